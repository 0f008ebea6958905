// The bus's FlowExecutor: preparation of every action before a run starts, and the API and
// database actions (the SSH task action is in flow_ssh_action.cpp).
#include "flow/flow_executor.hpp"
#include "api_send_reads.hpp"
#include "bus_names.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "flow/flow_authoring.hpp"
#include "ostrel/bus/api_commands.hpp"
#include "ostrel/bus/database_commands.hpp"
#include "ostrel/bus/flow_commands.hpp"
#include "ostrel/core/json_result.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/flow/expression.hpp"
#include "ostrel/http/api_client.hpp"
#include "ostrel/http/secrets.hpp"
#include "ostrel/ssh/ssh_service.hpp"
#include "ostrel/ssh/ssh_task.hpp"
#include "ostrel/workspace/workspace.hpp"

namespace ostrel::bus {

namespace {

// Covers both engines driven from here: flow_request writes it into the API request and
// execute_database sets it on the query. Neither the saved request nor the action's arguments
// supply it at those points.
constexpr std::uint64_t kActionTimeoutMs = 60000;
constexpr std::uint32_t kDefaultQueryLimit = 100;
constexpr std::uint32_t kMaxQueryLimit = 1000;
constexpr std::string_view kMultipartBodyKind = "multipart-form-data";

core::AppError coded(std::string_view code) { return flow::expression::invalid(code); }

// The spans point at constexpr arrays with static storage, so they stay valid after the return. A
// capability outside the three cases gets an empty span, which makes prepare refuse any argument
// at all.
std::span<const std::string_view> accepted_arguments(FlowCapability capability) {
  static constexpr std::array<std::string_view, 2> kSsh{"inputs", "workspaceDefaults"};
  static constexpr std::array<std::string_view, 4> kDatabase{"sql", "catalog", "schema", "limit"};
  switch (capability) {
    case FlowCapability::Api:
      return flow_authoring::kApiArgumentKeys;
    case FlowCapability::Ssh:
      return kSsh;
    case FlowCapability::Database:
      return kDatabase;
  }
  return {};
}

// A missing member and a value of another type both count as false, so the text "true" does not
// switch anything on.
bool is_true(const Value* value) { return value != nullptr && value->is_bool() && value->as_bool(); }

// A JSON-text column of a saved request read as a list of pairs.
Result<std::vector<KeyValue>> pairs_of(std::string_view text) {
  // Whatever kind of error the parser gives, the caller sees a serialization error carrying the
  // same message.
  auto pairs = core::models::from_json_text<std::vector<KeyValue>>(text);
  if (!pairs) return core::fail(AppError::serialization(std::move(pairs.error().message)));
  return std::move(*pairs);
}

// The request a saved request sends when a flow runs it, before the action's arguments.
Result<Value> flow_request(const Value& resource, bool probe) {
  OSTREL_TRY_ASSIGN(auto saved, core::from_value<ApiSavedRequest>(resource));
  // An absent script and one of only whitespace are both "no script", so a saved request with an
  // emptied script field can still run in a flow.
  auto blank = [](const std::optional<std::string>& script) { return !script || core::text::is_blank(*script); };
  if (!blank(saved.pre_request_script) || !blank(saved.post_response_script) || saved.body_kind == kMultipartBodyKind) {
    return core::fail(coded("FLOW_API_SCRIPT_OR_MULTIPART_UNSUPPORTED"));
  }
  if (probe) {
    // Compared in upper case, so a saved "get" passes as a probe while "POST" is refused.
    const std::string method = core::text::ascii_upper(saved.method);
    if (method != "GET" && method != "HEAD") return core::fail(coded("FLOW_PROBE_REQUIRES_READ_OPERATION"));
  }
  // The texts are copied as they were saved. Variables are expanded only in execute_api, so the
  // request in the snapshot still holds its placeholders.
  ApiRequestInput request;
  OSTREL_TRY_ASSIGN(request.headers, pairs_of(saved.headers_json));
  OSTREL_TRY_ASSIGN(request.query, pairs_of(saved.query_json));
  request.workspace_id = saved.workspace_id;
  request.name = saved.name;
  request.collection_id = saved.collection_id;
  request.parent_folder_id = saved.parent_folder_id;
  request.auth_json = saved.auth_json;
  request.method = saved.method;
  request.url = saved.url;
  request.body = saved.body;
  request.body_kind = saved.body_kind;
  request.timeout_ms = kActionTimeoutMs;
  request.script_schema_version = 1;
  return core::models::to_json_value(request);
}

// The response body as JSON when it is JSON text, else as a string.
Value body_value(const std::string& body) {
  // The text 42 becomes the number 42 and {"a":1} an object, while plain text such as hello fails
  // to parse and is kept as a string.
  auto parsed = core::json::parse(body);
  if (parsed) return std::move(*parsed);
  return Value(body);
}

std::uint32_t query_limit(const Value* limit) {
  // A limit that is absent, not a number or not readable as an unsigned integer (-5, for instance)
  // falls back to 100 rather than failing the action.
  if (limit == nullptr || !limit->is_number()) return kDefaultQueryLimit;
  auto n = limit->as_u64();
  if (!n) return kDefaultQueryLimit;
  // The cap is applied in 64 bits before the cast, so a huge number cannot wrap to a small one:
  // 5000 gives 1000, 20 stays 20, and 0 is passed on as 0.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*n, kMaxQueryLimit));
}

std::optional<std::string> text_argument(const Value& arguments, std::string_view key) {
  // Absent and non-string arguments look the same to the caller. An empty string is still returned
  // as a value.
  const Value* value = arguments.find(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string();
}

}  // namespace

flow::FlowExecutorHandle make_flow_executor(const CommandBus& bus, std::optional<Value> confirmed_targets,
                                            std::optional<Value> confirmed_reads) {
  return std::make_shared<const BusFlowExecutor>(bus.clone(), std::move(confirmed_targets), std::move(confirmed_reads));
}

// Callers must keep the two empty results apart: nullopt means the run has no confirmed targets, a
// JSON null means it has them but not for this connection. With targets {"a": T}, "a" gives T and
// "b" gives null.
std::optional<Value> BusFlowExecutor::confirmed_target(std::string_view connection_id) const {
  if (!confirmed_targets_) return std::nullopt;
  const Value* found = confirmed_targets_->is_object() ? confirmed_targets_->find(connection_id) : nullptr;
  // A connection the confirmation did not see is held to "none".
  return found != nullptr ? *found : Value(nullptr);
}

Result<std::vector<std::string>> BusFlowExecutor::snapshot_secret_values(const Value& snapshot) const {
  const Value* request = snapshot.find("request");
  // Only API snapshots get a "request" member in prepare, so database and SSH snapshots yield an
  // empty list. The request read here is the unresolved one; execute_api reports the secrets of
  // the resolved request itself.
  if (request == nullptr) return std::vector<std::string>{};
  OSTREL_TRY_ASSIGN(auto input, core::from_value<ApiRequestInput>(*request));
  return http::domain::secrets::runtime_request_secret_values(input);
}

// Checks the action against the current workspace and returns the snapshot that execute later
// works from: "probe", "resource", and for API or SSH actions one more member. Nothing is sent or
// run here.
Result<Value> BusFlowExecutor::prepare(const FlowAction& action, const FlowRunInput& input, bool probe) const {
  // The resolver itself is thrown away. The call is made for its error, so that a run whose
  // variables cannot be resolved stops before any action starts.
  OSTREL_TRY(bus_.workspaces().variable_resolver(input.workspace_id, input.environment_id, {}));
  OSTREL_TRY_ASSIGN(Value resource, FlowCommands(bus_).flow_resource(input, action));
  // Must come before the loop, which reads the arguments as an object.
  if (!action.arguments.is_object()) return core::fail(coded("FLOW_ARGUMENTS_OBJECT_REQUIRED"));
  const auto accepted = accepted_arguments(action.capability);
  for (const auto& member : action.arguments.as_object()) {
    // Keys are matched exactly and per capability: "sql" is accepted for a database action but
    // refused for an SSH one.
    if (std::ranges::find(accepted, std::string_view(member.key)) == accepted.end()) {
      return core::fail(coded("FLOW_UNKNOWN_ARGUMENT"));
    }
  }
  if (action.capability == FlowCapability::Database) {
    // A resource without a textual driver is validated with an empty driver name instead of being
    // refused here.
    const Value* driver = resource.find("driver");
    OSTREL_TRY(flow_authoring::validate_sql_argument(
        action.arguments, driver != nullptr && driver->is_string() ? std::string_view(driver->as_string()) : ""));
  }
  if (action.capability == FlowCapability::Api)
    OSTREL_TRY(flow_authoring::validate_api_arguments(action.arguments, true));

  Value snapshot = Value::object();
  // execute has no probe parameter, so the flag travels in the snapshot; execute_database reads it
  // back to withhold the confirmation of mutations.
  snapshot.insert("probe", Value(probe));
  switch (action.capability) {
    case FlowCapability::Api: {
      OSTREL_TRY_ASSIGN(Value request, flow_request(resource, probe));
      snapshot.insert("request", std::move(request));
      break;
    }
    case FlowCapability::Ssh: {
      if (probe) return core::fail(coded("FLOW_SSH_PROBE_UNSUPPORTED"));
      // Stores the action in the form prepare received it, separate from the action that is passed
      // to execute.
      snapshot.insert("unresolvedAction", core::models::to_json_value(action));
      // The task's own steps determine which inputs it declares. The action's inputs and the
      // workspace defaults are then checked against that list, and only the error of the check is
      // used, not its result.
      OSTREL_TRY_ASSIGN(auto steps, core::from_value<std::vector<core::models::SshTaskStep>>(
                                        flow_authoring::member_or_null(resource, "steps")));
      OSTREL_TRY_ASSIGN(auto declared, ssh::task::detected_task_inputs(steps));
      OSTREL_TRY_ASSIGN(auto defaults, FlowCommands(bus_).flow_ssh_defaults(input, action));
      OSTREL_TRY(flow_authoring::ssh_inputs(action.arguments, declared, defaults, true));
      // Every registered guard has to accept the task; the first refusal ends the preparation with
      // that guard's error.
      for (const auto& guard : bus_.extensions().ssh_task_execution_guards()) {
        OSTREL_TRY(guard->validate(input.workspace_id, action.resource_id));
      }
      break;
    }
    case FlowCapability::Database:
      // A connection whose "readOnly" is missing or not a boolean counts as writable and cannot be
      // probed.
      if (probe && !is_true(resource.find("readOnly"))) {
        return core::fail(coded("FLOW_PROBE_REQUIRES_READ_ONLY_CONNECTION"));
      }
      break;
  }
  // Added last because the cases above still read the resource, and this moves it away.
  snapshot.insert("resource", std::move(resource));
  return snapshot;
}

Result<Value> BusFlowExecutor::execute(const FlowAction& action, const Value& snapshot, const FlowRunInput& input,
                                       const core::CancelToken& token,
                                       const flow::FlowPersistenceContext& persistence) const {
  if (token.stop_requested()) return core::fail(coded("FLOW_CANCELLED"));
  // The resource is read again and compared as a whole with the snapshot's. An edit to any field
  // it carries, even one the action does not use, stops the action before its engine starts.
  OSTREL_TRY_ASSIGN(Value current, FlowCommands(bus_).flow_resource(input, action));
  if (current != flow_authoring::member_or_null(snapshot, "resource"))
    return core::fail(coded("FLOW_RESOURCE_CHANGED"));
  // The variables are read once: those compared with the confirmation are those the action
  // then resolves, so a value changed in between reaches the check or nothing (a database
  // action resolves none, and reads them only for the check).
  std::optional<FlowRunVariables> variables;
  if (confirmed_reads_ || action.capability != FlowCapability::Database) {
    OSTREL_TRY_ASSIGN(variables, read_flow_run_variables(bus_, input));
    if (confirmed_reads_ &&
        flow_variables_binding(*variables) != flow_authoring::member_or_null(*confirmed_reads_, "variables"))
      return core::fail(coded("FLOW_RESOURCE_CHANGED"));
  }
  // Asked again because the reads above take time; this is the last check before an engine is
  // called.
  if (token.stop_requested()) return core::fail(coded("FLOW_CANCELLED"));
  switch (action.capability) {
    case FlowCapability::Api:
      // The variables are always set for API and SSH actions by the condition above. A resolver
      // error surfaces only here, so it does not fail a database action, and SSH receives its own
      // result with any error still inside.
      if (!variables->resolver) return core::fail(variables->resolver.error());
      return execute_api(action, snapshot, input, *variables->resolver, token, persistence);
    case FlowCapability::Database:
      return execute_database(action, snapshot, input, token);
    case FlowCapability::Ssh:
      return execute_flow_ssh_action(bus_, action, snapshot, input, variables->variables, token,
                                     action.connection_id ? confirmed_target(*action.connection_id) : std::nullopt);
  }
  // Reached only by a capability value outside the three cases.
  return core::fail(coded("FLOW_UNKNOWN_ARGUMENT"));
}

Result<Value> BusFlowExecutor::execute_api(const FlowAction& action, const Value& snapshot, const FlowRunInput& input,
                                           const workspace::WorkspaceVariableResolver& resolver,
                                           const core::CancelToken& token,
                                           const flow::FlowPersistenceContext& persistence) const {
  // Works on the snapshot's request in a fixed order: the arguments are placed first and the
  // variables resolved afterwards, so resolution runs over the merged request.
  Value request = flow_authoring::member_or_null(snapshot, "request");
  OSTREL_TRY(flow_authoring::apply_api_arguments(request, action.arguments));
  OSTREL_TRY_ASSIGN(auto request_input, core::from_value<ApiRequestInput>(request));
  OSTREL_TRY_ASSIGN(auto resolved, api_send_reads::resolve_request_with(bus_, resolver, std::move(request_input)));
  // Taken from the resolved input, because before resolution a secret field may hold just a
  // placeholder. Both lists are handed to persistence before the send, so they are registered even
  // when the send fails.
  OSTREL_TRY_ASSIGN(auto request_secrets, http::domain::secrets::runtime_request_secret_values(resolved.input));
  persistence.extend(request_secrets);
  persistence.extend(resolved.secret_values);

  // The history row of the send is scrubbed of the resolver's secrets and of the run's
  // secret inputs, which the action's arguments may have placed anywhere in the request.
  std::vector<std::string> history_secrets = std::move(resolved.secret_values);
  std::vector<std::string> run_secrets = secret_run_texts(input);
  history_secrets.insert(history_secrets.end(), std::make_move_iterator(run_secrets.begin()),
                         std::make_move_iterator(run_secrets.end()));
  OSTREL_TRY_ASSIGN(auto response,
                    bus_.api_client().send_cancellable_with_secrets(resolved.input, token, history_secrets));
  Value headers = Value::array();
  for (const auto& header : response.headers) headers.push_back(core::models::to_json_value(header));
  Value output = Value::object();
  output.insert("status", Value(static_cast<unsigned>(response.status)));
  output.insert("headers", std::move(headers));
  output.insert("body", body_value(response.body));
  output.insert("durationMs", Value(static_cast<unsigned long long>(response.duration_ms)));
  output.insert("historyId", Value(response.history_id));
  // Only 400 and above fail the action: 204 and 302 return the output, while 404 goes on to build
  // the failure details.
  if (response.status < 400) return output;

  // The request's secrets are removed before flow_diagnostics shortens long fields, since a secret
  // cut in half would no longer match. If flow_diagnostics fails, its error is returned in place
  // of the HTTP one.
  flow_authoring::scrub_diagnostics(output, request_secrets);
  OSTREL_TRY_ASSIGN(Value details, FlowCommands(bus_).flow_diagnostics(input, std::move(output)));
  return core::fail(AppError::flow_action_failed(AppError::http_status(response.status), std::move(details)));
}

Result<Value> BusFlowExecutor::execute_database(const FlowAction& action, const Value& snapshot,
                                                const FlowRunInput& input, const core::CancelToken& token) const {
  auto sql = text_argument(action.arguments, "sql");
  if (!sql) return core::fail(coded("FLOW_SQL_REQUIRED"));
  core::models::DatabaseQueryInput query;
  query.workspace_id = input.workspace_id;
  query.connection_id = action.resource_id;
  query.sql = std::move(*sql);
  query.limit = query_limit(action.arguments.find("limit"));
  // Both conditions are needed: a probe goes out unconfirmed even in a run whose effects were
  // confirmed.
  query.confirm_mutation = input.confirm_effects && !is_true(snapshot.find("probe"));
  query.catalog = text_argument(action.arguments, "catalog");
  query.schema = text_argument(action.arguments, "schema");
  query.timeout_ms = kActionTimeoutMs;
  query.expected_target = confirmed_target(action.resource_id);
  // The token cancels the statement on the server; a cancelled step reports the
  // cancellation whatever the query returned.
  auto result = DatabaseCommands(bus_).execute_database_query(std::move(query), token);
  if (token.stop_requested()) return core::fail(coded("FLOW_CANCELLED"));
  if (!result) return core::fail(std::move(result).error());
  return core::models::to_json_value(*result);
}

}  // namespace ostrel::bus
