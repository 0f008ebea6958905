// The table export tool: one table into a new file under the data folder's exports.
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "ostrel/core/text.hpp"
#include "ostrel/mcp/confirmation.hpp"
#include "ostrel/paths/paths.hpp"
#include "tools/api_support.hpp"
#include "tools/db_support.hpp"

namespace ostrel::mcp::tools::db_support {

namespace json = core::json;
namespace fs = std::filesystem;
namespace models = core::models;
using api_support::parse_optional_string;
using api_support::parse_required_string;
using api_support::resolve_workspace_id;

namespace {

// Exports one database table to a newly named file in the exports folder and reports its path,
// size and row count. Arguments are parsed into one typed input, then checked as a whole:
// structure needs SQL, and data without a row limit needs a confirmation. Only after that is the
// folder prepared and the file name made, and the adapter does the export itself. Keeping this
// order means a refused or unconfirmed call leaves no folder or file behind.
constexpr std::string_view kTool = "ostrel.db.export_table";

ToolCallError invalid(std::string message) { return ToolCallError::invalid_arguments(std::move(message)); }

// Missing and null both mean that no list was given. An empty array is a different answer: it
// comes back as a list with no names. One bad item refuses the whole list.
ToolResult<std::optional<std::vector<std::string>>> parse_export_columns(const json::Value& args) {
  const json::Value* v = args.find("columns");
  if (v == nullptr || v->is_null()) return std::nullopt;
  static constexpr std::string_view kMessage = "argument `columns` must be an array of column names";
  if (!v->is_array()) return std::unexpected(invalid(std::string(kMessage)));
  std::vector<std::string> out;
  for (const auto& item : v->as_array()) {
    if (!item.is_string() || core::text::trim(item.as_string()).empty())
      return std::unexpected(invalid(std::string(kMessage)));
    // Stored trimmed, so " id " becomes "id"; order and duplicates stay as given.
    out.emplace_back(core::text::trim(item.as_string()));
  }
  return out;
}

// Turns a filter value into text. JSON null becomes nullopt, which keeps it distinct from the
// empty string; booleans, arrays and objects reach the error at the end.
ToolResult<std::optional<std::string>> export_filter_value(const json::Value& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) return v.as_string();
  if (v.is_number()) {
    // Integers keep their own digits instead of passing through a double, which would turn
    // 9007199254740993 into 9007199254740992.
    if (v.is_integer()) return std::string(v.number_text());
    // Any other number in its shortest round-trip text, a fraction always shown.
    const double d = v.as_f64().value_or(0);
    std::string text = fmt::format("{}", d);
    // "2" becomes "2.0", while "0.5" and "1e+30" already show what they are. The 'n' in the set
    // keeps ".0" off "nan" and "inf".
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
  }
  return std::unexpected(invalid("export filter values must be strings, numbers, or null"));
}

// A missing `filters` means no filter, but null is refused here, unlike in parse_export_columns.
// The first invalid filter ends the parse, so a partial list is never returned.
ToolResult<std::vector<models::DatabaseExportFilter>> parse_export_filters(const json::Value& args) {
  const json::Value* v = args.find("filters");
  if (v == nullptr) return std::vector<models::DatabaseExportFilter>{};
  if (!v->is_array()) return std::unexpected(invalid("argument `filters` must be an array"));
  std::vector<models::DatabaseExportFilter> out;
  for (const auto& item : v->as_array()) {
    if (!item.is_object()) return std::unexpected(invalid("each export filter must be an object"));
    // An extra member is refused rather than skipped: ignoring something like "negate" would
    // export other rows than the caller asked for.
    for (const auto& member : item.as_object())
      if (member.key != "column" && member.key != "op" && member.key != "values")
        return std::unexpected(invalid("unexpected export filter field"));
    models::DatabaseExportFilter filter;
    const json::Value* column = item.find("column");
    if (column == nullptr || !column->is_string() || core::text::trim(column->as_string()).empty())
      return std::unexpected(invalid("export filter `column` must be a non-empty string"));
    filter.column = std::string(core::text::trim(column->as_string()));
    const json::Value* op = item.find("op");
    if (op == nullptr || !op->is_string() || (op->as_string() != "eq" && op->as_string() != "in"))
      return std::unexpected(invalid("export filter `op` must be eq or in"));
    filter.op = op->as_string() == "eq" ? models::DatabaseExportFilterOp::Eq : models::DatabaseExportFilterOp::In;
    const json::Value* values = item.find("values");
    if (values == nullptr || !values->is_array())
      return std::unexpected(invalid("export filter `values` must be an array"));
    for (const auto& value : values->as_array()) {
      OSTREL_TRY_ASSIGN(auto text, export_filter_value(value));
      // Null values are kept in the list as nullopt, so the list is as long as the array given.
      filter.values.push_back(std::move(text));
    }
    out.push_back(std::move(filter));
  }
  return out;
}

// Maps an argument's word to its enum value by exact, case-sensitive comparison. Callers must name
// E, as in parse_word<C>, because it cannot be deduced from the nested braces.
template <class E>
ToolResult<E> parse_word(const json::Value& args, std::string_view key,
                         std::initializer_list<std::pair<std::string_view, E>> words, std::string_view message) {
  OSTREL_TRY_ASSIGN(std::string text, parse_required_string(args, key, kTool));
  for (const auto& [word, value] : words)
    if (text == word) return value;
  return std::unexpected(invalid(std::string(message)));
}

// The table name's ASCII letters, digits, '_' and '-', at most 60 of them; "table" when none.
std::string file_stem(std::string_view table) {
  std::string stem;
  for (char c : table) {
    // Counts the characters kept, not those read. "sales.2024 Q1" gives "sales2024Q1"; since '/'
    // and '.' are dropped, a table name cannot add a folder or an extension to the path.
    if (stem.size() == 60) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')
      stem.push_back(c);
  }
  return stem.empty() ? std::string("table") : stem;
}

// Gives null for an absent value, so the confirmation payload has the same keys for every request.
json::Value optional_text(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

}  // namespace

ToolResult<json::Value> db_export_table(CommandBusAdapter& adapter, const CallPolicy&, json::Value arguments) {
  // The last three keys are not read in this function. They stay in `args` for ensure_confirmed,
  // and without them here a confirming call would be refused as having unknown keys.
  static constexpr std::array<std::string_view, 13> kAllowed{
      "connectionId", "tableName", "catalog", "schema",  "workspaceId",      "content",          "format",
      "columns",      "filters",   "limit",   "confirm", "confirmationText", "confirmation_text"};
  OSTREL_TRY_ASSIGN(json::Value args, object_with_allowed_keys(arguments, kAllowed));
  models::DatabaseExportTableInput input;
  OSTREL_TRY_ASSIGN(input.connection_id, parse_required_string(args, "connectionId", kTool));
  OSTREL_TRY_ASSIGN(input.table_name, parse_required_string(args, "tableName", kTool));
  OSTREL_TRY_ASSIGN(input.workspace_id, resolve_workspace_id(adapter, args));
  OSTREL_TRY_ASSIGN(input.catalog, parse_optional_string(args, "catalog"));
  OSTREL_TRY_ASSIGN(input.schema, parse_optional_string(args, "schema"));
  OSTREL_TRY_ASSIGN(input.columns, parse_export_columns(args));
  OSTREL_TRY_ASSIGN(input.filters, parse_export_filters(args));
  OSTREL_TRY_ASSIGN(input.limit, parse_optional_u32(args, "limit"));
  // No limit is expressed by leaving the argument out. A 0 let through would count as a limit
  // below and skip the confirmation.
  if (input.limit && *input.limit == 0) return std::unexpected(invalid("argument `limit` must be greater than zero"));
  using C = models::DatabaseExportContent;
  using F = models::DatabaseExportFormat;
  OSTREL_TRY_ASSIGN(
      input.content,
      parse_word<C>(args, "content",
                    {{"structure", C::Structure}, {"data", C::Data}, {"structure-and-data", C::StructureAndData}},
                    "Invalid export content"));
  OSTREL_TRY_ASSIGN(input.format, parse_word<F>(args, "format", {{"sql", F::Sql}, {"csv", F::Csv}, {"json", F::Json}},
                                                "Invalid export format"));
  // The structure is DDL, which only SQL carries: said before anything is asked or written.
  if (input.content != C::Data && input.format != F::Sql) {
    json::Value details = json::Value::object();
    details.insert("field", "format");
    details.insert("reason", "structure export requires SQL format");
    return std::unexpected(ToolCallError::coded_with_details(
        "VALIDATION_ERROR",
        "A structure export is written as SQL only: use format sql, or content data for a csv or json export.",
        std::move(details)));
  }

  // Only row data without a limit asks for confirmation. Content "data" with limit 500 goes
  // straight on, as does a structure export, which has no rows.
  if (input.content != C::Structure && !input.limit) {
    json::Value filters = json::Value::array();
    // Sorting the members gives a filter one written form. The filters themselves stay in the
    // caller's order.
    for (const auto& f : input.filters) filters.push_back(to_json(f).sorted());
    // Null says that no list was given; a given list, even an empty one, goes out as an array.
    json::Value columns(nullptr);
    if (input.columns) {
      columns = json::Value::array();
      for (const auto& c : *input.columns) columns.push_back(c);
    }
    // Repeats the parsed request, with the resolved workspace and trimmed column names, so that
    // the confirmation is about this very export. A new input field that changes what is exported
    // belongs here too.
    json::Value payload = json::Value::object();
    payload.insert("workspaceId", input.workspace_id);
    payload.insert("connectionId", input.connection_id);
    payload.insert("catalog", optional_text(input.catalog));
    payload.insert("schema", optional_text(input.schema));
    payload.insert("tableName", input.table_name);
    payload.insert("content", models::wire_name(input.content));
    payload.insert("format", models::wire_name(input.format));
    payload.insert("columns", std::move(columns));
    payload.insert("filters", std::move(filters));
    // Always null, since this branch runs only without a limit.
    payload.insert("limit", nullptr);
    auto confirmed = confirmation::ensure_confirmed(
        args, "DB_EXPORT_UNBOUNDED_DATA",
        "Exporting all matching data rows can consume substantial resources and leave a persistent local file.",
        std::move(payload));
    if (!confirmed)
      return std::unexpected(ToolCallError::confirmation_required(confirmation::to_json(confirmed.error())));
  }

  auto paths = paths::resolve_ostrel_paths();
  if (!paths) return std::unexpected(ToolCallError::coded("IO_ERROR", "Could not resolve exports directory."));
  const fs::path folder = paths->data_dir / "exports";
  std::error_code ec;
  // An existing folder is no error. The next call overwrites `ec`, so a failure here shows up
  // there as an entry that is missing or not a directory.
  fs::create_directories(folder, ec);
  // The folder itself, not a link that leads elsewhere.
  const auto status = fs::symlink_status(folder, ec);
  if (ec || status.type() != fs::file_type::directory)
    return std::unexpected(ToolCallError::coded("IO_ERROR", "Could not create exports directory."));
  // Sets mode 0700 on each export, so a folder that existed before with wider permissions is
  // covered as well.
  fs::permissions(folder, fs::perms::owner_all, ec);

  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // The clamp keeps a clock set before 1970 from putting a minus sign into the name.
  const long long nanos = std::max<long long>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  // The process id separates processes exporting at the same moment, the nanoseconds separate
  // calls within one. Table "orders" in process 812 gives a name like
  // "orders-812-1700000000000000000.csv".
  const std::string name = fmt::format("{}-{}-{}.{}", file_stem(core::text::trim(input.table_name)),
                                       static_cast<long long>(::getpid()), nanos, models::wire_name(input.format));
  input.destination_path = core::text::to_utf8_lossy((folder / name).string());

  // The input is moved away, so everything reported below comes from the adapter's result.
  auto exported = adapter.export_db_table(std::move(input));
  if (!exported) {
    // On PostgreSQL the export's read is judged as a query_readonly statement is: one whose
    // reads reach what is not known to be free of effects ran nothing.
    const CommandBusAdapterError& error = exported.error();
    // `details` need not be an object, so that is checked before the lookup.
    const json::Value* reason = error.details.is_object() ? error.details.find("reason") : nullptr;
    // Given a new code because the caller could not answer this demand: the confirmation arguments
    // are not part of the input sent to the adapter, so repeating the call with them would change
    // nothing there.
    if (error.code == "CONFIRMATION_REQUIRED" && reason != nullptr && reason->is_string())
      return std::unexpected(ToolCallError::coded("READONLY_SQL_REJECTED", reason->as_string()));
    // `error` and `reason` point into the object moved from here, so they must not be read after
    // this.
    return std::unexpected(adapter_execution(std::move(exported.error())));
  }
  json::Value out = json::Value::object();
  out.insert("bytesWritten", static_cast<unsigned long long>(exported->bytes_written));
  out.insert("format", models::wire_name(exported->format));
  out.insert("path", exported->path);
  out.insert("rowCount", static_cast<unsigned long long>(exported->row_count));
  return out;
}

}  // namespace ostrel::mcp::tools::db_support
