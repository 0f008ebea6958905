// The tool registry: every tool in its fixed order, name resolution (canonical names and
// their underscore aliases), the policy gate before each handler and the shaping of every
// outcome into an MCP tool result.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/json.hpp"
#include "ostrel/mcp/adapter.hpp"
#include "ostrel/mcp/policy.hpp"

namespace ostrel::mcp {

// The failure of a tool call. UnknownTool and InvalidArguments reach the client as JSON-RPC
// errors; the registry shapes the others as results with isError true.
struct ToolCallError {
  enum class Kind { UnknownTool, InvalidArguments, ConfirmationRequired, PolicyDenied, Coded, CodedWithDetails };
  Kind kind = Kind::Coded;
  std::string code;  // Coded, CodedWithDetails
  std::string message;  // the tool name (UnknownTool) or the message
  // The confirmation record (ConfirmationRequired), the denial (PolicyDenied) or the
  // details object (CodedWithDetails), as JSON.
  core::json::Value payload;

  static ToolCallError unknown_tool(std::string name);
  static ToolCallError invalid_arguments(std::string message);
  static ToolCallError confirmation_required(core::json::Value record);
  static ToolCallError policy_denied(core::json::Value denial);
  static ToolCallError coded(std::string code, std::string message);
  static ToolCallError coded_with_details(std::string code, std::string message, core::json::Value details);
  // A failed adapter operation as a tool handler reports it: its code and message.
  static ToolCallError from_adapter(const CommandBusAdapterError& error);
};

template <class T>
using ToolResult = std::expected<T, ToolCallError>;

struct ToolAnnotations {
  bool read_only = false;
  bool destructive = false;
  bool idempotent = false;
  bool open_world = false;
};

struct ToolDefinition {
  std::string name;
  std::string title;
  std::string description;
  core::json::Value input_schema;
  core::json::Value output_schema;
  ToolAnnotations annotations;
};

// {"annotations":{...4 hints},"description":..,"inputSchema":..,"name":..,"outputSchema":..,"title":..}
core::json::Value to_json(const ToolDefinition& definition);

// What the policy check tells the registry and the handler about one call.
struct CallPolicy {
  std::string environment = "unknown";  // the target workspace's environment type
  std::string risk_level = "low";  // "low", "medium" or "high"
  std::string resolved_policy;  // "full_access", "guarded", "read_only" or "disabled"
  // The workspace policy's evaluation (for the guarded confirmations of the tools).
  std::optional<policy::ToolPolicyEvaluation> evaluation;
};

// Decides whether a call may run, before its handler. A PolicyDenied or coded error stops
// the call.
using PolicyGate = std::function<ToolResult<CallPolicy>(CommandBusAdapter&, std::string_view tool,
                                                        const core::json::Value& arguments)>;

// The workspace MCP policy over the adapter's reads: a denial is PolicyDenied (the denial's
// JSON), a failed read or an unclassified tool a coded error.
ToolResult<CallPolicy> default_policy_gate(CommandBusAdapter& adapter, std::string_view tool,
                                           const core::json::Value& arguments);

using ToolHandler =
    std::function<ToolResult<core::json::Value>(CommandBusAdapter&, const CallPolicy&, core::json::Value arguments)>;

struct RegisteredTool {
  ToolDefinition definition;
  ToolHandler handler;
};

// The argument check every handler runs first: a copy of the object, or InvalidArguments
// "tool arguments must be a JSON object" / "unexpected tool argument `k`" naming the
// smallest key (byte order) that is not allowed.
ToolResult<core::json::Value> object_with_allowed_keys(const core::json::Value& arguments,
                                                       std::span<const std::string_view> allowed);

class ToolRegistry {
 public:
  // Every tool, in the fixed order. Stops the process with "MCP tool registry rejected: ..."
  // on an inconsistent table.
  static ToolRegistry with_command_bus(std::shared_ptr<CommandBusAdapter> adapter);
  // The tools in this order; "duplicate canonical MCP tool name `n`" or
  // "MCP tool alias `a` collides between `x` and `y`" when the table is inconsistent.
  static std::expected<ToolRegistry, std::string> build(std::shared_ptr<CommandBusAdapter> adapter,
                                                        std::vector<RegisteredTool> tools,
                                                        PolicyGate gate = default_policy_gate);

  // The canonical name of a canonical name or an alias; UnknownTool otherwise.
  ToolResult<std::string> resolve_tool_name(std::string_view requested) const;
  // Resolves, checks the policy, checks the call's cancellation, runs the handler and
  // shapes the result. Errors only for UnknownTool, InvalidArguments and a result that
  // cannot be serialised.
  ToolResult<core::json::Value> call(std::string_view requested, core::json::Value arguments) const;

  const std::vector<RegisteredTool>& tools() const noexcept { return tools_; }

 private:
  ToolRegistry() = default;
  std::vector<RegisteredTool> tools_;
  std::map<std::string, std::string, std::less<>> aliases_;
  std::shared_ptr<CommandBusAdapter> adapter_;
  PolicyGate gate_;
};

// ---------------------------------------------------------------- results

namespace response {
core::json::Value call_meta(std::string_view tool, std::string_view environment, std::string_view risk_level,
                            std::uint64_t duration_ms);
core::json::Value success_tool_result(std::string_view tool, std::string_view environment, std::string_view risk_level,
                                      std::uint64_t duration_ms, core::json::Value structured);
core::json::Value error_tool_result(std::string_view tool, std::string_view environment, std::string_view risk_level,
                                    std::uint64_t duration_ms, const core::json::Value& structured_error);
core::json::Value structured_tool_error_with_details(std::string_view tool, std::string_view environment,
                                                     std::string_view risk_level, std::uint64_t duration_ms,
                                                     std::string_view code, std::string_view message,
                                                     const core::json::Value& details);
core::json::Value structured_policy_error(std::string_view tool, std::string_view environment,
                                          std::string_view risk_level, std::uint64_t duration_ms,
                                          const core::json::Value& denial);
core::json::Value structured_confirmation_required(std::string_view tool, std::string_view environment,
                                                   std::string_view risk_level, std::uint64_t duration_ms,
                                                   const core::json::Value& record);
// Inserts each member of source whose key target lacks.
void copy_object_fields(core::json::Value& target, const core::json::Value& source);
}  // namespace response

// The families of tools, in registry order.
namespace tools {
std::vector<RegisteredTool> workspace_reads();  // workspace.current, workspace.list, connection.list
// workspace.list_variables, replace_variables, create_variable, update_variable, delete_variable
std::vector<RegisteredTool> workspace_variable_tools();
// The 18 ostrel.api.* tools: list_collections, list_requests, get_request, send_request,
// create/update/delete_request, create/update/delete_collection, list_history, get_history,
// create/update/delete_environment, set/delete_environment_variable, list_environments.
std::vector<RegisteredTool> api_tools();
// db.export_table, db.create_connection, db.list_connections, db.list_tables,
// db.describe_table, db.query_readonly, db.execute, db.explain, db.test_connection
std::vector<RegisteredTool> database_tools();
std::vector<RegisteredTool> system_tools();  // system.health
std::vector<RegisteredTool> activity_tools();  // activity.list
// flow.list, get, save, delete, run, cancel_run, list_runs, get_run
std::vector<RegisteredTool> flow_tools();
std::vector<RegisteredTool> ssh_tools();  // the ssh.* family: connections, commands, files, history, tasks
// db.update_connection, ssh.update_connection, db.delete_connection, ssh.delete_connection
std::vector<RegisteredTool> connection_update_tools();
std::vector<RegisteredTool> ssh_diagnostic_tools();  // ssh.test_connection, ssh.get_host_key
std::vector<RegisteredTool> connection_management_tools();  // db.list_history
// The statement as the history tool shows it (literals masked, risky texts withheld).
std::string safe_history_sql(std::string_view sql);
// Removes, at any depth, every member whose key names a secret by the one rule of every export
// (core::redaction::is_sensitive_key), or names where a connection keeps one (credentialRef,
// connectionString; ASCII case, "-" and "_" ignored).
void remove_sensitive_fields(core::json::Value& value);
bool is_sensitive_key(std::string_view key);
}  // namespace tools

}  // namespace ostrel::mcp
