/*
 * Passes each collection command on to one operation of bus::ApiCommands, built for that call over
 * the call's command bus, and turns the result into a reply. Nothing is kept between calls and no
 * argument is checked here, so a blank name or an unknown id reaches the bus as it came.
 */
#include "api/handlers.hpp"
#include "ostrel/bus/api_commands.hpp"
#include "ostrel/core/models/api.hpp"
#include "support.hpp"

namespace ostrel::desktop::api_commands {

api_collection_list_reply api_collection_list(const CommandCall& call, std::string workspace_id) {
  return reply(bus::ApiCommands(command_bus(call)).api_collection_list(workspace_id));
}

api_collections_of_reply api_collections_of(const CommandCall& call, std::string workspace_id,
                                            std::vector<std::string> collection_ids) {
  return reply(bus::ApiCommands(command_bus(call)).api_collections_of(workspace_id, collection_ids));
}

api_collection_create_reply api_collection_create(const CommandCall& call, std::string workspace_id, std::string name) {
  return reply(bus::ApiCommands(command_bus(call)).api_collection_create(workspace_id, name));
}

// The three ids and names are all strings, so a swapped pair would still compile; the order is
// workspace, collection, then the new name.
api_collection_rename_reply api_collection_rename(const CommandCall& call, std::string workspace_id,
                                                  std::string collection_id, std::string name) {
  return reply(bus::ApiCommands(command_bus(call)).api_collection_rename(workspace_id, collection_id, name));
}

api_collection_delete_reply api_collection_delete(const CommandCall& call, std::string workspace_id,
                                                  std::string collection_id) {
  return reply(bus::ApiCommands(command_bus(call)).api_collection_delete(workspace_id, collection_id));
}

}  // namespace ostrel::desktop::api_commands
