// What flow actions read of the workspace: the resource an action names, the run's
// variables, the SSH defaults and secret inputs, and the bounded diagnostics of a failure.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "bus_impl.hpp"
#include "bus_names.hpp"
#include "flow/flow_authoring.hpp"
#include "flow/flow_executor.hpp"
#include "ostrel/bus/flow_commands.hpp"
#include "ostrel/core/redaction.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/db/database_service.hpp"
#include "ostrel/flow/expression.hpp"
#include "ostrel/http/domain.hpp"
#include "ostrel/ssh/ssh_service.hpp"
#include "ostrel/storage/local_db.hpp"
#include "ostrel/workspace/variable_resolver.hpp"
#include "ostrel/workspace/variables.hpp"
#include "ostrel/workspace/workspace.hpp"

namespace ostrel::bus {

namespace {

// Measured on the serialized JSON, so quotes and escapes count towards it.
constexpr std::size_t kDiagnosticFieldBytes = 32768;

core::AppError resource_missing() { return flow::expression::invalid("FLOW_RESOURCE_MISSING"); }

Result<Value> api_resource(const storage::LocalDb& pool, const FlowRunInput& input, const FlowAction& action) {
  // A failed acquire and a failed lookup both end in the same code, so the caller cannot tell them
  // apart. The database case of flow_resource, by contrast, returns an acquire error unchanged.
  auto conn = pool.acquire();
  if (!conn) return core::fail(resource_missing());
  auto request = http::domain::request_on(**conn, input.workspace_id, action.resource_id, false);
  if (!request) return core::fail(resource_missing());
  return core::models::to_json_value(*request);
}

// The one connection an action names, read alone: a blank id or a connection that is not
// found is "FLOW_RESOURCE_MISSING"; other errors are returned as they are.
template <class Read>
auto named_connection(std::optional<std::string_view> id, Read read) -> decltype(read(std::string_view())) {
  // The reader is never called with a blank id. The declared return type is the reader's own,
  // which lets the failures and the found value leave through one Result type.
  if (!id || core::text::is_blank(*id)) return core::fail(resource_missing());
  auto found = read(*id);
  if (!found && found.error().kind() == core::ErrorKind::NotFound) return core::fail(resource_missing());
  return found;
}

// Puts the task, its steps and the connection into one value. As execute compares that value
// whole, a change to any of the three after preparation is noticed.
Result<Value> ssh_resource(const ssh::SshService& ssh, const FlowRunInput& input, const FlowAction& action) {
  auto task = ssh.get_task(input.workspace_id, action.resource_id);
  // Any error of the task lookup becomes the missing code, while the connection lookup below
  // translates only "not found".
  if (!task) return core::fail(resource_missing());
  const std::optional<std::string_view> connection_id =
      action.connection_id ? std::optional<std::string_view>(*action.connection_id) : std::nullopt;
  OSTREL_TRY_ASSIGN(auto connection, named_connection(connection_id, [&](std::string_view id) {
                      return ssh.get_connection(input.workspace_id, id);
                    }));
  Value steps = Value::array();
  for (const auto& step : task->steps) steps.push_back(core::models::to_json_value(step));
  Value resource = Value::object();
  resource.insert("task", core::models::to_json_value(task->task));
  resource.insert("steps", std::move(steps));
  resource.insert("connection", core::models::to_json_value(connection));
  return resource;
}

// Overwrites an existing entry, and the key is normalized first, so "Port" and " port " are the
// same variable and the later call wins.
void add_variable(FlowVariables& variables, std::string_view key, const std::string& value, bool secret) {
  variables.insert_or_assign(flow_variable_key(key), FlowVariable{value, secret});
}

// The variables of the run's workspace and environment by trimmed, lower-cased key, the later
// in list order replacing the earlier; "FLOW_RESOURCE_MISSING" for an environment that is not
// one of the workspace's.
Result<FlowVariables> flow_variables_on(workspace::Executor& ex, const FlowRunInput& input) {
  FlowVariables variables;
  // Called only for its error: an unusable workspace fails here before its variables are listed.
  OSTREL_TRY(workspace::get_workspace_on(ex, input.workspace_id, false));
  OSTREL_TRY_ASSIGN(auto listed_variables, workspace::variables::list_variables_on(ex, input.workspace_id, false));
  // These go in first so that the environment's entries below can replace them: HOST=a in the
  // workspace and host=b in the environment leave one entry, host=b. A disabled or deleted entry
  // is skipped and so replaces nothing.
  for (const auto& variable : listed_variables) {
    if (variable.is_enabled && !variable.deleted_at)
      add_variable(variables, variable.key, variable.value, variable.is_secret);
  }
  if (!input.environment_id) return variables;
  auto environment = workspace::variables::require_environment_on(ex, input.workspace_id, *input.environment_id);
  // Only "not found" is turned into the missing code; a storage error keeps its own kind, which
  // flow_run_reads looks at.
  if (!environment && environment.error().kind() == ErrorKind::NotFound) return core::fail(resource_missing());
  if (!environment) return core::fail(std::move(environment).error());
  OSTREL_TRY_ASSIGN(auto environment_variables, workspace::variables::list_environment_variables_on(
                                                    ex, input.workspace_id, *input.environment_id, false));
  for (const auto& variable : environment_variables) {
    if (variable.is_enabled && !variable.deleted_at)
      add_variable(variables, variable.key, variable.value, variable.is_secret);
  }
  return variables;
}

// The resolver an API action of the run resolves with, as WorkspaceService::variable_resolver
// builds it.
Result<workspace::WorkspaceVariableResolver> resolver_on(workspace::Executor& ex, const FlowRunInput& input) {
  OSTREL_TRY(workspace::get_workspace_on(ex, input.workspace_id, false));
  // The view points into the run input, which outlives the call.
  const std::optional<std::string_view> environment_id =
      input.environment_id ? std::optional<std::string_view>(*input.environment_id) : std::nullopt;
  return workspace::variable_resolver_on(ex, input.workspace_id, environment_id, {});
}

// The secret flag is part of the value, so marking a variable secret between confirmation and run
// counts as a change even when its text stays the same.
Value bound_value(const std::string& value, bool secret) {
  Value one = Value::object();
  one.insert("secret", secret);
  one.insert("value", value);
  return one;
}

bool listed(const std::vector<std::string>& names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

// Replaces an oversized value by its text cut to the field bound; true when it was cut.
bool bound_field(Value& value) {
  // The test includes the JSON quotes: a plain string of 32768 characters serializes to 32770
  // bytes and is therefore cut.
  if (core::json::to_string(value).size() <= kDiagnosticFieldBytes) return false;
  // A string is cut as its raw text, anything else as its JSON text, so a shortened array or
  // object turns into a string.
  std::string text = value.is_string() ? value.as_string() : core::json::to_string(value);
  std::string_view kept = utf8_prefix(text, kDiagnosticFieldBytes);
  value = Value(std::string(kept));
  // Quotes and escapes can push the cut text over the bound again, so it is halved until it fits.
  // 40000 plain ASCII characters are cut to 32768, serialize to 32770, and end up as 16384. The
  // view points into the local copy, not into the value being replaced.
  while (core::json::to_string(value).size() > kDiagnosticFieldBytes) {
    kept = utf8_prefix(kept, kept.size() / 2);
    value = Value(std::string(kept));
  }
  return true;
}

}  // namespace

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) noexcept {
  if (text.size() <= max_bytes) return text;
  // This indexes the first byte to be dropped, which exists because the text is longer than the
  // limit. While it is a continuation byte the cut lies inside a character, so it moves back: "aé"
  // (3 bytes) with a limit of 2 gives "a". The result is a view into the caller's text.
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) --end;
  return text.substr(0, end);
}

std::vector<std::string> secret_run_texts(const FlowRunInput& input) {
  std::vector<std::string> texts;
  // Inputs that are not an object have no named members, so they contribute no texts.
  if (!input.inputs.is_object()) return texts;
  for (const auto& member : input.inputs.as_object()) {
    // The run's list is matched by exact name; the second test also catches members nobody listed.
    // The texts are then collected from inside the member's value.
    if (listed(input.secret_input_names, member.key) || flow::expression::is_secret_member(member.key, member.value)) {
      flow_authoring::secret_leaves(member.value, texts);
    }
  }
  return texts;
}

// Both storing and looking up a variable must go through this, or the keys will not meet: "
// API_Host " becomes "api_host".
std::string flow_variable_key(std::string_view key) { return core::text::to_lower_unicode(core::text::trim(key)); }

Result<FlowRunVariables> read_flow_run_variables(const CommandBus& bus, const FlowRunInput& input) {
  // One read transaction: the resolver and the flow variables come from the same rows.
  OSTREL_TRY_ASSIGN(storage::Transaction tx, bus.pool().begin_read());
  // The two results are kept with their errors instead of returning at the first one, because an
  // API action needs only the resolver and an SSH action only the flow variables.
  Result<workspace::WorkspaceVariableResolver> resolver = resolver_on(*tx, input);
  Result<FlowVariables> variables = flow_variables_on(*tx, input);
  // The transaction has only read, so there is nothing to commit.
  OSTREL_TRY(tx.rollback());
  return FlowRunVariables{std::move(resolver), std::move(variables)};
}

Value flow_variables_binding(const FlowRunVariables& read) {
  // Stays null when the variables could not be read, which differs from the empty object of a
  // workspace without variables. The comparison in execute can thus tell the two apart.
  Value flow(nullptr);
  if (read.variables) {
    flow = Value::object();
    for (const auto& [key, variable] : *read.variables) flow.insert(key, bound_value(variable.value, variable.secret));
  }
  Value resolved(nullptr);
  if (read.resolver) {
    resolved = Value::object();
    const auto& secrets = read.resolver->secret_values();
    // The resolver lists its secrets by value, not by key, so a plain variable whose text equals a
    // secret's is marked secret too.
    for (const auto& [key, value] : read.resolver->values())
      resolved.insert(key, bound_value(value, std::ranges::find(secrets, value) != secrets.end()));
  }
  Value out = Value::object();
  out.insert("flow", std::move(flow));
  out.insert("resolved", std::move(resolved));
  return out;
}

FlowTextMap ssh_defaults_from(const FlowAction& action, const FlowVariables& variables) {
  FlowTextMap defaults;
  if (!flow_authoring::uses_workspace_defaults(action.arguments)) return defaults;
  for (const auto& [key, variable] : variables) defaults.emplace(key, variable.value);
  return defaults;
}

// Decides by name which task inputs are secret, given their final values and the action before
// resolution. Sources are tried in turn: the name or its binding, the workspace variable used as
// default, and the run's secret texts.
std::vector<std::string> ssh_secret_names_from(const FlowVariables& variables, const FlowRunInput& input,
                                               const FlowAction& unresolved_action, const FlowTextMap& inputs) {
  const std::vector<std::string> run_texts = secret_run_texts(input);
  const Value* bound = unresolved_action.arguments.find("inputs");
  const bool uses_defaults = flow_authoring::uses_workspace_defaults(unresolved_action.arguments);
  // When the "inputs" binding as a whole is sensitive, every input counts as secret, whatever its
  // own name or value.
  const bool whole_binding_sensitive = bound != nullptr && flow_authoring::sensitive_binding(*bound);

  std::vector<std::string> names;
  for (const auto& [name, value] : inputs) {
    const Value* own = bound != nullptr ? bound->find(name) : nullptr;
    bool secret = flow::expression::is_secret_member(name, Value(value)) || whole_binding_sensitive ||
                  (own != nullptr && flow_authoring::sensitive_binding(*own));
    // A default applies only to a name the action does not bind itself, so a bound input is not
    // judged by a variable of the same name. The name is normalized because the map's keys are.
    if (!secret && uses_defaults && own == nullptr) {
      auto variable = variables.find(flow_variable_key(name));
      secret = variable != variables.end() && variable->second.secret;
    }
    if (!secret) {
      // A secret text anywhere in the value is enough: "abc" marks "x-abc-1". Empty texts are
      // skipped because they would be found in every value.
      secret = std::ranges::any_of(
          run_texts, [&](const std::string& text) { return !text.empty() && value.find(text) != std::string::npos; });
    }
    if (secret) names.push_back(name);
  }
  return names;
}

Result<Value> FlowCommands::flow_resource(const FlowRunInput& input, const FlowAction& action) const {
  switch (action.capability) {
    case FlowCapability::Api:
      return api_resource(impl_->pool, input, action);
    case FlowCapability::Ssh:
      return ssh_resource(*impl_->ssh, input, action);
    case FlowCapability::Database: {
      // Gives a validation error instead of the missing code, and does so before a connection is
      // taken from the pool.
      if (core::text::is_blank(input.workspace_id)) {
        return core::fail(AppError::validation("workspace id cannot be empty"));
      }
      OSTREL_TRY_ASSIGN(auto conn, impl_->pool.acquire());
      OSTREL_TRY_ASSIGN(auto connection, named_connection(action.resource_id, [&](std::string_view id) {
                          return db::DatabaseService::get_connection_on(*conn, input.workspace_id, id);
                        }));
      return core::models::to_json_value(connection);
    }
  }
  return core::fail(resource_missing());
}

Result<FlowVariables> FlowCommands::flow_variables(const FlowRunInput& input) const {
  // Can fail on two levels: here when the transaction cannot be made, and inside the returned
  // member when the variables themselves could not be read.
  OSTREL_TRY_ASSIGN(auto read, read_flow_run_variables(*this, input));
  return std::move(read.variables);
}

Result<Value> FlowCommands::flow_run_reads(const FlowRunInput& input, const FlowDefinition& definition) const {
  Value resources = Value::array();
  for (const FlowStep& step : definition.steps) {
    // Points into the step of the definition and is used only within this iteration. Polling and
    // waiting steps supply their probe as the action.
    const FlowAction* action = nullptr;
    std::visit(
        [&](const auto& node) {
          using Node = std::decay_t<decltype(node)>;
          if constexpr (std::is_same_v<Node, FlowNode::Action>)
            action = &node.action;
          else if constexpr (std::is_same_v<Node, FlowNode::Poll> || std::is_same_v<Node, FlowNode::WaitUntil>)
            action = &node.probe;
        },
        step.node.member);
    // Steps without an action add no entry, so positions in the array follow the actions and not
    // the steps.
    if (action == nullptr) continue;
    auto resource = flow_resource(input, *action);
    // A database error ends the whole read, since it says nothing about the resource. Other errors
    // are recorded as null, so a resource that is missing now and present later compares as
    // different.
    if (!resource && resource.error().kind() == ErrorKind::Database) return core::fail(std::move(resource).error());
    resources.push_back(resource ? std::move(*resource) : Value(nullptr));
  }
  Value out = Value::object();
  out.insert("resources", std::move(resources));
  out.insert("variables", flow_variables_value(input));
  return out;
}

Value FlowCommands::flow_variables_value(const FlowRunInput& input) const {
  auto read = read_flow_run_variables(*this, input);
  // Null here means the read could not be made at all; a failure of just one half shows as a null
  // inside the object.
  return read ? flow_variables_binding(*read) : Value(nullptr);
}

Result<FlowTextMap> FlowCommands::flow_ssh_defaults(const FlowRunInput& input, const FlowAction& action) const {
  // Returns before the variables are read, so an action without workspace defaults does not fail
  // on them.
  if (!flow_authoring::uses_workspace_defaults(action.arguments)) return FlowTextMap{};
  OSTREL_TRY_ASSIGN(auto variables, flow_variables(input));
  return ssh_defaults_from(action, variables);
}

Result<std::vector<std::string>> FlowCommands::flow_ssh_secret_names(const FlowRunInput& input,
                                                                     const FlowAction& unresolved_action,
                                                                     const FlowTextMap& inputs) const {
  OSTREL_TRY_ASSIGN(auto variables, flow_variables(input));
  return ssh_secret_names_from(variables, input, unresolved_action, inputs);
}

// Removes secrets first and shortens afterwards; in the other order, a secret split at the cut
// would leave a piece that no longer matches.
Result<Value> FlowCommands::flow_diagnostics(const FlowRunInput& input, Value diagnostics) const {
  OSTREL_TRY_ASSIGN(auto variables, flow_variables(input));
  std::vector<std::string> secrets;
  for (const auto& [key, variable] : variables) {
    // A variable not marked secret is still scrubbed when its name or value looks like one.
    if (variable.secret || flow::expression::is_secret_member(key, Value(variable.value))) {
      secrets.push_back(variable.value);
    }
  }
  for (auto& text : secret_run_texts(input)) secrets.push_back(std::move(text));

  flow::expression::redact(diagnostics);
  flow_authoring::scrub_diagnostics(diagnostics, secrets);

  bool truncated = false;
  // Only these four fields are bounded, and absent ones are skipped; members such as "status" pass
  // through at full length.
  for (std::string_view key : {"body", "headers", "log", "errorMessage"}) {
    Value* field = diagnostics.find(key);
    if (field == nullptr || !bound_field(*field)) continue;
    truncated = true;
    if (key == "log") diagnostics.insert("logTruncated", Value(true));
  }
  // Written in every case, false included, while "logTruncated" appears only when the log was cut.
  diagnostics.insert("diagnosticsTruncated", Value(truncated));
  return diagnostics;
}

}  // namespace ostrel::bus
