/*
 * Wires the command bus to the page: each forwarder turns a bus callback into a message on a
 * channel slot, and make_app_state() installs them while building the program's state. Every
 * forwarder shares ownership of its slot, so the slot lives as long as the callback does.
 */
#include "ostrel/app/app_state.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ostrel/app/telemetry_setup.hpp"
#include "ostrel/app/terminal_frame.hpp"
#include "ostrel/app/update.hpp"
#include "ostrel/telemetry/telemetry.hpp"

namespace ostrel::app {

namespace {

std::optional<core::json::Value> parse_event(const std::string& text) {
  auto value = core::json::parse(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace

// The callback keeps a plain reference to `app`, which must outlive it. Output whose session id or
// status exceeds 255 bytes has no header and is dropped.
bus::TerminalOutputCallback terminal_forwarder(std::shared_ptr<ChannelSlot> slot, AppHandle& app) {
  return [slot = std::move(slot), &app](const core::TerminalOutput& output) {
    const auto header = terminal_frame_header(output);
    if (!header) return;
    const std::array<std::string_view, 2> frame{*header, output.data};
    // Raw bytes are tried first, then the base64 message on the same channel; the window event
    // goes out only when neither was sent. The frame's views point into `header` and `output`, so
    // they hold only during this call.
    const bool sent = slot->with_channel(
        [&](Channel& channel) { return channel.send_bytes(frame) || channel.send(terminal_frame_message(frame)); });
    if (!sent) (void)app.emit_event("ssh://terminal-data", terminal_frame_message(frame));
  };
}

bus::OutputCallback sftp_transfer_forwarder(std::shared_ptr<ChannelSlot> slot) {
  return [slot = std::move(slot)](const std::string& text) {
    auto value = parse_event(text);
    if (!value) return;
    (void)slot->with_channel([&](Channel& channel) {
      // Up to three tries in a row without a pause; after the third failure the event is dropped,
      // since the result is discarded.
      for (int attempt = 0; attempt < 3; ++attempt) {
        if (channel.send(*value)) return true;
      }
      return false;
    });
  };
}

bus::OutputCallback task_run_forwarder(std::shared_ptr<ChannelSlot> slot) {
  return [slot = std::move(slot)](const std::string& text) {
    auto value = parse_event(text);
    if (!value) return;
    (void)slot->with_channel([&](Channel& channel) { return channel.send(*value); });
  };
}

std::unique_ptr<AppState> make_app_state(bus::CommandBus bus, OstrelAppConfig config,
                                         std::optional<diag::LoggingGuard> logging_guard, AppHandle& app) {
  auto state = std::make_unique<AppState>(bus, std::move(config), std::move(logging_guard));
  bus.set_terminal_output_callback(terminal_forwarder(state->terminal_channel, app));
  bus.set_sftp_transfer_callback(sftp_transfer_forwarder(state->sftp_transfer_channel));
  bus.set_task_run_callback(task_run_forwarder(state->task_run_channel));
  // `config` was moved into the state above, so it is read from there from now on. A failed
  // telemetry configuration does not stop the start: the service is just not created.
  if (auto telemetry = telemetry_config(state->config)) {
    state->telemetry =
        std::make_shared<telemetry::TelemetryService>(bus.pool(), bus.secret_store(), std::move(*telemetry));
  }
  state->updates = std::make_shared<update::UpdateService>(update::build_updater_settings(state->config));
  return state;
}

}  // namespace ostrel::app
