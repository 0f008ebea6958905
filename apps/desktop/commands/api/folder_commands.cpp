/*
 * Passes the collection folder commands on to bus::ApiCommands and wraps each result as a reply.
 * Optional ids go through view(), which keeps a missing id apart from an empty one; no id or name
 * is checked here.
 */
#include "api/handlers.hpp"
#include "ostrel/bus/api_commands.hpp"
#include "ostrel/core/models/api.hpp"
#include "support.hpp"

namespace ostrel::desktop::api_commands {

// Without a collection id the bus gets nullopt, with the workspace id as the only other argument.
api_collection_folders_list_reply api_collection_folders_list(const CommandCall& call, std::string workspace_id,
                                                              std::optional<std::string> collection_id) {
  return reply(bus::ApiCommands(command_bus(call)).api_collection_folders_list(workspace_id, view(collection_id)));
}

api_collection_folders_of_reply api_collection_folders_of(const CommandCall& call, std::string workspace_id,
                                                          std::vector<std::string> folder_ids) {
  return reply(bus::ApiCommands(command_bus(call)).api_collection_folders_of(workspace_id, folder_ids));
}

// The collection is required, while the parent folder may be missing: nullopt then reaches the bus
// in its place. An empty string is not turned into nullopt, so a caller that means no parent must
// leave the argument out.
api_collection_folder_create_reply api_collection_folder_create(const CommandCall& call, std::string workspace_id,
                                                                std::string collection_id,
                                                                std::optional<std::string> parent_folder_id,
                                                                std::string name) {
  return reply(bus::ApiCommands(command_bus(call))
                   .api_collection_folder_create(workspace_id, collection_id, view(parent_folder_id), name));
}

// No collection id is taken here or for the delete: the workspace and folder ids are all the bus
// gets to find the folder.
api_collection_folder_rename_reply api_collection_folder_rename(const CommandCall& call, std::string workspace_id,
                                                                std::string folder_id, std::string name) {
  return reply(bus::ApiCommands(command_bus(call)).api_collection_folder_rename(workspace_id, folder_id, name));
}

api_collection_folder_delete_reply api_collection_folder_delete(const CommandCall& call, std::string workspace_id,
                                                                std::string folder_id) {
  return reply(bus::ApiCommands(command_bus(call)).api_collection_folder_delete(workspace_id, folder_id));
}

}  // namespace ostrel::desktop::api_commands
