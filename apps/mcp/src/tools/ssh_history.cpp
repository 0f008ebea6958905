// The SSH command history tool: the workspace's recorded command lines, never the redacted
// ones, each command shown through the display redaction.
#include <algorithm>
#include <array>

#include "ostrel/core/text.hpp"
#include "ostrel/core/time.hpp"
#include "ostrel/mcp/masking.hpp"
#include "ostrel/mcp/read_model.hpp"
#include "ostrel/mcp/ssh_risk.hpp"
#include "tools/call_policy.hpp"
#include "tools/schema.hpp"
#include "tools/ssh_helpers.hpp"
#include "tools/ssh_tools.hpp"

namespace ostrel::mcp::tools::ssh {

namespace json = core::json;
using namespace ssh_helpers;

namespace {

// Reads an optional filter through parse_optional_text, so an absent key or "" is nothing and a
// non-string is an error naming the key. It adds trimming: "  abc " becomes "abc".
ToolResult<std::optional<std::string>> optional_trimmed(const json::Value& args, std::string_view key) {
  OSTREL_TRY_ASSIGN(auto text, parse_optional_text(args, key));
  if (!text) return std::nullopt;
  const std::string_view trimmed = core::text::trim(*text);
  // A blank string such as "   " counts as not given, so it reaches the adapter as no filter
  // rather than as a search for spaces.
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Turns a time bound into whole microseconds so that two bounds can be compared as integers. No
// text gives no value; text that is not RFC 3339 is an error naming the argument. The caller uses
// the number for the order check only and hands the adapter the text itself.
ToolResult<std::optional<std::int64_t>> parse_time_argument(const std::optional<std::string>& text,
                                                            std::string_view name) {
  if (!text) return std::nullopt;
  const auto instant = core::time::parse_rfc3339(core::text::trim(*text));
  if (!instant)
    return std::unexpected(
        ToolCallError::invalid_arguments("argument `" + std::string(name) + "` must be an RFC 3339 timestamp"));
  // The division drops what is below a microsecond: 2 seconds and 1999 nanos give 2000001. Two
  // bounds inside the same microsecond therefore compare as equal.
  return instant->seconds * 1000000 + static_cast<std::int64_t>(instant->nanos / 1000);
}

// How many entries to ask for: 50 when `limit` is absent, otherwise a whole number forced into 1
// ... 200. A value of another type, null included, is an error and does not fall back to the
// default.
ToolResult<std::int64_t> parse_optional_history_limit(const json::Value& args) {
  const json::Value* v = args.find("limit");
  if (v == nullptr) return 50;
  if (!v->is_number()) return std::unexpected(ToolCallError::invalid_arguments("argument `limit` must be a number"));
  const std::string_view text = v->number_text();
  // Judged by how the number is written, not by its value: 50.0 and 5e1 are refused although both
  // equal 50.
  const bool integer = text.find_first_of(".eE") == std::string_view::npos;
  const auto value = integer ? v->as_i64() : std::nullopt;
  // Reached by a fraction or exponent form and by a number that as_i64 gives no value for; such a
  // number is refused, not lowered to 200.
  if (!value) return std::unexpected(ToolCallError::invalid_arguments("argument `limit` must be a positive integer"));
  // Out-of-range whole numbers are adjusted without an error: 0 and -5 become 1, 500 becomes 200.
  return std::clamp<std::int64_t>(*value, 1, 200);
}

// Builds one history item by joining the entry with its saved connection, looked up by id in the
// list the caller fetched once for the whole call. Values that were not recorded are written as
// null, so each item has the same keys.
json::Value serialize_history_entry(const core::models::SshCommandHistoryEntry& entry,
                                    const std::vector<core::models::SshConnection>& connections) {
  // Stays null when the listing has no connection with this id. The entry is still shown then,
  // with its connection id and null for name, host, port and username.
  const core::models::SshConnection* found = nullptr;
  for (const auto& c : connections)
    if (c.id == entry.connection_id) {
      found = &c;
      break;
    }
  json::Value connection = json::Value::object();
  connection.insert("id", entry.connection_id);
  connection.insert("name", found ? json::Value(found->name) : json::Value(nullptr));
  connection.insert("host", found ? json::Value(safe_connection_address(found->host)) : json::Value(nullptr));
  connection.insert("port", found ? json::Value(static_cast<unsigned>(found->port)) : json::Value(nullptr));
  connection.insert("username", found ? json::Value(found->username) : json::Value(nullptr));
  json::Value v = json::Value::object();
  v.insert("id", entry.id);
  v.insert("connection", std::move(connection));
  // A line the credential words do not withhold is shown by the one rule.
  const std::string shown = ssh_risk::redact_command_display(entry.command);
  // When the redaction changed the line, its replacement goes out as it is. An equal result means
  // nothing was withheld, and only then does the line go through mask_text.
  v.insert("command", shown == entry.command ? sanitize::mask_text(shown) : shown);
  // The folder is recorded text as well, so it gets the same masking as a command line.
  v.insert("cwd", entry.cwd ? json::Value(sanitize::mask_text(*entry.cwd)) : json::Value(nullptr));
  v.insert("exitCode", entry.exit_code ? json::Value(static_cast<long long>(*entry.exit_code)) : json::Value(nullptr));
  v.insert("durationMs",
           entry.duration_ms ? json::Value(static_cast<long long>(*entry.duration_ms)) : json::Value(nullptr));
  v.insert("executedAt", entry.executed_at);
  return v;
}

}  // namespace

// Checks every argument first, then reads the connections and the history, so a bad argument costs
// no adapter call. The first failing step ends the call with its error; there is no partial
// answer.
ToolResult<json::Value> ssh_list_history(CommandBusAdapter& adapter, const CallPolicy& policy, json::Value arguments) {
  static constexpr std::array<std::string_view, 6> kAllowed{"workspaceId", "connectionId", "query",
                                                            "since",       "until",        "limit"};
  OSTREL_TRY_ASSIGN(json::Value args, object_with_allowed_keys(arguments, kAllowed));
  // The workspace comes from the policy, not from `args`: `workspaceId` is an allowed key, but its
  // value is not read here.
  OSTREL_TRY_ASSIGN(std::string workspace_id, judged_workspace_id(policy));
  // The id is passed on as a filter without being looked up, so an unknown one is no argument
  // error.
  OSTREL_TRY_ASSIGN(auto connection_id, optional_trimmed(args, "connectionId"));
  OSTREL_TRY_ASSIGN(auto search, optional_trimmed(args, "query"));
  OSTREL_TRY_ASSIGN(auto since, optional_trimmed(args, "since"));
  OSTREL_TRY_ASSIGN(auto until, optional_trimmed(args, "until"));
  OSTREL_TRY_ASSIGN(auto since_at, parse_time_argument(since, "since"));
  OSTREL_TRY_ASSIGN(auto until_at, parse_time_argument(until, "until"));
  // Equal bounds pass; the order is checked only when both are given.
  if (since_at && until_at && *since_at > *until_at)
    return std::unexpected(ToolCallError::invalid_arguments("argument `since` must be less than or equal to `until`"));
  OSTREL_TRY_ASSIGN(std::int64_t limit, parse_optional_history_limit(args));
  // Needed only to describe each entry's connection, yet a failure here fails the whole call.
  auto connections = adapter.list_ssh_connections(workspace_id);
  if (!connections) return std::unexpected(ToolCallError::from_adapter(connections.error()));
  // The filters are moved into the request and must not be read after it; `workspace_id` is copied
  // because the loop and the answer still use it.
  auto entries = adapter.list_ssh_command_history({.workspace_id = workspace_id,
                                                   .connection_id = std::move(connection_id),
                                                   .search = std::move(search),
                                                   .limit = limit,
                                                   .include_redacted = false,
                                                   .since = std::move(since),
                                                   .until = std::move(until)});
  if (!entries) return std::unexpected(ToolCallError::from_adapter(entries.error()));
  json::Value history = json::Value::array();
  std::uint64_t count = 0;
  for (const auto& e : *entries) {
    // Applies the workspace and redaction rules again to what came back, so neither depends on the
    // adapter's filtering alone. Entries dropped here are not replaced, and the answer can hold
    // fewer than `limit`.
    if (e.workspace_id != workspace_id || e.redacted) continue;
    history.push_back(serialize_history_entry(e, *connections));
    // Counts the entries kept, so `count` equals the length of `history`, not the number the
    // adapter returned or the total on record.
    ++count;
  }
  json::Value v = json::Value::object();
  v.insert("history", std::move(history));
  v.insert("count", count);
  v.insert("workspaceId", workspace_id);
  // The output schema declares this field as a constant, so the two must stay equal.
  v.insert("source", kReadSource);
  return v;
}

// Describes the tool and binds it to ssh_list_history. The schemas repeat what the handler does,
// so a new argument belongs both here and in `kAllowed`, and a changed default or maximum of
// `limit` in the description text too.
RegisteredTool ssh_history_tool() {
  const auto described = [](std::string_view type, std::string_view text) {
    return schema::with(schema::typed(type), "description", json::Value(text));
  };
  // A type that also admits null, such as ["string", "null"], for the fields
  // serialize_history_entry may write as null.
  const auto either = [](std::string_view type) {
    json::Value v = json::Value::object();
    v.insert("type", json::Array{std::string(type), "null"});
    return v;
  };
  // Only `id` is required, as it is the one field known without a matching saved connection.
  json::Value connection = schema::object({{"id", schema::typed("string")},
                                           {"name", either("string")},
                                           {"host", either("string")},
                                           {"port", either("integer")},
                                           {"username", either("string")}},
                                          {"id"});
  // Built inside out: `connection` is moved in here, and `entry` in turn into the output schema
  // below.
  json::Value entry = schema::object({{"id", schema::typed("string")},
                                      {"connection", std::move(connection)},
                                      {"command", schema::typed("string")},
                                      {"cwd", either("string")},
                                      {"exitCode", either("integer")},
                                      {"durationMs", either("integer")},
                                      {"executedAt", schema::typed("string")}},
                                     {"id", "connection", "command", "executedAt"});
  json::Value count = schema::typed("integer");
  count.insert("minimum", 0);
  return RegisteredTool{
      .definition =
          {.name = "ostrel.ssh.list_history",
           .title = "List SSH Command History",
           .description =
               "Lists structured SSH command history for the current MCP workspace. Returns connection, command, "
               "executedAt, and cwd/exitCode/durationMs when recorded. Results are workspace-scoped and never include "
               "terminal buffers or full session logs. Sensitive commands are excluded or replaced with [redacted "
               "command]. Use this to inspect recent host activity, then draft a reusable SSH Task for the user to "
               "confirm. Do not call ostrel.ssh.save_task unless the user explicitly asks to save the draft.",
           .input_schema = schema::object(
               {{"workspaceId",
                 described("string", "Optional workspace ID. Uses the active MCP workspace if omitted. History from "
                                     "other workspaces is never returned.")},
                {"connectionId", described("string", "Optional saved SSH connection ID. Unknown or out-of-workspace "
                                                     "connections return an empty list.")},
                {"query", described("string", "Optional substring filter matched against the stored command text.")},
                {"since", described("string", "Optional inclusive RFC 3339 lower bound on executedAt.")},
                {"until", described("string", "Optional inclusive RFC 3339 upper bound on executedAt.")},
                {"limit", described("integer", "Maximum number of history entries to return (default 50, max 200).")}}),
           .output_schema = schema::object({{"history", schema::array_of(std::move(entry))},
                                            {"count", std::move(count)},
                                            {"workspaceId", schema::typed("string")},
                                            {"source", schema::string_const("command-bus")}},
                                           {"history", "count", "workspaceId", "source"}),
           .annotations = {.read_only = true, .destructive = false, .idempotent = true, .open_world = false}},
      .handler = ssh_list_history};
}

}  // namespace ostrel::mcp::tools::ssh
