// Handlers of the SSH area: the page's output channels, connections, host keys, terminal
// sessions and their logs, SFTP browsing and transfers, and saved tasks with their runs.
#pragma once

#include "ostrel/app/command_table.hpp"

namespace ostrel::desktop::ssh_commands {

using app::CommandCall;
using app::Reply;

Reply ssh_register_terminal_channel(const CommandCall& call);
Reply ssh_session_output_ack(const CommandCall& call);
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
Reply ssh_session_log_export(const CommandCall& call);
Reply ssh_command_history_list(const CommandCall& call);
Reply ssh_known_hosts_export(const CommandCall& call);
Reply ssh_known_hosts_import(const CommandCall& call);

Reply ssh_sftp_open(const CommandCall& call);
Reply ssh_sftp_list_directory(const CommandCall& call);
Reply ssh_sftp_stat(const CommandCall& call);
Reply ssh_sftp_create_directory(const CommandCall& call);
Reply ssh_sftp_rename(const CommandCall& call);
Reply ssh_sftp_delete(const CommandCall& call);
Reply ssh_sftp_upload(const CommandCall& call);
Reply ssh_sftp_download(const CommandCall& call);
Reply ssh_sftp_cancel_transfer(const CommandCall& call);
Reply ssh_sftp_transfers_list(const CommandCall& call);

Reply ssh_tasks_list(const CommandCall& call);
Reply ssh_tasks_reorder(const CommandCall& call);
Reply ssh_task_get(const CommandCall& call);
Reply ssh_task_save(const CommandCall& call);
Reply ssh_task_delete(const CommandCall& call);
Reply ssh_task_duplicate(const CommandCall& call);
Reply ssh_task_run(const CommandCall& call);
Reply ssh_task_run_cancel(const CommandCall& call);
Reply ssh_task_run_log_read(const CommandCall& call);
Reply ssh_task_runs_list(const CommandCall& call);
Reply ssh_task_runs_clear(const CommandCall& call);

}  // namespace ostrel::desktop::ssh_commands
