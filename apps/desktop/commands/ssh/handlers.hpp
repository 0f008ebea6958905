// Handlers of the SSH area: the page's output channels, connections, host keys and
// terminal sessions.
#pragma once

#include "ostrel/app/command_table.hpp"

namespace ostrel::desktop::ssh_commands {

using app::CommandCall;
using app::Reply;

Reply ssh_register_terminal_channel(const CommandCall& call);
Reply ssh_register_sftp_transfer_channel(const CommandCall& call);
Reply ssh_register_task_run_channel(const CommandCall& call);

Reply ssh_connections_list(const CommandCall& call);
Reply ssh_connection_save(const CommandCall& call);
Reply ssh_connection_delete(const CommandCall& call);
Reply ssh_connection_test(const CommandCall& call);
Reply ssh_host_key_get(const CommandCall& call);
Reply ssh_host_key_list(const CommandCall& call);
Reply ssh_host_key_reset(const CommandCall& call);

Reply ssh_session_connect(const CommandCall& call);
Reply ssh_session_input(const CommandCall& call);
Reply ssh_session_close(const CommandCall& call);
Reply ssh_session_resize(const CommandCall& call);
Reply ssh_sessions_list(const CommandCall& call);
Reply ssh_session_reconnect_cancel(const CommandCall& call);
Reply ssh_session_history(const CommandCall& call);

}  // namespace ostrel::desktop::ssh_commands
