// The engine's own SQL text: statement safety classification, identifier quoting per
// dialect, cleaning of catalog and schema names, and the filter, order and page statements
// of table browsing with the assembly of a browse result. Everything here is pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/models/database.hpp"
#include "ostrel/db/runtime_profile.hpp"

namespace ostrel::db::sql {

// ---------------------------------------------------------------- classification

// The verdict on one statement, from its safety words (script_parser::safety_words) read
// with the tokenizer of the syntax (the dialect and the session's settings); the keyword
// rules are the same for every dialect:
// - first word show: read; select: the SELECT INTO test, else read;
// - with, explain: the SELECT INTO test, else "schema-change" when a later word is one of
//   create alter drop truncate vacuum reindex grant revoke, else "mutation" when one is
//   insert update delete replace merge upsert (both with the EXPLAIN/WITH message), else read;
// - pragma: read only for a second word among the eight reading pragmas (table_info,
//   table_xinfo, index_list, index_info, index_xinfo, database_list, compile_options,
//   foreign_key_list) and no "=" anywhere, else unknown;
// - insert update delete replace: mutation; create alter drop truncate vacuum reindex:
//   schema-change; begin commit rollback: transaction-control; anything else, an empty
//   text and text the tokenizer cannot read: unknown.
// Every verdict but read requires confirmation and is not yet confirmed. Never fails.
core::models::DatabaseQuerySafety classify_query_for_dialect(std::string_view sql, SqlSyntax syntax);

// The SELECT ... INTO verdict of a safety-words text, when there is one: INTO as the last
// word or before a table name gives schema-change, before OUTFILE or DUMPFILE mutation; an
// INTO before an @variable is passed over.
std::optional<core::models::DatabaseQuerySafety> detect_select_into(std::string_view safety_words);

// classification "read", no confirmation needed, confirmed, no message.
core::models::DatabaseQuerySafety read_safety();

// ---------------------------------------------------------------- limits of one statement

// The time limit of one statement: 30,000 ms when absent, else the value clamped to
// 1,000 ... 300,000 ms.
std::chrono::milliseconds resolve_timeout(std::optional<std::uint64_t> timeout_ms);

// The row limit of one statement: 100 when absent, else the value clamped to 1 ... 1000.
std::uint32_t resolve_row_limit(std::optional<std::uint32_t> limit);

// ---------------------------------------------------------------- quoting

// The name between double quotes / backticks, the quote character doubled inside.
std::string quote_identifier(std::string_view name);
std::string quote_mysql_identifier(std::string_view name);
// schema.name with each part quoted; the schema is always written, empty or not.
std::string quote_qualified_identifier(std::string_view schema, std::string_view name);
std::string quote_mysql_qualified_identifier(std::string_view database, std::string_view name);

// The quoting of single-row edits: Postgres (double quotes, also used for SQLite) or Mysql
// (backticks).
enum class SqlDialect : std::uint8_t { Postgres, Mysql };
std::string quote_ident(SqlDialect dialect, std::string_view name);
// Without a schema the quoted name alone; with one (empty included) schema.name quoted.
std::string quote_qualified(SqlDialect dialect, std::optional<std::string_view> schema, std::string_view name);

// A catalog or schema name that chooses where statements run: none for an absent or blank
// value, else the trimmed text (a view of the input). A control character (U+0000 to U+001F,
// U+007F to U+009F) fails with Validation "database or schema name contains invalid
// characters".
core::Result<std::optional<std::string_view>> clean_identifier(std::optional<std::string_view> value);

// None for an absent or blank filter, else a copy of the trimmed text.
std::optional<std::string> normalize_filter(std::optional<std::string_view> value);

// ---------------------------------------------------------------- browse statements

// "(" + one condition per column joined with " OR " + ")":
// SQLite CAST("c" AS TEXT) LIKE ?, PostgreSQL CAST("c" AS TEXT) ILIKE $1 (one parameter
// for all), MySQL CAST(`c` AS CHAR) LIKE ?.
std::string sqlite_filter_where(const std::vector<std::string>& columns);
std::string postgres_filter_where(const std::vector<std::string>& columns);
std::string mysql_filter_where(const std::vector<std::string>& columns);

using QuoteFn = std::string (*)(std::string_view);
// "" for an absent or blank sort name; " ORDER BY <quoted> ASC|DESC" when the trimmed name
// equals a column name byte for byte; otherwise Validation "unknown sort column: <name>".
core::Result<std::string> order_by_clause(std::optional<std::string_view> sort, bool descending,
                                          const std::vector<std::string>& columns, QuoteFn quote);

// "SELECT * FROM <qualified>" + filter + order + " LIMIT n OFFSET m"; the clauses are
// inserted as given.
std::string postgres_browse_sql(std::string_view schema, std::string_view table, std::string_view filter,
                                std::string_view order, std::uint32_t fetch, std::uint32_t offset);
std::string mysql_browse_sql(std::string_view database, std::string_view table, std::string_view filter,
                             std::string_view order, std::uint32_t fetch, std::uint32_t offset);

// One browse page from the rows fetched (at most limit + 1 of them): rows past `limit`
// are dropped; with a counted total it is exact and hasMore is offset + limit < total;
// without one, an extra row means hasMore and an inexact offset + shown + 1, no rows
// beyond a first page give an inexact 0. durationMs counts whole milliseconds since
// `start`; the safety is the read verdict.
core::models::DatabaseBrowseResult browse_result(std::string_view table, std::string statement, std::uint32_t limit,
                                                 std::uint32_t offset, std::optional<std::uint64_t> total,
                                                 std::vector<core::models::DatabaseResultColumn> columns,
                                                 std::vector<core::models::DatabaseRow> rows,
                                                 std::chrono::steady_clock::time_point start);

// "PostgreSQL", "MySQL/MariaDB", "SQLite" for exactly "postgres", "mysql", "sqlite";
// "Database" otherwise.
std::string_view display_driver(std::string_view driver) noexcept;

}  // namespace ostrel::db::sql
