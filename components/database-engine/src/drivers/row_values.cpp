/*
 * Turns one fetched row into the texts a result grid shows, with a separate path for SQLite,
 * PostgreSQL and MySQL values. row_values picks the path by the row's driver; each path hands a
 * per-cell function to cells_of, which walks the values in order and keeps NULL as none. Binary
 * values become a size placeholder, and types listed in a driver's form table are rewritten, while
 * other text passes through as sent. The remaining functions read single MySQL or PostgreSQL
 * "char" columns by index and check that index themselves. Nothing here keeps state between calls.
 */
#include "ostrel/db/row_values.hpp"

#include <mysql.h>

#include "core_names.hpp"
#include "drivers/text_forms.hpp"
#include "drivers/type_names.hpp"
#include "ostrel/core/text.hpp"

namespace ostrel::db {
namespace {

// MySQL reports BLOB and TEXT columns, and BINARY and CHAR ones, under the same type codes; this
// charset number on the column is what tells bytes from text.
constexpr std::uint32_t kBinaryCharset = 63;

core::AppError column_index_error(std::size_t index) {
  return to_app_error(DriverError{DriverError::Kind::ColumnIndex, std::to_string(index), {}, 0});
}

std::string binary_text(std::size_t bytes) { return "<binary " + std::to_string(bytes) + " bytes>"; }

// Bytes of a PostgreSQL bytea in hex ("\x0a0b") or escape form.
std::size_t bytea_length(std::string_view text) {
  // Two hex digits make a byte after the two-character prefix: "\x0a0b" has 6 characters, so (6 -
  // 2) / 2 = 2 bytes.
  if (text.starts_with("\\x")) return (text.size() - 2) / 2;
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    if (text[i] == '\\') {
      // In escape form a doubled backslash is one byte in two characters, any other backslash
      // starts a four-character octal escape such as \001. An escape cut off at the end still
      // counts as one byte, since the step past the end only stops the loop.
      i += (i + 1 < text.size() && text[i + 1] == '\\') ? 2 : 4;
    } else {
      ++i;
    }
  }
  return count;
}

// Latin-1 bytes equal their Unicode code points, so byte 0xE9 becomes U+00E9, two bytes in UTF-8.
std::string latin1_char(unsigned char byte) {
  std::string out;
  core::text::append_utf8(out, static_cast<char32_t>(byte));
  return out;
}

// A type whose text a driver sends in another form than a cell shows, and the rewrite (none when
// the text is not of the expected form: the text is then shown as sent).
template <class Type>
struct CellForm {
  Type type;
  std::optional<std::string> (*rewrite)(std::string_view text);
};

// The first entry for the type decides; a type without an entry keeps its text unchanged.
template <class Type, std::size_t N>
std::string cell_text(const CellForm<Type> (&forms)[N], Type type, const std::string& text) {
  for (const CellForm<Type>& form : forms)
    if (form.type == type) return form.rewrite(text).value_or(text);
  return text;
}

std::optional<std::string> pg_bool(std::string_view text) {
  return text == "t" ? "true" : text == "f" ? "false" : std::string(text);
}

constexpr CellForm<std::uint32_t> kPostgresForms[] = {
    {pg_oid::kFloat4, reformat_f32},    {pg_oid::kFloat8, reformat_f64},
    {pg_oid::kBool, pg_bool},           {pg_oid::kJsonb, compact_json},
    {pg_oid::kDate, pg_date},           {pg_oid::kTime, pg_time},
    {pg_oid::kTimestamp, pg_timestamp}, {pg_oid::kTimestamptz, pg_timestamptz},
};

constexpr CellForm<enum_field_types> kMysqlForms[] = {
    {MYSQL_TYPE_FLOAT, reformat_f32},       {MYSQL_TYPE_DOUBLE, reformat_f64},
    {MYSQL_TYPE_DATE, mysql_date},          {MYSQL_TYPE_NEWDATE, mysql_date},
    {MYSQL_TYPE_DATETIME, mysql_datetime},  {MYSQL_TYPE_DATETIME2, mysql_datetime},
    {MYSQL_TYPE_TIMESTAMP, mysql_datetime}, {MYSQL_TYPE_TIMESTAMP2, mysql_datetime},
    {MYSQL_TYPE_TIME, mysql_time},          {MYSQL_TYPE_TIME2, mysql_time},
};

// bytea is taken out before the form table, because only its decoded length is shown, not the
// length of its text.
std::string postgres_cell(std::uint32_t oid, const std::string& text) {
  if (oid == pg_oid::kBytea) return binary_text(bytea_length(text));
  return cell_text(kPostgresForms, oid, text);
}

std::string mysql_cell(const ColumnInfo& column, const std::string& bytes) {
  const bool binary = column.charset == kBinaryCharset;
  const auto type = static_cast<enum_field_types>(column.type_id);
  switch (type) {
    case MYSQL_TYPE_BIT: {
      unsigned long long value = 0;
      // BIT values arrive as raw bytes, highest first: 0x01 0x02 gives 1 * 256 + 2 = 258. No bytes
      // give 0.
      for (unsigned char b : bytes) value = (value << 8) | b;
      return std::to_string(value);
    }
    case MYSQL_TYPE_GEOMETRY:
      return binary_text(bytes.size());
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
      // With another charset these types hold text and fall through to cell_text, whose table has
      // no entry for them, so the text stays as it is.
      if (binary) return binary_text(bytes.size());
      break;
    default:
      break;
  }
  return cell_text(kMysqlForms, type, bytes);
}

// The row's values in order: NULL stays none, any other value is `cell(position, value)`.
template <class Cell>
core::Result<DatabaseRow> cells_of(const FetchedRow& row, Cell&& cell) {
  DatabaseRow out;
  out.reserve(row.values.size());
  for (std::size_t i = 0; i < row.values.size(); ++i) {
    if (!row.values[i]) {
      out.emplace_back(std::nullopt);
      continue;
    }
    OSTREL_TRY_ASSIGN(std::string value, cell(i, *row.values[i]));
    out.emplace_back(std::move(value));
  }
  return out;
}

}  // namespace

core::Result<DatabaseRow> sqlite_row_values(const FetchedRow& row) {
  return cells_of(row, [&](std::size_t i, const std::string& value) -> core::Result<std::string> {
    // The storage class is looked up per value, as SQLite lets one column hold values of several
    // classes. A value with no recorded class is shown as text.
    if (i < row.storage.size() && row.storage[i] == kSqliteBlob) return binary_text(value.size());
    return value;
  });
}

core::Result<DatabaseRow> postgres_row_values(const FetchedRow& row) {
  return cells_of(row, [&](std::size_t i, const std::string& value) -> core::Result<std::string> {
    // This call has to stay first: it fails when the columns are missing or shorter than the
    // values, which is what allows the unchecked column access below. None from it means the
    // column is of another type.
    OSTREL_TRY_ASSIGN(auto internal_char, postgres_internal_char_value(row, i));
    if (internal_char) return std::move(*internal_char);
    return postgres_cell((*row.columns)[i].type_id, value);
  });
}

core::Result<DatabaseRow> mysql_row_values(const FetchedRow& row) {
  return cells_of(row, [&](std::size_t i, const std::string& value) -> core::Result<std::string> {
    // mysql_cell needs the column's type and charset, so a value without a column is an error
    // rather than plain text.
    if (row.columns == nullptr || i >= row.columns->size()) return core::fail(column_index_error(i));
    return mysql_cell((*row.columns)[i], value);
  });
}

core::Result<DatabaseRow> row_values(const FetchedRow& row) {
  switch (row.driver) {
    case DriverKind::Sqlite:
      return sqlite_row_values(row);
    case DriverKind::Postgres:
      return postgres_row_values(row);
    case DriverKind::Mysql:
      break;
  }
  return mysql_row_values(row);
}

std::vector<DatabaseResultColumn> result_columns(const std::vector<ColumnInfo>& columns) {
  std::vector<DatabaseResultColumn> out;
  out.reserve(columns.size());
  for (const auto& c : columns) out.push_back(DatabaseResultColumn{c.name, c.data_type});
  return out;
}

// An index past the row is an error, while NULL is a successful empty result, so callers can tell
// the two apart.
core::Result<std::optional<std::string>> mysql_text_opt(const FetchedRow& row, std::size_t index) {
  if (index >= row.values.size()) return core::fail(column_index_error(index));
  if (!row.values[index]) return std::optional<std::string>();
  return std::optional<std::string>(core::text::to_utf8_lossy(*row.values[index]));
}

// For columns that must hold a value: NULL, which mysql_text_opt accepts, becomes a protocol error
// here.
core::Result<std::string> mysql_text(const FetchedRow& row, std::size_t index) {
  OSTREL_TRY_ASSIGN(auto text, mysql_text_opt(row, index));
  if (!text) {
    return core::fail(to_app_error(
        DriverError{DriverError::Kind::Protocol, "unexpected null in column " + std::to_string(index), {}, 0}));
  }
  return std::move(*text);
}

// Has three outcomes: none when the column is not of type "char", the decoded character when it
// is, and an error for a bad index or a text of no known form. NULL in a "char" column also ends
// in that error; postgres_row_values does not meet this, as cells_of handles NULL beforehand.
core::Result<std::optional<std::string>> postgres_internal_char_value(const FetchedRow& row, std::size_t index) {
  if (row.columns == nullptr || index >= row.values.size() || index >= row.columns->size()) {
    return core::fail(column_index_error(index));
  }
  if ((*row.columns)[index].type_id != pg_oid::kChar) return std::optional<std::string>();
  const auto& value = row.values[index];
  // The text form of "char": the byte itself, or a backslash and three octal digits for
  // bytes outside ASCII; the empty text stands for the zero byte and is kept: the server
  // reads it back as that byte, where a NUL character is refused by every client.
  if (value) {
    if (value->empty()) return std::optional<std::string>(std::string());
    if (value->size() == 1) return std::optional<std::string>(latin1_char(static_cast<unsigned char>((*value)[0])));
    if (value->size() == 4 && (*value)[0] == '\\') {
      unsigned byte = 0;
      bool octal = true;
      for (std::size_t i = 1; i < 4; ++i) {
        const char c = (*value)[i];
        if (c < '0' || c > '7') octal = false;
        // Example: \351 gives 3 * 64 + 5 * 8 + 1 = 233, shown as U+00E9. A character that is no
        // octal digit spoils the sum, but `octal` is false by then and the sum is not used.
        byte = byte * 8 + static_cast<unsigned>(c - '0');
      }
      // Three octal digits reach 511 (\777), so values that do not fit a byte are refused instead
      // of being cut by the cast.
      if (octal && byte < 256) return std::optional<std::string>(latin1_char(static_cast<unsigned char>(byte)));
    }
  }
  return core::fail(core::AppError::unsupported("invalid internal char value"));
}

}  // namespace ostrel::db
