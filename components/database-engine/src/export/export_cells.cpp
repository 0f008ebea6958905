// Typed cells of exported rows and their JSON, CSV and SQL renderings.
#include <mysql.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "core_names.hpp"
#include "drivers/text_forms.hpp"
#include "drivers/type_names.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/db/row_values.hpp"
#include "ostrel/db/table_export.hpp"

namespace ostrel::db::exporting {

namespace {

// Types exported as their text literal, which the server writes alike under every session
// setting and reads back as the same value.
constexpr std::uint32_t kExportTidOid = 27, kExportXidOid = 28, kExportCidOid = 29, kExportXmlOid = 142,
                        kExportCidrOid = 650, kExportMacaddr8Oid = 774, kExportMacaddrOid = 829, kExportInetOid = 869,
                        kExportBitOid = 1560, kExportVarbitOid = 1562, kExportRefcursorOid = 1790,
                        kExportTxidSnapshotOid = 2970, kExportPgLsnOid = 3220, kExportTsvectorOid = 3614,
                        kExportTsqueryOid = 3615, kExportJsonpathOid = 4072, kExportPgSnapshotOid = 5038,
                        kExportXid8Oid = 5069;

// The message names the column and the expected kind but leaves out the value, so cell contents do
// not end up in error texts.
AppError undecodable(const ColumnInfo& column, std::string_view what) {
  return to_app_error(DriverError{
      DriverError::Kind::Protocol, fmt::format("column {} holds no valid {} value", column.name, what), {}, 0});
}

// Returns -1 for anything but a hex digit; callers must test for that before combining two digits.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// PostgreSQL's hex bytea text "\x0aff".
std::optional<std::string> decode_bytea(std::string_view text) {
  // The prefix has two characters and each byte two digits, so a valid text has even length; this
  // also keeps text[i + 1] below in range. "\x0aff" gives the two bytes 0a and ff, and a bare "\x"
  // an empty string.
  if (!text.starts_with("\\x") || text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve((text.size() - 2) / 2);
  for (std::size_t i = 2; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]);
    const int lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// Text that does not parse fails the row here, unlike a JsonTextCell, which carries its text
// unparsed and falls back to a string when rendered.
core::Status json_cell(const ColumnInfo& column, std::string_view text, ExportCell& slot) {
  auto parsed = core::json::parse(text);
  if (!parsed) return fail(undecodable(column, "JSON"));
  slot = JsonCell{std::move(*parsed)};
  return {};
}

// Sets a text or number cell, reusing the string the slot held for the previous row.
template <class Cell>
core::Status set(ExportCell& slot, std::string_view text) {
  // Only the text is replaced when the slot already holds this kind of cell; its other members
  // keep the values of the previous row.
  if (auto* cell = std::get_if<Cell>(&slot)) {
    cell->text.assign(text);
  } else {
    slot = Cell{std::string(text)};
  }
  return {};
}

// Replaces the whole cell, whatever it held, and returns success so that a conversion case can end
// in one return statement.
core::Status put(ExportCell& slot, ExportCell cell) {
  slot = std::move(cell);
  return {};
}

// A date or time in our form where it has one that its server also reads back; otherwise
// the server's own text, which it always reads back: PostgreSQL's "0044-03-15 BC",
// "infinity", "24:00:00" and years past 9999, MySQL's zero dates and times beyond a day.
// Ours writes years before 1 AD with a sign and 1 BC as year 0000, which no server reads.
std::string temporal_text(const std::optional<std::string>& ours, const std::string& server) {
  // The dash in "0000-" limits the test to a year: a time such as "00:00:00" does not match and
  // keeps our form.
  if (!ours || ours->starts_with('-') || ours->starts_with('+') || ours->starts_with("0000-")) return server;
  return *ours;
}

core::Status set_number(ExportCell& slot, std::string_view text, bool floating) {
  OSTREL_TRY(set<NumberCell>(slot, text));
  // Must be written on every call, as set leaves a reused cell's flag alone. A SQLite column can
  // hold 1.5 in one row and 2 in the next, and the 2 must not be rendered as a float.
  std::get<NumberCell>(slot).floating = floating;
  return {};
}

// A float's SQL literal that every server reads back as the same value: the plain decimal
// text while it is short, else the shortest exponent form. A long plain text would be read
// as an exact decimal, which MySQL clips to 65 digits and 38 decimals.
std::string float_literal(const std::string& text) {
  if (text.find_first_of("eE") != std::string::npos) return text;
  // Counts digits only, without sign and point but with leading and trailing zeros. 17 significant
  // digits are enough to tell any two doubles apart. 1e30 written plainly has 31 digits and goes
  // on to the exponent form, while "0.1" has two and is returned as it is.
  const auto digits = std::count_if(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits <= 17) return text;
  auto value = parse_f64(text);
  if (!value) return text;
  char buffer[64];
  // Without a precision to_chars writes the fewest digits that read back to the same double, at
  // most 24 characters, so the buffer cannot run out. It adds no terminating zero, hence the
  // string is built from the end pointer.
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, *value, std::chars_format::scientific);
  return std::string(buffer, written.ptr);
}

template <class Convert>
core::Status convert_into(const FetchedRow& row, std::vector<ExportCell>& out, Convert convert) {
  // Resizing keeps the cells of the previous row, whose strings set can then reuse. After an error
  // the list may mix new cells with old ones and must not be used as a row.
  out.resize(row.values.size());
  for (std::size_t i = 0; i < row.values.size(); ++i) {
    // NULL is settled here for all drivers, so the convert functions only ever get a present
    // value.
    if (!row.values[i]) {
      out[i] = NullCell{};
      continue;
    }
    OSTREL_TRY(convert(i, *row.values[i], out[i]));
  }
  return {};
}

std::string upper_type(const ColumnInfo& column) { return core::text::ascii_upper(column.data_type); }

// Knows both spellings: our formatting writes "inf", while a PostgreSQL NUMERIC keeps the server's
// text and may say "Infinity". The match is exact, including case.
bool is_non_finite(std::string_view text) {
  return text == "NaN" || text == "inf" || text == "-inf" || text == "Infinity" || text == "-Infinity";
}

// The cells `into` converts the row to, in a new list.
core::Result<std::vector<ExportCell>> cells_of(const FetchedRow& row,
                                               core::Status (*into)(const FetchedRow&, std::vector<ExportCell>&)) {
  std::vector<ExportCell> out;
  OSTREL_TRY(into(row, out));
  return out;
}

}  // namespace

core::Status sqlite_export_values_into(const FetchedRow& row, std::vector<ExportCell>& out) {
  return convert_into(row, out, [&](std::size_t i, const std::string& value, ExportCell& slot) -> core::Status {
    // SQLite types each value, not the column, so the cell kind is chosen per value from its
    // storage class. A value without a recorded class is taken as text.
    const std::uint8_t storage = i < row.storage.size() ? row.storage[i] : kSqliteText;
    switch (storage) {
      case kSqliteInteger:
        return set_number(slot, value, false);
      case kSqliteFloat:
        return set_number(slot, value, true);
      case kSqliteBlob:
        return put(slot, BytesCell{value});
      default:
        return set<TextCell>(slot, value);
    }
  });
}

core::Status postgres_export_values_into(const FetchedRow& row, std::vector<ExportCell>& out) {
  // The column list must be set and have an entry for each value: it is dereferenced and indexed
  // without a check.
  const auto& columns = *row.columns;
  return convert_into(row, out, [&](std::size_t i, const std::string& value, ExportCell& slot) -> core::Status {
    const ColumnInfo& column = columns[i];
    std::optional<std::string> text;
    switch (column.type_id) {
      case pg_oid::kChar: {
        // The server's text, which it reads back as the same byte: a byte outside ASCII is a
        // backslash and three octal digits there, where the Latin-1 character a cell shows
        // would be read back as the first byte of its UTF-8 form. A server that sends such a
        // byte bare reads no text back as it.
        OSTREL_TRY(postgres_internal_char_value(row, i));
        // Only a bare byte is caught: 0xFF in escaped form is the four ASCII characters "\377" and
        // passes as text.
        if (value.size() == 1 && static_cast<unsigned char>(value[0]) >= 0x80) {
          return fail(AppError::unsupported(
              fmt::format("export of PostgreSQL \"char\" byte 0x{:02X} in column {} is not supported: this server "
                          "reads no text back as that byte",
                          static_cast<unsigned>(static_cast<unsigned char>(value[0])), column.name)));
        }
        return set<TextCell>(slot, value);
      }
      case pg_oid::kBool:
        // PostgreSQL's text output for booleans is exactly "t" or "f"; anything else fails the row
        // rather than being guessed at.
        if (value == "t") return put(slot, BoolCell{true});
        if (value == "f") return put(slot, BoolCell{false});
        return fail(undecodable(column, "boolean"));
      case pg_oid::kBytea: {
        auto bytes = decode_bytea(value);
        if (!bytes) return fail(undecodable(column, "binary"));
        return put(slot, BytesCell{std::move(*bytes)});
      }
      case pg_oid::kJson:
        // The json type keeps its input text, with key order, duplicate keys and spacing, so the
        // cell keeps it too. A jsonb value was already normalised by the server and is parsed
        // instead.
        return put(slot, JsonTextCell{value});
      case pg_oid::kJsonb:
        return json_cell(column, value, slot);
      case pg_oid::kInt2:
      case pg_oid::kInt4:
      case pg_oid::kInt8:
      case pg_oid::kNumeric:
        // Kept as the server's digits, since a wide NUMERIC or INT8 would be rounded in a double.
        return set<NumberCell>(slot, value);
      case pg_oid::kFloat4:
        // Brings the server's spelling to our plain form, so "1.5e+30" becomes a row of digits;
        // sql_literal shortens it again through float_literal. Text that is no number leaves the
        // switch for the flag test below.
        text = reformat_f32(value);
        if (text) return set_number(slot, *text, true);
        break;
      case pg_oid::kFloat8:
        text = reformat_f64(value);
        if (text) return set_number(slot, *text, true);
        break;
      case pg_oid::kText:
      case pg_oid::kVarchar:
      case pg_oid::kBpchar:
      case pg_oid::kName:
      case pg_oid::kUuid:
      case pg_oid::kOid:
      case kExportTidOid:
      case kExportXidOid:
      case kExportCidOid:
      case kExportXmlOid:
      case kExportCidrOid:
      case kExportMacaddr8Oid:
      case kExportMacaddrOid:
      case kExportInetOid:
      case kExportBitOid:
      case kExportVarbitOid:
      case kExportRefcursorOid:
      case kExportTxidSnapshotOid:
      case kExportPgLsnOid:
      case kExportTsvectorOid:
      case kExportTsqueryOid:
      case kExportJsonpathOid:
      case kExportPgSnapshotOid:
      case kExportXid8Oid:
        return set<TextCell>(slot, value);
      case pg_oid::kTimestamptz:
        // Moves the time to UTC: "2024-01-02 03:04:05+01:30" is written as 01:34:05 with "+00:00".
        // When the shift leaves the years 1 to 9999, the server's text is kept.
        return set<TextCell>(slot, temporal_text(pg_timestamptz(value), value));
      case pg_oid::kTimestamp:
        return set<TextCell>(slot, temporal_text(pg_timestamp(value), value));
      case pg_oid::kDate:
        return set<TextCell>(slot, temporal_text(pg_date(value), value));
      case pg_oid::kTime:
        return set<TextCell>(slot, temporal_text(pg_time(value), value));
      default:
        break;
    }
    if (text) return set<TextCell>(slot, *text);
    // Types without a case above, such as INTERVAL and TIMETZ, are exported as the server's text
    // only when their column carries this flag. Otherwise the row fails instead of writing text
    // that might not read back.
    if ((column.flags & kPostgresLiteralFlag) != 0) return set<TextCell>(slot, value);
    return fail(
        AppError::unsupported(fmt::format("export of PostgreSQL type {} is not supported", upper_type(column))));
  });
}

core::Status mysql_export_values_into(const FetchedRow& row, std::vector<ExportCell>& out) {
  const auto& columns = *row.columns;
  return convert_into(row, out, [&](std::size_t i, const std::string& value, ExportCell& slot) -> core::Status {
    const ColumnInfo& column = columns[i];
    const std::string name = upper_type(column);
    // Has to come before the switch, which treats the same type codes as text: a MYSQL_TYPE_BLOB
    // column may be a "MEDIUMBLOB" or a "MEDIUMTEXT", and only the name tells them apart.
    if (name.find("BLOB") != std::string::npos || name.find("BINARY") != std::string::npos) {
      return put(slot, BytesCell{value});
    }
    // The switch has no case for the JSON type code, so without this line such columns would be
    // refused as unsupported.
    if (name == "JSON") return put(slot, JsonTextCell{value});
    std::optional<std::string> text;
    switch (static_cast<enum_field_types>(column.type_id)) {
      case MYSQL_TYPE_TINY:
      case MYSQL_TYPE_SHORT:
      case MYSQL_TYPE_INT24:
      case MYSQL_TYPE_LONG:
      case MYSQL_TYPE_LONGLONG:
      case MYSQL_TYPE_YEAR:
      case MYSQL_TYPE_DECIMAL:
      case MYSQL_TYPE_NEWDECIMAL:
        return set<NumberCell>(slot, value);
      case MYSQL_TYPE_BIT: {
        // The server sends BIT as raw bytes, not digits, so the number text is taken from
        // mysql_row_values. That call converts the whole row, of which only cell i is used.
        auto cells = mysql_row_values(row);
        if (!cells || !(*cells)[i]) return fail(undecodable(column, "bit"));
        return put(slot, NumberCell{std::move(*(*cells)[i])});
      }
      case MYSQL_TYPE_FLOAT:
        // Formatted for a server that narrows a double, unlike PostgreSQL's FLOAT4 above. Text
        // that is no number ends in the unsupported error.
        if (auto single = parse_f32(value)) return set_number(slot, format_f32_for_double_reader(*single), true);
        break;
      case MYSQL_TYPE_DOUBLE:
        text = reformat_f64(value);
        if (text) return set_number(slot, *text, true);
        break;
      case MYSQL_TYPE_VARCHAR:
      case MYSQL_TYPE_VAR_STRING:
      case MYSQL_TYPE_STRING:
      case MYSQL_TYPE_TINY_BLOB:
      case MYSQL_TYPE_MEDIUM_BLOB:
      case MYSQL_TYPE_LONG_BLOB:
      case MYSQL_TYPE_BLOB:
      case MYSQL_TYPE_ENUM:
      case MYSQL_TYPE_SET:
        return set<TextCell>(slot, value);
      case MYSQL_TYPE_DATETIME:
      case MYSQL_TYPE_DATETIME2:
      case MYSQL_TYPE_TIMESTAMP:
      case MYSQL_TYPE_TIMESTAMP2:
        return set<TextCell>(slot, temporal_text(mysql_datetime(value), value));
      case MYSQL_TYPE_DATE:
      case MYSQL_TYPE_NEWDATE:
        return set<TextCell>(slot, temporal_text(mysql_date(value), value));
      case MYSQL_TYPE_TIME:
      case MYSQL_TYPE_TIME2:
        // TIME is a duration in MySQL: "838:59:59" lies beyond a day, so mysql_time gives nullopt
        // and the server's text is kept.
        return set<TextCell>(slot, temporal_text(mysql_time(value), value));
        break;
      default:
        break;
    }
    if (text) return set<TextCell>(slot, *text);
    // There is no flag fallback as for PostgreSQL: a type without a case, such as GEOMETRY, fails
    // the row.
    return fail(AppError::unsupported(fmt::format("export of MySQL type {} is not supported", name)));
  });
}

// Passing the same list for successive rows of one result lets each slot reuse its string.
core::Status export_values_into(const FetchedRow& row, std::vector<ExportCell>& out) {
  switch (row.driver) {
    case DriverKind::Sqlite:
      return sqlite_export_values_into(row, out);
    case DriverKind::Postgres:
      return postgres_export_values_into(row, out);
    case DriverKind::Mysql:
      break;
  }
  return mysql_export_values_into(row, out);
}

// Starts from an empty list on every call, so nothing is reused; a loop over many rows is better
// served by export_values_into.
core::Result<std::vector<ExportCell>> export_values(const FetchedRow& row) { return cells_of(row, export_values_into); }

core::Result<std::vector<ExportCell>> sqlite_export_values(const FetchedRow& row) {
  return cells_of(row, sqlite_export_values_into);
}

core::Result<std::vector<ExportCell>> postgres_export_values(const FetchedRow& row) {
  return cells_of(row, postgres_export_values_into);
}

core::Result<std::vector<ExportCell>> mysql_export_values(const FetchedRow& row) {
  return cells_of(row, mysql_export_values_into);
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The bytes are read as unsigned: a signed 0xff would shift to a negative index into the digits.
  // 0x0a gives "0a", so each byte takes two characters.
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

core::json::Value cell_json(const ExportCell& cell) {
  return std::visit(
      [](const auto& c) -> core::json::Value {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, NullCell>) {
          return core::json::Value(nullptr);
        } else if constexpr (std::is_same_v<T, TextCell>) {
          return core::json::Value(c.text);
        } else if constexpr (std::is_same_v<T, NumberCell>) {
          // A reader of JSON takes a bare -0 for the integer zero: a float keeps its sign as -0.0.
          if (auto number = core::json::Value::number_from_text(c.floating && c.text == "-0" ? "-0.0" : c.text))
            return std::move(*number);
          // Text that number_from_text does not accept is kept as a JSON string, so the value
          // still reaches the output. JSON itself has no number form for NaN or the infinities.
          return core::json::Value(c.text);
        } else if constexpr (std::is_same_v<T, BoolCell>) {
          return core::json::Value(c.value);
        } else if constexpr (std::is_same_v<T, BytesCell>) {
          return core::json::Value(hex(c.bytes));
        } else if constexpr (std::is_same_v<T, JsonTextCell>) {
          core::json::ParseOptions options;
          options.max_depth = 512;
          auto parsed = core::json::parse(c.text, options);
          // Text that does not parse under these options is written as a JSON string instead of
          // failing the export.
          return parsed ? std::move(*parsed) : core::json::Value(c.text);
        } else {
          // The remaining kind is the parsed JSON cell. A new cell kind without a branch of its
          // own would land here too and need a value member that converts to JSON.
          return c.value;
        }
      },
      cell);
}

// NULL and an empty text both give an empty string, so a caller that must tell them apart has to
// look at the cell itself. Bytes become bare hex digits without a prefix.
std::string cell_text(const ExportCell& cell) {
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, NullCell>) {
          return {};
        } else if constexpr (std::is_same_v<T, TextCell> || std::is_same_v<T, NumberCell> ||
                             std::is_same_v<T, JsonTextCell>) {
          return c.text;
        } else if constexpr (std::is_same_v<T, BoolCell>) {
          return c.value ? "true" : "false";
        } else if constexpr (std::is_same_v<T, BytesCell>) {
          return hex(c.bytes);
        } else {
          return core::json::to_string(c.value);
        }
      },
      cell);
}

// Works on the characters without parsing, so number text, key order and duplicate keys survive:
// {"a b": 1.0} becomes {"a b":1.0}, with the space inside the string kept.
std::string strip_json_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) {
        out += text[++i];
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
      out += c;
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      out += c;
    }
  }
  return out;
}

std::string quote_sql_text(std::string_view text, DatabaseDialect dialect) {
  std::string out;
  if (dialect == DatabaseDialect::Postgres) {
    out.reserve(text.size() + 4);
    // In an E string backslashes are escapes whatever the session's standard_conforming_strings
    // says, so doubling them reads back alike everywhere: a'b\c becomes E'a''b\\c'.
    out += "E'";
    for (char c : text) {
      if (c == '\'' || c == '\\') out.push_back(c);
      out.push_back(c);
    }
    out += '\'';
    return out;
  }
  // SQLite stops reading a statement at a NUL character, so such text travels as hex: the bytes 61
  // 00 62 become CAST(X'610062' AS TEXT).
  if (dialect == DatabaseDialect::Sqlite && text.find('\0') != std::string_view::npos) {
    return "CAST(X'" + hex(text) + "' AS TEXT)";
  }
  if (dialect == DatabaseDialect::Mysql) {
    for (std::string_view rest = text; !rest.empty();) {
      // Decodes whole characters because bytes 0x80 to 0x9F also occur inside ordinary UTF-8:
      // U+00C0 is C3 80, and a test by byte would take its second half for a control character.
      const core::text::Decoded d = core::text::decode_front(rest);
      // A backslash is an escape or a plain character depending on the server's
      // NO_BACKSLASH_ESCAPES mode, and hex reads the same in both. One such character or a control
      // character turns the whole text into hex: a\b becomes X'615c62'.
      if (d.ch == '\\' || d.ch < 0x20 || (d.ch >= 0x7F && d.ch <= 0x9F)) {
        return "CONVERT(X'" + hex(text) + "' USING utf8mb4)";
      }
      rest.remove_prefix(d.length);
    }
  }
  out.reserve(text.size() + 2);
  out += '\'';
  // Doubling the quote is enough here: SQLite has no backslash escapes, and MySQL text with a
  // backslash has already returned above.
  for (char c : text) {
    if (c == '\'') out.push_back(c);
    out.push_back(c);
  }
  out += '\'';
  return out;
}

// The flag pointer may be null. It is only ever set to true, so one flag can gather the result of
// many cells, and the caller has to clear it first.
std::string sql_literal(const ExportCell& cell, DatabaseDialect dialect, bool* replaced_non_finite) {
  const bool pg = dialect == DatabaseDialect::Postgres;
  return std::visit(
      [&](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, NullCell>) {
          return "NULL";
        } else if constexpr (std::is_same_v<T, TextCell> || std::is_same_v<T, JsonTextCell>) {
          return quote_sql_text(c.text, dialect);
        } else if constexpr (std::is_same_v<T, NumberCell>) {
          // PostgreSQL reads a bare -0 (and -0.0) as a number without a sign of zero.
          if (pg && c.floating && c.text == "-0") return "'-0'::float8";
          if (!is_non_finite(c.text)) {
            // Integers and decimals are written digit for digit; only floats go through
            // float_literal, which may change the notation.
            if (!c.floating) return c.text;
            std::string literal = float_literal(c.text);
            // SQLite reads a number without a point or an exponent as an integer: in a column
            // of no declared type, 100000.0 and -0.0 would come back as 100000 and 0.
            if (dialect == DatabaseDialect::Sqlite && literal.find_first_of(".eE") == std::string::npos) {
              literal += ".0";
            }
            return literal;
          }
          const bool nan = c.text == "NaN";
          const bool negative = c.text.starts_with('-');
          if (pg) return nan ? "'NaN'::float8" : negative ? "'-Infinity'::float8" : "'Infinity'::float8";
          // SQLite has no word for infinity, but a literal too large for a double is read as one.
          // NaN has no such form and goes on to NULL.
          if (dialect == DatabaseDialect::Sqlite && !nan) return negative ? "-9e999" : "9e999";
          // Reached by NaN for SQLite and by NaN and both infinities for MySQL; the flag tells the
          // caller that a value was lost.
          if (replaced_non_finite != nullptr) *replaced_non_finite = true;
          return "NULL";
        } else if constexpr (std::is_same_v<T, BoolCell>) {
          return pg ? (c.value ? "TRUE" : "FALSE") : (c.value ? "1" : "0");
        } else if constexpr (std::is_same_v<T, BytesCell>) {
          // The bytes 0a ff become decode('0aff', 'hex') for PostgreSQL, which needs no backslash
          // and so does not depend on string settings, and X'0aff' for the others.
          return pg ? "decode('" + hex(c.bytes) + "', 'hex')" : "X'" + hex(c.bytes) + "'";
        } else {
          return quote_sql_text(core::json::to_string(c.value), dialect);
        }
      },
      cell);
}

}  // namespace ostrel::db::exporting
