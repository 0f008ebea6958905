// What the database tools share: numeric argument readers, the adapter error as a tool
// error, the row budget, the safe connection summary, the SQL guards and the handlers that
// the family list binds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/json.hpp"
#include "ostrel/core/models/database.hpp"
#include "ostrel/mcp/registry.hpp"

namespace ostrel::mcp::tools::db_support {

inline constexpr std::string_view kSource = "command-bus";

// Absent: nothing. Not a number: "argument `key` must be a number". Not an unsigned integer
// that fits the type (negative, fraction, exponent, too large): "argument `key` must be a
// positive integer".
ToolResult<std::optional<std::uint64_t>> parse_optional_u64(const core::json::Value& arguments, std::string_view key);
ToolResult<std::optional<std::uint32_t>> parse_optional_u32(const core::json::Value& arguments, std::string_view key);
// Absent: the default; else the value clamped to 1..maximum.
ToolResult<std::uint32_t> parse_optional_limit(const core::json::Value& arguments, std::string_view key,
                                               std::uint32_t fallback, std::uint32_t maximum);

// The coded error of a failed adapter operation: its code and fixed message, with the
// details only when they are a non-empty object.
ToolCallError adapter_execution(CommandBusAdapterError error);

// The rows the answer keeps within `budget` bytes of compact JSON (at least the first row),
// and whether any were dropped.
struct KeptRows {
  std::vector<core::models::DatabaseRow> rows;
  bool truncated = false;
};
KeptRows truncate_query_rows(std::vector<core::models::DatabaseRow> rows, std::size_t budget);
inline constexpr std::size_t kRowBudget = 20480;
core::json::Value rows_json(const std::vector<core::models::DatabaseRow>& rows);
core::json::Value columns_json(const std::vector<core::models::DatabaseResultColumn>& columns);

// {database, databaseType, host, id, name, port, workspaceId}; nothing else of the record,
// the host as safe_connection_address shows it.
core::json::Value safe_connection_summary(const core::models::DatabaseConnection& connection);
// Its JSON Schema.
core::json::Value connection_summary_schema();

// ------------------------------------------------ SQL guards

struct SqlRisk {
  std::string classification;
  std::string code;
  std::string message;
  bool requires_confirmation = false;
};

// The text without the comments before its first word, trimmed.
std::string strip_leading_comments(std::string_view sql);
// READONLY_SQL_REJECTED unless the text is one read statement: the text checks first, then
// the SQL engine's splitter and classifier under every dialect it knows.
ToolResult<void> validate_readonly_sql(std::string_view sql);
// UNSUPPORTED_OPERATION when a ';' separates statements.
ToolResult<void> validate_single_statement_for_execute(std::string_view sql);
SqlRisk classify_sql_risk(std::string_view sql);
// The risk that decides a guarded confirmation: classify_sql_risk's when it asks for one;
// otherwise a statement that is not one plain read (validate_readonly_sql refuses it, which
// includes the engine's classification under every dialect) asks with the class the engine
// gives it, and a read that calls a function not known to be read-only asks with
// FUNCTION_CALL_SQL. Only a plain read of known functions needs no confirmation. With
// `judged_reads` (PostgreSQL, whose engine judges what the server resolves a read to call),
// a plain read asks for nothing here: the engine's verdict decides, as for query_readonly.
SqlRisk guarded_sql_risk(std::string_view sql, bool judged_reads = false);
// True when, under some dialect, the statement calls a function (a name, quoted or not,
// before "(") that is not on the list of functions known to only read, or the text cannot
// be read. Words that take a parenthesis without being calls (IN, AS, VALUES, OVER, type
// names in CAST ...) are not calls; a schema-qualified name other than pg_catalog's is.
bool calls_unknown_function(std::string_view sql);

// ------------------------------------------------ Ostrel's own files

// PERMISSION_DENIED when the driver is "sqlite" and the path (trimmed) is an SQLite URI
// ("file:"), or it or one of its -wal, -shm and -journal companions resolves (real path
// after symlinks; a file not yet there through its existing parent) into Ostrel's data
// folder (the resolved one and each profile's folder in the home directory), or is the
// database file itself under another name (a hard link). Also when the data folder cannot
// be resolved.
ToolResult<void> refuse_ostrel_sqlite_path(std::string_view driver, const std::optional<std::string>& sqlite_path);
// PERMISSION_DENIED when the text, read as SQLite reads it, holds ATTACH, VACUUM ... INTO
// or load_extension (a text SQLite cannot read is left to the engine).
ToolResult<void> refuse_sqlite_escape(std::string_view sql);
// refuse_sqlite_escape when the saved connection is an SQLite one; nothing for other
// drivers or a connection the listing does not show (the engine then reports it); a failed
// listing is its adapter error.
ToolResult<void> refuse_sqlite_escape_on(CommandBusAdapter& adapter, std::string_view workspace_id,
                                         std::string_view connection_id, std::string_view sql);
// True when a token of the (already lower-cased) text is exactly "where".
bool contains_where(std::string_view lowered);

// ------------------------------------------------ handlers

using Handler = ToolResult<core::json::Value>(CommandBusAdapter&, const CallPolicy&, core::json::Value);
Handler db_export_table;
Handler db_create_connection;
Handler db_list_connections;
Handler db_list_tables;
Handler db_describe_table;
Handler db_query_readonly;
Handler db_execute;
Handler db_explain;
Handler db_test_connection;

core::json::Value describe_table_output_schema();
// The arguments of db_create_connection.
core::json::Value create_connection_input_schema();

}  // namespace ostrel::mcp::tools::db_support
