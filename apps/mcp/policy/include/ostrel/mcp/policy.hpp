// The per-workspace tool policy of the MCP server: every tool call is classified by
// capability and risk, its target workspace is found, the workspace's stored policy is
// resolved against its environment type, and the call is allowed or denied before any
// handler runs. Nothing here writes, logs or caches; the reads go through a PolicyReader
// the caller supplies, on the caller's thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ostrel/core/json.hpp"

namespace ostrel::mcp::policy {

// The policy a workspace's stored value resolves to; texts "disabled", "read_only",
// "guarded", "full_access".
enum class ResolvedPolicy : std::uint8_t { Disabled, ReadOnly, Guarded, FullAccess };
std::string_view to_text(ResolvedPolicy policy) noexcept;

// Texts "workspace:read", "workspace:mutate", "api:read", "api:send", "api:mutate",
// "db:connection:mutate", "db:schema:read", "db:data:read", "db:data:write", "ssh:connect",
// "ssh:exec", "ssh:task:manage", "secret:use", "secret:reveal", "destructive:run".
enum class Capability : std::uint8_t {
  WorkspaceRead,
  WorkspaceMutate,
  ApiRead,
  ApiSend,
  ApiMutate,
  DbConnectionMutate,
  DbSchemaRead,
  DbDataRead,
  DbDataWrite,
  SshConnect,
  SshExec,
  SshTaskManage,
  SecretUse,
  SecretReveal,
  DestructiveRun,
};
std::string_view to_text(Capability capability) noexcept;

// Texts "read", "write", "execute", "destructive", "secret_reveal"; levels "low",
// "medium", "medium", "high", "high".
enum class Risk : std::uint8_t { Read, Write, Execute, Destructive, SecretReveal };
std::string_view to_text(Risk risk) noexcept;
std::string_view risk_level(Risk risk) noexcept;

// The workspace a call acts on, as stored.
struct WorkspacePolicyContext {
  std::string workspace_id;
  std::string workspace_name;
  std::string environment_type;  // "dev", "test", "prod" (any other text resolves as prod)
  std::string mcp_policy;  // "auto", "disabled", "read_only", "guarded", "full_access"

  friend bool operator==(const WorkspacePolicyContext&, const WorkspacePolicyContext&) = default;
};

struct ActionClass {
  Capability capability = Capability::WorkspaceRead;
  Risk risk = Risk::Read;

  friend bool operator==(const ActionClass&, const ActionClass&) = default;
};

// What an allowed call hands its handler.
struct ToolPolicyEvaluation {
  WorkspacePolicyContext context;
  ResolvedPolicy resolved_policy = ResolvedPolicy::Disabled;
  Risk risk = Risk::Read;
  Capability capability = Capability::WorkspaceRead;
};

// A refused call. Its JSON form (to_json) has the members blocked (true), reason, error
// ({"code":"WORKSPACE_POLICY_BLOCKED","message":<reason>}), workspaceId, workspaceName,
// environmentType, mcpPolicy, resolvedPolicy, capability, risk and riskLevel, in key order.
struct McpPolicyDenial {
  std::string reason;
  WorkspacePolicyContext context;
  ResolvedPolicy resolved_policy = ResolvedPolicy::Disabled;
  Capability capability = Capability::WorkspaceRead;
  Risk risk = Risk::Read;
};
inline constexpr std::string_view kPolicyBlockedCode = "WORKSPACE_POLICY_BLOCKED";
core::json::Value to_json(const McpPolicyDenial& denial);

// A coded failure of the evaluation; the registry answers it as a tool result with isError.
struct PolicyFailure {
  std::string code;
  std::string message;

  friend bool operator==(const PolicyFailure&, const PolicyFailure&) = default;
};
// "MCP_TOOL_POLICY_UNCLASSIFIED", "WORKSPACE_NOT_FOUND", "COMMAND_BUS_RESULT_MISMATCH" with
// their fixed messages.
PolicyFailure unclassified_failure();
PolicyFailure workspace_not_found_failure();
PolicyFailure result_mismatch_failure();

// The registry answers either kind as a tool result with isError true: a denial with the
// members of to_json(denial), a failure with its code and message. The handler never runs.
using PolicyRefusal = std::variant<McpPolicyDenial, PolicyFailure>;

// The stored facts of a workspace the evaluation reads.
struct WorkspacePolicyRecord {
  std::string id;
  std::string name;
  std::string environment_type;
  std::string mcp_policy;
};

// The stored facts of a saved API request the evaluation reads.
struct SavedRequestPolicyRecord {
  std::string workspace_id;
  std::string method;
  std::optional<std::string> pre_request_script;
  std::optional<std::string> post_response_script;
};

// The three reads the evaluation makes. The caller implements them over its command-bus
// adapter: a failed read returns the adapter error's code and message; an answer of another
// kind than expected returns result_mismatch_failure(). Each call reads afresh (no caching),
// so a policy changed in the desktop program applies from the next call on.
class PolicyReader {
 public:
  virtual ~PolicyReader() = default;
  // The active workspace.
  virtual std::expected<WorkspacePolicyRecord, PolicyFailure> current_workspace() = 0;
  // Every workspace.
  virtual std::expected<std::vector<WorkspacePolicyRecord>, PolicyFailure> list_workspaces() = 0;
  // One live saved API request by id (the id is trimmed and not blank). An id that names no
  // live request is a failed read (the adapter's "NOT_FOUND").
  virtual std::expected<SavedRequestPolicyRecord, PolicyFailure> saved_request(std::string_view request_id) = 0;
};

// Runs before every handler, with the canonical tool name and the call's arguments (any
// JSON value). The target workspace:
//  - ostrel.api.get_request, .send_request and .update_request with a requestId: the saved
//    request's own workspace (a workspaceId argument is not used);
//  - ostrel.api.delete_request: the workspaceId argument when given, else the saved
//    request's workspace;
//  - every other call: the workspaceId argument (trimmed, matched exactly among all
//    workspaces; none matching gives WORKSPACE_NOT_FOUND), else the active workspace.
// A saved send is classified by its stored method (a method argument plays no part), or
// api:mutate/write when it has a non-blank script; an ad-hoc send by its method argument.
// Returns the evaluation, a denial, or a coded failure (unclassified tool, unknown
// workspace, a failed or mismatched read). Never lets a call through on doubt.
std::expected<ToolPolicyEvaluation, PolicyRefusal> evaluate_tool_policy(PolicyReader& reader,
                                                                        std::string_view tool_name,
                                                                        const core::json::Value& arguments);

// The (capability, risk) of a call, or none for an unclassified tool name. `arguments` is
// the argument object when the arguments are an object (else null); `method` the HTTP
// method of ostrel.api.send_request (none: api:mutate/write).
std::optional<ActionClass> classify_mcp_action(std::string_view tool_name, const core::json::Object* arguments,
                                               std::optional<std::string_view> method);

// None when allowed, else the denial. Secret reveal is denied everywhere, disabled denies
// all, guarded and full access allow all, read-only allows only reads of workspace:read,
// api:read, api:send, db:schema:read, db:data:read, ssh:exec and secret:use.
std::optional<McpPolicyDenial> check_mcp_permission(const WorkspacePolicyContext& context, Capability capability,
                                                    Risk risk);

// Stored "auto": dev gives full access, test guarded, anything else read-only. "read_only",
// "guarded", "full_access" give their own; every other text (case-sensitive) disabled.
ResolvedPolicy resolve_mcp_policy(const WorkspacePolicyContext& context);

// The active workspace's context; a failed read gives the reader's failure.
std::expected<WorkspacePolicyContext, PolicyFailure> active_workspace_context(PolicyReader& reader);

// True only for text whose first word (after blanks and leading semicolons, ASCII case
// ignored) is one of select, with, show, describe, desc, explain, pragma, AND that the
// database engine's splitter and classifier judge exactly one reading statement under every
// dialect and session setting the engine reads. So a second statement, a data-modifying CTE,
// an EXPLAIN of a write, SELECT ... INTO, a PRAGMA assignment, DESCRIBE (which the
// classifier does not call a read), text the tokenizer cannot read, and text that splits
// differently between dialects (a backslash in a string, a dollar-quoted ";") all give false.
// This is the first line only: the engine still runs such a statement in a read-only
// transaction that is rolled back.
bool is_readonly_sql(std::string_view sql);

// The trimmed text, ASCII upper-cased, is GET, HEAD or OPTIONS.
bool is_readonly_http_method(std::string_view method);

// The member's text trimmed of white space when it is a string that is not blank; none for
// an absent member, another JSON type, or a non-object `arguments`. Never fails.
std::optional<std::string> parse_optional_string(const core::json::Value& arguments, std::string_view name);

}  // namespace ostrel::mcp::policy
