/*
 * Lets the page move environments in and out of a workspace as JSON files that the user picks. An
 * import takes two calls: the preview opens the dialog, reads the file and returns what
 * import_preview makes of it, and the import itself then receives the content as an argument and
 * opens no dialog. An export runs in one call: build the content, ask for a target, write it. A
 * closed dialog counts as an answer, not as an error.
 */
#include <string>

#include "ostrel/bus/workspace_commands.hpp"
#include "ostrel/workspace/environment_exchange.hpp"
#include "ostrel/workspace/workspace.hpp"
#include "support.hpp"
#include "workspace/handlers.hpp"

namespace ostrel::desktop::workspace_commands {

namespace exchange = workspace::environment_exchange;

namespace {
std::vector<app::FileFilter> environment_filter() { return {{"Environment", {"json"}}}; }
}  // namespace

workspace_environment_import_preview_reply workspace_environment_import_preview(const CommandCall& call,
                                                                                std::string workspace_id) {
  auto picked = call.app.pick_open_files({.title = {}, .filters = environment_filter(), .default_path = {}}, false);
  // No pick and an empty list both answer with JSON null, so the page sees a cancelled dialog as a
  // value and handles errors separately.
  if (!picked || picked->empty()) return core::json::Value(nullptr);
  auto path = local_path(picked->front());
  if (!path) return app::reject(core::AppError::validation("invalid import path"));
  auto content = exchange::read_file(*path);
  if (!content) return app::reject(std::move(content).error());
  return reply(exchange::import_preview(command_bus(call).workspaces(), workspace_id, std::move(*content)));
}

workspace_environment_import_reply workspace_environment_import(const CommandCall& call, std::string workspace_id,
                                                                std::string content) {
  return reply(bus::WorkspaceCommands(command_bus(call)).workspace_environment_import(workspace_id, content));
}

workspace_environment_export_reply workspace_environment_export(const CommandCall& call, std::string workspace_id,
                                                                std::string environment_id, std::string format) {
  // Built before the dialog opens, because the dialog proposes its file_name, and a failed export
  // is rejected without asking the user for a path.
  auto exported = exchange::export_environment(command_bus(call).workspaces(), workspace_id, environment_id, format);
  if (!exported) return app::reject(std::move(exported).error());
  auto target =
      call.app.pick_save_path({.title = {}, .filters = environment_filter(), .default_path = exported->file_name});
  if (!target)
    return reply(core::Result<core::models::FileExportResult>(core::models::FileExportResult{.saved = false}));
  auto path = local_path(*target);
  if (!path) return app::reject(core::AppError::validation("invalid export path"));
  if (auto written = replace_file(*path, exported->content); !written) return app::reject(std::move(written).error());
  // Reached only after the write succeeded, so saved = true is never reported for a file that
  // could not be replaced.
  return reply(core::Result<core::models::FileExportResult>(
      core::models::FileExportResult{.saved = true, .blanked = std::move(exported->blanked)}));
}

}  // namespace ostrel::desktop::workspace_commands
