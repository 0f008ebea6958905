// Handlers of cloud sync: enablement and the account's switch, status (with its notices of
// body secrets left empty, and their dismissal) and runs, diagnostics,
// conflicts and their two resolutions, dead letters, and the cloud workspace list and
// download. Every failure answers {"code", "message"} of its sync error.
#pragma once

#include "declarations.hpp"
#include "ostrel/app/command_table.hpp"

namespace ostrel::desktop::sync_commands {

using app::CommandCall;
using app::Reply;

}  // namespace ostrel::desktop::sync_commands
