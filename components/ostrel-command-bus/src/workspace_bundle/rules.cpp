/*
 * Checks the parts of a bundle that refer to its other records by id, and stops at the first
 * breach without saying which entry caused it. Nothing is changed.
 */
#include "workspace_bundle/rules.hpp"

#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "workspace_bundle/invalid.hpp"
#include "workspace_bundle/local_fields.hpp"

namespace ostrel::bus::workspace_bundle {

// Linear search that returns the first match. The pointer leads into the bundle's own list and is
// valid only while that list is not changed.
const schema::ConnectionRecord* find_connection(const schema::WorkspaceBundle& b, std::string_view id) {
  for (const auto& c : b.connections)
    if (c.id == id) return &c;
  return nullptr;
}

namespace {

bool names_fitting_record(const schema::WorkspaceBundle& b, const schema::LocalPath& p) {
  const LocalPathField* field = local_path_field(p.field);
  if (field == nullptr) return false;
  // A step path is looked up among the steps only, any other path among the connections only.
  if (field->owner == LocalPathOwner::TransferStep) {
    for (const auto& s : b.ssh_steps)
      if (s.id == p.entity_id) return is_transfer_step(s.step_type);
    return false;
  }
  const auto* c = find_connection(b, p.entity_id);
  return c != nullptr && holds_path(*c, field->owner);
}

}  // namespace

core::Status check_credential_requirements(const schema::WorkspaceBundle& bundle) {
  std::set<std::string_view> seen;
  for (const std::string& id : bundle.credential_requirements) {
    if (!seen.insert(id).second || find_connection(bundle, id) == nullptr) return core::fail(invalid());
  }
  return {};
}

core::Status check_local_paths(const schema::WorkspaceBundle& bundle) {
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const schema::LocalPath& p : bundle.local_paths) {
    // The length 3 is given because the literal starts with NUL; without it the view would be
    // empty and the search would find nothing.
    if (p.path.empty() || p.path.size() > kMaxLocalPathBytes ||
        p.path.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos)
      return core::fail(invalid());
    if (!seen.emplace(p.entity_id, p.field).second) return core::fail(invalid());
    if (!names_fitting_record(bundle, p)) return core::fail(invalid());
  }
  return {};
}

core::Status check_bundle_rules(const schema::WorkspaceBundle& bundle) {
  OSTREL_TRY(check_credential_requirements(bundle));
  return check_local_paths(bundle);
}

}  // namespace ostrel::bus::workspace_bundle
