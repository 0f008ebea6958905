// Commands on saved API requests: save, update, duplicate, move, reorder and delete.
#include "api_commands_activity.hpp"
#include "bus_impl.hpp"
#include "bus_names.hpp"
#include "ostrel/bus/api_commands.hpp"
#include "ostrel/http/api_client.hpp"
#include "ostrel/http/domain.hpp"

namespace ostrel::bus {

using core::models::ApiRequestUpdateMode;

namespace {

// Shared by save and update, which log the same details. Id, name and method come from the
// returned request, so the activity describes the stored state and not the input.
CommandActivity named_activity(std::string_view workspace_id, std::string_view action, const ApiSavedRequest& r) {
  return api_commands::activity(workspace_id, action, r.id, {{"name", Value(r.name)}, {"method", Value(r.method)}});
}

}  // namespace

// The input is owned by this call and lent to both callbacks. It must not be moved into the
// service call, because the activity callback still reads its workspace_id afterwards.
Result<ApiSavedRequest> ApiCommands::save_api_request(ApiRequestInput input) const {
  const auto context = CommandContext::local("api.save_request");
  return execute_domain_command_with_activity(
      context,
      [&](Connection& conn, const CommandContext& ctx) { return impl_->api_client->save_request_on(conn, ctx, input); },
      [&](const ApiSavedRequest& r) { return named_activity(input.workspace_id, "api.save_request", r); });
}

// The workspace for both the update and the activity is the workspace_id argument, not the one
// inside the input. Mode and base are passed through untouched; how they combine with the input is
// decided by the service.
Result<ApiSavedRequest> ApiCommands::update_api_request(std::string_view workspace_id, std::string_view request_id,
                                                        ApiRequestInput input, ApiRequestUpdateMode mode,
                                                        std::optional<ApiSavedRequest> base) const {
  const auto context = CommandContext::local("api.update_request");
  return execute_domain_command_with_activity(
      context,
      [&](Connection& conn, const CommandContext& ctx) {
        return impl_->api_client->update_request_on(conn, ctx, workspace_id, request_id, input, mode, base);
      },
      [&](const ApiSavedRequest& r) { return named_activity(workspace_id, "api.update_request", r); });
}

Result<ApiSavedRequest> ApiCommands::duplicate_api_request(std::string_view workspace_id,
                                                           std::string_view request_id) const {
  const auto context = CommandContext::local("api.duplicate_request");
  return execute_domain_command_with_activity(
      context,
      [&](Connection& conn, const CommandContext& ctx) {
        return impl_->api_client->duplicate_request_on(conn, ctx, workspace_id, request_id);
      },
      [&](const ApiSavedRequest& copy) {
        // The activity is filed under the copy's id and names the original as sourceId, so the log
        // links the two requests.
        return api_commands::activity(workspace_id, "api.duplicate_request", copy.id,
                                      {{"sourceId", Value(request_id)}, {"name", Value(copy.name)}});
      });
}

// Collection and parent folder are both optional and go to the service as given. The activity
// takes them from the returned request, so it shows where the request ended up.
Result<ApiSavedRequest> ApiCommands::api_request_move(std::string_view workspace_id, std::string_view request_id,
                                                      std::optional<std::string_view> collection_id,
                                                      std::optional<std::string_view> parent_folder_id) const {
  const auto context = CommandContext::local("api.request.move");
  return execute_domain_command_with_activity(
      context,
      [&](Connection& conn, const CommandContext& ctx) {
        return impl_->api_client->move_request_on(conn, ctx, workspace_id, request_id, collection_id, parent_folder_id);
      },
      [&](const ApiSavedRequest& r) {
        return api_commands::activity(workspace_id, "api.request.move", r.id,
                                      {{"collectionId", Value(r.collection_id)},
                                       {"parentFolderId", api_commands::optional_id(r.parent_folder_id)}});
      });
}

Result<std::vector<ApiSavedRequest>> ApiCommands::api_requests_reorder(std::string_view workspace_id,
                                                                       std::string_view collection_id,
                                                                       std::optional<std::string_view> parent_folder_id,
                                                                       std::vector<std::string> request_ids) const {
  const auto context = CommandContext::local("api.request.reorder");
  return execute_domain_command_with_activity(
      context,
      [&](Connection& conn, const CommandContext& ctx) {
        return impl_->api_client->reorder_requests_on(conn, ctx, workspace_id, collection_id, parent_folder_id,
                                                      request_ids);
      },
      [&](const std::vector<ApiSavedRequest>& requests) {
        // As with folders, the entry belongs to the collection and carries only the number of
        // requests returned: five requests give requestCount 5.
        return api_commands::activity(workspace_id, "api.request.reorder", collection_id,
                                      {{"requestCount", Value(static_cast<unsigned long long>(requests.size()))}});
      });
}

// Does the same delete under the same command name as delete_api_request, but skips the count of
// what is left. Use it where the caller does not need that number. The value of the executed
// command is dropped and only its error is passed on.
Status ApiCommands::delete_api_request_alone(std::string_view workspace_id, std::string_view request_id) const {
  const auto context = CommandContext::local("api.delete_request");
  OSTREL_TRY(execute_domain_command(
      context, api_commands::activity(workspace_id, "api.delete_request", request_id, {{"softDelete", Value(true)}}),
      [&](Connection& conn, const CommandContext& ctx) {
        return impl_->api_client->delete_request_on(conn, ctx, workspace_id, request_id);
      }));
  return {};
}

// Deletes the request and returns how many requests the workspace's collections hold afterwards.
// The callback wraps two service calls, so a failure of the count fails the command just as a
// failure of the delete does.
Result<std::uint64_t> ApiCommands::delete_api_request(std::string_view workspace_id,
                                                      std::string_view request_id) const {
  const auto context = CommandContext::local("api.delete_request");
  return execute_domain_command(
      context, api_commands::activity(workspace_id, "api.delete_request", request_id, {{"softDelete", Value(true)}}),
      [&](Connection& conn, const CommandContext& ctx) -> Result<core::domain::DomainCommandResult<std::uint64_t>> {
        // The delete has to come before the count, and both use the same connection, so that the
        // count sees the delete.
        OSTREL_TRY_ASSIGN(auto deleted, impl_->api_client->delete_request_on(conn, ctx, workspace_id, request_id));
        // Counted, never listed: a workspace may hold tens of thousands of requests.
        OSTREL_TRY_ASSIGN(auto counts, http::domain::count_requests_by_collection_on(conn, workspace_id));
        // Adds up the counts per collection: 2 in one and 3 in another give 5. An empty list gives
        // 0.
        std::uint64_t remaining = 0;
        for (const auto& [collection, count] : counts) remaining += static_cast<std::uint64_t>(count);
        // The result is rebuilt with the count as its value, but the mutations must be carried
        // over from the delete; otherwise the command would lose the changes it made.
        return core::domain::DomainCommandResult<std::uint64_t>{remaining, std::move(deleted.mutations)};
      });
}

}  // namespace ostrel::bus
