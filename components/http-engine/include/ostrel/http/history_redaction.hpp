// What of a sent request and its response may be kept in the request history, and what a
// stored history row shows when it is read back. Known secret values become "<redacted>";
// sensitive header and query rows, bodies and the URL follow the shared redaction rules and
// the secret-marker snapshot. Pure text processing: no I/O, no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/models/api.hpp"

namespace ostrel::http::history_redaction {

// The stored response preview is cut to this many Unicode scalar values.
inline constexpr std::size_t kPreviewChars = 20000;

// The redacted values of the seven history columns that redaction rewrites.
struct SafeHistory {
  std::optional<std::string> name;
  std::string url;
  std::string request_headers_json;
  std::string request_query_json;
  std::optional<std::string> request_body;
  std::string response_headers_json;
  std::string response_body_preview;
};

// Replaces every occurrence of each value (skipping empty ones and "<redacted>") by
// "<redacted>", in every form it takes when written: as is, JSON-escaped (surrounding quotes
// stripped), form-urlencoded, form-urlencoded with "%20" for '+', percent-encoded as a URL's
// path, query, fragment, userinfo or as one component, ASCII lower-cased, and as a host's
// ASCII form. Longer candidates go first; text already reading "<redacted>" is never matched
// or broken. Each form is matched exactly.
std::string scrub_values(std::string_view text, const std::vector<std::string>& values);

// The rows as a compact JSON list of {key, value, enabled}: values of sensitive keys and of
// set-cookie become "<redacted>", the others are scrubbed. Disabled rows are redacted too.
core::Result<std::string> redact_rows(const std::vector<core::models::KeyValue>& rows,
                                      const std::vector<std::string>& secrets);

// "<redacted>" for text that starts (after white space) with '{' or '[' but is not JSON;
// JSON with sensitive members redacted; other text with its sensitive lines redacted.
std::string safe_body(std::string_view text);

// The history columns of a request and its response, scrubbed of the request's runtime
// secret values followed by `extra_secrets`. Serialization when the auth JSON is not JSON.
core::Result<SafeHistory> sanitize_with_secrets(const core::models::ApiRequestInput& request,
                                                const std::vector<core::models::KeyValue>& response_headers,
                                                std::string_view response_body,
                                                const std::vector<std::string>& extra_secrets);

// The history columns of a stored row, redacted again (a header, query or response-header
// column that is not a list of rows reads as an empty list; a NULL preview as "").
core::Result<SafeHistory> safe_detail_with_auth(const core::models::ApiHistoryDetail& detail,
                                                std::optional<std::string_view> auth_json);
inline core::Result<SafeHistory> safe_detail(const core::models::ApiHistoryDetail& detail) {
  return safe_detail_with_auth(detail, std::nullopt);
}

// Writes safe_detail_with_auth into the detail; a NULL preview stays NULL. On failure the
// detail is left as it was.
core::Status sanitize_detail_with_auth(core::models::ApiHistoryDetail& detail,
                                       std::optional<std::string_view> auth_json);
inline core::Status sanitize_detail(core::models::ApiHistoryDetail& detail) {
  return sanitize_detail_with_auth(detail, std::nullopt);
}

// A database error whose text says the database refused a write because it is read-only.
bool database_is_readonly(const core::AppError& error);

}  // namespace ostrel::http::history_redaction
