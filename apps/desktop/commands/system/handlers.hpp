// Handlers of the program itself: build and update information, MCP client setup, identity,
// health and diagnostics.
#pragma once

#include "ostrel/app/command_table.hpp"

namespace ostrel::desktop::system_commands {

// The build's update information; no database, no network.
app::Reply get_update_info(const app::CommandCall& call);

using app::CommandCall;
using app::Reply;

// Where ostrel-mcp lies, and the coding assistants' entries for it.
Reply mcp_binary_path(const CommandCall& call);
Reply mcp_client_status(const CommandCall& call);
Reply mcp_client_configure(const CommandCall& call);

// The program's identity and health, its diagnostics bundle, its log and diagnostics
// folders, and the page's own log entries.
Reply get_app_info(const CommandCall& call);
Reply system_health(const CommandCall& call);
Reply export_diagnostics_bundle(const CommandCall& call);
Reply open_log_dir(const CommandCall& call);
Reply open_diagnostics_dir(const CommandCall& call);
Reply frontend_log(const CommandCall& call);

// The release check and the install of the pending update, with progress on `onEvent`.
Reply check_for_update(const CommandCall& call);
Reply install_update(const CommandCall& call);

// The telemetry consent settings and the daily app-active ping.
Reply telemetry_get_preferences(const CommandCall& call);
Reply telemetry_set_enabled(const CommandCall& call);
Reply telemetry_mark_notice_shown(const CommandCall& call);
Reply telemetry_record_active(const CommandCall& call);

}  // namespace ostrel::desktop::system_commands
