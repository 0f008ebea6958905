/*
 * Passes the commands on saved API requests on to bus::ApiCommands and wraps each result as a
 * reply. Reads and deletes name a request by workspace and request id, while saves and updates
 * hand over a whole request input, which is moved into the bus operation.
 */
#include "api/handlers.hpp"
#include "ostrel/bus/api_commands.hpp"
#include "ostrel/core/models/api.hpp"
#include "support.hpp"

namespace ostrel::desktop::api_commands {

using core::models::ApiRequestInput;

// No separate workspace or request id is taken: whatever the bus needs to place the request has to
// be in `input`.
api_request_save_reply api_request_save(const CommandCall& call, ApiRequestInput input) {
  return reply(bus::ApiCommands(command_bus(call)).save_api_request(std::move(input)));
}

// The update mode is fixed to StoreAsGiven here, so the page cannot choose another. `base` is
// optional and is passed on even when missing; `input` and `base` are moved, so neither may be
// read after the call.
api_request_update_reply api_request_update(const CommandCall& call, std::string workspace_id, std::string request_id,
                                            ApiRequestInput input, std::optional<core::models::ApiSavedRequest> base) {
  return reply(bus::ApiCommands(command_bus(call))
                   .update_api_request(workspace_id, request_id, std::move(input),
                                       core::models::ApiRequestUpdateMode::StoreAsGiven, std::move(base)));
}

api_request_duplicate_reply api_request_duplicate(const CommandCall& call, std::string workspace_id,
                                                  std::string request_id) {
  return reply(bus::ApiCommands(command_bus(call)).duplicate_api_request(workspace_id, request_id));
}

// Calls the bus operation delete_api_request_alone, so a change to another delete operation of the
// bus does not by itself reach this command.
api_request_delete_reply api_request_delete(const CommandCall& call, std::string workspace_id, std::string request_id) {
  return reply(bus::ApiCommands(command_bus(call)).delete_api_request_alone(workspace_id, request_id));
}

api_saved_requests_reply api_saved_requests(const CommandCall& call, std::string workspace_id) {
  return reply(bus::ApiCommands(command_bus(call)).list_saved_api_requests(workspace_id));
}

// Uses a bus operation of its own and does not cut down the result of the full list, so a change
// to api_saved_requests has no effect here.
api_saved_request_summaries_reply api_saved_request_summaries(const CommandCall& call, std::string workspace_id) {
  return reply(bus::ApiCommands(command_bus(call)).list_saved_api_request_summaries(workspace_id));
}

api_saved_request_summaries_of_reply api_saved_request_summaries_of(const CommandCall& call, std::string workspace_id,
                                                                    std::vector<std::string> request_ids) {
  return reply(bus::ApiCommands(command_bus(call)).saved_api_request_summaries_of(workspace_id, request_ids));
}

api_saved_request_get_reply api_saved_request_get(const CommandCall& call, std::string workspace_id,
                                                  std::string request_id) {
  return reply(bus::ApiCommands(command_bus(call)).get_saved_api_request(workspace_id, request_id));
}

}  // namespace ostrel::desktop::api_commands
