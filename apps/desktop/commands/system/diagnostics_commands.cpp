/*
 * Answers commands about the program's state and its diagnostics, and records log entries sent by
 * the page. Operations that need a data folder first go through `prepared_paths`, so the folders
 * exist before one is opened or a bundle is written. All but frontend_log run inside `traced`
 * under a literal command name, and their lambdas return a core::Result because the trace needs an
 * error to inspect.
 */
#include "ostrel/app/app_state.hpp"
#include "ostrel/app/diagnostics.hpp"
#include "ostrel/app/shell_api.hpp"
#include "ostrel/core/models/system.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/diag/bundle.hpp"
#include "ostrel/diag/diag.hpp"
#include "ostrel/paths/paths.hpp"
#include "support.hpp"
#include "system/handlers.hpp"

namespace ostrel::desktop::system_commands {

namespace {

// The data paths with every data folder created, as start-up makes them.
core::Result<paths::OstrelPaths> prepared_paths() {
  // Runs on every use, so a data folder removed while the program runs is created again before it
  // is needed.
  auto resolved = paths::initialize_ostrel_storage();
  if (!resolved) return core::fail(core::AppError::io(resolved.error().message));
  return std::move(*resolved);
}

// `folder` is a pointer to a member of OstrelPaths: the caller names which path it wants before
// the paths are resolved, and `resolved.*folder` reads it afterwards.
core::Status open_folder(const CommandCall& call, std::filesystem::path paths::OstrelPaths::*folder,
                         std::string_view failure) {
  OSTREL_TRY_ASSIGN(auto resolved, prepared_paths());
  // native() is a wide string on Windows, while open_path is given UTF-8 text.
  const std::string text = core::text::to_utf8_lossy((resolved.*folder).native());
  auto opened = call.app.open_path(text);
  if (!opened) {
    const auto& error = opened.error();
    // The error's own text wins, and message() fills in when it is empty: a text of "denied" gives
    // "failed to open log directory: denied".
    return core::fail(
        core::AppError::config(std::string(failure) + (error.text().empty() ? error.message() : error.text())));
  }
  return {};
}

}  // namespace

get_app_info_reply get_app_info(const CommandCall& call) {
  return reply(traced("get_app_info", [&]() -> core::Result<core::json::Value> {
    return to_json(app::AppInfo::from(call.state.config));
  }));
}

system_health_reply system_health(const CommandCall&) {
  return reply(traced("system_health", []() -> core::Result<core::json::Value> {
    return to_json(core::models::system_health(true, true));
  }));
}

export_diagnostics_bundle_reply export_diagnostics_bundle(const CommandCall& call) {
  return reply(traced("export_diagnostics_bundle", [&]() -> core::Result<core::json::Value> {
    OSTREL_TRY_ASSIGN(auto resolved, prepared_paths());
    // The paths are moved into the request, so `resolved` must not be read after this.
    OSTREL_TRY_ASSIGN(auto bundle, diag::export_diagnostics_bundle(
                                       app::diagnostic_bundle_request(call.state.config, std::move(resolved))));
    return to_json(app::DiagnosticBundleCommandResult{bundle.bundle_dir, bundle.manifest_path});
  }));
}

open_log_dir_reply open_log_dir(const CommandCall& call) {
  return reply(traced("open_log_dir", [&] {
    return open_folder(call, &paths::OstrelPaths::logs_dir, "failed to open log directory: ");
  }));
}

open_diagnostics_dir_reply open_diagnostics_dir(const CommandCall& call) {
  return reply(traced("open_diagnostics_dir", [&] {
    return open_folder(call, &paths::OstrelPaths::diagnostics_dir, "failed to open diagnostics directory: ");
  }));
}

frontend_log_reply frontend_log(const CommandCall&, app::FrontendLogEntry entry) {
  // The status is worked out from the entry by frontend_log_status, and the reply is null whatever
  // was logged.
  diag::log_operation_event(entry.event, entry.module, entry.operation, app::frontend_log_status(entry), std::nullopt,
                            std::nullopt, entry.fields);
  return core::json::Value(nullptr);
}

}  // namespace ostrel::desktop::system_commands
