#include "ssh/handlers.hpp"
#include "support.hpp"

namespace ostrel::desktop::ssh_commands {

namespace {

// The page's channel goes into the slot, replacing the one it held.
command::Typed<void> register_channel(std::shared_ptr<app::Channel> channel, app::ChannelSlot& slot) {
  slot.set(std::move(channel));
  return reply(core::Status{});
}

}  // namespace

// The sessions read their channels no further ahead of the page than its stream lets them:
// while the page is behind on it, terminal output is held. A new channel starts unheld.
ssh_register_terminal_channel_reply ssh_register_terminal_channel(const CommandCall& call,
                                                                  std::shared_ptr<app::Channel> channel) {
  const bus::CommandBus& bus = command_bus(call);
  // The stream may outlive the bus (the page keeps it): it holds no reference to the engine.
  channel->watch_backlog(bus.terminal_output_hold());
  call.state.terminal_channel->set(std::move(channel));
  bus.hold_terminal_output(false);
  return reply(core::Status{});
}

ssh_register_sftp_transfer_channel_reply ssh_register_sftp_transfer_channel(const CommandCall& call,
                                                                            std::shared_ptr<app::Channel> channel) {
  return register_channel(std::move(channel), *call.state.sftp_transfer_channel);
}

ssh_register_task_run_channel_reply ssh_register_task_run_channel(const CommandCall& call,
                                                                  std::shared_ptr<app::Channel> channel) {
  return register_channel(std::move(channel), *call.state.task_run_channel);
}

}  // namespace ostrel::desktop::ssh_commands
