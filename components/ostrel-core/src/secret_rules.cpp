#include "ostrel/core/secret_rules.hpp"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "ostrel/core/redaction.hpp"
#include "ostrel/core/scrub.hpp"
#include "ostrel/core/text.hpp"

namespace ostrel::core::redaction {

namespace {

using std::string_view_literals::operator""sv;

// ---------------------------------------------------------------------------------------
// Names

// Words that make a name secret as its last word.
constexpr std::array kSecretWords = {
    "password"sv,  "passwd"sv,       "passwort"sv,      "passphrase"sv,   "passcode"sv,
    "pwd"sv,       "pw"sv,           "pass"sv,          "secret"sv,       "token"sv,
    "apikey"sv,    "auth"sv,         "authorization"sv, "credential"sv,   "credentials"sv,
    "cookie"sv,    "session"sv,      "sessionid"sv,     "sid"sv,          "signature"sv,
    "sig"sv,       "jwt"sv,          "bearer"sv,        "key"sv,          "privatekey"sv,
    "secretkey"sv, "accesskey"sv,    "accesstoken"sv,   "refreshtoken"sv, "authtoken"sv,
    "idtoken"sv,   "sessiontoken"sv, "clientsecret"sv,  "apitoken"sv,     "xapikey"sv,
    "csrftoken"sv, "xsrftoken"sv,    "jsessionid"sv,    "phpsessid"sv,
};
// Words that may follow a secret word without changing what the name holds.
constexpr std::array kQualifierWords = {"id"sv,        "value"sv,     "val"sv,    "b64"sv, "base64"sv,    "hex"sv,
                                        "str"sv,       "string"sv,    "raw"sv,    "enc"sv, "encrypted"sv, "plain"sv,
                                        "plaintext"sv, "cleartext"sv, "header"sv, "env"sv, "ref"sv};
// Words before "key" that name a lookup key rather than a secret one.
constexpr std::array kPlainKeyKinds = {
    "sort"sv,    "primary"sv,   "foreign"sv,   "partition"sv, "cache"sv, "idempotency"sv, "public"sv,
    "group"sv,   "dedup"sv,     "object"sv,    "row"sv,       "range"sv, "lookup"sv,      "map"sv,
    "unique"sv,  "composite"sv, "shard"sv,     "routing"sv,   "route"sv, "translation"sv, "i18n"sv,
    "message"sv, "label"sv,     "hot"sv,       "shortcut"sv,  "hash"sv,  "dictionary"sv,  "field"sv,
    "column"sv,  "index"sv,     "bucket"sv,    "file"sv,      "s"sv,     "storage"sv,     "sorting"sv,
    "natural"sv, "surrogate"sv, "candidate"sv, "cursor"sv,    "page"sv,  "event"sv,       "react"sv,
};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::ranges::find(list, word) != list.end();
}

bool is_ascii(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::u16string to_utf16(std::string_view s) {
  std::u16string out(s.size() + 1, u'\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8Lenient(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &length, s.data(),
                       static_cast<int32_t>(s.size()), &status);
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::string to_utf8(std::u16string_view s) {
  std::string out(s.size() * 3 + 1, '\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, reinterpret_cast<const UChar*>(s.data()),
                     static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// `s` through an ICU normaliser; the input when ICU cannot.
std::string normalize(std::string_view s, const UNormalizer2* normalizer) {
  if (normalizer == nullptr) return std::string(s);
  std::u16string in = to_utf16(s);
  std::u16string out(in.size() * 4 + 8, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = unorm2_normalize(normalizer, reinterpret_cast<const UChar*>(in.data()), static_cast<int32_t>(in.size()),
                               reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &status);
  if (U_FAILURE(status)) return std::string(s);
  out.resize(static_cast<std::size_t>(n));
  return to_utf8(out);
}

const UNormalizer2* nfkc() {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* n = unorm2_getNFKCInstance(&status);
  return U_FAILURE(status) ? nullptr : n;
}

const UNormalizer2* nfkc_casefold() {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* n = unorm2_getNFKCCasefoldInstance(&status);
  return U_FAILURE(status) ? nullptr : n;
}

std::string fold_word(std::string_view word, bool ascii) {
  if (ascii) return text::ascii_lower(word);
  return normalize(word, nfkc_casefold());
}

}  // namespace

std::vector<std::string> name_words(std::string_view name) {
  const bool ascii = is_ascii(name);
  const std::string normal = ascii ? std::string(name) : normalize(name, nfkc());
  std::vector<std::string> words;
  std::string_view rest = normal;
  std::string word;
  // The case of the previous and the current letter, to split camelCase and "XMLToken".
  enum class Case { None, Lower, Upper, Digit };
  Case previous = Case::None;
  auto flush = [&] {
    if (!word.empty()) words.push_back(fold_word(word, ascii));
    word.clear();
  };
  while (!rest.empty()) {
    text::Decoded d = text::decode_front(rest);
    const std::size_t length = d.length == 0 ? 1 : d.length;
    const std::string_view bytes = rest.substr(0, length);
    const auto ch = static_cast<UChar32>(d.ch);
    Case current = Case::None;
    if (u_isUUppercase(ch) || u_istitle(ch)) {
      current = Case::Upper;
    } else if (u_isULowercase(ch) || (u_isalpha(ch) && !u_isupper(ch))) {
      current = Case::Lower;
    } else if (u_isdigit(ch)) {
      current = Case::Digit;
    }
    if (current == Case::None) {
      flush();
    } else {
      if (current == Case::Upper && previous == Case::Lower) flush();
      // "XMLToken": the last capital of a run starts the next word when a small letter follows.
      if (current == Case::Lower && previous == Case::Upper && !word.empty()) {
        // The start of the word's last character.
        std::size_t last = 0;
        for (std::size_t at = 0; at < word.size();) {
          last = at;
          const text::Decoded back = text::decode_front(std::string_view(word).substr(at));
          at += back.length == 0 ? 1 : back.length;
        }
        if (last > 0) {
          std::string tail = word.substr(last);
          word.resize(last);
          flush();
          word = std::move(tail);
        }
      }
      word.append(bytes);
    }
    previous = current;
    rest.remove_prefix(length);
  }
  flush();
  return words;
}

bool is_secret_name(std::string_view name) {
  std::vector<std::string> words = name_words(name);
  // "password2", "token1": a number after the word names which one.
  for (std::string& w : words) {
    while (w.size() > 1 && w.back() >= '0' && w.back() <= '9') w.pop_back();
  }
  // "PassPhrase", "API_Key", "access_Token": two words that spell one secret word.
  if (words.size() >= 2) {
    const std::string joined = words[words.size() - 2] + words.back();
    if (listed(kSecretWords, joined)) {
      words.pop_back();
      words.back() = joined;
    }
  }
  while (words.size() > 1 && listed(kQualifierWords, words.back())) {
    if (!listed(kSecretWords, words[words.size() - 2])) return false;
    words.pop_back();
  }
  if (words.empty() || !listed(kSecretWords, words.back())) return false;
  if (words.back() == "key" && words.size() > 1 && listed(kPlainKeyKinds, words[words.size() - 2])) return false;
  return true;
}

namespace {

// ---------------------------------------------------------------------------------------
// Values

bool is_cookie_name(std::string_view name) {
  const std::vector<std::string> words = name_words(name);
  return !words.empty() && words.back() == "cookie";
}

bool is_variable_reference(std::string_view v) {
  if (is_reference_text(v)) return true;
  if (v.size() >= 2 && v[0] == '$') {
    std::string_view rest = v.substr(1);
    if (rest.starts_with('{') && rest.ends_with('}')) rest = rest.substr(1, rest.size() - 2);
    if (rest.starts_with('(')) return true;  // a command's output
    return !rest.empty() && std::ranges::all_of(rest, [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
  }
  return false;
}

constexpr std::array kEnumWords = {"include"sv,  "omit"sv,     "same-origin"sv, "none"sv,   "inherit"sv, "noauth"sv,
                                   "bearer"sv,   "basic"sv,    "digest"sv,      "oauth1"sv, "oauth2"sv,  "apikey"sv,
                                   "required"sv, "optional"sv, "true"sv,        "false"sv,  "null"sv};

// A value under a secret name that is no secret.
bool is_kept_value(std::string_view v) {
  const std::string_view t = text::trim(v);
  if (t.empty() || t == kRedacted || is_variable_reference(t)) return true;
  return listed(kEnumWords, text::ascii_lower(t));
}

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '+' || c == '/' || c == '=';
}

bool is_word_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_name_char(char c) {
  return is_word_char(c) || c == '-' || c == '.' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

void note(Blanks* blanks, std::string_view part, std::string_view name) {
  if (blanks != nullptr) blanks->push_back(Blank{.part = std::string(part), .name = std::string(name)});
}

// Blanks each cookie's value of a Cookie or Set-Cookie header, names and attributes kept.
std::string blank_cookies(std::string_view value, bool set_cookie) {
  std::string out;
  std::size_t start = 0;
  bool first = true;
  while (start <= value.size()) {
    std::size_t semi = value.find(';', start);
    if (semi == std::string_view::npos) semi = value.size();
    std::string_view piece = value.substr(start, semi - start);
    const std::size_t eq = piece.find('=');
    // A Set-Cookie header holds one cookie, then its attributes.
    if (eq != std::string_view::npos && (!set_cookie || first) && !is_kept_value(piece.substr(eq + 1))) {
      out.append(piece.substr(0, eq + 1));
      out += kRedacted;
    } else if (eq == std::string_view::npos && (!set_cookie || first) && !is_kept_value(piece)) {
      // A cookie without a name is all value.
      out += kRedacted;
    } else {
      out.append(piece);
    }
    first = false;
    if (semi == value.size()) break;
    out += ';';
    start = semi + 1;
  }
  return out;
}

// A leading authentication scheme word kept in front of a blanked credential.
std::size_t scheme_word_length(std::string_view v) {
  static constexpr std::array kSchemes = {"bearer "sv,    "basic "sv, "token "sv, "digest "sv,          "apikey "sv,
                                          "negotiate "sv, "ntlm "sv,  "hawk "sv,  "aws4-hmac-sha256 "sv};
  const std::string lower = text::ascii_lower(v.substr(0, 20));
  for (std::string_view s : kSchemes) {
    if (lower.starts_with(s)) return s.size();
  }
  return 0;
}

// "<redacted>" in place of a secret value, with its scheme word kept.
std::string blank_value(std::string_view name, std::string_view value) {
  if (is_cookie_name(name)) {
    return blank_cookies(value, text::ascii_lower(text::trim(name)).starts_with("set"));
  }
  const std::size_t scheme = scheme_word_length(value);
  std::string out(value.substr(0, scheme));
  out += kRedacted;
  return out;
}

// ---------------------------------------------------------------------------------------
// Text

// A word after "Bearer "/"Basic " that reads as a credential rather than prose ("Bearer
// tokens", "Basic Authentication"): a digit, a symbol, a capital after the first letter, or
// length.
bool looks_like_credential(std::string_view token) {
  const bool digit = std::ranges::any_of(token, [](char t) { return t >= '0' && t <= '9'; });
  const bool symbol = std::ranges::any_of(token, [](char t) { return !is_word_char(t); });
  const bool inner_capital =
      token.size() > 1 && std::ranges::any_of(token.substr(1), [](char t) { return t >= 'A' && t <= 'Z'; });
  return (token.size() >= 4 && digit) || (token.size() >= 8 && (symbol || inner_capital)) || token.size() >= 20;
}

struct Span {
  std::size_t begin;
  std::size_t end;
  std::string name;
};

class Scanner {
 public:
  Scanner(std::string_view text, TextKind kind) : text_(text), kind_(kind) {}

  std::vector<Span> run() {
    key_blocks();
    forms();
    assignments();
    xml_elements();
    calls();
    shell_flags();
    sql();
    return std::move(spans_);
  }

 private:
  void add(std::size_t begin, std::size_t end, std::string_view name) {
    if (end <= begin) return;
    spans_.push_back(Span{begin, end, std::string(name)});
  }

  bool covered(std::size_t at) const {
    return std::ranges::any_of(spans_, [&](const Span& s) { return at >= s.begin && at < s.end; });
  }

  std::size_t line_end(std::size_t at) const {
    const std::size_t end = text_.find('\n', at);
    std::size_t e = end == std::string_view::npos ? text_.size() : end;
    if (e > at && text_[e - 1] == '\r') --e;
    return e;
  }

  std::size_t line_start(std::size_t at) const {
    const std::size_t nl = at == 0 ? std::string_view::npos : text_.rfind('\n', at - 1);
    return nl == std::string_view::npos ? 0 : nl + 1;
  }

  // PEM and PGP private-key blocks and PuTTY key files, each to its end (or the text's end).
  void key_blocks() {
    for (std::size_t at = text_.find(kSecretReferenceMarker); at != std::string_view::npos;
         at = text_.find(kSecretReferenceMarker, at + 1)) {
      std::size_t end = at;
      while (end < text_.size() && std::string_view(" \t\r\n\"'`,;)]}").find(text_[end]) == std::string_view::npos)
        ++end;
      add(at, end, "secret reference");
    }
    const std::string upper = text::ascii_upper(text_);
    for (std::size_t at = upper.find("-----BEGIN "); at != std::string::npos; at = upper.find("-----BEGIN ", at + 1)) {
      const std::size_t close = upper.find("-----", at + 11);
      if (close == std::string::npos) break;
      if (upper.substr(at, close - at).find("PRIVATE KEY") == std::string::npos) continue;
      std::size_t end = upper.find("-----END ", close);
      if (end == std::string::npos) {
        end = text_.size();
      } else {
        const std::size_t end_close = upper.find("-----", end + 9);
        end = end_close == std::string::npos ? text_.size() : end_close + 5;
      }
      add(at, end, "private key");
      at = end - 1;
    }
    for (std::size_t at = text_.find("PuTTY-User-Key-File-"); at != std::string_view::npos;
         at = text_.find("PuTTY-User-Key-File-", at + 1)) {
      std::size_t mac = text_.find("Private-MAC:", at);
      const std::size_t end = mac == std::string_view::npos ? text_.size() : line_end(mac);
      add(at, end, "private key");
      if (end >= text_.size()) break;
      at = end;
    }
  }

  bool boundary_before(std::size_t at) const { return at == 0 || !is_word_char(text_[at - 1]); }

  std::size_t token_end(std::size_t at) const {
    while (at < text_.size() && is_token_char(text_[at])) ++at;
    return at;
  }

  // Userinfo of URLs, scheme credentials, JWTs and well-known key prefixes.
  void forms() {
    for (std::size_t at = text_.find("://"); at != std::string_view::npos; at = text_.find("://", at + 3)) {
      std::size_t s = at;
      while (s > 0 && (is_word_char(text_[s - 1]) || text_[s - 1] == '+' || text_[s - 1] == '.' || text_[s - 1] == '-'))
        --s;
      if (s == at) continue;
      const std::size_t start = at + 3;
      std::size_t authority_end = start;
      while (authority_end < text_.size()) {
        const char c = text_[authority_end];
        if (c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '`' || c == ' ' || c == '\t' ||
            c == '\r' || c == '\n' || c == '\\')
          break;
        ++authority_end;
      }
      const std::size_t userinfo_end = text_.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
      if (userinfo_end == std::string_view::npos || userinfo_end < start || userinfo_end == start) continue;
      const std::string_view info = text_.substr(start, userinfo_end - start);
      if (info == kRedacted || is_reference_text(info)) continue;
      add(start, userinfo_end, "url userinfo");
    }
    for (std::size_t at = 0; at < text_.size(); ++at) {
      if (!boundary_before(at)) continue;
      const char c = text_[at];
      if (c == 'B' || c == 'b') {
        const std::size_t scheme = scheme_word_length(text_.substr(at, 8));
        if (scheme == 7 || scheme == 6) {  // "bearer " or "basic "
          const std::size_t cred = at + scheme;
          const std::size_t end = token_end(cred);
          const std::string_view token = text_.substr(cred, end - cred);
          const bool looks = looks_like_credential(token);
          if (looks && !is_reference_text(token))
            add(cred, end, scheme == 7 ? "bearer credential" : "basic credential");
        }
      }
      if (text_.substr(at).starts_with("eyJ")) {
        const std::size_t end = token_end(at);
        const std::string_view token = text_.substr(at, end - at);
        if (std::ranges::count(token, '.') >= 2 && token.size() >= 20) add(at, end, "jwt");
      }
      static constexpr std::array kPrefixes = {"sk_live_"sv, "sk_test_"sv, "rk_live_"sv, "rk_test_"sv, "ghp_"sv,
                                               "gho_"sv,     "ghu_"sv,     "ghs_"sv,     "ghr_"sv,     "github_pat_"sv,
                                               "glpat-"sv,   "xoxb-"sv,    "xoxp-"sv,    "xoxa-"sv,    "xoxr-"sv,
                                               "xoxs-"sv,    "npm_"sv,     "sk-ant-"sv,  "sk-proj-"sv, "AIza"sv};
      for (std::string_view prefix : kPrefixes) {
        if (!text_.substr(at).starts_with(prefix)) continue;
        std::size_t end = at + prefix.size();
        while (end < text_.size() && (is_word_char(text_[end]) || text_[end] == '-')) ++end;
        if (end - at - prefix.size() >= 10) add(at, end, "key prefix");
      }
      if ((text_.substr(at).starts_with("AKIA") || text_.substr(at).starts_with("ASIA")) && at + 20 <= text_.size()) {
        const std::string_view rest = text_.substr(at + 4, 16);
        if (std::ranges::all_of(rest, [](char r) { return (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9'); }) &&
            (at + 20 == text_.size() || !is_word_char(text_[at + 20])))
          add(at, at + 20, "key prefix");
      }
    }
  }

  // The name written just before `op` (spaces, a closing quote and leading dashes skipped);
  // empty when there is none.
  std::string_view name_before(std::size_t op, std::size_t* name_begin = nullptr) const {
    std::size_t e = op;
    while (e > 0 && (text_[e - 1] == ' ' || text_[e - 1] == '\t')) --e;
    if (e > 0 && (text_[e - 1] == '"' || text_[e - 1] == '\'')) --e;
    if (e > 0 && text_[e - 1] == '\\') --e;  // JSON text inside a string: \"name\"
    std::size_t b = e;
    while (b > 0 && is_name_char(text_[b - 1])) --b;
    std::string_view name = text_.substr(b, e - b);
    while (name.starts_with('-')) name.remove_prefix(1);
    if (name_begin != nullptr) *name_begin = b;
    return name;
  }

  // A quoted literal starting at `at`; the span of its inside, or nothing.
  std::optional<std::pair<std::size_t, std::size_t>> literal_at(std::size_t at) const {
    if (at >= text_.size()) return std::nullopt;
    if (text_[at] == '\\' && at + 1 < text_.size() && text_[at + 1] == '"') {
      // \"…\": a literal of JSON text written inside a string.
      const std::size_t end = text_.find("\\\"", at + 2);
      if (end == std::string_view::npos || text_.substr(at, end - at).find('\n') != std::string_view::npos) {
        return std::nullopt;
      }
      return std::pair{at + 2, end};
    }
    const char q = text_[at];
    if (q != '"' && q != '\'' && q != '`') return std::nullopt;
    std::size_t e = at + 1;
    while (e < text_.size() && text_[e] != q && text_[e] != '\n') {
      if (text_[e] == '\\') ++e;
      ++e;
    }
    if (e >= text_.size() || text_[e] != q) return std::nullopt;
    return std::pair{at + 1, e};
  }

  void blank_literal(std::pair<std::size_t, std::size_t> lit, std::string_view name) {
    const std::string_view inside = text_.substr(lit.first, lit.second - lit.first);
    if (is_kept_value(inside) || covered(lit.first)) return;
    if (is_cookie_name(name)) {
      blank_cookie_text(lit.first, lit.second, name);
      return;
    }
    add(lit.first + scheme_word_length(inside), lit.second, name);
  }

  void blank_cookie_text(std::size_t begin, std::size_t end, std::string_view name) {
    const bool set_cookie = text::ascii_lower(name).starts_with("set");
    std::size_t at = begin;
    bool first = true;
    while (at < end) {
      std::size_t semi = text_.find(';', at);
      if (semi == std::string_view::npos || semi > end) semi = end;
      const std::size_t eq = text_.find('=', at);
      if (eq != std::string_view::npos && eq < semi && (!set_cookie || first) &&
          !is_kept_value(text_.substr(eq + 1, semi - eq - 1)))
        add(eq + 1, semi, name);
      first = false;
      at = semi + 1;
    }
  }

  // True when an unquoted value reads as code (a call, a member access, an operator).
  static bool looks_like_code(std::string_view v) {
    return v.find('(') != std::string_view::npos || v.find('+') != std::string_view::npos || v.starts_with("this.") ||
           v.starts_with("pm.") || v.starts_with("process.");
  }

  void assignment(std::size_t op) {
    const char c = text_[op];
    if (c == '=') {
      if (op + 1 < text_.size() && (text_[op + 1] == '=' || text_[op + 1] == '>' || text_[op + 1] == '~')) return;
      if (op > 0 && std::string_view("=!<>+-*/%&|^:?").find(text_[op - 1]) != std::string_view::npos) return;
    } else {
      if (op + 1 < text_.size() && (text_[op + 1] == ':' || text_[op + 1] == '=' || text_[op + 1] == '/')) return;
      if (op > 0 && text_[op - 1] == ':') return;
    }
    std::size_t name_begin = 0;
    const std::string_view name = name_before(op, &name_begin);
    if (name.empty()) return;
    // A row's "value" is secret when the row's name slot names a secret.
    if (text::ascii_iequals(name, "value")) {
      row_value(op, name_begin);
      return;
    }
    if (!is_secret_name(name)) return;
    // In text, a bare "key" is the name slot of a row, not a secret.
    if (text::ascii_iequals(name, "key")) return;
    std::size_t v = op + 1;
    const bool spaced = v < text_.size() && (text_[v] == ' ' || text_[v] == '\t');
    while (v < text_.size() && (text_[v] == ' ' || text_[v] == '\t')) ++v;
    if (auto lit = literal_at(v)) {
      blank_literal(*lit, name);
      return;
    }
    if (kind_ == TextKind::Code) return;
    if (c == '=' && spaced) return;
    std::size_t end = v;
    const bool at_line_start =
        text::trim(text_.substr(line_start(name_begin), name_begin - line_start(name_begin))).empty();
    if (c == ':' && at_line_start) {
      end = line_end(v);
      while (end > v && (text_[end - 1] == ' ' || text_[end - 1] == '\t')) --end;
    } else {
      // "Authorization: Bearer x" inline: the credential after the scheme word is the value.
      end = v + scheme_word_length(text_.substr(v, 20));
      while (end < text_.size() && std::string_view(" \t\r\n&;,)]}\"'<>").find(text_[end]) == std::string_view::npos)
        ++end;
    }
    const std::string_view value = text_.substr(v, end - v);
    if (value.empty() || is_kept_value(value) || looks_like_code(value) || covered(v)) return;
    if (value.starts_with('{') || value.starts_with('[')) return;
    if (is_cookie_name(name)) {
      blank_cookie_text(v, end, name);
      return;
    }
    add(v + scheme_word_length(value), end, name);
  }

  // `value: "…"` of a row written as text ({"key": "X-Api-Key", "value": "…"}): the literal is
  // blanked when the row's "key" or "name" literal, before it in the same braces, is a secret name.
  void row_value(std::size_t op, std::size_t name_begin) {
    const std::size_t brace = text_.rfind('{', name_begin);
    if (brace == std::string_view::npos ||
        text_.substr(brace, name_begin - brace).find('}') != std::string_view::npos) {
      return;
    }
    std::size_t v = op + 1;
    while (v < text_.size() && (text_[v] == ' ' || text_[v] == '\t')) ++v;
    const auto lit = literal_at(v);
    if (!lit) return;
    const std::string_view head = text_.substr(brace, name_begin - brace);
    for (std::string_view slot : {"key"sv, "name"sv}) {
      for (std::size_t at = head.find(slot); at != std::string_view::npos; at = head.find(slot, at + 1)) {
        std::size_t c = at + slot.size();
        while (c < head.size() && (head[c] == '"' || head[c] == '\'' || head[c] == '\\' || head[c] == ' ')) ++c;
        if (c >= head.size() || head[c] != ':') continue;
        std::size_t l = brace + c + 1;
        while (l < text_.size() && text_[l] == ' ') ++l;
        const auto slot_lit = literal_at(l);
        if (!slot_lit) continue;
        const std::string_view row_name = text_.substr(slot_lit->first, slot_lit->second - slot_lit->first);
        if (is_secret_name(row_name)) blank_literal(*lit, row_name);
        return;
      }
    }
  }

  void assignments() {
    for (std::size_t at = 0; at < text_.size(); ++at) {
      if ((text_[at] == '=' || text_[at] == ':') && !covered(at)) assignment(at);
    }
  }

  // <name attr="…">value</name>, the value blanked when it holds no element.
  void xml_elements() {
    for (std::size_t at = text_.find('<'); at != std::string_view::npos; at = text_.find('<', at + 1)) {
      std::size_t e = at + 1;
      while (e < text_.size() && (is_name_char(text_[e]) || text_[e] == ':')) ++e;
      if (e == at + 1 || e >= text_.size()) continue;
      std::string_view qname = text_.substr(at + 1, e - at - 1);
      const std::size_t colon = qname.rfind(':');
      const std::string_view local = colon == std::string_view::npos ? qname : qname.substr(colon + 1);
      if (!is_secret_name(local)) continue;
      const std::size_t open_end = text_.find('>', e);
      if (open_end == std::string_view::npos || text_[open_end - 1] == '/') continue;
      const std::size_t close = text_.find('<', open_end + 1);
      if (close == std::string_view::npos || !text_.substr(close).starts_with("</")) continue;
      if (!text_.substr(close + 2).starts_with(qname)) continue;
      std::size_t vb = open_end + 1;
      std::size_t ve = close;
      std::string_view value = text_.substr(vb, ve - vb);
      if (value.starts_with("<![CDATA[") && value.ends_with("]]>")) {
        vb += 9;
        ve -= 3;
        value = text_.substr(vb, ve - vb);
      }
      if (is_kept_value(value) || covered(vb)) continue;
      add(vb, ve, local);
    }
  }

  // A call that writes a literal under a secret name: f("name", "literal").
  void calls() {
    for (std::size_t at = text_.find('('); at != std::string_view::npos; at = text_.find('(', at + 1)) {
      std::size_t v = at + 1;
      while (v < text_.size() && text_[v] == ' ') ++v;
      auto first = literal_at(v);
      if (!first) continue;
      const std::string_view name = text_.substr(first->first, first->second - first->first);
      if (!is_secret_name(name)) continue;
      std::size_t comma = first->second + 1;
      while (comma < text_.size() && text_[comma] == ' ') ++comma;
      if (comma >= text_.size() || text_[comma] != ',') continue;
      std::size_t second = comma + 1;
      while (second < text_.size() && (text_[second] == ' ' || text_[second] == '\t')) ++second;
      if (auto lit = literal_at(second)) {
        // A literal followed by "+" is the start of an expression, the scheme word of a token.
        std::size_t after = lit->second + 1;
        while (after < text_.size() && text_[after] == ' ') ++after;
        if (after < text_.size() && text_[after] == '+') continue;
        blank_literal(*lit, name);
      }
    }
  }

  // The argument at `at` (quotes kept out), as a span.
  std::optional<std::pair<std::size_t, std::size_t>> argument_at(std::size_t at) const {
    while (at < text_.size() && (text_[at] == ' ' || text_[at] == '\t')) ++at;
    if (auto lit = literal_at(at)) return lit;
    std::size_t e = at;
    while (e < text_.size() && std::string_view(" \t\r\n;|&").find(text_[e]) == std::string_view::npos) ++e;
    if (e == at) return std::nullopt;
    return std::pair{at, e};
  }

  void blank_argument(std::optional<std::pair<std::size_t, std::size_t>> arg, std::string_view name) {
    if (!arg) return;
    const std::string_view v = text_.substr(arg->first, arg->second - arg->first);
    if (v.starts_with('-') || is_kept_value(v) || covered(arg->first)) return;
    add(arg->first, arg->second, name);
  }

  // Programs whose flags are read, by the line they stand on.
  enum Programs : std::size_t { kUserFlag, kMysql, kSshpass, kLogin, kProgramLists };

  // Whether the line of `at` names one of the programs of `list` as a word; each line is
  // looked at once per list.
  bool line_names(std::size_t at, Programs list) {
    static const std::array<std::vector<std::string_view>, kProgramLists> kWords = {{
        {"curl", "wget", "http", "mysql", "mariadb", "psql"},
        {"mysql", "mariadb", "mysqldump", "mysqladmin", "mysqlimport"},
        {"sshpass"},
        {"login"},
    }};
    const std::size_t b = line_start(at);
    if (b != cached_line_) {
      cached_line_ = b;
      cached_.fill(-1);
    }
    if (cached_[list] >= 0) return cached_[list] == 1;
    const std::string_view line = text_.substr(b, line_end(at) - b);
    bool found = false;
    for (std::string_view w : kWords[list]) {
      for (std::size_t p = line.find(w); !found && p != std::string_view::npos; p = line.find(w, p + 1)) {
        const bool left = p == 0 || !is_name_char(line[p - 1]) || line[p - 1] == '/';
        const bool right = p + w.size() == line.size() || !is_name_char(line[p + w.size()]);
        found = left && right;
      }
    }
    cached_[list] = found ? 1 : 0;
    return found;
  }

  // Password flags of common commands: "--password x", "--token x", "-u user:pass", "-pX"
  // (MySQL), "sshpass -p x", "docker login -p x".
  void shell_flags() {
    if (kind_ == TextKind::Code) return;
    for (std::size_t at = text_.find('-'); at != std::string_view::npos; at = text_.find('-', at + 1)) {
      if (at > 0 && !(text_[at - 1] == ' ' || text_[at - 1] == '\t' || text_[at - 1] == '\n')) continue;
      if (text_.substr(at).starts_with("--")) {
        std::size_t e = at + 2;
        while (e < text_.size() && (is_word_char(text_[e]) || text_[e] == '-')) ++e;
        const std::string_view name = text_.substr(at + 2, e - at - 2);
        if (name.empty() || e >= text_.size() || text_[e] == '=') continue;  // "=" is an assignment
        if (name == "user") {
          user_argument(argument_at(e));
        } else if (is_secret_name(name) && (text_[e] == ' ' || text_[e] == '\t')) {
          blank_argument(argument_at(e), name);
        }
        continue;
      }
      if (at + 1 >= text_.size()) continue;
      const char flag = text_[at + 1];
      const bool alone = at + 2 >= text_.size() || text_[at + 2] == ' ' || text_[at + 2] == '\t';
      if (flag == 'u' && alone && line_names(at, kUserFlag)) {
        user_argument(argument_at(at + 2));
      } else if (flag == 'p') {
        if (!alone && line_names(at, kMysql)) {
          blank_argument(argument_at(at + 2), "password");
        } else if (line_names(at, kSshpass) || (alone && line_names(at, kLogin))) {
          blank_argument(argument_at(at + 2), "password");
        }
      }
    }
  }

  // "user:password": the password blanked.
  void user_argument(std::optional<std::pair<std::size_t, std::size_t>> arg) {
    if (!arg) return;
    const std::size_t colon = text_.find(':', arg->first);
    if (colon == std::string_view::npos || colon >= arg->second) return;
    blank_argument(std::pair{colon + 1, arg->second}, "password");
  }

  // SQL: IDENTIFIED BY '…' and PASSWORD '…'.
  void sql() {
    const std::string upper = text::ascii_upper(text_);
    for (std::string_view word : {"IDENTIFIED BY"sv, "PASSWORD"sv}) {
      for (std::size_t at = upper.find(word); at != std::string::npos; at = upper.find(word, at + 1)) {
        if (!boundary_before(at)) continue;
        std::size_t v = at + word.size();
        if (v >= text_.size() || (text_[v] != ' ' && text_[v] != '\t')) continue;
        while (v < text_.size() && (text_[v] == ' ' || text_[v] == '\t')) ++v;
        if (upper.substr(v).starts_with("PASSWORD ")) continue;  // IDENTIFIED BY PASSWORD '…' is met next
        if (auto lit = literal_at(v)) blank_literal(*lit, "password");
      }
    }
  }

  std::string_view text_;
  TextKind kind_;
  std::vector<Span> spans_;
  std::size_t cached_line_ = std::string_view::npos;
  std::array<signed char, kProgramLists> cached_{};
};

}  // namespace

std::string redact_text(std::string_view text, TextKind kind, Blanks* blanks, std::string_view part) {
  if (text.empty()) return {};
  std::vector<Span> spans = Scanner(text, kind).run();
  if (spans.empty()) return std::string(text);
  std::ranges::sort(spans, [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (const Span& s : spans) {
    if (s.end <= at) continue;
    const std::size_t begin = std::max(s.begin, at);
    out.append(text.substr(at, begin - at));
    // Each line of a span of several lines becomes one "<redacted>", its ending kept.
    std::string_view covered = text.substr(begin, s.end - begin);
    while (true) {
      out += kRedacted;
      const std::size_t nl = covered.find('\n');
      if (nl == std::string_view::npos) break;
      out += (nl > 0 && covered[nl - 1] == '\r') ? "\r\n" : "\n";
      covered.remove_prefix(nl + 1);
    }
    note(blanks, part, s.name);
    at = s.end;
  }
  out.append(text.substr(at));
  return out;
}

std::string redact_url_text(std::string_view url, Blanks* blanks, std::string_view part) {
  // The userinfo by form; then each query value by its name.
  std::string out = redact_text(url, TextKind::Code, blanks, part);
  const std::size_t q = out.find('?');
  if (q == std::string::npos) return out;
  const std::size_t hash = out.find('#', q);
  const std::size_t end = hash == std::string::npos ? out.size() : hash;
  std::string result = out.substr(0, q + 1);
  std::size_t at = q + 1;
  while (at <= end) {
    std::size_t amp = out.find('&', at);
    if (amp == std::string::npos || amp > end) amp = end;
    const std::string_view pair = std::string_view(out).substr(at, amp - at);
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && is_secret_name(pair.substr(0, eq)) && !is_kept_value(pair.substr(eq + 1))) {
      result.append(pair.substr(0, eq + 1));
      result += kRedacted;
      note(blanks, part, pair.substr(0, eq));
    } else {
      result.append(pair);
    }
    if (amp == end) break;
    result += '&';
    at = amp + 1;
  }
  result.append(std::string_view(out).substr(end));
  return result;
}

namespace {

bool redact_json_text(json::Value& value, Blanks* blanks, std::string_view part);

void redact_member_value(std::string_view name, json::Value& value, Blanks* blanks, std::string_view part) {
  if (!is_secret_name(name)) {
    redact_value(value, blanks, part);
    return;
  }
  if (value.is_array()) {
    // A list under a secret name: each string in it is one.
    for (json::Value& item : value.as_array()) redact_member_value(name, item, blanks, part);
    return;
  }
  if (value.is_object()) {
    redact_value(value, blanks, part);
    return;
  }
  if (!value.is_string()) return;
  const std::string_view s = value.as_string();
  if (is_kept_value(s)) return;
  if (redact_json_text(value, blanks, part)) return;
  value = json::Value(blank_value(name, s));
  note(blanks, part, name);
}

// {"name"|"key": N, "value": V, ...}: a row of a list of named values.
std::optional<std::string> row_name(const json::Object& object) {
  if (!object.contains("value")) return std::nullopt;
  for (std::string_view slot : {"key"sv, "name"sv}) {
    if (const json::Value* n = object.find(slot); n != nullptr && n->is_string()) return n->as_string();
  }
  return std::nullopt;
}

// An object whose "key" member is the name slot of a row even without a value
// ({"key": "X-Trace", "disabled": true}).
bool key_is_name_slot(const json::Object& object) {
  for (std::string_view member : {"value"sv, "disabled"sv, "enabled"sv, "type"sv, "src"sv, "description"sv}) {
    if (object.contains(member)) return true;
  }
  return false;
}

// A string that holds a JSON object or array: redacted inside and written back compact; its
// text kept when nothing changed. False when the string holds no such JSON.
bool redact_json_text(json::Value& value, Blanks* blanks, std::string_view part) {
  const std::string_view s = text::trim(value.as_string());
  if (!(s.starts_with('{') || s.starts_with('['))) return false;
  auto parsed = json::parse(s);
  if (!parsed || !(parsed->is_object() || parsed->is_array())) return false;
  const std::size_t before = blanks != nullptr ? blanks->size() : 0;
  json::Value copy = *parsed;
  redact_value(copy, blanks, part);
  if (copy != *parsed) {
    value = json::Value(json::to_string(copy));
  } else if (blanks != nullptr) {
    blanks->resize(before);
  }
  return true;
}

}  // namespace

bool is_secret_variable(std::string_view key, std::string_view value, bool is_secret) {
  if (is_secret || value.find(kSecretReferenceMarker) != std::string_view::npos) return true;
  if (value.empty()) return false;
  if (is_kept_value(value)) return false;
  return is_secret_name(key) || redact_text(value) != value;
}

std::string redact_named_value(std::string_view name, std::string_view value, Blanks* blanks, std::string_view part) {
  json::Value v{std::string(value)};
  redact_member_value(name, v, blanks, part);
  return std::move(v.as_string());
}

void redact_value(json::Value& value, Blanks* blanks, std::string_view part) {
  switch (value.type()) {
    case json::Type::String: {
      if (redact_json_text(value, blanks, part)) return;
      std::string out = redact_text(value.as_string(), TextKind::Plain, blanks, part);
      if (out != value.as_string()) value = json::Value(std::move(out));
      return;
    }
    case json::Type::Array:
      for (json::Value& item : value.as_array()) redact_value(item, blanks, part);
      return;
    case json::Type::Object: {
      json::Object& object = value.as_object();
      const std::optional<std::string> row = row_name(object);
      for (json::Member& member : object) {
        if (row && member.key == "value") {
          redact_member_value(*row, member.value, blanks, part);
        } else if ((row && member.key == "name") || (member.key == "key" && key_is_name_slot(object))) {
          redact_value(member.value, blanks, part);
        } else {
          redact_member_value(member.key, member.value, blanks, part);
        }
      }
      return;
    }
    default:
      return;
  }
}

}  // namespace ostrel::core::redaction
