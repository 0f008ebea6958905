/*
 * Reads text into a bundle, with the size check first so that an oversized text costs no parsing.
 */
#include "workspace_bundle/plain_bundle.hpp"

#include <string>
#include <utility>

#include "workspace_bundle/invalid.hpp"
#include "workspace_bundle/schema_io.hpp"

namespace ostrel::bus::workspace_bundle {

core::Result<schema::WorkspaceBundle> read_plain_bundle(std::string_view text) {
  if (text.size() > kMaxPlainTextBytes) return core::fail(core::AppError::validation(std::string(kTooLarge)));
  auto bundle = schema::read_text<schema::WorkspaceBundle>(text);
  if (!bundle) return core::fail(invalid());
  // Reached only when the whole text has read as a bundle, so a version 3 text that fails to read
  // is reported as invalid.
  if (bundle->format != schema::kFormat || (bundle->version != 1 && bundle->version != 2))
    return core::fail(core::AppError::validation(std::string(kUnsupportedVersion)));
  return std::move(*bundle);
}

}  // namespace ostrel::bus::workspace_bundle
