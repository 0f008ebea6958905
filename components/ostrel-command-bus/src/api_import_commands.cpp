// Collection import and its preview.
#include "api_commands_activity.hpp"
#include "bus_impl.hpp"
#include "bus_names.hpp"
#include "ostrel/bus/api_commands.hpp"
#include "ostrel/http/api_client.hpp"

namespace ostrel::bus {

using core::models::ApiCollectionImportResult;

// The content goes to the service as given, and the activity records its size in bytes, not the
// text itself.
Result<ApiCollectionImportResult> ApiCommands::api_collection_import(std::string_view workspace_id,
                                                                     std::string_view content) const {
  const auto context = CommandContext::local("api.collection.import");
  return execute_domain_command_with_activity(
      context,
      [&](Connection& conn, const CommandContext& ctx) {
        return impl_->api_client->import_collection_on(conn, ctx, workspace_id, content);
      },
      [&](const ApiCollectionImportResult& r) {
        // The result may come without a collection; the activity then gets an empty id instead of
        // reading through an empty value.
        return api_commands::activity(workspace_id, "api.collection.import", r.collection ? r.collection->id : "",
                                      {{"contentBytes", Value(static_cast<std::uint64_t>(content.size()))},
                                       {"folderCount", Value(r.folder_count)},
                                       {"requestCount", Value(r.request_count)}});
      });
}

// Runs on a plain pooled connection, with no command context and no activity, so a preview leaves
// no entry in the log. If no connection can be had, that error is returned before the content is
// looked at.
Result<core::models::CollectionImportPreview> ApiCommands::api_collection_import_preview(
    std::string_view workspace_id, std::string_view content) const {
  OSTREL_TRY_ASSIGN(auto conn, pool().acquire());
  return impl_->api_client->preview_collection_import_on(*conn, workspace_id, content);
}

}  // namespace ostrel::bus
