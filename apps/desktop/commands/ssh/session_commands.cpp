/*
 * Forwards terminal session commands to the SSH bus: connecting, typing, resizing, closing, and
 * reading sessions, logs and command history. Connect, close and resize run inside `traced`, which
 * logs their start and outcome; the others call the bus directly and leave no trace of their own.
 * Either way the bus result ends in `reply`, which makes the JSON value or the error object.
 */
#include "ostrel/bus/ssh_commands.hpp"
#include "ostrel/core/models/ssh.hpp"
#include "ssh/handlers.hpp"
#include "support.hpp"

namespace ostrel::desktop::ssh_commands {

using core::models::SshCloseInput;
using core::models::SshCommandHistoryQuery;
using core::models::SshConnectInput;
using core::models::SshLogExportInput;
using core::models::SshReconnectCancelInput;
using core::models::SshResizeInput;
using core::models::SshSessionInput;

ssh_session_connect_reply ssh_session_connect(const CommandCall& call, SshConnectInput input) {
  // `reply` must wrap `traced` and not the reverse: the trace reads the raw result to choose
  // between completed and failed. Moving `input` inside the lambda is sound because `traced` runs
  // the operation exactly once, before this handler returns.
  return reply(
      traced(call.command, [&] { return bus::SshCommands(command_bus(call)).connect_ssh_session(std::move(input)); }));
}

// Not traced, so a piece of typed input adds no started and completed pair to the log.
ssh_session_input_reply ssh_session_input(const CommandCall& call, SshSessionInput input) {
  return reply(bus::SshCommands(command_bus(call)).send_ssh_input(input));
}

ssh_session_close_reply ssh_session_close(const CommandCall& call, SshCloseInput input) {
  return reply(traced(call.command, [&] {
    return bus::SshCommands(command_bus(call)).close_ssh_session(input.workspace_id, input.session_id);
  }));
}

ssh_session_resize_reply ssh_session_resize(const CommandCall& call, SshResizeInput input) {
  return reply(traced(call.command, [&] { return bus::SshCommands(command_bus(call)).resize_ssh_session(input); }));
}

ssh_sessions_list_reply ssh_sessions_list(const CommandCall& call, std::string workspace_id) {
  return reply(bus::SshCommands(command_bus(call)).list_ssh_sessions(workspace_id));
}

ssh_session_reconnect_cancel_reply ssh_session_reconnect_cancel(const CommandCall& call,
                                                                SshReconnectCancelInput input) {
  return reply(bus::SshCommands(command_bus(call)).cancel_ssh_reconnect(input.workspace_id, input.session_id));
}

// Reuses SshCloseInput only for its workspace and session ids; nothing is closed here.
ssh_session_history_reply ssh_session_history(const CommandCall& call, SshCloseInput input) {
  return reply(bus::SshCommands(command_bus(call)).ssh_session_history(input.workspace_id, input.session_id));
}

ssh_session_log_export_reply ssh_session_log_export(const CommandCall& call, SshLogExportInput input) {
  return reply(bus::SshCommands(command_bus(call)).export_ssh_log(input));
}

ssh_command_history_list_reply ssh_command_history_list(const CommandCall& call, SshCommandHistoryQuery query) {
  return reply(bus::SshCommands(command_bus(call)).list_ssh_command_history(query));
}

// The query travels with the ids, so the bus receives both the filter and the wanted entries.
ssh_command_history_of_reply ssh_command_history_of(const CommandCall& call, SshCommandHistoryQuery query,
                                                    std::vector<std::string> ids) {
  return reply(bus::SshCommands(command_bus(call)).ssh_command_history_of(query, ids));
}

}  // namespace ostrel::desktop::ssh_commands
