/*
 * Passes the reads of the API request history on to bus::ApiCommands and wraps each result as a
 * reply.
 */
#include <cstdint>

#include "api/handlers.hpp"
#include "ostrel/bus/api_commands.hpp"
#include "ostrel/core/models/api.hpp"
#include "support.hpp"

namespace ostrel::desktop::api_commands {

// The limit is handed over as given: no default is filled in and no range is checked here, so a
// missing, zero or negative value reaches the bus.
api_history_list_reply api_history_list(const CommandCall& call, std::string workspace_id,
                                        std::optional<std::int64_t> limit) {
  return reply(bus::ApiCommands(command_bus(call)).list_api_history(workspace_id, limit));
}

api_history_of_reply api_history_of(const CommandCall& call, std::string workspace_id, std::vector<std::string> ids) {
  return reply(bus::ApiCommands(command_bus(call)).api_history_of(workspace_id, ids));
}

api_history_detail_reply api_history_detail(const CommandCall& call, std::string workspace_id, std::string history_id) {
  return reply(bus::ApiCommands(command_bus(call)).api_history_detail(workspace_id, history_id));
}

}  // namespace ostrel::desktop::api_commands
