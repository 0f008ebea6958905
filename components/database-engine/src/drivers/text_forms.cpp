/*
 * Turns numbers, dates, times and JSON into one text form per kind, and reads floats back from
 * text. Server text is first parsed strictly into small Date and Time values, then written again
 * by shared helpers, so PostgreSQL and MySQL values end with the same padding and fraction widths.
 * A parser that meets text outside its shape or range returns nullopt, and the public functions
 * pass that on instead of producing a near value. The functions keep no state between calls, but
 * the PostgreSQL date step consumes its part of the view it is given, so the time can be parsed
 * only after it.
 */
#include "drivers/text_forms.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "ostrel/core/json.hpp"
#include "ostrel/core/time.hpp"

namespace ostrel::db {
namespace {

// The shortest round-trip digits (scientific form) written out without an exponent.
template <class F>
std::string format_float(F value) {
  // The scientific form of NaN or an infinity has no 'e' to split at, so these leave first.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc()) return fmt::format("{}", value);
  std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  // to_chars writes the exponent as "+03" or "-03"; atoi takes either sign.
  int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // digits d0 d1 d2 ... stand for d0.d1d2... x 10^exponent
  const int point = exponent + 1;  // digits before the decimal point
  // 0.0015 arrives as 1.5e-03: digits "15", point -2, so two zeros go between "0." and the digits.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // 1500 arrives as 1.5e+03: digits "15", point 4, so two zeros are appended and no decimal
    // point is written. Zero has the single digit "0" and point 1, and comes out as "0" or "-0".
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    // 12.5 arrives as 1.25e+01: digits "125", point 2, so the decimal point falls after "12".
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// Reads the whole text or nothing: empty text, trailing characters and a value out of range for F
// all give nullopt. F matters to the result, since the text is rounded once, directly to that
// width.
template <class F>
std::optional<F> parse_float(std::string_view text) {
  if (text == "NaN") return std::numeric_limits<F>::quiet_NaN();
  if (text == "Infinity" || text == "inf") return std::numeric_limits<F>::infinity();
  if (text == "-Infinity" || text == "-inf") return -std::numeric_limits<F>::infinity();
  // std::from_chars does not accept a leading '+'.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  F value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Without the end check "1.5x" would be read as 1.5.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// False for empty text, so callers need no separate check for a missing part.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Unsigned decimal only: the digit check keeps out the '-' that from_chars would accept. A run of
// digits too long for long long gives nullopt.
std::optional<long long> number(std::string_view s) {
  if (!all_digits(s)) return std::nullopt;
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc()) return std::nullopt;
  return v;
}

// The year is signed and astronomical: 0 stands for 1 BC, -1 for 2 BC.
struct Date {
  long long year;
  unsigned month;
  unsigned day;
};
struct Time {
  unsigned hour, minute, second;
  std::string fraction;  // digits
};

// "YYYY-MM-DD" (more year digits allowed).
std::optional<Date> parse_date(std::string_view s) {
  auto first = s.find('-');
  // The first dash ends the year, whatever its length, and exactly "-MM-DD" must follow. For
  // "2024-05-06" it is at 4, so the size must be 10; testing the size first also keeps the index
  // of the second dash in range.
  if (first == std::string_view::npos || s.size() != first + 6 || s[first + 3] != '-') return std::nullopt;
  auto y = number(s.substr(0, first));
  auto m = number(s.substr(first + 1, 2));
  auto d = number(s.substr(first + 4, 2));
  if (!y || !m || !d || *m < 1 || *m > 12 || *d < 1 || *d > 31) return std::nullopt;
  return Date{*y, static_cast<unsigned>(*m), static_cast<unsigned>(*d)};
}

// "HH:MM:SS[.fff...]" with 0 <= HH <= 23.
std::optional<Time> parse_time(std::string_view s) {
  if (s.size() < 8 || s[2] != ':' || s[5] != ':') return std::nullopt;
  auto h = number(s.substr(0, 2));
  auto m = number(s.substr(3, 2));
  auto sec = number(s.substr(6, 2));
  // Second 60 passes here for a leap second; callers that cannot take it test for it themselves.
  if (!h || !m || !sec || *h > 23 || *m > 59 || *sec > 60) return std::nullopt;
  Time t{static_cast<unsigned>(*h), static_cast<unsigned>(*m), static_cast<unsigned>(*sec), {}};
  std::string_view rest = s.substr(8);
  if (!rest.empty()) {
    if (rest.front() != '.' || !all_digits(rest.substr(1))) return std::nullopt;
    t.fraction = std::string(rest.substr(1));
  }
  return t;
}

// Zero-padded decimal digits of a value below 10^width (row conversion is hot: no fmt).
void append_padded(std::string& out, unsigned long long value, int width) {
  // Digits are filled from the right, and width must not exceed the 20 places here. A value too
  // large for the width would lose its leading digits.
  char digits[20];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, static_cast<std::size_t>(width));
}

// Gives nullopt only when the fraction needs more than nine digits; a fraction of zeros disappears
// together with its point.
std::optional<std::string> time_text(const Time& t) {
  auto fraction = fraction_text(t.fraction);
  if (!fraction) return std::nullopt;
  std::string out;
  out.reserve(8 + fraction->size());
  append_padded(out, t.hour, 2);
  out += ':';
  append_padded(out, t.minute, 2);
  out += ':';
  append_padded(out, t.second, 2);
  out += *fraction;
  return out;
}

// A PostgreSQL date with an optional " BC" suffix, as an astronomical year.
std::optional<Date> pg_parse_date(std::string_view& s) {
  // On success the view is left holding what followed the date, without " BC"; a caller reads the
  // time from it or checks that it is empty. The suffix comes off first because it stands at the
  // end of the whole text, after any time.
  bool bc = false;
  if (s.ends_with(" BC")) {
    bc = true;
    s.remove_suffix(3);
  }
  auto space = s.find(' ');
  auto date = parse_date(s.substr(0, space));
  if (!date) return std::nullopt;
  // 44 BC becomes 1 - 44 = -43, which pg_common_year then refuses.
  if (bc) date->year = 1 - date->year;
  s = space == std::string_view::npos ? std::string_view() : s.substr(space + 1);
  return date;
}

}  // namespace

std::string format_f64(double value) { return format_float(value); }
std::string format_f32(float value) { return format_float(value); }

// For a reader that parses the text as a double and narrows it to float. The short digits serve
// unless that route misses the value: the largest float prints as 3.4028235 x 10^38, which as a
// double lies above the float range, so the digits of the widened value are written instead.
std::string format_f32_for_double_reader(float value) {
  std::string text = format_f32(value);
  if (!std::isfinite(value)) return text;
  const auto wide = parse_float<double>(text);
  if (wide && std::fabs(*wide) <= static_cast<double>(std::numeric_limits<float>::max()) &&
      static_cast<float>(*wide) == value) {
    return text;
  }
  return format_f64(static_cast<double>(value));
}

std::optional<double> parse_f64(std::string_view text) { return parse_float<double>(text); }
std::optional<float> parse_f32(std::string_view text) { return parse_float<float>(text); }

std::optional<std::string> reformat_f64(std::string_view text) {
  auto v = parse_float<double>(text);
  if (!v) return std::nullopt;
  return format_f64(*v);
}

// Parsed as a float, not a double, so "0.1" stays "0.1" and does not become "0.10000000149011612".
std::optional<std::string> reformat_f32(std::string_view text) {
  auto v = parse_float<float>(text);
  if (!v) return std::nullopt;
  return format_f32(*v);
}

// Drops trailing zeros, then pads to 3, 6 or 9 places: "5" gives ".500", "123400" gives ".123400",
// "000" gives an empty string. More than nine significant digits give nullopt, as cutting them
// would change the value.
std::optional<std::string> fraction_text(std::string_view digits) {
  std::string_view significant = digits;
  while (!significant.empty() && significant.back() == '0') significant.remove_suffix(1);
  if (significant.empty()) return std::string();
  if (significant.size() > 9) return std::nullopt;
  const std::size_t width = significant.size() <= 3 ? 3 : significant.size() <= 6 ? 6 : 9;
  std::string out = ".";
  out += significant;
  out.append(width - significant.size(), '0');
  return out;
}

std::string format_date(long long year, unsigned month, unsigned day) {
  if (year >= 0 && year <= 9999 && month < 100 && day < 100) {
    std::string out;
    out.reserve(10);
    append_padded(out, static_cast<unsigned long long>(year), 4);
    out += '-';
    append_padded(out, month, 2);
    out += '-';
    append_padded(out, day, 2);
    return out;
  }
  // Years outside 0 to 9999 carry a sign and at least four digits: -43 gives "-0043", 12345 gives
  // "+12345".
  return fmt::format("{}{:04}-{:02}-{:02}", year < 0 ? '-' : '+', year < 0 ? -year : year, month, day);
}

// Years the common form writes as PostgreSQL reads them back; a date outside them stays
// in the server's own text ("0044-03-15 BC", "5874897-12-31"), which a cast takes back.
bool pg_common_year(long long year) { return year >= 1 && year <= 9999; }

std::optional<std::string> pg_date(std::string_view text) {
  auto date = pg_parse_date(text);
  // Text left after the date means this was not a plain date, so it is refused.
  if (!date || !text.empty() || !pg_common_year(date->year)) return std::nullopt;
  return format_date(date->year, date->month, date->day);
}

std::optional<std::string> pg_time(std::string_view text) {
  auto t = parse_time(text);
  if (!t || t->second > 59) return std::nullopt;
  return time_text(*t);
}

// "YYYY-MM-DD HH:MM:SS" with digits where digits belong.
bool plain_timestamp_shape(std::string_view t) {
  if (t.size() < 19 || t[4] != '-' || t[7] != '-' || t[10] != ' ' || t[13] != ':' || t[16] != ':') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
    if (t[i] < '0' || t[i] > '9') return false;
  }
  return t[5] <= '1' && t[8] <= '3' && t[11] <= '2' && t[14] <= '5' && t[17] <= '5';
}

std::optional<std::string> pg_timestamp(std::string_view text) {
  // The common shape (four-digit year AD) is already the text form but for the fraction.
  if (plain_timestamp_shape(text) && (text.size() == 19 || text[19] == '.')) {
    auto fraction = fraction_text(text.size() == 19 ? std::string_view() : text.substr(20));
    // The digit check sends a fraction with anything behind it, such as "10:00:00.5 BC", to the
    // full parse below, where the year is judged.
    if (fraction && (text.size() == 19 || all_digits(text.substr(20)))) {
      std::string out;
      out.reserve(19 + fraction->size());
      out.append(text.substr(0, 19));
      out += *fraction;
      return out;
    }
  }
  auto date = pg_parse_date(text);
  if (!date || !pg_common_year(date->year)) return std::nullopt;
  // The date step above has already cut the view down to the time.
  auto t = parse_time(text);
  if (!t) return std::nullopt;
  auto time = time_text(*t);
  if (!time) return std::nullopt;
  return format_date(date->year, date->month, date->day) + " " + *time;
}

std::optional<std::string> pg_timestamptz(std::string_view text) {
  auto date = pg_parse_date(text);
  if (!date || !pg_common_year(date->year)) return std::nullopt;
  // The offset: the last '+' or '-' after the time ("+01", "-05:30", "+05:53:28").
  auto sign_at = text.find_last_of("+-");
  // A sign before position 8 would leave less than "HH:MM:SS" for the time.
  if (sign_at == std::string_view::npos || sign_at < 8) return std::nullopt;
  auto t = parse_time(text.substr(0, sign_at));
  // A second of 60 would be carried into the next minute by the arithmetic below.
  if (!t || t->second > 59) return std::nullopt;
  std::string_view offset = text.substr(sign_at + 1);
  long long offset_seconds = 0;
  long long unit = 3600;
  while (!offset.empty()) {
    auto part = number(offset.substr(0, 2));
    // The unit goes 3600, 60, 1 and then 0, so a fourth part is refused. "+05:30" adds 5 * 3600
    // and 30 * 60, which is 19800 seconds.
    if (!part || unit == 0) return std::nullopt;
    offset_seconds += *part * unit;
    unit /= 60;
    offset.remove_prefix(2);
    if (!offset.empty()) {
      if (offset.front() != ':') return std::nullopt;
      offset.remove_prefix(1);
    }
  }
  if (text[sign_at] == '-') offset_seconds = -offset_seconds;
  long long seconds = core::time::days_from_civil(date->year, date->month, date->day) * 86400 + t->hour * 3600LL +
                      t->minute * 60LL + t->second - offset_seconds;
  // Rounds down for times before 1970 too, so the rest stays within 0 to 86399: -3600 gives day -1
  // and rest 82800, which is 23:00.
  long long days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  long long rest = seconds - days * 86400;
  auto civil = core::time::civil_from_days(days);
  // The shift to UTC can leave the common years: "0001-01-01 00:00:00+01" falls in year 0.
  if (!pg_common_year(civil.year)) return std::nullopt;
  Time utc{static_cast<unsigned>(rest / 3600), static_cast<unsigned>(rest / 60 % 60), static_cast<unsigned>(rest % 60),
           t->fraction};
  auto time = time_text(utc);
  if (!time) return std::nullopt;
  return format_date(civil.year, civil.month, civil.day) + "T" + *time + "+00:00";
}

std::optional<std::string> mysql_date(std::string_view text) {
  auto date = parse_date(text);
  // Year 0 is kept, but a zero month or day, as in "0000-00-00", has already failed parse_date.
  if (!date || date->year > 9999) return std::nullopt;
  return format_date(date->year, date->month, date->day);
}

std::optional<std::string> mysql_datetime(std::string_view text) {
  if (text.size() < 19 || text[10] != ' ') return std::nullopt;
  auto date = mysql_date(text.substr(0, 10));
  auto t = parse_time(text.substr(11));
  if (!date || !t) return std::nullopt;
  auto time = time_text(*t);
  if (!time) return std::nullopt;
  return *date + " " + *time;
}

std::optional<std::string> mysql_time(std::string_view text) {
  // Only times of day fit: "838:59:59" and "-01:00:00" have no colon at index 2 and give nullopt.
  auto t = parse_time(text);
  if (!t) return std::nullopt;
  return time_text(*t);
}

std::optional<std::string> compact_json(std::string_view text) {
  core::json::ParseOptions options;
  // Bounds the nesting the parser accepts; JSON it refuses gives nullopt.
  options.max_depth = 512;
  auto value = core::json::parse(text, options);
  if (!value) return std::nullopt;
  return core::json::to_string(*value);
}

}  // namespace ostrel::db
