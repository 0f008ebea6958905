/*
 * Sends one API request and prepares its redacted history row. Both public send methods go through
 * exchange, which validates the input, builds the request, runs it and hands back the response
 * with the secrets, event fields and start time that the later steps need.
 * send_cancellable_with_secrets then inserts the history row itself, while send_deferring_history
 * returns the row's values for write_history_on to insert on a connection of the caller's choice.
 * The secrets are collected before anything is logged, because the event fields, failure texts and
 * history row are all scrubbed with them.
 */
#include "ostrel/http/execution.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <utility>

#include "core_names.hpp"
#include "ostrel/core/base64.hpp"
#include "ostrel/core/id.hpp"
#include "ostrel/core/models/multipart.hpp"
#include "ostrel/core/models/record_io.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/core/time.hpp"
#include "ostrel/diag/diag.hpp"
#include "ostrel/http/api_client.hpp"
#include "ostrel/http/helpers.hpp"
#include "ostrel/http/history_redaction.hpp"
#include "ostrel/http/multipart.hpp"
#include "ostrel/http/secrets.hpp"

namespace ostrel::http {

namespace execution {

AppError cancelled_error() { return AppError::api_cancelled("cancelled by user"); }

// The failure text goes into the error unchanged, so exchange scrubs it before calling this. The
// too-large and cancelled cases drop the text for a fixed message.
AppError classify_http_error(const client::Failure& failure) {
  switch (failure.kind) {
    case client::FailureKind::Timeout:
      return AppError::api_timeout(failure.text);
    case client::FailureKind::Connect:
      return AppError::api_network(failure.text);
    case client::FailureKind::TooLarge:
      return AppError::validation("API_RESPONSE_TOO_LARGE");
    case client::FailureKind::Cancelled:
      return cancelled_error();
    case client::FailureKind::Other:
      break;
  }
  return AppError::http(failure.text);
}

// The lookup is a binary search, so the table must stay in ascending order of status. The array
// size must equal the number of entries: a larger size would append zero-valued pairs at the end
// and break that order.
std::string_view reason_phrase(std::uint16_t status) {
  static constexpr std::array<std::pair<std::uint16_t, std::string_view>, 62> kPhrases = {{
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  }};
  // lower_bound gives the first entry not below the status, which need not be equal: 306 lands on
  // 307 and yields an empty phrase, and 599 runs off the end with the same result.
  auto it = std::ranges::lower_bound(kPhrases, status, {}, &std::pair<std::uint16_t, std::string_view>::first);
  if (it == kPhrases.end() || it->first != status) return {};
  return it->second;
}

std::vector<core::models::KeyValue> response_header_rows(const std::vector<client::Header>& headers) {
  std::vector<core::models::KeyValue> rows;
  rows.reserve(headers.size());
  for (const auto& [name, value] : headers) {
    // One byte outside tab and printable ASCII replaces the whole value, so a header holding UTF-8
    // text is also shown as <binary>. The row itself stays, which keeps the count and order of the
    // headers.
    bool printable = std::ranges::all_of(value, [](char c) {
      auto b = static_cast<unsigned char>(c);
      return b == '\t' || (b >= 0x20 && b <= 0x7E);
    });
    rows.push_back({name, printable ? value : std::string("<binary>"), true});
  }
  return rows;
}

std::string body_text(std::string bytes) {
  // Valid text is kept in place: no second copy of a body of up to the cap.
  std::string out = core::text::is_valid_utf8(bytes) ? std::move(bytes) : core::text::to_utf8_lossy(bytes);
  // Repeated byte order marks are all skipped, three bytes at a time, and removed with a single
  // erase. A step is taken only after a full match, so skip cannot pass the end of the text.
  std::size_t skip = 0;
  while (std::string_view(out).substr(skip).starts_with("\xEF\xBB\xBF")) skip += 3;
  if (skip > 0) out.erase(0, skip);
  return out;
}

// Returns the encoded body only for an image content type. It needs the raw bytes, so exchange
// calls it before body_text takes the body over.
std::optional<std::string> image_body_base64(const std::vector<client::Header>& headers, std::string_view bytes) {
  const client::Header* type = nullptr;
  for (const auto& header : headers) {
    // There is no break, so the last content-type header decides when there are several.
    if (core::text::ascii_iequals(header.first, "content-type")) type = &header;
  }
  if (type == nullptr) return std::nullopt;
  std::string_view value = core::text::trim(type->second);
  constexpr std::string_view kImage = "image/";
  // A subtype must follow the prefix: the bare six characters "image/" are refused, while
  // "image/png" passes. Letter case does not matter.
  if (value.size() <= kImage.size() || !core::text::ascii_iequals(value.substr(0, kImage.size()), kImage)) {
    return std::nullopt;
  }
  return core::base64::encode(bytes);
}

std::string form_body(const std::string& body) {
  auto rows = core::models::from_json_text<std::vector<core::models::KeyValue>>(body);
  // A body that does not parse as key-value rows is sent as it is, so text already in the form
  // a=1&b=2 passes through unchanged.
  if (!rows) return body;
  core::url::QueryPairs pairs;
  for (const auto& row : *rows) {
    if (row.enabled) pairs.emplace_back(row.key, row.value);
  }
  return core::url::serialize_urlencoded(pairs);
}

// An empty name is refused explicitly, because all_of alone would accept it.
bool is_header_name(std::string_view name) {
  static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kSymbols.find(c) != std::string_view::npos;
  });
}

// Bytes from 0x80 up are accepted, so UTF-8 values pass, and so does an empty value. CR, LF and
// NUL are refused, which keeps a value from ending its header line early.
bool is_header_value(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b != 0x7F);
  });
}

}  // namespace execution

using core::models::ApiResponse;
namespace redaction = history_redaction;

namespace {

constexpr std::string_view kMultipartKind = "multipart-form-data";
using Clock = std::chrono::steady_clock;

// The event fields of a send: no query, headers or bodies, and the host and path scrubbed.
json::Value event_fields(const std::string& request_id, const std::string& method, const core::url::Url& url,
                         const std::vector<std::string>& secrets) {
  json::Value fields = json::Value::object();
  fields.insert("request_id", request_id);
  fields.insert("method", method);
  // A URL without a host is logged with an empty host, so the field is present either way.
  fields.insert("host", redaction::scrub_values(url.host() ? url.host()->serialize() : std::string(), secrets));
  fields.insert("path", redaction::scrub_values(url.pathname(), secrets));
  return fields;
}

std::uint64_t elapsed_since(Clock::time_point start) { return diag::elapsed_ms(start, Clock::now()); }

void log_failed(const json::Value& fields, Clock::time_point start, const AppError& error) {
  diag::log_operation_event("api_request_failed", "api_client", "send", "error", elapsed_since(start), error.code(),
                            fields);
}

// The exchange of a send, up to its history row: the response (without a history id) and what
// the row and the events of the send need.
struct Exchanged {
  ApiResponse response;
  std::vector<std::string> known;  // secrets to scrub
  json::Value fields;
  // Kept so that a history failure after the exchange is logged with the time since the request
  // began.
  Clock::time_point start;
};

// Input errors return before the started event, so they leave no event at all. Once that event is
// logged, a failure is logged too, unless the send was cancelled.
Result<Exchanged> exchange(const client::HttpClient& http, const ApiRequestInput& input,
                           const core::CancelToken& cancel, const std::vector<std::string>& secrets) {
  OSTREL_TRY(helpers::validate_workspace_id(input.workspace_id));
  OSTREL_TRY_ASSIGN(std::vector<std::string> known, domain::secrets::runtime_request_secret_values(input));
  // Secrets found in the input and those passed by the caller form one list. It must be complete
  // before event_fields runs, since the host and path are scrubbed with it.
  known.insert(known.end(), secrets.begin(), secrets.end());

  const bool multipart = input.body_kind == kMultipartKind;
  if (multipart) {
    // The result is not used here; the call makes a malformed definition fail early. It also
    // covers GET and HEAD, for which no form is built below.
    OSTREL_TRY(core::models::parse_multipart_definition(input.body ? std::optional<std::string_view>(*input.body)
                                                                   : std::nullopt));
  }
  OSTREL_TRY_ASSIGN(std::string method, helpers::parse_method(input.method));
  OSTREL_TRY_ASSIGN(core::url::Url url, helpers::build_url(input.url, input.query));

  client::Request request;
  request.method = method;
  request.url = url;
  // A missing or zero timeout leaves the request's own default in place.
  if (input.timeout_ms && *input.timeout_ms > 0) {
    // The cap is the largest millisecond count that still fits in 64 signed bits as nanoseconds:
    // 9,223,372,036,854. Larger inputs are lowered to it, so neither the cast nor a later
    // conversion to nanoseconds overflows.
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000);
    request.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(*input.timeout_ms, kMax)));
  }
  const std::string request_id = diag::new_request_id();
  const json::Value fields = event_fields(request_id, method, url, known);

  bool own_content_type = false;
  for (const KeyValue& row : input.headers) {
    // Disabled rows are skipped before the checks, so an invalid name or value in one does not
    // fail the send.
    if (!row.enabled) continue;
    std::string name(core::text::trim(row.key));
    if (core::text::ascii_iequals(name, "content-type")) {
      // The multipart content type has to come from the built form, because it names the boundary
      // used in the body. A user's own value would not match it.
      if (multipart) continue;
      own_content_type = true;
    }
    // The name is checked after trimming, so " Accept " is sent as "Accept", while a blank key
    // becomes empty and fails.
    if (!execution::is_header_name(name)) return fail(AppError::validation("API_HEADER_NAME_INVALID"));
    if (!execution::is_header_value(row.value)) return fail(AppError::validation("API_HEADER_VALUE_INVALID"));
    request.headers.emplace_back(std::move(name), row.value);
  }

  const bool may_have_body = method != "GET" && method != "HEAD";
  if (multipart) {
    if (may_have_body) {
      // build_form gets the cancel token too, so the form is prepared under the same cancellation
      // as the send.
      OSTREL_TRY_ASSIGN(auto form, multipart::build_form(input, cancel));
      request.headers.emplace_back("Content-Type", form->content_type());
      request.body = std::move(form);
    }
  } else if (input.body && !input.body->empty()) {
    const bool form = domain::secrets::is_form_urlencoded(input.body_kind);
    // A content type set by the user wins over the one implied by the body kind. This block stands
    // outside the may_have_body check, so a GET with a JSON body text still sends the header,
    // without the body.
    if (!own_content_type) {
      if (input.body_kind == "json") request.headers.emplace_back("Content-Type", "application/json");
      if (form) request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    }
    if (may_have_body) {
      // Only the urlencoded kind is rewritten, from rows to pairs; other kinds are sent exactly as
      // typed.
      request.body = std::make_shared<client::TextBody>(form ? execution::form_body(*input.body) : *input.body);
    }
  }

  // A bodiless POST, PUT or PATCH states its empty content (Content-Length: 0).
  if (!request.body && (method == "POST" || method == "PUT" || method == "PATCH")) {
    request.body = std::make_shared<client::TextBody>(std::string());
  }

  // The clock starts after the request is built, so the time spent preparing a form does not count
  // towards the duration.
  const auto start = Clock::now();
  diag::log_operation_event("api_request_started", "api_client", "send", "started", std::nullopt, std::nullopt, fields);

  auto exchanged = http.execute(request, cancel);
  if (!exchanged) {
    client::Failure failure = std::move(exchanged).error();
    // Cancellation outranks the reported failure, since a cancelled transfer may surface as some
    // other error. It returns without a failed event.
    if (failure.kind == client::FailureKind::Cancelled || cancel.is_cancelled()) {
      return fail(execution::cancelled_error());
    }
    // The text can repeat parts of the request, and it ends up in the error returned to the
    // caller, so it is scrubbed before being classified.
    failure.text = redaction::scrub_values(failure.text, known);
    AppError error = execution::classify_http_error(failure);
    log_failed(fields, start, error);
    return fail(std::move(error));
  }
  client::Response response = std::move(*exchanged);
  std::vector<KeyValue> headers = execution::response_header_rows(response.headers);
  // The order matters: the image copy reads the raw bytes, and the next statement moves them out
  // of the response.
  std::optional<std::string> image = execution::image_body_base64(response.headers, response.body);
  std::string body = execution::body_text(std::move(response.body));
  // A cancel that arrives while the body is being converted still discards the finished response.
  if (cancel.is_cancelled()) return fail(execution::cancelled_error());

  Exchanged out;
  out.response.status = response.status;
  out.response.status_text = std::string(execution::reason_phrase(response.status));
  out.response.headers = std::move(headers);
  out.response.body = std::move(body);
  out.response.duration_ms = elapsed_since(start);
  out.response.body_base64 = std::move(image);
  out.known = std::move(known);
  out.fields = fields;
  out.start = start;
  return out;
}

// Sixteen columns are filled from fourteen parameters: ?13 sets both created_at and updated_at,
// and redaction_version is the literal 1. That value keeps new rows out of repair_legacy_history,
// which picks rows with version 0.
constexpr std::string_view kInsertHistory =
    "INSERT INTO api_history (id, workspace_id, name, method, url, request_headers_json, request_query_json, "
    "request_body, status, duration_ms, response_headers_json, response_body_preview, created_at, updated_at, "
    "request_body_kind, redaction_version) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?13, "
    "?14, 1)";

// The values of a new redacted history row (kInsertHistory's parameters; the first is its
// new id).
Result<std::vector<core::sqlite::Param>> history_row(const ApiRequestInput& input, std::uint16_t status,
                                                     std::uint64_t duration_ms, const std::vector<KeyValue>& headers,
                                                     std::string_view body, const std::vector<std::string>& secrets) {
  std::string now = core::time::now_rfc3339();
  // The id is made here rather than by the database, so it is known before the row is inserted.
  // send_deferring_history relies on this.
  std::string id = core::id::new_id();
  OSTREL_TRY_ASSIGN(redaction::SafeHistory safe, redaction::sanitize_with_secrets(input, headers, body, secrets));
  // The column takes a signed 64-bit integer, so a larger unsigned duration is capped instead of
  // turning negative in the cast.
  constexpr auto kMaxDuration = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The values are bound by position, so their order must follow ?1 to ?14 in kInsertHistory, and
  // history_row_id expects the id to stay first.
  return std::vector<core::sqlite::Param>{std::move(id),
                                          input.workspace_id,
                                          std::move(safe.name),
                                          helpers::to_upper_unicode(input.method),
                                          std::move(safe.url),
                                          std::move(safe.request_headers_json),
                                          std::move(safe.request_query_json),
                                          std::move(safe.request_body),
                                          static_cast<std::int64_t>(status),
                                          static_cast<std::int64_t>(std::min(duration_ms, kMaxDuration)),
                                          std::move(safe.response_headers_json),
                                          std::move(safe.response_body_preview),
                                          std::move(now),
                                          input.body_kind};
}

// The row's id: the first of its values.
std::string history_row_id(const std::vector<core::sqlite::Param>& row) { return row[0].text; }

// Works on a copy, so the fields kept in the exchange stay without a status code.
json::Value with_status(const Exchanged& ex) {
  json::Value fields = ex.fields;
  fields.insert("status_code", static_cast<unsigned>(ex.response.status));
  return fields;
}

}  // namespace

Result<ApiResponse> ApiClientService::send_cancellable_with_secrets(ApiRequestInput input, core::CancelToken cancel,
                                                                    const std::vector<std::string>& secrets) const {
  OSTREL_TRY_ASSIGN(Exchanged ex, exchange(*http_, input, cancel, secrets));
  auto history_id = insert_history(input, ex.response.status, ex.response.duration_ms, ex.response.headers,
                                   ex.response.body, ex.known);
  // Cancellation is checked after the insert and before its result. A cancel at this point hides
  // an insert error, and a row already written stays in the history.
  if (cancel.is_cancelled()) return fail(execution::cancelled_error());
  // A failed insert fails the whole send, even though the response has arrived.
  if (!history_id) {
    log_failed(with_status(ex), ex.start, history_id.error());
    return fail(std::move(history_id).error());
  }
  diag::log_operation_event("api_request_completed", "api_client", "send", "ok", ex.response.duration_ms, std::nullopt,
                            with_status(ex));
  ex.response.history_id = std::move(*history_id);
  return std::move(ex.response);
}

Result<ApiClientService::SentExchange> ApiClientService::send_deferring_history(
    ApiRequestInput input, core::CancelToken cancel, const std::vector<std::string>& secrets) const {
  OSTREL_TRY_ASSIGN(Exchanged ex, exchange(*http_, input, cancel, secrets));
  // Only the values are built here; nothing is written. A redaction failure still fails the send,
  // as in the direct path.
  auto row =
      history_row(input, ex.response.status, ex.response.duration_ms, ex.response.headers, ex.response.body, ex.known);
  if (!row) {
    log_failed(with_status(ex), ex.start, row.error());
    return fail(std::move(row).error());
  }
  // Logged before the history row is stored, so the event reports the exchange and not the write.
  diag::log_operation_event("api_request_completed", "api_client", "send", "ok", ex.response.duration_ms, std::nullopt,
                            with_status(ex));
  SentExchange out;
  out.response = std::move(ex.response);
  // The response already names its history id, which matches a stored row only once
  // write_history_on has succeeded with this SentExchange.
  out.response.history_id = history_row_id(*row);
  out.history_row = std::move(*row);
  return out;
}

// Runs on the caller's connection, so the insert can belong to a transaction the caller has open
// there.
Status ApiClientService::write_history_on(core::sqlite::Connection& conn, const SentExchange& sent) const {
  OSTREL_TRY(conn.execute_cached(kInsertHistory, sent.history_row));
  return {};
}

Result<std::string> ApiClientService::insert_history(const ApiRequestInput& input, std::uint16_t status,
                                                     std::uint64_t duration_ms,
                                                     const std::vector<KeyValue>& response_headers,
                                                     std::string_view response_body,
                                                     const std::vector<std::string>& secrets) const {
  OSTREL_TRY_ASSIGN(auto row, history_row(input, status, duration_ms, response_headers, response_body, secrets));
  std::string id = history_row_id(row);
  OSTREL_TRY(db_.execute(kInsertHistory, row));
  return id;
}

}  // namespace ostrel::http
