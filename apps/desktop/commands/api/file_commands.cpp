// The commands that ask the user for a file: the multipart file pick, the collection import
// preview (which reads the picked file) and the collection export (which writes one).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "api/handlers.hpp"
#include "ostrel/bus/api_commands.hpp"
#include "ostrel/core/models/api.hpp"
#include "ostrel/core/regular_file.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/workspace/workspace.hpp"
#include "support.hpp"

namespace ostrel::desktop::api_commands {

namespace fs = std::filesystem;
using core::AppError;
using core::models::ApiCollectionExportFormat;
using core::models::ApiPickedFile;

namespace {

// The largest collection file the import reads.
constexpr std::size_t kMaxCollectionFileBytes = 10485760;

// The whole file as UTF-8 text. A file over the limit is refused from its size before it is
// read, and again when it grew past the limit while being read.
core::Result<std::string> read_collection_file(const fs::path& path) {
  auto too_large = [] { return core::fail(AppError::validation("collection import file is too large")); };
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && info.st_size > static_cast<off_t>(kMaxCollectionFileBytes)) {
    return too_large();
  }
  // What is not a regular file (a FIFO at the path) is refused, not waited on.
  auto read = core::regular_file::read_up_to(path, kMaxCollectionFileBytes);
  if (!read) return core::fail(AppError::io(fmt::format("{}: {}", path.string(), read.error().text)));
  std::string content = std::move(*read);
  if (content.size() > kMaxCollectionFileBytes) return too_large();
  if (!core::text::is_valid_utf8(content)) {
    return core::fail(AppError::io(fmt::format("{}: stream did not contain valid UTF-8", path.string())));
  }
  return content;
}

}  // namespace

api_request_file_pick_reply api_request_file_pick(const CommandCall& call) {
  auto picked = call.app.pick_open_files({}, false);
  if (!picked || picked->empty()) return core::models::picked_file_reply(std::nullopt);
  auto path = local_path(picked->front());
  if (!path) return app::reject(AppError::validation("Invalid selected file"));
  const std::string name = path->filename().string();
  if (name.empty() || name == "." || name == ".." || !core::text::is_valid_utf8(name)) {
    return app::reject(AppError::validation("Invalid selected filename"));
  }
  std::string text = path->string();
  if (!core::text::is_valid_utf8(text)) return app::reject(AppError::validation("Invalid selected file"));
  return core::models::picked_file_reply(ApiPickedFile{.path = std::move(text), .name = name});
}

api_collection_import_preview_reply api_collection_import_preview(const CommandCall& call, std::string workspace_id) {
  auto picked = call.app.pick_open_files(
      {.title = {}, .filters = {{"Collection", {"json", "yaml", "yml"}}}, .default_path = {}}, false);
  if (!picked || picked->empty()) return core::json::Value(nullptr);
  auto path = local_path(picked->front());
  if (!path) {
    return app::reject(AppError::config("selected import path is not readable: the location is not a local file"));
  }
  auto content = read_collection_file(*path);
  if (!content) return app::reject(std::move(content).error());
  auto preview = bus::ApiCommands(command_bus(call)).api_collection_import_preview(workspace_id, *content);
  if (!preview) return app::reject(std::move(preview).error());
  core::json::Value out = core::json::Value::object();
  out.insert("content", std::move(*content));
  out.insert("preview", core::models::to_json_value(*preview));
  return out;
}

api_collection_import_reply api_collection_import(const CommandCall& call, std::string workspace_id,
                                                  std::string content) {
  return reply(bus::ApiCommands(command_bus(call)).api_collection_import(workspace_id, content));
}

// The document is made before the dialog opens, so that nothing is asked when it cannot be.
// The chosen file is replaced through a new file beside it, never truncated in place.
api_collection_export_reply api_collection_export(const CommandCall& call, std::string workspace_id,
                                                  std::string collection_id, ApiCollectionExportFormat format) {
  const bus::CommandBus& bus = command_bus(call);
  auto environments = bus.workspaces().list_environments(workspace_id);
  if (!environments) return app::reject(std::move(environments).error());
  // The native and Postman forms look a blank id up like any other and find no collection;
  // the OpenAPI forms refuse it as invalid.
  const bool openapi = format == ApiCollectionExportFormat::Json || format == ApiCollectionExportFormat::Yaml;
  if (!openapi && core::text::is_blank(collection_id)) return app::reject(AppError::not_found("api collection"));
  auto exported =
      bus::ApiCommands(bus).api_collection_export(workspace_id, collection_id, format, std::move(*environments));
  if (!exported) return app::reject(std::move(exported).error());
  const std::string extension = format == ApiCollectionExportFormat::Yaml ? "yaml" : "json";
  auto target = call.app.pick_save_path(
      {.title = {}, .filters = {{"Collection", {extension}}}, .default_path = exported->file_name});
  using core::models::ApiCollectionExportResult;
  if (!target) return reply(core::Result<ApiCollectionExportResult>(ApiCollectionExportResult{.saved = false}));
  auto path = local_path(*target);
  if (!path) {
    return app::reject(AppError::config("selected export path is not writable: the location is not a local file"));
  }
  if (auto written = replace_file(*path, exported->content); !written) return app::reject(std::move(written).error());
  return reply(core::Result<ApiCollectionExportResult>(ApiCollectionExportResult{
      .saved = true, .blanked = std::move(exported->blanked), .warnings = std::move(exported->warnings)}));
}

}  // namespace ostrel::desktop::api_commands
