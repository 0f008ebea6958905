/*
 * Forwards telemetry commands to the service held in the application state. Each handler first
 * asks `service` for it; the preference commands reject when there is none, while recording
 * activity answers with an outcome instead.
 */
#include "ostrel/app/app_state.hpp"
#include "ostrel/app/telemetry_setup.hpp"
#include "ostrel/telemetry/telemetry.hpp"
#include "support.hpp"
#include "system/handlers.hpp"

namespace ostrel::desktop::system_commands {

namespace {

// The state's service, or the error of the build's telemetry configuration.
core::Result<telemetry::TelemetryService*> service(const CommandCall& call) {
  if (call.state.telemetry) return call.state.telemetry.get();
  // Reached only without a service: the configuration is evaluated again to recover its specific
  // error, and a valid one leaves the general message below.
  auto config = app::telemetry_config(call.state.config);
  if (!config) return core::fail(std::move(config).error());
  return core::fail(core::AppError::config("telemetry is not available"));
}

}  // namespace

telemetry_get_preferences_reply telemetry_get_preferences(const CommandCall& call) {
  auto telemetry = service(call);
  if (!telemetry) return app::reject(std::move(telemetry).error());
  return reply((*telemetry)->preferences());
}

telemetry_set_enabled_reply telemetry_set_enabled(const CommandCall& call, bool enabled) {
  auto telemetry = service(call);
  if (!telemetry) return app::reject(std::move(telemetry).error());
  return reply((*telemetry)->set_enabled(enabled));
}

telemetry_mark_notice_shown_reply telemetry_mark_notice_shown(const CommandCall& call) {
  auto telemetry = service(call);
  if (!telemetry) return app::reject(std::move(telemetry).error());
  return reply((*telemetry)->mark_notice_shown());
}

telemetry_record_active_reply telemetry_record_active(const CommandCall& call) {
  auto telemetry = service(call);
  // A missing service becomes the Failed outcome, so the page gets an ordinary reply here and the
  // reason is dropped.
  if (!telemetry) return to_json(telemetry::TelemetrySendOutcome::Failed);
  return to_json((*telemetry)->record_active());
}

}  // namespace ostrel::desktop::system_commands
