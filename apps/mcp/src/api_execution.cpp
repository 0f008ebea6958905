/*
 * Loads saved API requests through the read model, turns them into request inputs and sends them,
 * or sends an input the caller supplies. The sends without scripts first settle the environment,
 * then resolve the input against it, and pass the secret values found on the way along with the
 * request. The saved send then calls the API client directly, while the ad-hoc send goes back
 * through the bus's own send. The scripted send leaves the environment to the bus. Each step
 * returns its error at once, so nothing is sent after a failure.
 */
#include "api_execution.hpp"

#include "ostrel/bus/api_commands.hpp"
#include "ostrel/bus/api_execution.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/core/url.hpp"
#include "ostrel/http/api_client.hpp"
#include "ostrel/mcp/read_model.hpp"
#include "ostrel/storage/activity_log.hpp"

namespace ostrel::mcp::api_execution {

namespace json = core::json;
using core::AppError;
using core::Result;
using core::models::ApiRequestInput;
using core::models::ApiResponse;
using core::models::KeyValue;

namespace {

// All or nothing: if from_json refuses the third item, the two pairs already read are discarded as
// well, so a request never goes out with part of its list.
std::vector<KeyValue> key_values_or_empty(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<KeyValue> out;
  out.reserve(parsed->size());
  for (const auto& item : parsed->as_array()) {
    KeyValue kv;
    if (!core::models::from_json(item, kv)) return {};
    out.push_back(std::move(kv));
  }
  return out;
}

}  // namespace

core::Status require_http_url(std::string_view url) {
  auto parsed = core::url::Url::parse(core::text::trim(url));
  // Text that is no URL at all is the sender's to refuse.
  if (parsed && parsed->scheme() != "http" && parsed->scheme() != "https")
    return core::fail(AppError::validation("API request URL must use http or https"));
  return {};
}

// An absent timeout skips the validator and gives 60000, while 5000 is validated and returned
// unchanged.
Result<std::uint64_t> mcp_timeout(std::optional<std::uint64_t> timeout_ms) {
  if (!timeout_ms) return kDefaultTimeoutMs;
  OSTREL_TRY(bus::api_execution::validate_timeout(*timeout_ms));
  return *timeout_ms;
}

// The workspace is compared before the timeout is checked and before any field is moved out of
// saved, so a request from another workspace gives NotFound even when the timeout is invalid too.
// Without a workspace_id the comparison is skipped.
Result<ApiRequestInput> saved_request_input(const bus::CommandBus& bus, std::optional<std::string_view> workspace_id,
                                            std::string_view request_id, std::optional<std::uint64_t> timeout_ms) {
  OSTREL_TRY_ASSIGN(auto saved, read_saved_request(bus, request_id));
  // Another workspace's request reads as a missing one.
  if (workspace_id && *workspace_id != saved.workspace_id) return core::fail(AppError::not_found("api request"));
  OSTREL_TRY_ASSIGN(std::uint64_t timeout, mcp_timeout(timeout_ms));
  ApiRequestInput input;
  input.workspace_id = std::move(saved.workspace_id);
  input.name = std::move(saved.name);
  input.collection_id = std::move(saved.collection_id);
  input.parent_folder_id = std::move(saved.parent_folder_id);
  input.auth_json = std::move(saved.auth_json);
  input.method = std::move(saved.method);
  input.url = std::move(saved.url);
  input.headers = key_values_or_empty(saved.headers_json);
  input.query = key_values_or_empty(saved.query_json);
  input.body = std::move(saved.body);
  input.body_kind = std::move(saved.body_kind);
  input.timeout_ms = timeout;
  input.pre_request_script = std::move(saved.pre_request_script);
  input.post_response_script = std::move(saved.post_response_script);
  input.script_schema_version = saved.script_schema_version;
  return input;
}

Result<ApiResponse> execute_saved_api_request_in_workspace(const bus::CommandBus& bus,
                                                           std::optional<std::string_view> workspace_id,
                                                           std::string_view request_id,
                                                           std::optional<std::uint64_t> timeout_ms,
                                                           const core::CancelToken& cancel) {
  OSTREL_TRY_ASSIGN(ApiRequestInput input, saved_request_input(bus, workspace_id, request_id, timeout_ms));
  // Passing nullopt asks for no particular environment. This has to precede the next step, which
  // moves input away together with its workspace_id.
  OSTREL_TRY_ASSIGN(std::optional<std::string> environment,
                    bus::ApiCommands(bus).resolve_api_environment_id(input.workspace_id, std::nullopt));
  OSTREL_TRY_ASSIGN(bus::ResolvedApiRequest resolved,
                    bus::ApiCommands(bus).resolve_api_request_input_for_environment(environment, std::move(input)));
  return bus.api_client().send_cancellable_with_secrets(std::move(resolved.input), cancel, resolved.secret_values);
}

Result<ApiResponse> execute_saved_api_request(const bus::CommandBus& bus, std::string_view request_id,
                                              std::optional<std::uint64_t> timeout_ms,
                                              const core::CancelToken& cancel) {
  OSTREL_TRY_ASSIGN(auto state, read_workspace_state(bus));
  // The callee gets the workspace as a view, so state has to live until the send returns.
  return execute_saved_api_request_in_workspace(bus, state.active_workspace_id, request_id, timeout_ms, cancel);
}

Result<core::models::RequestExecutionResult> execute_saved_api_request_with_scripts_controlled_in_workspace(
    const bus::CommandBus& bus, std::optional<std::string_view> workspace_id, std::string_view request_id,
    std::optional<std::string_view> environment_id, std::string_view execution_id,
    std::optional<std::uint64_t> timeout_ms) {
  OSTREL_TRY_ASSIGN(ApiRequestInput input, saved_request_input(bus, workspace_id, request_id, timeout_ms));
  // The environment id goes on unresolved and no token is passed; the execution id is the handle
  // for stopping this send.
  return bus::ApiCommands(bus).send_api_request_with_scripts_controlled_in_environment(std::move(input), execution_id,
                                                                                       environment_id);
}

Result<ApiResponse> send_api_request_in_environment(const bus::CommandBus& bus, ApiRequestInput input,
                                                    std::optional<std::string_view> environment_id,
                                                    const core::CancelToken& cancel) {
  OSTREL_TRY_ASSIGN(std::optional<std::string> environment,
                    bus::ApiCommands(bus).resolve_api_environment_id(input.workspace_id, environment_id));
  // Passes input as an lvalue, not moved as in the saved send, because input.method is read again
  // at the end.
  OSTREL_TRY_ASSIGN(bus::ResolvedApiRequest resolved,
                    bus::ApiCommands(bus).resolve_api_request_input_for_environment(environment, input));
  // Runs on the resolved URL, since a URL that starts with a variable shows its scheme only after
  // resolution.
  OSTREL_TRY(require_http_url(resolved.input.url));
  OSTREL_TRY_ASSIGN(ApiRequestInput timed,
                    bus::ApiCommands(bus).resolve_desktop_api_timeout(std::move(resolved.input)));
  // Moving resolved.input above left secret_values intact. The last argument is the method as the
  // caller supplied it, not the one from the resolved input.
  return bus::ApiCommands(bus).send_resolved_api_request(std::move(timed), cancel, resolved.secret_values,
                                                         input.method);
}

}  // namespace ostrel::mcp::api_execution
