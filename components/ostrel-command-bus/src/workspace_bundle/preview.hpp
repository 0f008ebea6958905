// What a bundle preview reports: the things an import would lack or the user should check.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ostrel/core/json.hpp"
#include "ostrel/core/record.hpp"
#include "workspace_bundle/schema.hpp"

namespace ostrel::bus::workspace_bundle {

// One issue of a bundle record. status: "missing" or "unchecked" from the safety preview;
// the path check may set code to "pathReady" or a path state and status to "ready".
struct WorkspaceBundleIssue {
  std::string entity_id;
  std::string name;
  std::string code;
  std::string field;
  std::string status;
  friend bool operator==(const WorkspaceBundleIssue&, const WorkspaceBundleIssue&) = default;
};
// The page's interface only.
constexpr auto record_description(std::type_identity<WorkspaceBundleIssue>) {
  using R = WorkspaceBundleIssue;
  using core::record::field;
  return core::record::describe<R>("WorkspaceBundleIssue", core::record::Forms::None, field("entityId", &R::entity_id),
                                   field("name", &R::name), field("code", &R::code), field("field", &R::field),
                                   field("status", &R::status));
}

struct WorkspaceBundlePreview {
  std::string name;
  std::string environment_type;
  std::map<std::string, std::uint64_t> counts;  // ascending byte order of the keys
  std::vector<WorkspaceBundleIssue> reconfigure;
  std::vector<schema::LocalPath> paths;
  friend bool operator==(const WorkspaceBundlePreview&, const WorkspaceBundlePreview&) = default;
};
// The page's interface only.
constexpr auto record_description(std::type_identity<WorkspaceBundlePreview>) {
  using R = WorkspaceBundlePreview;
  using core::record::field;
  return core::record::describe<R>("WorkspaceBundlePreview", core::record::Forms::None, field("name", &R::name),
                                   field("environmentType", &R::environment_type), field("counts", &R::counts),
                                   field("reconfigure", &R::reconfigure), field("paths", &R::paths));
}

// {"entityId","name","code","field","status"}, in this order.
core::json::Value to_json(const WorkspaceBundleIssue& issue);
// {"name","environmentType","counts","reconfigure","paths"}, in this order, every key always.
core::json::Value to_json(const WorkspaceBundlePreview& preview);

}  // namespace ostrel::bus::workspace_bundle
