// Records of the API client: name/value entries, request settings and preferences, saved
// requests and request inputs, collections and folders, request history, and the results
// of a send and its scripts.
//
// Writers (to_json) build objects that keep the declared field order: to_json_text gives
// the compact text, to_json_value the in-memory JSON value form whose keys print sorted
// (record_io.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/models/multipart.hpp"
#include "ostrel/core/models/record_io.hpp"
#include "ostrel/core/models/shared_fields.hpp"

namespace ostrel::core::sqlite {
class Row;
}

namespace ostrel::core::models {

// ------------------------------------------------------------------ key-value entries

// One entry of an ordered name/value list (headers, query pairs, variables). A disabled
// entry keeps its place in the list.
struct KeyValue {
  std::string key;
  std::string value;
  bool enabled = false;

  friend bool operator==(const KeyValue&, const KeyValue&) = default;
};

// {"key":...,"value":...,"enabled":...}
// All three keys required; other keys ignored. A list reads through json::read / from
// json::Value arrays ("a sequence").
constexpr auto record_description(std::type_identity<KeyValue>) {
  return record::describe<KeyValue>("KeyValue", record::Forms::Json, shared_fields::key_value_enabled<KeyValue>());
}

// ------------------------------------------------------------------ request settings

// The settings object of one saved request, kept as compact text in settings_json.
struct ApiRequestSettings {
  std::optional<std::uint64_t> timeout_ms;

  friend bool operator==(const ApiRequestSettings&, const ApiRequestSettings&) = default;
};

constexpr auto record_description(std::type_identity<ApiRequestSettings>) {
  using R = ApiRequestSettings;
  using record::field;
  return record::describe<R>("ApiRequestSettings", record::Forms::Json, field("timeoutMs", &R::timeout_ms));
}

// The settings text of a request without settings of its own: {"timeoutMs":null}.
std::string default_request_settings_json();

// The user's API-client preference: the default request timeout (0 when never set).
struct ApiClientPreferences {
  std::uint64_t request_timeout_ms = 0;

  friend bool operator==(const ApiClientPreferences&, const ApiClientPreferences&) = default;
};

constexpr auto record_description(std::type_identity<ApiClientPreferences>) {
  using R = ApiClientPreferences;
  using record::field;
  return record::describe<R>("ApiClientPreferences", record::Forms::Json,
                             field("requestTimeoutMs", &R::request_timeout_ms).defaulted());
}

// ------------------------------------------------------------------ saved requests

// One row of api_requests. The JSON-text columns (auth, headers, query, settings) stay
// text here and in the JSON form; they are never parsed by the record.
struct ApiSavedRequest {
  std::string id;
  std::string workspace_id;
  std::string name;
  std::string collection_id;
  std::optional<std::string> parent_folder_id;
  std::int64_t sort_order = 0;
  std::string auth_json;
  std::string method;
  std::string url;
  std::string headers_json;
  std::string query_json;
  std::optional<std::string> body;
  std::string body_kind;
  std::string settings_json = default_request_settings_json();
  std::optional<std::string> pre_request_script;
  std::optional<std::string> post_response_script;
  std::int64_t script_schema_version = 1;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> deleted_at;
  std::int64_t revision = 0;
  std::string sync_status;
  std::optional<std::string> remote_id;

  // Reads one api_requests row by column name; a missing column, NULL in a non-null
  // column or a value of another storage type is a Database error naming the column.
  static Result<ApiSavedRequest> from_row(const sqlite::Row& row);

  friend bool operator==(const ApiSavedRequest&, const ApiSavedRequest&) = default;
};
constexpr auto record_description(std::type_identity<ApiSavedRequest>) {
  using R = ApiSavedRequest;
  using record::field;
  return record::describe<R>(
      "ApiSavedRequest", record::Forms::Json | record::Forms::Row, field("id", &R::id),
      field("workspaceId", &R::workspace_id), field("name", &R::name), field("collectionId", &R::collection_id),
      field("parentFolderId", &R::parent_folder_id), field("sortOrder", &R::sort_order),
      field("authJson", &R::auth_json), field("method", &R::method), field("url", &R::url),
      field("headersJson", &R::headers_json), field("queryJson", &R::query_json), field("body", &R::body),
      shared_fields::body_kind<R>(), field("settingsJson", &R::settings_json).defaulted(),
      shared_fields::pre_request_script<R>(), field("postResponseScript", &R::post_response_script),
      field("scriptSchemaVersion", &R::script_schema_version).defaulted(), field("createdAt", &R::created_at),
      field("updatedAt", &R::updated_at), field("deletedAt", &R::deleted_at), field("revision", &R::revision),
      field("syncStatus", &R::sync_status), shared_fields::remote_id<R>());
}

// What a caller gives to save, update or send one request. The temporary variables and
// the multipart runtime parts are never stored; the runtime parts are never written.
struct ApiRequestInput {
  std::string workspace_id;
  std::optional<std::string> name;
  std::optional<std::string> parent_folder_id;
  std::optional<std::string> collection_id;
  std::optional<std::string> auth_json;
  std::string method;
  std::string url;
  std::vector<KeyValue> headers;
  std::vector<KeyValue> query;
  std::optional<std::string> body;
  std::string body_kind;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::string> pre_request_script;
  std::optional<std::string> post_response_script;
  std::int64_t script_schema_version = 1;
  std::vector<KeyValue> temporary_variables;
  std::vector<ApiMultipartRuntimePart> multipart_parts;

  friend bool operator==(const ApiRequestInput&, const ApiRequestInput&) = default;
};
// Written with sixteen keys: multipartParts is never written. On the page collectionId
// stands before parentFolderId.
constexpr auto record_description(std::type_identity<ApiRequestInput>) {
  using R = ApiRequestInput;
  using record::field;
  return record::describe<R>(
             "ApiRequestInput", record::Forms::Json, field("workspaceId", &R::workspace_id), field("name", &R::name),
             field("parentFolderId", &R::parent_folder_id), field("collectionId", &R::collection_id),
             field("authJson", &R::auth_json), field("method", &R::method), field("url", &R::url),
             field("headers", &R::headers), field("query", &R::query), field("body", &R::body),
             shared_fields::body_kind<R>(), field("timeoutMs", &R::timeout_ms), shared_fields::pre_request_script<R>(),
             field("postResponseScript", &R::post_response_script),
             field("scriptSchemaVersion", &R::script_schema_version).defaulted().optional_on_page(),
             field("temporaryVariables", &R::temporary_variables).defaulted().optional_on_page(),
             field("multipartParts", &R::multipart_parts).defaulted().never_written().optional_on_page())
      .page_input()
      .page_key_after("parentFolderId", "collectionId");
}

// How a request update treats secret markers in its input. StoreAsGiven stores every value
// as it stands, "<redacted>" included (callers that hold the raw rows). KeepStoredSecrets
// lets a secret place that still holds the marker keep the stored request's value there
// (callers that were shown a snapshot of the request).
enum class ApiRequestUpdateMode : std::uint8_t { StoreAsGiven, KeepStoredSecrets };

// ------------------------------------------------------------------ collections and folders

struct ApiCollection {
  std::string id;
  std::string workspace_id;
  std::string name;
  std::optional<std::string> description;
  std::string created_at;
  std::string updated_at;

  friend bool operator==(const ApiCollection&, const ApiCollection&) = default;
};
constexpr auto record_description(std::type_identity<ApiCollection>) {
  using R = ApiCollection;
  using record::field;
  return record::describe<R>("ApiCollection", record::Forms::Write, field("id", &R::id),
                             field("workspaceId", &R::workspace_id), field("name", &R::name),
                             field("description", &R::description), field("createdAt", &R::created_at),
                             field("updatedAt", &R::updated_at));
}

// One folder of a collection; also the row form of api_collection_folders.
struct ApiCollectionFolder {
  std::string id;
  std::string workspace_id;
  std::string collection_id;
  std::optional<std::string> parent_folder_id;
  std::string name;
  std::int64_t sort_order = 0;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> deleted_at;
  std::int64_t revision = 0;
  std::string sync_status;
  std::optional<std::string> remote_id;

  static Result<ApiCollectionFolder> from_row(const sqlite::Row& row);

  friend bool operator==(const ApiCollectionFolder&, const ApiCollectionFolder&) = default;
};
constexpr auto record_description(std::type_identity<ApiCollectionFolder>) {
  using R = ApiCollectionFolder;
  using record::field;
  return record::describe<R>(
      "ApiCollectionFolder", record::Forms::Write | record::Forms::Row, field("id", &R::id),
      field("workspaceId", &R::workspace_id), field("collectionId", &R::collection_id),
      field("parentFolderId", &R::parent_folder_id), field("name", &R::name), field("sortOrder", &R::sort_order),
      field("createdAt", &R::created_at), field("updatedAt", &R::updated_at), field("deletedAt", &R::deleted_at),
      field("revision", &R::revision), field("syncStatus", &R::sync_status), shared_fields::remote_id<R>());
}

// The older environment shape, built from a workspace environment and its variables.
struct ApiEnvironment {
  std::string id;
  std::string workspace_id;
  std::string name;
  std::vector<KeyValue> variables;
  bool is_active = false;
  std::string created_at;
  std::string updated_at;

  friend bool operator==(const ApiEnvironment&, const ApiEnvironment&) = default;
};
constexpr auto record_description(std::type_identity<ApiEnvironment>) {
  using R = ApiEnvironment;
  using record::field;
  return record::describe<R>("ApiEnvironment", record::Forms::Write, field("id", &R::id),
                             field("workspaceId", &R::workspace_id), field("name", &R::name),
                             field("variables", &R::variables), field("isActive", &R::is_active),
                             field("createdAt", &R::created_at), field("updatedAt", &R::updated_at));
}

// What importing a collection file would do. The reply writes it into a JSON value
// (to_json_value), so its keys print in code-point order.
struct CollectionImportPreview {
  bool conflict = false;
  std::string target_name;
  std::string format;
  std::string name;
  std::uint64_t folder_count = 0;
  std::uint64_t request_count = 0;
  std::uint64_t script_count = 0;
  std::vector<std::string> variables;
  std::vector<std::string> warnings;

  friend bool operator==(const CollectionImportPreview&, const CollectionImportPreview&) = default;
};

constexpr auto record_description(std::type_identity<CollectionImportPreview>) {
  using R = CollectionImportPreview;
  using record::field;
  return record::describe<R>("CollectionImportPreview", record::Forms::Write, field("conflict", &R::conflict),
                             field("targetName", &R::target_name), field("format", &R::format), field("name", &R::name),
                             field("folderCount", &R::folder_count), field("requestCount", &R::request_count),
                             field("scriptCount", &R::script_count), field("variables", &R::variables),
                             field("warnings", &R::warnings));
}

struct ApiCollectionImportResult {
  bool imported = false;
  std::optional<ApiCollection> collection;
  std::uint32_t folder_count = 0;
  std::uint32_t request_count = 0;

  friend bool operator==(const ApiCollectionImportResult&, const ApiCollectionImportResult&) = default;
};

constexpr auto record_description(std::type_identity<ApiCollectionImportResult>) {
  using R = ApiCollectionImportResult;
  using record::field;
  return record::describe<R>("ApiCollectionImportResult", record::Forms::Write, field("imported", &R::imported),
                             field("collection", &R::collection), field("folderCount", &R::folder_count),
                             field("requestCount", &R::request_count));
}

struct ApiCollectionExportResult {
  bool saved = false;

  friend bool operator==(const ApiCollectionExportResult&, const ApiCollectionExportResult&) = default;
};

constexpr auto record_description(std::type_identity<ApiCollectionExportResult>) {
  using R = ApiCollectionExportResult;
  using record::field;
  return record::describe<R>("ApiCollectionExportResult", record::Forms::Write, field("saved", &R::saved));
}

enum class ApiCollectionExportFormat : std::uint8_t { Json, Yaml, Ostrel, Postman };

std::string_view wire_name(ApiCollectionExportFormat f) noexcept;
json::Value to_json(ApiCollectionExportFormat f);
// Exact, case-sensitive wire names; another string is "unknown variant ..." listing the four.
json::ReadStatus from_json(const json::Value& v, ApiCollectionExportFormat& out);

// ------------------------------------------------------------------ request history

// One api_history row: the whole exchange. The three JSON-text fields pass through as text.
struct ApiHistoryItem;  // the page's interface of a detail extends the item's
struct ApiHistoryDetail {
  std::string id;
  std::string workspace_id;
  std::optional<std::string> name;
  std::string method;
  std::string url;
  std::string request_headers_json;
  std::string request_query_json;
  std::optional<std::string> request_body;
  std::string request_body_kind;
  std::optional<std::int64_t> status;
  std::optional<std::int64_t> duration_ms;
  std::string response_headers_json;
  std::optional<std::string> response_body_preview;
  std::string created_at;
  std::string updated_at;

  static Result<ApiHistoryDetail> from_row(const sqlite::Row& row);

  friend bool operator==(const ApiHistoryDetail&, const ApiHistoryDetail&) = default;
};
constexpr auto record_description(std::type_identity<ApiHistoryDetail>) {
  using R = ApiHistoryDetail;
  using record::field;
  return record::describe<R>(
             "ApiHistoryDetail", record::Forms::Write | record::Forms::Row, field("id", &R::id),
             field("workspaceId", &R::workspace_id), field("name", &R::name), field("method", &R::method),
             field("url", &R::url), field("requestHeadersJson", &R::request_headers_json),
             field("requestQueryJson", &R::request_query_json), field("requestBody", &R::request_body),
             field("requestBodyKind", &R::request_body_kind), field("status", &R::status),
             field("durationMs", &R::duration_ms), field("responseHeadersJson", &R::response_headers_json),
             field("responseBodyPreview", &R::response_body_preview), field("createdAt", &R::created_at),
             field("updatedAt", &R::updated_at))
      .page_extends<ApiHistoryItem>();
}

// The short form of a history entry used in lists.
struct ApiHistoryItem {
  std::string id;
  std::string workspace_id;
  std::optional<std::string> name;
  std::string method;
  std::string url;
  std::optional<std::int64_t> status;
  std::optional<std::int64_t> duration_ms;
  std::string created_at;
  std::string updated_at;

  friend bool operator==(const ApiHistoryItem&, const ApiHistoryItem&) = default;
};
constexpr auto record_description(std::type_identity<ApiHistoryItem>) {
  using R = ApiHistoryItem;
  using record::field;
  return record::describe<R>(
      "ApiHistoryItem", record::Forms::Write, field("id", &R::id), field("workspaceId", &R::workspace_id),
      field("name", &R::name), field("method", &R::method), field("url", &R::url), field("status", &R::status),
      field("durationMs", &R::duration_ms), field("createdAt", &R::created_at), field("updatedAt", &R::updated_at));
}

// ------------------------------------------------------------------ execution results

enum class ScriptExecutionStatus : std::uint8_t { Skipped, Success, Failed, Timeout };
enum class ScriptConsoleLevel : std::uint8_t { Log, Warn, Error };
enum class ScriptErrorKind : std::uint8_t { Runtime, Timeout, Validation, Limit };

std::string_view wire_name(ScriptExecutionStatus s) noexcept;
std::string_view wire_name(ScriptConsoleLevel l) noexcept;
std::string_view wire_name(ScriptErrorKind k) noexcept;
// Each enumeration is written as its wire name, a JSON string.
json::Value to_json(ScriptExecutionStatus s);
json::Value to_json(ScriptConsoleLevel l);
json::Value to_json(ScriptErrorKind k);
json::ReadStatus from_json(const json::Value& v, ScriptConsoleLevel& out);

// Durations of sends and scripts are milliseconds; 64 bits hold any real duration.
struct ApiResponse {
  std::string history_id;
  std::uint16_t status = 0;
  std::string status_text;
  std::vector<KeyValue> headers;
  std::string body;
  std::uint64_t duration_ms = 0;
  // The body's bytes in base64 when its content type names an image: `body` is text, and an
  // image does not survive the lossy UTF-8 it is turned into. Written as `bodyBase64` when set.
  std::optional<std::string> body_base64;

  friend bool operator==(const ApiResponse&, const ApiResponse&) = default;
};

constexpr auto record_description(std::type_identity<ApiResponse>) {
  using R = ApiResponse;
  using record::field;
  return record::describe<R>(
      "ApiResponse", record::Forms::Write, field("historyId", &R::history_id), field("status", &R::status),
      field("statusText", &R::status_text), field("headers", &R::headers), field("body", &R::body),
      field("durationMs", &R::duration_ms),
      field("bodyBase64", &R::body_base64)
          .left_out_when_absent()
          .page_comment("The body's bytes in base64, present when the content type names an image."));
}

struct ScriptConsoleEntry {
  ScriptConsoleLevel level = ScriptConsoleLevel::Log;
  std::string message;
  std::uint32_t sequence = 0;

  friend bool operator==(const ScriptConsoleEntry&, const ScriptConsoleEntry&) = default;
};

constexpr auto record_description(std::type_identity<ScriptConsoleEntry>) {
  using R = ScriptConsoleEntry;
  using record::field;
  return record::describe<R>("ScriptConsoleEntry", record::Forms::Json,
                             field("level", &R::level).page("\"log\" | \"warn\" | \"error\""),
                             field("message", &R::message), field("sequence", &R::sequence));
}

struct ScriptTestResult {
  std::string name;
  bool passed = false;
  std::optional<std::string> error_message;
  std::uint64_t duration_ms = 0;

  friend bool operator==(const ScriptTestResult&, const ScriptTestResult&) = default;
};

constexpr auto record_description(std::type_identity<ScriptTestResult>) {
  using R = ScriptTestResult;
  using record::field;
  return record::describe<R>("ScriptTestResult", record::Forms::Json, field("name", &R::name),
                             field("passed", &R::passed), field("errorMessage", &R::error_message),
                             field("durationMs", &R::duration_ms));
}

struct ScriptError {
  ScriptErrorKind kind = ScriptErrorKind::Runtime;
  std::string code;
  std::string message;

  friend bool operator==(const ScriptError&, const ScriptError&) = default;
};

constexpr auto record_description(std::type_identity<ScriptError>) {
  using R = ScriptError;
  using record::field;
  return record::describe<R>("ScriptError", record::Forms::Write, field("kind", &R::kind), field("code", &R::code),
                             field("message", &R::message));
}

struct ScriptExecutionResult {
  ScriptExecutionStatus status = ScriptExecutionStatus::Skipped;
  std::uint64_t duration_ms = 0;
  std::vector<ScriptConsoleEntry> console;
  std::vector<ScriptTestResult> tests;
  std::optional<ScriptError> error;

  friend bool operator==(const ScriptExecutionResult&, const ScriptExecutionResult&) = default;
};

constexpr auto record_description(std::type_identity<ScriptExecutionResult>) {
  using R = ScriptExecutionResult;
  using record::field;
  return record::describe<R>("ScriptExecutionResult", record::Forms::Write,
                             field("status", &R::status).page("\"skipped\" | \"success\" | \"failed\" | \"timeout\""),
                             field("durationMs", &R::duration_ms), field("console", &R::console),
                             field("tests", &R::tests),
                             field("error", &R::error).page("{ kind: string; code: string; message: string } | null"));
}

struct RequestExecutionResult {
  std::optional<ApiResponse> response;
  std::optional<std::string> http_error;
  std::optional<std::string> http_error_code;
  ScriptExecutionResult pre_request;
  ScriptExecutionResult post_response;

  friend bool operator==(const RequestExecutionResult&, const RequestExecutionResult&) = default;
};

constexpr auto record_description(std::type_identity<RequestExecutionResult>) {
  using R = RequestExecutionResult;
  using record::field;
  return record::describe<R>("RequestExecutionResult", record::Forms::Write, field("response", &R::response),
                             field("httpError", &R::http_error), field("httpErrorCode", &R::http_error_code),
                             field("preRequest", &R::pre_request), field("postResponse", &R::post_response));
}

}  // namespace ostrel::core::models
