// Tool classification, policy resolution and the permission check of every tool call.
#include "ostrel/mcp/policy.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "ostrel/core/text.hpp"
#include "ostrel/db/runtime_profile.hpp"
#include "ostrel/db/script_parser.hpp"
#include "ostrel/db/sql.hpp"
#include "ostrel/mcp/sql_syntaxes.hpp"
#include "ostrel/mcp/ssh_risk.hpp"

namespace ostrel::mcp::policy {

namespace json = core::json;
namespace text = core::text;

// Decides whether a tool call may run in a workspace, and says why when it may not.
// evaluate_tool_policy turns the tool name and arguments into a capability and a risk, finds the
// workspace concerned, and passes both to the permission check. Three tools are classified by what
// they would do, using the HTTP method, the SQL text or the shell command; the others come from a
// fixed table. What cannot be recognised gets the stricter answer: an unknown tool is refused, an
// unproven statement counts as a write, and an unknown stored policy disables access.
std::string_view to_text(ResolvedPolicy policy) noexcept {
  switch (policy) {
    case ResolvedPolicy::Disabled:
      return "disabled";
    case ResolvedPolicy::ReadOnly:
      return "read_only";
    case ResolvedPolicy::Guarded:
      return "guarded";
    case ResolvedPolicy::FullAccess:
      return "full_access";
  }
  // Reached only for a value outside the enumerators, which then reads as the strictest policy.
  return "disabled";
}

std::string_view to_text(Capability capability) noexcept {
  // Indexed by the enumerator's number, so the order must follow the declaration of Capability. An
  // enumerator added in the middle shifts every later text unless its text is added at the same
  // place.
  static constexpr std::array<std::string_view, 15> kTexts = {
      "workspace:read", "workspace:mutate", "api:read",        "api:send",    "api:mutate", "db:connection:mutate",
      "db:schema:read", "db:data:read",     "db:data:write",   "ssh:connect", "ssh:exec",   "ssh:task:manage",
      "secret:use",     "secret:reveal",    "destructive:run",
  };
  return kTexts[static_cast<std::size_t>(capability)];
}

// The texts stand in the order of the Risk enumerators and are picked by position without a range
// check, so both lists must change together.
std::string_view to_text(Risk risk) noexcept {
  static constexpr std::array<std::string_view, 5> kTexts = {"read", "write", "execute", "destructive",
                                                             "secret_reveal"};
  return kTexts[static_cast<std::size_t>(risk)];
}

// Folds five risks into three levels by position: write and execute are both "medium", destructive
// and secret_reveal both "high". A new Risk needs an entry here as well as in to_text.
std::string_view risk_level(Risk risk) noexcept {
  static constexpr std::array<std::string_view, 5> kLevels = {"low", "medium", "medium", "high", "high"};
  return kLevels[static_cast<std::size_t>(risk)];
}

// The reason is written twice, as error.message and at the top level. mcpPolicy carries the stored
// setting and resolvedPolicy its effect, so a test workspace can show "auto" beside "guarded".
json::Value to_json(const McpPolicyDenial& denial) {
  json::Value error = json::Value::object();
  error.insert("code", std::string(kPolicyBlockedCode));
  error.insert("message", denial.reason);
  json::Value out = json::Value::object();
  out.insert("blocked", true);
  out.insert("capability", std::string(to_text(denial.capability)));
  out.insert("environmentType", denial.context.environment_type);
  out.insert("error", std::move(error));
  out.insert("mcpPolicy", denial.context.mcp_policy);
  out.insert("reason", denial.reason);
  out.insert("resolvedPolicy", std::string(to_text(denial.resolved_policy)));
  out.insert("risk", std::string(to_text(denial.risk)));
  out.insert("riskLevel", std::string(risk_level(denial.risk)));
  out.insert("workspaceId", denial.context.workspace_id);
  out.insert("workspaceName", denial.context.workspace_name);
  return out;
}

PolicyFailure unclassified_failure() {
  return {"MCP_TOOL_POLICY_UNCLASSIFIED", "The MCP tool has no explicit policy classification and was denied."};
}
PolicyFailure workspace_not_found_failure() {
  return {"WORKSPACE_NOT_FOUND", "The requested workspace was not found."};
}
PolicyFailure result_mismatch_failure() {
  return {"COMMAND_BUS_RESULT_MISMATCH", "The command-bus returned an unexpected result."};
}

namespace {

// One row of the table for tools whose class does not depend on their arguments. The tool name
// must match exactly, including case.
struct NamedClass {
  std::string_view tool;
  Capability capability;
  Risk risk;
};

using C = Capability;
using R = Risk;

// Every classified tool but the three classified by their arguments.
constexpr NamedClass kClasses[] = {
    {"ostrel.workspace.current", C::WorkspaceRead, R::Read},
    {"ostrel.workspace.list", C::WorkspaceRead, R::Read},
    {"ostrel.connection.list", C::WorkspaceRead, R::Read},
    {"ostrel.workspace.list_variables", C::WorkspaceRead, R::Read},
    {"ostrel.system.health", C::WorkspaceRead, R::Read},
    {"ostrel.activity.list", C::WorkspaceRead, R::Read},
    {"ostrel.flow.list", C::WorkspaceRead, R::Read},
    {"ostrel.flow.get", C::WorkspaceRead, R::Read},
    {"ostrel.flow.list_runs", C::WorkspaceRead, R::Read},
    {"ostrel.flow.get_run", C::WorkspaceRead, R::Read},
    {"ostrel.ssh.list_connections", C::WorkspaceRead, R::Read},
    {"ostrel.ssh.list_history", C::WorkspaceRead, R::Read},
    {"ostrel.ssh.list_tasks", C::WorkspaceRead, R::Read},
    {"ostrel.ssh.get_task", C::WorkspaceRead, R::Read},
    {"ostrel.ssh.list_task_runs", C::WorkspaceRead, R::Read},
    {"ostrel.ssh.read_task_run_log", C::WorkspaceRead, R::Read},
    {"ostrel.ssh.get_host_key", C::WorkspaceRead, R::Read},
    {"ostrel.db.list_history", C::WorkspaceRead, R::Read},
    {"ostrel.workspace.replace_variables", C::WorkspaceMutate, R::Write},
    {"ostrel.workspace.create_variable", C::WorkspaceMutate, R::Write},
    {"ostrel.workspace.update_variable", C::WorkspaceMutate, R::Write},
    {"ostrel.flow.save", C::WorkspaceMutate, R::Write},
    {"ostrel.workspace.delete_variable", C::WorkspaceMutate, R::Destructive},
    {"ostrel.flow.delete", C::WorkspaceMutate, R::Destructive},
    {"ostrel.api.list_collections", C::ApiRead, R::Read},
    {"ostrel.api.list_requests", C::ApiRead, R::Read},
    {"ostrel.api.get_request", C::ApiRead, R::Read},
    {"ostrel.api.list_history", C::ApiRead, R::Read},
    {"ostrel.api.get_history", C::ApiRead, R::Read},
    {"ostrel.api.list_environments", C::ApiRead, R::Read},
    {"ostrel.api.create_request", C::ApiMutate, R::Write},
    {"ostrel.api.update_request", C::ApiMutate, R::Write},
    {"ostrel.api.create_collection", C::ApiMutate, R::Write},
    {"ostrel.api.update_collection", C::ApiMutate, R::Write},
    {"ostrel.api.create_environment", C::ApiMutate, R::Write},
    {"ostrel.api.update_environment", C::ApiMutate, R::Write},
    {"ostrel.api.set_environment_variable", C::ApiMutate, R::Write},
    {"ostrel.api.delete_request", C::ApiMutate, R::Destructive},
    {"ostrel.api.delete_collection", C::ApiMutate, R::Destructive},
    {"ostrel.api.delete_environment", C::ApiMutate, R::Destructive},
    {"ostrel.api.delete_environment_variable", C::ApiMutate, R::Destructive},
    {"ostrel.db.create_connection", C::DbConnectionMutate, R::Write},
    {"ostrel.db.update_connection", C::DbConnectionMutate, R::Write},
    {"ostrel.db.delete_connection", C::DbConnectionMutate, R::Destructive},
    {"ostrel.db.list_connections", C::DbSchemaRead, R::Read},
    {"ostrel.db.list_tables", C::DbSchemaRead, R::Read},
    {"ostrel.db.describe_table", C::DbSchemaRead, R::Read},
    {"ostrel.db.test_connection", C::DbSchemaRead, R::Read},
    {"ostrel.db.export_table", C::DbDataRead, R::Read},
    {"ostrel.db.query_readonly", C::DbDataRead, R::Read},
    {"ostrel.db.explain", C::DbDataRead, R::Read},
    {"ostrel.ssh.create_connection", C::SshConnect, R::Write},
    {"ostrel.ssh.update_connection", C::SshConnect, R::Write},
    {"ostrel.ssh.delete_connection", C::SshConnect, R::Destructive},
    {"ostrel.ssh.run_diagnostic", C::SshExec, R::Read},
    {"ostrel.ssh.read_file", C::SshExec, R::Read},
    {"ostrel.ssh.list_dir", C::SshExec, R::Read},
    {"ostrel.ssh.test_connection", C::SshExec, R::Read},
    {"ostrel.ssh.write_file", C::SshExec, R::Write},
    {"ostrel.ssh.patch_file", C::SshExec, R::Write},
    {"ostrel.ssh.run_task", C::SshExec, R::Execute},
    {"ostrel.ssh.cancel_task_run", C::SshExec, R::Execute},
    {"ostrel.ssh.save_task", C::SshTaskManage, R::Write},
    {"ostrel.ssh.duplicate_task", C::SshTaskManage, R::Write},
    {"ostrel.ssh.reorder_tasks", C::SshTaskManage, R::Write},
    {"ostrel.ssh.delete_task", C::SshTaskManage, R::Destructive},
    {"ostrel.ssh.clear_task_runs", C::SshTaskManage, R::Destructive},
    {"ostrel.flow.run", C::DestructiveRun, R::Execute},
    {"ostrel.flow.cancel_run", C::DestructiveRun, R::Execute},
};

// These three names are handled before the table is searched, because the same tool can read or
// change things depending on its arguments.
constexpr std::string_view kSendRequest = "ostrel.api.send_request";
constexpr std::string_view kDbExecute = "ostrel.db.execute";
constexpr std::string_view kSshExec = "ostrel.ssh.exec";

// Accepts a null object, so calls without an arguments object take the same path as calls that
// lack the key.
const json::Value* member(const json::Object* object, std::string_view name) {
  return object != nullptr ? object->find(name) : nullptr;
}

// Judges the full line built from the command, its directory and its environment, since those also
// shape what the shell runs. A missing or non-string command, or a line that cannot be built,
// gives false, and the call is then classed as Execute.
bool readonly_ssh_call(const json::Object* arguments) {
  const json::Value* command = member(arguments, "command");
  if (command == nullptr || !command->is_string()) return false;
  const json::Value* cwd = member(arguments, "cwd");
  const json::Value* env = member(arguments, "env");
  auto line = ssh_risk::build_ssh_exec_command(
      command->as_string(),
      cwd != nullptr && cwd->is_string() ? std::optional<std::string_view>(cwd->as_string()) : std::nullopt,
      env != nullptr && env->is_object() ? &env->as_object() : nullptr);
  return line && ssh_risk::is_readonly_ssh_command(*line);
}

WorkspacePolicyContext context_of(WorkspacePolicyRecord record) {
  return {std::move(record.id), std::move(record.name), std::move(record.environment_type),
          std::move(record.mcp_policy)};
}

}  // namespace

// Returns nullopt only for a tool that is neither special nor in the table, and the caller turns
// that into a refusal. The method argument matters for send_request alone; arguments may be null.
std::optional<ActionClass> classify_mcp_action(std::string_view tool_name, const json::Object* arguments,
                                               std::optional<std::string_view> method) {
  if (tool_name == kSendRequest) {
    // A GET gives ApiSend with Read, which a read-only workspace allows. A POST or a missing
    // method gives ApiMutate with Write, which it refuses.
    if (method && is_readonly_http_method(*method)) return ActionClass{C::ApiSend, R::Read};
    return ActionClass{C::ApiMutate, R::Write};
  }
  if (tool_name == kDbExecute) {
    const json::Value* sql = member(arguments, "sql");
    // Missing or non-string SQL falls through to the write class, as does any text not shown to be
    // a single read.
    if (sql != nullptr && sql->is_string() && is_readonly_sql(sql->as_string()))
      return ActionClass{C::DbDataRead, R::Read};
    return ActionClass{C::DbDataWrite, R::Write};
  }
  if (tool_name == kSshExec) {
    return readonly_ssh_call(arguments) ? ActionClass{C::SshExec, R::Read} : ActionClass{C::SshExec, R::Execute};
  }
  auto it =
      std::find_if(std::begin(kClasses), std::end(kClasses), [&](const NamedClass& c) { return c.tool == tool_name; });
  if (it == std::end(kClasses)) return std::nullopt;
  return ActionClass{it->capability, it->risk};
}

// Only "auto" looks at the environment: dev gives full access, test gives guarded, and everything
// else, prod included, gives read-only. An explicit setting wins, so "guarded" in a dev workspace
// stays guarded.
ResolvedPolicy resolve_mcp_policy(const WorkspacePolicyContext& context) {
  const std::string& stored = context.mcp_policy;
  if (stored == "auto") {
    if (context.environment_type == "dev") return ResolvedPolicy::FullAccess;
    if (context.environment_type == "test") return ResolvedPolicy::Guarded;
    return ResolvedPolicy::ReadOnly;
  }
  if (stored == "read_only") return ResolvedPolicy::ReadOnly;
  if (stored == "guarded") return ResolvedPolicy::Guarded;
  if (stored == "full_access") return ResolvedPolicy::FullAccess;
  // A stored value that is none of the known words ends here, so a misspelt setting closes access
  // instead of opening it.
  return ResolvedPolicy::Disabled;
}

// Returns nullopt when the call is allowed. The order of the tests carries the rules: secrets are
// refused before the policy is considered, and a disabled workspace before any capability is
// looked at.
std::optional<McpPolicyDenial> check_mcp_permission(const WorkspacePolicyContext& context, Capability capability,
                                                    Risk risk) {
  ResolvedPolicy resolved = resolve_mcp_policy(context);
  auto deny = [&](std::string_view reason) {
    return McpPolicyDenial{std::string(reason), context, resolved, capability, risk};
  };
  // Stands before the early return for full access, which would otherwise let a reveal through.
  // Either the capability or the risk alone is enough to refuse.
  if (capability == C::SecretReveal || risk == R::SecretReveal)
    return deny("Blocked by workspace policy. MCP cannot reveal secrets in any workspace.");
  if (resolved == ResolvedPolicy::Disabled)
    return deny("Blocked by workspace policy. MCP is disabled for this workspace.");
  // Guarded passes like full access here, because this function does not ask for confirmation. A
  // caller has to do that from the resolved policy in the evaluation.
  if (resolved == ResolvedPolicy::Guarded || resolved == ResolvedPolicy::FullAccess) return std::nullopt;
  // From here on the workspace is read-only, and a call needs both a listed capability and the
  // Read risk. SshExec is listed, so reading a file passes, while writing one has the same
  // capability with Write and is refused.
  bool readable = capability == C::WorkspaceRead || capability == C::ApiRead || capability == C::ApiSend ||
                  capability == C::DbSchemaRead || capability == C::DbDataRead || capability == C::SshExec ||
                  capability == C::SecretUse;
  if (risk == R::Read && readable) return std::nullopt;
  // Changes the wording only, since the call is refused either way. An explicit read_only setting
  // on a prod workspace gets the general message below.
  if (context.mcp_policy == "auto" && context.environment_type == "prod")
    return deny("Blocked by workspace policy. Production workspace only allows read-only MCP actions by default.");
  return deny("Blocked by workspace policy. This workspace only allows read-only MCP actions.");
}

// A reader failure is passed on unchanged, so no policy is assumed when the workspace is unknown.
std::expected<WorkspacePolicyContext, PolicyFailure> active_workspace_context(PolicyReader& reader) {
  auto current = reader.current_workspace();
  if (!current) return std::unexpected(std::move(current.error()));
  return context_of(std::move(*current));
}

namespace {

// Without an id the active workspace is used. An id that matches no workspace is an error and does
// not fall back to the active one, whose policy might be looser.
std::expected<WorkspacePolicyContext, PolicyFailure> workspace_context(PolicyReader& reader,
                                                                       const std::optional<std::string>& workspace_id) {
  if (!workspace_id) return active_workspace_context(reader);
  auto workspaces = reader.list_workspaces();
  if (!workspaces) return std::unexpected(std::move(workspaces.error()));
  // The loop variable is a non-const reference so that the matching record can be moved out of the
  // list, which is not used afterwards.
  for (WorkspacePolicyRecord& record : *workspaces)
    if (record.id == *workspace_id) return context_of(std::move(record));
  return std::unexpected(workspace_not_found_failure());
}

// A script made only of white space counts as none, so it does not raise a plain GET to a write.
bool has_script(const std::optional<std::string>& script) { return script && !text::is_blank(*script); }

// Both the check and the reported policy come from the same context, so an allowed evaluation
// names the policy it was allowed under.
std::expected<ToolPolicyEvaluation, PolicyRefusal> decide(const WorkspacePolicyContext& context, ActionClass action) {
  if (auto denial = check_mcp_permission(context, action.capability, action.risk))
    return std::unexpected(PolicyRefusal(std::move(*denial)));
  return ToolPolicyEvaluation{context, resolve_mcp_policy(context), action.risk, action.capability};
}

}  // namespace

// Settles the action first and the workspace second, then combines them in decide. A PolicyRefusal
// holds either a denial by policy or a failure to reach a decision; both must stop the call.
std::expected<ToolPolicyEvaluation, PolicyRefusal> evaluate_tool_policy(PolicyReader& reader,
                                                                        std::string_view tool_name,
                                                                        const json::Value& arguments) {
  auto fail = [](PolicyFailure failure) { return std::unexpected(PolicyRefusal(std::move(failure))); };

  // With no object to inspect, the three special tools get their stricter class: db.execute
  // becomes a write and ssh.exec an execute. The active workspace is used, since no workspaceId
  // can be read.
  if (!arguments.is_object()) {
    auto action = classify_mcp_action(tool_name, nullptr, std::nullopt);
    if (!action) return fail(unclassified_failure());
    auto context = active_workspace_context(reader);
    if (!context) return fail(std::move(context.error()));
    return decide(*context, *action);
  }

  const json::Object& object = arguments.as_object();
  std::optional<std::string> workspace_id = parse_optional_string(arguments, "workspaceId");
  std::optional<std::string> method = parse_optional_string(arguments, "method");
  std::optional<std::string> request_id = parse_optional_string(arguments, "requestId");

  std::optional<ActionClass> action;
  // For these tools the workspace that owns the stored request decides, whatever workspaceId the
  // arguments give. delete_request is looked up only when the arguments name no workspace.
  bool judged_by_saved_request =
      tool_name == "ostrel.api.get_request" || tool_name == kSendRequest || tool_name == "ostrel.api.update_request";
  if (request_id && (judged_by_saved_request || (tool_name == "ostrel.api.delete_request" && !workspace_id))) {
    auto saved = reader.saved_request(*request_id);
    // A lookup failure ends the evaluation, so the arguments are not used as a substitute for the
    // stored request.
    if (!saved) return fail(std::move(saved.error()));
    // Replaces the id from the arguments. Otherwise a call could name a dev workspace while acting
    // on a request that belongs to a prod one.
    workspace_id = saved->workspace_id;
    if (tool_name == kSendRequest) {
      // The stored request is what gets sent: its scripts and its method decide.
      if (has_script(saved->pre_request_script) || has_script(saved->post_response_script))
        action = ActionClass{C::ApiMutate, R::Write};
      else
        action = classify_mcp_action(tool_name, &object, std::string_view(saved->method));
    }
  }
  // Skipped when the stored request has already decided. A send_request without a requestId is
  // judged by the method in its arguments, and one without a method counts as a write.
  if (!action) action = classify_mcp_action(tool_name, &object, method);
  if (!action) return fail(unclassified_failure());

  auto context = workspace_context(reader, workspace_id);
  if (!context) return fail(std::move(context.error()));
  return decide(*context, *action);
}

// Lists the ways a server may read the same text, mainly by how it treats backslashes and double
// quotes. The flags below are set by index: 1 is Postgres with backslash escapes, and 2 to 5 are
// the four MySQL combinations of the two flags. Reordering the list without the indexes would set
// flags on the wrong dialect.
const std::array<db::SqlSyntax, 8>& every_sql_syntax() {
  // Built once on first use, then shared by reference.
  static const std::array<db::SqlSyntax, 8> kSyntaxes = [] {
    std::array<db::SqlSyntax, 8> s{
        db::SqlSyntax(db::DatabaseDialect::Postgres), db::SqlSyntax(db::DatabaseDialect::Postgres),
        db::SqlSyntax(db::DatabaseDialect::Mysql),    db::SqlSyntax(db::DatabaseDialect::Mysql),
        db::SqlSyntax(db::DatabaseDialect::Mysql),    db::SqlSyntax(db::DatabaseDialect::Mysql),
        db::SqlSyntax(db::DatabaseDialect::Sqlite),   db::SqlSyntax(db::DatabaseDialect::Generic)};
    s[1].backslash_in_plain_strings = true;
    s[3].no_backslash_escapes = true;
    s[4].ansi_quotes = true;
    s[5].no_backslash_escapes = true;
    s[5].ansi_quotes = true;
    return s;
  }();
  return kSyntaxes;
}

namespace {

// A cheap first filter; passing it does not prove a read, since a statement starting with "with"
// can also write. The word ends at white space only, so "select 1" passes, while "select(1)"
// yields the word "select(1)" and is not accepted. Empty text yields an empty word and false.
bool reads_first_word(std::string_view sql) {
  std::string_view rest = text::trim(sql);
  while (!rest.empty() && rest.front() == ';') rest.remove_prefix(1);
  // Spaces may follow the removed semicolons: ";; select 1" still yields "select".
  rest = text::trim_start(rest);
  std::size_t end = 0;
  while (end < rest.size()) {
    text::Decoded d = text::decode_front(rest.substr(end));
    if (text::is_white_space(d.ch)) break;
    end += d.length;
  }
  std::string word = text::ascii_lower(rest.substr(0, end));
  for (std::string_view w : {"select", "with", "show", "describe", "desc", "explain", "pragma"})
    if (word == w) return true;
  return false;
}

}  // namespace

// The text must be a single read under every syntax, because the server's settings may differ from
// any one guess. Take SELECT '\'; DELETE FROM t; --'. Where a backslash escapes the quote, this is
// one SELECT with a long string. Where it does not, the string closes early and DELETE is a
// statement of its own, so the text is refused.
bool is_readonly_sql(std::string_view sql) {
  if (!reads_first_word(sql)) return false;
  for (const db::SqlSyntax& syntax : every_sql_syntax()) {
    auto statements = db::script_parser::split_script(sql, syntax);
    // Text that cannot be split, holds no statement or holds several is not a read, even if each
    // statement alone would be.
    if (!statements || statements->size() != 1) return false;
    if (db::sql::classify_query_for_dialect(statements->front().sql, syntax).classification != "read") return false;
  }
  return true;
}

// Trims and ignores case, so " get " counts as GET. An empty or unknown method gives false and so
// leads to the write class.
bool is_readonly_http_method(std::string_view method) {
  std::string upper = text::ascii_upper(text::trim(method));
  return upper == "GET" || upper == "HEAD" || upper == "OPTIONS";
}

// Treats a missing key, a non-string and a blank string alike, and returns the rest trimmed. A
// workspaceId of " w1 " thus matches "w1", while "  " means that none was given and selects the
// active workspace.
std::optional<std::string> parse_optional_string(const json::Value& arguments, std::string_view name) {
  const json::Value* value = arguments.find(name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  std::string_view trimmed = text::trim(value->as_string());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace ostrel::mcp::policy
