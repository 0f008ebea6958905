// Database records: saved connections and their stored configuration text, queries and
// scripts with their results, schema metadata and table pages (with the mapping of column
// catalogue rows), table exports and row edits, query history and saved SQL.
//
// Writers (`to_json`) keep the declared field order: print them with json::to_string /
// to_json_text for the compact text, or call .sorted() for the in-memory value form.
// Readers (`from_json`) take a JSON object (json::read_as, core::from_value). Row readers
// (`T::from_row`) read a row of the local database by column name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/json_result.hpp"
#include "ostrel/core/models/record_io.hpp"
#include "ostrel/core/models/shared_fields.hpp"
#include "ostrel/core/record_row.hpp"

namespace ostrel::core::models {

// ---------------------------------------------------------------- connections

// A saved database connection, built from the joined `connections` /
// `database_connections` rows. Never carries the password.
struct DatabaseConnection {
#define OSTREL_ENTITY_MEMBERS reply
#include "ostrel/core/entities/database_connection.def"

  friend bool operator==(const DatabaseConnection&, const DatabaseConnection&) = default;
};
#define OSTREL_ENTITY_DESCRIPTION reply, DatabaseConnection, "DatabaseConnection", record::Forms::Write
#include "ostrel/core/entities/database_connection.def"

// What a saved connection reaches: {database, driver, host, port, sqlitePath, username},
// absent values as null. A confirmation is bound to it.
json::Value connection_target(const DatabaseConnection& connection);

// The argument of a connection save or test; the password travels separately.
// The read-only flag defaults to false; null is refused.
struct DatabaseConnectionInput {
#define OSTREL_ENTITY_MEMBERS input
#include "ostrel/core/entities/database_connection.def"

  friend bool operator==(const DatabaseConnectionInput&, const DatabaseConnectionInput&) = default;
};
// Written with every key, absent values as null.
#define OSTREL_ENTITY_THEN .page_input()
#define OSTREL_ENTITY_DESCRIPTION input, DatabaseConnectionInput, "DatabaseConnectionInput", record::Forms::Json
#include "ostrel/core/entities/database_connection.def"

struct DatabaseTestResult {
  bool ok = false;
  std::string message;
  std::optional<std::string> server_version;  // written as null when absent
  std::optional<std::string> protocol;  // left out when absent
  std::optional<std::string> detected_server;  // left out when absent
};
constexpr auto record_description(std::type_identity<DatabaseTestResult>) {
  using R = DatabaseTestResult;
  using record::field;
  return record::describe<R>("DatabaseTestResult", record::Forms::Write, field("ok", &R::ok),
                             field("message", &R::message), field("serverVersion", &R::server_version),
                             field("protocol", &R::protocol).left_out_when_absent(),
                             field("detectedServer", &R::detected_server).left_out_when_absent());
}

// The stored text of `database_connections.config_json`.
struct DatabaseConnectionConfig {
#define OSTREL_ENTITY_MEMBERS config
#include "ostrel/core/entities/database_connection.def"

  friend bool operator==(const DatabaseConnectionConfig&, const DatabaseConnectionConfig&) = default;
};
#define OSTREL_ENTITY_DESCRIPTION config, DatabaseConnectionConfig, "DatabaseConnectionConfig", record::Forms::Read
#include "ostrel/core/entities/database_connection.def"
// Compact text; absent values are left out ("{}" when none is set).
std::string to_config_text(const DatabaseConnectionConfig& v);
// Reads the stored text: one JSON value, only white space after it; a key given twice fails.
json::ReadResult<DatabaseConnectionConfig> database_connection_config_from_text(std::string_view text);

// ---------------------------------------------------------------- queries and scripts

// The table an input names, in the order its readers take the keys.
template <class R>
constexpr auto table_target_fields() {
  using record::field;
  return record::fields(field("workspaceId", &R::workspace_id), field("connectionId", &R::connection_id),
                        field("catalog", &R::catalog), field("schema", &R::schema), field("tableName", &R::table_name));
}

struct DatabaseQueryInput {
  std::string workspace_id;
  std::string connection_id;
  std::string sql;
  std::optional<std::uint32_t> limit;
  std::optional<bool> confirm_mutation;  // absent, false and true differ
  std::optional<std::string> catalog;
  std::optional<std::string> schema;
  std::optional<std::uint64_t> timeout_ms;
  // Set by a caller whose confirmation was given for the database the connection reached
  // then (connection_target): the statement runs only while the saved connection still
  // reaches it, else RowConflict. Not part of the wire form.
  std::optional<json::Value> expected_target;

  friend bool operator==(const DatabaseQueryInput&, const DatabaseQueryInput&) = default;
};
constexpr auto record_description(std::type_identity<DatabaseQueryInput>) {
  using R = DatabaseQueryInput;
  using record::field;
  return record::describe<R>(
             "DatabaseQueryInput", record::Forms::Read, field("workspaceId", &R::workspace_id),
             field("connectionId", &R::connection_id), field("sql", &R::sql), field("limit", &R::limit).page("number"),
             field("confirmMutation", &R::confirm_mutation).page("boolean"), field("catalog", &R::catalog),
             field("schema", &R::schema), field("timeoutMs", &R::timeout_ms).page("number"))
      .page_as("QueryInput")
      .page_input();
}

// A script run: the query keys stand at the top level beside runId, cursorOffset and
// explain. runId is checked before the query keys are read.
struct DatabaseScriptInput {
  DatabaseQueryInput query;
  std::string run_id;
  std::optional<std::uint64_t> cursor_offset;
  bool explain = false;  // defaults to false; null is refused

  friend bool operator==(const DatabaseScriptInput&, const DatabaseScriptInput&) = default;
};
json::ReadStatus from_json(const json::Value& v, DatabaseScriptInput& out);
// The page's interface only.
constexpr auto record_description(std::type_identity<DatabaseScriptInput>) {
  using R = DatabaseScriptInput;
  using record::field;
  return record::describe<R>("DatabaseScriptInput", record::Forms::None, field("runId", &R::run_id),
                             field("cursorOffset", &R::cursor_offset).page("number"),
                             field("explain", &R::explain).optional_on_page())
      .page_as("ScriptInput")
      .page_extends<DatabaseQueryInput>()
      .page_input();
}

struct DatabaseResultColumn {
  std::string name;
  std::string data_type;

  friend bool operator==(const DatabaseResultColumn&, const DatabaseResultColumn&) = default;
};
constexpr auto record_description(std::type_identity<DatabaseResultColumn>) {
  using R = DatabaseResultColumn;
  using record::field;
  return record::describe<R>("DatabaseResultColumn", record::Forms::Write, field("name", &R::name),
                             field("dataType", &R::data_type))
      .page_as("ResultColumn");
}

struct DatabaseQuerySafety {
  std::string classification;  // "read", "mutation", "schema-change", "transaction-control", "unknown"
  bool requires_confirmation = false;
  bool confirmed = false;
  std::optional<std::string> message;

  friend bool operator==(const DatabaseQuerySafety&, const DatabaseQuerySafety&) = default;
};
constexpr auto record_description(std::type_identity<DatabaseQuerySafety>) {
  using R = DatabaseQuerySafety;
  using record::field;
  return record::describe<R>("DatabaseQuerySafety", record::Forms::Write, field("classification", &R::classification),
                             field("requiresConfirmation", &R::requires_confirmation),
                             field("confirmed", &R::confirmed), field("message", &R::message).optional_on_page())
      .page_as("QuerySafety");
}

// A cell is its value rendered as text, or nullopt for SQL NULL.
using DatabaseRow = std::vector<std::optional<std::string>>;

struct DatabaseQueryResult {
  std::vector<DatabaseResultColumn> columns;
  std::vector<DatabaseRow> rows;
  std::uint64_t affected_rows = 0;
  std::uint64_t duration_ms = 0;
  DatabaseQuerySafety safety;

  friend bool operator==(const DatabaseQueryResult&, const DatabaseQueryResult&) = default;
};
constexpr auto record_description(std::type_identity<DatabaseQueryResult>) {
  using R = DatabaseQueryResult;
  using record::field;
  return record::describe<R>("DatabaseQueryResult", record::Forms::Write, field("columns", &R::columns),
                             field("rows", &R::rows).page("Cell[][]"), field("affectedRows", &R::affected_rows),
                             field("durationMs", &R::duration_ms), field("safety", &R::safety))
      .page_as("QueryResult");
}

struct DatabaseStatementResult {
  std::optional<std::string> catalog;
  std::uint64_t index = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string sql;
  std::string status;  // "success" or "failed"
  std::optional<DatabaseQueryResult> result;
  std::optional<json::Value> error;  // the serialized AppError of a failed statement

  friend bool operator==(const DatabaseStatementResult&, const DatabaseStatementResult&) = default;
};
constexpr auto record_description(std::type_identity<DatabaseStatementResult>) {
  using R = DatabaseStatementResult;
  using record::field;
  return record::describe<R>(
             "DatabaseStatementResult", record::Forms::Write, field("catalog", &R::catalog), field("index", &R::index),
             field("start", &R::start), field("end", &R::end), field("sql", &R::sql),
             field("status", &R::status).page(R"("success" | "failed" | "skipped")"), field("result", &R::result),
             field("error", &R::error).page("{ code: string; message: string } | null"))
      .page_as("StatementResult");
}

struct DatabaseScriptResult {
  std::vector<DatabaseStatementResult> statements;
  bool stopped = false;
  std::vector<std::string> warnings;

  friend bool operator==(const DatabaseScriptResult&, const DatabaseScriptResult&) = default;
};
constexpr auto record_description(std::type_identity<DatabaseScriptResult>) {
  using R = DatabaseScriptResult;
  using record::field;
  return record::describe<R>("DatabaseScriptResult", record::Forms::Write, field("statements", &R::statements),
                             field("stopped", &R::stopped), field("warnings", &R::warnings))
      .page_as("ScriptResult");
}

// ---------------------------------------------------------------- schema metadata and browsing

struct DatabaseTableColumn {
  std::string name;
  std::string data_type;
  bool nullable = true;
  bool primary_key = false;
  std::optional<std::string> default_value;
  bool generated = false;
  bool auto_increment = false;

  friend bool operator==(const DatabaseTableColumn&, const DatabaseTableColumn&) = default;
};
constexpr auto record_description(std::type_identity<DatabaseTableColumn>) {
  using R = DatabaseTableColumn;
  using record::field;
  return record::describe<R>("DatabaseTableColumn", record::Forms::Write, field("name", &R::name),
                             field("dataType", &R::data_type), field("nullable", &R::nullable),
                             field("primaryKey", &R::primary_key), field("defaultValue", &R::default_value),
                             field("generated", &R::generated), field("autoIncrement", &R::auto_increment))
      .page_as("TableColumn");
}

// The fields a table and its structure share, in their order.
template <class R>
constexpr auto table_fields() {
  using record::field;
  return record::fields(field("catalog", &R::catalog), field("schema", &R::schema), field("name", &R::name),
                        field("kind", &R::kind), field("columns", &R::columns));
}

struct DatabaseTable {
  std::optional<std::string> catalog;
  std::optional<std::string> schema;
  std::string name;
  std::string kind;  // "table" or "view"
  std::vector<DatabaseTableColumn> columns;

  friend bool operator==(const DatabaseTable&, const DatabaseTable&) = default;
};
constexpr auto record_description(std::type_identity<DatabaseTable>) {
  using R = DatabaseTable;
  using record::field;
  return record::describe<R>("DatabaseTable", record::Forms::Write, field("catalog", &R::catalog),
                             field("schema", &R::schema), field("name", &R::name),
                             field("kind", &R::kind).page("\"table\" | \"view\""), field("columns", &R::columns));
}

struct DatabaseIndex {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
  bool primary = false;

  friend bool operator==(const DatabaseIndex&, const DatabaseIndex&) = default;
};
constexpr auto record_description(std::type_identity<DatabaseIndex>) {
  using R = DatabaseIndex;
  using record::field;
  return record::describe<R>("DatabaseIndex", record::Forms::Write, field("name", &R::name),
                             field("columns", &R::columns), field("unique", &R::unique), field("primary", &R::primary))
      .page_inline();
}

struct DatabaseForeignKey {
  std::string name;
  std::vector<std::string> columns;
  std::string referenced_table;
  std::vector<std::string> referenced_columns;

  friend bool operator==(const DatabaseForeignKey&, const DatabaseForeignKey&) = default;
};
constexpr auto record_description(std::type_identity<DatabaseForeignKey>) {
  using R = DatabaseForeignKey;
  using record::field;
  return record::describe<R>("DatabaseForeignKey", record::Forms::Write, field("name", &R::name),
                             field("columns", &R::columns), field("referencedTable", &R::referenced_table),
                             field("referencedColumns", &R::referenced_columns))
      .page_inline();
}

struct DatabaseMetadataCapabilities {
  bool indexes = false;
  bool foreign_keys = false;
  bool ddl = false;

  friend bool operator==(const DatabaseMetadataCapabilities&, const DatabaseMetadataCapabilities&) = default;
};
constexpr auto record_description(std::type_identity<DatabaseMetadataCapabilities>) {
  using R = DatabaseMetadataCapabilities;
  using record::field;
  return record::describe<R>("DatabaseMetadataCapabilities", record::Forms::Write, field("indexes", &R::indexes),
                             field("foreignKeys", &R::foreign_keys), field("ddl", &R::ddl))
      .page_inline();
}

struct DatabaseTableStructure {
  std::optional<std::string> catalog;
  std::optional<std::string> schema;
  std::string name;
  std::string kind;
  std::vector<DatabaseTableColumn> columns;
  std::vector<DatabaseIndex> indexes;
  std::vector<DatabaseForeignKey> foreign_keys;
  std::optional<std::string> ddl;
  DatabaseMetadataCapabilities capabilities;

  friend bool operator==(const DatabaseTableStructure&, const DatabaseTableStructure&) = default;
};
constexpr auto record_description(std::type_identity<DatabaseTableStructure>) {
  using R = DatabaseTableStructure;
  using record::field;
  return record::describe<R>("DatabaseTableStructure", record::Forms::Write, table_fields<R>(),
                             field("indexes", &R::indexes), field("foreignKeys", &R::foreign_keys),
                             field("ddl", &R::ddl), field("capabilities", &R::capabilities))
      .page_as("TableStructure");
}

struct DatabaseSchema {
  std::string connection_id;
  std::vector<DatabaseTable> tables;

  friend bool operator==(const DatabaseSchema&, const DatabaseSchema&) = default;
};
constexpr auto record_description(std::type_identity<DatabaseSchema>) {
  using R = DatabaseSchema;
  using record::field;
  return record::describe<R>("DatabaseSchema", record::Forms::Write, field("connectionId", &R::connection_id),
                             field("tables", &R::tables));
}

struct DatabaseTableStructureInput {
  std::string workspace_id;
  std::string connection_id;
  std::optional<std::string> catalog;
  std::optional<std::string> schema;
  std::string table_name;

  friend bool operator==(const DatabaseTableStructureInput&, const DatabaseTableStructureInput&) = default;
};
constexpr auto record_description(std::type_identity<DatabaseTableStructureInput>) {
  using R = DatabaseTableStructureInput;
  using record::field;
  return record::describe<R>("DatabaseTableStructureInput", record::Forms::Read, table_target_fields<R>())
      .page_as("TableRef")
      .page_input();
}

// The request for one page of a table. `filter` is an SQL condition as the user wrote it;
// the engine decides how it may be used.
struct DatabaseBrowseInput {
  std::optional<bool> include_total;  // absent differs from false
  std::string workspace_id;
  std::string connection_id;
  std::optional<std::string> catalog;
  std::optional<std::string> schema;
  std::string table_name;
  std::optional<std::uint32_t> limit;
  std::optional<std::uint32_t> offset;
  std::optional<std::string> order_by;
  bool order_descending = false;  // defaults to false; null is refused
  std::optional<std::string> filter;
  std::optional<std::uint64_t> timeout_ms;

  friend bool operator==(const DatabaseBrowseInput&, const DatabaseBrowseInput&) = default;
};
constexpr auto record_description(std::type_identity<DatabaseBrowseInput>) {
  using R = DatabaseBrowseInput;
  using record::field;
  return record::describe<R>("DatabaseBrowseInput", record::Forms::Read,
                             field("includeTotal", &R::include_total).page("boolean"), table_target_fields<R>(),
                             field("limit", &R::limit).page("number"), field("offset", &R::offset).page("number"),
                             field("orderBy", &R::order_by), field("orderDescending", &R::order_descending).defaulted(),
                             field("filter", &R::filter), field("timeoutMs", &R::timeout_ms).not_on_page())
      .page_as("BrowseInput")
      .page_extends<DatabaseTableStructureInput>()
      .page_input();
}

struct DatabaseBrowseResult {
  bool total_rows_exact = false;
  bool has_more = false;
  std::string table_name;
  std::string sql;
  std::uint32_t limit = 0;
  std::uint32_t offset = 0;
  std::uint64_t total_rows = 0;
  bool read_only = true;  // a browsed page is always read-only
  DatabaseQueryResult result;

  friend bool operator==(const DatabaseBrowseResult&, const DatabaseBrowseResult&) = default;
};
constexpr auto record_description(std::type_identity<DatabaseBrowseResult>) {
  using R = DatabaseBrowseResult;
  using record::field;
  return record::describe<R>("DatabaseBrowseResult", record::Forms::Write,
                             field("totalRowsExact", &R::total_rows_exact), field("hasMore", &R::has_more),
                             field("tableName", &R::table_name), field("sql", &R::sql), field("limit", &R::limit),
                             field("offset", &R::offset), field("totalRows", &R::total_rows),
                             field("readOnly", &R::read_only), field("result", &R::result))
      .page_as("BrowseResult");
}

// ---------------------------------------------------------------- column catalogue rows

// The catalogue variant of an openGauss server (its column query reads pg_attrdef).
inline constexpr std::uint8_t kPostgresCatalogVariantOpenGauss = 2;

// True when the default starts with "nextval("; otherwise, for the openGauss variant, when
// the default is exactly "AUTO_INCREMENT"; for other variants, when an identity generation
// is present.
bool postgres_column_auto_increment(std::uint8_t catalog_variant, const std::optional<std::string>& column_default,
                                    const std::optional<std::string>& identity_generation);

// The values of one row of a PostgreSQL-family column query.
struct PostgresColumnRow {
  std::string column_name;
  std::string data_type;
  std::string is_nullable;
  std::optional<std::string> column_default;
  std::string is_generated;
  std::optional<std::string> identity_generation;
  bool primary_key = false;
};
constexpr auto record_description(std::type_identity<PostgresColumnRow>) {
  using R = PostgresColumnRow;
  using record::field;
  return record::describe<R>("PostgresColumnRow", record::Forms::Row, field("column_name", &R::column_name),
                             field("data_type", &R::data_type), field("is_nullable", &R::is_nullable),
                             field("column_default", &R::column_default), field("is_generated", &R::is_generated),
                             field("identity_generation", &R::identity_generation),
                             field("primary_key", &R::primary_key));
}
DatabaseTableColumn postgres_table_column(const PostgresColumnRow& row, std::uint8_t catalog_variant);

// The values of one row of SQLite's PRAGMA table_xinfo.
struct SqliteColumnRow {
  std::string name;
  std::string type;
  std::int64_t notnull = 0;
  std::int64_t pk = 0;
  std::optional<std::string> dflt_value;
  std::int64_t hidden = 0;
};
constexpr auto record_description(std::type_identity<SqliteColumnRow>) {
  using R = SqliteColumnRow;
  using record::field;
  return record::describe<R>("SqliteColumnRow", record::Forms::Row, field("name", &R::name), field("type", &R::type),
                             field("notnull", &R::notnull), field("pk", &R::pk), field("dflt_value", &R::dflt_value),
                             field("hidden", &R::hidden));
}
DatabaseTableColumn sqlite_table_column(const SqliteColumnRow& row);

// The column mappers over a table's catalogue rows. `RowT` reads columns by name
// (text, opt_text, i64, boolean, each returning Result; sqlite::Row is one). The first
// column that is missing or does not decode ends the mapping with its Database error.
template <class CatalogRow, class RowT, class Map>
Result<std::vector<DatabaseTableColumn>> table_columns_from_rows(const std::vector<RowT>& rows, Map to_column) {
  OSTREL_TRY_ASSIGN(std::vector<CatalogRow> read, record::read_rows<CatalogRow>(rows));
  std::vector<DatabaseTableColumn> out;
  out.reserve(read.size());
  for (const CatalogRow& r : read) out.push_back(to_column(r));
  return out;
}

template <class RowT>
Result<std::vector<DatabaseTableColumn>> postgres_columns_from_rows(const std::vector<RowT>& rows,
                                                                    std::uint8_t catalog_variant) {
  return table_columns_from_rows<PostgresColumnRow>(
      rows, [&](const PostgresColumnRow& r) { return postgres_table_column(r, catalog_variant); });
}

template <class RowT>
Result<std::vector<DatabaseTableColumn>> sqlite_columns_from_rows(const std::vector<RowT>& rows) {
  return table_columns_from_rows<SqliteColumnRow>(rows, sqlite_table_column);
}

// ---------------------------------------------------------------- exports and row edits

enum class DatabaseExportContent : std::uint8_t { Structure, Data, StructureAndData };
enum class DatabaseExportFormat : std::uint8_t { Sql, Csv, Json };
enum class DatabaseExportFilterOp : std::uint8_t { Eq, In };
enum class DatabaseCellValueMode : std::uint8_t { Value, Null, Default };

// Wire names: "structure", "data", "structure-and-data"; "sql", "csv", "json"; "eq", "in";
// "value", "null", "default".
std::string_view wire_name(DatabaseExportContent v) noexcept;
std::string_view wire_name(DatabaseExportFormat v) noexcept;
std::string_view wire_name(DatabaseExportFilterOp v) noexcept;
std::string_view wire_name(DatabaseCellValueMode v) noexcept;
json::Value to_json(DatabaseExportContent v);
json::Value to_json(DatabaseExportFormat v);
json::Value to_json(DatabaseExportFilterOp v);
json::Value to_json(DatabaseCellValueMode v);
json::ReadStatus from_json(const json::Value& v, DatabaseExportContent& out);
json::ReadStatus from_json(const json::Value& v, DatabaseExportFormat& out);
json::ReadStatus from_json(const json::Value& v, DatabaseExportFilterOp& out);
json::ReadStatus from_json(const json::Value& v, DatabaseCellValueMode& out);

struct DatabaseExportFilter {
  std::string column;
  DatabaseExportFilterOp op = DatabaseExportFilterOp::Eq;
  std::vector<std::optional<std::string>> values;  // nullopt for a JSON null

  friend bool operator==(const DatabaseExportFilter&, const DatabaseExportFilter&) = default;
};
constexpr auto record_description(std::type_identity<DatabaseExportFilter>) {
  using R = DatabaseExportFilter;
  using record::field;
  return record::describe<R>("DatabaseExportFilter", record::Forms::Json, field("column", &R::column),
                             field("op", &R::op).page(R"("eq" | "in")"), field("values", &R::values).page("Cell[]"))
      .page_as("ExportFilter");
}

// The request to export a table. `destination_path` is the file the caller asked for; the
// engine decides whether it may be written.
struct DatabaseExportTableInput {
  std::string workspace_id;
  std::string connection_id;
  std::optional<std::string> catalog;
  std::optional<std::string> schema;
  std::string table_name;
  DatabaseExportContent content = DatabaseExportContent::Data;
  DatabaseExportFormat format = DatabaseExportFormat::Sql;
  std::string destination_path;
  std::optional<std::vector<std::string>> columns;  // nullopt: all columns
  std::vector<DatabaseExportFilter> filters;  // defaults to []
  std::optional<std::uint32_t> limit;

  friend bool operator==(const DatabaseExportTableInput&, const DatabaseExportTableInput&) = default;
};
constexpr auto record_description(std::type_identity<DatabaseExportTableInput>) {
  using R = DatabaseExportTableInput;
  using record::field;
  return record::describe<R>("DatabaseExportTableInput", record::Forms::Read, table_target_fields<R>(),
                             field("content", &R::content).page("ExportContent"),
                             field("format", &R::format).page("ExportFormat"),
                             field("destinationPath", &R::destination_path), field("columns", &R::columns),
                             field("filters", &R::filters).defaulted(), field("limit", &R::limit))
      .page_as("ExportInput")
      .page_extends<DatabaseTableStructureInput>()
      .page_input();
}

struct DatabaseExportTableResult {
  std::string path;
  std::uint64_t row_count = 0;
  std::uint64_t bytes_written = 0;
  DatabaseExportFormat format = DatabaseExportFormat::Sql;

  friend bool operator==(const DatabaseExportTableResult&, const DatabaseExportTableResult&) = default;
};
constexpr auto record_description(std::type_identity<DatabaseExportTableResult>) {
  using R = DatabaseExportTableResult;
  using record::field;
  return record::describe<R>("DatabaseExportTableResult", record::Forms::Write, field("path", &R::path),
                             field("rowCount", &R::row_count), field("bytesWritten", &R::bytes_written),
                             field("format", &R::format).page("ExportFormat"))
      .page_as("ExportResult");
}

struct DatabaseCellValue {
  std::string column;
  DatabaseCellValueMode mode = DatabaseCellValueMode::Value;  // defaults to "value"; null is refused
  std::optional<std::string> value;

  friend bool operator==(const DatabaseCellValue&, const DatabaseCellValue&) = default;
};
constexpr auto record_description(std::type_identity<DatabaseCellValue>) {
  using R = DatabaseCellValue;
  using record::field;
  return record::describe<R>("DatabaseCellValue", record::Forms::Read, field("column", &R::column),
                             field("mode", &R::mode).defaulted().page("CellMode"), field("value", &R::value))
      .page_as("CellValue")
      .page_input();
}

struct DatabaseRowMutationInput {
  std::string workspace_id;
  std::string connection_id;
  std::optional<std::string> catalog;
  std::optional<std::string> schema;
  std::string table_name;
  std::string operation;  // the engine accepts "insert", "update" and "delete"
  std::vector<DatabaseCellValue> values;
  std::vector<DatabaseCellValue> primary_key;
  std::vector<DatabaseCellValue> original_values;
  bool confirm_mutation = false;

  friend bool operator==(const DatabaseRowMutationInput&, const DatabaseRowMutationInput&) = default;
};
constexpr auto record_description(std::type_identity<DatabaseRowMutationInput>) {
  using R = DatabaseRowMutationInput;
  using record::field;
  return record::describe<R>("DatabaseRowMutationInput", record::Forms::Read, table_target_fields<R>(),
                             field("operation", &R::operation).page(R"("insert" | "update" | "delete")"),
                             field("values", &R::values).defaulted(), field("primaryKey", &R::primary_key).defaulted(),
                             field("originalValues", &R::original_values).defaulted(),
                             field("confirmMutation", &R::confirm_mutation).defaulted())
      .page_as("RowMutationInput")
      .page_extends<DatabaseTableStructureInput>();
}

struct DatabaseRowMutationResult {
  std::uint64_t affected_rows = 0;
  std::string sql;

  friend bool operator==(const DatabaseRowMutationResult&, const DatabaseRowMutationResult&) = default;
};
constexpr auto record_description(std::type_identity<DatabaseRowMutationResult>) {
  using R = DatabaseRowMutationResult;
  using record::field;
  return record::describe<R>("DatabaseRowMutationResult", record::Forms::Write,
                             field("affectedRows", &R::affected_rows), field("sql", &R::sql));
}

// ---------------------------------------------------------------- query history and saved SQL

// The fields of a history entry and of its recording, in their order.
template <class R>
constexpr auto db_query_history_fields() {
  using record::field;
  return record::fields(field("id", &R::id), field("workspaceId", &R::workspace_id),
                        field("connectionId", &R::connection_id), field("catalog", &R::catalog),
                        field("schema", &R::schema), field("connectionName", &R::connection_name),
                        field("sql", &R::sql), field("status", &R::status).page(R"("success" | "failed")"),
                        field("classification", &R::classification), field("rowCount", &R::row_count),
                        field("affectedRows", &R::affected_rows), field("durationMs", &R::duration_ms),
                        field("error", &R::error), field("executedAt", &R::executed_at));
}

// One row of `db_query_history`; the time of execution is selected as
// "created_at AS executed_at".
struct DbQueryHistoryEntry {
  std::string id;
  std::string workspace_id;
  std::optional<std::string> connection_id;
  std::optional<std::string> catalog;
  std::optional<std::string> schema;
  std::string connection_name;
  std::string sql;
  std::string status;  // "success" or "failed"
  std::optional<std::string> classification;
  std::optional<std::int64_t> row_count;
  std::optional<std::int64_t> affected_rows;
  std::optional<std::int64_t> duration_ms;
  std::optional<std::string> error;
  std::string executed_at;

  // Reads id, workspace_id, connection_id, catalog, schema, connection_name, sql, status,
  // classification, row_count, affected_rows, duration_ms, error and executed_at by name.
  static Result<DbQueryHistoryEntry> from_row(const sqlite::Row& row);

  friend bool operator==(const DbQueryHistoryEntry&, const DbQueryHistoryEntry&) = default;
};
constexpr auto record_description(std::type_identity<DbQueryHistoryEntry>) {
  using R = DbQueryHistoryEntry;
  using record::field;
  return record::describe<R>("DbQueryHistoryEntry", record::Forms::Write | record::Forms::Row,
                             db_query_history_fields<R>())
      .page_as("QueryHistoryEntry");
}

// The argument of a history recording: the entry's fourteen keys.
struct DbQueryHistoryRecordInput {
  std::string id;
  std::string workspace_id;
  std::optional<std::string> connection_id;
  std::optional<std::string> catalog;
  std::optional<std::string> schema;
  std::string connection_name;
  std::string sql;
  std::string status;
  std::optional<std::string> classification;
  std::optional<std::int64_t> row_count;
  std::optional<std::int64_t> affected_rows;
  std::optional<std::int64_t> duration_ms;
  std::optional<std::string> error;
  std::string executed_at;  // stored into created_at

  friend bool operator==(const DbQueryHistoryRecordInput&, const DbQueryHistoryRecordInput&) = default;
};
constexpr auto record_description(std::type_identity<DbQueryHistoryRecordInput>) {
  using R = DbQueryHistoryRecordInput;
  using record::field;
  return record::describe<R>("DbQueryHistoryRecordInput", record::Forms::Read, db_query_history_fields<R>());
}

// One row of `saved_sql`.
struct SavedSql {
  std::string id;
  std::string workspace_id;
  std::optional<std::string> connection_id;
  std::optional<std::string> catalog;
  std::optional<std::string> schema;
  std::string name;
  std::string sql;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> deleted_at;
  std::int64_t revision = 1;
  std::string sync_status;
  std::optional<std::string> remote_id;

  // Reads id, workspace_id, connection_id, catalog, schema, name, sql, created_at,
  // updated_at, deleted_at, revision, sync_status and remote_id by name.
  static Result<SavedSql> from_row(const sqlite::Row& row);

  friend bool operator==(const SavedSql&, const SavedSql&) = default;
};
constexpr auto record_description(std::type_identity<SavedSql>) {
  using R = SavedSql;
  using record::field;
  return record::describe<R>(
      "SavedSql", record::Forms::Write | record::Forms::Row, field("id", &R::id),
      field("workspaceId", &R::workspace_id), field("connectionId", &R::connection_id), field("catalog", &R::catalog),
      field("schema", &R::schema), field("name", &R::name), field("sql", &R::sql), field("createdAt", &R::created_at),
      field("updatedAt", &R::updated_at), field("deletedAt", &R::deleted_at).not_on_page(),
      field("revision", &R::revision).not_on_page(), field("syncStatus", &R::sync_status).not_on_page(),
      shared_fields::remote_id<R>().not_on_page());
}

struct SavedSqlInput {
  std::optional<std::string> id;
  std::string workspace_id;
  std::optional<std::string> connection_id;
  std::optional<std::string> catalog;
  std::optional<std::string> schema;
  std::string name;
  std::string sql;

  friend bool operator==(const SavedSqlInput&, const SavedSqlInput&) = default;
};
constexpr auto record_description(std::type_identity<SavedSqlInput>) {
  using R = SavedSqlInput;
  using record::field;
  return record::describe<R>("SavedSqlInput", record::Forms::Read, field("id", &R::id),
                             field("workspaceId", &R::workspace_id), field("connectionId", &R::connection_id),
                             field("catalog", &R::catalog), field("schema", &R::schema), field("name", &R::name),
                             field("sql", &R::sql))
      .page_input();
}

}  // namespace ostrel::core::models
