// Responses of an exported operation from the request history: a row counts for a request
// when the request, redacted as history recording redacts it, equals the row redacted again.
#include "exchange/openapi_history.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "core_names.hpp"
#include "ostrel/core/redaction.hpp"
#include "ostrel/core/scrub.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/http/api_client.hpp"
#include "ostrel/http/execution.hpp"
#include "ostrel/http/history_redaction.hpp"

namespace ostrel::http::openapi_export {

using core::redaction::kRedacted;

namespace {

// Bad JSON and JSON that is not a list of key/value pairs give the same empty result.
// row_sensitive relies on this: a row whose pairs cannot be read counts as sensitive.
std::optional<std::vector<core::models::KeyValue>> read_pairs(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::nullopt;
  auto pairs = json::read_as<std::vector<core::models::KeyValue>>(*v);
  if (!pairs) return std::nullopt;
  return std::move(*pairs);
}

// Compact JSON when the text is JSON (escapes resolved), else the text; markers normalised.
bool holds_marker(std::string_view s) {
  std::string compact;
  // Parsing and writing the value back means that a marker spelled with JSON escapes is found as
  // well. Text that is not JSON, such as a plain URL, is searched as it stands.
  if (auto v = json::parse(s)) {
    compact = json::to_string(*v);
  } else {
    compact = std::string(s);
  }
  return normalize_redaction_markers(compact).find(kRedacted) != std::string::npos;
}

// Only an enabled pair counts. The scheme is the first word of the value, compared without case: "
// BASIC abc" and a bare "basic" match, "Basically x" does not.
bool basic_authorization(const core::models::KeyValue& kv) {
  if (!kv.enabled) return false;
  const std::string key = text::ascii_lower(text::trim(kv.key));
  if (key != "authorization" && key != "proxy-authorization") return false;
  std::string_view v = kv.value;
  std::size_t start = v.find_first_not_of(" \t\r\n\f\v");
  if (start == std::string_view::npos) return false;
  v.remove_prefix(start);
  return text::ascii_iequals(v.substr(0, v.find_first_of(" \t\r\n\f\v")), "basic");
}

// What matching needs of the request's auth JSON; none when no row can match.
std::optional<std::string> auth_type(std::string_view auth_json) {
  auto v = json::parse(auth_json);
  if (!v || !v->is_object()) return std::nullopt;
  const json::Value* type = v->find("type");
  if (type == nullptr || !type->is_string()) return std::nullopt;
  // For an API key a missing "addTo" is accepted, but one that is not a string, as in
  // {"type":"api-key","addTo":1}, means that no row can match.
  if (type->as_string() == "api-key") {
    if (const json::Value* add_to = v->find("addTo"); add_to != nullptr && !add_to->is_string()) return std::nullopt;
  }
  return type->as_string();
}

}  // namespace

std::string status_description(std::int64_t status) {
  // The range is checked before the cast to 16 bits. Without it 65736 would wrap round to 200 and
  // get the phrase of that status.
  if (status >= 0 && status <= 0xFFFF) {
    const std::string_view phrase = execution::reason_phrase(static_cast<std::uint16_t>(status));
    if (!phrase.empty()) return std::string(phrase);
  }
  return "HTTP " + std::to_string(status);
}

std::string normalize_redaction_markers(std::string_view input) {
  std::string out(input);
  // The four forms cover both cases of each hex letter. The word between them is matched in lower
  // case only.
  for (std::string_view form : {"%3Credacted%3E", "%3credacted%3e", "%3Credacted%3e", "%3credacted%3E"}) {
    std::size_t pos = 0;
    while ((pos = out.find(form, pos)) != std::string::npos) {
      out.replace(pos, form.size(), kRedacted);
      // The search goes on after the text just written, so a replacement is not scanned again for
      // the same form.
      pos += kRedacted.size();
    }
  }
  return out;
}

// Two texts that both parse are compared as JSON values, so {"a": 1} equals {"a":1}. If either
// does not parse, the normalised texts must be equal byte for byte.
bool json_text_equal(std::string_view a, std::string_view b) {
  const std::string na = normalize_redaction_markers(a);
  const std::string nb = normalize_redaction_markers(b);
  auto va = json::parse(na);
  if (va) {
    if (auto vb = json::parse(nb)) return *va == *vb;
  }
  return na == nb;
}

std::string stored_url_prefix(std::string_view redacted_url) {
  // With no marker, find returns npos and the whole URL is taken.
  std::string_view prefix = redacted_url.substr(0, redacted_url.find(kRedacted));
  // Redacting a query value writes "%3Credacted%3E" (after a "=" it adds to a key without
  // one); a secret found inside that text breaks it before it can be read as a marker, so the
  // text before the first marker may end with the start of it.
  constexpr std::string_view kWritten = "=%3Credacted%3E";
  // The longest ending is tried first. For text ending in "=%3Credacted%3", n = 14 matches and
  // removes all of it; counting up would stop at "%3" and leave "=%3Credacted" behind. In the
  // plain case "?token=" before a marker, only n = 1 matches and "?token" remains. Cutting too
  // much is harmless, as it only widens the run of candidates that matching then compares in full.
  for (std::size_t n = std::min(prefix.size(), kWritten.size()); n > 0; --n) {
    if (prefix.ends_with(kWritten.substr(0, n)) || prefix.ends_with(kWritten.substr(1, n))) {
      prefix.remove_suffix(n);
      break;
    }
  }
  return std::string(prefix);
}

HistoryMatcher::HistoryMatcher(const ApiClientService& service, const std::vector<ApiHistoryDetail>& history,
                               const Expectations* known)
    : service_(service), history_(history), known_(known), sensitive_(history.size()) {
  // The buckets, the cache and sensitive_ all refer to rows by their index in the history, so the
  // vector must not change while the matcher is in use. Upper-casing the method puts "get" and
  // "GET" into one bucket.
  for (std::size_t i = 0; i < history.size(); ++i) {
    buckets_[BucketKey{history[i].workspace_id, text::ascii_upper(history[i].method)}].push_back(i);
  }
  for (auto& [key, rows] : buckets_) {
    // The binary search in matching depends on this byte order of the stored URLs. A stable sort
    // keeps rows with equal URLs in the order of their indices.
    std::ranges::stable_sort(rows, [&](std::size_t a, std::size_t b) { return history[a].url < history[b].url; });
  }
}

// Judges the row as stored, not its redacted copy, which could hold markers that redaction has
// just added. The answer does not depend on the request, so it is worked out once per row and
// kept.
bool HistoryMatcher::row_sensitive(std::size_t index) {
  if (sensitive_[index]) return *sensitive_[index];
  const ApiHistoryDetail& row = history_[index];
  bool sensitive = false;
  if (row.name && holds_marker(*row.name)) sensitive = true;
  if (!sensitive) {
    sensitive = holds_marker(row.url) || holds_marker(row.request_headers_json) ||
                holds_marker(row.request_query_json) || (row.request_body && holds_marker(*row.request_body));
  }
  // With no marker found, the row is still sensitive if it carries Basic credentials, or if its
  // headers or query cannot be read and so cannot be checked.
  if (!sensitive) {
    auto headers = read_pairs(row.request_headers_json);
    sensitive = !headers || !read_pairs(row.request_query_json) || std::ranges::any_of(*headers, basic_authorization);
  }
  sensitive_[index] = sensitive;
  return sensitive;
}

// The result depends on the auth JSON as well as on the row, so the cache is keyed by both. The
// returned pointer stays valid while the matcher lives: neither kind of map moves its elements
// when others are added, and nothing is erased.
Result<const HistoryMatcher::Redacted*> HistoryMatcher::redacted(std::size_t index, const std::string& auth_json) {
  auto& rows = redacted_.try_emplace(auth_json).first->second;
  if (auto it = rows.find(index); it != rows.end()) return &it->second;
  // Redaction changes the row in place, so it works on a copy. The stored row is still needed
  // unchanged for the prefix search and for row_sensitive.
  ApiHistoryDetail row = history_[index];
  OSTREL_TRY(history_redaction::sanitize_detail_with_auth(row, auth_json));
  // The URL must be read before the row is moved into the cache on the next line.
  std::string url = normalize_redaction_markers(row.url);
  return &rows.emplace(index, Redacted{.row = std::move(row), .url = std::move(url)}).first->second;
}

// There are three outcomes: an expectation, none, or an error. Auth JSON that cannot be used gives
// none, while headers or query JSON that cannot be read is an error and ends the call.
Result<std::optional<ExpectedHistory>> HistoryMatcher::expect(const ApiClientService& service,
                                                              const ApiSavedRequest& request) {
  std::optional<ExpectedHistory> none;
  std::optional<std::string> type = auth_type(request.auth_json);
  if (!type) return none;
  auto headers = json::parse(request.headers_json);
  if (!headers) return core::fail(AppError::serialization(headers.error().to_string()));
  auto header_pairs = json::read_as<std::vector<core::models::KeyValue>>(*headers);
  if (!header_pairs) return core::fail(AppError::serialization(header_pairs.error().message));
  auto query = json::parse(request.query_json);
  if (!query) return core::fail(AppError::serialization(query.error().to_string()));
  auto query_pairs = json::read_as<std::vector<core::models::KeyValue>>(*query);
  if (!query_pairs) return core::fail(AppError::serialization(query_pairs.error().message));

  ApiRequestInput input;
  input.workspace_id = request.workspace_id;
  input.name = request.name;
  input.method = request.method;
  input.url = request.url;
  input.headers = std::move(*header_pairs);
  input.query = std::move(*query_pairs);
  input.body = request.body;
  input.body_kind = request.body_kind;
  input.auth_json = request.auth_json;
  auto materialized = service.materialize_auth(std::move(input));
  // When the auth cannot be materialised the error is dropped and the request simply has no
  // matching rows.
  if (!materialized) return none;
  OSTREL_TRY_ASSIGN(history_redaction::SafeHistory safe,
                    history_redaction::sanitize_with_secrets(*materialized, {}, "", {}));
  ExpectedHistory out;
  out.auth_type = std::move(*type);
  // The URL is taken from the safe form before that is moved into the result below. Without a
  // marker the whole URL becomes the prefix; with one, "/a?k=" followed by a marker gives the
  // prefix "/a?k".
  out.url = normalize_redaction_markers(safe.url);
  out.exact = out.url.find(kRedacted) == std::string::npos;
  out.stored_prefix = out.exact ? out.url : stored_url_prefix(out.url);
  out.safe = std::move(safe);
  out.method = text::ascii_upper(request.method);
  return std::optional<ExpectedHistory>(std::move(out));
}

Result<std::vector<ApiHistoryDetail>> HistoryMatcher::matching(const ApiSavedRequest& request) {
  std::vector<ApiHistoryDetail> out;
  // Declared out here because the pointer below may refer to it until the function returns.
  std::optional<ExpectedHistory> computed;
  const ExpectedHistory* expected = nullptr;
  if (known_ != nullptr) {
    if (auto it = known_->find(request.id); it != known_->end()) {
      // An id that is known but has no expectation ends the search at once. Only an id missing
      // from the known expectations is worked out here.
      if (!it->second) return out;
      expected = &*it->second;
    }
  }
  if (expected == nullptr) {
    OSTREL_TRY_ASSIGN(computed, expect(service_, request));
    if (!computed) return out;
    expected = &*computed;
  }

  auto bucket = buckets_.find(BucketKey{request.workspace_id, expected->method});
  if (bucket == buckets_.end()) return out;
  // The rows whose stored URL starts with the prefix form one run of the sorted bucket, and
  // those that hold exactly the prefix come first in it.
  const std::vector<std::size_t>& sorted = bucket->second;
  const std::string_view prefix = expected->stored_prefix;
  // Finds the first row whose URL is not less than the prefix. Every URL that starts with the
  // prefix sorts at or after that point.
  auto first = std::ranges::partition_point(sorted, [&](std::size_t i) { return history_[i].url < prefix; });
  std::vector<std::size_t> candidates;
  for (auto it = first; it != sorted.end() && history_[*it].url.starts_with(prefix); ++it) {
    // For an exact URL "/a" and the sorted rows "/a", "/a", "/a/b", the loop ends at the third
    // row, since no later row can be equal to the prefix.
    if (expected->exact && history_[*it].url.size() != prefix.size()) break;
    OSTREL_TRY_ASSIGN(const Redacted* redacted_row, redacted(*it, request.auth_json));
    // The prefix only narrows the choice. The row's URL must also equal the expected one after
    // redaction.
    if (redacted_row->url == expected->url) candidates.push_back(*it);
  }
  // Newest first, as the rows were read.
  std::ranges::sort(candidates);
  const history_redaction::SafeHistory& safe = expected->safe;
  for (std::size_t index : candidates) {
    // This row was redacted in the loop above under the same auth JSON, so the call returns the
    // cached copy.
    OSTREL_TRY_ASSIGN(const Redacted* redacted_row, redacted(index, request.auth_json));
    const ApiHistoryDetail& row = redacted_row->row;
    if (row.name != safe.name) continue;
    if (!json_text_equal(row.request_headers_json, safe.request_headers_json)) continue;
    if (!json_text_equal(row.request_query_json, safe.request_query_json)) continue;
    // A row without a body and a request with an empty one count as equal.
    if (!json_text_equal(row.request_body.value_or(""), safe.request_body.value_or(""))) continue;
    ApiHistoryDetail match = row;
    // The row still counts as a match and keeps its status and id, but loses its response headers
    // and body. They are cleared on a copy, so the cached row stays whole for later requests.
    if (expected->auth_type == "basic" || row_sensitive(index)) {
      match.response_headers_json = "[]";
      match.response_body_preview.reset();
    }
    out.push_back(std::move(match));
  }
  return out;
}

Result<Expectations> expectations(const ApiClientService& service, const std::vector<ApiSavedRequest>& requests) {
  Expectations out;
  for (const ApiSavedRequest& r : requests) {
    // For a repeated id the first request decides. An empty expectation is stored as well, which
    // lets matching tell "no row can match" from "not worked out".
    if (out.contains(r.id)) continue;
    OSTREL_TRY_ASSIGN(auto expected, HistoryMatcher::expect(service, r));
    out.emplace(r.id, std::move(expected));
  }
  return out;
}

Result<std::map<std::string, OpenApiResponse, std::less<>>> HistoryMatcher::responses(
    const ApiSavedRequest& request, std::vector<exchange::BlankedPlace>* blanked) {
  // Records the name of a left-out value, never the value itself, and does nothing when the caller
  // passed no list.
  auto note = [&](std::string name) {
    if (blanked != nullptr) blanked->push_back({.request = request.name, .part = "response", .name = std::move(name)});
  };
  OSTREL_TRY_ASSIGN(std::vector<ApiHistoryDetail> rows, matching(request));
  std::map<std::string, OpenApiResponse, std::less<>> out;
  for (const ApiHistoryDetail& row : rows) {
    // Rows without a status, or with one outside 100 to 599, give no response entry.
    if (!row.status || *row.status < 100 || *row.status > 599) continue;
    std::string key = std::to_string(*row.status);
    // The rows come newest first, so the newest response of each status is kept and older ones are
    // skipped.
    if (out.contains(key)) continue;
    ParsedKeyValues headers = parse_key_values(row.response_headers_json);

    std::string media_type;
    // The first enabled content type decides, without its parameters: "application/json;
    // charset=utf-8" becomes "application/json". If it is empty, the search still ends here and
    // the type is guessed from the body below.
    for (const core::models::KeyValue& kv : headers.pairs) {
      if (!kv.enabled || !text::ascii_iequals(kv.key, "content-type")) continue;
      std::string_view v = kv.value;
      media_type = std::string(text::trim(v.substr(0, v.find(';'))));
      break;
    }
    if (media_type.empty()) {
      media_type =
          row.response_body_preview && json::parse(*row.response_body_preview) ? "application/json" : "text/plain";
    }

    OpenApiResponse response;
    for (const core::models::KeyValue& kv : headers.pairs) {
      // The content type is left out of the headers because it already appears as the key of the
      // response content.
      if (!kv.enabled || text::ascii_iequals(kv.key, "content-type")) continue;
      OpenApiHeader header;
      if (export_sensitive_key(kv.key)) {
        header.example = json::Value(kRedacted);
        header.extensions.emplace("x-ostrel-redacted", true);
        // An empty value, or one that was already the marker, lost nothing and is not reported.
        if (!kv.value.empty() && kv.value != kRedacted) note(kv.key);
      } else {
        core::redaction::Blanks blanks;
        header.example =
            value_to_example(core::redaction::redact_text(kv.value, core::redaction::TextKind::Plain, &blanks));
        if (!blanks.empty()) note(kv.key);
      }
      // The schema is derived from the example after redaction, so the two agree.
      header.schema = schema_for_value(*header.example);
      response.headers.insert_or_assign(kv.key, std::move(header));
    }
    if (row.response_body_preview && !row.response_body_preview->empty()) {
      // This scrub is run only for the names it collects, and its text is dropped. The example
      // itself comes from request_body_example.
      core::redaction::Blanks blanks;
      (void)core::redaction::scrub_stored_text(*row.response_body_preview, &blanks, "response");
      for (core::redaction::Blank& b : blanks) note(std::move(b.name));
      auto [example, schema] = request_body_example(*row.response_body_preview, media_type, media_type);
      response.content.emplace(media_type,
                               OpenApiMediaType{.schema = std::move(schema), .example = std::move(example)});
    }
    response.description = status_description(*row.status);
    response.extensions.emplace("x-ostrel-history-id", row.id);
    response.extensions.emplace("x-ostrel-response-body-preview", true);
    if (headers.raw) {
      response.extensions.emplace("x-ostrel-raw-headers-json", core::redaction::scrub_stored_text(*headers.raw));
    }
    out.emplace(std::move(key), std::move(response));
  }
  // A successful call thus never returns an empty map: with no usable row there is one "default"
  // entry.
  if (out.empty()) {
    OpenApiResponse fallback;
    fallback.description = "No saved response is available for this request.";
    out.emplace("default", std::move(fallback));
  }
  return out;
}

Result<std::vector<ApiHistoryDetail>> matching_histories(const ApiClientService& service,
                                                         const ApiSavedRequest& request,
                                                         const std::vector<ApiHistoryDetail>& history) {
  // Buckets and sorts the whole history for a single request. For many requests over one history,
  // keep one HistoryMatcher instead. The returned rows are copies and outlive the matcher.
  HistoryMatcher matcher(service, history);
  return matcher.matching(request);
}

Result<std::map<std::string, OpenApiResponse, std::less<>>> build_responses(
    const ApiClientService& service, const ApiSavedRequest& request, const std::vector<ApiHistoryDetail>& history) {
  HistoryMatcher matcher(service, history);
  return matcher.responses(request);
}

}  // namespace ostrel::http::openapi_export
