#include <vector>

#include "api/handlers.hpp"
#include "ostrel/bus/api_commands.hpp"
#include "ostrel/core/models/api.hpp"
#include "support.hpp"

namespace ostrel::desktop::api_commands {

Reply api_request_move(const CommandCall& call) {
  OSTREL_ARG(std::string, workspace_id, call, "workspaceId");
  OSTREL_ARG(std::string, request_id, call, "requestId");
  OSTREL_ARG(std::optional<std::string>, collection_id, call, "collectionId");
  OSTREL_ARG(std::optional<std::string>, parent_folder_id, call, "parentFolderId");
  return reply(bus::ApiCommands(command_bus(call))
                   .api_request_move(workspace_id, request_id, view(collection_id), view(parent_folder_id)));
}

Reply api_requests_reorder(const CommandCall& call) {
  OSTREL_ARG(std::string, workspace_id, call, "workspaceId");
  OSTREL_ARG(std::string, collection_id, call, "collectionId");
  OSTREL_ARG(std::optional<std::string>, parent_folder_id, call, "parentFolderId");
  OSTREL_ARG(std::vector<std::string>, request_ids, call, "requestIds");
  return reply(bus::ApiCommands(command_bus(call))
                   .api_requests_reorder(workspace_id, collection_id, view(parent_folder_id), std::move(request_ids)));
}

Reply api_collection_folder_move(const CommandCall& call) {
  OSTREL_ARG(std::string, workspace_id, call, "workspaceId");
  OSTREL_ARG(std::string, folder_id, call, "folderId");
  OSTREL_ARG(std::optional<std::string>, target_parent_folder_id, call, "targetParentFolderId");
  return reply(bus::ApiCommands(command_bus(call))
                   .api_collection_folder_move(workspace_id, folder_id, view(target_parent_folder_id)));
}

Reply api_collection_folders_reorder(const CommandCall& call) {
  OSTREL_ARG(std::string, workspace_id, call, "workspaceId");
  OSTREL_ARG(std::string, collection_id, call, "collectionId");
  OSTREL_ARG(std::optional<std::string>, parent_folder_id, call, "parentFolderId");
  OSTREL_ARG(std::vector<std::string>, folder_ids, call, "folderIds");
  return reply(
      bus::ApiCommands(command_bus(call))
          .api_collection_folders_reorder(workspace_id, collection_id, view(parent_folder_id), std::move(folder_ids)));
}

}  // namespace ostrel::desktop::api_commands
