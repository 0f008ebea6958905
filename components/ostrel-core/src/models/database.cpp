/*
 * Converts database connection, script, column, export and history records between their stored,
 * catalogue and JSON forms. Most conversions hand over to the shared record templates or to a name
 * table. Script input is the exception: its object is split into the script's own keys and a
 * remainder that is read as the query. Column rows from PostgreSQL and SQLite catalogues are
 * mapped onto one common column type, each with its own rules for generated and auto-increment
 * columns.
 */
#include "ostrel/core/models/database.hpp"

#include <algorithm>

#include "ostrel/core/record_row.hpp"
#include "ostrel/core/sqlite.hpp"
#include "ostrel/core/text.hpp"

namespace ostrel::core::models {

using json::RecordReader;
using json::Value;

// ---------------------------------------------------------------- connections

json::Value connection_target(const DatabaseConnection& c) {
  // An unset field is written as null instead of being left out, so the result has the same six
  // keys for every connection.
  const auto text = [](const std::optional<std::string>& v) { return v ? Value(*v) : Value(nullptr); };
  Value out = Value::object();
  out.insert("database", text(c.database));
  out.insert("driver", c.driver);
  out.insert("host", text(c.host));
  // The port is widened to a 64-bit unsigned integer before it becomes a JSON number.
  out.insert("port", c.port ? Value(static_cast<std::uint64_t>(*c.port)) : Value(nullptr));
  out.insert("sqlitePath", text(c.sqlite_path));
  out.insert("username", text(c.username));
  return out;
}

std::string to_config_text(const DatabaseConnectionConfig& v) { return json::to_string(record::write_json(v)); }

json::ReadResult<DatabaseConnectionConfig> database_connection_config_from_text(std::string_view text) {
  return from_json_text<DatabaseConnectionConfig>(text);
}

// ---------------------------------------------------------------- queries and scripts

namespace {

// These names must match the key list given to the script reader below. A key added there but not
// here would also be passed on to the query; one added here alone would reach neither reader.
bool is_script_key(std::string_view key) { return key == "runId" || key == "cursorOffset" || key == "explain"; }

}  // namespace

json::ReadStatus from_json(const Value& v, DatabaseScriptInput& out) {
  // The query keys are flattened into the script object, so only the object form exists.
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct DatabaseScriptInput"));
  // Everything is read into a temporary, so a failure at any stage leaves the caller's object as
  // it was.
  DatabaseScriptInput tmp;
  json::RecordOptions own_options;
  own_options.allow_array = false;
  {
    RecordReader r(v, "DatabaseScriptInput", {"runId", "cursorOffset", "explain"}, own_options);
    r.required("runId", tmp.run_id);
    r.optional("cursorOffset", tmp.cursor_offset);
    r.defaulted("explain", tmp.explain);
    // Errors in the script's own keys are returned before the query is looked at.
    if (auto status = r.finish(); !status) return status;
  }
  // Every other key belongs to the query; keep their text order so repeats still show.
  const json::Object& object = v.as_object();
  // The remainder is a fresh object, so the input value is not changed.
  Value rest = Value::object();
  for (const json::Member& m : object)
    if (!is_script_key(m.key)) rest.insert(m.key, m.value);
  // The object keeps one member per key, so repeats show only in the source order. With text order
  // a, runId, a the remainder holds a once, but its order becomes a, a, and the query reader can
  // still see the repeat.
  if (const auto* order = object.source_order()) {
    std::vector<std::string> keys;
    for (const std::string& key : *order)
      if (!is_script_key(key)) keys.push_back(key);
    rest.as_object().set_source_order(std::move(keys));
  }
  json::RecordOptions query_options;
  query_options.allow_array = false;
  // The remainder is an object built above, and the array form is turned off for the query as it
  // was for the script.
  if (auto status = record::read_json(rest, tmp.query, DatabaseQueryInput{}, query_options); !status) return status;
  out = std::move(tmp);
  return {};
}

// ---------------------------------------------------------------- column catalogue rows

bool postgres_column_auto_increment(std::uint8_t catalog_variant, const std::optional<std::string>& column_default,
                                    const std::optional<std::string>& identity_generation) {
  // A sequence default settles the matter for every catalogue variant, so
  // nextval('t_id_seq'::regclass) gives true before the variant is checked.
  if (column_default && column_default->starts_with("nextval(")) return true;
  // This variant returns here in both cases, so its identity generation is not consulted. The
  // default must equal the marker exactly, including case.
  if (catalog_variant == kPostgresCatalogVariantOpenGauss) return column_default && *column_default == "AUTO_INCREMENT";
  // For the other variants the presence of an identity generation is enough, whatever its text.
  return identity_generation.has_value();
}

DatabaseTableColumn postgres_table_column(const PostgresColumnRow& row, std::uint8_t catalog_variant) {
  DatabaseTableColumn c;
  c.auto_increment = postgres_column_auto_increment(catalog_variant, row.column_default, row.identity_generation);
  // The catalogue gives text, not a boolean; anything other than exactly "YES" counts as not
  // nullable.
  c.nullable = row.is_nullable == "YES";
  // An ALWAYS identity column counts as generated, since PostgreSQL refuses a plain insert of an
  // explicit value into it. A BY DEFAULT identity accepts such values, so it does not become
  // generated through this test.
  c.generated = row.is_generated != "NEVER" || row.identity_generation == "ALWAYS";
  c.primary_key = row.primary_key;
  c.default_value = row.column_default;
  c.name = row.column_name;
  c.data_type = row.data_type;
  return c;
}

DatabaseTableColumn sqlite_table_column(const SqliteColumnRow& row) {
  DatabaseTableColumn c;
  // The declared type must be the whole word, apart from case and surrounding space: " Integer "
  // passes, while "INT" and "BIGINT" do not.
  c.auto_increment = row.pk > 0 && text::ascii_iequals(text::trim(row.type), "integer");
  c.nullable = row.notnull == 0;
  // SQLite reports the column's 1-based place in the primary key and 0 for a column outside it, so
  // the second column of a composite key has 2 and still counts.
  c.primary_key = row.pk > 0;
  // In SQLite's extended table information, 2 marks a virtual generated column and 3 a stored one.
  c.generated = row.hidden == 2 || row.hidden == 3;
  c.default_value = row.dflt_value;
  c.name = row.name;
  c.data_type = row.type;
  return c;
}

// ---------------------------------------------------------------- exports and row edits

namespace {

// Each of these four tables serves both the wire_name and the from_json of its enumeration, so
// changing a string changes what is written and what is accepted together. Data saved under the
// old string would then no longer match.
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

// ---------------------------------------------------------------- query history and saved SQL

Result<DbQueryHistoryEntry> DbQueryHistoryEntry::from_row(const sqlite::Row& row) {
  // The record type chosen as template argument decides how the row is read; a failed read is
  // passed back in the Result.
  return record::read_row<DbQueryHistoryEntry>(row);
}

Result<SavedSql> SavedSql::from_row(const sqlite::Row& row) { return record::read_row<SavedSql>(row); }

}  // namespace ostrel::core::models
