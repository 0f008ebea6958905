#include "api/handlers.hpp"
#include "ostrel/bus/api_commands.hpp"
#include "ostrel/core/models/api.hpp"
#include "support.hpp"

namespace ostrel::desktop::api_commands {

Reply api_collection_folders_list(const CommandCall& call) {
  OSTREL_ARG(std::string, workspace_id, call, "workspaceId");
  OSTREL_ARG(std::optional<std::string>, collection_id, call, "collectionId");
  return reply(bus::ApiCommands(command_bus(call)).api_collection_folders_list(workspace_id, view(collection_id)));
}

Reply api_collection_folder_create(const CommandCall& call) {
  OSTREL_ARG(std::string, workspace_id, call, "workspaceId");
  OSTREL_ARG(std::string, collection_id, call, "collectionId");
  OSTREL_ARG(std::optional<std::string>, parent_folder_id, call, "parentFolderId");
  OSTREL_ARG(std::string, name, call, "name");
  return reply(bus::ApiCommands(command_bus(call))
                   .api_collection_folder_create(workspace_id, collection_id, view(parent_folder_id), name));
}

Reply api_collection_folder_rename(const CommandCall& call) {
  OSTREL_ARG(std::string, workspace_id, call, "workspaceId");
  OSTREL_ARG(std::string, folder_id, call, "folderId");
  OSTREL_ARG(std::string, name, call, "name");
  return reply(bus::ApiCommands(command_bus(call)).api_collection_folder_rename(workspace_id, folder_id, name));
}

Reply api_collection_folder_delete(const CommandCall& call) {
  OSTREL_ARG(std::string, workspace_id, call, "workspaceId");
  OSTREL_ARG(std::string, folder_id, call, "folderId");
  return reply(bus::ApiCommands(command_bus(call)).api_collection_folder_delete(workspace_id, folder_id));
}

}  // namespace ostrel::desktop::api_commands
