#include <string>

#include "api/handlers.hpp"
#include "ostrel/bus/api_commands.hpp"
#include "ostrel/bus/api_execution.hpp"
#include "ostrel/core/models/api.hpp"
#include "ostrel/workspace/workspace.hpp"
#include "support.hpp"

namespace ostrel::desktop::api_commands {

using core::models::ApiClientPreferences;
using core::models::ApiRequestInput;

namespace {

// The preference is the effective timeout of a request that gives none of its own: the
// stored text read strictly (Config for anything but digits after one optional '+'), 0
// without a row.
core::Result<ApiClientPreferences> read_preferences(const bus::CommandBus& bus) {
  OSTREL_TRY_ASSIGN(ApiRequestInput timed, bus::ApiCommands(bus).resolve_desktop_api_timeout(ApiRequestInput{}));
  return ApiClientPreferences{.request_timeout_ms = timed.timeout_ms.value_or(0)};
}

core::Result<ApiClientPreferences> write_preferences(const bus::CommandBus& bus, ApiClientPreferences preferences) {
  OSTREL_TRY(bus::api_execution::validate_timeout(preferences.request_timeout_ms));
  // The write turn before the connection: a writer never waits for it holding one.
  OSTREL_TRY_ASSIGN(storage::WriteTurn turn, bus.pool().write_turn());
  OSTREL_TRY_ASSIGN(auto conn, bus.pool().acquire());
  OSTREL_TRY(workspace::write_setting_on(*conn, bus::api_execution::kTimeoutSettingKey,
                                         std::to_string(preferences.request_timeout_ms)));
  return preferences;
}

}  // namespace

api_client_preferences_get_reply api_client_preferences_get(const CommandCall& call) {
  return reply(read_preferences(command_bus(call)));
}

api_client_preferences_update_reply api_client_preferences_update(const CommandCall& call,
                                                                  ApiClientPreferences preferences) {
  return reply(write_preferences(command_bus(call), preferences));
}

}  // namespace ostrel::desktop::api_commands
