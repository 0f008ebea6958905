/*
 * Turns one HTTP exchange into the texts kept as history, with secret values replaced by the
 * redaction marker. sanitize_with_secrets does the main work: it gathers the secret values of the
 * request, drops the unusable ones, then passes the name, URL, rows and bodies through
 * scrub_values, after rules that go by key name or body shape. Stored details take the same path:
 * safe_detail_with_auth rebuilds a request from the detail, and sanitize_detail_with_auth writes
 * the results back into it. The secret list must be complete before the first field is scrubbed,
 * since no field is visited twice.
 */
#include "ostrel/http/history_redaction.hpp"

#include <algorithm>

#include "core_names.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/models/record_io.hpp"
#include "ostrel/core/redaction.hpp"
#include "ostrel/core/secret_rules.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/core/url.hpp"
#include "ostrel/http/secrets.hpp"

namespace ostrel::http::history_redaction {

namespace secrets = domain::secrets;

namespace {

constexpr std::string_view kMarker = core::redaction::kRedacted;

// An empty value would match everywhere, and the marker itself must not be treated as a secret
// when already redacted history comes through again.
bool is_candidate(std::string_view value) { return !value.empty() && value != kMarker; }

// The value as it reads inside a JSON string: a"b gives a\"b. The enclosing quotes are taken off
// so that the text also matches in the middle of a longer string.
std::string json_form(std::string_view value) {
  std::string quoted;
  json::write_string(quoted, value);
  std::string_view inner = quoted;
  while (!inner.empty() && inner.front() == '"') inner.remove_prefix(1);
  while (!inner.empty() && inner.back() == '"') inner.remove_suffix(1);
  return std::string(inner);
}

std::string form_form(std::string_view value) {
  std::string out;
  core::url::append_urlencoded(out, value);
  return out;
}

// In form encoding a plus stands for a space, as a literal plus is written %2B, so each one can be
// swapped: a+b becomes a%20b.
std::string plus_as_percent20(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '+') {
      out += "%20";
    } else {
      out += c;
    }
  }
  return out;
}

// Replaces the candidate in one piece that holds no marker.
void replace_in_piece(std::string_view piece, std::string_view candidate, std::string& out) {
  // The candidate must not be empty: pos moves on by its length after each hit, and that is what
  // ends the loop.
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = piece.find(candidate, pos);
    if (hit == std::string_view::npos) break;
    out.append(piece.substr(pos, hit - pos));
    out.append(kMarker);
    pos = hit + candidate.size();
  }
  out.append(piece.substr(pos));
}

// Cuts the text at the markers and replaces only between them. Without this, a short secret that
// happens to be part of the marker's own text would tear up markers set by earlier passes.
std::string replace_outside_markers(std::string_view text, std::string_view candidate) {
  if (text.find(candidate) == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t marker = text.find(kMarker, pos);
    // With no marker left the piece runs to the end of the text, and the loop stops after it.
    std::string_view piece = text.substr(pos, marker == std::string_view::npos ? std::string_view::npos : marker - pos);
    replace_in_piece(piece, candidate, out);
    if (marker == std::string_view::npos) break;
    out.append(kMarker);
    pos = marker + kMarker.size();
  }
  return out;
}

std::vector<std::string> scrub_secrets(std::vector<std::string> values) {
  std::erase_if(values, [](const std::string& v) { return !is_candidate(v); });
  return values;
}

bool parses_as_json(std::string_view text) { return json::parse(text).has_value(); }

// A list that does not parse is read as empty, so sanitized history then holds an empty list and
// not the unreadable text.
std::vector<KeyValue> read_rows(std::string_view list_json) {
  auto rows = core::models::from_json_text<std::vector<KeyValue>>(list_json);
  if (!rows) return {};
  return std::move(*rows);
}

// Gives nullopt when there is no snapshot of the body. Otherwise it picks between the snapshot and
// the request's own text, then scrubs the known secret values from the choice.
std::optional<std::string> request_body(const ApiRequestInput& request, const std::vector<std::string>& secrets) {
  // The parameter secrets does not hide the namespace alias here: a name before :: is looked up
  // among namespaces and types only.
  std::optional<std::string> snapshot = secrets::snapshot_body(request.body, request.body_kind);
  if (!snapshot) return std::nullopt;
  std::string chosen = *snapshot;
  if (request.body) {
    auto own = json::parse(*request.body);
    auto snap = json::parse(*snapshot);
    // Equal JSON values mean the snapshot changed nothing in the content, so the request's own
    // text is kept with its spacing and layout.
    if (own && snap && *own == *snap) chosen = *request.body;
  }
  // Form bodies are left out of this step, and text that parses as JSON goes straight to
  // scrub_values.
  if (!secrets::is_form_body_kind(request.body_kind) && !parses_as_json(chosen)) chosen = safe_body(chosen);
  return scrub_values(chosen, secrets);
}

}  // namespace

// Replaces every listed value in the text, in its plain form and in the encoded forms it may have
// taken on the way into a URL, form or JSON document. With no usable value the text comes back
// unchanged.
std::string scrub_values(std::string_view text, const std::vector<std::string>& values) {
  using core::url::EncodeSet;
  std::vector<std::string> candidates;
  for (const auto& value : values) {
    if (!is_candidate(value)) continue;
    candidates.push_back(value);
    candidates.push_back(json_form(value));
    std::string form = form_form(value);
    // Both spellings of a space are needed: a secret "a b" can appear as a+b or as a%20b.
    candidates.push_back(plus_as_percent20(form));
    candidates.push_back(std::move(form));
    // The forms a URL parser writes of a value placed in a path, query, fragment or userinfo,
    // or encoded as one URL component.
    for (EncodeSet set : {EncodeSet::Path, EncodeSet::Query, EncodeSet::SpecialQuery, EncodeSet::Fragment,
                          EncodeSet::Userinfo, EncodeSet::Component}) {
      candidates.push_back(core::url::percent_encode(value, set));
    }
    // A host label comes out lower-cased (and non-ASCII labels in their ASCII form).
    candidates.push_back(text::ascii_lower(value));
    if (auto host = core::url::domain_to_ascii(value)) candidates.push_back(std::move(*host));
  }
  if (candidates.empty()) return std::string(text);
  // Order counts, as each pass works on the output of the one before: if abc were replaced ahead
  // of abcdef, the longer value would no longer be found and def would stay readable.
  secrets::sort_secret_values(candidates);
  std::string out(text);
  for (const auto& candidate : candidates) out = replace_outside_markers(out, candidate);
  return out;
}

// Writes the rows as a JSON list in their given order. A row's value is either replaced whole,
// when its key or the named-value rule calls for it, or scrubbed for known secrets.
core::Result<std::string> redact_rows(const std::vector<KeyValue>& rows, const std::vector<std::string>& secrets) {
  json::Value list = json::Value::array();
  for (const auto& row : rows) {
    KeyValue safe = row;
    // By the one rule of secret_rules.hpp: a secret name's value, a weak name's by the value.
    if (core::redaction::is_sensitive_key(row.key) || text::ascii_iequals(text::trim(row.key), "set-cookie") ||
        (!row.value.empty() && core::redaction::redact_named_value(row.key, row.value) != row.value)) {
      safe.value = std::string(kMarker);
    } else {
      safe.value = scrub_values(row.value, secrets);
    }
    list.push_back(core::models::to_json(safe));
  }
  return json::to_string(list);
}

// Chooses the redaction by shape: valid JSON is redacted by key, other text line by line. Text
// that opens like an object or array but does not parse, such as {"a":1 cut short, cannot be
// judged by key and becomes the marker as a whole.
std::string safe_body(std::string_view body) {
  std::string_view rest = text::trim_start(body);
  bool valid = parses_as_json(body);
  if (!rest.empty() && (rest.front() == '{' || rest.front() == '[') && !valid) return std::string(kMarker);
  if (valid) return core::redaction::redact_json_body(body).first;
  return core::redaction::redact_sensitive_lines(body).first;
}

core::Result<SafeHistory> sanitize_with_secrets(const ApiRequestInput& request,
                                                const std::vector<KeyValue>& response_headers,
                                                std::string_view response_body,
                                                const std::vector<std::string>& extra_secrets) {
  // A failure to collect the secrets ends the call here, before any field has been produced.
  OSTREL_TRY_ASSIGN(auto known, secrets::runtime_request_secret_values(request));
  known.insert(known.end(), extra_secrets.begin(), extra_secrets.end());
  std::vector<std::string> secrets = scrub_secrets(std::move(known));

  SafeHistory out;
  if (request.name) out.name = scrub_values(*request.name, secrets);
  out.url = scrub_values(secrets::snapshot_url(request.url), secrets);
  OSTREL_TRY_ASSIGN(out.request_headers_json, redact_rows(request.headers, secrets));
  OSTREL_TRY_ASSIGN(out.request_query_json, redact_rows(request.query, secrets));
  out.request_body = request_body(request, secrets);
  OSTREL_TRY_ASSIGN(out.response_headers_json, redact_rows(response_headers, secrets));
  // Redaction comes before the cut to kPreviewChars. Cutting first could split a secret so that it
  // no longer matches, or break JSON that safe_body would have parsed.
  std::string preview = scrub_values(safe_body(response_body), secrets);
  out.response_body_preview = std::string(text::truncate_chars(preview, kPreviewChars));
  return out;
}

core::Result<SafeHistory> safe_detail_with_auth(const ApiHistoryDetail& detail,
                                                std::optional<std::string_view> auth_json) {
  ApiRequestInput request;
  request.workspace_id = detail.workspace_id;
  request.name = detail.name;
  request.method = detail.method;
  request.url = detail.url;
  request.body = detail.request_body;
  request.body_kind = detail.request_body_kind;
  request.headers = read_rows(detail.request_headers_json);
  request.query = read_rows(detail.request_query_json);
  if (auth_json) request.auth_json = std::string(*auth_json);
  std::vector<KeyValue> response_headers = read_rows(detail.response_headers_json);
  // A missing preview is handled as empty text; sanitize_detail_with_auth restores the difference.
  return sanitize_with_secrets(request, response_headers, detail.response_body_preview.value_or(""), {});
}

// The detail is changed only after the whole sanitizing has succeeded, so on an error it keeps all
// its old fields.
core::Status sanitize_detail_with_auth(ApiHistoryDetail& detail, std::optional<std::string_view> auth_json) {
  OSTREL_TRY_ASSIGN(SafeHistory safe, safe_detail_with_auth(detail, auth_json));
  detail.name = std::move(safe.name);
  detail.url = std::move(safe.url);
  detail.request_headers_json = std::move(safe.request_headers_json);
  detail.request_query_json = std::move(safe.request_query_json);
  detail.request_body = std::move(safe.request_body);
  detail.response_headers_json = std::move(safe.response_headers_json);
  // The sanitized preview is always a string, so this test keeps an absent preview from turning
  // into an empty one.
  if (detail.response_body_preview) detail.response_body_preview = std::move(safe.response_body_preview);
  return {};
}

// The kind is tested first, so that an error of another sort whose text mentions "read-only" does
// not count.
bool database_is_readonly(const AppError& error) {
  if (error.kind() != core::ErrorKind::Database) return false;
  std::string lower = text::ascii_lower(error.text());
  return lower.find("readonly") != std::string::npos || lower.find("read-only") != std::string::npos;
}

}  // namespace ostrel::http::history_redaction
