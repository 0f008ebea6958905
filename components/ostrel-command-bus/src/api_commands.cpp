// The bus's API-client operations that write no domain rows: the environment and variable
// resolution of a send, the timeout preference, cancellation, the plain send and the reads.
#include "ostrel/bus/api_commands.hpp"
#include "api_script_commands.hpp"
#include "api_send_reads.hpp"
#include "bus_names.hpp"
#include "ostrel/bus/api_execution.hpp"
#include "ostrel/http/api_client.hpp"
#include "ostrel/http/domain.hpp"
#include "ostrel/http/execution.hpp"
#include "ostrel/http/helpers.hpp"
#include "ostrel/storage/activity_log.hpp"
#include "ostrel/storage/local_db.hpp"

namespace ostrel::bus {

using core::models::ApiResponse;

// Carries a resolved request to the API client and records the result, and answers reads either on
// a pooled connection or through the API client service. The timeout is handled in two steps:
// timeout_setting_on fetches the stored text and apply_timeout_setting combines it with the
// request. Keeping them apart lets resolve_api_send read the setting inside its own transaction
// and apply it after that has ended. In a send, recording comes last, after the cancel token has
// been checked.
Result<std::optional<std::string>> api_send_reads::timeout_setting_on(core::sqlite::Connection& conn) {
  OSTREL_TRY_ASSIGN(auto row, conn.query_one_cached("SELECT value FROM app_settings WHERE key = ?1",
                                                    {std::string(api_execution::kTimeoutSettingKey)}));
  // No row is a normal result, returned as an empty optional. It stays distinct from a stored
  // text, which still has to be parsed.
  if (!row) return std::optional<std::string>();
  OSTREL_TRY_ASSIGN(std::string text, row->text("value"));
  return std::optional<std::string>(std::move(text));
}

// Replaces input.timeout_ms with the effective timeout, worked out from the request's own value
// and the stored preference. A stored text that does not parse fails the call instead of falling
// back to 0.
Result<ApiRequestInput> api_send_reads::apply_timeout_setting(ApiRequestInput input,
                                                              const std::optional<std::string>& stored) {
  // With nothing stored the preference passed on is 0; resolve_effective_timeout decides what that
  // means beside the request's own timeout.
  std::uint64_t preference = 0;
  if (stored) {
    OSTREL_TRY_ASSIGN(preference, api_execution::parse_timeout_setting(*stored));
  }
  OSTREL_TRY_ASSIGN(std::uint64_t effective, api_execution::resolve_effective_timeout(input.timeout_ms, preference));
  input.timeout_ms = effective;
  return input;
}

// Applies the timeout preference alone, with no variable expansion. An input from resolve_api_send
// has already been through the same step.
Result<ApiRequestInput> ApiCommands::resolve_desktop_api_timeout(ApiRequestInput input) const {
  OSTREL_TRY_ASSIGN(auto conn, pool().acquire());
  OSTREL_TRY_ASSIGN(auto stored, api_send_reads::timeout_setting_on(*conn));
  return api_send_reads::apply_timeout_setting(std::move(input), stored);
}

// The id is looked up among the registered executions, and the registry's answer is returned
// unchanged.
bool ApiCommands::cancel_api_request(std::string_view execution_id) const {
  return api_executions().cancel(execution_id);
}

Result<ApiResponse> ApiCommands::send_api_request_in_environment(ApiRequestInput input,
                                                                 std::optional<std::string_view> environment_id) const {
  // Copied before input is moved into resolve_api_send. It is the method as the caller gave it,
  // and the one that ends up in the recorded details.
  const std::string caller_method = input.method;
  OSTREL_TRY_ASSIGN(ResolvedApiRequest resolved, resolve_api_send(std::move(input), environment_id));
  // A plain send is not registered: nothing can cancel it.
  return send_resolved_api_request(std::move(resolved.input), core::CancelToken(), resolved.secret_values,
                                   caller_method);
}

// Expects an input whose placeholders and timeout are already settled, since it does neither
// itself. secret_values goes to the client along with the request, so pass the list that came from
// the same resolution.
Result<ApiResponse> ApiCommands::send_resolved_api_request(ApiRequestInput input, const core::CancelToken& cancel,
                                                           const std::vector<std::string>& secret_values,
                                                           std::string_view caller_method) const {
  // Taken before input is moved into the client, because the recording step below still needs it.
  const std::string workspace_id = input.workspace_id;
  OSTREL_TRY_ASSIGN(auto sent, api_client().send_deferring_history(std::move(input), cancel, secret_values));
  // A token fired while the response was read records nothing.
  if (cancel.is_cancelled()) return core::fail(http::execution::cancelled_error());
  // The details hold the caller's method and the numeric response status, for example {"method":
  // "GET", "status": 200}.
  core::json::Value details = core::json::Value::object();
  details.insert("method", caller_method);
  details.insert("status", static_cast<unsigned>(sent.response.status));
  // The request has already gone out at this point. An error from recording is returned in place
  // of the response, so a failed result does not prove that nothing was sent.
  OSTREL_TRY(api_script_commands::record_sent_request(*this, workspace_id, sent, details));
  // The response is a member of sent, not a local variable, so it needs the explicit move to avoid
  // a copy.
  return std::move(sent.response);
}

// The workspace id is validated before a connection is acquired, so an invalid id does not take
// one from the pool. The two reads by id below keep the same order.
Result<std::vector<core::models::ApiCollection>> ApiCommands::api_collection_list(std::string_view workspace_id) const {
  OSTREL_TRY(http::helpers::validate_workspace_id(workspace_id));
  OSTREL_TRY_ASSIGN(auto conn, pool().acquire());
  return http::domain::list_collections_on(*conn, workspace_id);
}

Result<std::vector<core::models::ApiCollection>> ApiCommands::api_collections_of(
    std::string_view workspace_id, const std::vector<std::string>& collection_ids) const {
  OSTREL_TRY(http::helpers::validate_workspace_id(workspace_id));
  OSTREL_TRY_ASSIGN(auto conn, pool().acquire());
  return http::domain::collections_of_on(*conn, workspace_id, collection_ids);
}

Result<std::vector<core::models::ApiCollectionFolder>> ApiCommands::api_collection_folders_of(
    std::string_view workspace_id, const std::vector<std::string>& folder_ids) const {
  OSTREL_TRY(http::helpers::validate_workspace_id(workspace_id));
  OSTREL_TRY_ASSIGN(auto conn, pool().acquire());
  return http::domain::folders_of_on(*conn, workspace_id, folder_ids);
}

// From here on the reads go straight to the API client service, without a check or a connection
// taken here. An absent collection_id is passed on as absent.
Result<std::vector<core::models::ApiCollectionFolder>> ApiCommands::api_collection_folders_list(
    std::string_view workspace_id, std::optional<std::string_view> collection_id) const {
  return api_client().list_collection_folders(workspace_id, collection_id);
}

Result<std::vector<core::models::ApiSavedRequest>> ApiCommands::list_saved_api_requests(
    std::string_view workspace_id) const {
  return api_client().list_saved_requests(workspace_id);
}

Result<std::vector<core::models::ApiSavedRequestSummary>> ApiCommands::list_saved_api_request_summaries(
    std::string_view workspace_id) const {
  return api_client().list_saved_request_summaries(workspace_id);
}

Result<std::vector<core::models::ApiSavedRequestSummary>> ApiCommands::saved_api_request_summaries_of(
    std::string_view workspace_id, const std::vector<std::string>& request_ids) const {
  return api_client().saved_request_summaries_of(workspace_id, request_ids);
}

Result<core::models::ApiSavedRequest> ApiCommands::get_saved_api_request(std::string_view workspace_id,
                                                                         std::string_view request_id) const {
  return api_client().get_saved_request(workspace_id, request_id);
}

// The limit is handed on as given, including when it is absent; this layer sets no default and no
// bound.
Result<std::vector<core::models::ApiHistoryItem>> ApiCommands::list_api_history(
    std::string_view workspace_id, std::optional<std::int64_t> limit) const {
  return api_client().list_history(workspace_id, limit);
}

Result<std::vector<core::models::ApiHistoryItem>> ApiCommands::api_history_of(
    std::string_view workspace_id, const std::vector<std::string>& history_ids) const {
  return api_client().history_of(workspace_id, history_ids);
}

Result<core::models::ApiHistoryDetail> ApiCommands::api_history_detail(std::string_view workspace_id,
                                                                       std::string_view history_id) const {
  return api_client().history_detail(workspace_id, history_id);
}

}  // namespace ostrel::bus
