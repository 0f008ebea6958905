/*
 * Moves workspace bundles between files the user picks and the command bus. Picking reads and
 * checks a file, then returns its text to the page with a preview, or with a flag when the text is
 * a password envelope. The page passes that text back for a later preview or import, so nothing is
 * kept here between calls. Export runs the other way: the bus builds the content first, then the
 * user chooses where it is written.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "ostrel/bus/bundle_commands.hpp"
#include "ostrel/core/regular_file.hpp"
#include "ostrel/core/text.hpp"
#include "support.hpp"
#include "workspace/handlers.hpp"
#include "workspace_bundle/local.hpp"
#include "workspace_bundle/preview.hpp"

namespace ostrel::desktop::workspace_commands {

namespace bundle = bus::workspace_bundle;

namespace {

// The limit is inclusive: 48 × 1,048,576 = 50,331,648 bytes are accepted, and one more is refused.
constexpr std::size_t kMaxBundleFileBytes = 50'331'648;  // 48 MiB
constexpr std::string_view kEncryptedFormat = "ostrel-workspace-encrypted";

std::vector<app::FileFilter> bundle_filter() { return {{"Ostrel Workspace", {"json"}}}; }

core::AppError read_error(const std::filesystem::path& path, std::string_view reason) {
  return core::AppError::io(fmt::format("{}: {}", path.string(), reason));
}

// The file's text, read through a limit one byte past the largest bundle, so an oversized
// file is known without reading it whole.
core::Result<std::string> read_bundle_file(const std::filesystem::path& path) {
  // What is not a regular file (a FIFO at the path) is refused, not waited on.
  auto read = core::regular_file::read_up_to(path, kMaxBundleFileBytes);
  // A failed read is reported as an I/O error that names the path, whereas an oversized file gives
  // a validation error with a fixed code.
  if (!read) return core::fail(read_error(path, read.error().text));
  std::string text = std::move(*read);
  // Must come before the UTF-8 check: text cut off at the limit may end inside a character and
  // would then be reported as badly encoded instead of too large.
  if (text.size() > kMaxBundleFileBytes) return core::fail(core::AppError::validation("WORKSPACE_BUNDLE_TOO_LARGE"));
  if (!core::text::is_valid_utf8(text)) return core::fail(read_error(path, "stream did not contain valid UTF-8"));
  return text;
}

// A password envelope: a JSON object whose own "format" is the envelope's marker. Text that
// is not JSON counts as plain; the preview reports what is wrong with it.
bool is_encrypted_bundle(std::string_view text) {
  auto document = core::json::parse(text);
  if (!document || !document->is_object()) return false;
  const core::json::Value* format = document->find("format");
  return format != nullptr && format->is_string() && format->as_string() == kEncryptedFormat;
}

}  // namespace

// Closing the dialog without a choice answers null, which is not an error. For an encrypted file
// `preview` is null and `encrypted` true, and the page can send the content to
// `workspace_bundle_preview` with options.
workspace_bundle_pick_reply workspace_bundle_pick(const CommandCall& call) {
  auto picked = call.app.pick_open_files({.title = {}, .filters = bundle_filter(), .default_path = {}}, false);
  if (!picked || picked->empty()) return core::json::Value(nullptr);
  auto path = local_path(picked->front());
  if (!path) return app::reject(core::AppError::validation("invalid import path"));
  auto content = read_bundle_file(*path);
  if (!content) return app::reject(std::move(content).error());
  // Has to be worked out, like the preview, before `content` is moved into the reply below.
  const bool encrypted = is_encrypted_bundle(*content);
  core::json::Value preview(nullptr);
  if (!encrypted) {
    auto previewed = bus::BundleCommands(command_bus(call)).workspace_bundle_preview_with_options(*content, {});
    if (!previewed) return app::reject(std::move(previewed).error());
    preview = bundle::to_json(*previewed);
  }
  core::json::Value out = core::json::Value::object();
  out.insert("content", std::move(*content));
  out.insert("preview", std::move(preview));
  out.insert("encrypted", encrypted);
  return out;
}

// Previews text the page already holds, so no dialog or file is involved. Here the options are
// required, unlike in import and export.
workspace_bundle_preview_reply workspace_bundle_preview(const CommandCall& call, std::string content,
                                                        bundle::WorkspaceBundleOptions options) {
  auto previewed = bus::BundleCommands(command_bus(call))
                       .workspace_bundle_preview_with_options(std::move(content), std::move(options));
  if (!previewed) return app::reject(std::move(previewed).error());
  return bundle::to_json(*previewed);
}

// Absent options become a default-constructed set, the same as the pick uses for its preview.
workspace_bundle_import_reply workspace_bundle_import(const CommandCall& call, std::string content, std::string name,
                                                      std::optional<bundle::WorkspaceBundleOptions> options) {
  return reply(bus::BundleCommands(command_bus(call))
                   .workspace_bundle_import_with_options(
                       content, name, options ? std::move(*options) : bundle::WorkspaceBundleOptions{}));
}

workspace_bundle_export_reply workspace_bundle_export(const CommandCall& call, std::string workspace_id,
                                                      std::optional<bundle::WorkspaceBundleOptions> options) {
  // Built before the dialog opens, because the dialog suggests the bundle's `file_name` and a
  // failed export should not ask for a place first.
  auto exported = bus::BundleCommands(command_bus(call))
                      .workspace_bundle_export_with_options(
                          workspace_id, options ? std::move(*options) : bundle::WorkspaceBundleOptions{});
  if (!exported) return app::reject(std::move(exported).error());
  auto target = call.app.pick_save_path({.title = {}, .filters = bundle_filter(), .default_path = exported->file_name});
  // Cancelling is a successful reply with `saved` false, so the page can tell it from a failure.
  // Nothing has been written by then.
  if (!target)
    return reply(core::Result<core::models::FileExportResult>(core::models::FileExportResult{.saved = false}));
  auto path = local_path(*target);
  // A bare name such as "bundle.json" has no parent path and is refused, as the write below also
  // syncs the containing folder.
  if (!path || !path->has_parent_path()) return app::reject(core::AppError::validation("invalid export path"));
  // The file may hold the workspace's secrets: owner-only, and flushed with its folder.
  if (auto written = replace_file(*path, exported->content, {.mode = 0600, .sync_folder = true}); !written) {
    return app::reject(std::move(written).error());
  }
  // `blanked` goes to the page on this path alone, once the file is in place.
  return reply(core::Result<core::models::FileExportResult>(
      core::models::FileExportResult{.saved = true, .blanked = std::move(exported->blanked)}));
}

}  // namespace ostrel::desktop::workspace_commands
