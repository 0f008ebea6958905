// ostrel.workspace.current, ostrel.workspace.list and ostrel.connection.list.
#include <algorithm>
#include <array>

#include "ostrel/core/redaction.hpp"
#include "ostrel/mcp/registry.hpp"
#include "tools/schema.hpp"
#include "tools/tool_common.hpp"

namespace ostrel::mcp::tools {

namespace json = core::json;

namespace {

// One error for a reply of the wrong kind, shared by the instantiations of `read_as`. It is copied
// into each result, so the constant itself stays as it is.
const ToolCallError kMismatch =
    ToolCallError::coded("COMMAND_BUS_RESULT_MISMATCH", "The command-bus returned an unexpected result.");

// Sends the command and returns the JSON form of the expected result kind, with sensitive
// members removed.
template <class Expected>
ToolResult<json::Value> read_as(CommandBusAdapter& adapter, const ReadCommand& command) {
  // `Expected` has to be the result kind that belongs to the command; the compiler does not check
  // the pair. A wrong pairing shows up at run time as `kMismatch`, while a failure of the adapter
  // itself keeps its own error.
  auto result = adapter.execute_read(command);
  if (!result) return std::unexpected(ToolCallError::from_adapter(result.error()));
  const auto* record = std::get_if<Expected>(&*result);
  if (record == nullptr) return std::unexpected(kMismatch);
  json::Value value = to_json(*record);
  // Works on the finished JSON, not on the record, so a member that `to_json` starts to emit later
  // is tested by its name as well.
  remove_sensitive_fields(value);
  return value;
}

// The workspace the policy gate judged the call against: with no `workspaceId` argument
// (these tools take none) it is the active workspace, read once for the whole call.
const policy::WorkspacePolicyContext* judged_workspace(const CallPolicy& policy) {
  // The pointer leads into `policy` and is good for as long as the policy is. Null means that the
  // call carries no evaluation, and both callers have a path for that.
  return policy.evaluation ? &policy.evaluation->context : nullptr;
}

// Answers from the policy evaluation when there is one, without a bus read, so the workspace
// reported is the very one the call was judged against, even if another becomes active meanwhile.
// Without an evaluation it asks the bus.
ToolResult<json::Value> workspace_current(CommandBusAdapter& adapter, const CallPolicy& policy, json::Value arguments) {
  OSTREL_TRY(object_with_allowed_keys(arguments, {}));
  if (const auto* judged = judged_workspace(policy)) {
    json::Value value = to_json(CurrentWorkspaceResult{.workspace_id = judged->workspace_id,
                                                       .workspace_name = judged->workspace_name,
                                                       .environment_type = judged->environment_type,
                                                       .mcp_policy = judged->mcp_policy});
    // This path does not go through `read_as`, so it has to strip the sensitive members itself.
    remove_sensitive_fields(value);
    return value;
  }
  return read_as<CurrentWorkspaceResult>(adapter, read::CurrentWorkspace{});
}

// Not bound to the judged workspace: the policy is unused and the command carries no workspace id,
// since the answer spans the workspaces and marks the active one.
ToolResult<json::Value> workspace_list(CommandBusAdapter& adapter, const CallPolicy&, json::Value arguments) {
  OSTREL_TRY(object_with_allowed_keys(arguments, {}));
  return read_as<WorkspaceListResult>(adapter, read::ListWorkspaces{});
}

// Turns the optional `type` word into a kind, ties the read to the judged workspace and leaves the
// reply to `read_as`. The word is checked before the bus is asked.
ToolResult<json::Value> connection_list(CommandBusAdapter& adapter, const CallPolicy& policy, json::Value arguments) {
  static constexpr std::array<std::string_view, 1> kAllowed{"type"};
  OSTREL_TRY_ASSIGN(json::Value args, object_with_allowed_keys(arguments, kAllowed));
  // Stands when `type` is absent, in step with the default of "all" that the input schema
  // announces.
  ConnectionKind kind = ConnectionKind::All;
  if (const json::Value* type = args.find("type")) {
    if (!type->is_string())
      return std::unexpected(
          ToolCallError::invalid_arguments("ostrel.connection.list argument `type` must be a string"));
    // Compared exactly, with no trimming or case folding: "ssh" is taken, while "SSH", " ssh" and
    // the empty string get the error that lists the four words. A new kind needs a branch here,
    // its word in that message and an entry in the `type_filter` schema.
    const std::string& word = type->as_string();
    if (word == "all")
      kind = ConnectionKind::All;
    else if (word == "api")
      kind = ConnectionKind::Api;
    else if (word == "database")
      kind = ConnectionKind::Database;
    else if (word == "ssh")
      kind = ConnectionKind::Ssh;
    else
      return std::unexpected(ToolCallError::invalid_arguments(
          "ostrel.connection.list argument `type` must be one of: all, api, database, ssh"));
  }
  read::ListConnections command{.kind = kind};
  // Names the judged workspace outright, so that a change of the active workspace between the
  // policy check and this read cannot turn the list to another one. Without an evaluation the
  // command keeps its default workspace.
  if (const auto* judged = judged_workspace(policy)) command.workspace_id = judged->workspace_id;
  return read_as<ConnectionListResult>(adapter, command);
}

// Shared, like `mcp_policy` below, by the schemas of the current workspace and of the list items,
// so the two tools cannot drift apart in the words they declare.
json::Value environment_type() { return schema::string_enum({"dev", "test", "prod"}); }
json::Value mcp_policy() { return schema::string_enum({"auto", "disabled", "read_only", "guarded", "full_access"}); }

}  // namespace

// Registers the three read tools in the order in which they are pushed. Item schemas are built
// first and then moved into their output schema, so each of them can be used once.
std::vector<RegisteredTool> workspace_reads() {
  std::vector<RegisteredTool> tools;
  // `workspaceRoot` is both nullable and required: a workspace without a root has to show null,
  // and leaving the member out would break the schema.
  tools.push_back(
      RegisteredTool{.definition = {.name = "ostrel.workspace.current",
                                    .title = "Current Ostrel workspace",
                                    .description = "Returns the active local workspace through the Ostrel command bus.",
                                    .input_schema = schema::object({}),
                                    .output_schema = schema::object({{"workspaceId", schema::typed("string")},
                                                                     {"workspaceName", schema::typed("string")},
                                                                     {"environmentType", environment_type()},
                                                                     {"mcpPolicy", mcp_policy()},
                                                                     {"workspaceRoot", schema::nullable_string()},
                                                                     {"mode", schema::string_const("local")},
                                                                     {"source", schema::string_const("command-bus")}},
                                                                    {"workspaceId", "workspaceName", "environmentType",
                                                                     "mcpPolicy", "workspaceRoot", "mode", "source"}),
                                    .annotations = kRead},
                     .handler = workspace_current});
  // `lastOpenedAt` is the one member not required, so an item may leave it out as well as send
  // null.
  json::Value workspace_item = schema::object({{"id", schema::typed("string")},
                                               {"name", schema::typed("string")},
                                               {"isDefault", schema::typed("boolean")},
                                               {"isActive", schema::typed("boolean")},
                                               {"environmentType", environment_type()},
                                               {"mcpPolicy", mcp_policy()},
                                               {"lastOpenedAt", schema::nullable_string()}},
                                              {"id", "name", "isDefault", "isActive", "environmentType", "mcpPolicy"});
  tools.push_back(RegisteredTool{
      .definition = {.name = "ostrel.workspace.list",
                     .title = "List Ostrel workspaces",
                     .description =
                         "Lists all local workspaces through the Ostrel command bus, marking which one is active.",
                     .input_schema = schema::object({}),
                     .output_schema = schema::object({{"workspaces", schema::array_of(std::move(workspace_item))},
                                                      {"activeWorkspaceId", schema::typed("string")},
                                                      {"count", schema::count()},
                                                      {"source", schema::string_const("command-bus")}},
                                                     {"workspaces", "activeWorkspaceId", "count", "source"}),
                     .annotations = kRead},
      .handler = workspace_list});
  // These are the words `connection_list` compares against. The `type` of a connection item
  // further down has no "all", because that word is a filter and not a kind a connection can have.
  json::Value type_filter = schema::string_enum({"all", "api", "database", "ssh"});
  type_filter.insert("default", "all");
  type_filter.insert("description", "Optional connection type filter.");
  // `safeSummary` itself is required but none of its members is, so a summary may carry just those
  // that suit its connection, or be empty.
  json::Value connection_item =
      schema::object({{"id", schema::typed("string")},
                      {"name", schema::typed("string")},
                      {"type", schema::string_enum({"ssh", "database", "api"})},
                      {"workspaceId", schema::typed("string")},
                      {"safeSummary", schema::object({{"host", schema::typed("string")},
                                                      {"databaseType", schema::typed("string")},
                                                      {"apiBaseUrl", schema::typed("string")}})}},
                     {"id", "name", "type", "workspaceId", "safeSummary"});
  tools.push_back(RegisteredTool{
      .definition = {.name = "ostrel.connection.list",
                     .title = "List Ostrel Connections",
                     .description =
                         "Lists safe connection summaries for the active workspace through the Ostrel command bus.",
                     .input_schema = schema::object({{"type", std::move(type_filter)}}),
                     .output_schema = schema::object({{"connections", schema::array_of(std::move(connection_item))},
                                                      {"count", schema::count()},
                                                      {"source", schema::string_const("command-bus")}},
                                                     {"connections", "count", "source"}),
                     .annotations = kRead},
      .handler = connection_list});
  return tools;
}

// Asks the kernel's rule first, then compares the folded name with the holders listed here. The
// second test wants the whole name: "credential_ref", "Credential-Ref" and "credentialRef" all
// fold to "credentialref" and match, while a longer name that merely contains it does not match
// this list.
bool is_sensitive_key(std::string_view key) {
  if (core::redaction::is_sensitive_key(key)) return true;
  // Where a connection keeps its secret (a keychain reference, a connection string with its
  // password), named by no secret word.
  static constexpr std::array<std::string_view, 2> kSecretHolders{"credentialref", "connectionstring"};
  // Entries of `kSecretHolders` have to be written in this folded form, lower case without dashes
  // or underscores; an entry such as "credential_ref" could not be matched.
  std::string folded;
  for (char c : key) {
    if (c == '-' || c == '_') continue;
    // Lowers ASCII letters only, by their fixed distance of 32: 'R' is 82 and becomes 114, 'r'.
    // Digits, other signs and bytes outside ASCII are kept, and the result does not depend on the
    // locale.
    folded.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  }
  return std::ranges::find(kSecretHolders, folded) != kSecretHolders.end();
}

// Changes the value in place, at every depth. A sensitive member goes with its key and its whole
// subtree and leaves no mask behind; strings, numbers, booleans and null are left as they are,
// because the decision rests on key names. For example {"a": {"credential_ref": "x", "n": 1}}
// becomes {"a": {"n": 1}}.
void remove_sensitive_fields(json::Value& value) {
  if (value.is_array()) {
    for (auto& item : value.as_array()) remove_sensitive_fields(item);
  } else if (value.is_object()) {
    auto& object = value.as_object();
    // Names are collected first and erased afterwards, since erasing while the loop walks the same
    // object would upset its iteration. They are held as own strings because a view into a
    // member's key would not outlast the member.
    std::vector<std::string> doomed;
    for (const auto& member : object)
      if (is_sensitive_key(member.key.view())) doomed.emplace_back(member.key.view());
    for (const auto& key : doomed) object.erase(key);
    // Comes after the erasing, so the recursion goes down only into members that stay.
    for (auto& member : object) remove_sensitive_fields(member.value);
  }
}

}  // namespace ostrel::mcp::tools
