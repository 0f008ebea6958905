/*
 * Takes text through reading, sanitizing and path validation in that order, stopping at the first
 * failure, so that path checks see only a sanitized bundle.
 */
#include "workspace_bundle/parse.hpp"

#include <utility>

#include "workspace_bundle/local.hpp"
#include "workspace_bundle/plain_bundle.hpp"
#include "workspace_bundle/safety.hpp"

namespace ostrel::bus::workspace_bundle {

core::Result<schema::WorkspaceBundle> parse(std::string_view text) {
  OSTREL_TRY_ASSIGN(auto bundle, read_plain_bundle(text));
  OSTREL_TRY(safety::sanitize(bundle));
  OSTREL_TRY(local::validate_paths(bundle));
  return bundle;
}

}  // namespace ostrel::bus::workspace_bundle
