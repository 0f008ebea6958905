// Handlers of the account: browser sign-in and its deep link, the account state with the
// sync account context, and sign-out with the sync clean-up. Failures answer
// {"code", "message"}.
#pragma once

#include "ostrel/app/command_table.hpp"

namespace ostrel::desktop::account_commands {

using app::CommandCall;
using app::Reply;

Reply account_begin_sign_in(const CommandCall& call);
Reply account_handle_deep_link(const CommandCall& call);
Reply account_get_state(const CommandCall& call);
Reply account_sign_out(const CommandCall& call);

}  // namespace ostrel::desktop::account_commands
