// Handlers of the database area: connections, statements and scripts, history and saved
// SQL, schema and table browsing, row edits and exports; keychain credentials and the reveal
// of a connection's secret.
#pragma once

#include "declarations.hpp"
#include "ostrel/app/command_table.hpp"

namespace ostrel::desktop::db_commands {

using app::CommandCall;
using app::Reply;

}  // namespace ostrel::desktop::db_commands
