// The text forms of cell values (numbers, dates, times, JSON) shared by the drivers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::db {

// Shortest text that reads back to the same value, never with an exponent; whole numbers
// without a fraction; "NaN", "inf", "-inf"; negative zero "-0".
std::string format_f64(double value);
std::string format_f32(float value);
// A single-precision value's text for a server that reads it as a double and narrows that
// to a float (MySQL): format_f32 while that gives back the same float, else the text of the
// double that holds the float exactly ("3.4028235e38" reads as a double above the largest
// float, which the server refuses).
std::string format_f32_for_double_reader(float value);
// Parses a server's float text ("1.5e+30", "Infinity", "-Infinity", "NaN") and formats it;
// nullopt when it is not a number.
std::optional<std::string> reformat_f64(std::string_view text);
std::optional<std::string> reformat_f32(std::string_view text);
// The value of a float text as reformat_f64 reads it; nullopt when it is not a number.
std::optional<double> parse_f64(std::string_view text);
std::optional<float> parse_f32(std::string_view text);

// A fraction of a second given as its digits (any count, maybe empty): "" when zero, else
// "." and the fewest of 3, 6 or 9 digits that hold it; nullopt beyond 9 significant digits.
std::optional<std::string> fraction_text(std::string_view digits);

// "YYYY-MM-DD" with the year zero-padded to four digits; years outside 0..9999 carry a sign.
std::string format_date(long long year, unsigned month, unsigned day);

// PostgreSQL ISO texts: "2024-01-02", "2024-01-02 03:04:05.5", "2024-01-02 03:04:05+01:30".
// nullopt when the text has another shape or a year outside 1..9999 (also once in UTC):
// such values are shown as the server writes them ("0044-03-15 BC").
std::optional<std::string> pg_date(std::string_view text);
std::optional<std::string> pg_time(std::string_view text);
std::optional<std::string> pg_timestamp(std::string_view text);
// Converted to UTC, written RFC 3339 with "+00:00".
std::optional<std::string> pg_timestamptz(std::string_view text);
// MySQL texts: "2024-01-02", "2024-01-02 03:04:05.123000", "03:04:05"; zero dates and
// times outside 00:00:00..23:59:59 give nullopt.
std::optional<std::string> mysql_date(std::string_view text);
std::optional<std::string> mysql_datetime(std::string_view text);
std::optional<std::string> mysql_time(std::string_view text);

// Compact JSON with sorted keys, number text kept; nullopt when the text is not JSON.
std::optional<std::string> compact_json(std::string_view text);

}  // namespace ostrel::db
