#include "ssh/handlers.hpp"
#include "support.hpp"

namespace ostrel::desktop::ssh_commands {

namespace {

// The page's channel goes into the slot, replacing the one it held.
Reply register_channel(const CommandCall& call, app::ChannelSlot& slot) {
  auto channel = channel_arg(call, "channel");
  if (!channel) return std::unexpected(channel.error());
  slot.set(std::move(*channel));
  return core::json::Value(nullptr);
}

}  // namespace

// The page acknowledges the terminal output it has drawn; the sessions read their channels no
// further ahead of it than the engine's backlog allows.
Reply ssh_register_terminal_channel(const CommandCall& call) {
  auto registered = register_channel(call, *call.state.terminal_channel);
  if (registered) command_bus(call).expect_terminal_acknowledgements();
  return registered;
}

Reply ssh_session_output_ack(const CommandCall& call) {
  OSTREL_ARG(std::string, workspace_id, call, "workspaceId");
  OSTREL_ARG(std::string, session_id, call, "sessionId");
  OSTREL_ARG(std::int64_t, units, call, "units");
  if (units < 0) return app::reject(core::AppError::validation("ssh output acknowledgement must not be negative"));
  auto acknowledged =
      command_bus(call).acknowledge_terminal_output(workspace_id, session_id, static_cast<std::uint64_t>(units));
  if (!acknowledged) return app::reject(std::move(acknowledged).error());
  return core::json::Value(nullptr);
}

Reply ssh_register_sftp_transfer_channel(const CommandCall& call) {
  return register_channel(call, *call.state.sftp_transfer_channel);
}

Reply ssh_register_task_run_channel(const CommandCall& call) {
  return register_channel(call, *call.state.task_run_channel);
}

}  // namespace ostrel::desktop::ssh_commands
