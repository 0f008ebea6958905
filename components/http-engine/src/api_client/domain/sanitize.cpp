/*
 * Blanks copies of an api-key auth's own key that sit in a request's headers, query rows or URL.
 * Both entry points ask `auth_target_key` for the name the key is sent under, then pass it to the
 * row and URL helpers, which replace matching values with the marker. Each replacement can be
 * noted in an optional `blanks` list by place and name. The saved form holds its rows as JSON
 * text, so it is parsed and written back; the portable form has its auth masked as well.
 */
#include "api_client/internal.hpp"
#include "core_names.hpp"
#include "ostrel/core/models/record_io.hpp"
#include "ostrel/core/scrub.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/http/local_bundle.hpp"
#include "ostrel/http/secrets.hpp"

namespace ostrel::http::domain {

namespace {

namespace redaction = core::redaction;

// A value that stays where the auth's key is sent: empty, already blanked or a reference.
bool kept(std::string_view value) {
  return value.empty() || value == secrets::kMarker || redaction::is_reference_text(value) ||
         local_bundle::is_bundle_variable_template(value);
}

// Records where a value was blanked, never the value itself; a null `blanks` turns the record off.
void note(redaction::Blanks* blanks, std::string_view part, std::string_view name) {
  if (blanks != nullptr) blanks->push_back({std::string(part), std::string(name)});
}

// The rows that carry an api-key auth's own key: a header of that name (any case, trimmed) or
// the query parameter of that exact name.
void blank_target_rows(std::vector<KeyValue>& rows, const std::optional<std::string>& target, bool for_query,
                       redaction::Blanks* blanks) {
  if (!target) return;
  for (KeyValue& row : rows) {
    // With the target "X-Key", a header " x-key " matches; a query row must be spelled exactly
    // "X-Key".
    const bool match = for_query ? row.key == *target : core::text::ascii_iequals(core::text::trim(row.key), *target);
    if (!match || kept(row.value)) continue;
    row.value = std::string(secrets::kMarker);
    note(blanks, for_query ? "query" : "header", row.key);
  }
}

// The URL with the value of the auth's query parameter blanked; the rest byte for byte.
std::string blank_target_query(std::string_view url, const std::optional<std::string>& target,
                               redaction::Blanks* blanks) {
  if (!target) return std::string(url);
  const std::size_t q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  const std::size_t hash = url.find('#', q);
  // The query stops at '#', or at the end of the URL without one. For "h/p?a=1&key=s#x" and the
  // target "key", `q` is 3 and `end` 13, the pairs are "a=1" and "key=s", and the result is
  // "h/p?a=1&key=<redacted>#x".
  const std::size_t end = hash == std::string_view::npos ? url.size() : hash;
  std::string out(url.substr(0, q + 1));
  std::size_t at = q + 1;
  while (at <= end) {
    std::size_t amp = url.find('&', at);
    // An '&' inside the fragment does not separate query pairs.
    if (amp == std::string_view::npos || amp > end) amp = end;
    const std::string_view pair = url.substr(at, amp - at);
    const auto decoded = secrets::decode_query_component(pair);
    const std::size_t eq = pair.find('=');
    // Names are compared decoded, so "api%5Fkey" matches the target "api_key". A pair without '='
    // has no value to blank.
    if (decoded && decoded->first == *target && eq != std::string_view::npos && !kept(decoded->second)) {
      // The raw name is copied, which keeps its percent-encoding as written.
      out.append(pair.substr(0, eq + 1));
      out += secrets::kMarker;
      note(blanks, "url", decoded->first);
    } else {
      out.append(pair);
    }
    // Leaving before the '&' is added keeps a separator from appearing after the last pair.
    if (amp == end) break;
    out += '&';
    at = amp + 1;
  }
  out.append(url.substr(end));
  return out;
}

core::Result<std::vector<KeyValue>> read_rows(std::string_view list_json) {
  auto rows = core::models::from_json_text<std::vector<KeyValue>>(list_json);
  if (!rows) return fail(AppError::serialization(rows.error().message));
  return std::move(*rows);
}

}  // namespace

core::Result<core::models::ApiSavedRequest> sanitize_saved_request(core::models::ApiSavedRequest request,
                                                                   redaction::Blanks* blanks) {
  // Both lists are parsed before anything is blanked, so a parse error returns with `blanks`
  // untouched.
  OSTREL_TRY_ASSIGN(std::vector<KeyValue> headers, read_rows(request.headers_json));
  OSTREL_TRY_ASSIGN(std::vector<KeyValue> query, read_rows(request.query_json));
  // At most one of the two targets is set, since the auth sends its key either in a header or in
  // the query.
  const auto header_target = secrets::auth_target_key(request.auth_json, false);
  const auto query_target = secrets::auth_target_key(request.auth_json, true);
  request.url = blank_target_query(request.url, query_target, blanks);
  blank_target_rows(headers, header_target, false, blanks);
  blank_target_rows(query, query_target, true, blanks);
  request.headers_json = core::models::to_json_text(headers);
  request.query_json = core::models::to_json_text(query);
  return request;
}

core::Status sanitize_portable_api_request(core::domain::ApiRequestSnapshot& snapshot, redaction::Blanks* blanks) {
  // The targets below come from the auth as it arrived, before masking. Masking the auth adds
  // nothing to `blanks`.
  const std::string auth = snapshot.auth_json;
  snapshot.auth_json = secrets::snapshot_auth_json(auth);
  const auto query_target = secrets::auth_target_key(auth, true);
  snapshot.url = blank_target_query(snapshot.url, query_target, blanks);
  blank_target_rows(snapshot.headers, secrets::auth_target_key(auth, false), false, blanks);
  blank_target_rows(snapshot.query, query_target, true, blanks);
  return {};
}

}  // namespace ostrel::http::domain
