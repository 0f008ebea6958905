/*
 * Converts between RFC 3339 text, instants counted in seconds and nanoseconds since the Unix
 * epoch, and civil dates. Parsing moves one position through the text, checks the field ranges,
 * turns the date into a day number and subtracts the offset to reach UTC. Formatting runs the
 * other way, splitting seconds into days and time of day before recovering the date. Divisions of
 * possibly negative times round down, so times before 1970 keep a non-negative remainder.
 */
#include "ostrel/core/time.hpp"

#include <fmt/format.h>

#include <limits>

#include "ostrel/core/text.hpp"

namespace ostrel::core::time {

namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// 0000-01-01T00:00:00Z and 10000-01-01T00:00:00Z.
const std::int64_t kMinSeconds = days_from_civil(0, 1, 1) * kSecondsPerDay;
// This bound is exclusive, so a parsed instant always has a UTC year from 0 to 9999.
const std::int64_t kEndSeconds = days_from_civil(10000, 1, 1) * kSecondsPerDay;

constexpr bool is_leap_year(std::int64_t y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m indexes the table and must be 1 to 12; parse_rfc3339 checks the month before calling.
constexpr unsigned days_in_month(std::int64_t y, unsigned m) noexcept {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Reads exactly `count` digits at `pos`.
bool read_digits(std::string_view s, std::size_t& pos, int count, int& out) noexcept {
  if (s.size() < pos + static_cast<std::size_t>(count)) return false;
  int v = 0;
  for (int i = 0; i < count; ++i) {
    char c = s[pos + static_cast<std::size_t>(i)];
    if (!is_digit(c)) return false;
    v = v * 10 + (c - '0');
  }
  // pos and out are written only after all digits have passed, so a failed read leaves both
  // unchanged.
  pos += static_cast<std::size_t>(count);
  out = v;
  return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) noexcept {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// Plain division truncates towards zero. For -1 second, -1 / 86400 is 0, but the floor is day -1,
// which leaves 86399 seconds into that day.
std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
  // Years are counted from March, so the leap day falls at the end and January and February belong
  // to the previous year.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // (153 * mp + 2) / 5 gives the days before a month counted from March: 0 for March, 31 for
  // April, 61 for May.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 Gregorian years hold 146097 days, and 719468 days separate 0000-03-01 from 1970-01-01. For
  // 1970-01-01, era is 4 and doe is 135080, so 584388 + 135080 - 719468 gives 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

CivilDate civil_from_days(std::int64_t z) noexcept {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The corrections remove leap days before dividing by 365. On the last day of an era, doe is
  // 146096 and the sum is 145999, giving year 399; without the final term it would reach 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

Instant Instant::from_time_point(std::chrono::system_clock::time_point tp) noexcept {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  // Rounding down keeps nanos within 0 to 999999999: one nanosecond before the epoch becomes -1
  // second and 999999999 nanos.
  std::int64_t secs = floor_div(ns, kNanosPerSecond);
  return {secs, static_cast<std::uint32_t>(ns - secs * kNanosPerSecond)};
}

std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> Instant::to_sys_time() const noexcept {
  // Dropping one more second leaves room to add a nanos value below one second without overflowing
  // 64 bits.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / kNanosPerSecond - 1;
  if (seconds > kMax || seconds < -kMax) return std::nullopt;
  return std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(seconds * kNanosPerSecond + nanos));
}

// nanos counts forward even before the epoch, so -1 second with 999000000 nanos gives -1000 + 999
// = -1.
std::int64_t Instant::unix_millis() const noexcept { return seconds * 1000 + nanos / 1'000'000; }

Instant now() noexcept { return Instant::from_time_point(std::chrono::system_clock::now()); }

std::optional<Instant> parse_rfc3339(std::string_view s) noexcept {
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!read_digits(s, pos, 4, year) || !expect(s, pos, '-') || !read_digits(s, pos, 2, month) || !expect(s, pos, '-') ||
      !read_digits(s, pos, 2, day))
    return std::nullopt;
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ')) return std::nullopt;
  ++pos;
  if (!read_digits(s, pos, 2, hour) || !expect(s, pos, ':') || !read_digits(s, pos, 2, minute) ||
      !expect(s, pos, ':') || !read_digits(s, pos, 2, second))
    return std::nullopt;

  std::uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < s.size() && is_digit(s[pos])) {
      // Digits after the ninth are consumed but dropped, so the fraction is cut, not rounded.
      if (digits < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Scales short fractions up to nanoseconds: ".5" reads as 5 and is multiplied by ten eight
    // times to 500000000.
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  }

  int offset_minutes = 0;
  // The offset is mandatory; a time without one is refused.
  if (pos >= s.size()) return std::nullopt;
  char sign = s[pos++];
  if (sign == 'Z' || sign == 'z') {
    offset_minutes = 0;
  } else if (sign == '+' || sign == '-') {
    int oh = 0, om = 0;
    if (!read_digits(s, pos, 2, oh) || !expect(s, pos, ':') || !read_digits(s, pos, 2, om)) return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offset_minutes = (oh * 60 + om) * (sign == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  if (month < 1 || month > 12) return std::nullopt;
  if (day < 1 || static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month))) return std::nullopt;
  // Second 60 passes here and is settled once the UTC time is known.
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;

  std::int64_t local =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * kSecondsPerDay + hour * 3600 +
      minute * 60 + second;
  // Local time is ahead of UTC for a positive offset, so it is subtracted: 10:00+02:00 becomes
  // 08:00.
  std::int64_t utc = local - static_cast<std::int64_t>(offset_minutes) * 60;
  if (second == 60) {
    // A leap second: only at the end of a UTC day; it counts as the next day's first second.
    std::int64_t in_day = utc - floor_div(utc, kSecondsPerDay) * kSecondsPerDay;
    // 18:59:60-05:00 lands exactly on UTC midnight and is accepted; 12:00:60Z is not.
    if (in_day != 0) return std::nullopt;
  }
  // Tested after the offset is applied, since that can move a date out of range:
  // 0000-01-01T00:00:00+01:00 falls before year 0.
  if (utc < kMinSeconds || utc >= kEndSeconds) return std::nullopt;
  return Instant{utc, nanos};
}

std::string format_rfc3339_utc(Instant instant) {
  std::int64_t secs = instant.seconds;
  std::uint32_t nanos = instant.nanos;
  // Carries whole seconds out of nanos: 1500000000 adds one second and leaves 500000000.
  if (nanos >= kNanosPerSecond) {
    secs += nanos / kNanosPerSecond;
    nanos %= kNanosPerSecond;
  }
  std::int64_t days = floor_div(secs, kSecondsPerDay);
  auto in_day = static_cast<unsigned>(secs - days * kSecondsPerDay);
  CivilDate date = civil_from_days(days);

  std::string out;
  // 35 is the longest form for a four-digit year: 19 for date and time, 10 for the fraction and 6
  // for the offset.
  out.reserve(35);
  if (date.year < 0) {
    // The sign is written separately because the width would otherwise include it: year -5 gives
    // -0005, not -005.
    fmt::format_to(std::back_inserter(out), "-{:04}", -date.year);
  } else {
    fmt::format_to(std::back_inserter(out), "{:04}", date.year);
  }
  fmt::format_to(std::back_inserter(out), "-{:02}-{:02}T{:02}:{:02}:{:02}", date.month, date.day, in_day / 3600,
                 in_day / 60 % 60, in_day % 60);
  if (nanos != 0) {
    // Picks the shortest of three, six or nine digits that loses nothing: 250000000 gives .250 and
    // 1500 gives .000001500.
    if (nanos % 1'000'000 == 0) {
      fmt::format_to(std::back_inserter(out), ".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      fmt::format_to(std::back_inserter(out), ".{:06}", nanos / 1'000);
    } else {
      fmt::format_to(std::back_inserter(out), ".{:09}", nanos);
    }
  }
  out += "+00:00";
  return out;
}

std::string format_rfc3339_utc(std::chrono::system_clock::time_point tp) {
  return format_rfc3339_utc(Instant::from_time_point(tp));
}

std::optional<std::string> normalize_rfc3339_utc(std::string_view text) {
  // The parameter named text does not hide the namespace here, because lookup before :: ignores
  // variables.
  auto instant = parse_rfc3339(text::trim(text));
  if (!instant) return std::nullopt;
  return format_rfc3339_utc(*instant);
}

std::string now_rfc3339() { return format_rfc3339_utc(now()); }

}  // namespace ostrel::core::time
