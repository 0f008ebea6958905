// The SSH connection test and host-key tools: both work on a stored connection of the
// call's workspace only, and answer fixed texts, never the engine's.
#include <array>

#include "ostrel/core/text.hpp"

#include "tools/call_policy.hpp"
#include "tools/schema.hpp"
#include "tools/ssh_tools.hpp"
#include "tools/tool_common.hpp"

namespace ostrel::mcp::tools {

namespace json = core::json;

namespace {

constexpr std::array<std::string_view, 2> kAllowed{"workspaceId", "connectionId"};

bool blank_string(const json::Value& v) { return !v.is_string() || core::text::trim(v.as_string()).empty(); }

// The checked arguments and the trimmed connection id.
ToolResult<std::string> connection_id_of(const json::Value& arguments) {
  OSTREL_TRY_ASSIGN(json::Value args, object_with_allowed_keys(arguments, kAllowed));
  if (const json::Value* ws = args.find("workspaceId"); ws && blank_string(*ws))
    return std::unexpected(invalid_fields());
  const json::Value* id = args.find("connectionId");
  if (id == nullptr || blank_string(*id)) return std::unexpected(invalid_fields());
  return std::string(core::text::trim(id->as_string()));
}

struct Target {
  std::string workspace_id;
  core::models::SshConnection connection;
};

// The live SSH connection with that id in the call's workspace.
ToolResult<Target> find_connection(CommandBusAdapter& adapter, const CallPolicy& policy, const json::Value& arguments) {
  OSTREL_TRY_ASSIGN(std::string id, connection_id_of(arguments));
  OSTREL_TRY_ASSIGN(std::string workspace_id, judged_workspace_id(policy));
  auto list = adapter.list_ssh_connections(workspace_id);
  if (!list) return std::unexpected(ToolCallError::from_adapter(list.error()));
  for (auto& c : *list)
    if (c.id == id) return Target{std::move(workspace_id), std::move(c)};
  return std::unexpected(
      ToolCallError::coded("CONNECTION_NOT_FOUND", "The connection was not found in this workspace."));
}

json::Value common_result(const Target& target) {
  json::Value v = json::Value::object();
  v.insert("connectionId", target.connection.id);
  v.insert("workspaceId", target.workspace_id);
  v.insert("source", kReadSource);
  return v;
}

ToolResult<json::Value> test_ssh(CommandBusAdapter& adapter, const CallPolicy& policy, json::Value arguments) {
  OSTREL_TRY_ASSIGN(Target target, find_connection(adapter, policy, arguments));
  const auto& c = target.connection;
  // The stored record as it is: its own host, key path and credential, never a secret.
  core::models::SshConnectionInput input{.id = c.id, .port = c.port};
  core::models::copy_fields(c, input);
  auto tested = adapter.test_ssh_connection(std::move(input));
  if (!tested) return std::unexpected(ToolCallError::from_adapter(tested.error()));
  json::Value v = common_result(target);
  v.insert("ok", tested->ok);
  v.insert("message", tested->ok ? "SSH connection succeeded." : "SSH connection failed. Inspect local diagnostics.");
  return v;
}

ToolResult<json::Value> host_key(CommandBusAdapter& adapter, const CallPolicy& policy, json::Value arguments) {
  OSTREL_TRY_ASSIGN(Target target, find_connection(adapter, policy, arguments));
  auto info = adapter.get_ssh_host_key(target.workspace_id, target.connection.host, target.connection.port);
  if (!info) return std::unexpected(ToolCallError::from_adapter(info.error()));
  json::Value v = common_result(target);
  v.insert("known", info->has_value());
  v.insert("fingerprint", *info ? json::Value((*info)->fingerprint) : json::Value(nullptr));
  return v;
}

json::Value id_property() {
  json::Value v = schema::typed("string");
  v.insert("minLength", 1);
  return v;
}

json::Value input_schema() {
  return schema::object({{"workspaceId", id_property()}, {"connectionId", id_property()}}, {"connectionId"});
}

json::Value output_schema(std::string_view key, json::Value type, std::string_view second, json::Value second_type) {
  return schema::object({{"connectionId", schema::typed("string")},
                         {"workspaceId", schema::typed("string")},
                         {key, std::move(type)},
                         {second, std::move(second_type)},
                         {"source", schema::string_const("command-bus")}},
                        {"connectionId", "workspaceId", key, second, "source"});
}

}  // namespace

std::vector<RegisteredTool> ssh_diagnostic_tools() {
  std::vector<RegisteredTool> tools;
  tools.push_back(RegisteredTool{
      .definition = {.name = "ostrel.ssh.test_connection",
                     .title = "Test SSH Connection",
                     .description = "Tests a saved SSH connection using the existing CommandBus connection test and "
                                    "host-key checks. Requires native SSH. Returns only success status and a safe "
                                    "generic message, never credentials or raw engine error text.",
                     .input_schema = input_schema(),
                     .output_schema = output_schema("ok", schema::typed("boolean"), "message", schema::typed("string")),
                     .annotations = {.read_only = true, .destructive = false, .idempotent = true, .open_world = true}},
      .handler = test_ssh});
  tools.push_back(RegisteredTool{
      .definition = {.name = "ostrel.ssh.get_host_key",
                     .title = "Get SSH Host Fingerprint",
                     .description = "Reads only the stored host fingerprint for a saved connection in the selected "
                                    "workspace. Returns known and a nullable fingerprint without contacting the host, "
                                    "changing trust, or exposing raw known_hosts.",
                     .input_schema = input_schema(),
                     .output_schema =
                         output_schema("known", schema::typed("boolean"), "fingerprint", schema::nullable_string()),
                     .annotations = {.read_only = true, .destructive = false, .idempotent = true, .open_world = false}},
      .handler = host_key});
  return tools;
}

}  // namespace ostrel::mcp::tools
