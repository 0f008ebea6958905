#include "ostrel/core/secret_rules.hpp"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <functional>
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
    "password"sv,     "passwd"sv,       "passwort"sv,      "passphrase"sv,   "passcode"sv,
    "pwd"sv,          "pw"sv,           "pass"sv,          "secret"sv,       "token"sv,
    "apikey"sv,       "auth"sv,         "authorization"sv, "credential"sv,   "credentials"sv,
    "cookie"sv,       "session"sv,      "sessionid"sv,     "sid"sv,          "signature"sv,
    "sig"sv,          "jwt"sv,          "bearer"sv,        "key"sv,          "privatekey"sv,
    "secretkey"sv,    "accesskey"sv,    "accesstoken"sv,   "refreshtoken"sv, "authtoken"sv,
    "idtoken"sv,      "sessiontoken"sv, "clientsecret"sv,  "apitoken"sv,     "xapikey"sv,
    "csrftoken"sv,    "xsrftoken"sv,    "jsessionid"sv,    "phpsessid"sv,    "authentication"sv,
    "cvv"sv,          "cvc"sv,          "otp"sv,           "totp"sv,         "hmac"sv,
    "senha"sv,        "contraseña"sv,   "contrasena"sv,    "otpcode"sv,      "mfacode"sv,
    "pincode"sv,      "totpcode"sv,     "smscode"sv,       "authcode"sv,     "verificationcode"sv,
    "recoverycode"sv, "backupcode"sv,   "securitycode"sv,  "secretanswer"sv, "securityanswer"sv,
    "codeverifier"sv, "motdepasse"sv,   "wachtwoord"sv,    "parolachiave"sv, "kennwort"sv,
    "hasło"sv,        "haslo"sv,        "şifre"sv,         "şi̇fre"sv,        "sifre"sv,
    "пароль"sv,       "密码"sv,         "密碼"sv,          "パスワード"sv,   "contrasenya"sv,
    "salasana"sv,     "lösenord"sv,     "losenord"sv,
};
// Two words that name one secret together ("otp_code", "security_answer"); each alone may be
// plain ("code", "answer", "security").
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kSecretPairs = {{
    {"otp"sv, "code"sv},
    {"mfa"sv, "code"sv},
    {"pin"sv, "code"sv},
    {"totp"sv, "code"sv},
    {"sms"sv, "code"sv},
    {"auth"sv, "code"sv},
    {"verification"sv, "code"sv},
    {"recovery"sv, "code"sv},
    {"backup"sv, "code"sv},
    {"security"sv, "code"sv},
    {"secret"sv, "answer"sv},
    {"security"sv, "answer"sv},
    {"authorization"sv, "code"sv},
}};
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

namespace {

// Long secret words that also end a name written as one run ("PGPASSWORD", "githubtoken",
// "appsecret"); the short ones ("pass", "key", "sid") would end plain words ("bypass", "monkey").
constexpr std::array kRunEndings = {
    "password"sv,      "passwd"sv,         "passphrase"sv, "passcode"sv,   "secret"sv,     "token"sv,
    "apikey"sv,        "privatekey"sv,     "secretkey"sv,  "accesskey"sv,  "credential"sv, "credentials"sv,
    "authorization"sv, "authentication"sv, "密码"sv,       "パスワード"sv, "пароль"sv};
// Short secret words that end a run too ("DBPASS", "mysqlpwd"), but for these plain words.
constexpr std::array kShortRunEndings = {"pass"sv, "pwd"sv};
constexpr std::array kPlainRuns = {"bypass"sv,    "compass"sv,  "encompass"sv, "overpass"sv,  "underpass"sv,
                                   "surpass"sv,   "trespass"sv, "impass"sv,    "multipass"sv, "subpass"sv,
                                   "firstpass"sv, "onepass"sv,  "repass"sv};
// Secret words that hold secrets in the plural too ("passwords", "apiKeys", "refresh_tokens");
// "tokens" alone counts things ("max_tokens").
constexpr std::array kPluralWords = {
    "password"sv,  "passwd"sv,       "passphrase"sv,  "passcode"sv,     "secret"sv,    "apikey"sv,  "privatekey"sv,
    "secretkey"sv, "accesskey"sv,    "accesstoken"sv, "refreshtoken"sv, "authtoken"sv, "idtoken"sv, "sessiontoken"sv,
    "apitoken"sv,  "clientsecret"sv, "csrftoken"sv,   "signature"sv,    "jwt"sv,       "cookie"sv};

bool is_number_word(std::string_view w) {
  if (w.starts_with('v') && w.size() > 1) w.remove_prefix(1);
  return !w.empty() && std::ranges::all_of(w, [](char c) { return c >= '0' && c <= '9'; });
}

// The secret word a word reads as: itself, its singular, or the secret word a run ends with.
std::string as_secret_word(const std::string& w) {
  if (listed(kSecretWords, w)) return w;
  if (w.size() > 1 && w.back() == 's' && listed(kPluralWords, std::string_view(w).substr(0, w.size() - 1))) {
    return w.substr(0, w.size() - 1);
  }
  for (std::string_view ending : kShortRunEndings) {
    if (w.size() > ending.size() + 1 && std::string_view(w).ends_with(ending) && !listed(kPlainRuns, w)) {
      return std::string(ending);
    }
  }
  for (std::string_view ending : kRunEndings) {
    if (w.size() > ending.size() && std::string_view(w).ends_with(ending)) return std::string(ending);
    if (listed(kPluralWords, ending) && w.size() > ending.size() + 1 && w.back() == 's' &&
        std::string_view(w).substr(0, w.size() - 1).ends_with(ending)) {
      return std::string(ending);
    }
  }
  return w;
}

}  // namespace

namespace {

// Words after the last secret word of a name that say it names a property of the secret
// rather than the secret ("password_hint", "token_type", "token_expiry", "cookie_consent").
constexpr std::array kPropertyWords = {
    "type"sv,       "types"sv,     "kind"sv,        "name"sv,        "names"sv,     "description"sv, "desc"sv,
    "scope"sv,      "scopes"sv,    "domain"sv,      "path"sv,        "url"sv,       "uri"sv,         "endpoint"sv,
    "method"sv,     "methods"sv,   "mode"sv,        "format"sv,      "algorithm"sv, "alg"sv,         "scheme"sv,
    "location"sv,   "expires"sv,   "expiry"sv,      "expiration"sv,  "expire"sv,    "expired"sv,     "exp"sv,
    "site"sv,       "samesite"sv,  "policy"sv,      "policies"sv,    "prefix"sv,    "suffix"sv,      "label"sv,
    "title"sv,      "version"sv,   "status"sv,      "state"sv,       "provider"sv,  "flow"sv,        "length"sv,
    "len"sv,        "min"sv,       "max"sv,         "rule"sv,        "rules"sv,     "pattern"sv,     "regex"sv,
    "required"sv,   "enabled"sv,   "disabled"sv,    "strength"sv,    "ttl"sv,       "lifetime"sv,    "at"sv,
    "created"sv,    "updated"sv,   "changed"sv,     "hint"sv,        "help"sv,      "message"sv,     "count"sv,
    "counts"sv,     "limit"sv,     "limits"sv,      "size"sv,        "usage"sv,     "used"sv,        "remaining"sv,
    "timeout"sv,    "duration"sv,  "age"sv,         "interval"sv,    "time"sv,      "date"sv,        "timestamp"sv,
    "field"sv,      "column"sv,    "placeholder"sv, "note"sv,        "notes"sv,     "comment"sv,     "consent"sv,
    "banner"sv,     "server"sv,    "host"sv,        "port"sv,        "realm"sv,     "issuer"sv,      "audience"sv,
    "storage"sv,    "store"sv,     "file"sv,        "filename"sv,    "dir"sv,       "directory"sv,   "source"sv,
    "manager"sv,    "generator"sv, "rotation"sv,    "style"sv,       "flag"sv,      "option"sv,      "options"sv,
    "setting"sv,    "settings"sv,  "config"sv,      "error"sv,       "errors"sv,    "valid"sv,       "validity"sv,
    "validation"sv, "strategy"sv,  "encoding"sv,    "charset"sv,     "secure"sv,    "httponly"sv,    "only"sv,
    "budget"sv,     "estimate"sv,  "cost"sv,        "rate"sv,        "user"sv,      "username"sv,    "login"sv,
    "email"sv,      "account"sv,   "lang"sv,        "language"sv,    "locale"sv,    "rounds"sv,      "iterations"sv,
    "total"sv,      "number"sv,    "num"sv,         "index"sv,       "position"sv,  "order"sv,       "enforced"sv,
    "reuse"sv,      "history"sv,   "complexity"sv,  "requirements"sv};
// Words right before the secret word that say the name counts or limits ("max_token", "min_password").
constexpr std::array kLimitWords = {"max"sv, "min"sv, "num"sv, "total"sv, "count"sv};

bool is_secret_word(const std::string& w) { return listed(kSecretWords, as_secret_word(w)); }

}  // namespace

NameStrength name_strength(std::string_view name) {
  std::vector<std::string> words = name_words(name);
  // "API_KEY_2", "token_v2", "X-Hub-Signature-256": a number or version last names which one.
  while (words.size() > 1 && is_number_word(words.back())) words.pop_back();
  // "password2", "token1": a number after the word names which one.
  for (std::string& w : words) {
    while (w.size() > 1 && w.back() >= '0' && w.back() <= '9') w.pop_back();
  }
  // "PassPhrase", "API_Key", "SECRET_KEY_BASE", "mot_de_passe": words that spell one secret word.
  for (std::size_t i = 0; i < words.size(); ++i) {
    for (std::size_t n = std::min<std::size_t>(3, words.size() - i); n >= 2; --n) {
      std::string joined;
      for (std::size_t k = i; k < i + n; ++k) joined += words[k];
      if (!listed(kSecretWords, joined) && joined.size() > 1 && joined.back() == 's' &&
          listed(kPluralWords, std::string_view(joined).substr(0, joined.size() - 1))) {
        joined.pop_back();
      }
      if (!listed(kSecretWords, joined)) continue;
      words[i] = std::move(joined);
      words.erase(words.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                  words.begin() + static_cast<std::ptrdiff_t>(i + n));
      break;
    }
  }
  // "otp_code", "security_answer": two words that name one secret.
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    const std::pair<std::string_view, std::string_view> pair{words[i], words[i + 1]};
    if (std::ranges::find(kSecretPairs, pair) == kSecretPairs.end()) continue;
    words[i] += words[i + 1];
    words.erase(words.begin() + static_cast<std::ptrdiff_t>(i) + 1);
  }
  // "keyId", "key_id": the name of a key, not the key.
  if (words.size() == 2 && words[0] == "key" && words[1] == "id") return NameStrength::Plain;
  // The last secret word; a name holding none is plain.
  std::size_t last = words.size();
  for (std::size_t i = words.size(); i-- > 0;) {
    if (is_secret_word(words[i])) {
      last = i;
      break;
    }
  }
  if (last == words.size()) return NameStrength::Plain;
  const std::string word = as_secret_word(words[last]);
  if (word == "key" && last > 0 && listed(kPlainKeyKinds, words[last - 1])) return NameStrength::Plain;
  if (last > 0 && listed(kLimitWords, words[last - 1])) return NameStrength::Plain;
  // Words after it: qualifiers keep the secret ("token_value", "password_confirmation"), a
  // property makes the name plain ("password_hint", "token_count"), any other word names
  // which secret it is ("PASSWORD_DB", "client_secret_prod", "token_github").
  for (std::size_t i = last + 1; i < words.size(); ++i) {
    if (listed(kPropertyWords, words[i])) return NameStrength::Plain;
  }
  // A bare "key" or "pass" names lookups, tickets and map pins as often as secrets: its value
  // decides, also where other words follow ("key_press", "pass_through").
  if (last == 0 && (word == "key" || word == "pass")) return NameStrength::Weak;
  return NameStrength::Secret;
}

bool is_secret_name(std::string_view name) { return name_strength(name) != NameStrength::Plain; }

bool is_secret_rule_name(std::string_view name) { return is_secret_name(name); }

namespace {

// ---------------------------------------------------------------------------------------
// Values

bool is_cookie_name(std::string_view name) {
  const std::vector<std::string> words = name_words(name);
  return !words.empty() && words.back() == "cookie";
}

// Only "{{name}}" (after a scheme word: "Bearer {{t}}") and a flow step's "${/…}" are
// resolved by the program; "$X", "${X}" and "$(…)" under a secret name are literals.
bool is_variable_reference(std::string_view v) { return is_reference_text(v); }

constexpr std::array kEnumWords = {"include"sv,  "omit"sv,     "same-origin"sv, "none"sv,   "inherit"sv, "noauth"sv,
                                   "bearer"sv,   "basic"sv,    "digest"sv,      "oauth1"sv, "oauth2"sv,  "apikey"sv,
                                   "required"sv, "optional"sv, "true"sv,        "false"sv,  "null"sv};

// A value under a secret name that is no secret.
bool is_kept_value(std::string_view v) {
  const std::string_view t = text::trim(v);
  if (t.empty() || t == kRedacted || is_variable_reference(t)) return true;
  return listed(kEnumWords, text::ascii_lower(t));
}

constexpr bool is_latin_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Letters in no word's pattern: a run of a dozen or more whose case flips as often as random
// text's does ("qXvTbRkWmZpL"; not "ArrowDown" or "ShiftControlAlt").
bool reads_as_random(std::string_view v) {
  if (v.size() < 12 || !std::ranges::all_of(v, is_latin_letter)) return false;
  std::size_t flips = 0;
  for (std::size_t i = 1; i < v.size(); ++i) {
    const bool upper = v[i] >= 'A' && v[i] <= 'Z';
    const bool was_upper = v[i - 1] >= 'A' && v[i - 1] <= 'Z';
    if (upper != was_upper) ++flips;
  }
  return flips * 10 >= v.size() * 4;
}

// A ticket's or a booking's code: a capital-letter prefix and groups of capitals and digits
// ("VIP-2024-0042", "PNR-X7Q2").
bool reads_as_ticket(std::string_view v) {
  const std::size_t dash = v.find('-');
  if (dash < 2 || dash == std::string_view::npos || dash > 6 || v.size() > 24) return false;
  if (!std::ranges::all_of(v.substr(0, dash), [](char c) { return c >= 'A' && c <= 'Z'; })) return false;
  std::size_t group = 0;
  for (char c : v.substr(dash + 1)) {
    if (c == '-') {
      if (group == 0) return false;
      group = 0;
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      ++group;
    } else {
      return false;
    }
  }
  return group > 0;
}

// A value that reads as a word, a lookup name or a file's path ("Enter", "name", "VIP pass",
// "photos/2024/a.jpg"), as the value of a weak name holds when it is no secret.
bool reads_as_plain_word(std::string_view v) {
  v = text::trim(v);
  if (v.empty() || v.size() > 40) return false;
  if (std::ranges::all_of(v, [](char c) { return is_latin_letter(c) || c == ' ' || c == '-' || c == '_' || c == '.'; }))
    return !reads_as_random(v);
  if (reads_as_ticket(v)) return true;
  // "user:42", "cache:users:7": a key of a key-value store.
  if (v.find(':') != std::string_view::npos) {
    bool parts = true;
    for (std::size_t at = 0; at <= v.size() && parts;) {
      std::size_t colon = v.find(':', at);
      if (colon == std::string_view::npos) colon = v.size();
      const std::string_view piece = v.substr(at, colon - at);
      parts = !piece.empty() &&
              (std::ranges::all_of(piece, is_latin_letter) ||
               (piece.size() <= 6 && std::ranges::all_of(piece, [](char c) { return c >= '0' && c <= '9'; })));
      at = colon + 1;
    }
    if (parts) return true;
  }
  const std::size_t slash = v.rfind('/');
  if (slash == std::string_view::npos || v.find_first_of(": \t") != std::string_view::npos) return false;
  const std::string_view leaf = v.substr(slash + 1);
  const std::size_t dot = leaf.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 >= leaf.size() || leaf.size() - dot > 6) return false;
  return std::ranges::all_of(leaf.substr(dot + 1), is_latin_letter);
}

// A value under `name` that stays: a kept value, or a plain word under a weak name (under a
// bare "key" also a short one, as keyboard keys are: "F5", "Digit1"; not in a URL's query,
// where a "key" is an API key).
bool kept_under(std::string_view name, std::string_view v, bool short_keys = true) {
  if (is_kept_value(v)) return true;
  if (name_strength(name) != NameStrength::Weak) return false;
  if (reads_as_plain_word(v)) return true;
  const std::string_view t = text::trim(v);
  return short_keys && t.size() <= 6 && text::ascii_iequals(text::trim(name), "key") &&
         std::ranges::all_of(t, [](char c) { return is_latin_letter(c) || (c >= '0' && c <= '9'); });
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
  bool xml = false;  // in XML text or an attribute: the mark written as XML text reads it
  // JSON written in the text under a secret name: the span's text redacted as a value, and
  // the names of the values it blanked.
  std::optional<std::string> replacement = std::nullopt;
  std::vector<std::string> names = {};
};

void redact_member_value(std::string_view name, json::Value& value, Blanks* blanks, std::string_view part);

// A query name as the server reads it ("api%5Fkey", "access+token").
std::string percent_decoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

// A value whose percent-decoded text holds a secret (a key block, JSON holding a password):
// it goes whole, as its encoded form cannot be blanked in part.
bool holds_encoded_secret(std::string_view value) {
  if (value.find('%') == std::string_view::npos) return false;
  json::Value decoded{percent_decoded(value)};
  Blanks found;
  redact_value(decoded, &found, {});
  return !found.empty();
}

// The mark as XML text, so that the element and its attribute parse as before.
constexpr std::string_view kXmlRedacted = "&lt;redacted&gt;";

class Scanner {
 public:
  Scanner(std::string_view text, TextKind kind) : text_(text), kind_(kind) {}

  std::vector<Span> run() {
    key_blocks();
    forms();
    assignments();
    xml_elements();
    xml_attributes();
    calls();
    shell_flags();
    encoded_values();
    markdown_rows();
    html_rows();
    path_parameters();
    pgpass_lines();
    scheme_concatenations();
    htpasswd();
    netrc();
    sql();
    return std::move(spans_);
  }

 private:
  void add(std::size_t begin, std::size_t end, std::string_view name) {
    if (end <= begin) return;
    spans_.push_back(Span{begin, end, std::string(name), xml_ || in_tag(begin)});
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
    // RFC 4716 (SSH2) key files: "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----" to its END line.
    for (std::size_t at = upper.find("---- BEGIN "); at != std::string::npos; at = upper.find("---- BEGIN ", at + 1)) {
      if (at > 0 && text_[at - 1] == '-') continue;
      const std::size_t close = upper.find("----", at + 11);
      if (close == std::string::npos) break;
      if (upper.substr(at, close - at).find("PRIVATE KEY") == std::string::npos) continue;
      std::size_t end = upper.find("---- END ", close);
      if (end == std::string::npos) {
        end = text_.size();
      } else {
        const std::size_t end_close = upper.find("----", end + 9);
        end = end_close == std::string::npos ? text_.size() : end_close + 4;
      }
      if (covered(at)) continue;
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

  // The end of a URL's authority that starts at `start`.
  std::size_t authority_end(std::size_t start) const {
    std::size_t end = start;
    while (end < text_.size()) {
      const char c = text_[end];
      if (c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '`' || c == ' ' || c == '\t' || c == '\r' ||
          c == '\n' || c == '\\' || c == '<' || c == '>')
        break;
      ++end;
    }
    return end;
  }

  // A userinfo made of references ("{{user}}:{{password}}"; in code also what a template
  // reads, "${user}:${pass}").
  bool references_only(std::string_view info) const {
    bool any = false;
    for (std::size_t at = 0; at <= info.size();) {
      std::size_t colon = info.find(':', at);
      if (colon == std::string_view::npos) colon = info.size();
      const std::string_view piece = info.substr(at, colon - at);
      if (!piece.empty()) {
        const bool template_read = kind_ == TextKind::Code && piece.starts_with("${") && piece.ends_with('}');
        if (!is_variable_reference(piece) && !template_read) return false;
        any = true;
      }
      at = colon + 1;
    }
    return any;
  }

  // "user:<redacted>", "user:": a userinfo whose password was blanked already, or is empty.
  static bool password_blanked(std::string_view info) {
    const std::size_t colon = info.find(':');
    if (colon == std::string_view::npos || (info.substr(colon + 1) != kRedacted && colon + 1 != info.size()))
      return false;
    // A user that reads as a credential ("TOKEN:x-oauth-basic@") is one itself.
    return !looks_like_credential(info.substr(0, colon));
  }

  // Tokens that stand in a URL's path: Slack and Discord webhooks, Telegram bots.
  void path_tokens() {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kPaths = {{
        {"hooks.slack.com/services/", "webhook token"},
        {"discord.com/api/webhooks/", "webhook token"},
        {"discordapp.com/api/webhooks/", "webhook token"},
        {"api.telegram.org/bot", "bot token"},
    }};
    // "/bot123456789:AA…": a bot's token in the path, on any host (a self-hosted bot API too).
    for (std::size_t at = text_.find("/bot"); at != std::string_view::npos; at = text_.find("/bot", at + 1)) {
      const std::size_t b = at + 4;
      std::size_t digits = b;
      while (digits < text_.size() && text_[digits] >= '0' && text_[digits] <= '9') ++digits;
      if (digits - b < 6 || digits >= text_.size() || text_[digits] != ':') continue;
      std::size_t e = digits + 1;
      while (e < text_.size() && (is_word_char(text_[e]) || text_[e] == '-')) ++e;
      if (e - digits - 1 < 20 || covered(b)) continue;
      add(b, e, "bot token");
    }
    for (const auto& [path, label] : kPaths) {
      for (std::size_t at = text_.find(path); at != std::string_view::npos; at = text_.find(path, at + 1)) {
        const std::size_t b = at + path.size();
        std::size_t e = b;
        const bool bot = label == "bot token";
        while (e < text_.size() &&
               (is_word_char(text_[e]) || text_[e] == '-' || text_[e] == ':' || (!bot && text_[e] == '/')))
          ++e;
        if (e - b < 8 || is_reference_text(text_.substr(b, e - b)) || covered(b)) continue;
        add(b, e, label);
      }
    }
    // "%3A%2F%2Fuser%3Apw%40host": a URL written percent-encoded inside another.
    const std::string lower = text::ascii_lower(text_);
    for (std::size_t at = lower.find("%3a%2f%2f"); at != std::string::npos; at = lower.find("%3a%2f%2f", at + 1)) {
      const std::size_t start = at + 9;
      std::size_t end = start;
      while (end < text_.size() && (is_word_char(text_[end]) || text_[end] == '%' || text_[end] == '-' ||
                                    text_[end] == '.' || text_[end] == '~' || text_[end] == '+'))
        ++end;
      const std::string_view authority = std::string_view(lower).substr(start, end - start);
      const std::size_t slash = authority.find("%2f");
      const std::size_t at_sign = authority.substr(0, slash).rfind("%40");
      if (at_sign == std::string_view::npos || at_sign == 0) continue;
      add(start, start + at_sign, "url userinfo");
    }
  }

  // Userinfo of URLs, scheme credentials, JWTs and well-known key prefixes.
  void forms() {
    path_tokens();
    // "//user:pw@host" without a scheme.
    for (std::size_t at = text_.find("//"); at != std::string_view::npos; at = text_.find("//", at + 2)) {
      if (at > 0 && !(text_[at - 1] == ' ' || text_[at - 1] == '"' || text_[at - 1] == '\'' || text_[at - 1] == '=' ||
                      text_[at - 1] == '(' || text_[at - 1] == '\n' || text_[at - 1] == '\t'))
        continue;
      const std::size_t start = at + 2;
      const std::size_t end = authority_end(start);
      const std::size_t at_sign = text_.rfind('@', end == 0 ? 0 : end - 1);
      if (at_sign == std::string_view::npos || at_sign <= start || at_sign + 1 >= end) continue;
      const std::string_view info = text_.substr(start, at_sign - start);
      if (info.find(':') == std::string_view::npos || info == kRedacted || password_blanked(info) ||
          references_only(info))
        continue;
      add(start, at_sign, "url userinfo");
    }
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
      if (info == kRedacted || password_blanked(info) || is_reference_text(info) || references_only(info)) continue;
      // A user without a password ("git+ssh://git@host", "postgresql://app@db") names an
      // account; over HTTP a lone userinfo is how a token is written ("https://TOKEN@host").
      const std::string scheme = text::ascii_lower(text_.substr(s, at - s));
      const bool web = scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss";
      if (!web && info.find(':') == std::string_view::npos && info.size() < 32) continue;
      add(start, userinfo_end, "url userinfo");
    }
    for (std::size_t at = 0; at < text_.size(); ++at) {
      if (!boundary_before(at)) continue;
      const char c = text_[at];
      // Every form below starts with an ASCII letter.
      if (!is_latin_letter(c)) continue;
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
      static constexpr std::array kPrefixes = {"sk_live_"sv,    "sk_test_"sv,
                                               "rk_live_"sv,    "rk_test_"sv,
                                               "whsec_"sv,      "ghp_"sv,
                                               "gho_"sv,        "ghu_"sv,
                                               "ghs_"sv,        "ghr_"sv,
                                               "github_pat_"sv, "glpat-"sv,
                                               "glrt-"sv,       "gldt-"sv,
                                               "xoxb-"sv,       "xoxp-"sv,
                                               "xoxa-"sv,       "xoxr-"sv,
                                               "xoxs-"sv,       "xapp-"sv,
                                               "npm_"sv,        "sk-ant-"sv,
                                               "sk-proj-"sv,    "AIza"sv,
                                               "SG."sv,         "shpat_"sv,
                                               "shpss_"sv,      "shpca_"sv,
                                               "shppa_"sv,      "hf_"sv,
                                               "dop_v1_"sv,     "ya29."sv,
                                               "pypi-"sv,       "AGE-SECRET-KEY-"sv,
                                               "sq0atp-"sv,     "sq0csp-"sv};
      for (std::string_view prefix : kPrefixes) {
        if (!text_.substr(at).starts_with(prefix)) continue;
        std::size_t end = at + prefix.size();
        // Some keys are written in parts joined by dots ("SG.<id>.<secret>", "ya29.<…>").
        const bool dotted = prefix.ends_with('.');
        while (end < text_.size() &&
               (is_word_char(text_[end]) || text_[end] == '-' ||
                (dotted && text_[end] == '.' && end + 1 < text_.size() && is_word_char(text_[end + 1]))))
          ++end;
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

  // The name written just before `op` (spaces, a closing quote, a closing bracket, its
  // percent-encoded form and leading dashes skipped: "user[password]=", "user%5Bpassword%5D=",
  // headers['X-Api-Key'] =); empty when there is none.
  std::string_view name_before(std::size_t op, std::size_t* name_begin = nullptr) const {
    std::size_t e = op;
    while (e > 0 && (text_[e - 1] == ' ' || text_[e - 1] == '\t')) --e;
    bool bracket = false;
    if (e > 0 && text_[e - 1] == ']') {
      --e;
      bracket = true;
    } else if (e >= 3 && text::ascii_iequals(text_.substr(e - 3, 3), "%5D")) {
      e -= 3;
      bracket = true;
    }
    if (e > 0 && (text_[e - 1] == '"' || text_[e - 1] == '\'')) --e;
    if (e > 0 && text_[e - 1] == '\\') --e;  // JSON text inside a string: \"name\"
    std::size_t b = e;
    while (b > 0 && is_name_char(text_[b - 1])) --b;
    std::string_view name = text_.substr(b, e - b);
    if (bracket && b > 0 && text_[b - 1] == '%' && (name.starts_with("5B") || name.starts_with("5b"))) {
      name.remove_prefix(2);
      b += 2;
    }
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
    if (kept_under(name, inside) || covered(lit.first)) return;
    // A template that reads a value (`Bearer ${token}`) is code, not a secret.
    if (lit.first > 0 && text_[lit.first - 1] == '`' && inside.find("${") != std::string_view::npos) return;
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
    static constexpr std::array kLeads = {"this."sv, "pm."sv,     "process."sv,  "os."sv,    "self."sv,
                                          "env."sv,  "config."sv, "settings."sv, "await "sv, "new "sv};
    static constexpr std::array kWords = {"await"sv, "new"sv, "undefined"sv, "function"sv, "async"sv, "typeof"sv};
    return v.find('(') != std::string_view::npos || v.find('+') != std::string_view::npos ||
           v.find("['") != std::string_view::npos || v.find("[\"") != std::string_view::npos ||
           std::ranges::any_of(kLeads, [&](std::string_view lead) { return v.starts_with(lead); }) || listed(kWords, v);
  }

  // Prose before a secret's name ("the token: expires…", "your password: …").
  bool after_article(std::size_t name_begin) const {
    static constexpr std::array kArticles = {"the"sv,   "a"sv,    "an"sv,   "your"sv, "my"sv,  "our"sv,
                                             "their"sv, "this"sv, "that"sv, "its"sv,  "his"sv, "her"sv};
    std::size_t e = name_begin;
    if (e == 0 || text_[e - 1] != ' ') return false;
    while (e > 0 && text_[e - 1] == ' ') --e;
    std::size_t b = e;
    while (b > 0 && is_latin_letter(text_[b - 1])) --b;
    return b < e && listed(kArticles, text::ascii_lower(text_.substr(b, e - b)));
  }

  // GraphQL's "$apiKey: String = …" (also "String!", "[String]"): the variable whose default
  // the '=' at `op` gives, without its '$'.
  std::optional<std::string_view> graphql_variable(std::size_t op) const {
    std::size_t e = op;
    auto skip_spaces = [&] {
      while (e > 0 && (text_[e - 1] == ' ' || text_[e - 1] == '\t')) --e;
    };
    skip_spaces();
    while (e > 0 && (text_[e - 1] == '!' || text_[e - 1] == ']')) --e;
    std::size_t b = e;
    while (b > 0 && is_word_char(text_[b - 1])) --b;
    if (b == e) return std::nullopt;
    e = b;
    if (e > 0 && text_[e - 1] == '[') --e;
    skip_spaces();
    if (e == 0 || text_[e - 1] != ':') return std::nullopt;
    --e;
    skip_spaces();
    b = e;
    while (b > 0 && is_word_char(text_[b - 1])) --b;
    if (b == e || b == 0 || text_[b - 1] != '$') return std::nullopt;
    return text_.substr(b, e - b);
  }

  // "|", ">-", "|+2": a YAML block scalar's header, whose value is the lines below it.
  bool block_indicator_at(std::size_t v) const {
    if (v >= text_.size() || (text_[v] != '|' && text_[v] != '>')) return false;
    std::size_t e = v + 1;
    while (e < text_.size() && (text_[e] == '+' || text_[e] == '-' || (text_[e] >= '1' && text_[e] <= '9'))) ++e;
    while (e < text_.size() && (text_[e] == ' ' || text_[e] == '\t')) ++e;
    return e >= line_end(v) || text_[e] == '#';
  }

  std::size_t indent_of(std::size_t line) const {
    std::size_t e = line;
    while (e < text_.size() && text_[e] == ' ') ++e;
    return e - line;
  }

  // The lines of a YAML block scalar below the key at `key`: each line's text blanked where it
  // stands, its indent and the block's header kept, so the document reads the same.
  void yaml_block(std::size_t key, std::string_view name) {
    const std::size_t key_indent = indent_of(line_start(key));
    std::size_t at = text_.find('\n', key);
    while (at != std::string_view::npos && at + 1 < text_.size()) {
      const std::size_t line = at + 1;
      const std::size_t end = line_end(line);
      const std::size_t indent = indent_of(line);
      if (line + indent < end && indent <= key_indent) break;
      if (line + indent < end && !covered(line + indent)) add(line + indent, end, name);
      at = text_.find('\n', line);
    }
  }

  // A quoted value that runs over several lines (.env: KEY="line one\nline two"): the span of
  // its inside, or nothing.
  std::optional<std::pair<std::size_t, std::size_t>> long_literal_at(std::size_t at) const {
    if (at >= text_.size() || (text_[at] != '"' && text_[at] != '\'' && text_[at] != '`')) return std::nullopt;
    const char q = text_[at];
    for (std::size_t e = at + 1; e < text_.size() && e - at < 65536; ++e) {
      if (text_[e] == '\\' && q != '\'') {
        ++e;
      } else if (text_[e] == q) {
        return std::pair{at + 1, e};
      }
    }
    return std::nullopt;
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
    std::string_view name = name_before(op, &name_begin);
    // GraphQL: the ':' after "$name" gives its type, a '=' after the type its default.
    if (c == ':' && name.starts_with('$')) return;
    const std::optional<std::string_view> variable = c == '=' ? graphql_variable(op) : std::nullopt;
    if (variable) name = *variable;
    if (name.empty()) return;
    // A row's "value" is secret when the row's name slot names a secret.
    if (!variable && text::ascii_iequals(name, "value")) {
      row_value(op, name_begin);
      return;
    }
    // "Api Key: S", "- Secret Key Base: S": a name of a few words at the line's start.
    if (c == ':' && kind_ == TextKind::Plain && !after_article(name_begin)) {
      std::size_t b = line_start(name_begin);
      while (b < name_begin && (text_[b] == ' ' || text_[b] == '\t' || text_[b] == '-')) ++b;
      const std::string_view phrase = text::trim(text_.substr(b, op - b));
      // A label, not prose: each word capitalised ("Api Key", "SECRET KEY"), or two words at most.
      bool capitalised = true;
      for (std::size_t w = 0; w < phrase.size();) {
        if (!(phrase[w] >= 'A' && phrase[w] <= 'Z')) capitalised = false;
        const std::size_t space = phrase.find(' ', w);
        w = space == std::string_view::npos ? phrase.size() : space + 1;
      }
      const auto spaces = std::ranges::count(phrase, ' ');
      if (b < name_begin && spaces <= 3 && (capitalised || spaces <= 1) &&
          std::ranges::all_of(phrase, [](char x) { return is_word_char(x) || x == ' ' || x == '-'; }) &&
          name_strength(phrase) == NameStrength::Secret) {
        name = phrase;
        name_begin = b;
      }
    }
    if (!is_secret_name(name)) return;
    std::size_t v = op + 1;
    const bool spaced = v < text_.size() && (text_[v] == ' ' || text_[v] == '\t');
    while (v < text_.size() && (text_[v] == ' ' || text_[v] == '\t')) ++v;
    const bool at_line_start =
        text::trim(text_.substr(line_start(name_begin), name_begin - line_start(name_begin))).empty();
    // In text, a bare "key" is the name slot of a row ({key: "X-Api-Key"}, <add key="…">); a
    // variable (const key = '…', KEY=…) holds one.
    if (text::ascii_iequals(name, "key") &&
        (c == ':' || !(kind_ == TextKind::Code || at_line_start || declared(name_begin)))) {
      return;
    }
    // TOML's multi-line strings: password = """…""" and '''…'''.
    if (c == '=' && (text_.substr(v).starts_with("\"\"\"") || text_.substr(v).starts_with("'''"))) {
      const std::size_t close = text_.find(text_.substr(v, 3), v + 3);
      if (close != std::string_view::npos && !covered(v)) {
        std::size_t b = v + 3;
        // A newline right after the opening quotes is no part of the value.
        if (b < close && text_[b] == '\n') ++b;
        if (b < close && !kept_under(name, text_.substr(b, close - b))) add(b, close, name);
      }
      return;
    }
    if (auto lit = literal_at(v)) {
      // In an attribute of an XML or HTML tag (<Connection password="…"/>) the mark is
      // written as XML text (see add).
      blank_literal(*lit, name);
      return;
    }
    if (kind_ == TextKind::Code || variable) return;
    // Code in a text ("let token = await f()"): only a literal, as in a script.
    if (c == '=' && spaced && declared(name_begin)) return;
    if (c == ':' && !at_line_start && after_article(name_begin)) return;
    if (c == ':' && at_line_start && block_indicator_at(v)) {
      yaml_block(name_begin, name);
      return;
    }
    if (c == ':' && at_line_start && v >= line_end(v)) {
      // "api_tokens:" followed by a YAML list: each item is one.
      yaml_list(name_begin, name);
      return;
    }
    // "password: *pw": the value stands at the anchor "&pw" the alias names.
    if (c == ':' && at_line_start && text_[v] == '*' && yaml_anchor(v, name)) return;
    if (c == '=' && at_line_start) {
      if (auto lit = long_literal_at(v)) {
        if (!kept_under(name, text_.substr(lit->first, lit->second - lit->first)) && !covered(lit->first))
          add(lit->first, lit->second, name);
        return;
      }
    }
    std::size_t end = v;
    if ((c == ':' || spaced) && at_line_start) {
      // "password: S" (YAML, headers) and "password = S" (INI): the rest of the line.
      end = line_end(v);
      while (end > v && (text_[end - 1] == ' ' || text_[end - 1] == '\t')) --end;
    } else if (text_.substr(v).starts_with("${") || text_.substr(v).starts_with("$(")) {
      // A shell expansion, read to its close ("token=${TOKEN}").
      const std::size_t close = text_.find(text_[v + 1] == '{' ? '}' : ')', v);
      end = close == std::string_view::npos ? line_end(v) : close + 1;
    } else {
      // "Authorization: Bearer x" inline: the credential after the scheme word is the value.
      end = v + scheme_word_length(text_.substr(v, 20));
      while (end < text_.size() && std::string_view(" \t\r\n&;,)]}\"'<>").find(text_[end]) == std::string_view::npos)
        ++end;
    }
    const std::string_view value = text_.substr(v, end - v);
    if (value.empty() || kept_under(name, value) || looks_like_code(value) || covered(v)) return;
    if (value.starts_with('{') || value.starts_with('[')) {
      json_at(v, name);
      return;
    }
    // A short number of JSON written as text ("token": 0) is no secret, as in a JSON value.
    if (quoted_name(op) && value.size() < 6 &&
        std::ranges::all_of(value, [](char x) { return x >= '0' && x <= '9'; })) {
      return;
    }
    // A placeholder of SQL or a template ("?", ":1") holds no letter or digit worth hiding.
    if (std::ranges::none_of(value, [](char x) { return is_word_char(x); })) return;
    // A link after a secret's name in prose ("reset your password: https://…") is no secret;
    // its own userinfo and query are read by their form.
    if (c == ':' && !at_line_start && reads_as_url(value)) return;
    if (is_cookie_name(name)) {
      blank_cookie_text(v, end, name);
      return;
    }
    add(v + scheme_word_length(value), end, name);
  }

  // The items of a YAML block list below the key at `key` ("- S", "- 'S'"), each blanked.
  void yaml_list(std::size_t key, std::string_view name) {
    const std::size_t key_indent = indent_of(line_start(key));
    std::size_t at = text_.find('\n', key);
    while (at != std::string_view::npos && at + 1 < text_.size()) {
      const std::size_t line = at + 1;
      const std::size_t end = line_end(line);
      const std::size_t indent = indent_of(line);
      if (line + indent >= end) {  // a blank line
        at = text_.find('\n', line);
        continue;
      }
      // A list may stand at the key's own column ("key:\n- a").
      if (indent < key_indent || text_[line + indent] != '-' ||
          (line + indent + 1 < end && text_[line + indent + 1] != ' ')) {
        break;
      }
      std::size_t v = line + indent + 1;
      while (v < end && text_[v] == ' ') ++v;
      if (auto lit = literal_at(v); lit && lit->second < end) {
        blank_literal(*lit, name);
      } else {
        std::size_t e = end;
        while (e > v && (text_[e - 1] == ' ' || text_[e - 1] == '\t')) --e;
        const std::string_view value = text_.substr(v, e - v);
        // An item that is a mapping ("- name: x") is read by its own names.
        const bool mapping = value.find(": ") != std::string_view::npos || value.ends_with(':');
        if (!value.empty() && !mapping && !kept_under(name, value) && !covered(v)) add(v, e, name);
      }
      at = text_.find('\n', line);
    }
  }

  // "password: *pw": blanks the value at the anchor "&pw" the alias names (the alias stays: it
  // holds no secret of its own); false when the text holds no such anchor.
  bool yaml_anchor(std::size_t alias, std::string_view name) {
    std::size_t e = alias + 1;
    while (e < text_.size() && (is_name_char(text_[e]) || text_[e] == '.')) ++e;
    if (e == alias + 1) return false;
    const std::string anchor = "&" + std::string(text_.substr(alias + 1, e - alias - 1));
    bool found = false;
    for (std::size_t at = text_.find(anchor); at != std::string_view::npos; at = text_.find(anchor, at + 1)) {
      const std::size_t after = at + anchor.size();
      if (after < text_.size() && std::string_view(" \t\r\n").find(text_[after]) == std::string_view::npos) continue;
      found = true;
      std::size_t v = after;
      while (v < text_.size() && (text_[v] == ' ' || text_[v] == '\t')) ++v;
      if (auto lit = literal_at(v)) {
        blank_literal(*lit, name);
      } else if (block_indicator_at(v)) {
        yaml_block(at, name);
      } else {
        std::size_t end = line_end(v);
        while (end > v && (text_[end - 1] == ' ' || text_[end - 1] == '\t')) --end;
        const std::string_view value = text_.substr(v, end - v);
        if (!value.empty() && !kept_under(name, value) && !covered(v)) add(v, end, name);
      }
    }
    return found;
  }

  // `at` stands inside a start tag: after "<name" with no '>' between, on its line.
  bool in_tag(std::size_t at) const {
    const std::size_t b = line_start(at);
    for (std::size_t p = at; p > b; --p) {
      const char ch = text_[p - 1];
      if (ch == '>') return false;
      if (ch == '<') return p < text_.size() && (is_latin_letter(text_[p]) || text_[p] == '_');
    }
    return false;
  }

  // The name before `op` ends with a quote ("token": 0).
  bool quoted_name(std::size_t op) const {
    std::size_t e = op;
    while (e > 0 && (text_[e - 1] == ' ' || text_[e - 1] == '\t')) --e;
    return e > 0 && (text_[e - 1] == '"' || text_[e - 1] == '\'');
  }

  // "const ", "let ", "var ", "export " right before `at`: a variable declared there.
  bool declared(std::size_t at) const {
    const std::string_view before = text_.substr(line_start(at), at - line_start(at));
    for (std::string_view word : {"const "sv, "let "sv, "var "sv, "export "sv}) {
      if (before.ends_with(word) &&
          (before.size() == word.size() || !is_name_char(before[before.size() - word.size() - 1])))
        return true;
    }
    return false;
  }

  // The end of the JSON object or array that starts at `at` (quotes read), or npos.
  std::size_t json_end(std::size_t at) const {
    int depth = 0;
    for (std::size_t e = at; e < text_.size(); ++e) {
      const char ch = text_[e];
      if (ch == '"') {
        for (++e; e < text_.size() && text_[e] != '"'; ++e) {
          if (text_[e] == '\\') ++e;
        }
      } else if (ch == '{' || ch == '[') {
        ++depth;
      } else if (ch == '}' || ch == ']') {
        if (--depth == 0) return e + 1;
      }
    }
    return std::string_view::npos;
  }

  // JSON written under a secret name in the text ("passwords": ["…"]): redacted as a value.
  void json_at(std::size_t v, std::string_view name) {
    const std::size_t e = json_end(v);
    if (e == std::string_view::npos || covered(v)) return;
    auto parsed = json::parse(text_.substr(v, e - v));
    if (!parsed) return;
    json::Value copy = *parsed;
    Blanks local;
    redact_member_value(name, copy, &local, {});
    if (local.empty()) return;
    Span span{v, e, local.front().name, false, json::to_string(copy), {}};
    for (std::size_t i = 1; i < local.size(); ++i) span.names.push_back(std::move(local[i].name));
    spans_.push_back(std::move(span));
  }

  static bool reads_as_url(std::string_view v) {
    const std::size_t sep = v.find("://");
    return sep != std::string_view::npos && sep > 0 &&
           std::ranges::all_of(v.substr(0, sep), [](char x) { return is_latin_letter(x) || x == '+'; });
  }

  // `value: "…"` of a row written as text ({"key": "X-Api-Key", "value": "…"}): the literal is
  // blanked when the row's "key" or "name" literal, before it in the same braces, is a secret name.
  void row_value(std::size_t op, std::size_t name_begin) {
    const std::size_t brace = text_.rfind('{', name_begin);
    if (brace == std::string_view::npos ||
        text_.substr(brace, name_begin - brace).find('}') != std::string_view::npos) {
      yaml_row_value(op, name_begin);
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

  // A row of a YAML list ("- name: DB_PASSWORD" then "  value: S", as Kubernetes writes its
  // env): the value blanked when the row's name or key, above it at the same column, is secret.
  void yaml_row_value(std::size_t op, std::size_t name_begin) {
    if (kind_ == TextKind::Code) return;
    const std::size_t line = line_start(name_begin);
    const std::string_view lead = text_.substr(line, name_begin - line);
    if (!std::ranges::all_of(lead, [](char x) { return x == ' ' || x == '-'; })) return;
    const std::size_t column = name_begin - line;
    bool item_start = lead.find('-') != std::string_view::npos;
    std::size_t above = line;
    for (int n = 0; n < 16 && above > 0 && !item_start; ++n) {
      const std::size_t pl = line_start(above - 1);
      const std::string_view row = text_.substr(pl, line_end(pl) - pl);
      std::size_t k = 0;
      while (k < row.size() && (row[k] == ' ' || row[k] == '-')) ++k;
      item_start = row.substr(0, k).find('-') != std::string_view::npos;
      if (k < column && !item_start) return;
      if (k == column) {
        for (std::string_view slot : {"name:"sv, "key:"sv}) {
          if (!row.substr(k).starts_with(slot)) continue;
          std::string_view slot_value = text::trim(row.substr(k + slot.size()));
          if (slot_value.size() >= 2 && (slot_value.front() == '"' || slot_value.front() == '\'') &&
              slot_value.back() == slot_value.front()) {
            slot_value = slot_value.substr(1, slot_value.size() - 2);
          }
          if (is_secret_name(slot_value)) blank_line_value(op, slot_value);
          return;
        }
      }
      above = pl;
    }
  }

  // The value after `op` to the end of its line (a literal's inside when quoted).
  void blank_line_value(std::size_t op, std::string_view name) {
    std::size_t v = op + 1;
    while (v < text_.size() && (text_[v] == ' ' || text_[v] == '\t')) ++v;
    if (auto lit = literal_at(v)) {
      blank_literal(*lit, name);
      return;
    }
    if (block_indicator_at(v)) {
      yaml_block(v, name);
      return;
    }
    std::size_t end = line_end(v);
    while (end > v && (text_[end - 1] == ' ' || text_[end - 1] == '\t')) --end;
    const std::string_view value = text_.substr(v, end - v);
    if (value.empty() || kept_under(name, value) || covered(v)) return;
    add(v, end, name);
  }

  void assignments() {
    for (std::size_t at = 0; at < text_.size(); ++at) {
      if ((text_[at] == '=' || text_[at] == ':') && !covered(at)) assignment(at);
    }
  }

  // Where the text of an element starting at `at` ends: the next '<', a CDATA section read
  // whole.
  std::size_t content_end(std::size_t at) const {
    if (text_.substr(at).starts_with("<![CDATA[")) {
      const std::size_t end = text_.find("]]>", at);
      return end == std::string_view::npos ? end : text_.find('<', end);
    }
    return text_.find('<', at);
  }

  // <add key="ApiKey" value="…"/>, <property name="password">…</property>,
  // <entry key="password" value="…"/>, <input type="password" name="pw" value="…">: an element
  // named by its attribute; its "value" attribute, else its text, blanked.
  void xml_attributes() {
    for (std::size_t at = text_.find('<'); at != std::string_view::npos; at = text_.find('<', at + 1)) {
      std::size_t e = at + 1;
      while (e < text_.size() && (is_name_char(text_[e]) || text_[e] == ':')) ++e;
      if (e == at + 1) continue;
      std::optional<std::string> named;
      std::optional<std::pair<std::size_t, std::size_t>> value;
      std::size_t p = e;
      while (p < text_.size() && text_[p] != '>' && text_[p] != '<') {
        while (p < text_.size() && (text_[p] == ' ' || text_[p] == '\t' || text_[p] == '\r' || text_[p] == '\n')) ++p;
        std::size_t n = p;
        while (n < text_.size() && (is_name_char(text_[n]) || text_[n] == ':')) ++n;
        if (n == p) break;
        const std::string_view attr = text_.substr(p, n - p);
        std::size_t q = n;
        while (q < text_.size() && text_[q] == ' ') ++q;
        if (q >= text_.size() || text_[q] != '=') {
          p = n;
          continue;
        }
        ++q;
        while (q < text_.size() && text_[q] == ' ') ++q;
        const auto lit = literal_at(q);
        if (!lit) break;
        const std::string_view inside = text_.substr(lit->first, lit->second - lit->first);
        if (text::ascii_iequals(attr, "value")) {
          value = lit;
        } else if ((text::ascii_iequals(attr, "key") || text::ascii_iequals(attr, "name")) && is_secret_name(inside)) {
          named = std::string(inside);
        } else if (text::ascii_iequals(attr, "type") && text::ascii_iequals(inside, "password")) {
          named = "password";
        }
        p = lit->second + 1;
      }
      const bool self_closing = p + 1 < text_.size() && text_[p] == '/' && text_[p + 1] == '>';
      if (self_closing) ++p;
      if (!named || p >= text_.size() || text_[p] != '>') continue;
      if (value) {
        xml_ = true;
        blank_literal(*value, *named);
        xml_ = false;
        continue;
      }
      if (self_closing) continue;
      const std::size_t close = content_end(p + 1);
      if (close == std::string_view::npos || !text_.substr(close).starts_with("</")) continue;
      std::size_t vb = p + 1;
      std::size_t ve = close;
      std::string_view inner = text_.substr(vb, ve - vb);
      const bool cdata = inner.starts_with("<![CDATA[") && inner.ends_with("]]>");
      if (cdata) {
        vb += 9;
        ve -= 3;
        inner = text_.substr(vb, ve - vb);
      }
      if (kept_under(*named, inner) || covered(vb) || text::trim(inner).empty()) continue;
      xml_ = !cdata;
      add(vb, ve, *named);
      xml_ = false;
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
      const std::size_t close = content_end(open_end + 1);
      if (close == std::string_view::npos || !text_.substr(close).starts_with("</")) continue;
      if (!text_.substr(close + 2).starts_with(qname)) continue;
      std::size_t vb = open_end + 1;
      std::size_t ve = close;
      std::string_view value = text_.substr(vb, ve - vb);
      // Inside CDATA the mark is written as it is; XML text elsewhere.
      const bool cdata = value.starts_with("<![CDATA[") && value.ends_with("]]>");
      if (cdata) {
        vb += 9;
        ve -= 3;
        value = text_.substr(vb, ve - vb);
      }
      if (kept_under(local, value) || covered(vb)) continue;
      xml_ = !cdata;
      add(vb, ve, local);
      xml_ = false;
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
      auto lit = literal_at(second);
      // pm.environment.set("token", "line one
      // line two"): a literal that runs over lines.
      if (!lit) lit = long_literal_at(second);
      if (lit) {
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
  enum Programs : std::size_t { kUserFlag, kMysql, kSshpass, kLogin, kRedis, kLdap, kProgramLists };

  // Whether the line of `at` names one of the programs of `list` as a word; each line is
  // looked at once per list.
  bool line_names(std::size_t at, Programs list) {
    static const std::array<std::vector<std::string_view>, kProgramLists> kWords = {{
        {"curl", "wget", "http", "mysql", "mariadb", "psql"},
        {"mysql", "mariadb", "mysqldump", "mysqladmin", "mysqlimport"},
        {"sshpass"},
        {"login"},
        {"redis-cli"},
        {"ldapsearch", "ldapadd", "ldapmodify", "ldapdelete", "ldapmodrdn", "ldapwhoami", "ldappasswd", "ldapcompare",
         "ldapexop"},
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
      // "-p=S": the value joined by '='.
      const bool joined = at + 2 < text_.size() && text_[at + 2] == '=';
      const std::size_t value_at = at + (joined ? 3 : 2);
      if (flag == 'u' && line_names(at, kUserFlag)) {
        // "-u user:pw" and "-uuser:pw".
        user_argument(argument_at(value_at));
      } else if (flag == 'a' && alone && line_names(at, kRedis)) {
        blank_argument(argument_at(at + 2), "password");
      } else if (flag == 'w' && (alone || joined) && line_names(at, kLdap)) {
        blank_argument(argument_at(value_at), "password");
      } else if (flag == 'p') {
        if (!alone && line_names(at, kMysql)) {
          blank_argument(argument_at(value_at), "password");
        } else if (line_names(at, kSshpass) || ((alone || joined) && line_names(at, kLogin))) {
          blank_argument(argument_at(value_at), "password");
        }
      }
    }
  }

  // "name=%7B%22password%22…" (a query or form value): the value whose decoded text holds a
  // secret.
  void encoded_values() {
    for (std::size_t at = text_.find('='); at != std::string_view::npos; at = text_.find('=', at + 1)) {
      std::size_t e = at + 1;
      bool encoded = false;
      while (e < text_.size() &&
             (is_word_char(text_[e]) || std::string_view("%.~+-").find(text_[e]) != std::string_view::npos)) {
        encoded = encoded || text_[e] == '%';
        ++e;
      }
      // A value whose parts other forms blanked already (an encoded URL's userinfo) keeps the rest.
      const bool blanked_inside =
          std::ranges::any_of(spans_, [&](const Span& s) { return s.begin < e && s.end > at + 1; });
      if (!encoded || blanked_inside || !holds_encoded_secret(text_.substr(at + 1, e - at - 1))) continue;
      add(at + 1, e, "encoded value");
      at = e - 1;
    }
  }

  // The cells of a Markdown table row ("| password | S |"), trimmed, as spans.
  std::vector<std::pair<std::size_t, std::size_t>> table_cells(std::size_t line) const {
    std::vector<std::pair<std::size_t, std::size_t>> cells;
    const std::size_t end = line_end(line);
    std::size_t at = line + indent_of(line);
    if (at >= end || text_[at] != '|') return cells;
    for (++at; at < end;) {
      std::size_t bar = at;
      while (bar < end && text_[bar] != '|') bar += text_[bar] == '\\' ? 2 : 1;
      if (bar >= end) break;  // the text after the last bar is no cell
      std::size_t b = at;
      std::size_t e = bar;
      while (b < e && (text_[b] == ' ' || text_[b] == '\t')) ++b;
      while (e > b && (text_[e - 1] == ' ' || text_[e - 1] == '\t')) --e;
      cells.emplace_back(b, e);
      at = bar + 1;
    }
    return cells;
  }

  bool separator_row(std::size_t line) const {
    const auto cells = table_cells(line);
    return !cells.empty() && std::ranges::all_of(cells, [&](const auto& cell) {
      const std::string_view c = text_.substr(cell.first, cell.second - cell.first);
      return c.find('-') != std::string_view::npos &&
             std::ranges::all_of(c, [](char x) { return x == '-' || x == ':' || x == ' '; });
    });
  }

  // Markdown tables: a row that names a secret in one cell gives its value in the next
  // ("| password | S |"); under a header row, a column named by a secret holds one in each row.
  void markdown_rows() {
    if (kind_ == TextKind::Code || text_.find('|') == std::string_view::npos) return;
    std::vector<bool> secret_columns;
    for (std::size_t line = 0; line < text_.size();) {
      const std::size_t end = line_end(line);
      const std::size_t next = text_.find('\n', end);
      const std::size_t next_line = next == std::string_view::npos ? text_.size() : next + 1;
      const auto cells = table_cells(line);
      if (cells.empty()) {
        secret_columns.clear();
      } else if (next_line < text_.size() && separator_row(next_line)) {
        secret_columns.clear();
        for (const auto& [b, e] : cells) secret_columns.push_back(is_secret_name(text_.substr(b, e - b)));
      } else if (!separator_row(line)) {
        for (std::size_t i = 0; i < cells.size(); ++i) {
          const auto [b, e] = cells[i];
          const std::string_view cell = text_.substr(b, e - b);
          if (i < secret_columns.size() && secret_columns[i]) {
            if (!cell.empty() && !is_kept_value(cell) && !covered(b)) add(b, e, "table cell");
            continue;
          }
          if (i + 1 < cells.size() && !cell.empty() && is_secret_name(cell)) {
            const auto [vb, ve] = cells[i + 1];
            const std::string_view value = text_.substr(vb, ve - vb);
            if (!value.empty() && !kept_under(cell, value) && !covered(vb)) add(vb, ve, cell);
            ++i;
          }
        }
      }
      line = next_line;
    }
  }

  // 'Bearer ' + 'literal' and `Basic ${btoa('user:pw')}`: a credential written beside its
  // scheme word in code.
  void scheme_concatenations() {
    for (std::size_t at = 0; at < text_.size(); ++at) {
      const char q = text_[at];
      if (q != '"' && q != '\'' && q != '`') continue;
      const auto lit = literal_at(at);
      if (!lit) continue;
      const std::string_view inside = text::trim(text_.substr(lit->first, lit->second - lit->first));
      if (text::ascii_iequals(inside, "bearer") || text::ascii_iequals(inside, "basic") ||
          text::ascii_iequals(inside, "token")) {
        std::size_t p = lit->second + 1;
        while (p < text_.size() && (text_[p] == ' ' || text_[p] == '\t')) ++p;
        if (p < text_.size() && text_[p] == '+') {
          ++p;
          while (p < text_.size() && (text_[p] == ' ' || text_[p] == '\t')) ++p;
          if (auto next = literal_at(p)) {
            const std::string_view value = text_.substr(next->first, next->second - next->first);
            if (!is_kept_value(value) && !covered(next->first)) add(next->first, next->second, "authorization");
          }
        }
      }
      at = lit->second;
    }
    // btoa('user:pw'), as a Basic credential is built: the password after the colon.
    for (std::size_t at = text_.find("btoa("); at != std::string_view::npos; at = text_.find("btoa(", at + 1)) {
      std::size_t v = at + 5;
      while (v < text_.size() && text_[v] == ' ') ++v;
      const auto lit = literal_at(v);
      if (!lit) continue;
      const std::size_t colon = text_.find(':', lit->first);
      if (colon == std::string_view::npos || colon + 1 >= lit->second) continue;
      if (!is_kept_value(text_.substr(colon + 1, lit->second - colon - 1)) && !covered(colon + 1))
        add(colon + 1, lit->second, "basic credential");
    }
    // atob('<base64>'): a credential written encoded, which reads in clear once decoded.
    for (std::size_t at = text_.find("atob("); at != std::string_view::npos; at = text_.find("atob(", at + 1)) {
      if (at > 0 && is_word_char(text_[at - 1])) continue;
      std::size_t v = at + 5;
      while (v < text_.size() && text_[v] == ' ') ++v;
      const auto lit = literal_at(v);
      if (!lit || lit->second - lit->first < 8 || covered(lit->first)) continue;
      const std::string_view inside = text_.substr(lit->first, lit->second - lit->first);
      const bool base64 = std::ranges::all_of(
          inside, [](char c) { return is_word_char(c) || c == '+' || c == '/' || c == '=' || c == '-'; });
      if (base64 && !is_kept_value(inside)) add(lit->first, lit->second, "encoded credential");
    }
  }

  // "<tr><td>SMTP_PASSWORD</td><td>S</td></tr>": an HTML table cell naming a secret gives its
  // value in the next cell of the row.
  void html_rows() {
    const std::string lower = text::ascii_lower(text_);
    if (lower.find("<td") == std::string::npos && lower.find("<th") == std::string::npos) return;
    // The text of the cell whose start tag begins at `at`: [begin, end), and where the cell ends.
    auto cell_at = [&](std::size_t at) -> std::optional<std::array<std::size_t, 3>> {
      if (!(lower.substr(at).starts_with("<td") || lower.substr(at).starts_with("<th"))) return std::nullopt;
      if (at + 3 < lower.size() && is_name_char(lower[at + 3])) return std::nullopt;
      const std::size_t open_end = lower.find('>', at);
      if (open_end == std::string::npos) return std::nullopt;
      const std::size_t close = lower.find("</t", open_end);
      if (close == std::string::npos || lower.substr(open_end + 1, close - open_end - 1).find('<') != std::string::npos)
        return std::nullopt;
      const std::size_t close_end = lower.find('>', close);
      if (close_end == std::string::npos) return std::nullopt;
      return std::array<std::size_t, 3>{open_end + 1, close, close_end + 1};
    };
    for (std::size_t at = lower.find("<t"); at != std::string::npos; at = lower.find("<t", at + 1)) {
      const auto cell = cell_at(at);
      if (!cell) continue;
      const std::string_view name = text::trim(text_.substr((*cell)[0], (*cell)[1] - (*cell)[0]));
      if (name.empty() || !is_secret_name(name)) continue;
      std::size_t next = (*cell)[2];
      while (next < text_.size() && std::string_view(" \t\r\n").find(text_[next]) != std::string_view::npos) ++next;
      const auto value = cell_at(next);
      if (!value) continue;
      std::size_t b = (*value)[0];
      std::size_t e = (*value)[1];
      while (b < e && (text_[b] == ' ' || text_[b] == '\t')) ++b;
      while (e > b && (text_[e - 1] == ' ' || text_[e - 1] == '\t')) --e;
      const std::string_view v = text_.substr(b, e - b);
      if (v.empty() || kept_under(name, v) || covered(b)) continue;
      xml_ = true;
      add(b, e, name);
      xml_ = false;
    }
  }

  // ";jsessionid=S" in a URL's path: a path parameter under a secret name.
  void path_parameters() {
    for (std::size_t at = text_.find(';'); at != std::string_view::npos; at = text_.find(';', at + 1)) {
      std::size_t e = at + 1;
      while (e < text_.size() && (is_word_char(text_[e]) || text_[e] == '-' || text_[e] == '.')) ++e;
      if (e == at + 1 || e >= text_.size() || text_[e] != '=') continue;
      // Only in a path: a '/' before it on its token.
      std::size_t b = at;
      while (b > 0 && std::string_view(" \t\r\n\"'`<>").find(text_[b - 1]) == std::string_view::npos) --b;
      if (text_.substr(b, at - b).find('/') == std::string_view::npos) continue;
      const std::string_view name = text_.substr(at + 1, e - at - 1);
      if (!is_secret_name(name)) continue;
      std::size_t v = e + 1;
      std::size_t ve = v;
      while (ve < text_.size() && std::string_view("?#/;&, \t\r\n\"'`<>").find(text_[ve]) == std::string_view::npos)
        ++ve;
      const std::string_view value = text_.substr(v, ve - v);
      if (value.empty() || kept_under(name, value) || covered(v)) continue;
      add(v, ve, name);
    }
  }

  // A .pgpass line, "host:port:database:user:password": the password.
  void pgpass_lines() {
    if (kind_ == TextKind::Code || text_.find(':') == std::string_view::npos) return;
    for (std::size_t line = 0; line < text_.size();) {
      const std::size_t end = line_end(line);
      const std::size_t next = text_.find('\n', end);
      const std::string_view row = text_.substr(line, end - line);
      std::array<std::string_view, 5> fields{};
      std::size_t n = 0;
      std::size_t from = 0;
      bool shape = row.find_first_of(" \t") == std::string_view::npos && !row.empty();
      while (shape && n < 5) {
        const std::size_t colon = n < 4 ? row.find(':', from) : std::string_view::npos;
        if (n < 4 && colon == std::string_view::npos) {
          shape = false;
          break;
        }
        fields[n++] = row.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from);
        if (colon == std::string_view::npos) break;
        from = colon + 1;
      }
      auto any = [](std::string_view f) { return f == "*"; };
      auto host = [&](std::string_view f) {
        return any(f) ||
               (!f.empty() && std::ranges::all_of(f, [](char c) { return is_word_char(c) || c == '.' || c == '-'; }));
      };
      auto port = [&](std::string_view f) {
        return any(f) ||
               (!f.empty() && f.size() <= 5 && std::ranges::all_of(f, [](char c) { return c >= '0' && c <= '9'; }));
      };
      if (shape && n == 5 && host(fields[0]) && port(fields[1]) && host(fields[2]) && host(fields[3]) &&
          !fields[4].empty() && !is_kept_value(fields[4])) {
        const std::size_t b = line + static_cast<std::size_t>(fields[4].data() - row.data());
        if (!covered(b)) add(b, end, "password");
      }
      if (next == std::string_view::npos) break;
      line = next + 1;
    }
  }

  // "htpasswd -b[c…] [file] user password": the last argument.
  void htpasswd() {
    if (kind_ == TextKind::Code) return;
    for (std::size_t at = text_.find("htpasswd"); at != std::string_view::npos; at = text_.find("htpasswd", at + 1)) {
      if (at > 0 && is_name_char(text_[at - 1]) && text_[at - 1] != '/') continue;
      std::size_t p = at + 8;
      bool batch = false;
      std::optional<std::pair<std::size_t, std::size_t>> last;
      while (true) {
        auto arg = argument_at(p);
        if (!arg) break;
        const std::string_view a = text_.substr(arg->first, arg->second - arg->first);
        if (a.starts_with('-') && !last) {
          batch = batch || a.find('b') != std::string_view::npos;
        } else {
          last = arg;
        }
        p = arg->second +
            (arg->second < text_.size() && (text_[arg->second] == '"' || text_[arg->second] == '\'') ? 1 : 0);
      }
      if (batch && last) blank_argument(last, "password");
    }
  }

  // .netrc: "machine host login user password secret", on one line or several.
  void netrc() {
    if (kind_ == TextKind::Code) return;
    std::size_t m = text_.find("machine ");
    while (m != std::string_view::npos && m > 0 && is_name_char(text_[m - 1])) m = text_.find("machine ", m + 1);
    if (m == std::string_view::npos && !text_.starts_with("default ")) return;
    for (std::size_t at = text_.find("password"); at != std::string_view::npos; at = text_.find("password", at + 1)) {
      if (!boundary_before(at)) continue;
      const std::size_t e = at + 8;
      if (e >= text_.size() || (text_[e] != ' ' && text_[e] != '\t')) continue;
      blank_argument(argument_at(e), "password");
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
  bool xml_ = false;
  std::size_t cached_line_ = std::string_view::npos;
  std::array<signed char, kProgramLists> cached_{};
};

}  // namespace

namespace {

// The text with its blanks written: "<redacted>" (XML text where it stands in XML), or what
// `stand_in` makes of the blanked text when given.
std::string write_blanked(std::string_view text, TextKind kind, Blanks* blanks, std::string_view part,
                          const std::function<std::string(std::string_view)>* stand_in) {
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
    if (s.replacement) {
      out += stand_in != nullptr ? (*stand_in)(text.substr(begin, s.end - begin)) : *s.replacement;
      note(blanks, part, s.name);
      for (const std::string& name : s.names) note(blanks, part, name);
      at = s.end;
      continue;
    }
    // Each line of a span of several lines becomes one "<redacted>", its ending kept.
    std::string_view covered = text.substr(begin, s.end - begin);
    while (true) {
      const std::size_t nl = covered.find('\n');
      if (stand_in != nullptr) {
        std::string_view line = covered.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out += (*stand_in)(line);
      } else {
        out += s.xml ? kXmlRedacted : kRedacted;
      }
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

}  // namespace

std::string redact_text(std::string_view text, TextKind kind, Blanks* blanks, std::string_view part) {
  return write_blanked(text, kind, blanks, part, nullptr);
}

std::string redact_text_with(std::string_view text, TextKind kind,
                             const std::function<std::string(std::string_view)>& stand_in) {
  return write_blanked(text, kind, nullptr, {}, &stand_in);
}

std::string redact_url_text(std::string_view url, Blanks* blanks, std::string_view part) {
  // The userinfo and path tokens by form; then each value of the query and of a fragment
  // written as pairs ("#access_token=…&state=…") by its name.
  const std::string out = redact_text(url, TextKind::Code, blanks, part);
  const std::size_t q = out.find('?');
  const std::size_t hash = out.find('#');
  if (q == std::string::npos && hash == std::string::npos) return out;
  std::string result;
  auto pairs = [&](std::size_t at, std::size_t end) {
    while (at <= end) {
      std::size_t amp = out.find('&', at);
      if (amp == std::string::npos || amp > end) amp = end;
      const std::string_view pair = std::string_view(out).substr(at, amp - at);
      const std::size_t eq = pair.find('=');
      const std::string name = eq == std::string_view::npos ? std::string() : percent_decoded(pair.substr(0, eq));
      if (eq != std::string_view::npos && is_secret_name(name) && !kept_under(name, pair.substr(eq + 1), false)) {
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
  };
  std::size_t at = 0;
  if (q != std::string::npos && (hash == std::string::npos || q < hash)) {
    result = out.substr(0, q + 1);
    const std::size_t end = hash == std::string::npos ? out.size() : hash;
    pairs(q + 1, end);
    at = end;
  } else {
    result = out.substr(0, hash);
    at = hash;
  }
  if (hash != std::string::npos && out.find('=', hash) != std::string::npos) {
    result += '#';
    pairs(hash + 1, out.size());
  } else {
    result.append(std::string_view(out).substr(at));
  }
  return result;
}

namespace {

bool redact_json_text(json::Value& value, Blanks* blanks, std::string_view part);
std::optional<std::string> row_name(const json::Object& object);

// Last words of members that describe the secret they stand in rather than hold it
// ({"authorization": {"scopes": [...]}}, {"cookie": {"sameSite": "Lax"}}).
constexpr std::array kDescribingWords = {
    "type"sv,     "kind"sv,     "name"sv,        "names"sv,    "description"sv, "desc"sv,     "scope"sv,
    "scopes"sv,   "domain"sv,   "path"sv,        "url"sv,      "uri"sv,         "endpoint"sv, "method"sv,
    "mode"sv,     "format"sv,   "algorithm"sv,   "alg"sv,      "scheme"sv,      "in"sv,       "location"sv,
    "expires"sv,  "expiry"sv,   "expiration"sv,  "site"sv,     "policy"sv,      "header"sv,   "prefix"sv,
    "label"sv,    "title"sv,    "username"sv,    "user"sv,     "login"sv,       "email"sv,    "issuer"sv,
    "iss"sv,      "audience"sv, "aud"sv,         "sub"sv,      "subject"sv,     "version"sv,  "status"sv,
    "provider"sv, "flow"sv,     "flows"sv,       "length"sv,   "min"sv,         "max"sv,      "rule"sv,
    "rules"sv,    "pattern"sv,  "regex"sv,       "required"sv, "enabled"sv,     "strength"sv, "ttl"sv,
    "lifetime"sv, "at"sv,       "created"sv,     "updated"sv,  "hint"sv,        "help"sv,     "message"sv,
    "only"sv,     "secure"sv,   "placeholder"sv, "note"sv,     "notes"sv,       "comment"sv,  "ref"sv};

bool describes_secret(std::string_view member) {
  const std::vector<std::string> words = name_words(member);
  return !words.empty() && listed(kDescribingWords, words.back());
}

// A number that can be a secret (a numeric password, a PIN-like token of six digits or more);
// counts and limits are shorter.
bool is_secret_number(const json::Value& value) {
  const std::string_view t = value.number_text();
  return std::ranges::count_if(t, [](char c) { return c >= '0' && c <= '9'; }) >= 6;
}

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
    // An object under a secret name ({"password": {"old": …, "new": …}}): its leaves are the
    // secret, but for members that describe it and a row's own name.
    if (const std::optional<std::string> row = row_name(value.as_object())) {
      // A row in a list under a secret name ({"apiKeys": [{"name": "ci", "value": …}]}): its
      // value is one of them.
      for (json::Member& member : value.as_object()) {
        if (member.key == "value") {
          redact_member_value(is_secret_name(*row) ? std::string_view(*row) : name, member.value, blanks, part);
        } else {
          redact_value(member.value, blanks, part);
        }
      }
      return;
    }
    for (json::Member& member : value.as_object()) {
      if (is_secret_name(member.key) || describes_secret(member.key)) {
        redact_member_value(member.key, member.value, blanks, part);
      } else {
        redact_member_value(name, member.value, blanks, part);
      }
    }
    return;
  }
  if (value.is_number()) {
    if (name_strength(name) == NameStrength::Secret && is_secret_number(value)) {
      value = json::Value(std::string(kRedacted));
      note(blanks, part, name);
    }
    return;
  }
  if (!value.is_string()) return;
  const std::string_view s = value.as_string();
  if (kept_under(name, s)) {
    if (!is_kept_value(s)) redact_value(value, blanks, part);
    return;
  }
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
  return is_secret_rule_name(key) || redact_text(value) != value;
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
