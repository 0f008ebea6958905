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

#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/database_connection_test.def", reply, DatabaseTestResult, record::Forms::Write
#include "ostrel/core/entity_record.inc"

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

struct DatabaseQueryInput {
#define OSTREL_ENTITY_MEMBERS input
#include "ostrel/core/entities/database_query.def"
  // Set by a caller whose confirmation was given for the database the connection reached
  // then (connection_target): the statement runs only while the saved connection still
  // reaches it, else RowConflict. Not part of the wire form.
  std::optional<json::Value> expected_target;

  friend bool operator==(const DatabaseQueryInput&, const DatabaseQueryInput&) = default;
};
#define OSTREL_ENTITY_THEN .page_as("QueryInput").page_input()
#define OSTREL_ENTITY_DESCRIPTION input, DatabaseQueryInput, "DatabaseQueryInput", record::Forms::Read
#include "ostrel/core/entities/database_query.def"

// A script run: the query keys stand at the top level beside runId, cursorOffset and
// explain. runId is checked before the query keys are read.
struct DatabaseScriptInput {
  DatabaseQueryInput query;
#define OSTREL_ENTITY_MEMBERS script
#include "ostrel/core/entities/database_query.def"

  friend bool operator==(const DatabaseScriptInput&, const DatabaseScriptInput&) = default;
};
json::ReadStatus from_json(const json::Value& v, DatabaseScriptInput& out);
// The page's interface only.
#define OSTREL_ENTITY_THEN .page_as("ScriptInput").template page_extends<DatabaseQueryInput>().page_input()
#define OSTREL_ENTITY_DESCRIPTION script, DatabaseScriptInput, "DatabaseScriptInput", record::Forms::None
#include "ostrel/core/entities/database_query.def"

#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/database_query.def", result_column, DatabaseResultColumn, record::Forms::Write
#define OSTREL_ENTITY_RECORD_THEN .page_as("ResultColumn")
#include "ostrel/core/entity_record.inc"

#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/database_query.def", safety, DatabaseQuerySafety, record::Forms::Write
#define OSTREL_ENTITY_RECORD_THEN .page_as("QuerySafety")
#include "ostrel/core/entity_record.inc"

// A cell is its value rendered as text, or nullopt for SQL NULL.
using DatabaseRow = std::vector<std::optional<std::string>>;

#define OSTREL_ENTITY_RECORD "ostrel/core/entities/database_query.def", reply, DatabaseQueryResult, record::Forms::Write
#define OSTREL_ENTITY_RECORD_THEN .page_as("QueryResult")
#include "ostrel/core/entity_record.inc"

#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/database_query.def", statement, DatabaseStatementResult, record::Forms::Write
#define OSTREL_ENTITY_RECORD_THEN .page_as("StatementResult")
#include "ostrel/core/entity_record.inc"

#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/database_query.def", script_result, DatabaseScriptResult, record::Forms::Write
#define OSTREL_ENTITY_RECORD_THEN .page_as("ScriptResult")
#include "ostrel/core/entity_record.inc"

// ---------------------------------------------------------------- schema metadata and browsing

#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/database_table.def", table_column, DatabaseTableColumn, record::Forms::Write
#define OSTREL_ENTITY_RECORD_THEN .page_as("TableColumn")
#include "ostrel/core/entity_record.inc"

#define OSTREL_ENTITY_RECORD "ostrel/core/entities/database_table.def", table, DatabaseTable, record::Forms::Write
#include "ostrel/core/entity_record.inc"

#define OSTREL_ENTITY_RECORD "ostrel/core/entities/database_table.def", index, DatabaseIndex, record::Forms::Write
#define OSTREL_ENTITY_RECORD_THEN .page_inline()
#include "ostrel/core/entity_record.inc"

#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/database_table.def", foreign_key, DatabaseForeignKey, record::Forms::Write
#define OSTREL_ENTITY_RECORD_THEN .page_inline()
#include "ostrel/core/entity_record.inc"

#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/database_table.def", capabilities, DatabaseMetadataCapabilities, record::Forms::Write
#define OSTREL_ENTITY_RECORD_THEN .page_inline()
#include "ostrel/core/entity_record.inc"

#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/database_table.def", structure, DatabaseTableStructure, record::Forms::Write
#define OSTREL_ENTITY_RECORD_THEN .page_as("TableStructure")
#include "ostrel/core/entity_record.inc"

#define OSTREL_ENTITY_RECORD "ostrel/core/entities/database_table.def", schema, DatabaseSchema, record::Forms::Write
#include "ostrel/core/entity_record.inc"

#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/database_table.def", table_ref, DatabaseTableStructureInput, record::Forms::Read
#define OSTREL_ENTITY_RECORD_THEN .page_as("TableRef").page_input()
#include "ostrel/core/entity_record.inc"

// The request for one page of a table. `filter` is an SQL condition as the user wrote it;
// the engine decides how it may be used.
#define OSTREL_ENTITY_RECORD "ostrel/core/entities/database_table.def", browse, DatabaseBrowseInput, record::Forms::Read
#define OSTREL_ENTITY_RECORD_THEN \
  .page_as("BrowseInput").template page_extends<DatabaseTableStructureInput>().page_input()
#include "ostrel/core/entity_record.inc"

#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/database_table.def", browse_result, DatabaseBrowseResult, record::Forms::Write
#define OSTREL_ENTITY_RECORD_THEN .page_as("BrowseResult")
#include "ostrel/core/entity_record.inc"

// ---------------------------------------------------------------- column catalogue rows

// The catalogue variant of an openGauss server (its column query reads pg_attrdef).
inline constexpr std::uint8_t kPostgresCatalogVariantOpenGauss = 2;

// True when the default starts with "nextval("; otherwise, for the openGauss variant, when
// the default is exactly "AUTO_INCREMENT"; for other variants, when an identity generation
// is present.
bool postgres_column_auto_increment(std::uint8_t catalog_variant, const std::optional<std::string>& column_default,
                                    const std::optional<std::string>& identity_generation);

// The values of one row of a PostgreSQL-family column query.
#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/database_table.def", postgres_column_row, PostgresColumnRow, record::Forms::Row
#include "ostrel/core/entity_record.inc"
DatabaseTableColumn postgres_table_column(const PostgresColumnRow& row, std::uint8_t catalog_variant);

// The values of one row of SQLite's PRAGMA table_xinfo.
#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/database_table.def", sqlite_column_row, SqliteColumnRow, record::Forms::Row
#include "ostrel/core/entity_record.inc"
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

#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/database_table.def", export_filter, DatabaseExportFilter, record::Forms::Json
#define OSTREL_ENTITY_RECORD_THEN .page_as("ExportFilter")
#include "ostrel/core/entity_record.inc"

// The request to export a table. `destination_path` is the file the caller asked for; the
// engine decides whether it may be written.
#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/database_table.def", export_input, DatabaseExportTableInput, record::Forms::Read
#define OSTREL_ENTITY_RECORD_THEN \
  .page_as("ExportInput").template page_extends<DatabaseTableStructureInput>().page_input()
#include "ostrel/core/entity_record.inc"

#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/database_table.def", export_result, DatabaseExportTableResult, record::Forms::Write
#define OSTREL_ENTITY_RECORD_THEN .page_as("ExportResult")
#include "ostrel/core/entity_record.inc"

#define OSTREL_ENTITY_RECORD "ostrel/core/entities/database_table.def", cell, DatabaseCellValue, record::Forms::Read
#define OSTREL_ENTITY_RECORD_THEN .page_as("CellValue").page_input()
#include "ostrel/core/entity_record.inc"

#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/database_table.def", mutation, DatabaseRowMutationInput, record::Forms::Read
#define OSTREL_ENTITY_RECORD_THEN .page_as("RowMutationInput").template page_extends<DatabaseTableStructureInput>()
#include "ostrel/core/entity_record.inc"

#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/database_table.def", mutation_result, DatabaseRowMutationResult, record::Forms::Write
#include "ostrel/core/entity_record.inc"

// ---------------------------------------------------------------- query history and saved SQL

// One row of `db_query_history`; the time of execution is selected as
// "created_at AS executed_at".
struct DbQueryHistoryEntry {
#define OSTREL_ENTITY_MEMBERS reply
#include "ostrel/core/entities/database_query_history.def"

  // Reads id, workspace_id, connection_id, catalog, schema, connection_name, sql, status,
  // classification, row_count, affected_rows, duration_ms, error and executed_at by name.
  static Result<DbQueryHistoryEntry> from_row(const sqlite::Row& row);

  friend bool operator==(const DbQueryHistoryEntry&, const DbQueryHistoryEntry&) = default;
};
#define OSTREL_ENTITY_THEN .page_as("QueryHistoryEntry")
#define OSTREL_ENTITY_DESCRIPTION \
  reply, DbQueryHistoryEntry, "DbQueryHistoryEntry", record::Forms::Write | record::Forms::Row
#include "ostrel/core/entities/database_query_history.def"

// The argument of a history recording: the entry's fourteen keys.
#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/database_query_history.def", input, DbQueryHistoryRecordInput, record::Forms::Read
#include "ostrel/core/entity_record.inc"

// One row of `saved_sql`.
struct SavedSql {
#define OSTREL_ENTITY_MEMBERS reply
#include "ostrel/core/entities/saved_sql.def"

  // Reads id, workspace_id, connection_id, catalog, schema, name, sql, created_at,
  // updated_at, deleted_at, revision, sync_status and remote_id by name.
  static Result<SavedSql> from_row(const sqlite::Row& row);

  friend bool operator==(const SavedSql&, const SavedSql&) = default;
};
#define OSTREL_ENTITY_DESCRIPTION reply, SavedSql, "SavedSql", record::Forms::Write | record::Forms::Row
#include "ostrel/core/entities/saved_sql.def"

#define OSTREL_ENTITY_RECORD "ostrel/core/entities/saved_sql.def", input, SavedSqlInput, record::Forms::Read
#define OSTREL_ENTITY_RECORD_THEN .page_input()
#include "ostrel/core/entity_record.inc"

}  // namespace ostrel::core::models
