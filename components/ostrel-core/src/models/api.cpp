/*
 * Turns the API client's records into and out of their outside forms. Database rows become saved
 * requests, summaries, folders and history details through the shared record reader, while
 * enumerations become the strings used in JSON. Export format and console level take both
 * directions from one name table; script status and error kind are written here through a switch.
 * The to_json functions go through wire_name, so a name is spelled in one place.
 */
#include "ostrel/core/models/api.hpp"

#include <utility>

#include "ostrel/core/record_row.hpp"
#include "ostrel/core/sqlite.hpp"

namespace ostrel::core::models {

namespace {

using json::Value;

// Writer and reader share this table, so Yaml goes out as "yaml" and that same string is what the
// reader looks up. A new enumerator needs a row here. The list sits at namespace scope, which
// keeps its backing array alive for the whole program.
const std::initializer_list<json::EnumName<ApiCollectionExportFormat>> kExportFormatNames = {
    {ApiCollectionExportFormat::Json, "json"},
    {ApiCollectionExportFormat::Yaml, "yaml"},
    {ApiCollectionExportFormat::Ostrel, "ostrel"},
    {ApiCollectionExportFormat::Postman, "postman"}};
const std::initializer_list<json::EnumName<ScriptConsoleLevel>> kConsoleLevelNames = {
    {ScriptConsoleLevel::Log, "log"}, {ScriptConsoleLevel::Warn, "warn"}, {ScriptConsoleLevel::Error, "error"}};

}  // namespace

// ------------------------------------------------------------------ settings and preferences

std::string default_request_settings_json() { return R"({"timeoutMs":null})"; }

// ------------------------------------------------------------------ saved requests

Result<ApiSavedRequest> ApiSavedRequest::from_row(const sqlite::Row& row) {
  return record::read_row<ApiSavedRequest>(row);
}

Result<ApiSavedRequestSummary> ApiSavedRequestSummary::from_row(const sqlite::Row& row) {
  return record::read_row<ApiSavedRequestSummary>(row);
}

// ------------------------------------------------------------------ collections and folders

Result<ApiCollectionFolder> ApiCollectionFolder::from_row(const sqlite::Row& row) {
  return record::read_row<ApiCollectionFolder>(row);
}

std::string_view wire_name(ApiCollectionExportFormat f) noexcept { return json::enum_wire_name(kExportFormatNames, f); }

Value to_json(ApiCollectionExportFormat f) { return Value(wire_name(f)); }

json::ReadStatus from_json(const Value& v, ApiCollectionExportFormat& out) {
  return json::read_enum(v, "ApiCollectionExportFormat", kExportFormatNames, out);
}

// ------------------------------------------------------------------ request history

Result<ApiHistoryDetail> ApiHistoryDetail::from_row(const sqlite::Row& row) {
  return record::read_row<ApiHistoryDetail>(row);
}

// ------------------------------------------------------------------ execution results

std::string_view wire_name(ScriptExecutionStatus s) noexcept {
  // There is no default case, so a compiler that warns about unhandled enumerators can point at a
  // newly added one.
  switch (s) {
    case ScriptExecutionStatus::Skipped:
      return "skipped";
    case ScriptExecutionStatus::Success:
      return "success";
    case ScriptExecutionStatus::Failed:
      return "failed";
    case ScriptExecutionStatus::Timeout:
      return "timeout";
  }
  // Reached when the value matches no enumerator, for example after a cast from an integer; the
  // caller then gets an empty view.
  return {};
}

std::string_view wire_name(ScriptConsoleLevel l) noexcept { return json::enum_wire_name(kConsoleLevelNames, l); }

std::string_view wire_name(ScriptErrorKind k) noexcept {
  switch (k) {
    case ScriptErrorKind::Runtime:
      return "runtime";
    case ScriptErrorKind::Timeout:
      return "timeout";
    case ScriptErrorKind::Validation:
      return "validation";
    case ScriptErrorKind::Limit:
      return "limit";
  }
  return {};
}

Value to_json(ScriptExecutionStatus s) { return Value(wire_name(s)); }
Value to_json(ScriptConsoleLevel l) { return Value(wire_name(l)); }
Value to_json(ScriptErrorKind k) { return Value(wire_name(k)); }

// The type name passed along is for the reader's use; the accepted strings come from the table
// that wire_name uses.
json::ReadStatus from_json(const Value& v, ScriptConsoleLevel& out) {
  return json::read_enum(v, "ScriptConsoleLevel", kConsoleLevelNames, out);
}

}  // namespace ostrel::core::models
