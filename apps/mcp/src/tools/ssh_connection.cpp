// The SSH connection tools: create and list saved connections, run an allowlisted
// diagnostic on one.
#include <algorithm>
#include <array>

#include "ostrel/core/text.hpp"
#include "ostrel/mcp/ssh_risk.hpp"
#include "tools/record_fields.hpp"
#include "tools/schema.hpp"
#include "tools/ssh_helpers.hpp"
#include "tools/ssh_tools.hpp"

namespace ostrel::mcp::tools::ssh {

namespace json = core::json;
using namespace ssh_helpers;

namespace {

constexpr std::string_view kCreate = "ostrel.ssh.create_connection";
constexpr std::string_view kDiagnostic = "ostrel.ssh.run_diagnostic";

using In = core::models::SshConnectionInput;
using record_fields::key;
// What the create tool takes: the new connection's fields, its secret included (stored as a
// credential by the engine).
using CreateFields = record_fields::Fields<&In::workspace_id, &In::name, &In::host, &In::port, &In::username,
                                           &In::auth_kind, &In::key_path, &In::credential_ref, &In::secret>;

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto d = core::text::decode_front(text.substr(i));
    if (d.valid && (d.ch < 0x20 || (d.ch >= 0x7f && d.ch <= 0x9f))) return true;
    i += std::max<std::size_t>(d.length, 1);
  }
  return false;
}

}  // namespace

ToolResult<json::Value> ssh_create_connection(CommandBusAdapter& adapter, const CallPolicy&, json::Value arguments) {
  OSTREL_TRY_ASSIGN(json::Value args, object_with_allowed_keys(arguments, CreateFields::keys));
  OSTREL_TRY_ASSIGN(std::string workspace_id, resolve_workspace_id(adapter, args));
  OSTREL_TRY_ASSIGN(std::string name, parse_required_string(args, key<&In::name>, kCreate));
  OSTREL_TRY_ASSIGN(std::string host, parse_required_string(args, key<&In::host>, kCreate));
  OSTREL_TRY_ASSIGN(std::string username, parse_required_string(args, key<&In::username>, kCreate));
  OSTREL_TRY_ASSIGN(std::string auth_kind, parse_required_string(args, key<&In::auth_kind>, kCreate));
  OSTREL_TRY_ASSIGN(auto credential_ref, parse_optional_text(args, key<&In::credential_ref>));
  OSTREL_TRY_ASSIGN(auto secret, parse_optional_text(args, key<&In::secret>));
  if (credential_ref && secret)
    return std::unexpected(ToolCallError::invalid_arguments(
        "ostrel.ssh.create_connection accepts either `secret` or `credentialRef`, not both"));
  const std::string_view credential_source = secret ? "created" : credential_ref ? "provided" : "none";
  OSTREL_TRY_ASSIGN(auto port, parse_optional_port(args));
  OSTREL_TRY_ASSIGN(auto key_path, parse_optional_text(args, key<&In::key_path>));
  core::models::SshConnectionInput input{.id = std::nullopt,
                                         .workspace_id = std::move(workspace_id),
                                         .name = std::move(name),
                                         .host = std::move(host),
                                         .port = port,
                                         .username = std::move(username),
                                         .auth_kind = std::move(auth_kind),
                                         .key_path = std::move(key_path),
                                         .credential_ref = std::move(credential_ref),
                                         .secret = std::move(secret)};
  auto saved = adapter.save_ssh_connection(std::move(input));
  if (!saved) return std::unexpected(ToolCallError::from_adapter(saved.error()));
  json::Value v = json::Value::object();
  v.insert("connection", safe_connection_summary(*saved));
  v.insert("credentialSource", credential_source);
  v.insert("credentialStored", saved->credential_ref.has_value());
  v.insert("source", kReadSource);
  return v;
}

json::Value create_connection_input_schema() {
  json::Value props = CreateFields::properties(record_fields::Nulls::Refused);
  record_fields::add_keywords(props, key<&In::port>, {{"minimum", 1}, {"maximum", 65535}});
  record_fields::add_keywords(props, key<&In::auth_kind>, {{"enum", json::Array{"password", "private-key", "none"}}});
  json::Value s = schema::typed("object");
  s.insert("properties", std::move(props));
  s.insert("additionalProperties", false);
  s.insert("required", json::Array{std::string(key<&In::name>), std::string(key<&In::host>),
                                   std::string(key<&In::username>), std::string(key<&In::auth_kind>)});
  return s;
}

ToolResult<json::Value> ssh_list_connections(CommandBusAdapter& adapter, const CallPolicy&, json::Value arguments) {
  static constexpr std::array<std::string_view, 1> kAllowed{"workspaceId"};
  OSTREL_TRY_ASSIGN(json::Value args, object_with_allowed_keys(arguments, kAllowed));
  OSTREL_TRY_ASSIGN(WorkspaceContext context, resolve_workspace(adapter, args));
  auto list = adapter.list_ssh_connections(context.workspace_id);
  if (!list) return std::unexpected(ToolCallError::from_adapter(list.error()));
  json::Value connections = json::Value::array();
  for (const auto& c : *list) {
    json::Value e = connection_identity(c);
    e.insert("environment", context.environment_type);
    connections.push_back(std::move(e));
  }
  json::Value v = json::Value::object();
  v.insert("connections", std::move(connections));
  v.insert("count", static_cast<std::uint64_t>(list->size()));
  v.insert("source", kReadSource);
  return v;
}

ToolResult<json::Value> ssh_run_diagnostic(CommandBusAdapter& adapter, const CallPolicy&, json::Value arguments) {
  static constexpr std::array<std::string_view, 4> kAllowed{"connectionId", "command", "workspaceId", "timeoutMs"};
  OSTREL_TRY_ASSIGN(json::Value args, object_with_allowed_keys(arguments, kAllowed));
  OSTREL_TRY_ASSIGN(std::string connection_id, parse_required_string(args, "connectionId", kDiagnostic));
  OSTREL_TRY_ASSIGN(std::string command, parse_required_string(args, "command", kDiagnostic));
  OSTREL_TRY_ASSIGN(std::string workspace_id, resolve_workspace_id(adapter, args));
  OSTREL_TRY_ASSIGN(auto timeout_ms, parse_optional_timeout(args));
  // The tool counts as a read under every policy: the command must be one by the same
  // allowlist that classes ostrel.ssh.exec (every option known), not only by the engine's
  // check of the program and its sub-command. Control characters are left to the engine,
  // which names them in its refusal.
  if (!ssh_risk::is_readonly_ssh_command(command) && !has_control_character(command))
    return std::unexpected(ToolCallError::coded("VALIDATION_ERROR", "SSH command validation failed before execution."));
  auto result = adapter.run_ssh_diagnostic({.workspace_id = std::move(workspace_id),
                                            .connection_id = std::move(connection_id),
                                            .command = std::move(command),
                                            .timeout_ms = timeout_ms});
  if (!result) return std::unexpected(ToolCallError::from_adapter(result.error()));
  json::Value v = json::Value::object();
  v.insert("command", result->command);
  v.insert("connectionId", result->connection_id);
  v.insert("exitStatus", exit_code(result->exit_status));
  v.insert("source", kReadSource);
  v.insert("stderr", result->stderr_text);
  v.insert("stdout", result->stdout_text);
  v.insert("truncated", result->truncated);
  if (result->stopped_at_limit) return std::unexpected(stopped_at_limit(*result, std::move(v)));
  return v;
}

}  // namespace ostrel::mcp::tools::ssh
