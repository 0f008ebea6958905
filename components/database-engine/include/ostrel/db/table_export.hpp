// Table export: typed cells from fetched rows, their JSON, CSV and SQL renderings, the
// streaming file writer of the three formats, the export query and the temporary file that
// replaces the destination only once complete. DatabaseService::export_table puts them
// together.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/models/database.hpp"
#include "ostrel/core/working_file.hpp"
#include "ostrel/db/driver.hpp"
#include "ostrel/db/runtime_profile.hpp"

namespace ostrel::db::exporting {

// ---------------------------------------------------------------- cells

struct NullCell {
  friend bool operator==(const NullCell&, const NullCell&) = default;
};
struct TextCell {
  std::string text;
  friend bool operator==(const TextCell&, const TextCell&) = default;
};
// Decimal text of an integer, float ("NaN", "inf", "-inf" included) or exact decimal.
struct NumberCell {
  std::string text;
  // A binary floating-point value (its text the shortest that reads back as it).
  bool floating = false;
  friend bool operator==(const NumberCell&, const NumberCell&) = default;
};
struct BoolCell {
  bool value = false;
  friend bool operator==(const BoolCell&, const BoolCell&) = default;
};
struct BytesCell {
  std::string bytes;
  friend bool operator==(const BytesCell&, const BytesCell&) = default;
};
struct JsonCell {
  core::json::Value value;
  friend bool operator==(const JsonCell&, const JsonCell&) = default;
};
// JSON whose text is the value (PostgreSQL json, MySQL JSON): written as the server sent
// it, key order, repeated keys and number texts kept.
struct JsonTextCell {
  std::string text;
  friend bool operator==(const JsonTextCell&, const JsonTextCell&) = default;
};
using ExportCell = std::variant<NullCell, TextCell, NumberCell, BoolCell, BytesCell, JsonCell, JsonTextCell>;

// One fetched row as cells, by the driver's value rules:
//   SQLite      by storage class: INTEGER and REAL numbers, BLOB bytes, anything else text
//   PostgreSQL  BOOL, BYTEA, JSONB and JSON (its text) by type; integers, NUMERIC and
//               floats numbers;
//               text types, UUID, dates and times (timestamptz in UTC, RFC 3339) text;
//               "char" its character; any other type Unsupported "export of PostgreSQL
//               type <NAME> is not supported"
//   MySQL       a type name holding BLOB or BINARY bytes, JSON its text; integers, DECIMAL,
//               floats and YEAR numbers; character types, ENUM, SET, dates and times text;
//               other types (and zero dates) Unsupported "export of MySQL type <NAME> is
//               not supported"
// A value the type promised but that does not decode is a Database error.
core::Result<std::vector<ExportCell>> sqlite_export_values(const FetchedRow& row);
core::Result<std::vector<ExportCell>> postgres_export_values(const FetchedRow& row);
core::Result<std::vector<ExportCell>> mysql_export_values(const FetchedRow& row);
core::Result<std::vector<ExportCell>> export_values(const FetchedRow& row);
// The same into a vector the caller reuses from row to row.
core::Status export_values_into(const FetchedRow& row, std::vector<ExportCell>& out);

// Lower-case hexadecimal, two digits per byte.
std::string hex(std::string_view bytes);
// JSON: null, string, the number's exact digits (a string for NaN and infinities), boolean,
// hex string of bytes, the JSON value itself (of a JSON text: its parsed value, whose
// object keys are then in byte order; the JSON file writer keeps the text instead).
core::json::Value cell_json(const ExportCell& cell);
// A CSV field before quoting: "" for NULL, "true"/"false", hex of bytes, compact JSON, a
// JSON text as it is.
std::string cell_text(const ExportCell& cell);
// A JSON text without the white space between its tokens; strings, numbers and key order
// stay as they are.
std::string strip_json_space(std::string_view text);
// A string literal the dialect reads back to the same text:
//   SQLite      '...' with quotes doubled; CAST(X'<hex>' AS TEXT) when the text holds a NUL
//   PostgreSQL  E'...' with quotes and backslashes doubled
//   MySQL       '...' with quotes doubled; CONVERT(X'<hex>' USING utf8mb4) when the text
//               holds a backslash or a control character
std::string quote_sql_text(std::string_view text, DatabaseDialect dialect);

// An SQL literal of a cell. Not-a-number and infinite floats are never written bare:
// PostgreSQL 'NaN'::float8, 'Infinity'::float8, '-Infinity'::float8; SQLite 9e999 and
// -9e999 for the infinities; NULL where the dialect has no such value (SQLite NaN, every
// MySQL one), which sets `replaced_non_finite`.
std::string sql_literal(const ExportCell& cell, DatabaseDialect dialect, bool* replaced_non_finite = nullptr);

// ---------------------------------------------------------------- writer

// A file written through an 8 KiB buffer; write errors are Io errors with the system's text.
class BufferedFile {
 public:
  explicit BufferedFile(int fd) : fd_(fd) { buffer_.reserve(kSize); }
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;
  ~BufferedFile();

  core::Status write(std::string_view bytes);
  core::Status flush();
  // Flushes and closes the file.
  core::Status close();

 private:
  static constexpr std::size_t kSize = 8192;
  core::Status write_all(std::string_view bytes);
  int fd_;
  std::string buffer_;
};

// Writes one export file:
//   CSV   header record, then one record per row, as each server's loader reads it back;
//         fields quoted when they hold a comma, a double quote, CR or LF, when they are
//         empty but not NULL (""), and when they are the text \. ; records end with CRLF.
//         NULL is an empty field, on MySQL the bare word NULL (LOAD DATA's NULL with
//         CHARACTER SET utf8mb4 FIELDS TERMINATED BY ',' ENCLOSED BY '"' ESCAPED BY ''
//         LINES TERMINATED BY '\r\n' IGNORE 1 LINES), where a text NULL is quoted. Binary
//         cells are hex: PostgreSQL's bytea input \x<hex>, plain hex on MySQL and SQLite
//         (for UNHEX() and unhex()); MySQL BIT cells are decimal numbers (for
//         CAST(@v AS UNSIGNED)); SQLite's infinities are 9e999 and -9e999.
//   JSON  "[" LF, row objects (keys in byte order, compact) separated by "," LF, LF "]" LF
//   SQL   the DDL (";" added when missing) and LF, then INSERT statements of at most 100
//         tuples; generated columns that are not identity columns are left out, and on
//         PostgreSQL an identity column brings OVERRIDING SYSTEM VALUE; a row without
//         insertable columns becomes INSERT INTO t DEFAULT VALUES; on PostgreSQL, after
//         the rows, each exported identity or serial column's sequence is set to the
//         column's largest value (SELECT setval(pg_get_serial_sequence(...), MAX(...)))
class ExportWriter {
 public:
  static core::Result<ExportWriter> create(BufferedFile& out, core::models::DatabaseExportFormat format,
                                           DatabaseDialect dialect, std::string table,
                                           std::vector<core::models::DatabaseTableColumn> columns);

  core::Status write_ddl(std::string_view ddl);
  // Validation "table columns changed during export" for a row of the wrong width.
  core::Status write_row(const std::vector<ExportCell>& cells);
  // Writes what is pending, closes the file and returns the rows written.
  core::Result<std::uint64_t> finish();

  // Non-finite floats written as NULL because the dialect has no literal for them.
  std::uint64_t replaced_non_finite() const noexcept { return replaced_non_finite_; }

 private:
  ExportWriter(BufferedFile& out, core::models::DatabaseExportFormat format, DatabaseDialect dialect, std::string table,
               std::vector<core::models::DatabaseTableColumn> columns);
  core::Status write_csv_record(const std::vector<std::string>& fields);
  core::Status flush_inserts();
  core::Status write_sequence_resets();

  static constexpr std::size_t kBatch = 100;
  BufferedFile* out_;
  core::models::DatabaseExportFormat format_;
  DatabaseDialect dialect_;
  std::string table_;
  std::vector<core::models::DatabaseTableColumn> columns_;
  std::vector<std::size_t> insert_columns_;
  std::vector<std::size_t> json_order_;  // the columns of a JSON row object, in member order
  std::vector<std::string> pending_values_;
  std::string line_;  // the CSV record being written
  std::uint64_t rows_written_ = 0;
  std::uint64_t replaced_non_finite_ = 0;
};

// ---------------------------------------------------------------- query and files

struct ExportSelect {
  std::string sql;
  std::vector<std::string> params;  // bound as text, in placeholder order
  std::vector<core::models::DatabaseTableColumn> columns;  // the exported columns in output order
};

// SELECT <columns or *> FROM <quoted_table> [WHERE ...] [LIMIT n]. Filters compare the
// column's text form (CAST(... AS TEXT), MySQL CAST(... AS CHAR)) with bound values: "eq"
// one value (NULL gives IS NULL on the bare column), "in" 1 to 1000 non-null values; at
// most 32 filters. PostgreSQL's cast, type and operators are pg_catalog's, named so
// ("in" as = ANY of an array). Validation errors name the offending column or rule.
core::Result<ExportSelect> build_export_select(DatabaseDialect dialect, std::string_view quoted_table,
                                               const std::vector<core::models::DatabaseTableColumn>& table_columns,
                                               const std::optional<std::vector<std::string>>& columns,
                                               const std::vector<core::models::DatabaseExportFilter>& filters,
                                               std::optional<std::uint32_t> limit);

// "<folder of destination>/.ostrel-export-<uuid v4>.tmp".
std::string sibling_temp_path(std::string_view destination);

// Moves the finished temporary file onto the destination, inside the folder opened for it
// (Target::replace): an existing destination is moved aside (".ostrel-export-<uuid>.tmp") first
// and restored when the final rename fails, kept and named in the error when it cannot be. A
// destination that is one of Ostrel's own database files or not a regular file is refused
// (Validation, with core::working_file::refusal's sentence) and the temporary file left to its
// owner.
core::Status replace_export(const core::working_file::Target& target, core::working_file::WorkingFile& temp);
// Gives the complete temporary file the destination's name only when nothing (not even a
// link) has that name: Validation "export destination already exists" otherwise.
core::Status publish_new_export(const core::working_file::Target& target, core::working_file::WorkingFile& temp);

}  // namespace ostrel::db::exporting
