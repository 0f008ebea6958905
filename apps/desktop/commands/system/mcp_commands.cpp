/*
 * Reports where the MCP server binary is, and reads or writes an MCP client's setup for it. All
 * three commands find the binary through `located`; the two client commands also need the home
 * directory and are rejected without it.
 */
#include "ostrel/app/app_state.hpp"
#include "ostrel/app/mcp_client_config.hpp"
#include "ostrel/app/shell_api.hpp"
#include "support.hpp"
#include "system/handlers.hpp"

namespace ostrel::desktop::system_commands {

namespace mcp = app::mcp;

namespace {

mcp::McpBinaryPathResult located(const CommandCall& call) {
  return mcp::locate_mcp_binary(call.state.config.distribution == diag::Distribution::MicrosoftStore,
                                mcp::current_exe_dir());
}

}  // namespace

// The lookup result is itself the reply, so a binary that was not found is data with its `found`
// flag, not an error.
mcp_binary_path_reply mcp_binary_path(const CommandCall& call) { return mcp::to_json(located(call)); }

mcp_client_status_reply mcp_client_status(const CommandCall& call, mcp::McpClient client) {
  auto home = call.app.home_dir();
  if (!home) return app::reject(core::AppError::config("The user home directory is not available."));
  return mcp::to_json(mcp::status(*home, client, located(call).path));
}

mcp_client_configure_reply mcp_client_configure(const CommandCall& call, mcp::McpClient client) {
  auto home = call.app.home_dir();
  if (!home) return app::reject(core::AppError::config("The user home directory is not available."));
  // Kept in a variable so that `path` and `found` come from the same lookup.
  const auto server = located(call);
  return reply(mcp::configure(*home, client, server.path, server.found));
}

}  // namespace ostrel::desktop::system_commands
