// Handlers of the program itself: build and update information.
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

}  // namespace ostrel::desktop::system_commands
