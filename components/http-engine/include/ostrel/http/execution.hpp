// Pieces of an API send with names of their own: the error values, the reason phrases of
// response statuses and the forms in which response headers and bodies are returned.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/models/api.hpp"
#include "ostrel/http/http_client.hpp"

namespace ostrel::http::execution {

// ApiCancelled "cancelled by user".
core::AppError cancelled_error();

// Timeout: ApiTimeout; a failure to connect (name resolution and TLS set-up included):
// ApiNetwork; a response over the cap: Validation "API_RESPONSE_TOO_LARGE"; a cancellation:
// cancelled_error(); anything else: Http. The text never holds the URL.
core::AppError classify_http_error(const client::Failure& failure);

// The standard reason phrase of a status, or "" when the table has none.
std::string_view reason_phrase(std::uint16_t status);

// Each header value as a row: the value when every byte is a tab or within 0x20..0x7E,
// otherwise "<binary>".
std::vector<core::models::KeyValue> response_header_rows(const std::vector<client::Header>& headers);

// The body bytes as text: invalid UTF-8 sequences become U+FFFD and every leading U+FEFF
// is removed.
std::string body_text(std::string bytes);

// The body bytes in base64 when the response's Content-Type names an image ("image/...",
// letter case ignored), so that the window can show it; none for any other type.
std::optional<std::string> image_body_base64(const std::vector<client::Header>& headers, std::string_view bytes);

// A form body on the wire: a JSON list of {key, value, enabled} rows (as the importers and
// the store hold it) becomes its enabled pairs, application/x-www-form-urlencoded; any other
// text is sent as it is.
std::string form_body(const std::string& body);

// RFC 9110 token; field value without control characters other than HTAB.
bool is_header_name(std::string_view name);
bool is_header_value(std::string_view value);

}  // namespace ostrel::http::execution
