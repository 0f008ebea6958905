// Reading a plain bundle text into a bundle that is safe to use.
#pragma once

#include <string_view>

#include "ostrel/core/app_error.hpp"
#include "workspace_bundle/schema.hpp"

namespace ostrel::bus::workspace_bundle {

// In this order: a text over 32 MiB is "WORKSPACE_BUNDLE_TOO_LARGE" (unread); a text that is
// not one strict bundle document is "WORKSPACE_BUNDLE_INVALID" (the reader's words dropped);
// a format other than "ostrel-workspace" or a version other than 1 or 2 is
// "WORKSPACE_BUNDLE_UNSUPPORTED_VERSION" (all Validation); then safety::sanitize and
// local::validate_paths, whose errors pass through.
core::Result<schema::WorkspaceBundle> parse(std::string_view text);

}  // namespace ostrel::bus::workspace_bundle
