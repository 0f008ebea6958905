// Timestamp text: the one RFC 3339 parser and the one formatter of stored times.
//
// Every stored or exchanged time is written by format_rfc3339_utc:
//   YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]+00:00
// UTC, never "Z", and a fraction only when the sub-second part is non-zero, with the fewest
// of 3, 6 or 9 digits that hold it exactly. Stored times are compared as text, so nothing
// else may write them.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::core::time {

// An instant on the UTC time line without leap seconds (POSIX time), to the nanosecond.
struct Instant {
  std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  std::uint32_t nanos = 0;  // 0..999'999'999

  friend auto operator<=>(const Instant&, const Instant&) = default;
  friend bool operator==(const Instant&, const Instant&) = default;

  static Instant from_time_point(std::chrono::system_clock::time_point tp) noexcept;
  // Nanoseconds since the epoch; nullopt outside the range of std::int64_t nanoseconds
  // (years 1677..2262).
  std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> to_sys_time() const noexcept;
  std::int64_t unix_millis() const noexcept;
};

// The current time.
Instant now() noexcept;

// Strict RFC 3339 date-time: full-date, separator, full-time with a numeric offset or "Z".
//  - separator: "T", "t" or a space (RFC 3339's note allows the space);
//  - "Z" and "z" both mean UTC; "-00:00" is UTC too;
//  - the offset is "+HH:MM" or "-HH:MM" with HH 00..23 and MM 00..59;
//  - fraction: "." and at least one digit; digits beyond the ninth are dropped (truncated);
//  - second 60 is accepted only where UTC inserts leap seconds (23:59:60 in UTC); POSIX
//    time has no leap seconds, so it reads as 00:00:00 of the next day;
//  - the date must exist (February 29 only in leap years), year 0000..9999, and the instant
//    in UTC must stay within years 0000..9999 so that it can be written back.
// No white space is allowed around the text.
std::optional<Instant> parse_rfc3339(std::string_view text) noexcept;

// The timestamp text of an instant (see the top of this file). Years outside 0000..9999
// cannot occur for parsed instants; they are written with their sign and at least 4
// digits.
std::string format_rfc3339_utc(Instant instant);
std::string format_rfc3339_utc(std::chrono::system_clock::time_point tp);

// Trims Unicode white space, parses, and writes the instant as timestamp text; nullopt when
// the text is not a valid RFC 3339 date-time.
std::optional<std::string> normalize_rfc3339_utc(std::string_view text);

// The current time as timestamp text.
std::string now_rfc3339();

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) noexcept;
struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};
CivilDate civil_from_days(std::int64_t days) noexcept;

}  // namespace ostrel::core::time
