// Commands on the folders of API collections.
#include "api_commands_activity.hpp"
#include "bus_impl.hpp"
#include "bus_names.hpp"
#include "ostrel/bus/api_commands.hpp"
#include "ostrel/http/api_client.hpp"

namespace ostrel::bus {

using core::models::ApiCollectionFolder;

// The service call and the activity are passed as two callbacks because the new folder's id is
// known only once the service has returned it. Both callbacks borrow the arguments by reference,
// so the views must stay valid for the whole call.
Result<ApiCollectionFolder> ApiCommands::api_collection_folder_create(std::string_view workspace_id,
                                                                      std::string_view collection_id,
                                                                      std::optional<std::string_view> parent_folder_id,
                                                                      std::string_view name) const {
  const auto context = CommandContext::local("api.collection.folder.create");
  return execute_domain_command_with_activity(
      context,
      [&](Connection& conn, const CommandContext& ctx) {
        return impl_->api_client->create_collection_folder_on(conn, ctx, workspace_id, collection_id, parent_folder_id,
                                                              name);
      },
      [&](const ApiCollectionFolder& f) {
        // Collection and parent are taken from the returned folder and not from the arguments, so
        // the activity shows what the service reports.
        return api_commands::activity(workspace_id, "api.collection.folder.create", f.id,
                                      {{"collectionId", Value(f.collection_id)},
                                       {"parentFolderId", api_commands::optional_id(f.parent_folder_id)}});
      });
}

// The command name is written twice, for the context and for the activity; change both together or
// the two records stop matching.
Result<ApiCollectionFolder> ApiCommands::api_collection_folder_rename(std::string_view workspace_id,
                                                                      std::string_view folder_id,
                                                                      std::string_view name) const {
  const auto context = CommandContext::local("api.collection.folder.rename");
  return execute_domain_command_with_activity(
      context,
      [&](Connection& conn, const CommandContext& ctx) {
        return impl_->api_client->rename_collection_folder_on(conn, ctx, workspace_id, folder_id, name);
      },
      [&](const ApiCollectionFolder& f) {
        // Logs the name the returned folder carries, which would show any change the service made
        // to the requested one.
        return api_commands::activity(workspace_id, "api.collection.folder.rename", f.id, {{"name", Value(f.name)}});
      });
}

// A missing target parent is handed to the service as it is, without a check here. Only the parent
// after the move is logged, not the one the folder came from.
Result<ApiCollectionFolder> ApiCommands::api_collection_folder_move(
    std::string_view workspace_id, std::string_view folder_id,
    std::optional<std::string_view> target_parent_folder_id) const {
  const auto context = CommandContext::local("api.collection.folder.move");
  return execute_domain_command_with_activity(
      context,
      [&](Connection& conn, const CommandContext& ctx) {
        return impl_->api_client->move_collection_folder_on(conn, ctx, workspace_id, folder_id,
                                                            target_parent_folder_id);
      },
      [&](const ApiCollectionFolder& f) {
        return api_commands::activity(workspace_id, "api.collection.folder.move", f.id,
                                      {{"parentFolderId", api_commands::optional_id(f.parent_folder_id)}});
      });
}

// The ids are passed on unchecked, so rules on missing, foreign or repeated ids are up to the
// service, as is the order of the folders returned.
Result<std::vector<ApiCollectionFolder>> ApiCommands::api_collection_folders_reorder(
    std::string_view workspace_id, std::string_view collection_id, std::optional<std::string_view> parent_folder_id,
    std::vector<std::string> folder_ids) const {
  const auto context = CommandContext::local("api.collection.folder.reorder");
  return execute_domain_command_with_activity(
      context,
      [&](Connection& conn, const CommandContext& ctx) {
        return impl_->api_client->reorder_collection_folders_on(conn, ctx, workspace_id, collection_id,
                                                                parent_folder_id, folder_ids);
      },
      [&](const std::vector<ApiCollectionFolder>& folders) {
        // A reorder touches many folders, so the activity is filed under the collection and holds
        // just a count: three returned folders give folderCount 3. The parent folder is not part
        // of it.
        return api_commands::activity(workspace_id, "api.collection.folder.reorder", collection_id,
                                      {{"folderCount", Value(static_cast<unsigned long long>(folders.size()))}});
      });
}

Result<std::vector<ApiCollectionFolder>> ApiCommands::api_collection_folder_delete(std::string_view workspace_id,
                                                                                   std::string_view folder_id) const {
  const auto context = CommandContext::local("api.collection.folder.delete");
  // The activity is built before the service runs, unlike in the other folder commands, since it
  // needs nothing from the result: the id is the argument and both flags are constants. If the
  // service's way of deleting changes, these flags have to be changed by hand.
  return execute_domain_command(context,
                                api_commands::activity(workspace_id, "api.collection.folder.delete", folder_id,
                                                       {{"softDelete", Value(true)}, {"recursive", Value(true)}}),
                                [&](Connection& conn, const CommandContext& ctx) {
                                  return impl_->api_client->delete_collection_folder_on(conn, ctx, workspace_id,
                                                                                        folder_id);
                                });
}

}  // namespace ostrel::bus
