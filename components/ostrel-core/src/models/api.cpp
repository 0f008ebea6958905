#include "ostrel/core/models/api.hpp"

#include <utility>

#include "ostrel/core/record_row.hpp"
#include "ostrel/core/sqlite.hpp"

namespace ostrel::core::models {

namespace {

using json::Value;

}  // namespace

// ------------------------------------------------------------------ settings and preferences

std::string default_request_settings_json() { return R"({"timeoutMs":null})"; }

// ------------------------------------------------------------------ saved requests

Result<ApiSavedRequest> ApiSavedRequest::from_row(const sqlite::Row& row) {
  return record::read_row<ApiSavedRequest>(row);
}

// ------------------------------------------------------------------ collections and folders

Result<ApiCollectionFolder> ApiCollectionFolder::from_row(const sqlite::Row& row) {
  return record::read_row<ApiCollectionFolder>(row);
}

std::string_view wire_name(ApiCollectionExportFormat f) noexcept {
  switch (f) {
    case ApiCollectionExportFormat::Json:
      return "json";
    case ApiCollectionExportFormat::Yaml:
      return "yaml";
    case ApiCollectionExportFormat::Ostrel:
      return "ostrel";
    case ApiCollectionExportFormat::Postman:
      return "postman";
  }
  return {};
}

Value to_json(ApiCollectionExportFormat f) { return Value(wire_name(f)); }

json::ReadStatus from_json(const Value& v, ApiCollectionExportFormat& out) {
  using F = ApiCollectionExportFormat;
  return json::read_enum<F>(v, "ApiCollectionExportFormat",
                            {{F::Json, "json"}, {F::Yaml, "yaml"}, {F::Ostrel, "ostrel"}, {F::Postman, "postman"}},
                            out);
}

// ------------------------------------------------------------------ request history

Result<ApiHistoryDetail> ApiHistoryDetail::from_row(const sqlite::Row& row) {
  return record::read_row<ApiHistoryDetail>(row);
}

// ------------------------------------------------------------------ execution results

std::string_view wire_name(ScriptExecutionStatus s) noexcept {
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
  return {};
}

std::string_view wire_name(ScriptConsoleLevel l) noexcept {
  switch (l) {
    case ScriptConsoleLevel::Log:
      return "log";
    case ScriptConsoleLevel::Warn:
      return "warn";
    case ScriptConsoleLevel::Error:
      return "error";
  }
  return {};
}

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

json::ReadStatus from_json(const Value& v, ScriptConsoleLevel& out) {
  using L = ScriptConsoleLevel;
  return json::read_enum<L>(v, "ScriptConsoleLevel", {{L::Log, "log"}, {L::Warn, "warn"}, {L::Error, "error"}}, out);
}

}  // namespace ostrel::core::models
