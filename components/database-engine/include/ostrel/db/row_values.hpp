// Query cells as text: every non-NULL value of a fetched row becomes a text, every SQL NULL
// a null, and every result column a name with the display name of its type.
//
// Values of the kinds below take their fixed text forms; every other type shows the
// server's own text form (PostgreSQL NUMERIC, INTERVAL, TIMETZ, MONEY, INET, arrays,
// enums, ranges; MySQL DECIMAL, zero dates, TIME beyond a day); "<unsupported>" only when
// a value has no text form at all.
//   integers       decimal digits
//   floats         shortest text that reads back, no exponent; FLOAT4/FLOAT as 32-bit;
//                  "NaN", "inf", "-inf"
//   booleans       "true", "false" (PostgreSQL BOOL)
//   dates          YYYY-MM-DD, years outside 0..9999 signed (PostgreSQL BC years astronomical)
//   times          HH:MM:SS then "" or "." with 3, 6 or 9 digits
//   timestamps     date, space, time; with a zone: converted to UTC, "T", "+00:00"
//   JSON           PostgreSQL JSONB compact, keys in byte order, number text kept;
//                  PostgreSQL JSON and MySQL JSON the server's text as it is (for them
//                  the text is the value: key order, white space and repeated keys)
//   binary         "<binary N bytes>"
//   PostgreSQL "char"  the byte as a Latin-1 character
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/models/database.hpp"
#include "ostrel/db/driver.hpp"

namespace ostrel::db {

// The row of any driver.
core::Result<core::models::DatabaseRow> row_values(const FetchedRow& row);
core::Result<core::models::DatabaseRow> sqlite_row_values(const FetchedRow& row);
core::Result<core::models::DatabaseRow> postgres_row_values(const FetchedRow& row);
core::Result<core::models::DatabaseRow> mysql_row_values(const FetchedRow& row);

// Name and type display name of each column, in order.
std::vector<core::models::DatabaseResultColumn> result_columns(const std::vector<ColumnInfo>& columns);

// A MySQL column as text, invalid UTF-8 replaced by U+FFFD; a column index beyond the row
// is a Database error. mysql_text fails on NULL; mysql_text_opt gives nullopt for it.
core::Result<std::string> mysql_text(const FetchedRow& row, std::size_t index);
core::Result<std::optional<std::string>> mysql_text_opt(const FetchedRow& row, std::size_t index);

// For a PostgreSQL column of the internal one-byte type "char": its character (bytes 128
// to 255 as the Latin-1 characters); nullopt for a column of any other type. A NULL or a
// value that is not one byte fails with Unsupported "invalid internal char value"; an index
// beyond the row is a Database error.
core::Result<std::optional<std::string>> postgres_internal_char_value(const FetchedRow& row, std::size_t index);

}  // namespace ostrel::db
