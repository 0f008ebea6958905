#include "ostrel/core/scrub.hpp"

#include <algorithm>

#include "ostrel/core/redaction.hpp"
#include "ostrel/core/text.hpp"

namespace ostrel::core::redaction {

namespace {

constexpr std::string_view kBearer = "Bearer ";

// Occurrences counted from the left without overlap.
std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// A member value kept (and scrubbed inside) where a secret would otherwise be replaced.
bool is_kept(const json::Value& v) {
  if (v.is_string()) return is_reference_text(v.as_string());
  return v.is_object() && v.as_object().contains("$ref");
}

void scrub_or_redact(json::Value& v, const ScrubOptions& options) {
  if (is_kept(v)) {
    scrub(v, options);
  } else {
    v = json::Value(kRedacted);
  }
}

void scrub_string(json::Value& v, const ScrubOptions& options) {
  auto parsed = json::parse(v.as_string());
  if (!parsed) {
    v = json::Value(scrub_text(v.as_string()));
    return;
  }
  if (!parsed->is_array() && !parsed->is_object()) return;
  if (options.keep_unchanged_text) {
    json::Value scrubbed = *parsed;
    scrub(scrubbed, options);
    if (scrubbed != *parsed) v = json::Value(json::to_string(scrubbed));
    return;
  }
  scrub(*parsed, options);
  v = json::Value(json::to_string(*parsed));
}

void scrub_object(json::Object& object, const ScrubOptions& options) {
  const json::Value* key = object.find("key");
  const bool pair = key != nullptr && key->is_string() && is_sensitive_flow_name(key->as_string());
  for (auto& member : object) {
    const std::string_view name = member.key;
    if (pair && name == "key") continue;
    if (is_sensitive_flow_name(name) || (pair && name == "value") ||
        std::ranges::find(options.hidden_members, name) != options.hidden_members.end()) {
      scrub_or_redact(member.value, options);
    } else {
      scrub(member.value, options);
    }
  }
}

}  // namespace

bool is_reference_text(std::string_view text) {
  std::string_view r = text;
  if (r.starts_with(kBearer)) r.remove_prefix(kBearer.size());
  if (r.size() < 2) return false;
  if (r.starts_with("${/") && r.ends_with('}') && count_of(r, "${") == 1 &&
      r.substr(0, r.size() - 1).find('}') == std::string_view::npos) {
    return true;
  }
  return r.starts_with("{{") && r.ends_with("}}") && count_of(r, "{{") == 1 &&
         r.substr(0, r.size() - 2).find("}}") == std::string_view::npos;
}

bool shows_redaction_mark(std::string_view text) {
  return contains(text, kRedacted) || contains(text::ascii_lower(text), "%3credacted%3e");
}

std::string scrub_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_key_block = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view piece = end == std::string_view::npos ? text : text.substr(0, end + 1);
    text.remove_prefix(piece.size());

    const std::string upper = text::ascii_upper(piece);
    const bool key_marker = contains(upper, "PRIVATE KEY-----");
    if (key_marker && contains(upper, "-----BEGIN ")) in_key_block = true;
    const bool closing = key_marker && contains(upper, "-----END ");

    const bool suspect = in_key_block || contains(piece, kSecretReferenceMarker) || is_sensitive_log_line(piece) ||
                         (is_sensitive_flow_name(piece) && (contains(piece, ":") || contains(piece, "=")));
    if (suspect && !is_reference_text(text::trim_end(piece))) {
      out += kRedacted;
      if (piece.ends_with("\r\n")) {
        out += "\r\n";
      } else if (piece.ends_with('\n')) {
        out += '\n';
      }
    } else {
      out += piece;
    }
    if (closing) in_key_block = false;
  }
  return out;
}

void scrub(json::Value& value, const ScrubOptions& options) {
  switch (value.type()) {
    case json::Type::String:
      scrub_string(value, options);
      return;
    case json::Type::Array:
      for (auto& item : value.as_array()) scrub(item, options);
      return;
    case json::Type::Object:
      scrub_object(value.as_object(), options);
      return;
    default:
      return;
  }
}

std::string scrub_stored_text(std::string_view text) {
  json::Value value = json::Value(std::string(text));
  scrub(value, {.keep_unchanged_text = true});
  return std::move(value.as_string());
}

}  // namespace ostrel::core::redaction
