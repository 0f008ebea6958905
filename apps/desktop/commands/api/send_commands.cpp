/*
 * Sends API requests through bus::ApiCommands under traced(), and cancels a controlled send by its
 * execution id.
 */
#include "api/handlers.hpp"
#include "ostrel/bus/api_commands.hpp"
#include "ostrel/core/models/api.hpp"
#include "support.hpp"

namespace ostrel::desktop::api_commands {

using core::models::ApiRequestInput;

api_send_request_reply api_send_request(const CommandCall& call, ApiRequestInput input) {
  return reply(
      traced(call.command, [&] { return bus::ApiCommands(command_bus(call)).send_api_request(std::move(input)); }));
}

api_send_request_v2_reply api_send_request_v2(const CommandCall& call, std::string execution_id,
                                              ApiRequestInput input) {
  // The lambda captures by reference and moves `input` out, so it must run before the handler
  // returns and no more than once.
  return reply(traced(call.command, [&] {
    return bus::ApiCommands(command_bus(call)).send_api_request_with_scripts_controlled(std::move(input), execution_id);
  }));
}

api_cancel_request_reply api_cancel_request(const CommandCall& call, std::string execution_id) {
  // The cancel result goes straight into a JSON value, without reply(), because there is no error
  // to unwrap.
  return core::json::Value(bus::ApiCommands(command_bus(call)).cancel_api_request(execution_id));
}

}  // namespace ostrel::desktop::api_commands
