// Mask descriptors and the walks that put them in place of secrets in tool output.
#include "ostrel/mcp/masking.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "ostrel/core/redaction.hpp"
#include "ostrel/core/scrub.hpp"
#include "ostrel/core/text.hpp"

namespace ostrel::mcp::sanitize {

namespace json = core::json;
namespace text = core::text;

namespace {

constexpr std::array<std::string_view, 19> kKeyWords = {
    "pwd",
    "token",
    "passwd",
    "apikey",
    "secret",
    "cookie",
    "xapikey",
    "password",
    "setcookie",
    "xauthtoken",
    "privatekey",
    "accesstoken",
    "databaseurl",
    "refreshtoken",
    "clientsecret",
    "authorization",
    "credentialref",
    "connectionstring",
    "proxyauthorization",
};

bool is_ascii_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) noexcept { return is_ascii_letter(c) || is_ascii_digit(c); }
bool is_hex_digit(char c) noexcept { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::uint32_t fingerprint24(std::string_view s) noexcept {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char byte : s) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  return static_cast<std::uint32_t>(hash & 0xffffff);
}

bool is_jwt(std::string_view s) noexcept {
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (char c : part)
      if (!is_ascii_alnum(c) && c != '-' && c != '_') return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 3;
}

bool is_uuid(std::string_view s) noexcept {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool dash_slot = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_slot ? s[i] != '-' : !is_hex_digit(s[i])) return false;
  }
  return true;
}

// The letters and digits before the first "-" or "_" among the first 8 characters, when the
// value has at least 8 characters and that separator is not its first character.
std::optional<std::string_view> key_prefix(std::string_view s) noexcept {
  if (text::char_count(s) < 8) return std::nullopt;
  std::size_t byte = 0;
  for (int position = 0; position < 8 && byte < s.size(); ++position) {
    char c = s[byte];
    if (c == '-' || c == '_') {
      if (position == 0) return std::nullopt;
      return s.substr(0, byte);
    }
    if (!is_ascii_alnum(c)) return std::nullopt;
    byte += 1;  // letters and digits are one byte each
  }
  return std::nullopt;
}

bool is_hex(std::string_view s) noexcept {
  if (s.size() < 16) return false;
  for (char c : s)
    if (!is_hex_digit(c)) return false;
  return true;
}

// The text of a masked value: a string's contents, any other value's compact JSON.
std::string value_text(const json::Value& value) {
  return value.is_string() ? value.as_string() : json::to_string(value);
}

}  // namespace

std::string mask_secret(std::string_view value) {
  std::string_view trimmed = text::trim(value);
  if (trimmed.empty()) return "[mask empty]";

  std::optional<std::string_view> scheme;
  std::string_view secret = trimmed;
  for (std::size_t i = 0; i < trimmed.size();) {
    text::Decoded d = text::decode_front(trimmed.substr(i));
    if (text::is_white_space(d.ch)) {
      std::string_view word = trimmed.substr(0, i);
      std::string_view rest = text::trim(trimmed.substr(i));
      bool letters_only = true;
      for (char c : word) letters_only = letters_only && is_ascii_letter(c);
      if (letters_only && !word.empty() && !rest.empty()) {
        scheme = word;
        secret = rest;
      }
      break;
    }
    i += d.length;
  }

  std::string kind;
  if (scheme && text::ascii_iequals(*scheme, "basic")) {
    kind = "basic";
  } else if (is_jwt(secret)) {
    kind = "jwt";
  } else if (is_uuid(secret)) {
    kind = "uuid";
  } else if (auto prefix = key_prefix(secret)) {
    kind = fmt::format("prefixed:{}", *prefix);
  } else if (is_hex(secret)) {
    kind = "hex";
  } else {
    kind = "opaque";
  }

  std::string out = fmt::format("[mask kind={}", kind);
  if (scheme) fmt::format_to(std::back_inserter(out), " scheme={}", *scheme);
  fmt::format_to(std::back_inserter(out), " len={} fp={:06x}]", text::char_count(secret), fingerprint24(secret));
  return out;
}

std::string mask_text(std::string_view text, core::redaction::TextKind kind) {
  return core::redaction::redact_text_with(text, kind, [](std::string_view blanked) {
    return blanked == core::redaction::kRedacted ? std::string(blanked) : mask_secret(blanked);
  });
}

const std::string& unmasked_text(const std::string& given, const std::string& stored) {
  return given != stored && mask_text(stored) == given ? stored : given;
}

bool is_sensitive_key(std::string_view key) {
  std::string squeezed;
  squeezed.reserve(key.size());
  for (char c : key)
    if (c != '-' && c != '_') squeezed += text::ascii_lower(c);
  for (std::string_view word : kKeyWords)
    if (squeezed == word) return true;
  return false;
}

bool is_sensitive_name(std::string_view key) {
  // The one name rule the exports, the sync and the history use ("client_secret_prod" is one;
  // "max_tokens" and "token_expiry" are not).
  return is_sensitive_key(key) || core::redaction::is_sensitive_log_field(key);
}

bool is_sensitive_variable(std::string_view key, std::string_view value, bool is_secret) {
  return is_sensitive_name(key) || core::redaction::is_sensitive_workspace_variable(key, value, is_secret);
}

namespace {

// Whether the kernel's one rule keeps a value under `key` as it is (a reference, an enum word
// such as "include", a short number, an object that describes the secret).
bool kept_by_rule(const json::Member& member) {
  json::Value one = json::Value::object();
  one.insert(std::string(member.key.view()), member.value);
  const json::Value before = one;
  core::redaction::redact_value(one);
  return one == before;
}

}  // namespace

void redact_json_value(json::Value& value) {
  if (value.is_array()) {
    for (json::Value& item : value.as_array()) redact_json_value(item);
  } else if (value.is_object()) {
    // A row of a list of named values ({"key"|"name": N, "value": V}): V stands under N.
    std::optional<std::string> row;
    if (value.find("value") != nullptr) {
      for (std::string_view slot : {"key", "name"}) {
        if (const json::Value* n = value.find(slot); n != nullptr && n->is_string() && !row) row = n->as_string();
      }
    }
    for (json::Member& member : value.as_object()) {
      const std::string_view name = row && member.key.view() == "value" ? std::string_view(*row) : member.key.view();
      const bool secret_name = is_sensitive_name(name) || core::redaction::is_secret_name(name);
      if (member.value.is_string()) {
        const std::string& text = member.value.as_string();
        if (text.starts_with("[mask ")) continue;
        // By the kernel's one rule: what it blanks under a secret name (a weak one too) is
        // masked.
        if (secret_name) {
          if (core::redaction::redact_named_value(name, text) != text) member.value = json::Value(mask_secret(text));
          continue;
        }
        // Other text: JSON inside by this walk, a secret form blanked where it stands.
        const std::string_view trimmed = text::trim(text);
        if (trimmed.starts_with('{') || trimmed.starts_with('[')) {
          if (auto parsed = json::parse(trimmed); parsed && (parsed->is_object() || parsed->is_array())) {
            json::Value copy = *parsed;
            redact_json_value(copy);
            if (copy != *parsed) member.value = json::Value(json::to_string(copy));
            continue;
          }
        }
        std::string out = core::redaction::redact_text(text);
        if (out != text) member.value = json::Value(std::move(out));
      } else if (secret_name && !member.value.is_bool() && !kept_by_rule(member)) {
        // A list or an object holding a secret goes whole; flags keep their type (isSecret).
        member.value = json::Value(mask_secret(value_text(member.value)));
      } else {
        redact_json_value(member.value);
      }
    }
  }
}

std::string redact_body(std::string_view body, std::string_view body_kind) {
  if (body_kind != "json") return std::string(body);
  auto parsed = json::parse(body);
  if (!parsed) return std::string(body);
  redact_json_value(*parsed);
  return json::to_string(*parsed);
}

TruncatedBody truncate_body(std::string_view body, std::size_t max_bytes) {
  if (body.size() <= max_bytes) return {std::string(body), false};
  auto is_continuation = [&](std::size_t i) { return (static_cast<unsigned char>(body[i]) & 0xC0) == 0x80; };
  std::size_t cut = max_bytes;
  // A character is at most 4 bytes: its lead byte is at most 3 bytes before the limit.
  for (int step = 0; step < 3 && cut > 0 && is_continuation(cut); ++step) --cut;
  // Continuation bytes with no lead byte before them each stand alone.
  if (is_continuation(cut)) cut = max_bytes;
  return {std::string(body.substr(0, cut)), true};
}

}  // namespace ostrel::mcp::sanitize
