// OpenAPI 3.1.0 export of a collection: the document records, their JSON and YAML text, and
// the builders that turn a collection, its requests, their history and the workspace's
// environments into a document. What OpenAPI has no place for travels in members whose keys
// begin with "x-ostrel-". No credential value leaves: sensitive names get "<redacted>",
// security schemes name only the kind of auth.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/models/api.hpp"
#include "ostrel/core/models/workspace.hpp"
#include "ostrel/http/exchange_export.hpp"

namespace ostrel::http {
class ApiClientService;
}

namespace ostrel::http::openapi_export {

using core::Result;
using core::Status;
using core::json::Value;
using core::models::KeyValue;

// ---------------------------------------------------------------- document records
//
// Each record is written as one object with its members in declaration order; optionals are
// left out when absent, lists and maps marked "when not empty" when empty. Every std::map is
// an ordered map: written in ascending byte order of its keys. `extensions` entries follow
// the record's own members as further members.

using Extensions = std::map<std::string, Value, std::less<>>;
// Scheme name to scopes.
using SecurityRequirement = std::map<std::string, std::vector<std::string>, std::less<>>;

struct OpenApiSchema {
  std::optional<std::string> type;
  std::map<std::string, OpenApiSchema, std::less<>> properties;  // when not empty
  std::unique_ptr<OpenApiSchema> items;

  OpenApiSchema() = default;
  OpenApiSchema(const OpenApiSchema& other);
  OpenApiSchema(OpenApiSchema&&) noexcept = default;
  OpenApiSchema& operator=(const OpenApiSchema& other);
  OpenApiSchema& operator=(OpenApiSchema&&) noexcept = default;
  ~OpenApiSchema() = default;
};

struct OpenApiInfo {
  std::string title;
  std::optional<std::string> description;
  std::string version;
};

struct OpenApiServerVariable {
  std::string default_value;  // "default"
  Extensions extensions;
};

struct OpenApiServer {
  std::string url;
  std::map<std::string, OpenApiServerVariable, std::less<>> variables;  // when not empty
  Extensions extensions;
};

struct OpenApiTag {
  std::string name;
  Extensions extensions;
};

struct OpenApiMediaType {
  OpenApiSchema schema;
  std::optional<Value> example;
};

struct OpenApiParameter {
  std::string name;
  std::string in;
  bool required = false;
  OpenApiSchema schema;
  std::optional<Value> example;
  Extensions extensions;
};

struct OpenApiRequestBody {
  std::map<std::string, OpenApiMediaType, std::less<>> content;
  Extensions extensions;
};

struct OpenApiHeader {
  OpenApiSchema schema;
  std::optional<Value> example;
  Extensions extensions;
};

struct OpenApiResponse {
  std::string description;
  std::map<std::string, OpenApiHeader, std::less<>> headers;  // when not empty
  std::map<std::string, OpenApiMediaType, std::less<>> content;  // when not empty
  Extensions extensions;
};

struct OpenApiOperation {
  std::vector<std::string> tags;  // when not empty
  std::string summary;
  std::optional<std::string> description;
  std::vector<OpenApiParameter> parameters;  // when not empty
  std::optional<OpenApiRequestBody> request_body;
  std::map<std::string, OpenApiResponse, std::less<>> responses;
  std::optional<std::vector<SecurityRequirement>> security;  // an empty list is written
  std::vector<OpenApiServer> servers;  // when not empty
  Extensions extensions;
};

// Operations by lower-case method, then the extensions, in one object.
struct OpenApiPathItem {
  std::map<std::string, OpenApiOperation, std::less<>> operations;
  Extensions extensions;
};

struct OpenApiSecurityScheme {
  std::string type;
  std::optional<std::string> scheme;
  std::optional<std::string> bearer_format;
  std::optional<std::string> in;
  std::optional<std::string> name;
  std::string description;
  Extensions extensions;
};

struct OpenApiComponents {
  std::map<std::string, OpenApiSecurityScheme, std::less<>> security_schemes;  // when not empty
};

struct OpenApiDocument {
  std::string openapi = "3.1.0";
  OpenApiInfo info;
  std::vector<OpenApiServer> servers;  // when not empty
  std::vector<OpenApiTag> tags;  // when not empty
  std::map<std::string, OpenApiPathItem, std::less<>> paths;
  std::optional<OpenApiComponents> components;
  std::optional<std::vector<SecurityRequirement>> security;
  Extensions extensions;
};

// ---------------------------------------------------------------- text

// The document as two-space indented JSON (no final line break) or as block-style YAML (no
// "---", final line break, no folding, non-ASCII raw; strings with a line feed as literal
// blocks; strings a YAML reader would take for another type single-quoted). Validation
// "expected OpenAPI format" for the ostrel and postman formats; Config "OpenAPI YAML
// serialization failed: ..." when the YAML emitter fails.
Result<std::string> serialize_document(const OpenApiDocument& document, core::models::ApiCollectionExportFormat format);
// The operation as a JSON value with the same keys and omissions (objects in key order).
Value to_json(const OpenApiOperation& operation);

// ---------------------------------------------------------------- request content

// The export redaction rule: is_sensitive_key, or after trimming, ASCII lower-casing and '-'
// read as '_' it contains "password", "passphrase" or "secret" or ends with "token" or
// "api_key".
bool export_sensitive_key(std::string_view key);

struct ParsedKeyValues {
  std::vector<KeyValue> pairs;
  std::optional<std::string> raw;  // the input, when it is not a list of pairs
};
ParsedKeyValues parse_key_values(std::string_view text);
// Adds the URL's query pairs (before '#', after the first '?') whose names, ASCII case
// ignored, are not among the existing pairs; raw text, enabled.
void append_url_query(std::string_view url, std::vector<KeyValue>& query);

struct PreparedRequest;
// Path parameters, then query pairs, then headers (Cookie split into cookie parameters,
// Content-Type skipped); one parameter per location and case-folded name.
std::vector<OpenApiParameter> build_parameters(const PreparedRequest& prepared, const std::vector<KeyValue>& headers,
                                               const std::vector<KeyValue>& query);
using SeenParameters = std::set<std::pair<std::string, std::string>, std::less<>>;
void push_parameter(std::vector<OpenApiParameter>& parameters, SeenParameters& seen, std::string_view name,
                    std::string_view location, bool required, std::string_view value);
// The boolean or number that the text spells, when its JSON text is the text itself and a
// reader holding numbers as doubles writes it back the same (true, 1234, -5, 1.5; not
// 9007199254740993 nor 1.0); any other text as a string, untrimmed.
Value value_to_example(std::string_view text);
OpenApiSchema schema_for_value(const Value& value);
std::optional<OpenApiRequestBody> build_request_body(const core::models::ApiSavedRequest& request,
                                                     const std::vector<KeyValue>& headers);
// The example of a request body or response preview and its schema: a JSON value, a form
// object or a string, with secrets blanked by the rules of ostrel/core/secret_rules.hpp. A
// multipart definition (kind "multipart-form-data") keeps its parts, secret text values as
// "<redacted>".
std::pair<Value, OpenApiSchema> request_body_example(std::string_view body, std::string_view media_type,
                                                     std::string_view kind);
// core::redaction::redact_value: secrets blanked by place and form, at any depth.
void redact_export_value(Value& value);

// ---------------------------------------------------------------- tags, servers, paths, security

struct AuthDescriptor {
  enum class Kind { Basic, Bearer, ApiKey };
  Kind kind = Kind::Basic;
  std::string name;  // ApiKey: the header or query parameter
  std::string location;  // ApiKey: "header" or "query"

  friend bool operator==(const AuthDescriptor&, const AuthDescriptor&) = default;
};

struct PreparedRequest {
  std::string original_path;
  std::string path;
  std::vector<std::string> path_parameters;
  std::vector<std::string> template_variables;
  std::optional<std::string> server_url;
  std::optional<AuthDescriptor> auth;
  const core::models::ApiSavedRequest* request = nullptr;
};

using FolderPaths = std::map<std::string, std::string, std::less<>>;

// Folder id to "Top / Child / Folder"; walks stop at a missing parent or a repeated id.
FolderPaths build_folder_paths(const std::vector<core::models::ApiCollectionFolder>& folders);
std::vector<OpenApiTag> build_tags(const std::vector<core::models::ApiCollectionFolder>& folders,
                                   const FolderPaths& paths);
std::vector<std::string> extract_template_variables(std::string_view text);
std::string normalize_leading_slash(std::string_view text);
PreparedRequest prepare_request(const core::models::ApiSavedRequest& request);
OpenApiServer build_server(std::string_view url, const std::map<std::string, std::string, std::less<>>& defaults);
std::optional<AuthDescriptor> parse_auth(std::string_view auth_json);
std::optional<AuthDescriptor> infer_shared_auth(const std::vector<PreparedRequest>& requests);
std::string security_scheme_name(const AuthDescriptor& auth);
void register_security_scheme(std::map<std::string, OpenApiSecurityScheme, std::less<>>& schemes,
                              const AuthDescriptor& auth);
std::optional<std::vector<SecurityRequirement>> document_security(const std::optional<AuthDescriptor>& document);
std::optional<std::vector<SecurityRequirement>> operation_security(const std::optional<AuthDescriptor>& document,
                                                                   const std::optional<AuthDescriptor>& request);

// ---------------------------------------------------------------- environments

struct ExportVariable {
  std::string key;
  std::string value;
  bool enabled = false;
  bool secret = false;
};

struct ExportEnvironment {
  std::string id;
  std::string name;
  std::vector<ExportVariable> variables;
  bool is_active = false;
};

ExportEnvironment to_export_environment(core::models::WorkspaceEnvironment environment);
// The "x-ostrel-environments" array; secret values, values under a secret name and values of
// a secret form are "<redacted>", each recorded in `blanked` (under the environment's name)
// when given.
Value environment_extension(const std::vector<ExportEnvironment>& environments,
                            std::vector<exchange::BlankedPlace>* blanked = nullptr);
// The first active environment's enabled, non-secret, non-sensitive variables (a later key
// replaces an earlier one).
std::map<std::string, std::string, std::less<>> active_environment_variables(
    const std::vector<ExportEnvironment>& environments);

// ---------------------------------------------------------------- responses from history

std::string normalize_redaction_markers(std::string_view text);
bool json_text_equal(std::string_view a, std::string_view b);
// The history rows (redacted again) that record the request as it would have been sent;
// rows flagged sensitive lose their response headers and preview. Serialization when the
// request's header or query text does not read while its auth JSON does.
Result<std::vector<core::models::ApiHistoryDetail>> matching_histories(
    const ApiClientService& service, const core::models::ApiSavedRequest& request,
    const std::vector<core::models::ApiHistoryDetail>& history);
// One response per status (the first matching row wins), else "default".
Result<std::map<std::string, OpenApiResponse, std::less<>>> build_responses(
    const ApiClientService& service, const core::models::ApiSavedRequest& request,
    const std::vector<core::models::ApiHistoryDetail>& history);
// The reason phrase of a status, or "HTTP <status>".
std::string status_description(std::int64_t status);

// ---------------------------------------------------------------- assembly

struct OpenApiExportSource {
  core::models::ApiCollection collection;
  std::vector<ExportEnvironment> environments;
  std::vector<core::models::ApiCollectionFolder> folders;
  std::vector<core::models::ApiHistoryDetail> history;
  // Sanitised for export, in export order.
  std::vector<core::models::ApiSavedRequest> requests;
  std::optional<std::string> auth_json;
  std::optional<std::string> base_url;
  std::optional<std::string> version;
  // The same requests as stored; used only to match history.
  std::optional<std::vector<core::models::ApiSavedRequest>> history_requests;
  // Where the values left out of response examples and environments are recorded, if given.
  std::vector<exchange::BlankedPlace>* blanked = nullptr;
};

Result<OpenApiDocument> build_document(const OpenApiExportSource& source, const ApiClientService& service);
// Appends to the array under key (created empty when missing); a non-array entry is left alone.
void append_extension_array(Extensions& extensions, std::string_view key, Value value);

// Reads the collection, its folders and requests and their history, builds and writes the
// document: "<stem>.openapi.json" ("application/json") or "<stem>.openapi.yaml"
// ("application/yaml"). Validation "workspace id cannot be empty", "api collection id cannot
// be empty", "expected OpenAPI format"; NotFound "api collection"; the builders' failures.
Result<exchange::ExportedDocument> export_collection_openapi(
    const ApiClientService& service, std::string_view workspace_id, std::string_view collection_id,
    core::models::ApiCollectionExportFormat format, std::vector<core::models::WorkspaceEnvironment> environments);

}  // namespace ostrel::http::openapi_export
