/*
 * Passes the API environment commands on to bus::ApiCommands, one operation for each handler, and
 * wraps the result as a reply. The arguments are not checked here.
 */
#include <vector>

#include "api/handlers.hpp"
#include "ostrel/bus/api_commands.hpp"
#include "ostrel/core/models/api.hpp"
#include "support.hpp"

namespace ostrel::desktop::api_commands {

using core::models::KeyValue;

api_environments_list_reply api_environments_list(const CommandCall& call, std::string workspace_id) {
  return reply(bus::ApiCommands(command_bus(call)).api_environments_list(workspace_id));
}

api_environment_create_reply api_environment_create(const CommandCall& call, std::string workspace_id,
                                                    std::string name) {
  return reply(bus::ApiCommands(command_bus(call)).api_environment_create(workspace_id, name));
}

// The name and the variables travel together in a single call. The list is moved, not copied, so
// it must not be read after the call.
api_environment_update_reply api_environment_update(const CommandCall& call, std::string workspace_id,
                                                    std::string environment_id, std::string name,
                                                    std::vector<KeyValue> variables) {
  return reply(bus::ApiCommands(command_bus(call))
                   .api_environment_update(workspace_id, environment_id, name, std::move(variables)));
}

api_environment_delete_reply api_environment_delete(const CommandCall& call, std::string workspace_id,
                                                    std::string environment_id) {
  return reply(bus::ApiCommands(command_bus(call)).api_environment_delete(workspace_id, environment_id));
}

// A missing id is passed on as nullopt and is not the same as an empty string, which would arrive
// as a present view of length zero.
api_environment_activate_reply api_environment_activate(const CommandCall& call, std::string workspace_id,
                                                        std::optional<std::string> environment_id) {
  // The view points into the parameter, so the bus call has to be made before the handler returns.
  return reply(bus::ApiCommands(command_bus(call)).api_environment_activate(workspace_id, view(environment_id)));
}

}  // namespace ostrel::desktop::api_commands
