/*
 * Passes the moves and reorderings of saved requests and folders on to bus::ApiCommands and wraps
 * each result as a reply. A move names one item and its target, while a reorder names one place
 * and the list of ids for it. Neither the ids nor the completeness of a list is checked here.
 */
#include <vector>

#include "api/handlers.hpp"
#include "ostrel/bus/api_commands.hpp"
#include "ostrel/core/models/api.hpp"
#include "support.hpp"

namespace ostrel::desktop::api_commands {

api_request_move_reply api_request_move(const CommandCall& call, std::string workspace_id, std::string request_id,
                                        std::optional<std::string> collection_id,
                                        std::optional<std::string> parent_folder_id) {
  // Both targets are optional strings of the same type, collection first and parent folder second;
  // swapping them would still compile.
  return reply(bus::ApiCommands(command_bus(call))
                   .api_request_move(workspace_id, request_id, view(collection_id), view(parent_folder_id)));
}

// The collection is required here, unlike in a move. The ids are moved on in the order in which
// the page sent them.
api_requests_reorder_reply api_requests_reorder(const CommandCall& call, std::string workspace_id,
                                                std::string collection_id, std::optional<std::string> parent_folder_id,
                                                std::vector<std::string> request_ids) {
  return reply(bus::ApiCommands(command_bus(call))
                   .api_requests_reorder(workspace_id, collection_id, view(parent_folder_id), std::move(request_ids)));
}

// Only a parent folder can be named as the target, with no collection beside it. A missing one is
// passed on as nullopt.
api_collection_folder_move_reply api_collection_folder_move(const CommandCall& call, std::string workspace_id,
                                                            std::string folder_id,
                                                            std::optional<std::string> target_parent_folder_id) {
  return reply(bus::ApiCommands(command_bus(call))
                   .api_collection_folder_move(workspace_id, folder_id, view(target_parent_folder_id)));
}

api_collection_folders_reorder_reply api_collection_folders_reorder(const CommandCall& call, std::string workspace_id,
                                                                    std::string collection_id,
                                                                    std::optional<std::string> parent_folder_id,
                                                                    std::vector<std::string> folder_ids) {
  // The view of the parent folder borrows from the parameter, while the id list is moved away, so
  // neither may be used for work that outlasts this call.
  return reply(
      bus::ApiCommands(command_bus(call))
          .api_collection_folders_reorder(workspace_id, collection_id, view(parent_folder_id), std::move(folder_ids)));
}

}  // namespace ostrel::desktop::api_commands
