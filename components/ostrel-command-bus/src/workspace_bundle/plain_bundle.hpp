// Reading a plain bundle text: the first steps of the bundle parse, before sanitizing.
#pragma once

#include <string_view>

#include "ostrel/core/app_error.hpp"
#include "workspace_bundle/schema.hpp"

namespace ostrel::bus::workspace_bundle {

// A text longer than 32 MiB is refused unread ("WORKSPACE_BUNDLE_TOO_LARGE"); a text that
// does not read as a bundle is "WORKSPACE_BUNDLE_INVALID"; a format other than
// "ostrel-workspace" or a version other than 1 or 2 is
// "WORKSPACE_BUNDLE_UNSUPPORTED_VERSION". All are validation errors.
core::Result<schema::WorkspaceBundle> read_plain_bundle(std::string_view text);

}  // namespace ostrel::bus::workspace_bundle
