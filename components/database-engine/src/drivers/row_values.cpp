#include "ostrel/db/row_values.hpp"

#include <mysql.h>

#include "core_names.hpp"
#include "drivers/text_forms.hpp"
#include "drivers/type_names.hpp"
#include "ostrel/core/text.hpp"

namespace ostrel::db {
namespace {

constexpr std::uint32_t kBinaryCharset = 63;

core::AppError column_index_error(std::size_t index) {
  return to_app_error(DriverError{DriverError::Kind::ColumnIndex, std::to_string(index), {}, 0});
}

std::string binary_text(std::size_t bytes) { return "<binary " + std::to_string(bytes) + " bytes>"; }

// Bytes of a PostgreSQL bytea in hex ("\x0a0b") or escape form.
std::size_t bytea_length(std::string_view text) {
  if (text.starts_with("\\x")) return (text.size() - 2) / 2;
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    if (text[i] == '\\') {
      i += (i + 1 < text.size() && text[i + 1] == '\\') ? 2 : 4;
    } else {
      ++i;
    }
  }
  return count;
}

std::string latin1_char(unsigned char byte) {
  std::string out;
  core::text::append_utf8(out, static_cast<char32_t>(byte));
  return out;
}

std::string postgres_cell(std::uint32_t oid, const std::string& text) {
  std::optional<std::string> out;
  switch (oid) {
    case pg_oid::kFloat4:
      out = reformat_f32(text);
      break;
    case pg_oid::kFloat8:
      out = reformat_f64(text);
      break;
    case pg_oid::kBool:
      out = text == "t" ? "true" : text == "f" ? "false" : text;
      break;
    case pg_oid::kBytea:
      return binary_text(bytea_length(text));
    case pg_oid::kJsonb:
      out = compact_json(text);
      break;
    case pg_oid::kDate:
      out = pg_date(text);
      break;
    case pg_oid::kTime:
      out = pg_time(text);
      break;
    case pg_oid::kTimestamp:
      out = pg_timestamp(text);
      break;
    case pg_oid::kTimestamptz:
      out = pg_timestamptz(text);
      break;
    default:
      break;
  }
  return out ? std::move(*out) : text;
}

std::string mysql_cell(const ColumnInfo& column, const std::string& bytes) {
  const bool binary = column.charset == kBinaryCharset;
  std::optional<std::string> out;
  switch (static_cast<enum_field_types>(column.type_id)) {
    case MYSQL_TYPE_FLOAT:
      out = reformat_f32(bytes);
      break;
    case MYSQL_TYPE_DOUBLE:
      out = reformat_f64(bytes);
      break;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
      out = mysql_date(bytes);
      break;
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_DATETIME2:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIMESTAMP2:
      out = mysql_datetime(bytes);
      break;
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_TIME2:
      out = mysql_time(bytes);
      break;
    case MYSQL_TYPE_BIT: {
      unsigned long long value = 0;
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
      if (binary) return binary_text(bytes.size());
      break;
    default:
      break;
  }
  return out ? std::move(*out) : bytes;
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
    if (i < row.storage.size() && row.storage[i] == kSqliteBlob) return binary_text(value.size());
    return value;
  });
}

core::Result<DatabaseRow> postgres_row_values(const FetchedRow& row) {
  return cells_of(row, [&](std::size_t i, const std::string& value) -> core::Result<std::string> {
    OSTREL_TRY_ASSIGN(auto internal_char, postgres_internal_char_value(row, i));
    if (internal_char) return std::move(*internal_char);
    return postgres_cell((*row.columns)[i].type_id, value);
  });
}

core::Result<DatabaseRow> mysql_row_values(const FetchedRow& row) {
  return cells_of(row, [&](std::size_t i, const std::string& value) -> core::Result<std::string> {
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

core::Result<std::optional<std::string>> mysql_text_opt(const FetchedRow& row, std::size_t index) {
  if (index >= row.values.size()) return core::fail(column_index_error(index));
  if (!row.values[index]) return std::optional<std::string>();
  return std::optional<std::string>(core::text::to_utf8_lossy(*row.values[index]));
}

core::Result<std::string> mysql_text(const FetchedRow& row, std::size_t index) {
  OSTREL_TRY_ASSIGN(auto text, mysql_text_opt(row, index));
  if (!text) {
    return core::fail(to_app_error(
        DriverError{DriverError::Kind::Protocol, "unexpected null in column " + std::to_string(index), {}, 0}));
  }
  return std::move(*text);
}

core::Result<std::optional<std::string>> postgres_internal_char_value(const FetchedRow& row, std::size_t index) {
  if (row.columns == nullptr || index >= row.values.size() || index >= row.columns->size()) {
    return core::fail(column_index_error(index));
  }
  if ((*row.columns)[index].type_id != pg_oid::kChar) return std::optional<std::string>();
  const auto& value = row.values[index];
  // The text form of "char": the byte itself, or a backslash and three octal digits for
  // bytes outside ASCII; the empty text stands for the zero byte.
  if (value) {
    if (value->empty()) return std::optional<std::string>(latin1_char(0));
    if (value->size() == 1) return std::optional<std::string>(latin1_char(static_cast<unsigned char>((*value)[0])));
    if (value->size() == 4 && (*value)[0] == '\\') {
      unsigned byte = 0;
      bool octal = true;
      for (std::size_t i = 1; i < 4; ++i) {
        const char c = (*value)[i];
        if (c < '0' || c > '7') octal = false;
        byte = byte * 8 + static_cast<unsigned>(c - '0');
      }
      if (octal && byte < 256) return std::optional<std::string>(latin1_char(static_cast<unsigned char>(byte)));
    }
  }
  return core::fail(core::AppError::unsupported("invalid internal char value"));
}

}  // namespace ostrel::db
