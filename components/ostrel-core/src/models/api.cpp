#include "ostrel/core/models/api.hpp"

#include <utility>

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
  ApiSavedRequest r;
  OSTREL_TRY_ASSIGN(r.id, row.text("id"));
  OSTREL_TRY_ASSIGN(r.workspace_id, row.text("workspace_id"));
  OSTREL_TRY_ASSIGN(r.name, row.text("name"));
  OSTREL_TRY_ASSIGN(r.collection_id, row.text("collection_id"));
  OSTREL_TRY_ASSIGN(r.parent_folder_id, row.opt_text("parent_folder_id"));
  OSTREL_TRY_ASSIGN(r.sort_order, row.i64("sort_order"));
  OSTREL_TRY_ASSIGN(r.auth_json, row.text("auth_json"));
  OSTREL_TRY_ASSIGN(r.method, row.text("method"));
  OSTREL_TRY_ASSIGN(r.url, row.text("url"));
  OSTREL_TRY_ASSIGN(r.headers_json, row.text("headers_json"));
  OSTREL_TRY_ASSIGN(r.query_json, row.text("query_json"));
  OSTREL_TRY_ASSIGN(r.body, row.opt_text("body"));
  OSTREL_TRY_ASSIGN(r.body_kind, row.text("body_kind"));
  OSTREL_TRY_ASSIGN(r.settings_json, row.text("settings_json"));
  OSTREL_TRY_ASSIGN(r.pre_request_script, row.opt_text("pre_request_script"));
  OSTREL_TRY_ASSIGN(r.post_response_script, row.opt_text("post_response_script"));
  OSTREL_TRY_ASSIGN(r.script_schema_version, row.i64("script_schema_version"));
  OSTREL_TRY_ASSIGN(r.created_at, row.text("created_at"));
  OSTREL_TRY_ASSIGN(r.updated_at, row.text("updated_at"));
  OSTREL_TRY_ASSIGN(r.deleted_at, row.opt_text("deleted_at"));
  OSTREL_TRY_ASSIGN(r.revision, row.i64("revision"));
  OSTREL_TRY_ASSIGN(r.sync_status, row.text("sync_status"));
  OSTREL_TRY_ASSIGN(r.remote_id, row.opt_text("remote_id"));
  return r;
}

Value to_json(const ApiSavedRequest& r) {
  Value o = Value::ordered_object();
  o.insert("id", r.id);
  o.insert("workspaceId", r.workspace_id);
  o.insert("name", r.name);
  o.insert("collectionId", r.collection_id);
  o.insert("parentFolderId", json_or_null(r.parent_folder_id));
  o.insert("sortOrder", r.sort_order);
  o.insert("authJson", r.auth_json);
  o.insert("method", r.method);
  o.insert("url", r.url);
  o.insert("headersJson", r.headers_json);
  o.insert("queryJson", r.query_json);
  o.insert("body", json_or_null(r.body));
  o.insert("bodyKind", r.body_kind);
  o.insert("settingsJson", r.settings_json);
  o.insert("preRequestScript", json_or_null(r.pre_request_script));
  o.insert("postResponseScript", json_or_null(r.post_response_script));
  o.insert("scriptSchemaVersion", r.script_schema_version);
  o.insert("createdAt", r.created_at);
  o.insert("updatedAt", r.updated_at);
  o.insert("deletedAt", json_or_null(r.deleted_at));
  o.insert("revision", r.revision);
  o.insert("syncStatus", r.sync_status);
  o.insert("remoteId", json_or_null(r.remote_id));
  return o;
}

json::ReadStatus from_json(const Value& v, ApiSavedRequest& out) {
  RecordReader r(v, "ApiSavedRequest",
                 {"id",
                  "workspaceId",
                  "name",
                  "collectionId",
                  "parentFolderId",
                  "sortOrder",
                  "authJson",
                  "method",
                  "url",
                  "headersJson",
                  "queryJson",
                  "body",
                  "bodyKind",
                  "settingsJson",
                  "preRequestScript",
                  "postResponseScript",
                  "scriptSchemaVersion",
                  "createdAt",
                  "updatedAt",
                  "deletedAt",
                  "revision",
                  "syncStatus",
                  "remoteId"});
  ApiSavedRequest x;
  r.required("id", x.id);
  r.required("workspaceId", x.workspace_id);
  r.required("name", x.name);
  r.required("collectionId", x.collection_id);
  r.optional("parentFolderId", x.parent_folder_id);
  r.required("sortOrder", x.sort_order);
  r.required("authJson", x.auth_json);
  r.required("method", x.method);
  r.required("url", x.url);
  r.required("headersJson", x.headers_json);
  r.required("queryJson", x.query_json);
  r.optional("body", x.body);
  r.required("bodyKind", x.body_kind);
  r.defaulted("settingsJson", x.settings_json);
  r.optional("preRequestScript", x.pre_request_script);
  r.optional("postResponseScript", x.post_response_script);
  r.defaulted("scriptSchemaVersion", x.script_schema_version);
  r.required("createdAt", x.created_at);
  r.required("updatedAt", x.updated_at);
  r.optional("deletedAt", x.deleted_at);
  r.required("revision", x.revision);
  r.required("syncStatus", x.sync_status);
  r.optional("remoteId", x.remote_id);
  return finish_record(r, x, out);
}

// ------------------------------------------------------------------ request input

Value to_json(const ApiRequestInput& in) {
  Value o = Value::ordered_object();
  o.insert("workspaceId", in.workspace_id);
  o.insert("name", json_or_null(in.name));
  o.insert("parentFolderId", json_or_null(in.parent_folder_id));
  o.insert("collectionId", json_or_null(in.collection_id));
  o.insert("authJson", json_or_null(in.auth_json));
  o.insert("method", in.method);
  o.insert("url", in.url);
  o.insert("headers", to_json_array(in.headers));
  o.insert("query", to_json_array(in.query));
  o.insert("body", json_or_null(in.body));
  o.insert("bodyKind", in.body_kind);
  o.insert("timeoutMs", json_or_null(in.timeout_ms));
  o.insert("preRequestScript", json_or_null(in.pre_request_script));
  o.insert("postResponseScript", json_or_null(in.post_response_script));
  o.insert("scriptSchemaVersion", in.script_schema_version);
  o.insert("temporaryVariables", to_json_array(in.temporary_variables));
  return o;
}

json::ReadStatus from_json(const Value& v, ApiRequestInput& out) {
  RecordReader r(v, "ApiRequestInput",
                 {"workspaceId", "name", "parentFolderId", "collectionId", "authJson", "method", "url", "headers",
                  "query", "body", "bodyKind", "timeoutMs", "preRequestScript", "postResponseScript",
                  "scriptSchemaVersion", "temporaryVariables", "multipartParts"});
  ApiRequestInput x;
  r.required("workspaceId", x.workspace_id);
  r.optional("name", x.name);
  r.optional("parentFolderId", x.parent_folder_id);
  r.optional("collectionId", x.collection_id);
  r.optional("authJson", x.auth_json);
  r.required("method", x.method);
  r.required("url", x.url);
  r.required("headers", x.headers);
  r.required("query", x.query);
  r.optional("body", x.body);
  r.required("bodyKind", x.body_kind);
  r.optional("timeoutMs", x.timeout_ms);
  r.optional("preRequestScript", x.pre_request_script);
  r.optional("postResponseScript", x.post_response_script);
  r.defaulted("scriptSchemaVersion", x.script_schema_version);
  r.defaulted("temporaryVariables", x.temporary_variables);
  r.defaulted("multipartParts", x.multipart_parts);
  return finish_record(r, x, out);
}

// ------------------------------------------------------------------ collections and folders

Value to_json(const ApiCollection& c) {
  Value o = Value::ordered_object();
  o.insert("id", c.id);
  o.insert("workspaceId", c.workspace_id);
  o.insert("name", c.name);
  o.insert("description", json_or_null(c.description));
  o.insert("createdAt", c.created_at);
  o.insert("updatedAt", c.updated_at);
  return o;
}

Result<ApiCollectionFolder> ApiCollectionFolder::from_row(const sqlite::Row& row) {
  ApiCollectionFolder f;
  OSTREL_TRY_ASSIGN(f.id, row.text("id"));
  OSTREL_TRY_ASSIGN(f.workspace_id, row.text("workspace_id"));
  OSTREL_TRY_ASSIGN(f.collection_id, row.text("collection_id"));
  OSTREL_TRY_ASSIGN(f.parent_folder_id, row.opt_text("parent_folder_id"));
  OSTREL_TRY_ASSIGN(f.name, row.text("name"));
  OSTREL_TRY_ASSIGN(f.sort_order, row.i64("sort_order"));
  OSTREL_TRY_ASSIGN(f.created_at, row.text("created_at"));
  OSTREL_TRY_ASSIGN(f.updated_at, row.text("updated_at"));
  OSTREL_TRY_ASSIGN(f.deleted_at, row.opt_text("deleted_at"));
  OSTREL_TRY_ASSIGN(f.revision, row.i64("revision"));
  OSTREL_TRY_ASSIGN(f.sync_status, row.text("sync_status"));
  OSTREL_TRY_ASSIGN(f.remote_id, row.opt_text("remote_id"));
  return f;
}

Value to_json(const ApiCollectionFolder& f) {
  Value o = Value::ordered_object();
  o.insert("id", f.id);
  o.insert("workspaceId", f.workspace_id);
  o.insert("collectionId", f.collection_id);
  o.insert("parentFolderId", json_or_null(f.parent_folder_id));
  o.insert("name", f.name);
  o.insert("sortOrder", f.sort_order);
  o.insert("createdAt", f.created_at);
  o.insert("updatedAt", f.updated_at);
  o.insert("deletedAt", json_or_null(f.deleted_at));
  o.insert("revision", f.revision);
  o.insert("syncStatus", f.sync_status);
  o.insert("remoteId", json_or_null(f.remote_id));
  return o;
}

Value to_json(const ApiEnvironment& e) {
  Value o = Value::ordered_object();
  o.insert("id", e.id);
  o.insert("workspaceId", e.workspace_id);
  o.insert("name", e.name);
  o.insert("variables", to_json_array(e.variables));
  o.insert("isActive", e.is_active);
  o.insert("createdAt", e.created_at);
  o.insert("updatedAt", e.updated_at);
  return o;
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
  ApiHistoryDetail d;
  OSTREL_TRY_ASSIGN(d.id, row.text("id"));
  OSTREL_TRY_ASSIGN(d.workspace_id, row.text("workspace_id"));
  OSTREL_TRY_ASSIGN(d.name, row.opt_text("name"));
  OSTREL_TRY_ASSIGN(d.method, row.text("method"));
  OSTREL_TRY_ASSIGN(d.url, row.text("url"));
  OSTREL_TRY_ASSIGN(d.request_headers_json, row.text("request_headers_json"));
  OSTREL_TRY_ASSIGN(d.request_query_json, row.text("request_query_json"));
  OSTREL_TRY_ASSIGN(d.request_body, row.opt_text("request_body"));
  OSTREL_TRY_ASSIGN(d.request_body_kind, row.text("request_body_kind"));
  OSTREL_TRY_ASSIGN(d.status, row.opt_i64("status"));
  OSTREL_TRY_ASSIGN(d.duration_ms, row.opt_i64("duration_ms"));
  OSTREL_TRY_ASSIGN(d.response_headers_json, row.text("response_headers_json"));
  OSTREL_TRY_ASSIGN(d.response_body_preview, row.opt_text("response_body_preview"));
  OSTREL_TRY_ASSIGN(d.created_at, row.text("created_at"));
  OSTREL_TRY_ASSIGN(d.updated_at, row.text("updated_at"));
  return d;
}

Value to_json(const ApiHistoryDetail& d) {
  Value o = Value::ordered_object();
  o.insert("id", d.id);
  o.insert("workspaceId", d.workspace_id);
  o.insert("name", json_or_null(d.name));
  o.insert("method", d.method);
  o.insert("url", d.url);
  o.insert("requestHeadersJson", d.request_headers_json);
  o.insert("requestQueryJson", d.request_query_json);
  o.insert("requestBody", json_or_null(d.request_body));
  o.insert("requestBodyKind", d.request_body_kind);
  o.insert("status", json_or_null(d.status));
  o.insert("durationMs", json_or_null(d.duration_ms));
  o.insert("responseHeadersJson", d.response_headers_json);
  o.insert("responseBodyPreview", json_or_null(d.response_body_preview));
  o.insert("createdAt", d.created_at);
  o.insert("updatedAt", d.updated_at);
  return o;
}

Value to_json(const ApiHistoryItem& i) {
  Value o = Value::ordered_object();
  o.insert("id", i.id);
  o.insert("workspaceId", i.workspace_id);
  o.insert("name", json_or_null(i.name));
  o.insert("method", i.method);
  o.insert("url", i.url);
  o.insert("status", json_or_null(i.status));
  o.insert("durationMs", json_or_null(i.duration_ms));
  o.insert("createdAt", i.created_at);
  o.insert("updatedAt", i.updated_at);
  return o;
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
