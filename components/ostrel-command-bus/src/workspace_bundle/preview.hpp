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

// One issue of a bundle record.
struct WorkspaceBundleIssue {
#define OSTREL_ENTITY_MEMBERS bundle_issue
#include "ostrel/core/entities/workspace_bundle.def"
  friend bool operator==(const WorkspaceBundleIssue&, const WorkspaceBundleIssue&) = default;
};
// The page's interface only.
#define OSTREL_ENTITY_DESCRIPTION bundle_issue, WorkspaceBundleIssue, "WorkspaceBundleIssue", core::record::Forms::None
#include "ostrel/core/entities/workspace_bundle.def"

struct WorkspaceBundlePreview {
#define OSTREL_ENTITY_MEMBERS bundle_preview
#include "ostrel/core/entities/workspace_bundle.def"
  friend bool operator==(const WorkspaceBundlePreview&, const WorkspaceBundlePreview&) = default;
};
// The page's interface only.
#define OSTREL_ENTITY_DESCRIPTION \
  bundle_preview, WorkspaceBundlePreview, "WorkspaceBundlePreview", core::record::Forms::None
#include "ostrel/core/entities/workspace_bundle.def"

// {"entityId","name","code","field","status"}, in this order.
core::json::Value to_json(const WorkspaceBundleIssue& issue);
// {"name","environmentType","counts","reconfigure","paths"}, in this order, every key always.
core::json::Value to_json(const WorkspaceBundlePreview& preview);

}  // namespace ostrel::bus::workspace_bundle
