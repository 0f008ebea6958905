// Handlers of the program itself: build and update information.
#pragma once

#include "ostrel/app/command_table.hpp"

namespace ostrel::desktop::system_commands {

// The build's update information; no database, no network.
app::Reply get_update_info(const app::CommandCall& call);

}  // namespace ostrel::desktop::system_commands
