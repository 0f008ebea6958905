// Fields that hold one line of text (a name, a method, a header name) and so can hold no
// control character: neither a line break (the Unicode line and paragraph separators
// included) nor a NUL, which the stored row would keep and every later use (a header line, a
// file name, a list) would have to refuse or mangle.
// Multi-line fields (bodies, scripts, SQL, descriptions) are not checked.
#pragma once

#include <string_view>

#include <fmt/format.h>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/text.hpp"

namespace ostrel::core::text {

// Whether the character is one of U+0000-U+001F or U+007F-U+009F, or U+2028 or U+2029
// (which break a line as a line feed does).
constexpr bool is_control_character(char32_t ch) noexcept {
  return ch <= 0x1F || (ch >= 0x7F && ch <= 0x9F) || ch == 0x2028 || ch == 0x2029;
}

// Whether the text holds such a character.
inline bool has_control_character(std::string_view s) noexcept {
  while (!s.empty()) {
    const auto d = decode_front(s);
    if (is_control_character(d.ch)) return true;
    s.remove_prefix(d.length);
  }
  return false;
}

// Validation "<label> cannot contain control characters" when it holds one.
inline Status single_line(std::string_view value, std::string_view label) {
  if (!has_control_character(value)) return {};
  return fail(AppError::validation(fmt::format("{} cannot contain control characters", label)));
}

}  // namespace ostrel::core::text
