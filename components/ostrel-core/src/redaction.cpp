// Secret detection and masking rules.
#include "ostrel/core/redaction.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/scrub.hpp"
#include "ostrel/core/secret_rules.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/core/url.hpp"

namespace ostrel::core::redaction {

namespace {

constexpr std::array<std::string_view, 7> kLogLineWords = {
    "authorization", "cookie", "proxy-authorization", "x-api-key", "x-auth-token", "password", "passphrase",
};

constexpr std::array<std::string_view, 11> kNameWords = {
    "authorization", "cookie",     "password",   "passwd",     "secret",     "token",
    "apikey",        "privatekey", "passphrase", "credential", "licensekey",
};

constexpr std::array<std::string_view, 20> kCommandWords = {
    "authorization",
    "cookie",
    "proxy-authorization",
    "x-api-key",
    "x-auth-token",
    "password",
    "passwd",
    "passphrase",
    "token",
    "access_token",
    "refresh_token",
    "api-key",
    "api_key",
    "apikey",
    "secret",
    "private_key",
    "private-key",
    "license_key",
    "database_url",
    "connection_string",
};

template <std::size_t N>
bool contains_any(std::string_view haystack, const std::array<std::string_view, N>& words) {
  for (std::string_view w : words)
    if (haystack.find(w) != std::string_view::npos) return true;
  return false;
}

}  // namespace

namespace {

// A key names a secret by the shared name rule of secret_rules.hpp (its words, not a list).
// Text that is no name (a URL, a phrase, a piece of a connection string) is no key.
bool secret_key_text(std::string_view key, bool spaces) {
  const std::string_view trimmed = text::trim(key);
  if (trimmed.empty() || trimmed.size() > 96) return false;
  if (trimmed.find_first_of("/?#:@&=;,\"'{}[]()<>\\|\r\n\t") != std::string_view::npos) return false;
  if (!spaces && trimmed.find(' ') != std::string_view::npos) return false;
  return name_strength(trimmed) == NameStrength::Secret;
}

}  // namespace

bool is_sensitive_key(std::string_view key) { return secret_key_text(key, false); }

namespace {

constexpr bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }

}  // namespace

bool is_sensitive_log_field(std::string_view key) {
  // The keychain's and the SSH engine's own events name the kind of credential they handle
  // ("ssh-password", "key"), never the credential: those fields of ours are shown.
  if (key == kCredentialKindField || key == kAuthMethodField) return false;
  // A field's name may be written with spaces ("API Key").
  return secret_key_text(key, true);
}

bool is_sensitive_log_line(std::string_view line) { return contains_any(text::ascii_lower(line), kLogLineWords); }

bool is_sensitive_flow_name(std::string_view name) {
  std::string squeezed;
  squeezed.reserve(name.size());
  for (char c : name)
    if (c != ' ' && c != '-' && c != '_') squeezed += text::ascii_lower(c);
  return contains_any(squeezed, kNameWords);
}

bool is_sensitive_workspace_variable(std::string_view key, std::string_view value, bool is_secret) {
  // A secret name holds a secret whatever it holds now (empty, a reference); a value by its form.
  return is_secret_rule_name(key) || is_secret_variable(key, value, is_secret);
}

bool redact_json_value(json::Value& value) {
  bool changed = false;
  if (value.is_object()) {
    for (json::Member& member : value.as_object()) {
      if (is_sensitive_key(member.key)) {
        if (member.value.is_string() && member.value.as_string() == kRedacted) continue;
        // A reference to a variable ("{{token}}") holds no secret: it stays, and is resolved
        // where the request is sent.
        if (member.value.is_string() && is_reference_text(member.value.as_string())) continue;
        member.value = json::Value(std::string(kRedacted));
        changed = true;
      } else if (redact_json_value(member.value)) {
        changed = true;
      }
    }
  } else if (value.is_array()) {
    for (json::Value& item : value.as_array())
      if (redact_json_value(item)) changed = true;
  }
  return changed;
}

bool is_json_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t string_token_end(std::string_view s, std::size_t i) {
  for (std::size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] == '\\') {
      ++j;
    } else if (s[j] == '"') {
      return j + 1;
    }
  }
  return s.size();
}

namespace {

// End of the value starting at `i`: a string, a bracketed value up to its matching bracket,
// or a bare token up to the next delimiter; the end of the text when it is cut short.
std::size_t value_end(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return string_token_end(s, i);
  if (s[i] == '{' || s[i] == '[') {
    std::size_t depth = 0;
    for (std::size_t j = i; j < s.size();) {
      char c = s[j];
      if (c == '"') {
        j = string_token_end(s, j);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return j + 1;
      ++j;
    }
    return s.size();
  }
  std::size_t j = i;
  while (j < s.size() && s[j] != ',' && s[j] != '}' && s[j] != ']' && !is_json_space(s[j])) ++j;
  return j;
}

// The name of a member name's token (with its quotes) where it is sensitive. Without an
// escape the name is the token's inside, which is what the parser would give.
std::optional<std::string> sensitive_member_name(std::string_view token) {
  const std::string_view inside = token.substr(1, token.size() - 2);
  std::string name;
  if (token.find('\\') == std::string_view::npos) {
    if (!is_sensitive_key(inside)) return std::nullopt;
    name = inside;
  } else {
    auto decoded = json::parse(token);
    name = decoded && decoded->is_string() ? decoded->as_string() : std::string(inside);
    if (!is_sensitive_key(name)) return std::nullopt;
  }
  return name;
}

}  // namespace

std::optional<SensitiveMember> SensitiveMembers::next() {
  const std::string_view s = text_;
  std::size_t i = at_;
  while ((i = s.find('"', i)) != std::string_view::npos) {
    const std::size_t end = string_token_end(s, i);
    std::size_t k = end;
    while (k < s.size() && is_json_space(s[k])) ++k;
    const bool is_member_name = end > i + 1 && s[end - 1] == '"' && k < s.size() && s[k] == ':';
    if (!is_member_name) {
      i = end;
      continue;
    }
    auto name = sensitive_member_name(s.substr(i, end - i));
    ++k;
    while (k < s.size() && is_json_space(s[k])) ++k;
    if (!name) {
      i = k;
      continue;
    }
    const std::size_t v_end = value_end(s, k);
    at_ = v_end;
    return SensitiveMember{.name = std::move(*name), .value_begin = k, .value_end = v_end};
  }
  at_ = s.size();
  return std::nullopt;
}

bool is_reference_value(std::string_view value) {
  value = text::trim(value);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    auto decoded = json::parse(value);
    return decoded && decoded->is_string() && is_reference_text(decoded->as_string());
  }
  return is_reference_text(value);
}

// Masks the values of sensitive members in text the JSON parser refused (cut short, too
// deep, trailing commas, ...), keeping every other byte. Returns whether anything changed.
bool redact_json_like_text(std::string_view s, std::string& out) {
  static const std::string kQuoted = "\"" + std::string(kRedacted) + "\"";
  bool changed = false;
  out.reserve(s.size());
  std::size_t copied = 0;
  SensitiveMembers members(s);
  while (auto member = members.next()) {
    if (member->value_end == member->value_begin) continue;  // no value to hide
    if (is_reference_value(s.substr(member->value_begin, member->value_end - member->value_begin))) continue;
    if (s.substr(member->value_begin, member->value_end - member->value_begin) != kQuoted) changed = true;
    out.append(s.substr(copied, member->value_begin - copied));
    out += kQuoted;
    copied = member->value_end;
  }
  out.append(s.substr(copied));
  return changed;
}

// Whether the text holds a sensitive member name. In JSON its member names are exactly the
// keys of its objects at every depth, so without one neither the parsed value nor the text
// has anything to mask.
bool has_sensitive_member_name(std::string_view s) { return SensitiveMembers(s).next().has_value(); }

std::pair<std::string, bool> redact_json_body(std::string_view body) {
  std::string_view trimmed = text::trim(body);
  // A body without a sensitive member name comes back as it is, without parsing it whole.
  if (trimmed.empty() || !has_sensitive_member_name(body)) return {std::string(body), false};
  auto parsed = json::parse(trimmed);
  if (!parsed) {
    // Not JSON as a whole; still never hand back a sensitive member's value in clear.
    std::string masked;
    const bool changed = redact_json_like_text(body, masked);
    // Unchanged, the masked text is the body byte for byte: it is handed back rather than a
    // second copy of a body that may be large.
    return {std::move(masked), changed};
  }
  if (!redact_json_value(*parsed)) return {std::string(body), false};
  return {json::to_string(*parsed), true};
}

namespace {

// For text the URL parser refused: masks the values of sensitive names in the part between
// the first "?" and the next "#", keeping every other byte. A pair ends at the next
// character of `separators`.
std::string redact_raw_query(std::string_view input, std::string_view separators) {
  std::size_t q = input.find('?');
  if (q == std::string_view::npos) return std::string(input);
  std::size_t end = input.find('#', q + 1);
  if (end == std::string_view::npos) end = input.size();
  std::string out(input.substr(0, q + 1));
  std::size_t start = q + 1;
  while (true) {
    std::size_t sep = input.find_first_of(separators, start);
    if (sep == std::string_view::npos || sep > end) sep = end;
    std::string_view piece = input.substr(start, sep - start);
    std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      url::QueryPairs name = url::parse_urlencoded(piece.substr(0, eq));
      if (!name.empty() && is_sensitive_key(name.front().first)) piece = piece.substr(0, eq + 1);
    }
    out += piece;
    if (piece.size() != sep - start) out += "%3Credacted%3E";
    if (sep == end) break;
    out += input[sep];
    start = sep + 1;
  }
  out += input.substr(end);
  return out;
}

}  // namespace

std::string redact_url_query(std::string_view input) {
  auto parsed = url::Url::parse(input);
  if (!parsed) return redact_raw_query(input, "&");
  if (!parsed->query()) return std::string(input);
  url::QueryPairs pairs = url::parse_urlencoded(*parsed->query());
  for (auto& [name, value] : pairs)
    if (is_sensitive_key(name)) value = std::string(kRedacted);
  parsed->replace_query_pairs(pairs);
  return parsed->serialize();
}

std::string redact_url_password_for_display(std::string_view text) {
  std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::string(text);
  std::size_t start = scheme_end + 3;
  std::size_t first_at = text.find('@', start);
  if (first_at == std::string_view::npos) return std::string(text);
  // The authority ends at the first "/", "?" or "#" after the first at sign; the password
  // ends at the last at sign inside it.
  std::size_t authority_end = text.find_first_of("/?#", first_at + 1);
  if (authority_end == std::string_view::npos) authority_end = text.size();
  std::size_t at = text.rfind('@', authority_end - 1);
  std::size_t colon = text.find(':', start);
  if (colon == std::string_view::npos || colon > at || colon + 1 == at) return std::string(text);
  std::string out(text.substr(0, colon + 1));
  out += kRedacted;
  out += text.substr(at);
  return out;
}

namespace {

std::string redact_key_value_pairs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (true) {
    std::size_t semi = text.find(';', start);
    std::string_view piece = text.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
    std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos && is_sensitive_key(piece.substr(0, eq))) {
      out += piece.substr(0, eq + 1);
      out += kRedacted;
    } else {
      out += piece;
    }
    if (semi == std::string_view::npos) break;
    out += ';';
    start = semi + 1;
  }
  return out;
}

}  // namespace

std::string redact_connection_string(std::string_view text) {
  if (url::Url::parse(text)) {
    std::string redacted = redact_url_password_for_display(redact_url_query(text));
    return redact_key_value_pairs(redacted);
  }
  // Not a URL: query-like values first (a malformed URL may still carry one; its pairs end
  // at "&" or ";"), then the password of a "://" text with an at sign, else the semicolon
  // pairs.
  std::string masked = redact_raw_query(text, "&;");
  if (masked.find("://") != std::string::npos && masked.find('@') != std::string::npos)
    return redact_url_password_for_display(masked);
  return redact_key_value_pairs(masked);
}

std::pair<std::string, bool> redact_shell_command(std::string_view command) {
  if (contains_any(text::ascii_lower(command), kCommandWords)) return {std::string(kRedacted), true};
  return {std::string(command), false};
}

std::pair<std::string, bool> redact_sensitive_lines(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  bool redacted = false;
  std::size_t start = 0;
  bool first = true;
  while (start < input.size()) {
    std::size_t lf = input.find('\n', start);
    std::size_t end = lf == std::string_view::npos ? input.size() : lf;
    std::string_view line = input.substr(start, end - start);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!first) out += '\n';
    first = false;
    if (is_sensitive_log_line(line)) {
      out += kRedacted;
      redacted = true;
    } else {
      out += line;
    }
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  if (!input.empty() && input.back() == '\n') out += '\n';
  return {std::move(out), redacted};
}

namespace {

bool is_word_byte(char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; }

// Where a value written in free text ends: white space, a quote, a separator of pairs or a
// closing bracket.
bool ends_free_text_value(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '&' || c == ';' || c == ',' ||
         c == ')' || c == ']' || c == '}' || c == '<' || c == '>';
}

std::size_t free_text_value_end(std::string_view text, std::size_t from) {
  std::size_t end = from;
  while (end < text.size() && !ends_free_text_value(text[end])) ++end;
  return end;
}

// A credential after "Basic ": base64 of some length that is not a plain lower-case word
// ("basic checks" stays).
bool looks_like_basic_credential(std::string_view value) {
  if (value.size() < 8) return false;
  bool upper = false;
  bool lower = false;
  bool other = false;
  for (char c : value) {
    if (is_ascii_upper(c))
      upper = true;
    else if (c >= 'a' && c <= 'z')
      lower = true;
    else if (is_ascii_digit(c) || c == '+' || c == '/' || c == '=')
      other = true;
    else
      return false;
  }
  return other || (upper && lower);
}

// "Bearer <credential>" and "Basic <credential>", the scheme in any case, as a word.
std::string redact_auth_schemes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t scheme = 0;
    bool basic = false;
    if (i == 0 || !is_word_byte(text[i - 1])) {
      if (text.size() - i > 6 && text::ascii_iequals(text.substr(i, 6), "bearer")) scheme = 6;
      if (text.size() - i > 5 && text::ascii_iequals(text.substr(i, 5), "basic")) {
        scheme = 5;
        basic = true;
      }
    }
    if (scheme == 0 || (text[i + scheme] != ' ' && text[i + scheme] != '\t')) {
      out += text[i++];
      continue;
    }
    std::size_t start = i + scheme;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
    const std::size_t end = free_text_value_end(text, start);
    const std::string_view value = text.substr(start, end - start);
    if (value.empty() || value == kRedacted || (basic && !looks_like_basic_credential(value))) {
      out += text.substr(i, start - i);
      i = start;
      continue;
    }
    out += text.substr(i, start - i);
    out += kRedacted;
    i = end;
  }
  return out;
}

// The password of every "scheme://user:password@host" in the text.
std::string redact_url_passwords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;
  for (std::size_t sep = text.find("://"); sep != std::string_view::npos; sep = text.find("://", sep + 3)) {
    std::size_t begin = sep;
    while (begin > done && (is_ascii_letter(text[begin - 1]) || is_ascii_digit(text[begin - 1]) ||
                            text[begin - 1] == '+' || text[begin - 1] == '-' || text[begin - 1] == '.'))
      --begin;
    if (begin == sep) continue;
    std::size_t end = sep + 3;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\n' && text[end] != '\r' &&
           text[end] != '"' && text[end] != '\'' && text[end] != '<' && text[end] != '>')
      ++end;
    out += text.substr(done, begin - done);
    out += redact_url_password_for_display(text.substr(begin, end - begin));
    done = end;
    sep = end - 3;  // the next search starts where this URL ends
  }
  out += text.substr(done);
  return out;
}

// "name=value" and "name: value" where the name is a secret's: the value hidden up to where
// it ends.
std::string redact_named_values(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '=' && c != ':') continue;
    std::size_t name_start = i;
    while (name_start > done &&
           (is_word_byte(text[name_start - 1]) || text[name_start - 1] == '-' || text[name_start - 1] == '.'))
      --name_start;
    if (name_start == i) continue;
    const std::string_view name = text.substr(name_start, i - name_start);
    std::size_t start = i + 1;
    if (c == ':') {
      // A header line's form, "X-Api-Key: value", for the header and key words only; the
      // value runs to the end of the line. "://" is a URL's.
      if (text.substr(i).starts_with("://") || !is_sensitive_key(name)) continue;
      while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
      std::size_t end = text.find_first_of("\r\n\"", start);
      if (end == std::string_view::npos) end = text.size();
      while (end > start && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
      const std::string_view value = text.substr(start, end - start);
      if (value.empty() || value == kRedacted) continue;
      out += text.substr(done, start - done);
      out += kRedacted;
      done = end;
      i = end - 1;
      continue;
    }
    if (!is_sensitive_log_field(name)) continue;
    // A quoted value runs to its closing quote.
    std::size_t end = std::string_view::npos;
    if (start < text.size() && (text[start] == '"' || text[start] == '\'')) {
      end = text.find(text[start], start + 1);
      ++start;
    }
    if (end == std::string_view::npos) end = free_text_value_end(text, start);
    const std::string_view value = text.substr(start, end - start);
    // Already hidden, here or in a URL's query.
    if (value.empty() || value == kRedacted || value == "%3Credacted%3E") continue;
    out += text.substr(done, start - done);
    out += kRedacted;
    done = end;
    i = end == 0 ? 0 : end - 1;
  }
  out += text.substr(done);
  return out;
}

}  // namespace

std::string redact_secrets_in_text(std::string_view text) {
  return redact_named_values(redact_url_passwords(redact_auth_schemes(text)));
}

}  // namespace ostrel::core::redaction
