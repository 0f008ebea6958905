#include "ostrel/http/secrets.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <utility>

#include "core_names.hpp"
#include "ostrel/core/models/multipart.hpp"
#include "ostrel/core/models/record_io.hpp"
#include "ostrel/core/record.hpp"
#include "ostrel/core/redaction.hpp"
#include "ostrel/core/scrub.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/core/url.hpp"
#include "ostrel/http/domain.hpp"

namespace ostrel::http::domain::secrets {

using core::redaction::is_sensitive_key;

namespace {

// Reads a list of key-value entries from JSON text.
std::optional<std::vector<KeyValue>> read_key_values(std::string_view list_json) {
  auto list = core::models::from_json_text<std::vector<KeyValue>>(list_json);
  if (!list) return std::nullopt;
  return std::move(*list);
}

std::optional<json::Value> parse_json(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

bool is_c0_or_space(unsigned char c) { return c <= 0x20; }

// A value under a secret name that holds no secret of this computer's: only a reference to a
// variable ("{{token}}"), which travels as it stands.
bool kept_reference(std::string_view value) { return core::redaction::is_reference_text(value); }

// Whether the one rule of secret_rules.hpp blanks the value of a place named `name`.
bool blanked_by_rule(std::string_view name, std::string_view value) {
  return !value.empty() && core::redaction::redact_named_value(name, value) != value;
}

// A value as a snapshot writes it: the marker whole under a secret name (as every version
// of the sync takes it back), else the value with each secret form in it blanked.
std::string snapshot_value(std::string_view name, std::string_view value) {
  // A secret name's value goes whole, an empty one too, as every version writes it.
  if (is_sensitive_key(name)) return kept_reference(value) ? std::string(value) : std::string(kMarker);
  std::string out = core::redaction::redact_named_value(name, value);
  if (out != value && core::redaction::is_secret_name(name)) return std::string(kMarker);
  return out;
}

bool shows_marker(std::string_view text) { return core::redaction::shows_redaction_mark(text); }

// The string values of a JSON value through the one rule by their name and form (a secret
// member's value already the marker); whether one changed.
bool blank_forms(json::Value& value) {
  bool changed = false;
  if (value.is_object()) {
    // A row of named values ({"name"|"key": N, "value": V}): V stands under N.
    std::optional<std::string> row;
    if (value.find("value") != nullptr) {
      for (std::string_view slot : {"key", "name"}) {
        if (const json::Value* n = value.find(slot); n != nullptr && n->is_string() && !row) row = n->as_string();
      }
    }
    for (json::Member& member : value.as_object()) {
      if (!member.value.is_string()) {
        changed = blank_forms(member.value) || changed;
        continue;
      }
      const std::string& text = member.value.as_string();
      if (text == kMarker) continue;
      const std::string_view name = row && member.key == "value" ? std::string_view(*row) : member.key.view();
      std::string out = snapshot_value(name, text);
      if (out == text) continue;
      member.value = json::Value(std::move(out));
      changed = true;
    }
  } else if (value.is_array()) {
    for (json::Value& item : value.as_array()) {
      if (!item.is_string()) {
        changed = blank_forms(item) || changed;
        continue;
      }
      json::Value out = item;
      core::redaction::redact_value(out);
      if (out == item) continue;
      item = std::move(out);
      changed = true;
    }
  }
  return changed;
}

// The values of secret members the marker (a string the rule keeps stays: a reference, an
// enum word such as "include"; any other value goes whole, as every version takes it back).
bool blank_secret_members(json::Value& value) {
  bool changed = false;
  if (value.is_object()) {
    for (json::Member& member : value.as_object()) {
      if (!is_sensitive_key(member.key)) {
        changed = blank_secret_members(member.value) || changed;
        continue;
      }
      if (member.value.is_string() &&
          (member.value.as_string() == kMarker ||
           core::redaction::redact_named_value(member.key, member.value.as_string()) == member.value.as_string()))
        continue;
      member.value = json::Value(std::string(kMarker));
      changed = true;
    }
  } else if (value.is_array()) {
    for (json::Value& item : value.as_array()) changed = blank_secret_members(item) || changed;
  }
  return changed;
}

// A JSON value as its snapshot writes it: secret members' values the marker, then the
// secret forms of the other strings; whether anything changed.
bool snapshot_json_value(json::Value& value) {
  const bool named = blank_secret_members(value);
  const bool forms = blank_forms(value);
  return named || forms;
}

// The snapshot of a text that is not JSON: the values of its JSON-like secret members, then
// every secret form, each line kept.
std::string snapshot_text(std::string_view text, core::redaction::TextKind kind) {
  if (kind == core::redaction::TextKind::Code) return core::redaction::redact_text(text, kind);
  return core::redaction::redact_text(core::redaction::redact_json_body(text).first, kind);
}

// The next mark at or after `at` in a text ("<redacted>", or its XML text): where, and how long.
std::pair<std::size_t, std::size_t> next_mark(std::string_view text, std::size_t at) {
  static constexpr std::string_view kXmlMarker = "&lt;redacted&gt;";
  const std::size_t plain = text.find(kMarker, at);
  const std::size_t xml = text.find(kXmlMarker, at);
  if (xml < plain) return {xml, kXmlMarker.size()};
  return {plain, plain == std::string_view::npos ? 0 : kMarker.size()};
}

// The text between the marks of a text, in order (one more than there are marks), and the
// marks themselves when asked for.
std::vector<std::string_view> between_marks(std::string_view text, std::vector<std::string_view>* marks = nullptr) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (true) {
    const auto [mark, length] = next_mark(text, at);
    if (mark == std::string_view::npos) break;
    out.push_back(text.substr(at, mark - at));
    if (marks != nullptr) marks->push_back(text.substr(mark, length));
    at = mark + length;
  }
  out.push_back(text.substr(at));
  return out;
}

// Whether two texts around marks agree where both reach: the shorter (at most 24 bytes) ends
// the longer (`before`), or starts it (after).
bool around_agrees(std::string_view a, std::string_view b, bool before) {
  constexpr std::size_t kSpan = 24;
  if (before) {
    a = a.substr(a.size() > kSpan ? a.size() - kSpan : 0);
    b = b.substr(b.size() > kSpan ? b.size() - kSpan : 0);
    return a.size() <= b.size() ? b.ends_with(a) : a.ends_with(b);
  }
  a = a.substr(0, kSpan);
  b = b.substr(0, kSpan);
  return a.size() <= b.size() ? b.starts_with(a) : a.starts_with(b);
}

// What a text's snapshot blanked, taken back: the stored text where the incoming one is its
// snapshot; else each mark of the incoming text takes the stored value its mark stood for in
// the stored text's snapshot at the same place (the same text around it, the first not
// taken). A mark none matches stays: this computer holds no secret there, and the text sent
// back with it lets the computer that holds one keep it. None where the incoming text holds
// no mark.
std::optional<std::string> take_back_lines(std::string_view incoming, std::optional<std::string_view> stored,
                                           core::redaction::TextKind kind) {
  if (!shows_marker(incoming)) return std::nullopt;
  // The stored value of each mark of the stored text's snapshot, with the text around it.
  struct Placed {
    std::string_view before;
    std::string_view after;
    std::string_view value;
    bool taken = false;
  };
  std::vector<Placed> values;
  std::string snapshot;
  if (stored) {
    snapshot = snapshot_text(*stored, kind);
    if (snapshot == incoming) return std::string(*stored);
    // The stored value of each mark: the stored text between the text around it.
    const std::vector<std::string_view> parts = between_marks(snapshot);
    std::string_view rest = *stored;
    if (rest.starts_with(parts.front())) {
      rest.remove_prefix(parts.front().size());
      for (std::size_t k = 1; k < parts.size(); ++k) {
        const std::size_t end = k + 1 == parts.size() && parts[k].empty() ? rest.size() : rest.find(parts[k]);
        if (parts[k].empty() && k + 1 < parts.size()) break;  // two marks side by side: not placed
        if (end == std::string_view::npos) break;
        values.push_back({parts[k - 1], parts[k], rest.substr(0, end)});
        rest.remove_prefix(std::min(rest.size(), end + parts[k].size()));
      }
    }
  }
  std::vector<std::string_view> marks;
  const std::vector<std::string_view> parts = between_marks(incoming, &marks);
  // Many marks on both sides: too many to place one by one; they stay.
  if (parts.size() * values.size() > 1000000) values.clear();
  std::string out(parts.front());
  for (std::size_t k = 1; k < parts.size(); ++k) {
    bool placed = false;
    for (Placed& v : values) {
      if (v.taken || !around_agrees(parts[k - 1], v.before, true) || !around_agrees(parts[k], v.after, false)) continue;
      out += v.value;
      v.taken = placed = true;
      break;
    }
    if (!placed) out += marks[k - 1];
    out += parts[k];
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- text functions

std::optional<UrlParts> split_url_query(std::string_view url) {
  std::size_t hash = url.find('#');
  std::string_view before = url.substr(0, hash);
  std::string_view fragment = hash == std::string_view::npos ? std::string_view() : url.substr(hash);
  std::size_t q = before.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  return UrlParts{before.substr(0, q), before.substr(q + 1), fragment};
}

std::optional<std::pair<std::size_t, std::size_t>> userinfo_password_span(std::string_view url) {
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  if (url.substr(0, sep).find_first_of("/?#") != std::string_view::npos) return std::nullopt;
  std::size_t start = sep + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::make_pair(start + colon + 1, start + at);
}

// Equivalent to placing the component as the query of "https://placeholder.invalid/?" and
// reading the first form-urlencoded pair of the parsed query: the URL parser drops trailing
// C0 controls and spaces, then every tab, CR and LF, and ends the query at '#'.
std::optional<std::pair<std::string, std::string>> decode_query_component(std::string_view component) {
  std::string_view trimmed = component;
  while (!trimmed.empty() && is_c0_or_space(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(trimmed.size());
  for (char c : trimmed) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '#') break;
    cleaned += c;
  }
  // The parser reads the input as scalar values first.
  if (!text::is_valid_utf8(cleaned)) cleaned = text::to_utf8_lossy(cleaned);
  auto pairs = core::url::parse_urlencoded(cleaned);
  if (pairs.empty()) return std::nullopt;
  return std::move(pairs.front());
}

bool is_form_urlencoded(std::string_view body_kind) {
  return body_kind.size() == 15 && text::ascii_iequals(body_kind, "form-urlencoded");
}

bool is_form_body_kind(std::string_view body_kind) {
  return text::ascii_iequals(body_kind, "form-urlencoded") || text::ascii_iequals(body_kind, "urlencoded") ||
         text::ascii_iequals(body_kind, "x-www-form-urlencoded");
}

bool is_auth_plain_field(std::string_view name) {
  return text::ascii_iequals(name, "key") || text::ascii_iequals(name, "type") || text::ascii_iequals(name, "addTo") ||
         text::ascii_iequals(name, "username");
}

// ---------------------------------------------------------------- rows of one name

namespace {

// A secret row of a list (a header, query or form row, a pair of pair text): what identifies
// it apart from its secret (its text with the value masked) and its name as a person reads it.
struct RowKey {
  std::string identity;
  std::string name;
};

constexpr std::size_t kNoRow = static_cast<std::size_t>(-1);

// Appends a place once.
void note_unmatched(std::vector<std::string>* unmatched, std::string place) {
  if (unmatched != nullptr && std::ranges::find(*unmatched, place) == unmatched->end())
    unmatched->push_back(std::move(place));
}

// Pairs each incoming secret row with the stored row it is: the one of the same identity, the
// k-th of that identity for the k-th when both sides hold as many of it; else, for a name each
// side holds once (ASCII case ignored), that row, whatever else changed in it. A row without
// a pair is kNoRow: rows of one name are never paired by their rank among that name alone.
std::vector<std::size_t> paired_rows(const std::vector<RowKey>& incoming, const std::vector<RowKey>& stored) {
  std::vector<std::size_t> out(incoming.size(), kNoRow);
  std::vector<bool> taken(stored.size(), false);
  std::unordered_map<std::string, std::vector<std::size_t>> in_by_identity, kept_by_identity;
  for (std::size_t i = 0; i < incoming.size(); ++i) in_by_identity[incoming[i].identity].push_back(i);
  for (std::size_t j = 0; j < stored.size(); ++j) kept_by_identity[stored[j].identity].push_back(j);
  for (const auto& [id, ins] : in_by_identity) {
    auto it = kept_by_identity.find(id);
    if (it == kept_by_identity.end() || it->second.size() != ins.size()) continue;
    for (std::size_t k = 0; k < ins.size(); ++k) {
      out[ins[k]] = it->second[k];
      taken[it->second[k]] = true;
    }
  }
  // By name: how many rows of it, and the last one's index.
  auto by_name = [](const std::vector<RowKey>& rows) {
    std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> names;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      auto& [count, index] = names[text::ascii_lower(rows[i].name)];
      ++count;
      index = i;
    }
    return names;
  };
  const auto kept_names = by_name(stored);
  for (const auto& [name, in] : by_name(incoming)) {
    if (in.first != 1 || out[in.second] != kNoRow) continue;
    auto kept = kept_names.find(name);
    if (kept == kept_names.end() || kept->second.first != 1 || taken[kept->second.second]) continue;
    out[in.second] = kept->second.second;
    taken[kept->second.second] = true;
  }
  return out;
}

// A value a stored secret row holds for itself: not empty, not a marker, not a reference.
bool holds_own_secret(std::string_view value) {
  return !value.empty() && value != kMarker && value != kEncodedMarker && !core::redaction::is_reference_text(value);
}

// Whether a stored row of `name` that no incoming row took holds a secret: a marker of that
// name left empty may then stand for it, and which row it was is not certain.
bool secret_left_over(std::string_view name, const std::vector<RowKey>& stored, const std::vector<std::size_t>& pairs,
                      const std::vector<std::string_view>& stored_values) {
  std::vector<bool> taken(stored.size(), false);
  for (std::size_t pair : pairs)
    if (pair != kNoRow) taken[pair] = true;
  for (std::size_t j = 0; j < stored.size(); ++j)
    if (!taken[j] && text::ascii_iequals(stored[j].name, name) && holds_own_secret(stored_values[j])) return true;
  return false;
}

}  // namespace

// ---------------------------------------------------------------- pair text

namespace {

bool is_secret_key(std::string_view key, std::optional<std::string_view> target) {
  return is_sensitive_key(key) || (target && key == *target);
}

// A blanked pair's value: the auth's own target (but a reference), or by the rule.
bool blanked_pair(std::string_view name, std::string_view value, std::optional<std::string_view> target) {
  if ((target && name == *target) || is_sensitive_key(name)) return !kept_reference(value);
  return blanked_by_rule(name, value);
}

// A pair of pair text: its text before '=' (which names it), its decoded name and value, the
// raw text after '=' and whether that is the marker.
struct SecretPair {
  std::string_view head;
  std::string name;
  std::string value;
  std::string_view raw_value;
  bool marked = false;
};

std::optional<SecretPair> decoded_pair(std::string_view segment) {
  auto decoded = decode_query_component(segment);
  if (!decoded) return std::nullopt;
  const std::size_t eq = segment.find('=');
  const bool marked = decoded->second == kMarker;
  return SecretPair{segment.substr(0, eq), std::move(decoded->first), std::move(decoded->second),
                    eq == std::string_view::npos ? std::string_view() : segment.substr(eq + 1), marked};
}

RowKey pair_row_key(const SecretPair& pair) { return {std::string(pair.head), pair.name}; }

template <class F>
void for_each_segment(std::string_view text, F&& f) {
  std::size_t start = 0;
  while (true) {
    std::size_t amp = text.find('&', start);
    if (amp == std::string_view::npos) {
      f(text.substr(start));
      return;
    }
    f(text.substr(start, amp - start));
    start = amp + 1;
  }
}

}  // namespace

std::string transform_pair_components(std::string_view text, std::optional<std::string_view> stored_text, Mode mode,
                                      std::optional<std::string_view> target, std::vector<std::string>* unmatched,
                                      std::string_view place_prefix) {
  // The secret pairs of each side, paired by identity (their text before '='), never by rank
  // among pairs of one name alone.
  std::vector<std::string_view> segments;
  for_each_segment(text, [&](std::string_view segment) { segments.push_back(segment); });
  std::vector<std::optional<SecretPair>> secret(segments.size());
  std::vector<RowKey> in_keys, kept_keys;
  std::vector<std::size_t> in_rows(segments.size(), kNoRow);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    secret[i] = decoded_pair(segments[i]);
    // The pairs the snapshot blanks; in a take-back, the marked ones and those of a secret
    // name that came in clear (but a reference).
    if (secret[i] && (mode == Mode::Snapshot || !secret[i]->marked) &&
        !blanked_pair(secret[i]->name, secret[i]->value, target))
      secret[i].reset();
    if (!secret[i]) continue;
    in_rows[i] = in_keys.size();
    in_keys.push_back(pair_row_key(*secret[i]));
  }
  std::vector<std::string_view> kept_values;
  if (mode != Mode::Snapshot && stored_text) {
    for_each_segment(*stored_text, [&](std::string_view segment) {
      auto pair = decoded_pair(segment);
      if (!pair || !blanked_pair(pair->name, pair->value, target)) return;
      kept_keys.push_back(pair_row_key(*pair));
      kept_values.push_back(pair->raw_value);
    });
  }
  const std::vector<std::size_t> pairs = paired_rows(in_keys, kept_keys);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += '&';
    // A value that came in clear stays in a merge, and in a restore but under a secret name.
    if (!secret[i] || (mode != Mode::Snapshot && !secret[i]->marked &&
                       (mode == Mode::Merge || !is_secret_key(secret[i]->name, target)))) {
      out += segments[i];
      continue;
    }
    out += segments[i].substr(0, segments[i].find('='));
    out += '=';
    if (mode == Mode::Snapshot) {
      out += kEncodedMarker;
    } else if (secret[i]->marked) {
      const std::size_t pair = pairs[in_rows[i]];
      if (pair != kNoRow) {
        out += kept_values[pair];
      } else if (secret_left_over(secret[i]->name, kept_keys, pairs, kept_values)) {
        note_unmatched(unmatched, std::string(place_prefix) + secret[i]->name);
      }
    }
  }
  return out;
}

// ---------------------------------------------------------------- URLs

std::string transform_url(std::string_view url, std::optional<std::string_view> stored_url, Mode mode,
                          std::optional<std::string_view> target, std::vector<std::string>* unmatched) {
  std::string rebuilt(url);
  if (auto span = userinfo_password_span(url); span && span->second > span->first) {
    std::string_view password = url.substr(span->first, span->second - span->first);
    const bool marked = password == kMarker ||
                        (password.size() == kEncodedMarker.size() && text::ascii_iequals(password, kEncodedMarker));
    std::string replacement;
    if (mode == Mode::Snapshot) {
      replacement = kMarker;
    } else if (marked) {
      if (stored_url) {
        if (auto stored_span = userinfo_password_span(*stored_url)) {
          replacement = stored_url->substr(stored_span->first, stored_span->second - stored_span->first);
        }
      }
    } else if (mode == Mode::Merge) {
      replacement = password;
    }
    rebuilt = std::string(url.substr(0, span->first)) + replacement + std::string(url.substr(span->second));
  }
  auto parts = split_url_query(rebuilt);
  if (!parts) return rebuilt;
  std::optional<std::string_view> stored_query;
  if (stored_url) {
    if (auto stored_parts = split_url_query(*stored_url)) stored_query = stored_parts->query;
  }
  std::string out(parts->base);
  out += '?';
  out += transform_pair_components(parts->query, stored_query, mode, target, unmatched, kUrlPlace);
  out += parts->fragment;
  return out;
}

std::string snapshot_request_url(std::string_view url, std::string_view auth_json) {
  auto target = auth_target_key(auth_json, true);
  std::string out = transform_url(url, std::nullopt, Mode::Snapshot,
                                  target ? std::optional<std::string_view>(*target) : std::nullopt);
  // A fragment written as pairs ("#access_token=…&state=…"), as a query is.
  if (const std::size_t hash = out.find('#'); hash != std::string::npos && out.find('=', hash) != std::string::npos) {
    out = out.substr(0, hash + 1) +
          transform_pair_components(std::string_view(out).substr(hash + 1), std::nullopt, Mode::Snapshot, std::nullopt);
  }
  // The rest by form: tokens in the path, a lone userinfo, a path parameter (";jsessionid=").
  return core::redaction::redact_text(out, core::redaction::TextKind::Code);
}

namespace {

// A restore or merge of a URL: the stored URL where the incoming one is its snapshot; else
// the markers of the userinfo and the query taken back, and those of forms this computer
// cannot place dropped.
std::string take_back_url(std::string_view url, std::optional<std::string_view> stored_url, std::string_view auth_json,
                          Mode mode, std::vector<std::string>* unmatched = nullptr) {
  if (!shows_marker(url)) {
    if (mode == Mode::Merge) return std::string(url);
  } else if (stored_url && snapshot_request_url(*stored_url, auth_json) == url) {
    return std::string(*stored_url);
  }
  auto target = auth_target_key(auth_json, true);
  std::string out =
      transform_url(url, stored_url, mode, target ? std::optional<std::string_view>(*target) : std::nullopt, unmatched);
  // Marks of forms this computer cannot place stay (see take_back_lines).
  if (shows_marker(out) && stored_url) {
    if (auto lines = take_back_lines(out, stored_url, core::redaction::TextKind::Code)) return std::move(*lines);
  }
  return out;
}

}  // namespace

std::string restore_request_url(std::string_view url, std::optional<std::string_view> stored_url,
                                std::string_view auth_json, std::vector<std::string>* unmatched) {
  return take_back_url(url, stored_url, auth_json, Mode::Restore, unmatched);
}

std::string merge_request_url(std::string_view url, std::optional<std::string_view> stored_url,
                              std::string_view auth_json) {
  return take_back_url(url, stored_url, auth_json, Mode::Merge);
}

std::string snapshot_url(std::string_view url) {
  if (url.find(core::redaction::kSecretReferenceMarker) != std::string_view::npos) return std::string(kMarker);
  return snapshot_request_url(url, "{}");
}

// ---------------------------------------------------------------- auth JSON

std::optional<std::string> auth_target_key(std::string_view auth_json, bool for_query) {
  auto value = parse_json(auth_json);
  if (!value || !value->is_object()) return std::nullopt;
  const json::Value* type = value->find("type");
  if (type == nullptr || !type->is_string() || type->as_string() != "api-key") return std::nullopt;
  const json::Value* key = value->find("key");
  if (key == nullptr || !key->is_string()) return std::nullopt;
  std::string_view trimmed = text::trim(key->as_string());
  if (trimmed.empty()) return std::nullopt;
  const json::Value* add_to = value->find("addTo");
  bool to_query = add_to != nullptr && add_to->is_string() && add_to->as_string() == "query";
  if (to_query != for_query) return std::nullopt;
  return std::string(trimmed);
}

void redact_auth_json_value(json::Value& value) {
  if (value.is_array()) {
    for (json::Value& item : value.as_array()) redact_auth_json_value(item);
  } else if (value.is_object()) {
    for (json::Member& member : value.as_object()) {
      if (!member.value.is_string()) {
        redact_auth_json_value(member.value);
      } else if (!is_auth_plain_field(member.key)) {
        // An empty value too: a computer that never held the secret sends the marker, not
        // an empty text the owner's computer would take for a cleared one.
        member.value = json::Value(std::string(kMarker));
      }
    }
  }
}

std::string snapshot_auth_json(std::string_view auth_json) {
  auto value = parse_json(auth_json);
  if (!value || value->is_string()) return std::string(kMarker);
  redact_auth_json_value(*value);
  return json::to_string(*value);
}

namespace {

// Pairs each entry of an incoming array with the stored entry it is: the one with the same
// identity (`identity_of`: the entry with its secrets masked), the k-th of that identity for
// the k-th when both sides hold as many of it. An entry whose identity the stored array holds
// a different number of times, or not at all (added, or changed elsewhere), has no pair: its
// markers are blanked rather than filled from another entry. An array that is the same apart
// from its secrets pairs by position, which those ranks give too.
template <class Identity>
std::vector<const json::Value*> paired_entries(const json::Array& incoming, const json::Value* stored,
                                               const Identity& identity_of) {
  std::vector<const json::Value*> out(incoming.size(), nullptr);
  if (stored == nullptr || !stored->is_array()) return out;
  const json::Array& kept = stored->as_array();
  std::unordered_map<std::string, std::vector<std::size_t>> in_by_identity, kept_by_identity;
  for (std::size_t i = 0; i < incoming.size(); ++i) in_by_identity[identity_of(incoming[i])].push_back(i);
  for (std::size_t j = 0; j < kept.size(); ++j) {
    std::string id = identity_of(kept[j]);
    if (in_by_identity.contains(id)) kept_by_identity[std::move(id)].push_back(j);
  }
  for (const auto& [id, ins] : in_by_identity) {
    auto it = kept_by_identity.find(id);
    if (it == kept_by_identity.end() || it->second.size() != ins.size()) continue;
    for (std::size_t k = 0; k < ins.size(); ++k) out[ins[k]] = &kept[it->second[k]];
  }
  return out;
}

// Where a walk is: the names of the members passed through, and whether an array entry on the
// way has no pair while the stored array keeps an entry no incoming one took that holds a
// secret (so a marker below may stand for that secret, and which one is not certain).
struct Trail {
  std::vector<std::string_view> names;
  bool uncertain = false;
};

// A sensitive member with a value of its own below `value`: a secret (a reference holds none).
bool holds_secret(const json::Value& value) {
  if (value.is_array()) {
    for (const json::Value& item : value.as_array())
      if (holds_secret(item)) return true;
  } else if (value.is_object()) {
    for (const json::Member& member : value.as_object()) {
      if (!is_sensitive_key(member.key)) {
        if (holds_secret(member.value)) return true;
      } else if (!member.value.is_string()) {
        if (!member.value.is_null()) return true;
      } else if (const std::string& text = member.value.as_string();
                 !text.empty() && text != kMarker && !core::redaction::is_reference_text(text)) {
        return true;
      }
    }
  }
  return false;
}

// Walks a value beside what is stored for it (members by key, array entries by
// paired_entries): `on_member(member, its stored value or null, trail)` handles each member
// and says whether to walk into its value.
template <class Identity, class OnMember>
void walk_paired(json::Value& value, const json::Value* stored, const Identity& identity_of, OnMember&& on_member,
                 Trail& trail) {
  if (value.is_array()) {
    json::Array& items = value.as_array();
    const std::vector<const json::Value*> pairs = paired_entries(items, stored, identity_of);
    bool left_over = false;
    if (stored != nullptr && stored->is_array() && std::ranges::find(pairs, nullptr) != pairs.end()) {
      const json::Array& kept = stored->as_array();
      std::vector<bool> taken(kept.size(), false);
      for (const json::Value* pair : pairs)
        if (pair != nullptr) taken[static_cast<std::size_t>(pair - kept.begin())] = true;
      for (std::size_t j = 0; j < kept.size() && !left_over; ++j) left_over = !taken[j] && holds_secret(kept[j]);
    }
    const bool was = trail.uncertain;
    for (std::size_t i = 0; i < items.size(); ++i) {
      trail.uncertain = was || (left_over && pairs[i] == nullptr);
      walk_paired(items[i], pairs[i], identity_of, on_member, trail);
    }
    trail.uncertain = was;
  } else if (value.is_object()) {
    for (json::Member& member : value.as_object()) {
      const json::Value* pair = stored != nullptr ? stored->find(member.key) : nullptr;
      trail.names.push_back(member.key);
      if (on_member(member, pair, std::as_const(trail))) walk_paired(member.value, pair, identity_of, on_member, trail);
      trail.names.pop_back();
    }
  }
}

// The names of a place, from the outside, as the person reads them.
std::string place_text(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::string_view name : names) {
    if (!out.empty()) out += " \u203a ";
    out += name;
  }
  return out;
}

// What identifies an entry of a body: the entry with its sensitive members' values masked.
std::string body_identity(const json::Value& entry) {
  json::Value masked = entry;
  snapshot_json_value(masked);
  return json::to_string(masked);
}

// What identifies an entry of auth settings: the entry as its snapshot writes it.
std::string auth_identity(const json::Value& entry) {
  json::Value masked = entry;
  redact_auth_json_value(masked);
  return json::to_string(masked);
}

// Restore (merge false) or merge walk of an auth JSON value; `changed` is set when a member
// was rewritten. In a restore an empty secret stands for the marker: a computer of an earlier
// release sends the secret it does not hold as empty text.
void walk_auth_json_value(json::Value& value, const json::Value* stored, bool merge, bool& changed) {
  Trail trail;
  walk_paired(
      value, stored, auth_identity,
      [&](json::Member& member, const json::Value* pair, const Trail&) {
        if (!member.value.is_string()) return true;
        const std::string& current = member.value.as_string();
        if (is_auth_plain_field(member.key) || (merge && current.empty())) return false;
        if (current == kMarker || current.empty()) {
          std::string kept = pair != nullptr && pair->is_string() ? pair->as_string() : std::string();
          if (kept == current) return false;
          member.value = json::Value(std::move(kept));
          changed = true;
        } else if (!merge) {
          member.value = json::Value(std::string());
          changed = true;
        }
        return false;
      },
      trail);
}

// Restore or merge walk of a body value (sensitive member names); the place of each marker
// left empty because its entry is not certain is appended to `unmatched` (when given).
void walk_redacted_value(json::Value& value, const json::Value* stored, bool merge, bool& changed,
                         std::vector<std::string>* unmatched = nullptr) {
  Trail trail;
  walk_paired(
      value, stored, body_identity,
      [&](json::Member& member, const json::Value* pair, const Trail& at) {
        if (!is_sensitive_key(member.key)) return true;
        bool marked = member.value.is_string() && member.value.as_string() == kMarker;
        if (!marked && merge) return false;
        // A value the rule keeps came as it stands (a reference, an enum word): it holds no
        // secret of this computer's.
        if (member.value.is_string() && !marked &&
            core::redaction::redact_named_value(member.key, member.value.as_string()) == member.value.as_string())
          return false;
        if (marked && pair == nullptr && at.uncertain) note_unmatched(unmatched, place_text(at.names));
        member.value = marked && pair != nullptr ? *pair : json::Value(std::string());
        changed = true;
        return false;
      },
      trail);
}

// After walk_redacted_value: each other string member holding a marker (a secret form blanked
// inside it, a weak name's value) takes the stored member whose snapshot it is, or its marks
// one by one by the text around them; a mark none matches stays.
void take_back_forms(json::Value& value, const json::Value* stored, bool& changed) {
  Trail trail;
  walk_paired(
      value, stored, body_identity,
      [&](json::Member& member, const json::Value* pair, const Trail&) {
        if (!member.value.is_string()) return !is_sensitive_key(member.key);
        const std::string& text = member.value.as_string();
        if (is_sensitive_key(member.key) || !shows_marker(text)) return false;
        // A row's value: compared whole with the stored one (its name decides how it is blanked).
        if (member.key == "value" && pair != nullptr && pair->is_string() && text == kMarker) {
          member.value = *pair;
          changed = true;
          return false;
        }
        if (pair != nullptr && pair->is_string() && snapshot_value(member.key, pair->as_string()) == text) {
          member.value = *pair;
          changed = true;
        } else if (auto lines = take_back_lines(text,
                                                pair != nullptr && pair->is_string()
                                                    ? std::optional<std::string_view>(pair->as_string())
                                                    : std::nullopt,
                                                core::redaction::TextKind::Plain);
                   lines && *lines != text) {
          // Edited around its marks: each mark by the text around it (one none matches stays).
          member.value = json::Value(std::move(*lines));
          changed = true;
        }
        return false;
      },
      trail);
}

}  // namespace

void restore_auth_json_value(json::Value& value, const json::Value* stored) {
  bool changed = false;
  walk_auth_json_value(value, stored, false, changed);
}

std::string restore_auth_json(std::string_view incoming, std::optional<std::string_view> stored) {
  auto fallback = [&] { return stored ? std::string(*stored) : std::string(R"({"type":"none"})"); };
  if (incoming == kMarker) return fallback();
  auto value = parse_json(incoming);
  if (!value || value->is_string()) return fallback();
  std::optional<json::Value> stored_value;
  if (stored) stored_value = parse_json(*stored);
  restore_auth_json_value(*value, stored_value ? &*stored_value : nullptr);
  return json::to_string(*value);
}

std::string merge_auth_json(std::string_view incoming, std::optional<std::string_view> stored) {
  if (incoming == kMarker) return stored ? std::string(*stored) : std::string(kDefaultAuthJson);
  auto value = parse_json(incoming);
  if (!value || value->is_string()) return std::string(incoming);
  std::optional<json::Value> stored_value;
  if (stored) stored_value = parse_json(*stored);
  bool changed = false;
  walk_auth_json_value(*value, stored_value ? &*stored_value : nullptr, true, changed);
  if (!changed) return std::string(incoming);
  // An echo of the stored settings keeps the stored text as it was written.
  if (stored_value && *value == *stored_value) return std::string(*stored);
  return json::to_string(*value);
}

// ---------------------------------------------------------------- header and query lists

namespace {

bool matches_target(std::string_view key, const std::optional<std::string>& target, bool for_query) {
  if (!target) return false;
  if (for_query) return key == *target;
  return text::ascii_iequals(text::trim(key), *target);
}

}  // namespace

std::vector<KeyValue> snapshot_key_values(std::vector<KeyValue> entries) {
  for (KeyValue& entry : entries) entry.value = snapshot_value(entry.key, entry.value);
  return entries;
}

core::Result<std::vector<KeyValue>> snapshot_request_key_values(std::string_view list_json, std::string_view auth_json,
                                                                bool for_query) {
  auto list = read_key_values(list_json);
  if (!list) return fail(AppError::config("stored API key-value configuration is invalid"));
  auto entries = snapshot_key_values(std::move(*list));
  auto target = auth_target_key(auth_json, for_query);
  if (target) {
    for (KeyValue& entry : entries) {
      if (matches_target(entry.key, target, for_query) && !kept_reference(entry.value))
        entry.value = std::string(kMarker);
    }
  }
  return entries;
}

namespace {

// What identifies a secret row apart from its secret: its key and whether it is on.
RowKey key_value_row_key(const KeyValue& row) {
  std::string identity = row.key;
  identity += '\x1f';
  identity += row.enabled ? '1' : '0';
  return {std::move(identity), std::string(text::trim(row.key))};
}

// Markers take the value of the stored row each secret row is (paired_rows); a marker without
// one, and in a restore any value that came in, is left empty. A marker left empty where a
// stored row of its name that no incoming row took holds a secret is named in `unmatched`
// (`place_prefix` and the row's name).
std::vector<KeyValue> restore_key_values_with_target(std::vector<KeyValue> incoming,
                                                     std::optional<std::string_view> stored_json,
                                                     const std::optional<std::string>& target, bool for_query,
                                                     bool merge = false, bool* changed = nullptr,
                                                     std::vector<std::string>* unmatched = nullptr,
                                                     std::string_view place_prefix = {}) {
  std::vector<KeyValue> stored;
  if (stored_json) {
    if (auto list = read_key_values(*stored_json)) stored = std::move(*list);
  }
  // A row whose snapshot is the marker whole: a secret place's (but a reference), or a value
  // the rule blanks whole. Such rows are paired by identity (paired_rows).
  auto secret_place = [&](const KeyValue& row) {
    return is_sensitive_key(row.key) || matches_target(row.key, target, for_query);
  };
  auto is_secret_row = [&](const KeyValue& row, bool kept) {
    if (secret_place(row)) return !kept_reference(row.value);
    return kept ? snapshot_value(row.key, row.value) == kMarker : row.value == kMarker;
  };
  std::vector<RowKey> in_keys, kept_keys;
  std::vector<std::size_t> in_rows(incoming.size(), kNoRow);
  for (std::size_t i = 0; i < incoming.size(); ++i) {
    if (!is_secret_row(incoming[i], false)) continue;
    in_rows[i] = in_keys.size();
    in_keys.push_back(key_value_row_key(incoming[i]));
  }
  std::vector<std::string_view> kept_values;
  for (const KeyValue& row : stored) {
    if (!is_secret_row(row, true)) continue;
    kept_keys.push_back(key_value_row_key(row));
    kept_values.push_back(row.value);
  }
  const std::vector<std::size_t> pairs = paired_rows(in_keys, kept_keys);
  for (std::size_t i = 0; i < incoming.size(); ++i) {
    KeyValue& entry = incoming[i];
    if (in_rows[i] == kNoRow) {
      // Elsewhere a value with marks inside is the snapshot of a stored one of its key; a
      // marker the person typed stays.
      if (secret_place(entry) || entry.value == kMarker || !shows_marker(entry.value)) continue;
      for (const KeyValue& candidate : stored) {
        if (!text::ascii_iequals(candidate.key, entry.key) ||
            snapshot_value(candidate.key, candidate.value) != entry.value)
          continue;
        entry.value = candidate.value;
        if (changed != nullptr) *changed = true;
        break;
      }
      continue;
    }
    if (merge && entry.value != kMarker) continue;
    std::string value;
    if (entry.value == kMarker) {
      if (const std::size_t pair = pairs[in_rows[i]]; pair != kNoRow) {
        value = kept_values[pair];
      } else {
        if (secret_left_over(in_keys[in_rows[i]].name, kept_keys, pairs, kept_values))
          note_unmatched(unmatched, std::string(place_prefix) + in_keys[in_rows[i]].name);
        // Outside a secret place the mark stays: this computer cannot tell whose it is.
        if (!secret_place(entry)) continue;
      }
    }
    if (changed != nullptr) *changed = true;
    entry.value = std::move(value);
  }
  return incoming;
}

}  // namespace

std::vector<KeyValue> restore_request_key_values(std::vector<KeyValue> incoming,
                                                 std::optional<std::string_view> stored_json,
                                                 std::string_view auth_json, bool for_query,
                                                 std::vector<std::string>* unmatched) {
  return restore_key_values_with_target(std::move(incoming), stored_json, auth_target_key(auth_json, for_query),
                                        for_query, false, nullptr, unmatched, for_query ? kQueryPlace : kHeaderPlace);
}

std::vector<KeyValue> merge_request_key_values(std::vector<KeyValue> incoming,
                                               std::optional<std::string_view> stored_json, std::string_view auth_json,
                                               bool for_query) {
  return restore_key_values_with_target(std::move(incoming), stored_json, auth_target_key(auth_json, for_query),
                                        for_query, true);
}

// ---------------------------------------------------------------- bodies

std::string snapshot_form_body(std::string_view body) {
  if (auto list = read_key_values(body)) {
    return core::models::to_json_text(snapshot_key_values(std::move(*list)));
  }
  return transform_pair_components(body, std::nullopt, Mode::Snapshot, std::nullopt);
}

std::string snapshot_text_body(std::string_view body) {
  const std::string_view trimmed = text::trim(body);
  if (trimmed.empty()) return std::string(body);
  if (trimmed.front() == '{' || trimmed.front() == '[' || trimmed.front() == '"') {
    if (auto parsed = json::parse(trimmed)) {
      if (parsed->is_string()) {
        json::Value value = *parsed;
        core::redaction::redact_value(value);
        return value == *parsed ? std::string(body) : json::to_string(value);
      }
      if (!snapshot_json_value(*parsed)) return std::string(body);
      return json::to_string(*parsed);
    }
  }
  return snapshot_text(body, core::redaction::TextKind::Plain);
}

std::string snapshot_script(std::string_view script) { return snapshot_text(script, core::redaction::TextKind::Code); }

std::optional<std::string> restore_script(const std::optional<std::string>& incoming,
                                          const std::optional<std::string>& stored) {
  if (!incoming) return std::nullopt;
  std::optional<std::string_view> kept;
  if (stored) kept = *stored;
  auto taken = take_back_lines(*incoming, kept, core::redaction::TextKind::Code);
  return taken ? std::move(*taken) : *incoming;
}

std::optional<std::string> snapshot_body(const std::optional<std::string>& body, std::string_view body_kind) {
  if (!body) return std::nullopt;
  if (body_kind == "multipart-form-data") return multipart_secrets::snapshot(*body);
  if (is_form_body_kind(body_kind)) return snapshot_form_body(*body);
  return snapshot_text_body(*body);
}

void restore_redacted_value(json::Value& value, const json::Value* stored) {
  bool changed = false;
  walk_redacted_value(value, stored, false, changed);
}

namespace {

// Where a member sits in JSON-like text, step by step from the outside: the name of each
// member passed through, and for an entry of an array the entry (its text, by where it
// begins); the member's own name last.
struct Step {
  std::string name;
  std::size_t entry_begin = std::string_view::npos;
};

// A sensitive member holding a value in a body the JSON parser refuses, with its place.
struct PlacedMember {
  std::size_t value_begin = 0;
  std::size_t value_end = 0;
  std::string place;
  // The member names of the place alone, as the person reads them.
  std::string names;
};

// The text of an array entry with its secrets masked in the text (whether it parses or not on
// either side): what identifies it apart from them.
std::string entry_identity(std::string_view entry) {
  std::string masked;
  core::redaction::redact_json_like_text(entry, masked);
  return masked;
}

// The name a step of a place reads as: a member's string token without its quotes, the
// sensitive member's own name without its lead.
std::string_view unquoted_name(std::string_view step) {
  if (step.size() >= 2 && step.front() == '"' && step.back() == '"') return step.substr(1, step.size() - 2);
  if (step.starts_with("[?")) return step.substr(2);
  if (step.starts_with('.')) return step.substr(1);
  return step;
}

// The sensitive members holding a value in a body the JSON parser refuses, found where its
// redaction finds them, each with its place: the names of the members around it and the
// identity of each array entry it is in. The text is read beside the redaction's walk, and
// each sensitive value is passed over as that walk passes over it.
std::vector<PlacedMember> placed_sensitive_values(std::string_view s) {
  struct Frame {
    char kind;
    std::size_t begin;
    std::string member;
  };
  std::vector<Frame> stack;
  std::unordered_map<std::size_t, std::size_t> entry_end;  // by where the entry begins
  std::vector<std::pair<PlacedMember, std::vector<Step>>> found;
  core::redaction::SensitiveMembers members(s);
  std::optional<core::redaction::SensitiveMember> next = members.next();
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '"') {
      const std::size_t end = core::redaction::string_token_end(s, i);
      std::size_t k = end;
      while (k < s.size() && core::redaction::is_json_space(s[k])) ++k;
      if (k >= s.size() || s[k] != ':') {
        i = end;
        continue;
      }
      if (!stack.empty() && stack.back().kind == '{') stack.back().member = std::string(s.substr(i, end - i));
      ++k;
      while (k < s.size() && core::redaction::is_json_space(s[k])) ++k;
      while (next && next->value_begin < k) next = members.next();
      if (!next || next->value_begin != k) {
        i = k;
        continue;
      }
      std::vector<Step> steps;
      for (std::size_t d = 1; d < stack.size(); ++d) {
        if (stack[d - 1].kind == '{') {
          steps.push_back({stack[d - 1].member});
        } else {
          steps.push_back({std::string(), stack[d].begin});
        }
      }
      steps.push_back({(stack.empty() || stack.back().kind == '{' ? "." : "[?") + next->name});
      if (next->value_end > next->value_begin)
        found.push_back({PlacedMember{next->value_begin, next->value_end, {}}, std::move(steps)});
      // Past the value as the walk goes (at once where it is empty); `k` is past this token.
      i = next->value_end;
      next = members.next();
      continue;
    }
    if (c == '{' || c == '[') {
      stack.push_back({c, i, {}});
    } else if ((c == '}' || c == ']') && !stack.empty()) {
      entry_end[stack.back().begin] = i + 1;
      stack.pop_back();
    }
    ++i;
  }
  std::unordered_map<std::size_t, std::string> identities;
  std::vector<PlacedMember> out;
  out.reserve(found.size());
  for (auto& [member, steps] : found) {
    std::vector<std::string_view> names;
    for (const Step& step : steps) {
      if (step.entry_begin == std::string_view::npos) {
        member.place += step.name;
        names.push_back(unquoted_name(step.name));
      } else {
        auto [it, fresh] = identities.try_emplace(step.entry_begin);
        if (fresh) {
          const auto end = entry_end.find(step.entry_begin);
          const std::size_t stop = end == entry_end.end() ? s.size() : end->second;
          it->second = entry_identity(s.substr(step.entry_begin, stop - step.entry_begin));
        }
        member.place += "[" + it->second + "]";
      }
      member.place += '\x1f';
    }
    member.names = place_text(names);
    out.push_back(std::move(member));
  }
  return out;
}

// Takes back, in a body that is not JSON on one of the two sides, each sensitive value from
// the stored body's member in the same place (the same chain of member names, and in an
// array the entry of the same identity, the k-th of it when both sides hold as many), byte
// for byte; every other byte is the incoming one. A marker whose place the stored body does
// not hold, or holds a different number of times, and in a restore any value that came in,
// is blanked to "" rather than filled from another member. Such a marker is not certain
// where the stored body keeps a secret of the same member names that nothing took back: its
// names are then appended to `unmatched` (when given). None where nothing changed.
std::optional<std::string> take_back_text_values(std::string_view incoming, std::optional<std::string_view> stored,
                                                 bool merge, std::vector<std::string>* unmatched = nullptr) {
  static const std::string kQuotedMarker = "\"" + std::string(kMarker) + "\"";
  std::vector<PlacedMember> stored_members;
  std::unordered_map<std::string, std::vector<std::string_view>> stored_values;
  if (stored) {
    stored_members = placed_sensitive_values(*stored);
    for (const auto& v : stored_members)
      stored_values[v.place].push_back(stored->substr(v.value_begin, v.value_end - v.value_begin));
  }
  const std::vector<PlacedMember> members = placed_sensitive_values(incoming);
  std::unordered_map<std::string, std::size_t> count;
  for (const auto& v : members) ++count[v.place];
  // The member names of the stored secrets that no incoming member takes back.
  auto left_over = [&](const std::string& names) {
    return std::ranges::any_of(stored_members, [&](const PlacedMember& v) {
      if (v.names != names) return false;
      const auto n = count.find(v.place);
      if (n != count.end() && n->second == stored_values[v.place].size()) return false;
      const std::string_view value = stored->substr(v.value_begin, v.value_end - v.value_begin);
      return value != "\"\"" && value != kQuotedMarker && !core::redaction::is_reference_value(value);
    });
  };
  std::unordered_map<std::string, std::size_t> rank;
  std::string out;
  std::size_t copied = 0;
  bool changed = false;
  for (const auto& v : members) {
    const std::size_t index = rank[v.place]++;
    const std::string_view value = incoming.substr(v.value_begin, v.value_end - v.value_begin);
    const bool marked = value == kQuotedMarker;
    if (!marked && merge) continue;
    if (core::redaction::is_reference_value(value)) continue;
    std::string_view replacement = "\"\"";
    if (auto it = stored_values.find(v.place);
        marked && it != stored_values.end() && it->second.size() == count[v.place]) {
      replacement = it->second[index];
    } else if (marked && stored && left_over(v.names)) {
      note_unmatched(unmatched, v.names);
    }
    if (replacement == value) continue;
    if (!changed) out.reserve(incoming.size());
    out.append(incoming.substr(copied, v.value_begin - copied));
    out.append(replacement);
    copied = v.value_end;
    changed = true;
  }
  if (!changed) return std::nullopt;
  out.append(incoming.substr(copied));
  return out;
}

// A restore or a merge of a body; none where the result is `incoming` itself, which is then
// not copied. A merge takes back only what a marker stands for and keeps the incoming text
// where nothing was taken back, the stored one where the result is it.
std::optional<std::string> take_back_body_text(const std::string& incoming, const std::optional<std::string>& stored,
                                               std::string_view body_kind, bool merge,
                                               std::vector<std::string>* unmatched = nullptr) {
  std::optional<std::string_view> stored_view;
  if (stored) stored_view = *stored;
  if (body_kind == "multipart-form-data") {
    return merge ? multipart_secrets::merge(incoming, stored_view) : multipart_secrets::restore(incoming, stored_view);
  }
  bool changed = false;
  if (is_form_body_kind(body_kind)) {
    if (auto list = read_key_values(incoming)) {
      auto taken = restore_key_values_with_target(std::move(*list), stored_view, std::nullopt, false, merge, &changed,
                                                  unmatched);
      if (merge && !changed) return std::nullopt;
      if (merge && stored_view && read_key_values(*stored_view) == taken) return *stored;
      return core::models::to_json_text(taken);
    }
    return transform_pair_components(incoming, stored_view, merge ? Mode::Merge : Mode::Restore, std::nullopt,
                                     unmatched);
  }
  // Only a sensitive member or a marker is taken back or blanked: a body without either comes
  // back as it came, byte for byte, and is not parsed (it may be large).
  if (!core::redaction::has_sensitive_member_name(incoming) && !shows_marker(incoming)) return std::nullopt;
  // The body unchanged on the other side is the stored one.
  if (stored && incoming == snapshot_text_body(*stored)) return *stored;
  auto value = parse_json(incoming);
  std::optional<json::Value> stored_value;
  if (stored) stored_value = parse_json(*stored);
  // Where either side is not JSON its secrets were blanked in the text, and are taken back
  // from the text.
  if (!value || (stored && !stored_value)) {
    auto taken = take_back_text_values(incoming, stored_view, merge, unmatched);
    // Then the secret forms blanked in the text, line by line.
    if (auto lines = take_back_lines(taken ? std::string_view(*taken) : std::string_view(incoming), stored_view,
                                     core::redaction::TextKind::Plain)) {
      taken = std::move(*lines);
    }
    if (taken && stored && *taken == *stored) return *stored;
    return taken;
  }
  walk_redacted_value(*value, stored_value ? &*stored_value : nullptr, merge, changed, unmatched);
  take_back_forms(*value, stored_value ? &*stored_value : nullptr, changed);
  if (merge && !changed) return std::nullopt;
  if (stored_value && *value == *stored_value) return *stored;
  return json::to_string(*value);
}

std::optional<std::string> take_back_body(const std::optional<std::string>& incoming,
                                          const std::optional<std::string>& stored, std::string_view body_kind,
                                          bool merge) {
  if (!incoming) return std::nullopt;
  auto taken = take_back_body_text(*incoming, stored, body_kind, merge);
  return taken ? std::move(*taken) : *incoming;
}

}  // namespace

std::optional<std::string> restore_body(const std::optional<std::string>& incoming,
                                        const std::optional<std::string>& stored, std::string_view body_kind) {
  return take_back_body(incoming, stored, body_kind, false);
}

std::optional<std::string> restored_body_text(const std::string& incoming, const std::optional<std::string>& stored,
                                              std::string_view body_kind, std::vector<std::string>* unmatched) {
  auto taken = take_back_body_text(incoming, stored, body_kind, false, unmatched);
  if (taken && *taken == incoming) return std::nullopt;
  return taken;
}

std::optional<std::string> merge_body(const std::optional<std::string>& incoming,
                                      const std::optional<std::string>& stored, std::string_view body_kind) {
  return take_back_body(incoming, stored, body_kind, true);
}

// ---------------------------------------------------------------- descriptions and settings

std::optional<std::string> snapshot_description(const std::optional<std::string>& description) {
  if (!description) return std::nullopt;
  return snapshot_text(*description, core::redaction::TextKind::Plain);
}

std::optional<std::string> restore_description(const std::optional<std::string>& incoming,
                                               const std::optional<std::string>& stored) {
  if (!incoming) return std::nullopt;
  std::optional<std::string_view> kept;
  if (stored) kept = *stored;
  auto taken = take_back_lines(*incoming, kept, core::redaction::TextKind::Plain);
  return taken ? std::move(*taken) : *incoming;
}

std::string snapshot_settings_json(std::string_view settings_json) { return snapshot_text_body(settings_json); }

std::string restore_settings_json(const std::string& incoming, const std::optional<std::string>& stored) {
  auto taken = take_back_body_text(incoming, stored, "json", false);
  return taken ? std::move(*taken) : incoming;
}

// ---------------------------------------------------------------- an earlier release

namespace {

constexpr std::array<std::string_view, 14> kEarlierKeyWords = {
    "authorization", "cookie",       "proxy-authorization", "x-api-key", "x-auth-token", "password", "passwd",
    "token",         "access_token", "refresh_token",       "secret",    "private_key",  "api_key",  "license_key"};

// Whether a text shows a mark (as shows_marker), without a copy of it: a body may be large.
bool marked(std::string_view text) {
  if (text.find(kMarker) != std::string_view::npos || text.find("&lt;redacted&gt;") != std::string_view::npos)
    return true;
  for (std::size_t at = text.find('%'); at != std::string_view::npos; at = text.find('%', at + 1)) {
    if (text.size() - at >= kEncodedMarker.size() &&
        text::ascii_iequals(text.substr(at, kEncodedMarker.size()), kEncodedMarker))
      return true;
  }
  return false;
}

// A secret name of the earlier release: one of its key words, trimmed, ASCII case ignored.
bool earlier_key_word(std::string_view name) {
  const std::string_view trimmed = text::trim(name);
  if (trimmed.size() > 19) return false;
  return std::ranges::find(kEarlierKeyWords, text::ascii_lower(trimmed)) != kEarlierKeyWords.end();
}

// Rows (JSON objects with "key" and "value" texts): the marker whole under a key word or the
// auth's own name, no mark elsewhere. False for a list it cannot read.
bool earlier_rows_take_back(const json::Value* rows, const std::optional<std::string>& target, bool for_query) {
  if (rows == nullptr) return true;
  if (!rows->is_array()) return false;
  return std::ranges::all_of(rows->as_array(), [&](const json::Value& row) {
    const json::Value* key = row.find("key");
    const json::Value* value = row.find("value");
    if (key == nullptr || value == nullptr || !key->is_string() || !value->is_string()) return false;
    if (earlier_key_word(key->as_string()) || matches_target(key->as_string(), target, for_query))
      return value->as_string() == kMarker;
    return !marked(value->as_string());
  });
}

// Pair text: the marker whole as the value of a key word's pair or the auth's own one.
bool earlier_pairs_take_back(std::string_view text, std::optional<std::string_view> target) {
  bool kept = true;
  for_each_segment(text, [&](std::string_view segment) {
    if (!kept) return;
    auto decoded = decode_query_component(segment);
    if (decoded && (earlier_key_word(decoded->first) || (target && decoded->first == *target))) {
      kept = decoded->second == kMarker;
    } else {
      kept = !marked(segment);
    }
  });
  return kept;
}

bool earlier_url_takes_back(std::string_view url, std::optional<std::string_view> target) {
  std::string rest(url);
  if (auto span = userinfo_password_span(url); span && span->second > span->first) {
    const std::string_view password = url.substr(span->first, span->second - span->first);
    // That release takes a marked password back and clears any other.
    if (password != kMarker && !text::ascii_iequals(password, kEncodedMarker)) return false;
    rest = std::string(url.substr(0, span->first)) + std::string(url.substr(span->second));
  }
  auto parts = split_url_query(rest);
  if (!parts) return !marked(rest);
  return !marked(parts->base) && !marked(parts->fragment) && earlier_pairs_take_back(parts->query, target);
}

// JSON: the marker (or a reference, which that release keeps) under a key word, no mark in any
// other string.
bool earlier_json_takes_back(const json::Value& value) {
  if (value.is_string()) return !marked(value.as_string());
  if (value.is_array()) return std::ranges::all_of(value.as_array(), earlier_json_takes_back);
  if (!value.is_object()) return true;
  return std::ranges::all_of(value.as_object(), [](const json::Member& member) {
    if (!earlier_key_word(member.key)) return earlier_json_takes_back(member.value);
    return member.value.is_string() &&
           (member.value.as_string() == kMarker || core::redaction::is_reference_text(member.value.as_string()));
  });
}

bool earlier_body_takes_back(std::optional<std::string_view> body, std::string_view body_kind) {
  if (!body) return true;
  if (body_kind == "multipart-form-data") {
    auto parts = core::models::parse_multipart_definition(body);
    if (!parts) return !marked(*body);
    for (core::models::ApiMultipartPart& part : *parts) {
      auto* t = part.text();
      if (t == nullptr || !earlier_key_word(t->key)) continue;
      if (t->value != kMarker) return false;
      t->value.clear();
    }
    return !marked(core::models::multipart_definition_text(*parts));
  }
  if (is_form_body_kind(body_kind)) {
    if (read_key_values(*body)) {
      auto list = parse_json(*body);
      return list && earlier_rows_take_back(&*list, std::nullopt, false);
    }
    return earlier_pairs_take_back(*body, std::nullopt);
  }
  // A body without a mark keeps what it holds there (that release keeps a body's references).
  if (!marked(*body)) return true;
  auto value = parse_json(*body);
  return value && !value->is_string() && earlier_json_takes_back(*value);
}

}  // namespace

bool earlier_release_takes_back_text(std::string_view text) { return !marked(text); }

bool earlier_release_takes_back(const json::Value& request) {
  using Snapshot = core::domain::ApiRequestSnapshot;
  // A text member: none where absent or null; false (through `readable`) where not a text.
  bool readable = request.is_object();
  auto member = [&](std::string_view key) -> std::optional<std::string_view> {
    const json::Value* v = request.find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!v->is_string()) {
      readable = false;
      return std::nullopt;
    }
    return std::string_view(v->as_string());
  };
  if (!readable) return false;
  const std::string_view auth = member(core::record::key_of(&Snapshot::auth_json)).value_or("{}");
  const std::string_view url = member(core::record::key_of(&Snapshot::url)).value_or("");
  const std::string_view body_kind = member(core::record::key_of(&Snapshot::body_kind)).value_or("");
  const auto body = member(core::record::key_of(&Snapshot::body));
  const auto pre = member(core::record::key_of(&Snapshot::pre_request_script));
  const auto post = member(core::record::key_of(&Snapshot::post_response_script));
  if (!readable) return false;
  const auto query_target = auth_target_key(auth, true);
  return earlier_rows_take_back(request.find(core::record::key_of(&Snapshot::headers)), auth_target_key(auth, false),
                                false) &&
         earlier_rows_take_back(request.find(core::record::key_of(&Snapshot::query)), query_target, true) &&
         earlier_url_takes_back(url, query_target ? std::optional<std::string_view>(*query_target) : std::nullopt) &&
         earlier_body_takes_back(body, body_kind) && (!pre || !marked(*pre)) && (!post || !marked(*post));
}

}  // namespace ostrel::http::domain::secrets
