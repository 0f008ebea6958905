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

Reply ssh_register_terminal_channel(const CommandCall& call) {
  return register_channel(call, *call.state.terminal_channel);
}

Reply ssh_register_sftp_transfer_channel(const CommandCall& call) {
  return register_channel(call, *call.state.sftp_transfer_channel);
}

Reply ssh_register_task_run_channel(const CommandCall& call) {
  return register_channel(call, *call.state.task_run_channel);
}

}  // namespace ostrel::desktop::ssh_commands
