#include "ostrel/mcp/server.hpp"

#include <chrono>

#include "ostrel/diag/diag.hpp"

namespace ostrel::mcp {

namespace json = core::json;

namespace protocol {

json::Value success(json::Value id, json::Value result) {
  json::Value v = json::Value::object();
  v.insert("id", std::move(id));
  v.insert("jsonrpc", "2.0");
  v.insert("result", std::move(result));
  return v;
}

json::Value error(json::Value id, std::int64_t code, std::string_view message) {
  json::Value e = json::Value::object();
  e.insert("code", code);
  e.insert("message", message);
  json::Value v = json::Value::object();
  v.insert("error", std::move(e));
  v.insert("id", std::move(id));
  v.insert("jsonrpc", "2.0");
  return v;
}

}  // namespace protocol

namespace {

void log_tools_registered(const ToolRegistry& registry) {
  json::Value names = json::Value::array();
  for (const auto& t : registry.tools()) names.push_back(t.definition.name);
  json::Value fields = json::Value::object();
  fields.insert("tool_count", static_cast<std::uint64_t>(registry.tools().size()));
  fields.insert("tool_names", std::move(names));
  diag::log_operation_event("mcp_tools_registered", "mcp", "tools_registry", "ok", std::nullopt, std::nullopt, fields);
}

// The JSON-RPC error of a registry error.
RpcError rpc_error_of(const ToolCallError& e) {
  switch (e.kind) {
    case ToolCallError::Kind::UnknownTool:
      return {-32602, "Unknown tool: " + e.message};
    case ToolCallError::Kind::InvalidArguments:
      return {-32602, e.message};
    case ToolCallError::Kind::ConfirmationRequired: {
      const json::Value* reason = e.payload.is_object() ? e.payload.find("reason") : nullptr;
      return {-32000,
              "CONFIRMATION_REQUIRED: " + (reason && reason->is_string() ? reason->as_string() : std::string())};
    }
    case ToolCallError::Kind::PolicyDenied: {
      std::string code = "PERMISSION_DENIED";
      std::string reason = "The MCP tool call was blocked by policy.";
      if (e.payload.is_object()) {
        if (const json::Value* err = e.payload.find("error"); err && err->is_object())
          if (const json::Value* c = err->find("code"); c && c->is_string()) code = c->as_string();
        if (const json::Value* r = e.payload.find("reason"); r && r->is_string()) reason = r->as_string();
      }
      return {-32000, code + ": " + reason};
    }
    case ToolCallError::Kind::Coded:
    case ToolCallError::Kind::CodedWithDetails:
      return {-32000, e.code + ": " + e.message};
  }
  return {-32000, e.code + ": " + e.message};
}

std::string error_kind_of(const ToolCallError& e) {
  switch (e.kind) {
    case ToolCallError::Kind::UnknownTool:
      return "UNKNOWN_TOOL";
    case ToolCallError::Kind::InvalidArguments:
      return "INVALID_ARGUMENTS";
    case ToolCallError::Kind::ConfirmationRequired:
      return "CONFIRMATION_REQUIRED";
    case ToolCallError::Kind::PolicyDenied:
      return "POLICY_BLOCKED";
    default:
      return e.code;
  }
}

}  // namespace

McpServer::McpServer(std::shared_ptr<CommandBusAdapter> adapter)
    : registry_(ToolRegistry::with_command_bus(std::move(adapter))) {
  log_tools_registered(registry_);
}

McpServer::McpServer(ToolRegistry registry) : registry_(std::move(registry)) { log_tools_registered(registry_); }

json::Value McpServer::list_tools() const {
  json::Value list = json::Value::array();
  for (const auto& t : registry_.tools()) list.push_back(to_json(t.definition));
  json::Value v = json::Value::object();
  v.insert("tools", std::move(list));
  return v;
}

std::optional<json::Value> McpServer::handle_message(const json::Value& message) const {
  if (!message.is_object()) return protocol::error(nullptr, -32600, "Invalid Request");
  const json::Value* id = message.find("id");
  const json::Value* version = message.find("jsonrpc");
  const json::Value* method = message.find("method");
  if (!version || !version->is_string() || version->as_string() != "2.0" || !method || !method->is_string()) {
    if (id) return protocol::error(*id, -32600, "Invalid Request");
    return std::nullopt;
  }
  const std::string& name = method->as_string();
  const json::Value* params = message.find("params");
  std::expected<json::Value, RpcError> outcome;
  if (name == "notifications/initialized" || name == "notifications/cancelled") return std::nullopt;
  if (name == "tools/call" && !id) return std::nullopt;
  if (name == "ping")
    outcome = json::Value::object();
  else if (name == "initialize")
    outcome = initialize(params);
  else if (name == "tools/list")
    outcome = list_tools();
  else if (name == "tools/call")
    outcome = call_tool(params);
  else
    outcome = std::unexpected(RpcError{-32601, "Method not found: " + name});
  if (!id) return std::nullopt;
  if (!outcome) return protocol::error(*id, outcome.error().code, outcome.error().message);
  return protocol::success(*id, std::move(*outcome));
}

std::expected<json::Value, RpcError> McpServer::initialize(const json::Value* params) const {
  const json::Value* version = params && params->is_object() ? params->find("protocolVersion") : nullptr;
  if (!version || !version->is_string()) return std::unexpected(RpcError{-32602, "Missing protocolVersion"});
  json::Value tools = json::Value::object();
  tools.insert("listChanged", false);
  json::Value capabilities = json::Value::object();
  capabilities.insert("tools", std::move(tools));
  json::Value info = json::Value::object();
  info.insert("name", "ostrel-mcp");
  info.insert("title", "Ostrel MCP");
  info.insert("version", kServerVersion);
  json::Value v = json::Value::object();
  v.insert("protocolVersion", kProtocolVersion);
  v.insert("capabilities", std::move(capabilities));
  v.insert("serverInfo", std::move(info));
  v.insert("instructions", instructions_text());
  return v;
}

std::expected<json::Value, RpcError> McpServer::call_tool(const json::Value* params) const {
  if (!params || !params->is_object()) return std::unexpected(RpcError{-32602, "tools/call params must be an object"});
  const json::Value* name = params->find("name");
  if (!name || !name->is_string()) return std::unexpected(RpcError{-32602, "tools/call requires a tool name"});
  const json::Value* given = params->find("arguments");
  json::Value arguments = given ? *given : json::Value::object();

  const std::string request_id = diag::new_request_id();
  const auto started = std::chrono::steady_clock::now();
  auto resolved = registry_.resolve_tool_name(name->as_string());
  json::Value fields = json::Value::object();
  fields.insert("request_id", request_id);
  fields.insert("tool_name", resolved ? *resolved : name->as_string());
  fields.insert("requested_tool_name", name->as_string());
  fields.insert("resolved_tool_name", resolved ? json::Value(*resolved) : json::Value(nullptr));
  diag::log_operation_event("tool_call_started", "mcp", "tools_call", "started", std::nullopt, std::nullopt, fields);

  auto result = registry_.call(name->as_string(), std::move(arguments));
  const std::uint64_t duration = diag::elapsed_ms(started, std::chrono::steady_clock::now());
  if (result) {
    const json::Value* is_error = result->find("isError");
    if (is_error && is_error->is_bool() && is_error->as_bool()) {
      const auto code = tool_result_error_code(*result);
      diag::log_operation_event("tool_call_failed", "mcp", "tools_call", "error", duration,
                                code ? std::optional<std::string_view>(*code) : std::nullopt, fields);
    } else {
      diag::log_operation_event("tool_call_completed", "mcp", "tools_call", "ok", duration, std::nullopt, fields);
    }
    return std::move(*result);
  }
  const std::string kind = error_kind_of(result.error());
  diag::log_operation_event("tool_call_failed", "mcp", "tools_call", "error", duration, kind, fields);
  return std::unexpected(rpc_error_of(result.error()));
}

std::optional<std::string> tool_result_error_code(const json::Value& result) {
  if (!result.is_object()) return std::nullopt;
  const json::Value* content = result.find("content");
  if (!content || !content->is_array() || content->as_array().empty()) return std::nullopt;
  const json::Value& first = content->as_array()[0];
  const json::Value* text = first.is_object() ? first.find("text") : nullptr;
  if (!text || !text->is_string()) return std::nullopt;
  auto parsed = json::parse(text->as_string());
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value* error = parsed->find("error");
  const json::Value* code = error && error->is_object() ? error->find("code") : nullptr;
  if (!code || !code->is_string()) return std::nullopt;
  return code->as_string();
}

std::string_view instructions_text() {
  return "Ostrel exposes workspace-scoped API, database, SSH, activity, and health tools over the command bus. Default "
         "policy is environment-aware: dev workspaces allow ordinary read/write repair actions, test workspaces guard "
         "higher-risk actions, and prod workspaces are read-only except safe diagnostics. The coding client owns "
         "repository inspection, code edits, code-level tests, and source-control actions through its own tools; "
         "Ostrel MCP provides controlled runtime access and does not edit the repository. The user controls the "
         "workspace, environment, risky actions, and final decision. Recommended flow: (1) ostrel.system.health; (2) "
         "ostrel.activity.list; (3) inspect workspace variables or API history and saved requests to reproduce or "
         "inspect the visible API symptom before changing configuration; (4) inspect database connections and "
         "schemas, use ostrel.db.query_readonly or ostrel.db.explain first, then ostrel.db.execute for confirmed "
         "fixes; (5) for hosts, inspect ostrel.ssh.list_history for recent workspace-scoped commands, then use "
         "ostrel.ssh.run_diagnostic/list_dir/read_file or inspect saved SSH tasks. If asked to turn recent commands "
         "into a reusable task, draft steps from history and wait for user confirmation; do not call "
         "ostrel.ssh.save_task or ostrel.ssh.run_task unless the user explicitly asks. Then use "
         "ostrel.ssh.exec/write_file/patch_file/run_task only when appropriate. (6) Summarize the evidence and propose "
         "the next action for the user's review; (7) if the coding client changes code using its own coding tools, "
         "re-run the original runtime check against the updated backend in the user-selected workspace and "
         "environment, subject to the same policy and confirmation checks; (8) verify that the original symptom is "
         "gone and relevant runtime and database state is consistent, and report checks that could not be completed. "
         "Re-checking requires the updated code to be running in the target environment; a local code edit alone "
         "does not verify a runtime fix. This is a recommended flow, not an automatic workflow runner. High-risk tools "
         "return CONFIRMATION_REQUIRED with a content-bound confirmation_text; re-run with confirm=true and that exact "
         "value to execute. Secrets are masked and never returned in usable form. Judge risk from tool annotations "
         "first. Server-side MCP policy and guarded confirmation are the final access control. When present, "
         "_meta.riskLevel is advisory call metadata; do not read structuredContent.risk_level.";
}

}  // namespace ostrel::mcp
