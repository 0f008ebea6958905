// The process-wide state the command handlers share: the command bus, the build identity,
// the logging guard and the page's three SSH output channels.
#pragma once

#include <memory>
#include <optional>

#include "ostrel/app/build_metadata.hpp"
#include "ostrel/app/shell_api.hpp"
#include "ostrel/bus/command_bus.hpp"
#include "ostrel/core/mutex.hpp"
#include "ostrel/diag/diag.hpp"

namespace ostrel::telemetry {
class TelemetryService;
}
namespace ostrel::account {
class AccountService;
}
namespace ostrel::sync {
class SyncService;
}
namespace ostrel::app::update {
class UpdateService;
}

namespace ostrel::app {

// Holds the channel the page registered last for one stream, or none. Thread-safe.
class ChannelSlot {
 public:
  // Replaces the channel (the page reloaded, or registered again).
  void set(std::shared_ptr<Channel> channel) {
    core::MutexLock lock(mu_);
    channel_ = std::move(channel);
  }
  bool empty() {
    core::MutexLock lock(mu_);
    return channel_ == nullptr;
  }
  // Calls fn(Channel&) under the slot's lock when a channel is set; false when none is.
  template <class Fn>
  bool with_channel(Fn&& fn) {
    core::MutexLock lock(mu_);
    if (channel_ == nullptr) return false;
    return fn(*channel_);
  }

 private:
  core::Mutex mu_;
  std::shared_ptr<Channel> channel_ OSTREL_GUARDED_BY(mu_);
};

class AppState {
 public:
  AppState(bus::CommandBus bus, OstrelAppConfig config, std::optional<diag::LoggingGuard> logging_guard)
      : command_bus(std::move(bus)), config(std::move(config)), logging_guard(std::move(logging_guard)) {}

  bus::CommandBus command_bus;
  OstrelAppConfig config;
  std::optional<diag::LoggingGuard> logging_guard;
  // Shared with the forwarders, which the bus may keep longer than this state.
  std::shared_ptr<ChannelSlot> terminal_channel = std::make_shared<ChannelSlot>();
  std::shared_ptr<ChannelSlot> sftp_transfer_channel = std::make_shared<ChannelSlot>();
  std::shared_ptr<ChannelSlot> task_run_channel = std::make_shared<ChannelSlot>();
  // The consent settings and the daily ping; null when the build's telemetry configuration
  // does not hold (the telemetry commands then answer its error).
  std::shared_ptr<telemetry::TelemetryService> telemetry;
  // The release check and the pending update between a check and an install.
  std::shared_ptr<update::UpdateService> updates;
  // The process's account and sync services, set by start-up; null in a build or a test
  // without them (the account and sync commands then refuse).
  std::shared_ptr<account::AccountService> account;
  std::shared_ptr<sync::SyncService> sync;
};

// The output forwarders. Terminal output goes as a frame (terminal_frame.hpp), sent once on
// the slot's channel: on its stream, else as {"frame": base64}; when no channel is set or
// the send fails, the application event "ssh://terminal-data" carries {"frame": base64}
// instead (emitted after the slot's lock is released).
bus::TerminalOutputCallback terminal_forwarder(std::shared_ptr<ChannelSlot> slot, AppHandle& app);
// The other two parse the engine's event text (dropping text that is not JSON) and pass the
// value on unchanged.
// SFTP transfer progress: up to three attempts in a row under one hold of the slot's lock;
// dropped without a channel.
bus::OutputCallback sftp_transfer_forwarder(std::shared_ptr<ChannelSlot> slot);
// Task-run events: one attempt; dropped without a channel.
bus::OutputCallback task_run_forwarder(std::shared_ptr<ChannelSlot> slot);

// The setup step's work once a bus exists: the three output forwarders installed on the bus
// (terminal output goes as frames to the terminal slot, else as the application event
// "ssh://terminal-data"; SFTP progress to its slot with up to three attempts; task-run events
// to their slot once), the telemetry service over the bus's pool and secret store, the
// update service with the build's updater settings, and the state that owns them. The handle outlives the state.
std::unique_ptr<AppState> make_app_state(bus::CommandBus bus, OstrelAppConfig config,
                                         std::optional<diag::LoggingGuard> logging_guard, AppHandle& app);

}  // namespace ostrel::app
