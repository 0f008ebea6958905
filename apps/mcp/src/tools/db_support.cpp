/*
 * Parses numeric tool arguments, turns query results into JSON within a size budget, and judges
 * SQL text before it runs. The judging is layered: leading comments are stripped, the first word
 * gives a quick class, and the engine's splitter, classifier and tokenizer are then asked under
 * each dialect that the policy lists. guarded_sql_risk joins these layers, and later layers can
 * raise the risk that the first word suggested but never lower it. No state is kept between calls;
 * refusals travel back as coded errors.
 */
#include "tools/db_support.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "ostrel/core/text.hpp"
#include "ostrel/db/runtime_profile.hpp"
#include "ostrel/db/script_parser.hpp"
#include "ostrel/db/sql.hpp"
#include "ostrel/mcp/read_model.hpp"
#include "ostrel/mcp/sql_syntaxes.hpp"
#include "tools/record_fields.hpp"
#include "tools/schema.hpp"

namespace ostrel::mcp::tools::db_support {

namespace json = core::json;
namespace text = core::text;

namespace {

std::string quoted(std::string_view key) { return "`" + std::string(key) + "`"; }

ToolCallError not_a_number(std::string_view key) {
  return ToolCallError::invalid_arguments("argument " + quoted(key) + " must be a number");
}
ToolCallError not_positive(std::string_view key) {
  return ToolCallError::invalid_arguments("argument " + quoted(key) + " must be a positive integer");
}

}  // namespace

// An absent key is a success without a value, so callers can apply their own default. A key that
// is present must hold a number: a JSON null is refused, not treated as absent. Zero passes, and
// callers that need at least 1 clamp it.
ToolResult<std::optional<std::uint64_t>> parse_optional_u64(const json::Value& arguments, std::string_view key) {
  const json::Value* v = arguments.find(key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_number()) return std::unexpected(not_a_number(key));
  auto n = v->as_u64();
  if (!n) return std::unexpected(not_positive(key));
  return *n;
}

ToolResult<std::optional<std::uint32_t>> parse_optional_u32(const json::Value& arguments, std::string_view key) {
  OSTREL_TRY_ASSIGN(auto n, parse_optional_u64(arguments, key));
  if (!n) return std::nullopt;
  // Refused before the cast, which would wrap: 4294967296 would turn into 0.
  if (*n > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(not_positive(key));
  return static_cast<std::uint32_t>(*n);
}

// The fallback is returned as given, without clamping, so it should itself lie between 1 and
// maximum. The maximum must be at least 1, because std::clamp needs its lower bound not to exceed
// the upper one. With a maximum of 1000, 0 becomes 1 and 5000 becomes 1000.
ToolResult<std::uint32_t> parse_optional_limit(const json::Value& arguments, std::string_view key,
                                               std::uint32_t fallback, std::uint32_t maximum) {
  OSTREL_TRY_ASSIGN(auto n, parse_optional_u32(arguments, key));
  if (!n) return fallback;
  return std::clamp<std::uint32_t>(*n, 1, maximum);
}

ToolCallError adapter_execution(CommandBusAdapterError error) {
  // Details are passed on when they are an object with members; an empty object or any other value
  // is dropped, so the caller sees no hollow details field.
  if (error.details.is_object() && error.details.size() > 0)
    return ToolCallError::coded_with_details(std::move(error.code), std::move(error.message), std::move(error.details));
  return ToolCallError::coded(std::move(error.code), std::move(error.message));
}

json::Value rows_json(const std::vector<core::models::DatabaseRow>& rows) {
  json::Value out = json::Value::array();
  for (const auto& row : rows) {
    json::Value cells = json::Value::array();
    // A missing cell becomes null, which keeps it apart from an empty string and keeps the cells
    // lined up with the columns.
    for (const auto& cell : row) cells.push_back(cell ? json::Value(*cell) : json::Value(nullptr));
    out.push_back(std::move(cells));
  }
  return out;
}

json::Value columns_json(const std::vector<core::models::DatabaseResultColumn>& columns) {
  json::Value out = json::Value::array();
  for (const auto& c : columns) {
    json::Value column = json::Value::object();
    column.insert("dataType", c.data_type);
    column.insert("name", c.name);
    out.push_back(std::move(column));
  }
  return out;
}

// Keeps the longest run of leading rows whose serialized size fits the budget, and tells whether
// the cut was made.
KeptRows truncate_query_rows(std::vector<core::models::DatabaseRow> rows, std::size_t budget) {
  // Measures the exact text of the whole array first, so a result that fits is never cut by the
  // estimate below.
  if (json::to_string(rows_json(rows)).size() <= budget) return KeptRows{std::move(rows), false};
  // Starts with the two brackets of the outer array. Each row then adds its own length plus one
  // for a separator. With a budget of 20 and rows of 8 characters the total goes 11, 20, 29, so
  // two rows are kept.
  std::size_t total = 2;
  std::size_t kept = 0;
  for (const auto& row : rows) {
    json::Value one = json::Value::array();
    for (const auto& cell : row) one.push_back(cell ? json::Value(*cell) : json::Value(nullptr));
    total += json::to_string(one).size() + 1;
    // The first row stays even if it exceeds the budget alone, so the caller still gets some data;
    // the budget is therefore not a hard upper bound.
    if (total > budget && kept > 0) break;
    ++kept;
  }
  rows.resize(kept);
  return KeptRows{std::move(rows), true};
}

namespace {
using Connection = core::models::DatabaseConnection;
// The record's fields of the summary; the driver is its `databaseType`.
using SummaryFields = record_fields::Fields<&Connection::id, &Connection::name, &Connection::host, &Connection::port,
                                            &Connection::database, &Connection::workspace_id>;
}  // namespace

json::Value safe_connection_summary(const core::models::DatabaseConnection& c) {
  json::Value v = json::Value::object();
  v.insert("databaseType", c.driver);
  SummaryFields::write(c, v);
  // Has to follow the write above, which already puts the record's host under the same key; the
  // address passed through safe_connection_address is the one meant to stay.
  if (c.host) v.insert("host", safe_connection_address(*c.host));
  return v;
}

// The properties come from the same field list that writes the summary, so the two stay in step;
// databaseType is added by hand in both places. Host, port and database are left out of the
// required list.
json::Value connection_summary_schema() {
  json::Value props = SummaryFields::properties(record_fields::Nulls::Allowed);
  props.insert("databaseType", schema::typed("string"));
  json::Value s = schema::typed("object");
  s.insert("properties", std::move(props));
  s.insert("additionalProperties", false);
  s.insert("required", json::Array{"id", "name", "databaseType", "workspaceId"});
  return s;
}

// ---------------------------------------------------------------- SQL guards

namespace {

// The same code that the read tools give when the engine refuses a call, so a client handles both
// refusals alike.
constexpr std::string_view kReadonlyRejected = "READONLY_SQL_REJECTED";

ToolCallError readonly_rejected(std::string_view message) {
  return ToolCallError::coded(std::string(kReadonlyRejected), std::string(message));
}

// The first run of non-white-space characters, ASCII-lowercased.
std::string first_word(std::string_view s) {
  s = text::trim_start(s);
  std::size_t end = 0;
  while (end < s.size()) {
    const auto d = text::decode_front(s.substr(end));
    // White space alone ends the word, so SELECT(1) yields select(1), which matches none of the
    // word lists and is treated as unrecognized.
    if (d.valid && text::is_white_space(d.ch)) break;
    // Moves on by at least one byte, so the loop ends even if decoding reports a length of zero.
    end += d.length == 0 ? 1 : d.length;
  }
  return text::ascii_lower(s.substr(0, end));
}

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Every token (a run of ASCII letters, digits and '_'), ASCII-lowercased.
std::vector<std::string> tokens_of(std::string_view s) {
  // Knows nothing of quotes or comments: words inside a literal come out as tokens too.
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (!is_token_char(s[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && is_token_char(s[j])) ++j;
    out.push_back(text::ascii_lower(s.substr(i, j - i)));
    i = j;
  }
  return out;
}

// The stripped text without its trailing ';' run (stopped by any other character), end trimmed.
std::string_view without_trailing_semicolons(std::string_view s) {
  while (!s.empty() && s.back() == ';') s.remove_suffix(1);
  // Trimming follows the removal and is not repeated with it, so "SELECT 1;;" loses both
  // semicolons, while "SELECT 1; ;" keeps the first and is refused by the callers.
  return text::trim_end(s);
}

}  // namespace

std::string strip_leading_comments(std::string_view sql) {
  std::string_view s = sql;
  while (true) {
    s = text::trim(s);
    if (s.empty()) return {};
    if (s.starts_with("--")) {
      const std::size_t lf = s.find('\n');
      if (lf == std::string_view::npos) return {};
      s.remove_prefix(lf + 1);
    } else if (s.starts_with("/*")) {
      const std::size_t close = s.find("*/", 2);
      if (close == std::string_view::npos) return {};
      s.remove_prefix(close + 2);
    } else {
      return std::string(s);
    }
  }
}

// Goes from cheap text checks to the engine's own reading, and the first check that fails decides
// the message. Passing means that every check agreed; guarded_sql_risk uses the same function
// merely as a yes or no.
ToolResult<void> validate_readonly_sql(std::string_view sql) {
  const std::string_view trimmed = text::trim(sql);
  if (trimmed.empty()) return std::unexpected(readonly_rejected("SQL cannot be empty."));
  const std::string stripped = strip_leading_comments(trimmed);
  if (stripped.empty()) return std::unexpected(readonly_rejected("SQL cannot be empty after removing comments."));
  // A plain text search, so a semicolon inside a literal is refused as well: SELECT ';' does not
  // pass.
  if (without_trailing_semicolons(stripped).find(';') != std::string_view::npos)
    return std::unexpected(readonly_rejected("Only one SQL statement is allowed."));
  static constexpr std::string_view kNotRead =
      "Only read-only SQL is permitted (SELECT, WITH, SHOW, DESCRIBE, DESC, EXPLAIN).";
  const std::string word = first_word(stripped);
  if (word != "select" && word != "show" && word != "desc" && word != "describe" && word != "with" && word != "explain")
    return std::unexpected(readonly_rejected(kNotRead));
  // These two can carry another statement, as in WITH x AS (DELETE ...) SELECT or EXPLAIN ANALYZE
  // UPDATE, so the first word alone proves nothing.
  if (word == "with" || word == "explain") {
    static constexpr std::array<std::string_view, 14> kWrites{"insert",  "update",  "delete", "upsert",   "create",
                                                              "vacuum",  "merge",   "alter",  "truncate", "drop",
                                                              "replace", "reindex", "grant",  "revoke"};
    // Whole tokens are compared, so a column deleted_at passes, while the word delete is refused
    // even inside a literal.
    for (const auto& token : tokens_of(stripped))
      for (std::string_view w : kWrites)
        if (token == w)
          return std::unexpected(
              readonly_rejected("EXPLAIN/WITH statements that modify data or schema are not allowed in read-only "
                                "mode."));
  }
  // The text checks see words, not SQL: the engine's own reading must agree, in every
  // dialect, that this is one statement that only reads (no SELECT ... INTO, no writing
  // PRAGMA, nothing hidden behind a quote the text checks cannot see).
  for (const db::SqlSyntax& syntax : policy::every_sql_syntax()) {
    // Gets the text with its leading comments, so that each dialect decides for itself what is a
    // comment. A failed split is refused like a second statement.
    auto statements = db::script_parser::split_script(trimmed, syntax);
    if (!statements || statements->size() != 1)
      return std::unexpected(readonly_rejected("Only one SQL statement is allowed."));
    if (db::sql::classify_query_for_dialect(trimmed, syntax).classification != "read")
      return std::unexpected(readonly_rejected(kNotRead));
  }
  return {};
}

// Checks just the number of statements, by text: INSERT INTO t VALUES ('a;b') is refused too.
// Empty text passes here and is classified as unknown afterwards, which asks for confirmation
// under guarded.
ToolResult<void> validate_single_statement_for_execute(std::string_view sql) {
  const std::string stripped = strip_leading_comments(sql);
  if (without_trailing_semicolons(stripped).find(';') != std::string_view::npos)
    return std::unexpected(ToolCallError::coded("UNSUPPORTED_OPERATION",
                                                "db_execute accepts exactly one SQL statement; split multi-statement "
                                                "SQL into separate confirmed calls."));
  return {};
}

bool contains_where(std::string_view lowered) {
  // Compares whole tokens, so a column named where_id does not count as a condition.
  for (const auto& token : tokens_of(lowered))
    if (token == "where") return true;
  return false;
}

// A first opinion from the first word alone. A result without confirmation is not final:
// guarded_sql_risk goes on to check it against the engine's reading.
SqlRisk classify_sql_risk(std::string_view sql) {
  const std::string stripped = strip_leading_comments(sql);
  const std::string word = first_word(stripped);
  auto is = [&](std::initializer_list<std::string_view> words) {
    for (std::string_view w : words)
      if (word == w) return true;
    return false;
  };
  // WITH and EXPLAIN are taken as reads at this point even if they wrap a write;
  // validate_readonly_sql looks inside them later.
  if (is({"select", "with", "show", "desc", "describe", "explain", "pragma"}))
    return {"read", "READ_SQL", "Read-only SQL.", false};
  if (is({"create", "vacuum", "reindex"})) return {"schema-change", "SCHEMA_SQL", "Schema-changing SQL.", false};
  if (word == "alter") return {"schema-change", "ALTER_SQL", "ALTER changes table or database structure.", true};
  if (word == "truncate") return {"schema-change", "TRUNCATE_SQL", "TRUNCATE can delete all rows in a table.", true};
  if (word == "drop") return {"schema-change", "DROP_SQL", "DROP can remove schema objects or databases.", true};
  // DELETE FROM t asks at once under its own code, while DELETE FROM t WHERE id = 1 leaves here as
  // an ordinary mutation.
  if (word == "delete" || word == "update") {
    if (contains_where(text::ascii_lower(stripped))) return {"mutation", "MUTATION_SQL", "Data mutation SQL.", false};
    if (word == "delete")
      return {"mutation", "DELETE_WITHOUT_WHERE", "DELETE without WHERE is dangerous and may affect an entire table.",
              true};
    return {"mutation", "UPDATE_WITHOUT_WHERE", "UPDATE without WHERE is dangerous and may affect an entire table.",
            true};
  }
  if (is({"insert", "replace"})) return {"mutation", "MUTATION_SQL", "Data mutation SQL.", false};
  // Words not listed above, and empty text, end here and ask, so a new statement kind is not let
  // through by default.
  return {"unknown", "UNKNOWN_SQL", "Unrecognized SQL statement type requires confirmation before execution.", true};
}

namespace {

// Functions that only compute from their arguments or read, space-separated; a call of any
// other name may write (a user function, nextval, set_config, lo_import, load_extension ...).
constexpr std::string_view kReadOnlyFunctions =
    "abs acos age array_agg array_length array_position array_to_string ascii asin atan atan2 avg "
    "bit_length bool_and bool_or btrim cardinality cast cbrt ceil ceiling char char_length "
    "character_length chr coalesce concat concat_ws cos count cume_dist current_date current_setting "
    "current_time current_timestamp date date_add date_format date_part date_sub date_trunc datediff "
    "datetime day dayofmonth dayofweek dayofyear degrees dense_rank every exp extract first_value floor "
    "format generate_series greatest group_concat hex hour if ifnull iif initcap instr isnull json_agg "
    "json_array json_array_length json_build_array json_build_object json_each json_extract "
    "json_extract_path json_extract_path_text json_group_array json_group_object json_object json_tree "
    "json_type json_valid jsonb_agg jsonb_build_array jsonb_build_object jsonb_extract_path "
    "jsonb_extract_path_text julianday lag last_value lead least left length ln localtime localtimestamp "
    "log log10 log2 lower lpad ltrim max md5 min minute mod month now nth_value ntile nullif "
    "octet_length percent_rank pi position pow power printf quote radians random rank regexp_like "
    "regexp_match regexp_matches regexp_replace regexp_split_to_array repeat replace reverse right round "
    "row_number row_to_json rpad rtrim second sign sin split_part sqlite_version sqrt stddev stddev_pop "
    "stddev_samp str_to_date strftime string_agg string_to_array strpos substr substring sum tan time "
    "timestamp to_char to_date to_json to_jsonb to_number to_timestamp total trim trunc typeof unhex "
    "unicode unixepoch unnest upper var_pop var_samp variance version week year";

// Words that a parenthesis follows without a call: clauses, operators and type names.
constexpr std::string_view kNotCalls =
    "all and any array as between binary by case character decimal distinct double else except exists "
    "explain filter float from group having in intersect interval is join lateral like limit "
    "materialized not nchar numeric nvarchar offset on or order over partition precision returning row "
    "select set some then union using values varbinary varchar when where within";

// True when `word` is one of the space-separated words of `list`.
bool listed(std::string_view list, std::string_view word) {
  // A hit inside a longer word does not count, so the search resumes one character later: sin is
  // first found within asin, skipped, and then found as a word of its own.
  for (std::size_t at = list.find(word); at != std::string_view::npos; at = list.find(word, at + 1)) {
    const bool starts = at == 0 || list[at - 1] == ' ';
    const bool ends = at + word.size() == list.size() || list[at + word.size()] == ' ';
    if (starts && ends) return true;
  }
  return false;
}

// Looks for a word directly followed by an opening parenthesis, remembering the two tokens before
// the current one. The answer is true as soon as one such word is neither a listed function nor a
// listed keyword.
bool calls_unknown_function_in(std::string_view sql, db::SqlSyntax syntax) {
  auto tokens = db::script_parser::tokens(sql, syntax);
  // Text that cannot be split into tokens cannot be cleared, so it counts as calling something
  // unknown.
  if (!tokens) return true;
  const db::SqlToken* before_previous = nullptr;
  const db::SqlToken* previous = nullptr;
  for (const db::SqlToken& token : *tokens) {
    // Skipped before the two pointers move, so that trivia between a name and its parenthesis does
    // not hide the call.
    if (token.is_trivia()) continue;
    if (token.kind == db::SqlTokenKind::LeftParen && previous != nullptr && previous->kind == db::SqlTokenKind::Word) {
      const std::string name = text::ascii_lower(previous->value);
      const bool qualified = before_previous != nullptr && before_previous->kind == db::SqlTokenKind::Period;
      // A name after a period is not looked up: my_schema.lower( may be a user function that
      // merely shares the name of a listed one.
      if (qualified) return true;
      // Quoting turns a keyword into an ordinary name, so a quoted "values" before a parenthesis
      // is checked as a function.
      if (previous->quote == db::SqlQuoteStyle::None && listed(kNotCalls, name)) {
        // not a call
      } else if (!listed(kReadOnlyFunctions, name)) {
        return true;
      }
    }
    before_previous = previous;
    previous = &token;
  }
  return false;
}

// Maps the engine's class to the codes that classify_sql_risk uses; a class without a code of its
// own becomes UNKNOWN_SQL.
std::string_view code_of_class(std::string_view classification) {
  if (classification == "mutation") return "MUTATION_SQL";
  if (classification == "schema-change") return "SCHEMA_SQL";
  return "UNKNOWN_SQL";
}

}  // namespace

// One dialect that sees an unknown call is enough, because the text is judged without knowing
// which dialect will run it.
bool calls_unknown_function(std::string_view sql) {
  for (const db::SqlSyntax& syntax : policy::every_sql_syntax())
    if (calls_unknown_function_in(sql, syntax)) return true;
  return false;
}

// Set judged_reads when the engine will itself check what a read calls; db_execute does so for
// PostgreSQL outside a dry run. The check by function name is then left out, and the engine's
// refusal asks instead.
SqlRisk guarded_sql_risk(std::string_view sql, bool judged_reads) {
  SqlRisk risk = classify_sql_risk(sql);
  // Returns early to keep the specific code and message, such as DROP_SQL.
  if (risk.requires_confirmation) return risk;
  if (!validate_readonly_sql(sql)) {
    // The first word is not the whole story: the engine's reading, under the dialect that
    // finds more than a read, says what the statement does.
    for (const db::SqlSyntax& syntax : policy::every_sql_syntax()) {
      // The first dialect that sees more than a read supplies the class and message, but only
      // where the first word had said read; otherwise the first word's class stands.
      core::models::DatabaseQuerySafety safety = db::sql::classify_query_for_dialect(sql, syntax);
      if (safety.classification == "read") continue;
      if (risk.classification == "read")
        return {safety.classification, std::string(code_of_class(safety.classification)),
                safety.message.value_or(risk.message), true};
      break;
    }
    // Reached when each dialect calls it a read but the text checks refused it, as can happen with
    // SELECT ';'.
    if (risk.classification == "read")
      return {"unknown", "UNKNOWN_SQL", "Unrecognized SQL statement type requires confirmation before execution.",
              true};
    // INSERT INTO t VALUES (1) arrives here: its class and code stay as they were, and only the
    // need to confirm is added.
    risk.requires_confirmation = true;
    return risk;
  }
  // Applies to statements that passed as reads: SELECT nextval('s') asks because nextval is not in
  // the list, while SELECT count(*) FROM t goes on without asking.
  if (!judged_reads && calls_unknown_function(sql))
    return {"read", "FUNCTION_CALL_SQL",
            "This statement calls a function that is not known to be read-only; it may "
            "change data.",
            true};
  return risk;
}

}  // namespace ostrel::mcp::tools::db_support
