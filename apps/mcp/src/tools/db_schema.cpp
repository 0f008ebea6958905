// The schema browsing tools: table listing and one table's structure.
#include <array>

#include "tools/api_support.hpp"
#include "tools/db_support.hpp"
#include "tools/schema.hpp"

namespace ostrel::mcp::tools::db_support {

namespace json = core::json;
using api_support::parse_optional_string;
using api_support::parse_required_string;
using api_support::resolve_workspace_id;

// Arguments are checked and the workspace resolved before the adapter is asked, so a malformed
// call ends without a listing. The answer tells apart the tables it carries (count) from the
// number the adapter reports in total (totalTables).
ToolResult<json::Value> db_list_tables(CommandBusAdapter& adapter, const CallPolicy&, json::Value arguments) {
  static constexpr std::string_view kTool = "ostrel.db.list_tables";
  static constexpr std::array<std::string_view, 5> kAllowed{"connectionId", "workspaceId", "limit", "catalog",
                                                            "schema"};
  OSTREL_TRY_ASSIGN(json::Value args, object_with_allowed_keys(arguments, kAllowed));
  OSTREL_TRY_ASSIGN(std::string connection_id, parse_required_string(args, "connectionId", kTool));
  OSTREL_TRY_ASSIGN(std::string workspace_id, resolve_workspace_id(adapter, args));
  // Kept optional so that an absent limit can be told from a given one; parse_optional_limit is
  // not used here.
  OSTREL_TRY_ASSIGN(auto given_limit, parse_optional_u32(args, "limit"));
  // A given limit is pulled into range instead of refused: 0 becomes 1 and 900 becomes 500. The
  // default of 200 applies when the key is absent.
  const std::uint32_t limit = given_limit ? std::clamp<std::uint32_t>(*given_limit, 1, 500) : 200;
  OSTREL_TRY_ASSIGN(auto catalog, parse_optional_string(args, "catalog"));
  OSTREL_TRY_ASSIGN(auto schema, parse_optional_string(args, "schema"));
  auto list = adapter.list_db_tables(workspace_id, connection_id, std::move(catalog), std::move(schema), limit);
  if (!list) return std::unexpected(adapter_execution(std::move(list.error())));
  json::Value tables = json::Value::array();
  for (const auto& t : list->tables) {
    json::Value entry = json::Value::object();
    entry.insert("name", t.name);
    // Catalog and schema stay in the entry as null when the table has none, so each entry has the
    // same five keys.
    entry.insert("catalog", t.catalog ? json::Value(*t.catalog) : json::Value(nullptr));
    entry.insert("schema", t.schema ? json::Value(*t.schema) : json::Value(nullptr));
    entry.insert("kind", t.kind);
    entry.insert("columnCount", static_cast<unsigned long long>(t.column_count));
    tables.push_back(std::move(entry));
  }
  // Taken from the list itself, not from the requested limit, which may be higher than the number
  // of tables returned.
  const std::uint64_t count = list->tables.size();
  json::Value out = json::Value::object();
  out.insert("connectionId", connection_id);
  out.insert("count", static_cast<unsigned long long>(count));
  out.insert("source", kSource);
  out.insert("tables", std::move(tables));
  out.insert("totalTables", static_cast<unsigned long long>(list->total));
  // With 750 tables in total and 500 returned this is true; with 12 of 12 it is false. A caller
  // then knows to narrow by catalog or schema, or to raise the limit.
  out.insert("truncated", list->total > count);
  return out;
}

// Fills one input record straight from the arguments, asks the adapter for the structure and wraps
// its JSON form. The first argument that fails to parse ends the call, before the workspace is
// resolved.
ToolResult<json::Value> db_describe_table(CommandBusAdapter& adapter, const CallPolicy&, json::Value arguments) {
  static constexpr std::string_view kTool = "ostrel.db.describe_table";
  static constexpr std::array<std::string_view, 5> kAllowed{"connectionId", "tableName", "catalog", "schema",
                                                            "workspaceId"};
  OSTREL_TRY_ASSIGN(json::Value args, object_with_allowed_keys(arguments, kAllowed));
  core::models::DatabaseTableStructureInput input;
  OSTREL_TRY_ASSIGN(input.connection_id, parse_required_string(args, "connectionId", kTool));
  OSTREL_TRY_ASSIGN(input.table_name, parse_required_string(args, "tableName", kTool));
  OSTREL_TRY_ASSIGN(input.catalog, parse_optional_string(args, "catalog"));
  OSTREL_TRY_ASSIGN(input.schema, parse_optional_string(args, "schema"));
  OSTREL_TRY_ASSIGN(input.workspace_id, resolve_workspace_id(adapter, args));
  // Copied before input is moved into the adapter call, since the answer still needs the id
  // afterwards.
  const std::string connection_id = input.connection_id;
  auto structure = adapter.get_db_table_structure(std::move(input));
  if (!structure) return std::unexpected(adapter_execution(std::move(structure.error())));
  json::Value table = to_json(*structure).sorted();
  // Points into table, so the size is read before the insert below, which may move the members it
  // refers to.
  const json::Value* columns = table.find("columns");
  // A missing or non-array columns member counts as 0 instead of failing the call.
  const std::uint64_t column_count = columns != nullptr && columns->is_array() ? columns->size() : 0;
  table.insert("columnCount", static_cast<unsigned long long>(column_count));
  json::Value out = json::Value::object();
  out.insert("connectionId", connection_id);
  out.insert("source", kSource);
  out.insert("table", std::move(table));
  return out;
}

// Describes what db_describe_table returns, and has to follow both the JSON form of the table
// structure and the columnCount the handler adds. Nullable keys such as ddl and defaultValue
// appear in the second list of their object as well, so a new key of that kind belongs in both
// lists.
json::Value describe_table_output_schema() {
  using schema::typed;
  // Builds a fresh array schema for each use, as three keys below need the same one.
  const auto strings = [] { return schema::array_of(typed("string")); };
  json::Value column =
      schema::object({{"name", typed("string")},
                      {"dataType", typed("string")},
                      {"nullable", typed("boolean")},
                      {"primaryKey", typed("boolean")},
                      {"defaultValue", schema::nullable_string()},
                      {"generated", typed("boolean")},
                      {"autoIncrement", typed("boolean")}},
                     {"name", "dataType", "nullable", "primaryKey", "defaultValue", "generated", "autoIncrement"});
  json::Value index = schema::object(
      {{"name", typed("string")}, {"columns", strings()}, {"unique", typed("boolean")}, {"primary", typed("boolean")}},
      {"name", "columns", "unique", "primary"});
  json::Value foreign_key = schema::object({{"name", typed("string")},
                                            {"columns", strings()},
                                            {"referencedTable", typed("string")},
                                            {"referencedColumns", strings()}},
                                           {"name", "columns", "referencedTable", "referencedColumns"});
  json::Value capabilities =
      schema::object({{"indexes", typed("boolean")}, {"foreignKeys", typed("boolean")}, {"ddl", typed("boolean")}},
                     {"indexes", "foreignKeys", "ddl"});
  // Combines the parts built above. columnCount is the key that the handler sets itself, from the
  // length of columns.
  json::Value table = schema::object(
      {{"catalog", schema::nullable_string()},
       {"schema", schema::nullable_string()},
       {"name", typed("string")},
       {"kind", typed("string")},
       {"ddl", schema::nullable_string()},
       {"columnCount", schema::count()},
       {"capabilities", capabilities},
       {"columns", schema::array_of(column)},
       {"indexes", schema::array_of(index)},
       {"foreignKeys", schema::array_of(foreign_key)}},
      {"catalog", "schema", "name", "kind", "ddl", "columnCount", "columns", "indexes", "foreignKeys", "capabilities"});
  // The constant for source has to stay equal to kSource, which the handler writes into its
  // answer.
  return schema::object(
      {{"connectionId", typed("string")}, {"source", schema::string_const("command-bus")}, {"table", table}},
      {"connectionId", "table", "source"});
}

}  // namespace ostrel::mcp::tools::db_support
