// Handlers of the account: browser sign-in and its deep link, the account state with the
// sync account context, and sign-out with the sync clean-up. Failures answer
// {"code", "message"}.
#pragma once

#include "declarations.hpp"
#include "ostrel/app/command_table.hpp"

namespace ostrel::desktop::account_commands {

using app::CommandCall;
using app::Reply;

}  // namespace ostrel::desktop::account_commands
