// Handlers of the SSH area: the page's output channels, connections, host keys, terminal
// sessions and their logs, SFTP browsing and transfers, and saved tasks with their runs.
#pragma once

#include "declarations.hpp"
#include "ostrel/app/command_table.hpp"

namespace ostrel::desktop::ssh_commands {

using app::CommandCall;
using app::Reply;

}  // namespace ostrel::desktop::ssh_commands
