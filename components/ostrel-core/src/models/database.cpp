#include "ostrel/core/models/database.hpp"

#include <algorithm>

#include "models/conn_records_util.hpp"
#include "ostrel/core/record_row.hpp"
#include "ostrel/core/sqlite.hpp"
#include "ostrel/core/text.hpp"

namespace ostrel::core::models {

using json::RecordReader;
using json::Value;

// ---------------------------------------------------------------- connections

std::string to_config_text(const DatabaseConnectionConfig& v) { return json::to_string(record::write_json(v)); }

json::ReadResult<DatabaseConnectionConfig> database_connection_config_from_text(std::string_view text) {
  return from_json_text<DatabaseConnectionConfig>(text);
}

// ---------------------------------------------------------------- queries and scripts

namespace {

void read_query_fields(DatabaseQueryInput& t, RecordReader& r) {
  r.required("workspaceId", t.workspace_id);
  r.required("connectionId", t.connection_id);
  r.required("sql", t.sql);
  r.optional("limit", t.limit);
  r.optional("confirmMutation", t.confirm_mutation);
  r.optional("catalog", t.catalog);
  r.optional("schema", t.schema);
  r.optional("timeoutMs", t.timeout_ms);
}

const std::initializer_list<std::string_view> kQueryFields = {"workspaceId",     "connectionId", "sql",    "limit",
                                                              "confirmMutation", "catalog",      "schema", "timeoutMs"};

bool is_script_key(std::string_view key) { return key == "runId" || key == "cursorOffset" || key == "explain"; }

}  // namespace

json::ReadStatus from_json(const Value& v, DatabaseQueryInput& out) {
  return read_record(v, "DatabaseQueryInput", kQueryFields, out, read_query_fields);
}

json::ReadStatus from_json(const Value& v, DatabaseScriptInput& out) {
  // The query keys are flattened into the script object, so only the object form exists.
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct DatabaseScriptInput"));
  DatabaseScriptInput tmp;
  json::RecordOptions own_options;
  own_options.allow_array = false;
  {
    RecordReader r(v, "DatabaseScriptInput", {"runId", "cursorOffset", "explain"}, own_options);
    r.required("runId", tmp.run_id);
    r.optional("cursorOffset", tmp.cursor_offset);
    r.defaulted("explain", tmp.explain);
    if (auto status = r.finish(); !status) return status;
  }
  // Every other key belongs to the query; keep their text order so repeats still show.
  const json::Object& object = v.as_object();
  Value rest = Value::object();
  for (const json::Member& m : object)
    if (!is_script_key(m.key)) rest.insert(m.key, m.value);
  if (const auto* order = object.source_order()) {
    std::vector<std::string> keys;
    for (const std::string& key : *order)
      if (!is_script_key(key)) keys.push_back(key);
    rest.as_object().set_source_order(std::move(keys));
  }
  json::RecordOptions query_options;
  query_options.allow_array = false;
  if (auto status = read_record(rest, "DatabaseQueryInput", kQueryFields, tmp.query, read_query_fields, query_options);
      !status)
    return status;
  out = std::move(tmp);
  return {};
}

Value to_json(const DatabaseResultColumn& v) {
  Value o = Value::ordered_object();
  o.insert("name", v.name);
  o.insert("dataType", v.data_type);
  return o;
}

Value to_json(const DatabaseQuerySafety& v) {
  Value o = Value::ordered_object();
  o.insert("classification", v.classification);
  o.insert("requiresConfirmation", v.requires_confirmation);
  o.insert("confirmed", v.confirmed);
  o.insert("message", json_or_null(v.message));
  return o;
}

Value to_json(const DatabaseQueryResult& v) {
  Value o = Value::ordered_object();
  o.insert("columns", to_json_array(v.columns));
  json::Array rows;
  rows.reserve(v.rows.size());
  for (const DatabaseRow& row : v.rows) {
    json::Array cells;
    cells.reserve(row.size());
    for (const auto& cell : row) cells.push_back(json_or_null(cell));
    rows.push_back(Value(std::move(cells)));
  }
  o.insert("rows", Value(std::move(rows)));
  o.insert("affectedRows", v.affected_rows);
  o.insert("durationMs", v.duration_ms);
  o.insert("safety", to_json(v.safety));
  return o;
}

Value to_json(const DatabaseStatementResult& v) {
  Value o = Value::ordered_object();
  o.insert("catalog", json_or_null(v.catalog));
  o.insert("index", v.index);
  o.insert("start", v.start);
  o.insert("end", v.end);
  o.insert("sql", v.sql);
  o.insert("status", v.status);
  o.insert("result", json_or_null(v.result));
  o.insert("error", v.error ? *v.error : Value());
  return o;
}

Value to_json(const DatabaseScriptResult& v) {
  Value o = Value::ordered_object();
  o.insert("statements", to_json_array(v.statements));
  o.insert("stopped", v.stopped);
  o.insert("warnings", detail::string_list(v.warnings));
  return o;
}

// ---------------------------------------------------------------- schema metadata and browsing

Value to_json(const DatabaseTableColumn& v) {
  Value o = Value::ordered_object();
  o.insert("name", v.name);
  o.insert("dataType", v.data_type);
  o.insert("nullable", v.nullable);
  o.insert("primaryKey", v.primary_key);
  o.insert("defaultValue", json_or_null(v.default_value));
  o.insert("generated", v.generated);
  o.insert("autoIncrement", v.auto_increment);
  return o;
}

Value to_json(const DatabaseTable& v) {
  Value o = Value::ordered_object();
  o.insert("catalog", json_or_null(v.catalog));
  o.insert("schema", json_or_null(v.schema));
  o.insert("name", v.name);
  o.insert("kind", v.kind);
  o.insert("columns", to_json_array(v.columns));
  return o;
}

Value to_json(const DatabaseIndex& v) {
  Value o = Value::ordered_object();
  o.insert("name", v.name);
  o.insert("columns", detail::string_list(v.columns));
  o.insert("unique", v.unique);
  o.insert("primary", v.primary);
  return o;
}

Value to_json(const DatabaseForeignKey& v) {
  Value o = Value::ordered_object();
  o.insert("name", v.name);
  o.insert("columns", detail::string_list(v.columns));
  o.insert("referencedTable", v.referenced_table);
  o.insert("referencedColumns", detail::string_list(v.referenced_columns));
  return o;
}

Value to_json(const DatabaseMetadataCapabilities& v) {
  Value o = Value::ordered_object();
  o.insert("indexes", v.indexes);
  o.insert("foreignKeys", v.foreign_keys);
  o.insert("ddl", v.ddl);
  return o;
}

Value to_json(const DatabaseTableStructure& v) {
  Value o = Value::ordered_object();
  o.insert("catalog", json_or_null(v.catalog));
  o.insert("schema", json_or_null(v.schema));
  o.insert("name", v.name);
  o.insert("kind", v.kind);
  o.insert("columns", to_json_array(v.columns));
  o.insert("indexes", to_json_array(v.indexes));
  o.insert("foreignKeys", to_json_array(v.foreign_keys));
  o.insert("ddl", json_or_null(v.ddl));
  o.insert("capabilities", to_json(v.capabilities));
  return o;
}

Value to_json(const DatabaseSchema& v) {
  Value o = Value::ordered_object();
  o.insert("connectionId", v.connection_id);
  o.insert("tables", to_json_array(v.tables));
  return o;
}

json::ReadStatus from_json(const Value& v, DatabaseTableStructureInput& out) {
  return read_record(v, "DatabaseTableStructureInput",
                     {"workspaceId", "connectionId", "catalog", "schema", "tableName"}, out,
                     [](DatabaseTableStructureInput& t, RecordReader& r) {
                       r.required("workspaceId", t.workspace_id);
                       r.required("connectionId", t.connection_id);
                       r.optional("catalog", t.catalog);
                       r.optional("schema", t.schema);
                       r.required("tableName", t.table_name);
                     });
}

json::ReadStatus from_json(const Value& v, DatabaseBrowseInput& out) {
  return read_record(v, "DatabaseBrowseInput",
                     {"includeTotal", "workspaceId", "connectionId", "catalog", "schema", "tableName", "limit",
                      "offset", "orderBy", "orderDescending", "filter", "timeoutMs"},
                     out, [](DatabaseBrowseInput& t, RecordReader& r) {
                       r.optional("includeTotal", t.include_total);
                       r.required("workspaceId", t.workspace_id);
                       r.required("connectionId", t.connection_id);
                       r.optional("catalog", t.catalog);
                       r.optional("schema", t.schema);
                       r.required("tableName", t.table_name);
                       r.optional("limit", t.limit);
                       r.optional("offset", t.offset);
                       r.optional("orderBy", t.order_by);
                       r.defaulted("orderDescending", t.order_descending);
                       r.optional("filter", t.filter);
                       r.optional("timeoutMs", t.timeout_ms);
                     });
}

Value to_json(const DatabaseBrowseResult& v) {
  Value o = Value::ordered_object();
  o.insert("totalRowsExact", v.total_rows_exact);
  o.insert("hasMore", v.has_more);
  o.insert("tableName", v.table_name);
  o.insert("sql", v.sql);
  o.insert("limit", v.limit);
  o.insert("offset", v.offset);
  o.insert("totalRows", v.total_rows);
  o.insert("readOnly", v.read_only);
  o.insert("result", to_json(v.result));
  return o;
}

// ---------------------------------------------------------------- column catalogue rows

bool postgres_column_auto_increment(std::uint8_t catalog_variant, const std::optional<std::string>& column_default,
                                    const std::optional<std::string>& identity_generation) {
  if (column_default && column_default->starts_with("nextval(")) return true;
  if (catalog_variant == kPostgresCatalogVariantOpenGauss) return column_default && *column_default == "AUTO_INCREMENT";
  return identity_generation.has_value();
}

DatabaseTableColumn postgres_table_column(const PostgresColumnRow& row, std::uint8_t catalog_variant) {
  DatabaseTableColumn c;
  c.auto_increment = postgres_column_auto_increment(catalog_variant, row.column_default, row.identity_generation);
  c.nullable = row.is_nullable == "YES";
  c.generated = row.is_generated != "NEVER" || row.identity_generation == "ALWAYS";
  c.primary_key = row.primary_key;
  c.default_value = row.column_default;
  c.name = row.column_name;
  c.data_type = row.data_type;
  return c;
}

DatabaseTableColumn sqlite_table_column(const SqliteColumnRow& row) {
  DatabaseTableColumn c;
  c.auto_increment = row.pk > 0 && text::ascii_iequals(text::trim(row.type), "integer");
  c.nullable = row.notnull == 0;
  c.primary_key = row.pk > 0;
  c.generated = row.hidden == 2 || row.hidden == 3;
  c.default_value = row.dflt_value;
  c.name = row.name;
  c.data_type = row.type;
  return c;
}

// ---------------------------------------------------------------- exports and row edits

namespace {

const std::initializer_list<json::EnumName<DatabaseExportContent>> kContentNames = {
    {DatabaseExportContent::Structure, "structure"},
    {DatabaseExportContent::Data, "data"},
    {DatabaseExportContent::StructureAndData, "structure-and-data"}};
const std::initializer_list<json::EnumName<DatabaseExportFormat>> kFormatNames = {
    {DatabaseExportFormat::Sql, "sql"}, {DatabaseExportFormat::Csv, "csv"}, {DatabaseExportFormat::Json, "json"}};
const std::initializer_list<json::EnumName<DatabaseExportFilterOp>> kFilterOpNames = {
    {DatabaseExportFilterOp::Eq, "eq"}, {DatabaseExportFilterOp::In, "in"}};
const std::initializer_list<json::EnumName<DatabaseCellValueMode>> kCellModeNames = {
    {DatabaseCellValueMode::Value, "value"},
    {DatabaseCellValueMode::Null, "null"},
    {DatabaseCellValueMode::Default, "default"}};

}  // namespace

std::string_view wire_name(DatabaseExportContent v) noexcept { return json::enum_wire_name(kContentNames, v); }
std::string_view wire_name(DatabaseExportFormat v) noexcept { return json::enum_wire_name(kFormatNames, v); }
std::string_view wire_name(DatabaseExportFilterOp v) noexcept { return json::enum_wire_name(kFilterOpNames, v); }
std::string_view wire_name(DatabaseCellValueMode v) noexcept { return json::enum_wire_name(kCellModeNames, v); }

Value to_json(DatabaseExportContent v) { return Value(wire_name(v)); }
Value to_json(DatabaseExportFormat v) { return Value(wire_name(v)); }
Value to_json(DatabaseExportFilterOp v) { return Value(wire_name(v)); }
Value to_json(DatabaseCellValueMode v) { return Value(wire_name(v)); }

json::ReadStatus from_json(const Value& v, DatabaseExportContent& out) {
  return json::read_enum(v, "DatabaseExportContent", kContentNames, out);
}
json::ReadStatus from_json(const Value& v, DatabaseExportFormat& out) {
  return json::read_enum(v, "DatabaseExportFormat", kFormatNames, out);
}
json::ReadStatus from_json(const Value& v, DatabaseExportFilterOp& out) {
  return json::read_enum(v, "DatabaseExportFilterOp", kFilterOpNames, out);
}
json::ReadStatus from_json(const Value& v, DatabaseCellValueMode& out) {
  return json::read_enum(v, "DatabaseCellValueMode", kCellModeNames, out);
}

json::ReadStatus from_json(const Value& v, DatabaseExportFilter& out) {
  return read_record(v, "DatabaseExportFilter", {"column", "op", "values"}, out,
                     [](DatabaseExportFilter& t, RecordReader& r) {
                       r.required("column", t.column);
                       r.required("op", t.op);
                       r.required("values", t.values);
                     });
}

Value to_json(const DatabaseExportFilter& v) {
  Value o = Value::ordered_object();
  o.insert("column", v.column);
  o.insert("op", to_json(v.op));
  json::Array values;
  values.reserve(v.values.size());
  for (const auto& value : v.values) values.push_back(json_or_null(value));
  o.insert("values", Value(std::move(values)));
  return o;
}

json::ReadStatus from_json(const Value& v, DatabaseExportTableInput& out) {
  return read_record(v, "DatabaseExportTableInput",
                     {"workspaceId", "connectionId", "catalog", "schema", "tableName", "content", "format",
                      "destinationPath", "columns", "filters", "limit"},
                     out, [](DatabaseExportTableInput& t, RecordReader& r) {
                       r.required("workspaceId", t.workspace_id);
                       r.required("connectionId", t.connection_id);
                       r.optional("catalog", t.catalog);
                       r.optional("schema", t.schema);
                       r.required("tableName", t.table_name);
                       r.required("content", t.content);
                       r.required("format", t.format);
                       r.required("destinationPath", t.destination_path);
                       r.optional("columns", t.columns);
                       r.defaulted("filters", t.filters);
                       r.optional("limit", t.limit);
                     });
}

Value to_json(const DatabaseExportTableResult& v) {
  Value o = Value::ordered_object();
  o.insert("path", v.path);
  o.insert("rowCount", v.row_count);
  o.insert("bytesWritten", v.bytes_written);
  o.insert("format", to_json(v.format));
  return o;
}

json::ReadStatus from_json(const Value& v, DatabaseCellValue& out) {
  return read_record(v, "DatabaseCellValue", {"column", "mode", "value"}, out,
                     [](DatabaseCellValue& t, RecordReader& r) {
                       r.required("column", t.column);
                       r.defaulted("mode", t.mode);
                       r.optional("value", t.value);
                     });
}

json::ReadStatus from_json(const Value& v, DatabaseRowMutationInput& out) {
  return read_record(v, "DatabaseRowMutationInput",
                     {"workspaceId", "connectionId", "catalog", "schema", "tableName", "operation", "values",
                      "primaryKey", "originalValues", "confirmMutation"},
                     out, [](DatabaseRowMutationInput& t, RecordReader& r) {
                       r.required("workspaceId", t.workspace_id);
                       r.required("connectionId", t.connection_id);
                       r.optional("catalog", t.catalog);
                       r.optional("schema", t.schema);
                       r.required("tableName", t.table_name);
                       r.required("operation", t.operation);
                       r.defaulted("values", t.values);
                       r.defaulted("primaryKey", t.primary_key);
                       r.defaulted("originalValues", t.original_values);
                       r.defaulted("confirmMutation", t.confirm_mutation);
                     });
}

Value to_json(const DatabaseRowMutationResult& v) {
  Value o = Value::ordered_object();
  o.insert("affectedRows", v.affected_rows);
  o.insert("sql", v.sql);
  return o;
}

// ---------------------------------------------------------------- query history and saved SQL

Result<DbQueryHistoryEntry> DbQueryHistoryEntry::from_row(const sqlite::Row& row) {
  DbQueryHistoryEntry e;
  OSTREL_TRY_ASSIGN(e.id, row.text("id"));
  OSTREL_TRY_ASSIGN(e.workspace_id, row.text("workspace_id"));
  OSTREL_TRY_ASSIGN(e.connection_id, row.opt_text("connection_id"));
  OSTREL_TRY_ASSIGN(e.catalog, row.opt_text("catalog"));
  OSTREL_TRY_ASSIGN(e.schema, row.opt_text("schema"));
  OSTREL_TRY_ASSIGN(e.connection_name, row.text("connection_name"));
  OSTREL_TRY_ASSIGN(e.sql, row.text("sql"));
  OSTREL_TRY_ASSIGN(e.status, row.text("status"));
  OSTREL_TRY_ASSIGN(e.classification, row.opt_text("classification"));
  OSTREL_TRY_ASSIGN(e.row_count, row.opt_i64("row_count"));
  OSTREL_TRY_ASSIGN(e.affected_rows, row.opt_i64("affected_rows"));
  OSTREL_TRY_ASSIGN(e.duration_ms, row.opt_i64("duration_ms"));
  OSTREL_TRY_ASSIGN(e.error, row.opt_text("error"));
  OSTREL_TRY_ASSIGN(e.executed_at, row.text("executed_at"));
  return e;
}

Value to_json(const DbQueryHistoryEntry& v) {
  Value o = Value::ordered_object();
  o.insert("id", v.id);
  o.insert("workspaceId", v.workspace_id);
  o.insert("connectionId", json_or_null(v.connection_id));
  o.insert("catalog", json_or_null(v.catalog));
  o.insert("schema", json_or_null(v.schema));
  o.insert("connectionName", v.connection_name);
  o.insert("sql", v.sql);
  o.insert("status", v.status);
  o.insert("classification", json_or_null(v.classification));
  o.insert("rowCount", json_or_null(v.row_count));
  o.insert("affectedRows", json_or_null(v.affected_rows));
  o.insert("durationMs", json_or_null(v.duration_ms));
  o.insert("error", json_or_null(v.error));
  o.insert("executedAt", v.executed_at);
  return o;
}

json::ReadStatus from_json(const Value& v, DbQueryHistoryRecordInput& out) {
  return read_record(v, "DbQueryHistoryRecordInput",
                     {"id", "workspaceId", "connectionId", "catalog", "schema", "connectionName", "sql", "status",
                      "classification", "rowCount", "affectedRows", "durationMs", "error", "executedAt"},
                     out, [](DbQueryHistoryRecordInput& t, RecordReader& r) {
                       r.required("id", t.id);
                       r.required("workspaceId", t.workspace_id);
                       r.optional("connectionId", t.connection_id);
                       r.optional("catalog", t.catalog);
                       r.optional("schema", t.schema);
                       r.required("connectionName", t.connection_name);
                       r.required("sql", t.sql);
                       r.required("status", t.status);
                       r.optional("classification", t.classification);
                       r.optional("rowCount", t.row_count);
                       r.optional("affectedRows", t.affected_rows);
                       r.optional("durationMs", t.duration_ms);
                       r.optional("error", t.error);
                       r.required("executedAt", t.executed_at);
                     });
}

Result<SavedSql> SavedSql::from_row(const sqlite::Row& row) { return record::read_row<SavedSql>(row); }

}  // namespace ostrel::core::models
