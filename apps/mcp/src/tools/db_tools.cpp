// The database tool definitions, in their served order.
#include "ostrel/mcp/registry.hpp"
#include "tools/db_support.hpp"
#include "tools/schema.hpp"

namespace ostrel::mcp::tools {

namespace json = core::json;
using schema::typed;

namespace {

// Shared by list_tables, describe_table, query_readonly and test_connection, so an edit changes
// four served input schemas at once. In each of them connectionId is also in the required list,
// which is what makes the word "Required" true; the text alone enforces nothing. The export,
// execute and explain schemas give connectionId a bare type without this text.
constexpr std::string_view kConnectionIdText = "Required saved database connection ID.";
// Used wherever workspaceId is described, and in none of those schemas is the argument in the
// required list. If a tool ever has to demand a workspace, it needs a text of its own, since this
// one promises the fallback to the active workspace.
constexpr std::string_view kWorkspaceIdText = "Optional workspace ID. Uses the active workspace if omitted.";

// Builds one property of an input schema: the type from typed, with a description added on top.
// Limits named in the description stay prose. For example, "default 200, max 500" on an integer
// adds no minimum or maximum to the schema, so a value of 900 still fits it and the bound has to
// be applied when the argument is read.
json::Value described(std::string_view type, std::string_view description) {
  return schema::with(typed(type), "description", json::Value(description));
}

// For a property that may be present with a null value, such as a table's catalog or the server
// version. nullable("string") gives {"type": ["string", "null"]}. Null is a different case from
// absence: a property may be left out only when it is missing from the enclosing required list.
json::Value nullable(std::string_view type) {
  json::Value v = json::Value::object();
  // The second element is the text "null", JSON Schema's name for the type, and not a JSON null.
  // The list holds one non-null type, so it stays within what strict schema checkers accept; a
  // value with two or more non-null types needs anyOf instead, as the filter values of the export
  // do.
  v.insert("type", json::Array{type, "null"});
  return v;
}

// Pins the source field to one fixed text. It is the same text as kSource in db_support.hpp but is
// written out here, so the two have to change together: an answer carrying another source would no
// longer match the output schema of the tools that list this field, and all of them require it.
json::Value source_const() { return schema::string_const("command-bus"); }

// Rows without an items schema.
json::Value bare_array() { return typed("array"); }

// Assembled from the inside out: the schema of one filter value, then one filter, then the whole
// argument object. Only the connection, the table, the content and the format are required; the
// other arguments narrow the export or confirm it, so a first call can be made without them.
json::Value export_definition_input() {
  // String, number or null, written as alternatives: strict schema checkers refuse a type
  // list of more than one non-null type.
  json::Value filter_values = schema::array_of([] {
    // The lambda is called on the spot, because the item schema takes several statements to build
    // while array_of wants a finished value. The result is {"anyOf": [{"type": "string"}, {"type":
    // "number"}, {"type": "null"}]}. Each element is matched on its own, so a mixed list such as
    // ["a", 3, null] fits, while true or a nested object matches no alternative and is refused.
    json::Value alternatives = json::Value::array();
    for (std::string_view t : {"string", "number", "null"}) alternatives.push_back(typed(t));
    json::Value v = json::Value::object();
    v.insert("anyOf", std::move(alternatives));
    return v;
  }());
  // Both operators take their operands in the values array, so an equality test is written
  // {"column": "status", "op": "eq", "values": ["open"]} and not with a bare value. This schema
  // does not tie the number of values to the operator; a rule such as one value for eq cannot be
  // read from it and belongs to the code that reads the filters.
  json::Value filter = schema::object(
      {{"column", typed("string")}, {"op", schema::string_enum({"eq", "in"})}, {"values", filter_values}},
      {"column", "op", "values"});
  // A limit of 0 fails the minimum of 1, so it cannot stand for "no limit"; leaving the argument
  // out is the only way to ask for all rows. By the description, content "data" without a limit
  // needs confirmation, while content "structure" does not. The confirmation text is declared in
  // both camel case and snake case, so a client may send either name; execute does the same.
  return schema::object(
      {{"connectionId", typed("string")},
       {"tableName", typed("string")},
       {"workspaceId", typed("string")},
       {"catalog", typed("string")},
       {"schema", typed("string")},
       {"content", schema::string_enum({"structure", "data", "structure-and-data"})},
       {"format", schema::string_enum({"sql", "csv", "json"})},
       {"columns", schema::with(schema::array_of(typed("string")), "description",
                                json::Value("Optional columns to include in the data portion. Omit to export every "
                                            "column."))},
       {"filters", schema::with(schema::array_of(filter), "description",
                                json::Value("Optional structured row predicates combined with AND. Each value is a "
                                            "string, number, or null and is bound; this is not a raw WHERE clause."))},
       {"limit", schema::with(schema::with(typed("integer"), "minimum", 1), "description",
                              json::Value("Optional maximum number of data rows. Omit for all matching rows, which "
                                          "requires confirmation when content includes data."))},
       {"confirm", typed("boolean")},
       {"confirmationText", typed("string")},
       {"confirmation_text", typed("string")}},
      {"connectionId", "tableName", "content", "format"});
}

}  // namespace

// Builds the whole list afresh on each call, pairing every definition with its handler. The order
// of the push_back calls is the order of the result, so moving a block changes what clients see.
// Designated initializers must follow the order in which the fields are declared. The long
// descriptions are adjacent literals joined without a separator, so a piece that ends mid-sentence
// needs its trailing space or two words run together.
std::vector<RegisteredTool> database_tools() {
  using namespace db_support;
  // Shared by the five tools that reach a saved database and only read: list_tables,
  // describe_table, query_readonly, explain and test_connection. In MCP these annotations are
  // hints to the client; changing them does not alter what a handler permits. A tool that starts
  // to write must stop using this constant and state its own values.
  const ToolAnnotations kReadOpen{.read_only = true, .destructive = false, .idempotent = true, .open_world = true};
  std::vector<RegisteredTool> tools;

  // Marked as not read-only because it writes a file, though it only reads the table. A repeated
  // call is not declared idempotent. The path appears only in the output: the input has no field
  // for a destination, and one should not be added while the description promises that none is
  // accepted. The format list is spelled out both here and in export_definition_input, so a new
  // format has to be added in both places.
  tools.push_back(RegisteredTool{
      .definition =
          {.name = "ostrel.db.export_table",
           .title = "Export Database Table",
           .description = "Exports one table to a file in Ostrel's managed exports directory. Optional "
                          "columns, structured filters, and limit apply to the data portion. Data exports "
                          "without limit require content-bound confirmation; omitted limit still means all "
                          "matching rows. Returns file metadata; no destination path is accepted.",
           .input_schema = export_definition_input(),
           .output_schema = schema::object({{"path", typed("string")},
                                            {"rowCount", schema::count()},
                                            {"bytesWritten", schema::count()},
                                            {"format", schema::string_enum({"sql", "csv", "json"})}},
                                           {"path", "rowCount", "bytesWritten", "format"}),
           .annotations = {.read_only = false, .destructive = false, .idempotent = false, .open_world = true}},
      .handler = db_export_table});

  // The input schema comes from db_support, where the handler is declared too, so the accepted
  // arguments are changed there. The output is described only as an object without named fields.
  // The promise to return neither the password nor the credential reference therefore rests on the
  // handler and is not expressed by the schema.
  tools.push_back(RegisteredTool{
      .definition =
          {.name = "ostrel.db.create_connection",
           .title = "Create Database Connection",
           .description = "Creates a saved database connection through the Ostrel command bus. Optional password "
                          "input is stored in the OS credential store and only a credential reference is persisted; "
                          "the tool never returns the password or credential reference.",
           .input_schema = create_connection_input_schema(),
           .output_schema = typed("object"),
           .annotations = {.read_only = false, .destructive = false, .idempotent = false, .open_world = false}},
      .handler = db_create_connection});

  // The counterpart of safe_connection_summary, which builds the value this schema describes. A
  // field added to one has to be added to the other, or the listed connections and the served
  // schema drift apart.
  json::Value summary = connection_summary_schema();
  // No required list is passed, so an empty argument object is a valid call and means the active
  // workspace. The annotations are written out instead of using kReadOpen because this tool lists
  // saved records and does not claim to reach an outside database.
  tools.push_back(RegisteredTool{
      .definition = {.name = "ostrel.db.list_connections",
                     .title = "List Database Connections",
                     .description = "Lists saved database connections for the active workspace through the Ostrel "
                                    "command bus. Returns safe summaries without passwords, tokens, or connection "
                                    "strings.",
                     .input_schema = schema::object({{"workspaceId", described("string", kWorkspaceIdText)}}),
                     .output_schema = schema::object({{"connections", schema::array_of(summary)},
                                                      {"count", schema::count()},
                                                      {"source", source_const()}},
                                                     {"connections", "count", "source"}),
                     .annotations = {.read_only = true, .destructive = false, .idempotent = true, .open_world = false}},
      .handler = db_list_connections});

  // The catalog and schema may be null and are also left out of the required list, so a client has
  // to cope with both forms for a table without such a level. The name, kind and column count are
  // present in every entry.
  json::Value table_entry = schema::object({{"name", typed("string")},
                                            {"catalog", nullable("string")},
                                            {"schema", nullable("string")},
                                            {"kind", typed("string")},
                                            {"columnCount", schema::count()}},
                                           {"name", "kind", "columnCount"});
  // The figures in the limit text have to agree with what the handler applies. With
  // parse_optional_limit, a fallback of 200 and a maximum of 500, an absent limit gives 200, 900
  // gives 500 and 0 gives 1. The answer must carry count, totalTables and truncated together, so
  // that a client can tell a shortened list from a complete one.
  tools.push_back(RegisteredTool{
      .definition =
          {.name = "ostrel.db.list_tables",
           .title = "List Database Tables",
           .description = "Lists tables and views for a saved database connection through the Ostrel command bus. "
                          "Optional catalog and schema scope the listing. Requires a saved connectionId; does not "
                          "accept ad-hoc connection strings.",
           .input_schema = schema::object(
               {{"connectionId", described("string", kConnectionIdText)},
                {"workspaceId", described("string", kWorkspaceIdText)},
                {"limit", described("integer", "Maximum number of tables to return (default 200, max 500).")},
                {"catalog",
                 described("string", "Optional database catalog. Omit to use the connection's default database.")},
                {"schema", described("string", "Optional schema name. pg_catalog and information_schema are excluded "
                                               "even when specified.")}},
               {"connectionId"}),
           .output_schema = schema::object({{"connectionId", typed("string")},
                                            {"tables", schema::array_of(table_entry)},
                                            {"count", schema::count()},
                                            {"totalTables", schema::count()},
                                            {"truncated", typed("boolean")},
                                            {"source", source_const()}},
                                           {"connectionId", "tables", "count", "totalTables", "truncated", "source"}),
           .annotations = kReadOpen},
      .handler = db_list_tables});

  // Only the connection and the table name are required; schema and catalog narrow the lookup when
  // the name alone is not enough. The output schema is built in db_support and not inline, so a
  // change to the described columns, indexes or keys is made there.
  tools.push_back(RegisteredTool{
      .definition = {.name = "ostrel.db.describe_table",
                     .title = "Describe Database Table",
                     .description = "Describes a table's columns, available indexes, foreign keys and DDL, with "
                                    "runtime metadata capabilities, through the Ostrel command bus. Does not read "
                                    "table data.",
                     .input_schema = schema::object(
                         {{"connectionId", described("string", kConnectionIdText)},
                          {"tableName", described("string", "Required table name to describe.")},
                          {"schema", described("string", "Optional schema name filter (e.g. 'public').")},
                          {"catalog", described("string", "Optional database catalog.")},
                          {"workspaceId", described("string", kWorkspaceIdText)}},
                         {"connectionId", "tableName"}),
                     .output_schema = describe_table_output_schema(),
                     .annotations = kReadOpen},
      .handler = db_describe_table});

  // Used by query_readonly alone. The execute and explain schemas leave their columns as a bare
  // array, so a change here does not reach them.
  json::Value column_entry =
      schema::object({{"name", typed("string")}, {"dataType", typed("string")}}, {"name", "dataType"});
  // Just ok, connectionId and source are required in the answer, so a client cannot count on
  // columns, rows or the counters being there. Rows have no item schema because their shape
  // depends on the query. The statement kinds named in the description inform the caller; the rule
  // itself is decided by SQL checks such as validate_readonly_sql, so the text has to follow when
  // those change.
  tools.push_back(RegisteredTool{
      .definition = {.name = "ostrel.db.query_readonly",
                     .title = "Execute Read-Only SQL Query",
                     .description =
                         "Executes a read-only SQL query against a saved database connection through the Ostrel "
                         "command bus. Only SELECT, WITH, SHOW, DESCRIBE, DESC, and EXPLAIN statements are allowed. "
                         "Write operations, DDL, and multi-statement queries are rejected. Optional catalog, schema, "
                         "and timeoutMs match ostrel.db.execute and ostrel.db.explain.",
                     .input_schema = schema::object(
                         {{"connectionId", described("string", kConnectionIdText)},
                          {"sql", described("string", "Required SQL query. Only read-only statements are allowed.")},
                          {"limit", described("integer", "Maximum number of rows to return (default 100, max 1000).")},
                          {"workspaceId", described("string", kWorkspaceIdText)},
                          {"catalog", described("string", "Optional catalog (database) to run the query against.")},
                          {"schema", described("string", "Optional schema to resolve unqualified names against.")},
                          {"timeoutMs", described("integer", "Optional per-statement timeout in milliseconds.")}},
                         {"connectionId", "sql"}),
                     .output_schema = schema::object({{"ok", typed("boolean")},
                                                      {"connectionId", typed("string")},
                                                      {"columns", schema::array_of(column_entry)},
                                                      {"rows", bare_array()},
                                                      {"rowCount", schema::count()},
                                                      {"durationMs", schema::count()},
                                                      {"truncated", typed("boolean")},
                                                      {"source", source_const()}},
                                                     {"ok", "connectionId", "source"}),
                     .annotations = kReadOpen},
      .handler = db_query_readonly});

  // The only tool of the list marked destructive. In a guarded environment it is meant to be
  // called twice: the first call returns a confirmation_text, and the second repeats the statement
  // with it, which is why the confirmation arguments are optional. An UPDATE asks for this, and so
  // can a SELECT that calls an unknown function. The answer always states dryRun, so a trial run
  // can be told from a real one, while affectedRows may be missing.
  tools.push_back(RegisteredTool{
      .definition = {.name = "ostrel.db.execute",
                     .title = "Execute Database SQL",
                     .description =
                         "Executes one SQL statement against a saved database connection through the Ostrel command "
                         "bus. Use for INSERT/UPDATE/DELETE/DDL when an agent needs to repair dev/test data. Dev "
                         "allows writes by default; test (guarded) requires a second call with the returned "
                         "confirmation_text for every statement that is not a plain read, including calls of "
                         "functions not known to be read-only; prod blocks writes. Returns affectedRows, "
                         "statementType, durationMs, and engine safety metadata.",
                     .input_schema = schema::object({{"connectionId", typed("string")},
                                                     {"sql", typed("string")},
                                                     {"limit", typed("integer")},
                                                     {"workspaceId", typed("string")},
                                                     {"catalog", typed("string")},
                                                     {"schema", typed("string")},
                                                     {"timeoutMs", typed("integer")},
                                                     {"dryRun", typed("boolean")},
                                                     {"transaction", typed("boolean")},
                                                     {"confirm", typed("boolean")},
                                                     {"confirmationText", typed("string")},
                                                     {"confirmation_text", typed("string")}},
                                                    {"connectionId", "sql"}),
                     .output_schema = schema::object({{"ok", typed("boolean")},
                                                      {"connectionId", typed("string")},
                                                      {"statementType", typed("string")},
                                                      {"affectedRows", typed("integer")},
                                                      {"columns", bare_array()},
                                                      {"rows", bare_array()},
                                                      {"rowCount", typed("integer")},
                                                      {"durationMs", typed("integer")},
                                                      {"truncated", typed("boolean")},
                                                      {"dryRun", typed("boolean")},
                                                      {"transaction", typed("boolean")},
                                                      {"safety", typed("object")},
                                                      {"source", source_const()}},
                                                     {"ok", "connectionId", "statementType", "dryRun", "source"}),
                     .annotations = {.read_only = false, .destructive = true, .idempotent = false, .open_world = true}},
      .handler = db_execute});

  // Unlike execute, it takes no confirmation, dryRun or transaction arguments, in keeping with its
  // read-only annotation. It is the one tool whose answer must include the sql, so a plan can be
  // matched to its statement without keeping the request. Columns and rows stay untyped, since the
  // form of a plan differs between database engines.
  tools.push_back(RegisteredTool{
      .definition = {.name = "ostrel.db.explain",
                     .title = "Explain Database Query",
                     .description = "Runs EXPLAIN for a read query against a saved database connection through the "
                                    "Ostrel command bus. Use before optimizing slow SELECT/WITH queries. This is "
                                    "read-only in dev/test/prod; it returns structured columns/rows, durationMs, and "
                                    "truncation metadata.",
                     .input_schema = schema::object({{"connectionId", typed("string")},
                                                     {"sql", typed("string")},
                                                     {"workspaceId", typed("string")},
                                                     {"limit", typed("integer")},
                                                     {"catalog", typed("string")},
                                                     {"schema", typed("string")},
                                                     {"timeoutMs", typed("integer")}},
                                                    {"connectionId", "sql"}),
                     .output_schema = schema::object({{"ok", typed("boolean")},
                                                      {"connectionId", typed("string")},
                                                      {"sql", typed("string")},
                                                      {"columns", bare_array()},
                                                      {"rows", bare_array()},
                                                      {"rowCount", typed("integer")},
                                                      {"durationMs", typed("integer")},
                                                      {"truncated", typed("boolean")},
                                                      {"source", source_const()}},
                                                     {"ok", "connectionId", "sql", "source"}),
                     .annotations = kReadOpen},
      .handler = db_explain});

  // A message is required whatever the value of ok, so a failed attempt can be reported as a
  // normal answer with its explanation. The server version may be null or absent, and a client
  // should not read either as a failure; ok alone carries the result.
  tools.push_back(RegisteredTool{
      .definition = {.name = "ostrel.db.test_connection",
                     .title = "Test Database Connection",
                     .description = "Tests connectivity to a saved database connection through the Ostrel command "
                                    "bus. Returns whether the connection succeeded and the server version when "
                                    "available.",
                     .input_schema = schema::object({{"connectionId", described("string", kConnectionIdText)},
                                                     {"workspaceId", described("string", kWorkspaceIdText)}},
                                                    {"connectionId"}),
                     .output_schema = schema::object({{"ok", typed("boolean")},
                                                      {"connectionId", typed("string")},
                                                      {"message", typed("string")},
                                                      {"serverVersion", nullable("string")},
                                                      {"source", source_const()}},
                                                     {"ok", "connectionId", "message", "source"}),
                     .annotations = kReadOpen},
      .handler = db_test_connection});
  // At this point each of the nine handlers declared in db_support.hpp has been bound exactly
  // once. A new tool needs its handler declared there and a block above, placed where it should
  // appear in the served order. The list is handed over by value, so the caller owns it and may
  // change it without touching later calls.
  return tools;
}

}  // namespace ostrel::mcp::tools
