// The database query-history tool: recent statements of the workspace, literals masked.
#include <array>

#include "ostrel/core/text.hpp"
#include "ostrel/mcp/masking.hpp"
#include "ostrel/mcp/registry.hpp"
#include "ostrel/mcp/ssh_risk.hpp"
#include "tools/schema.hpp"
#include "tools/tool_common.hpp"

namespace ostrel::mcp::tools {

namespace json = core::json;

namespace {

// Takes the place of the complete statement whenever masking it piece by piece is not attempted.
// The handler compares the shown text with the stored one, so a withheld statement also counts as
// redacted.
constexpr std::string_view kWithheld = "[redacted SQL]";
// Applied to the masked text, so a very long literal uses up one character of it.
constexpr std::size_t kShownChars = 4096;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
// Letters, signs and dots belong to the run so that 0xFF, 1.5e-3 and 10.25 each become one '?'.
// The run is greedy: 1-2 without spaces also gives a single '?'.
bool is_number_char(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' || c == '.';
}

}  // namespace

// The statement as it may be shown: withheld whole when it holds a comment, '#', '$' or a
// credential word, or ends inside a quote; otherwise every quoted token and every token
// that starts with a digit becomes one '?'. At most 4096 characters.
std::string safe_history_sql(std::string_view sql) {
  // PostgreSQL dollar quoting and MySQL '#' comments are not understood by the loop below, which
  // knows three quote characters and would copy their text. The search covers the raw text, so a
  // '#' inside a literal withholds the statement too.
  if (sql.find_first_of("#$") != std::string_view::npos) return std::string(kWithheld);
  // With comments ruled out here, a stray apostrophe in one cannot shift the pairing of quotes
  // below.
  if (sql.find("--") != std::string_view::npos || sql.find("/*") != std::string_view::npos)
    return std::string(kWithheld);
  // The redacted text is used just as a test: if it differs at all, the statement is withheld
  // instead of being shown with parts replaced.
  if (ssh_risk::redact_command_display(sql) != sql) return std::string(kWithheld);
  std::string out;
  std::size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    // Quoted identifiers are masked like strings, since dialects differ on what double quotes
    // mean. SELECT "a" FROM t WHERE b = 'x' gives SELECT ? FROM t WHERE b = ?.
    if (c == '"' || c == '\'' || c == '`') {
      std::size_t j = i + 1;
      bool closed = false;
      while (j < sql.size()) {
        if (sql[j] == '\\') {
          if (j + 1 >= sql.size()) return std::string(kWithheld);
          // The escaped character whole, however many bytes it takes.
          j += 1 + std::max<std::size_t>(1, core::text::decode_front(sql.substr(j + 1)).length);
          continue;
        }
        if (sql[j] == c) {
          // A doubled quote stands for the character itself, so 'it''s' stays one token and gives
          // one '?'.
          if (j + 1 < sql.size() && sql[j + 1] == c) {
            j += 2;
            continue;
          }
          closed = true;
          ++j;
          break;
        }
        ++j;
      }
      // Without a closing quote there is no telling where the literal ends and the statement
      // resumes.
      if (!closed) return std::string(kWithheld);
      out.push_back('?');
      i = j;
    } else if (is_ascii_digit(c)) {
      // The character before is not looked at, so digits inside a name start a run as well: table2
      // becomes table?, and t1a.b becomes t?.
      std::size_t j = i;
      while (j < sql.size() && is_number_char(sql[j])) ++j;
      out.push_back('?');
      i = j;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  // Cutting comes last. Cutting the input first could end it inside a quote and withhold a
  // statement that can be shown.
  return std::string(core::text::truncate_chars(out, kShownChars));
}

namespace {

ToolResult<json::Value> db_list_history(CommandBusAdapter& adapter, const CallPolicy& policy, json::Value arguments) {
  static constexpr std::array<std::string_view, 2> kAllowed{"workspaceId", "limit"};
  OSTREL_TRY_ASSIGN(json::Value args, object_with_allowed_keys(arguments, kAllowed));
  if (const json::Value* ws = args.find("workspaceId");
      ws != nullptr && (!ws->is_string() || core::text::trim(ws->as_string()).empty()))
    return std::unexpected(invalid_fields());
  std::int64_t limit = 50;
  if (const json::Value* l = args.find("limit"); l != nullptr) {
    // Both a value that is not a number and one that as_i64 cannot give leave n empty and are
    // refused. Out-of-range values are refused too, not clamped as in db_list_tables.
    const auto n = l->is_number() ? l->as_i64() : std::nullopt;
    if (!n || *n < 1 || *n > 200) return std::unexpected(invalid_fields());
    limit = *n;
  }
  // The lookup uses the workspace of the policy evaluation; the workspaceId argument is only
  // checked for its form above. Without an evaluation the id is empty.
  const std::string workspace_id = policy.evaluation ? policy.evaluation->context.workspace_id : std::string();
  auto entries = adapter.list_db_history(workspace_id, limit);
  if (!entries) return std::unexpected(ToolCallError::from_adapter(entries.error()));
  json::Value history = json::Value::array();
  std::size_t kept = 0;
  for (const auto& e : *entries) {
    // Entries of another workspace are dropped before counting, so they do not use up the limit.
    if (e.workspace_id != workspace_id) continue;
    // The limit is enforced again on the answer: with limit 2 and three matching entries, the
    // third ends the loop.
    if (kept == static_cast<std::size_t>(limit)) break;
    ++kept;
    const std::string shown = sanitize::mask_text(safe_history_sql(e.sql));
    // An absent number becomes JSON null and its key stays, because the output schema requires
    // every key of an item.
    const auto integer = [](const std::optional<std::int64_t>& v) {
      return v ? json::Value(static_cast<long long>(*v)) : json::Value(nullptr);
    };
    json::Value item = json::Value::object();
    item.insert("id", e.id);
    item.insert("connectionId", e.connection_id ? json::Value(*e.connection_id) : json::Value(nullptr));
    item.insert("connectionName", ssh_risk::redact_command_display(e.connection_name));
    item.insert("sql", shown);
    // Any difference counts, including the cut at the end: SELECT 1 is shown as SELECT ? and
    // flagged.
    item.insert("sqlRedacted", shown != e.sql);
    item.insert("status", e.status);
    item.insert("rowCount", integer(e.row_count));
    item.insert("affectedRows", integer(e.affected_rows));
    item.insert("durationMs", integer(e.duration_ms));
    // Tells that the statement failed without passing on the error text.
    item.insert("hasError", e.error.has_value());
    item.insert("executedAt", e.executed_at);
    history.push_back(std::move(item));
  }
  json::Value out = json::Value::object();
  out.insert("count", static_cast<unsigned long long>(kept));
  out.insert("history", std::move(history));
  out.insert("source", "command-bus");
  out.insert("workspaceId", workspace_id);
  return out;
}

// Every listed property required, nothing else allowed.
json::Value closed_object(std::initializer_list<std::pair<std::string_view, json::Value>> properties) {
  // A key listed here becomes mandatory, so the handler has to insert it in every object it
  // returns, with null where there is no value.
  json::Value props = json::Value::object();
  json::Value required = json::Value::array();
  for (const auto& [k, v] : properties) {
    props.insert(std::string(k), v);
    required.push_back(k);
  }
  json::Value v = schema::typed("object");
  v.insert("properties", std::move(props));
  v.insert("required", std::move(required));
  v.insert("additionalProperties", false);
  return v;
}

json::Value nullable(std::string_view type) {
  json::Value v = json::Value::object();
  v.insert("type", json::Array{type, "null"});
  return v;
}

}  // namespace

std::vector<RegisteredTool> connection_management_tools() {
  using schema::typed;
  // Must name the same keys as the items built in db_list_history: the object is closed, so a
  // field added on one side alone breaks the match.
  json::Value item = closed_object({{"id", typed("string")},
                                    {"connectionId", nullable("string")},
                                    {"connectionName", typed("string")},
                                    {"sql", typed("string")},
                                    {"sqlRedacted", typed("boolean")},
                                    {"status", typed("string")},
                                    {"rowCount", nullable("integer")},
                                    {"affectedRows", nullable("integer")},
                                    {"durationMs", nullable("integer")},
                                    {"hasError", typed("boolean")},
                                    {"executedAt", typed("string")}});
  json::Value limit = typed("integer");
  // These three numbers repeat the bounds and the default that db_list_history applies itself;
  // change them together.
  limit.insert("minimum", 1);
  limit.insert("maximum", 200);
  limit.insert("default", 50);
  std::vector<RegisteredTool> tools;
  tools.push_back(RegisteredTool{
      .definition = {.name = "ostrel.db.list_history",
                     .title = "List Database Query History",
                     .description = "Lists workspace-scoped query history (default 50, maximum 200). SQL literals and "
                                    "quoted tokens are masked; statements with comments, dollar quoting or sensitive "
                                    "markers are withheld. Returns execution summaries, never raw errors or result "
                                    "rows.",
                     .input_schema = schema::object(
                         {{"workspaceId", schema::with(typed("string"), "minLength", 1)}, {"limit", limit}}),
                     .output_schema = closed_object({{"workspaceId", typed("string")},
                                                     {"count", schema::count()},
                                                     {"history", schema::array_of(item)},
                                                     {"source", schema::string_const("command-bus")}}),
                     .annotations = {.read_only = true, .destructive = false, .idempotent = true, .open_world = false}},
      .handler = db_list_history});
  return tools;
}

}  // namespace ostrel::mcp::tools
