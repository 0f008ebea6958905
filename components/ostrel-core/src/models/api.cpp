#include "ostrel/core/models/api.hpp"

#include <utility>

#include "ostrel/core/record_row.hpp"
#include "ostrel/core/sqlite.hpp"

namespace ostrel::core::models {

namespace {

using json::RecordReader;
using json::Value;

}  // namespace

// ------------------------------------------------------------------ key-value entries

Value to_json(const KeyValue& kv) {
  Value o = Value::ordered_object();
  o.insert("key", kv.key);
  o.insert("value", kv.value);
  o.insert("enabled", kv.enabled);
  return o;
}

json::ReadStatus from_json(const Value& v, KeyValue& out) {
  RecordReader r(v, "KeyValue", {"key", "value", "enabled"});
  KeyValue kv;
  r.required("key", kv.key);
  r.required("value", kv.value);
  r.required("enabled", kv.enabled);
  return finish_record(r, kv, out);
}

// ------------------------------------------------------------------ settings and preferences

Value to_json(const ApiRequestSettings& s) {
  Value o = Value::ordered_object();
  o.insert("timeoutMs", json_or_null(s.timeout_ms));
  return o;
}

json::ReadStatus from_json(const Value& v, ApiRequestSettings& out) {
  RecordReader r(v, "ApiRequestSettings", {"timeoutMs"});
  ApiRequestSettings s;
  r.optional("timeoutMs", s.timeout_ms);
  return finish_record(r, s, out);
}

std::string default_request_settings_json() { return R"({"timeoutMs":null})"; }

Value to_json(const ApiClientPreferences& p) {
  Value o = Value::ordered_object();
  o.insert("requestTimeoutMs", p.request_timeout_ms);
  return o;
}

json::ReadStatus from_json(const Value& v, ApiClientPreferences& out) {
  RecordReader r(v, "ApiClientPreferences", {"requestTimeoutMs"});
  ApiClientPreferences p;
  r.defaulted("requestTimeoutMs", p.request_timeout_ms);
  return finish_record(r, p, out);
}

// ------------------------------------------------------------------ saved requests

Result<ApiSavedRequest> ApiSavedRequest::from_row(const sqlite::Row& row) {
  return record::read_row<ApiSavedRequest>(row);
}

// ------------------------------------------------------------------ collections and folders

Result<ApiCollectionFolder> ApiCollectionFolder::from_row(const sqlite::Row& row) {
  return record::read_row<ApiCollectionFolder>(row);
}

namespace {

Value string_array(const std::vector<std::string>& items) {
  json::Array a;
  a.reserve(items.size());
  for (const std::string& s : items) a.push_back(Value(s));
  return Value(std::move(a));
}

}  // namespace

Value to_json(const CollectionImportPreview& p) {
  Value o = Value::ordered_object();
  o.insert("conflict", p.conflict);
  o.insert("targetName", p.target_name);
  o.insert("format", p.format);
  o.insert("name", p.name);
  o.insert("folderCount", p.folder_count);
  o.insert("requestCount", p.request_count);
  o.insert("scriptCount", p.script_count);
  o.insert("variables", string_array(p.variables));
  o.insert("warnings", string_array(p.warnings));
  return o;
}

Value to_json(const ApiCollectionImportResult& r) {
  Value o = Value::ordered_object();
  o.insert("imported", r.imported);
  o.insert("collection", json_or_null(r.collection));
  o.insert("folderCount", r.folder_count);
  o.insert("requestCount", r.request_count);
  return o;
}

Value to_json(const ApiCollectionExportResult& r) {
  Value o = Value::ordered_object();
  o.insert("saved", r.saved);
  return o;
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

Value to_json(const ApiResponse& r) {
  Value o = Value::ordered_object();
  o.insert("historyId", r.history_id);
  o.insert("status", static_cast<unsigned>(r.status));
  o.insert("statusText", r.status_text);
  o.insert("headers", to_json_array(r.headers));
  o.insert("body", r.body);
  o.insert("durationMs", r.duration_ms);
  if (r.body_base64) o.insert("bodyBase64", *r.body_base64);
  return o;
}

Value to_json(const ScriptConsoleEntry& e) {
  Value o = Value::ordered_object();
  o.insert("level", to_json(e.level));
  o.insert("message", e.message);
  o.insert("sequence", e.sequence);
  return o;
}

json::ReadStatus from_json(const Value& v, ScriptConsoleEntry& out) {
  RecordReader r(v, "ScriptConsoleEntry", {"level", "message", "sequence"});
  ScriptConsoleEntry e;
  r.required("level", e.level);
  r.required("message", e.message);
  r.required("sequence", e.sequence);
  return finish_record(r, e, out);
}

Value to_json(const ScriptTestResult& t) {
  Value o = Value::ordered_object();
  o.insert("name", t.name);
  o.insert("passed", t.passed);
  o.insert("errorMessage", json_or_null(t.error_message));
  o.insert("durationMs", t.duration_ms);
  return o;
}

json::ReadStatus from_json(const Value& v, ScriptTestResult& out) {
  RecordReader r(v, "ScriptTestResult", {"name", "passed", "errorMessage", "durationMs"});
  ScriptTestResult t;
  r.required("name", t.name);
  r.required("passed", t.passed);
  r.optional("errorMessage", t.error_message);
  r.required("durationMs", t.duration_ms);
  return finish_record(r, t, out);
}

Value to_json(const ScriptError& e) {
  Value o = Value::ordered_object();
  o.insert("kind", to_json(e.kind));
  o.insert("code", e.code);
  o.insert("message", e.message);
  return o;
}

Value to_json(const ScriptExecutionResult& r) {
  Value o = Value::ordered_object();
  o.insert("status", to_json(r.status));
  o.insert("durationMs", r.duration_ms);
  o.insert("console", to_json_array(r.console));
  o.insert("tests", to_json_array(r.tests));
  o.insert("error", json_or_null(r.error));
  return o;
}

Value to_json(const RequestExecutionResult& r) {
  Value o = Value::ordered_object();
  o.insert("response", json_or_null(r.response));
  o.insert("httpError", json_or_null(r.http_error));
  o.insert("httpErrorCode", json_or_null(r.http_error_code));
  o.insert("preRequest", to_json(r.pre_request));
  o.insert("postResponse", to_json(r.post_response));
  return o;
}

}  // namespace ostrel::core::models
