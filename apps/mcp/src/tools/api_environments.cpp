// The API environment tools and the tools that change one environment variable. Values are
// masked by the one secret rule (a secret name, a secret form) or when the stored variable is
// secret; a value sent back as
// the mask a result showed for it keeps the stored value.
#include <array>
#include <limits>

#include "ostrel/core/text.hpp"
#include "ostrel/mcp/masking.hpp"
#include "ostrel/mcp/registry.hpp"
#include "tools/api_support.hpp"
#include "tools/schema.hpp"
#include "tools/tool_common.hpp"

namespace ostrel::mcp::tools {

namespace json = core::json;
namespace models = core::models;
using namespace api_support;

namespace {

constexpr std::string_view kCreateEnvironment = "ostrel.api.create_environment";
constexpr std::string_view kUpdateEnvironment = "ostrel.api.update_environment";
constexpr std::string_view kDeleteEnvironment = "ostrel.api.delete_environment";
constexpr std::string_view kSetVariable = "ostrel.api.set_environment_variable";
constexpr std::string_view kDeleteVariable = "ostrel.api.delete_environment_variable";

std::string shown_value(std::string_view key, const std::string& value, bool is_secret) {
  return sanitize::is_sensitive_variable(key, value, is_secret) ? sanitize::mask_secret(value) : value;
}

// The stored value when `given` is exactly the mask a result shows for it.
const std::string& unmasked(const std::string& given, const std::string& stored) {
  return given.starts_with("[mask ") && sanitize::mask_secret(stored) == given ? stored : given;
}

struct SafeVariable {
  std::string key;
  std::string value;
  bool enabled = false;
  bool is_secret = false;
};

json::Value safe_environment(std::string_view id, std::string_view workspace_id, std::string_view name, bool is_active,
                             const std::vector<SafeVariable>& variables) {
  json::Value list = json::Value::array();
  for (const auto& v : variables) {
    json::Value item = json::Value::object();
    item.insert("enabled", v.enabled);
    item.insert("key", v.key);
    item.insert("value", shown_value(v.key, v.value, v.is_secret));
    list.push_back(std::move(item));
  }
  json::Value e = json::Value::object();
  e.insert("id", id);
  e.insert("isActive", is_active);
  e.insert("name", name);
  e.insert("variableCount", static_cast<std::uint64_t>(variables.size()));
  e.insert("variables", std::move(list));
  e.insert("workspaceId", workspace_id);
  return e;
}

json::Value safe_environment(const models::WorkspaceEnvironment& env) {
  std::vector<SafeVariable> vars;
  for (const auto& v : env.variables)
    vars.push_back({.key = v.key, .value = v.value, .enabled = v.is_enabled, .is_secret = v.is_secret});
  return safe_environment(env.id, env.workspace_id, env.name, env.is_active, vars);
}

// The older record, each variable's secret flag taken from the full records: a key of that
// environment keeps its flag; a key not found there counts as secret.
json::Value safe_environment(const models::ApiEnvironment& env, const std::vector<models::WorkspaceEnvironment>& full) {
  const models::WorkspaceEnvironment* match = nullptr;
  for (const auto& e : full)
    if (e.id == env.id) match = &e;
  std::vector<SafeVariable> vars;
  for (const auto& kv : env.variables) {
    bool secret = true;
    if (match)
      for (const auto& v : match->variables)
        if (v.key == kv.key) secret = v.is_secret;
    vars.push_back({.key = kv.key, .value = kv.value, .enabled = kv.enabled, .is_secret = secret});
  }
  return safe_environment(env.id, env.workspace_id, env.name, env.is_active, vars);
}

ToolResult<std::vector<models::WorkspaceEnvironment>> workspace_environments(CommandBusAdapter& adapter,
                                                                             std::string_view workspace_id) {
  auto list = adapter.list_workspace_environments(workspace_id);
  if (!list) return std::unexpected(ToolCallError::from_adapter(list.error()));
  return std::move(*list);
}

ToolResult<models::WorkspaceEnvironment> get_workspace_environment(CommandBusAdapter& adapter,
                                                                   std::string_view workspace_id,
                                                                   std::string_view environment_id) {
  OSTREL_TRY_ASSIGN(auto list, workspace_environments(adapter, workspace_id));
  for (auto& e : list)
    if (e.id == environment_id) return std::move(e);
  return std::unexpected(
      ToolCallError::coded("NOT_FOUND", "The requested API environment was not found in this workspace."));
}

bool same_key(std::string_view a, std::string_view b) { return core::text::ascii_iequals(a, b); }

// ---------------------------------------------------------------- environments

ToolResult<json::Value> api_list_environments(CommandBusAdapter& adapter, const CallPolicy&, json::Value arguments) {
  static constexpr std::array<std::string_view, 1> kAllowed{"workspaceId"};
  OSTREL_TRY_ASSIGN(json::Value args, object_with_allowed_keys(arguments, kAllowed));
  OSTREL_TRY_ASSIGN(auto workspace_id, parse_optional_string(args, "workspaceId"));
  auto read = adapter.execute_read(read::ApiEnvironments{.workspace_id = std::move(workspace_id)});
  if (!read) return std::unexpected(ToolCallError::from_adapter(read.error()));
  const auto* list = std::get_if<ApiEnvironmentListResult>(&*read);
  if (list == nullptr) return std::unexpected(result_mismatch());
  json::Value environments = json::Value::array();
  for (const auto& e : list->environments) environments.push_back(safe_environment(e));
  json::Value v = json::Value::object();
  v.insert("environments", std::move(environments));
  v.insert("count", static_cast<std::uint64_t>(list->environments.size()));
  v.insert("source", kReadSource);
  return v;
}

ToolResult<json::Value> api_create_environment(CommandBusAdapter& adapter, const CallPolicy&, json::Value arguments) {
  static constexpr std::array<std::string_view, 2> kAllowed{"workspaceId", "name"};
  OSTREL_TRY_ASSIGN(json::Value args, object_with_allowed_keys(arguments, kAllowed));
  OSTREL_TRY_ASSIGN(std::string workspace_id, resolve_workspace_id(adapter, args));
  OSTREL_TRY_ASSIGN(std::string name, parse_required_string(args, "name", kCreateEnvironment));
  auto created = adapter.create_api_environment(workspace_id, name);
  if (!created) return std::unexpected(ToolCallError::from_adapter(created.error()));
  return with_source("apiEnvironment", safe_environment(*created, {}));
}

ToolResult<std::vector<models::KeyValue>> parse_environment_variables(const json::Value* value) {
  const auto invalid = [] {
    return std::unexpected(
        ToolCallError::invalid_arguments("argument `variables` must be an array of { key, value, enabled } objects"));
  };
  if (value == nullptr || !value->is_array()) return invalid();
  std::vector<models::KeyValue> out;
  for (const auto& item : value->as_array()) {
    const json::Value* key = item.find("key");
    const json::Value* val = item.find("value");
    const json::Value* enabled = item.find("enabled");
    if (!key || !val || !enabled || !key->is_string() || !val->is_string() || !enabled->is_bool()) return invalid();
    out.push_back({.key = key->as_string(), .value = val->as_string(), .enabled = enabled->as_bool()});
  }
  return out;
}

ToolResult<json::Value> api_update_environment(CommandBusAdapter& adapter, const CallPolicy&, json::Value arguments) {
  static constexpr std::array<std::string_view, 4> kAllowed{"workspaceId", "environmentId", "name", "variables"};
  OSTREL_TRY_ASSIGN(json::Value args, object_with_allowed_keys(arguments, kAllowed));
  OSTREL_TRY_ASSIGN(std::string workspace_id, resolve_workspace_id(adapter, args));
  OSTREL_TRY_ASSIGN(std::string environment_id, parse_required_string(args, "environmentId", kUpdateEnvironment));
  OSTREL_TRY_ASSIGN(std::string name, parse_required_string(args, "name", kUpdateEnvironment));
  OSTREL_TRY_ASSIGN(auto variables, parse_environment_variables(args.find("variables")));
  // Masks sent back stand for the stored values of the same keys.
  OSTREL_TRY_ASSIGN(auto before, workspace_environments(adapter, workspace_id));
  for (const auto& e : before)
    if (e.id == environment_id)
      for (auto& kv : variables)
        for (const auto& stored : e.variables)
          if (stored.key == kv.key) kv.value = unmasked(kv.value, stored.value);
  auto updated = adapter.update_api_environment(workspace_id, environment_id, name, std::move(variables));
  if (!updated) return std::unexpected(ToolCallError::from_adapter(updated.error()));
  // The flags as stored now; a failed read masks every value.
  auto after = adapter.list_workspace_environments(workspace_id);
  return with_source("apiEnvironment",
                     safe_environment(*updated, after ? *after : std::vector<models::WorkspaceEnvironment>{}));
}

ToolResult<json::Value> api_delete_environment(CommandBusAdapter& adapter, const CallPolicy& policy,
                                               json::Value arguments) {
  static constexpr std::array<std::string_view, 5> kAllowed{"workspaceId", "environmentId", "confirm",
                                                            "confirmationText", "confirmation_text"};
  OSTREL_TRY_ASSIGN(json::Value args, object_with_allowed_keys(arguments, kAllowed));
  OSTREL_TRY_ASSIGN(std::string workspace_id, resolve_workspace_id(adapter, args));
  OSTREL_TRY_ASSIGN(std::string environment_id, parse_required_string(args, "environmentId", kDeleteEnvironment));
  json::Value payload = json::Value::object();
  payload.insert("tool", kDeleteEnvironment);
  payload.insert("workspaceId", workspace_id);
  payload.insert("environmentId", environment_id);
  OSTREL_TRY(confirm_if_guarded(policy, args, "API_DELETE_ENVIRONMENT",
                                "Deleting an API environment removes its local variables. Confirmation is required.",
                                std::move(payload)));
  auto remaining = adapter.delete_api_environment(workspace_id, environment_id);
  if (!remaining) return std::unexpected(ToolCallError::from_adapter(remaining.error()));
  json::Value v = json::Value::object();
  v.insert("softDelete", true);
  v.insert("deletedEnvironmentId", environment_id);
  v.insert("remainingCount", static_cast<std::uint64_t>(remaining->size()));
  v.insert("source", kReadSource);
  return v;
}

// ---------------------------------------------------------------- one variable

json::Value safe_environment_variable(const models::WorkspaceEnvironmentVariable& v) {
  json::Value out = json::Value::object();
  out.insert("description", v.description ? json::Value(sanitize::mask_text(*v.description)) : json::Value(nullptr));
  out.insert("enabled", v.is_enabled);
  out.insert("environmentId", v.environment_id);
  out.insert("id", v.id);
  out.insert("isSecret", v.is_secret);
  out.insert("key", v.key);
  out.insert("value", shown_value(v.key, v.value, v.is_secret));
  return out;
}

// Absent: nothing; null: a cleared description; a string: it.
ToolResult<std::optional<std::optional<std::string>>> parse_description_override(const json::Value& arguments) {
  const json::Value* v = arguments.find("description");
  if (v == nullptr) return std::nullopt;
  if (v->is_null()) return std::optional<std::optional<std::string>>(std::optional<std::string>());
  if (!v->is_string())
    return std::unexpected(ToolCallError::invalid_arguments("argument `description` must be a string or null"));
  return std::optional<std::optional<std::string>>(v->as_string());
}

ToolResult<std::string> parse_required_value_string(const json::Value& arguments) {
  const json::Value* v = arguments.find("value");
  if (v == nullptr || !v->is_string())
    return std::unexpected(
        ToolCallError::invalid_arguments(std::string(kSetVariable) + " requires string argument `value`"));
  return v->as_string();
}

ToolResult<json::Value> api_set_environment_variable(CommandBusAdapter& adapter, const CallPolicy&,
                                                     json::Value arguments) {
  static constexpr std::array<std::string_view, 7> kAllowed{"workspaceId", "environmentId", "key",        "value",
                                                            "enabled",     "isSecret",      "description"};
  OSTREL_TRY_ASSIGN(json::Value args, object_with_allowed_keys(arguments, kAllowed));
  OSTREL_TRY_ASSIGN(std::string workspace_id, resolve_workspace_id(adapter, args));
  OSTREL_TRY_ASSIGN(std::string environment_id, parse_required_string(args, "environmentId", kSetVariable));
  OSTREL_TRY_ASSIGN(std::string key, parse_required_string(args, "key", kSetVariable));
  OSTREL_TRY_ASSIGN(std::string value, parse_required_value_string(args));
  OSTREL_TRY_ASSIGN(auto environment, get_workspace_environment(adapter, workspace_id, environment_id));
  const models::WorkspaceEnvironmentVariable* found = nullptr;
  for (const auto& v : environment.variables)
    if (same_key(v.key, key)) {
      found = &v;
      break;
    }
  OSTREL_TRY_ASSIGN(auto description, parse_description_override(args));
  OSTREL_TRY_ASSIGN(auto is_secret, parse_optional_bool(args, "isSecret"));
  OSTREL_TRY_ASSIGN(auto enabled, parse_optional_bool(args, "enabled"));
  models::WorkspaceVariableInput input;
  input.key = key;
  input.value = found ? unmasked(value, found->value) : value;
  input.is_secret = is_secret.value_or(found ? found->is_secret : sanitize::is_sensitive_name(key));
  input.is_enabled = enabled.value_or(true);
  if (description && *description && found && found->description)
    input.description = sanitize::unmasked_text(**description, *found->description);
  else if (description)
    input.description = std::move(*description);
  else if (found)
    input.description = found->description;
  AdapterResult<models::WorkspaceEnvironmentVariable> written;
  if (found) {
    input.id = found->id;
    input.sort_order = found->sort_order;
    written = adapter.update_api_environment_variable(workspace_id, environment_id, found->id, std::move(input));
  } else {
    std::optional<std::int64_t> largest;
    for (const auto& v : environment.variables) largest = std::max(largest.value_or(v.sort_order), v.sort_order);
    input.sort_order = !largest ? 0 : *largest == std::numeric_limits<std::int64_t>::max() ? *largest : *largest + 1;
    written = adapter.create_api_environment_variable(workspace_id, environment_id, std::move(input));
  }
  if (!written) return std::unexpected(ToolCallError::from_adapter(written.error()));
  json::Value v = json::Value::object();
  v.insert("created", found == nullptr);
  v.insert("source", kReadSource);
  v.insert("variable", safe_environment_variable(*written));
  return v;
}

ToolResult<json::Value> api_delete_environment_variable(CommandBusAdapter& adapter, const CallPolicy& policy,
                                                        json::Value arguments) {
  static constexpr std::array<std::string_view, 6> kAllowed{"workspaceId", "environmentId",    "key",
                                                            "confirm",     "confirmationText", "confirmation_text"};
  OSTREL_TRY_ASSIGN(json::Value args, object_with_allowed_keys(arguments, kAllowed));
  OSTREL_TRY_ASSIGN(std::string workspace_id, resolve_workspace_id(adapter, args));
  OSTREL_TRY_ASSIGN(std::string environment_id, parse_required_string(args, "environmentId", kDeleteVariable));
  OSTREL_TRY_ASSIGN(std::string key, parse_required_string(args, "key", kDeleteVariable));
  OSTREL_TRY_ASSIGN(auto environment, get_workspace_environment(adapter, workspace_id, environment_id));
  const models::WorkspaceEnvironmentVariable* found = nullptr;
  for (const auto& v : environment.variables)
    if (same_key(v.key, key)) {
      found = &v;
      break;
    }
  if (found == nullptr)
    return std::unexpected(ToolCallError::coded("NOT_FOUND", "The requested API environment variable was not found."));
  json::Value payload = json::Value::object();
  payload.insert("tool", kDeleteVariable);
  payload.insert("workspaceId", workspace_id);
  payload.insert("environmentId", environment_id);
  payload.insert("key", key);
  OSTREL_TRY(confirm_if_guarded(
      policy, args, "API_DELETE_ENVIRONMENT_VARIABLE",
      "Deleting an API environment variable removes local metadata. Confirmation is required.", std::move(payload)));
  auto remaining = adapter.delete_api_environment_variable(workspace_id, environment_id, found->id);
  if (!remaining) return std::unexpected(ToolCallError::from_adapter(remaining.error()));
  json::Value v = json::Value::object();
  v.insert("deleted", true);
  v.insert("environmentId", environment_id);
  v.insert("key", key);
  v.insert("source", kReadSource);
  return v;
}

// ---------------------------------------------------------------- definitions

json::Value variable_item() {
  return schema::object(
      {{"key", schema::typed("string")}, {"value", schema::typed("string")}, {"enabled", schema::typed("boolean")}},
      {"key", "value", "enabled"});
}

json::Value confirmation_properties(json::Value s) {
  s["properties"].insert("confirm", schema::typed("boolean"));
  s["properties"].insert("confirmationText", schema::typed("string"));
  s["properties"].insert("confirmation_text", schema::typed("string"));
  return s;
}

}  // namespace

std::vector<RegisteredTool> api_environment_tools() {
  std::vector<RegisteredTool> tools;
  tools.push_back(RegisteredTool{
      .definition = {.name = std::string(kCreateEnvironment),
                     .title = "Create API Environment",
                     .description = "Creates an empty API environment in local Ostrel metadata through the command "
                                    "bus. Dev/test allow it; prod blocks by workspace policy.",
                     .input_schema = schema::object(
                         {{"workspaceId", schema::typed("string")}, {"name", schema::typed("string")}}, {"name"}),
                     .output_schema = schema::typed("object"),
                     .annotations = kWrite},
      .handler = api_create_environment});
  tools.push_back(RegisteredTool{
      .definition = {.name = std::string(kUpdateEnvironment),
                     .title = "Update API Environment",
                     .description = "Updates an API environment name and variables through the command bus. Sensitive "
                                    "variable values are masked in the result. Dev/test allow it; prod blocks by "
                                    "workspace policy.",
                     .input_schema = schema::object({{"workspaceId", schema::typed("string")},
                                                     {"environmentId", schema::typed("string")},
                                                     {"name", schema::typed("string")},
                                                     {"variables", schema::array_of(variable_item())}},
                                                    {"environmentId", "name", "variables"}),
                     .output_schema = schema::typed("object"),
                     .annotations = kOverwrite},
      .handler = api_update_environment});
  tools.push_back(RegisteredTool{
      .definition = {.name = std::string(kDeleteEnvironment),
                     .title = "Delete API Environment",
                     .description = "Soft-deletes an API environment through the command bus. Guarded policy requires "
                                    "a content-bound confirmation_text; read-only policy blocks deletion.",
                     .input_schema = confirmation_properties(schema::object(
                         {{"workspaceId", schema::typed("string")}, {"environmentId", schema::typed("string")}},
                         {"environmentId"})),
                     .output_schema = schema::typed("object"),
                     .annotations = kDelete},
      .handler = api_delete_environment});
  json::Value enabled = schema::with(schema::typed("boolean"), "default", json::Value(true));
  json::Value nullable_text = json::Value::object();
  nullable_text.insert("type", json::Array{"string", "null"});
  tools.push_back(RegisteredTool{
      .definition = {.name = std::string(kSetVariable),
                     .title = "Set API Environment Variable",
                     .description =
                         "Creates or updates one API environment variable by environmentId and key through the "
                         "command bus. Empty values are allowed. Omitted isSecret/description preserve existing "
                         "metadata, and returned secrets are masked.",
                     .input_schema = schema::object({{"workspaceId", schema::typed("string")},
                                                     {"environmentId", schema::typed("string")},
                                                     {"key", schema::typed("string")},
                                                     {"value", schema::typed("string")},
                                                     {"enabled", enabled},
                                                     {"isSecret", schema::typed("boolean")},
                                                     {"description", nullable_text}},
                                                    {"environmentId", "key", "value"}),
                     .output_schema =
                         schema::object({{"variable", schema::object({{"id", schema::typed("string")},
                                                                      {"environmentId", schema::typed("string")},
                                                                      {"key", schema::typed("string")},
                                                                      {"value", schema::typed("string")},
                                                                      {"enabled", schema::typed("boolean")},
                                                                      {"isSecret", schema::typed("boolean")},
                                                                      {"description", nullable_text}},
                                                                     {"id", "environmentId", "key", "value", "enabled",
                                                                      "isSecret", "description"})},
                                         {"created", schema::typed("boolean")},
                                         {"source", schema::string_const("command-bus")}},
                                        {"variable", "created", "source"}),
                     .annotations = kOverwrite},
      .handler = api_set_environment_variable});
  json::Value deleted = schema::typed("boolean");
  deleted.insert("const", true);
  tools.push_back(RegisteredTool{
      .definition = {.name = std::string(kDeleteVariable),
                     .title = "Delete API Environment Variable",
                     .description = "Deletes one API environment variable by environmentId and key through the command "
                                    "bus. Guarded policy requires confirmation; read-only policy blocks deletion.",
                     .input_schema = confirmation_properties(schema::object({{"workspaceId", schema::typed("string")},
                                                                             {"environmentId", schema::typed("string")},
                                                                             {"key", schema::typed("string")}},
                                                                            {"environmentId", "key"})),
                     .output_schema = schema::object({{"deleted", std::move(deleted)},
                                                      {"environmentId", schema::typed("string")},
                                                      {"key", schema::typed("string")},
                                                      {"source", schema::string_const("command-bus")}},
                                                     {"deleted", "environmentId", "key", "source"}),
                     .annotations = kDelete},
      .handler = api_delete_environment_variable});
  json::Value env_item = schema::object({{"id", schema::typed("string")},
                                         {"name", schema::typed("string")},
                                         {"isActive", schema::typed("boolean")},
                                         {"variableCount", schema::count()},
                                         {"variables", schema::array_of(variable_item())},
                                         {"workspaceId", schema::typed("string")}},
                                        {"id", "name", "isActive", "variableCount", "variables", "workspaceId"});
  tools.push_back(RegisteredTool{
      .definition = {.name = "ostrel.api.list_environments",
                     .title = "List API Environments",
                     .description =
                         "Lists API environments and their variables for the active workspace through the Ostrel "
                         "command bus. Sensitive variable values are masked; non-sensitive values (e.g. base URLs) "
                         "are shown so requests using variables can be understood.",
                     .input_schema =
                         schema::object({{"workspaceId", schema::with(schema::typed("string"), "description",
                                                                      json::Value("Optional workspace ID. Uses the "
                                                                                  "active workspace if omitted."))}}),
                     .output_schema = schema::object({{"environments", schema::array_of(std::move(env_item))},
                                                      {"count", schema::count()},
                                                      {"source", schema::string_const("command-bus")}},
                                                     {"environments", "count", "source"}),
                     .annotations = {.read_only = true, .destructive = false, .idempotent = true, .open_world = false}},
      .handler = api_list_environments});
  return tools;
}

}  // namespace ostrel::mcp::tools
