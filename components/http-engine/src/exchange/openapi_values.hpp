// Request data of one OpenAPI operation: parameters into header and query pairs, the request
// body into a body kind, text and content type, and the security requirement into an auth JSON
// text without secrets. Values come from examples, never from schema types; values under a
// sensitive name are imported empty and switched off.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/refs.hpp"
#include "ostrel/core/app_error.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/models/api.hpp"

namespace ostrel::http::openapi_import::value_parser {

using core::models::KeyValue;

struct Parameters {
  std::vector<KeyValue> headers;
  std::vector<KeyValue> query;
};

struct RequestBody {
  std::string body_kind;
  std::optional<std::string> body;
  std::optional<std::string> content_type;
};

// Path item parameters first, then the operation's; same-location names replace in place
// (ASCII case-insensitive); cookies become one switched-off "Cookie" pair at the end.
// Parameters and their schemas may be references.
core::Result<Parameters> parse_parameters(const core::json::Value& path_item, const core::json::Value& operation,
                                          References& refs);
// The first media type (smallest key) of the request body; kind "none" without one. The
// request body and its named examples may be references.
core::Result<RequestBody> parse_request_body(const core::json::Value& operation, References& refs);
// The first scheme of the first requirement (operation's, else the document's) as auth JSON.
// The scheme may be a reference.
core::Result<std::string> parse_auth_json(const core::json::Value& document, const core::json::Value& operation,
                                          References& refs);

// null/absent → "", booleans and numbers as text, strings unchanged, else compact JSON.
std::string parameter_value(const core::json::Value* v);
// Replaces a pair whose key matches ignoring ASCII case, else appends.
void upsert_item(std::vector<KeyValue>& list, KeyValue item);
// The trimmed text of a string that is not blank.
std::optional<std::string> non_empty_string(const core::json::Value* v);
// The redaction rule plus "password", "passphrase", "secret" anywhere and "token", "api_key" at
// the end of the trimmed, lower-cased key with '-' read as '_'.
bool import_sensitive_key(std::string_view key);

}  // namespace ostrel::http::openapi_import::value_parser
