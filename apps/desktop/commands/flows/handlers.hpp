// Handlers of flows: their definitions and runs.
#pragma once

#include "declarations.hpp"
#include "ostrel/app/command_table.hpp"

namespace ostrel::desktop::flow_commands {

using app::CommandCall;
using app::Reply;

}  // namespace ostrel::desktop::flow_commands
