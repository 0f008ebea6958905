#include "exchange/yaml_writer.hpp"

#include <array>
#include <cstddef>

namespace ostrel::http::exchange {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

bool all_of(std::string_view s, std::string_view allowed) {
  if (s.empty()) return false;
  for (char c : s) {
    if (allowed.find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::string_view without_sign(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return s;
}

bool has_digit(std::string_view s) {
  for (char c : s) {
    if (digit(c)) return true;
  }
  return false;
}

// Decimal digits with underscores, and sexagesimal groups (1:30), starting with a digit.
bool decimal_like(std::string_view s) { return !s.empty() && digit(s[0]) && all_of(s, "0123456789_:"); }

bool integer_like(std::string_view s) {
  std::string_view u = without_sign(s);
  if (u.size() > 2 && u[0] == '0') {
    char p = static_cast<char>(u[1] | 0x20);
    std::string_view rest = u.substr(2);
    if (p == 'x') return all_of(rest, "0123456789abcdefABCDEF_");
    if (p == 'o') return all_of(rest, "01234567_");
    if (p == 'b') return all_of(rest, "01_");
  }
  return decimal_like(u);
}

bool float_like(std::string_view s) {
  std::string_view u = without_sign(s);
  static constexpr std::array<std::string_view, 6> kSpecial = {".inf", ".Inf", ".INF", ".nan", ".NaN", ".NAN"};
  for (std::string_view w : kSpecial) {
    if (u == w) return true;
  }
  // mantissa [exponent]
  std::size_t e = u.find_first_of("eE");
  std::string_view mantissa = u.substr(0, e);
  if (e != std::string_view::npos) {
    std::string_view exponent = without_sign(u.substr(e + 1));
    if (!all_of(exponent, "0123456789")) return false;
  }
  if (!has_digit(mantissa)) return false;
  std::size_t dot = mantissa.find('.');
  if (dot == std::string_view::npos) return e != std::string_view::npos && all_of(mantissa, "0123456789_");
  std::string_view whole = mantissa.substr(0, dot);
  std::string_view fraction = mantissa.substr(dot + 1);
  return (whole.empty() || decimal_like(whole)) && (fraction.empty() || all_of(fraction, "0123456789_"));
}

// YYYY-M-D at the start: a YAML 1.1 reader takes it (with an optional time) for a date.
bool date_like(std::string_view s) {
  if (s.size() < 8) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    if (!digit(s[i])) return false;
  }
  return s[4] == '-' && digit(s[5]);
}

bool other_type(std::string_view s) {
  static constexpr std::array<std::string_view, 26> kWords = {
      "true", "True", "TRUE", "false", "False", "FALSE", "yes", "Yes", "YES", "no",   "No",   "NO",   "on",
      "On",   "ON",   "off",  "Off",   "OFF",   "y",     "Y",   "n",   "N",   "null", "Null", "NULL", "~"};
  if (s.empty()) return true;
  for (std::string_view w : kWords) {
    if (s == w) return true;
  }
  if (s == "<<" || s == "=") return true;
  return integer_like(s) || float_like(s) || date_like(s);
}

// Line breaks other than the line feed: YAML 1.1 readers (libyaml among them) break lines at
// NEL, LS and PS and YAML 1.2 readers do not, and every reader turns a carriage return in a
// plain, single-quoted or block scalar into a line feed. Only escapes keep them.
bool escaped_break(std::string_view s) {
  return s.find('\r') != std::string_view::npos || s.find("\xC2\x85") != std::string_view::npos ||
         s.find("\xE2\x80\xA8") != std::string_view::npos || s.find("\xE2\x80\xA9") != std::string_view::npos;
}

}  // namespace

YamlStringStyle yaml_string_style(std::string_view s) {
  if (escaped_break(s)) return YamlStringStyle::DoubleQuoted;
  if (s.find('\n') != std::string_view::npos) return YamlStringStyle::Literal;
  if (other_type(s)) return YamlStringStyle::SingleQuoted;
  return YamlStringStyle::Plain;
}

}  // namespace ostrel::http::exchange
