// Handlers of the program itself: build and update information, MCP client setup, identity,
// health and diagnostics.
#pragma once

#include "declarations.hpp"
#include "ostrel/app/command_table.hpp"

namespace ostrel::desktop::system_commands {

using app::CommandCall;
using app::Reply;

}  // namespace ostrel::desktop::system_commands
