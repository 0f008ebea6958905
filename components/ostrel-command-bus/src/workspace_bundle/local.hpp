// Machine-local paths of a bundle (SSH key files, SQLite files, transfer step files), which
// travel in the bundle's localPaths list and never inside its records, and the options
// record of bundle export, preview and import.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/secrets/secure_bytes.hpp"
#include "workspace_bundle/preview.hpp"
#include "workspace_bundle/schema.hpp"

namespace ostrel::bus::workspace_bundle {

// Rewrites paths that begin with `from` so that they begin with `to`.
struct PathMapping {
  std::string from;
  std::string to;
  friend bool operator==(const PathMapping&, const PathMapping&) = default;
};
// The page's interface only.
constexpr auto record_description(std::type_identity<PathMapping>) {
  using core::record::field;
  return core::record::describe<PathMapping>("PathMapping", core::record::Forms::None,
                                             field("from", &PathMapping::from), field("to", &PathMapping::to));
}

// Exactly the keys "from" and "to", both strings; anything but an object is
// "invalid type: ..., expected struct PathMapping".
core::json::ReadStatus from_json(const core::json::Value& v, PathMapping& out);

// The options of bundle export, preview and import. Only the password is secret: it lives
// in a buffer wiped over its whole capacity when released.
struct WorkspaceBundleOptions {
  std::optional<std::string> mcp_policy;
  std::optional<secrets::SecureBytes> password;
  bool include_secrets = false;
  bool keep_local_paths = false;
  std::vector<PathMapping> path_mappings;
  std::vector<schema::LocalPath> path_overrides;
  bool check_paths = false;

  // Wipes and drops the password; the other fields stay.
  void zeroize() noexcept { password.reset(); }
};
// The page's interface only: every key may be left out.
constexpr auto record_description(std::type_identity<WorkspaceBundleOptions>) {
  using R = WorkspaceBundleOptions;
  using core::record::field;
  return core::record::describe<R>("WorkspaceBundleOptions", core::record::Forms::None,
                                   field("mcpPolicy", &R::mcp_policy),
                                   field("password", &R::password).page("string | null"),
                                   field("includeSecrets", &R::include_secrets).optional_on_page(),
                                   field("keepLocalPaths", &R::keep_local_paths).optional_on_page(),
                                   field("pathMappings", &R::path_mappings).optional_on_page(),
                                   field("pathOverrides", &R::path_overrides).optional_on_page(),
                                   field("checkPaths", &R::check_paths).optional_on_page())
      .page_input();
}

// Reads the options object: keys mcpPolicy, password, includeSecrets, keepLocalPaths,
// pathMappings, pathOverrides and checkPaths, each optional (absent gives the default). The
// two texts take a string or null (absent); the booleans only true or false; the lists only
// arrays. An unknown key, a repeated key (in a document parsed with keep_source_order), a
// wrong kind or a scalar in place of the object fails with the reader's error. The password's
// copy in `v` belongs to the caller, who wipes it.
core::json::ReadStatus from_json(const core::json::Value& v, WorkspaceBundleOptions& out);

}  // namespace ostrel::bus::workspace_bundle

namespace ostrel::bus::workspace_bundle::local {

inline constexpr std::size_t kMaxPathMappings = 100;

// Each credential requirement names a connection of the bundle, once; each local path has
// 1 to 32768 bytes without NUL, LF or CR, its (entityId, field) is not repeated, and its field
// fits its record (local_fields.hpp).
// Validation "WORKSPACE_BUNDLE_INVALID" on the first breach.
core::Status validate_paths(const schema::WorkspaceBundle& bundle);

// Applies the mappings in order, each to the paths the earlier ones produced, then
// validate_paths. A prefix matches whole path components, separators '/' or '\' alike, and
// ignores ASCII case for drive letters ("C:") and network shares ("//host"). A path equal to
// the prefix becomes `to`; a longer one `to` without trailing separators, the separator of
// `to` ('\' when it holds one, else '/'), and the rest with that separator. Validation
// "WORKSPACE_BUNDLE_INVALID" for more than 100 mappings, a `from` made only of separators or
// empty, or an empty `to`.
core::Status map_paths(schema::WorkspaceBundle& bundle, const std::vector<PathMapping>& mappings);

// Sets the path of each (entityId, field), adding an entry when the bundle has none, then
// validate_paths. Two overrides of the same pair: Validation "WORKSPACE_BUNDLE_INVALID".
core::Status override_paths(schema::WorkspaceBundle& bundle, const std::vector<schema::LocalPath>& overrides);

// Tests every local path on this machine (read-only metadata checks; a download step's file
// as a destination) and writes the outcome into the entry's first "pathCheck" issue: usable
// gives ("pathReady", "ready"); otherwise the path state, "unchecked" for a path that still
// holds "{{", else "missing". Never fails.
void check_paths(const schema::WorkspaceBundle& bundle, WorkspaceBundlePreview& preview);

}  // namespace ostrel::bus::workspace_bundle::local
