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

void hide_members(json::Value& value, const ScrubOptions& options) {
  if (value.is_array()) {
    for (json::Value& item : value.as_array()) hide_members(item, options);
  } else if (value.is_object()) {
    for (json::Member& member : value.as_object()) {
      if (member.value.is_string() &&
          std::ranges::find(options.hidden_members, std::string_view(member.key)) != options.hidden_members.end()) {
        if (!is_reference_text(member.value.as_string()) && member.value.as_string() != kRedacted) {
          member.value = json::Value(kRedacted);
          if (options.blanks != nullptr) options.blanks->push_back(Blank{std::string(options.part), member.key});
        }
      } else {
        hide_members(member.value, options);
      }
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
  // "{{name}}": letters, digits, "_", "-" and "." between the braces, nothing else.
  if (r.size() < 5 || !r.starts_with("{{") || !r.ends_with("}}")) return false;
  return std::ranges::all_of(r.substr(2, r.size() - 4), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  });
}

bool shows_redaction_mark(std::string_view text) {
  return contains(text, kRedacted) || contains(text, "&lt;redacted&gt;") ||
         contains(text::ascii_lower(text), "%3credacted%3e");
}

std::string scrub_text(std::string_view text, TextKind kind, Blanks* blanks, std::string_view part) {
  return redact_text(text, kind, blanks, part);
}

void scrub(json::Value& value, const ScrubOptions& options) {
  if (!options.hidden_members.empty()) hide_members(value, options);
  redact_value(value, options.blanks, options.part);
}

std::string scrub_stored_text(std::string_view text, Blanks* blanks, std::string_view part) {
  json::Value value = json::Value(std::string(text));
  redact_value(value, blanks, part);
  return std::move(value.as_string());
}

}  // namespace ostrel::core::redaction
