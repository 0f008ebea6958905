// The debug form of a text, as error messages quote it: in double quotes, with \" \\ \n \r \t
// escaped and any other control character (and DEL) as \u{hex}.
#pragma once

#include <string>
#include <string_view>

#include "ostrel/core/text.hpp"

namespace ostrel::core::detail {

enum class NulEscape : bool { Hex, Zero };  // NUL as \u{0} or as \0

inline void append_debug_string(std::string& out, std::string_view s, NulEscape nul = NulEscape::Hex) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (const auto escape = text::short_escape(c)) {
      out += *escape;
    } else if (c == 0 && nul == NulEscape::Zero) {
      out += "\\0";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\u{";
      if (c >= 0x10) out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      out += "}";
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
}

}  // namespace ostrel::core::detail
