// The rules a read bundle must meet before it is used; a breach is
// "WORKSPACE_BUNDLE_INVALID".
#pragma once

#include <string_view>

#include "ostrel/core/app_error.hpp"
#include "workspace_bundle/schema.hpp"

namespace ostrel::bus::workspace_bundle {

// Longest local path, in bytes.
inline constexpr std::size_t kMaxLocalPathBytes = 32768;

// The bundle's connection with this id, or null.
const schema::ConnectionRecord* find_connection(const schema::WorkspaceBundle& bundle, std::string_view id);

// Each credential requirement names a connection of the bundle, once.
core::Status check_credential_requirements(const schema::WorkspaceBundle& bundle);

// Each local path is 1 to 32,768 bytes without NUL, line feed or carriage return; no two
// share entity and field; its field is one of local_fields.hpp and names a record that
// holds that path.
core::Status check_local_paths(const schema::WorkspaceBundle& bundle);

// The credential requirements, then the local paths.
core::Status check_bundle_rules(const schema::WorkspaceBundle& bundle);

}  // namespace ostrel::bus::workspace_bundle
