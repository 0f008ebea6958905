// The value of a hexadecimal digit, shared by the URL parser's parts.
#pragma once

namespace ostrel::core::url {

// 0 to 15, or -1 for a character that is no hexadecimal digit.
inline int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace ostrel::core::url
