// Handlers of the workspace area: workspaces, their variables, environments, environment
// files and the window layout.
#pragma once

#include "declarations.hpp"
#include "ostrel/app/command_table.hpp"

namespace ostrel::desktop::workspace_commands {

using app::CommandCall;
using app::Reply;

}  // namespace ostrel::desktop::workspace_commands
