/*
 * Builds an export's file name by walking the workspace name one decoded character at a time into
 * a stem of limited length. is_separator decides which characters collapse into a dash, and
 * trim_marks cleans the ends once the length is settled. The reserved-name test comes last because
 * trimming can uncover such a name: "-CON-" becomes "CON".
 */
#include "workspace_bundle/filename.hpp"

#include <array>

#include "ostrel/core/text.hpp"

namespace ostrel::bus::workspace_bundle::filename {
namespace {

bool is_separator(char32_t ch) {
  if (ch < 0x20 || (ch >= 0x7F && ch <= 0x9F)) return true;
  switch (ch) {
    case U' ':
    case U'\u0085':
    case U'\u00A0':
    case U'\u1680':
    case U'\u2028':
    case U'\u2029':
    case U'\u202F':
    case U'\u205F':
    case U'\u3000':
    case U'"':
    case U'*':
    case U'/':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'\\':
    case U'|':
      return true;
    default:
      return ch >= U'\u2000' && ch <= U'\u200A';
  }
}

std::string_view trim_marks(std::string_view s) {
  constexpr std::string_view kMarks = " .-";
  const auto first = s.find_first_not_of(kMarks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kMarks) - first + 1);
}

bool is_reserved(std::string_view stem) {
  const std::string upper = core::text::ascii_upper(stem);
  constexpr std::array<std::string_view, 4> kNames = {"CON", "PRN", "AUX", "NUL"};
  for (std::string_view name : kNames)
    if (upper == name) return true;
  if (upper.size() < 4) return false;
  const std::string_view head = std::string_view(upper).substr(0, 3);
  if (head != "COM" && head != "LPT") return false;
  // Superscript digits take two bytes in UTF-8, so they are compared as text. "COM10" also has a
  // two-byte tail but matches none of them and is allowed.
  const std::string_view tail = std::string_view(upper).substr(3);
  if (tail.size() == 1) return tail[0] >= '1' && tail[0] <= '9';
  return tail == "\u00B9" || tail == "\u00B2" || tail == "\u00B3";
}

}  // namespace

std::string suggested_file_name(std::string_view workspace_name) {
  std::string out;
  std::string_view rest = core::text::trim(workspace_name);
  while (!rest.empty()) {
    const core::text::Decoded d = core::text::decode_front(rest);
    if (is_separator(d.ch)) {
      if (out.size() > kMaxStemBytes - 1) break;
      // Leading separators add nothing, and "a / b" gives "a-b".
      if (!out.empty() && out.back() != '-') out.push_back('-');
    } else {
      std::string chunk;
      // Bytes that do not decode are written from d.ch, not copied raw.
      if (d.valid) {
        chunk.assign(rest.substr(0, d.length));
      } else {
        core::text::append_utf8(chunk, d.ch);
      }
      // A character goes in whole or not at all: at 179 bytes, a two-byte one ends the loop.
      if (out.size() + chunk.size() > kMaxStemBytes) break;
      out += chunk;
    }
    rest.remove_prefix(d.length);
  }
  std::string_view trimmed = trim_marks(out);
  // Without a dot the whole name is the stem; "con.txt" is tested as "con".
  const std::string_view stem = trimmed.substr(0, trimmed.find('.'));
  std::string name = trimmed.empty() || is_reserved(stem) ? std::string("workspace") : std::string(trimmed);
  name += kSuffix;
  return name;
}

}  // namespace ostrel::bus::workspace_bundle::filename
