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
#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/api_request_settings.def", reply, ApiRequestSettings, record::Forms::Json
#include "ostrel/core/entity_record.inc"

// The settings text of a request without settings of its own: {"timeoutMs":null}.
std::string default_request_settings_json();

// The user's API-client preference: the default request timeout (0 when never set).
#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/api_client_preferences.def", reply, ApiClientPreferences, record::Forms::Json
#include "ostrel/core/entity_record.inc"

// ------------------------------------------------------------------ saved requests

// One row of api_requests. The JSON-text columns (auth, headers, query, settings) stay
// text here and in the JSON form; they are never parsed by the record. from_row reads the
// row by column name; a missing column, NULL in a non-null column or a value of another
// storage type is a Database error naming the column.
#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/api_request.def", row, ApiSavedRequest, record::Forms::Json | record::Forms::Row
#define OSTREL_ENTITY_RECORD_BODY static Result<ApiSavedRequest> from_row(const sqlite::Row& row);
#include "ostrel/core/entity_record.inc"

// What the sidebar's tree shows of one api_requests row: no body, headers, query, auth or
// scripts, so a list of tens of thousands of requests stays small.
#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/api_request.def", summary, ApiSavedRequestSummary, record::Forms::Json | record::Forms::Row
#define OSTREL_ENTITY_RECORD_BODY static Result<ApiSavedRequestSummary> from_row(const sqlite::Row& row);
#include "ostrel/core/entity_record.inc"

// What a caller gives to save, update or send one request. The temporary variables and
// the multipart runtime parts are never stored; the runtime parts are never written (the
// record has sixteen keys). On the page collectionId stands before parentFolderId.
#define OSTREL_ENTITY_RECORD "ostrel/core/entities/api_request.def", input, ApiRequestInput, record::Forms::Json
#define OSTREL_ENTITY_RECORD_THEN .page_input().page_key_after("parentFolderId", "collectionId")
#include "ostrel/core/entity_record.inc"

// How a request update treats secret markers in its input. StoreAsGiven stores every value
// as it stands, "<redacted>" included (callers that hold the raw rows). KeepStoredSecrets
// lets a secret place that still holds the marker keep the stored request's value there
// (callers that were shown a snapshot of the request).
enum class ApiRequestUpdateMode : std::uint8_t { StoreAsGiven, KeepStoredSecrets };

// ------------------------------------------------------------------ collections and folders

#define OSTREL_ENTITY_RECORD "ostrel/core/entities/api_collection.def", reply, ApiCollection, record::Forms::Write
#include "ostrel/core/entity_record.inc"

// One folder of a collection; also the row form of api_collection_folders.
#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/api_folder.def", row, ApiCollectionFolder, record::Forms::Write | record::Forms::Row
#define OSTREL_ENTITY_RECORD_BODY static Result<ApiCollectionFolder> from_row(const sqlite::Row& row);
#include "ostrel/core/entity_record.inc"

// The older environment shape, built from a workspace environment and its variables.
#define OSTREL_ENTITY_RECORD "ostrel/core/entities/api_environment.def", reply, ApiEnvironment, record::Forms::Write
#include "ostrel/core/entity_record.inc"

// What importing a collection file would do. The reply writes it into a JSON value
// (to_json_value), so its keys print in code-point order.
#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/collection_import_preview.def", reply, CollectionImportPreview, record::Forms::Write
#include "ostrel/core/entity_record.inc"

#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/api_collection_import_result.def", reply, ApiCollectionImportResult, record::Forms::Write
#include "ostrel/core/entity_record.inc"

#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/api_collection_export_result.def", reply, ApiCollectionExportResult, record::Forms::Write
#include "ostrel/core/entity_record.inc"

enum class ApiCollectionExportFormat : std::uint8_t { Json, Yaml, Ostrel, Postman };

std::string_view wire_name(ApiCollectionExportFormat f) noexcept;
json::Value to_json(ApiCollectionExportFormat f);
// Exact, case-sensitive wire names; another string is "unknown variant ..." listing the four.
json::ReadStatus from_json(const json::Value& v, ApiCollectionExportFormat& out);

// ------------------------------------------------------------------ request history

// One api_history row: the whole exchange. The three JSON-text fields pass through as text.
struct ApiHistoryItem;  // the page's interface of a detail extends the item's
#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/api_history.def", row, ApiHistoryDetail, record::Forms::Write | record::Forms::Row
#define OSTREL_ENTITY_RECORD_BODY static Result<ApiHistoryDetail> from_row(const sqlite::Row& row);
#define OSTREL_ENTITY_RECORD_THEN .template page_extends<ApiHistoryItem>()
#include "ostrel/core/entity_record.inc"

// The short form of a history entry used in lists.
#define OSTREL_ENTITY_RECORD "ostrel/core/entities/api_history.def", reply, ApiHistoryItem, record::Forms::Write
#include "ostrel/core/entity_record.inc"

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

// Durations of sends and scripts are milliseconds; 64 bits hold any real duration. A response's
// bodyBase64 holds the body's bytes when its content type names an image.
#define OSTREL_ENTITY_RECORD "ostrel/core/entities/api_response.def", reply, ApiResponse, record::Forms::Write
#include "ostrel/core/entity_record.inc"

#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/script_console_entry.def", reply, ScriptConsoleEntry, record::Forms::Json
#include "ostrel/core/entity_record.inc"

#define OSTREL_ENTITY_RECORD "ostrel/core/entities/script_test_result.def", reply, ScriptTestResult, record::Forms::Json
#include "ostrel/core/entity_record.inc"

#define OSTREL_ENTITY_RECORD "ostrel/core/entities/script_error.def", reply, ScriptError, record::Forms::Write
#include "ostrel/core/entity_record.inc"

#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/script_execution_result.def", reply, ScriptExecutionResult, record::Forms::Write
#include "ostrel/core/entity_record.inc"

#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/request_execution_result.def", reply, RequestExecutionResult, record::Forms::Write
#include "ostrel/core/entity_record.inc"

}  // namespace ostrel::core::models
