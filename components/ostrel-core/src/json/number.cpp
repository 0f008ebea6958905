// Number text: the f64 writer and the number grammar.
#include <charconv>
#include <cstdlib>

#include "json/internal.hpp"

namespace ostrel::core::json::detail {

// 12.5 arrives as "1.25e+01": digits 125, kk 2, k -1, which the second layout writes as "12.5".
std::string format_f64(double d) {
  // Shortest round-trip digits from to_chars, then laid out positionally or with an exponent.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  std::size_t i = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    i = 1;
  }
  std::string digits;
  for (; i < sci.size() && sci[i] != 'e'; ++i)
    if (sci[i] != '.') digits.push_back(sci[i]);
  int exp10 = std::atoi(std::string(sci.substr(i + 1)).c_str());
  // Zero returns early, after any sign, so negative zero gives "-0.0".
  if (digits == "0") {
    out += "0.0";
    return out;
  }
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // 10^(kk-1) <= |d| < 10^kk
  const int k = kk - length;
  // An integral value is padded with zeros: 1500 has digits 15, kk 4 and k 2, giving "1500.0".
  if (0 <= k && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    // 0.00123 has kk -2, so two zeros precede its digits.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // One digit stands before the point, so the exponent is kk - 1; 1e16 has kk 17 and lands here.
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

// Measures a prefix and ignores what follows it: "12abc" gives 2. A malformed number gives 0, not
// its valid part, so "1." and "01" both give 0.
std::size_t scan_number(std::string_view t) {
  std::size_t i = 0;
  const std::size_t n = t.size();
  auto digit = [&](std::size_t j) { return j < n && t[j] >= '0' && t[j] <= '9'; };
  if (i < n && t[i] == '-') ++i;
  if (!digit(i)) return 0;
  if (t[i] == '0') {
    ++i;
    if (digit(i)) return 0;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && t[i] == '.') {
    ++i;
    if (!digit(i)) return 0;
    while (digit(i)) ++i;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digit(i)) return 0;
    while (digit(i)) ++i;
  }
  return i;
}

}  // namespace ostrel::core::json::detail
