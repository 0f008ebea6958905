// The export file formats (CSV, JSON, SQL) over a buffered file.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core_names.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/db/sql.hpp"
#include "ostrel/db/table_export.hpp"

namespace ostrel::db::exporting {

using core::models::DatabaseExportFormat;

namespace {
// Turns table rows into CSV, JSON or SQL text and sends it through a memory buffer to a file
// descriptor. A writer is made by create, which writes the format's opening; it then takes
// optional DDL and one write_row call per row, and finish writes the ending and closes the file.
// CSV and JSON rows go to the buffer at once, while SQL tuples wait in pending_values_ until a
// batch is full or finish runs. Text can stay in the buffer until close, so an export is complete
// only when finish succeeds.
AppError io_error(int error) { return AppError::io(std::strerror(error)); }
}  // namespace

BufferedFile::~BufferedFile() {
  // Only releases the descriptor. Text still in the buffer is dropped, so a caller that wants it
  // kept must call close and check the result.
  if (fd_ >= 0) ::close(fd_);
}

core::Status BufferedFile::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // A write may take fewer bytes than offered: if 4 of 10 are accepted, the loop goes round with
    // the remaining 6. An interrupted call is repeated with the same bytes.
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

core::Status BufferedFile::write(std::string_view bytes) {
  if (fd_ < 0) return fail(AppError::io("the export file is closed"));
  // The buffer goes out first, so bytes reach the file in call order even when a large piece then
  // bypasses the buffer.
  if (buffer_.size() + bytes.size() > kSize) {
    OSTREL_TRY(flush());
    if (bytes.size() >= kSize) return write_all(bytes);
  }
  buffer_.append(bytes);
  return {};
}

core::Status BufferedFile::flush() {
  if (buffer_.empty()) return {};
  OSTREL_TRY(write_all(buffer_));
  buffer_.clear();
  return {};
}

core::Status BufferedFile::close() {
  if (fd_ < 0) return {};
  auto flushed = flush();
  const int fd = fd_;
  // Cleared before any step that can fail, so neither a second close nor the destructor closes the
  // same descriptor again.
  fd_ = -1;
  if (!flushed) {
    ::close(fd);
    return flushed;
  }
  if (::fsync(fd) != 0) {
    // Saved first, because the close below may overwrite errno.
    const int error = errno;
    ::close(fd);
    return fail(io_error(error));
  }
  if (::close(fd) != 0) return fail(io_error(errno));
  return {};
}

// Keeps a pointer to the file, so the file must outlive the writer. Nothing is written here;
// create does that, since it can return an error.
ExportWriter::ExportWriter(BufferedFile& out, DatabaseExportFormat format, DatabaseDialect dialect, std::string table,
                           std::vector<DatabaseTableColumn> columns)
    : out_(&out), format_(format), dialect_(dialect), table_(std::move(table)), columns_(std::move(columns)) {
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    // A computed column cannot be given a value in an INSERT and is left out. A generated column
    // that is also auto-increment is an identity column and stays in, so its numbers survive the
    // export.
    if (!columns_[i].generated || columns_[i].auto_increment) insert_columns_.push_back(i);
  }
  pending_values_.reserve(kBatch);
  // JSON members in byte order of their names; of equal names the later column's.
  for (std::size_t i = 0; i < columns_.size(); ++i) json_order_.push_back(i);
  std::stable_sort(json_order_.begin(), json_order_.end(),
                   [&](std::size_t a, std::size_t b) { return columns_[a].name < columns_[b].name; });
  // The stable sort leaves equal names in column order, so the last of a run is the later column.
  // Columns b, a, b sort to indexes 1, 0, 2, and index 0 is then dropped, leaving 1, 2.
  std::vector<std::size_t> last;
  for (std::size_t k = 0; k < json_order_.size(); ++k) {
    if (k + 1 < json_order_.size() && columns_[json_order_[k]].name == columns_[json_order_[k + 1]].name) continue;
    last.push_back(json_order_[k]);
  }
  json_order_ = std::move(last);
}

core::Result<ExportWriter> ExportWriter::create(BufferedFile& out, DatabaseExportFormat format, DatabaseDialect dialect,
                                                std::string table, std::vector<DatabaseTableColumn> columns) {
  ExportWriter writer(out, format, dialect, std::move(table), std::move(columns));
  if (format == DatabaseExportFormat::Csv) {
    std::vector<std::string> names;
    // The header is written even if no row follows.
    for (const auto& c : writer.columns_) names.push_back(c.name);
    OSTREL_TRY(writer.write_csv_record(names));
  } else if (format == DatabaseExportFormat::Json) {
    OSTREL_TRY(out.write("[\n"));
  }
  return writer;
}

namespace {

// One CSV field: quoted (inner quotes doubled) when it holds a comma, a quote, CR or LF, or
// when `force` is set.
void append_csv_field(std::string& line, std::string_view field, bool force = false) {
  bool quote = force;
  for (std::size_t i = 0; i < field.size() && !quote; ++i) {
    const char c = field[i];
    quote = c == ',' || c == '"' || c == '\r' || c == '\n';
  }
  if (!quote) {
    line += field;
    return;
  }
  line += '"';
  for (char c : field) {
    if (c == '"') line += '"';
    line += c;
  }
  line += '"';
}

// The length test comes first, so long texts are not lowercased for nothing.
bool is_null_word(std::string_view text) { return text.size() == 4 && core::text::ascii_lower(text) == "null"; }

// A cell as its server's CSV loader reads it back. A value that is not NULL is never an
// empty bare field (the empty text is ""), nor the bare end-of-data line \. of PostgreSQL,
// nor, on MySQL, the bare word NULL, which is how NULL itself is written there. SQLite's
// infinities are written as numbers it reads back as them.
void append_cell_field(std::string& line, const ExportCell& cell, DatabaseDialect dialect) {
  const bool mysql = dialect == DatabaseDialect::Mysql;
  // Outside MySQL, NULL adds nothing and becomes an empty bare field, which is why the empty text
  // has to be quoted below.
  if (std::holds_alternative<NullCell>(cell)) {
    if (mysql) line += "NULL";
    return;
  }
  // Holds text built here. It is declared outside the branches because the view in text still
  // points into it when the field is appended.
  std::string owned;
  std::string_view text;
  if (const auto* t = std::get_if<TextCell>(&cell)) {
    text = t->text;
  } else if (const auto* n = std::get_if<NumberCell>(&cell)) {
    text = n->text;
    // SQLite takes "inf" as a text; a number too large for a double is its infinity.
    if (dialect == DatabaseDialect::Sqlite && (text == "inf" || text == "-inf")) {
      text = text == "inf" ? "9e999" : "-9e999";
    }
  } else if (const auto* j = std::get_if<JsonTextCell>(&cell)) {
    text = j->text;
  } else if (const auto* b = std::get_if<BytesCell>(&cell)) {
    // PostgreSQL reads \x followed by hex digits as bytea; the other dialects get the digits
    // alone.
    owned = (dialect == DatabaseDialect::Postgres ? "\\x" : "") + hex(b->bytes);
    text = owned;
  } else {
    owned = cell_text(cell);
    text = owned;
  }
  // On MySQL the text null comes out as "null" in quotes, while a real NULL is the bare word.
  append_csv_field(line, text, text.empty() || text == "\\." || (mysql && is_null_word(text)));
}

}  // namespace

core::Status ExportWriter::write_csv_record(const std::vector<std::string>& fields) {
  line_.clear();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) line_ += ',';
    append_csv_field(line_, fields[i]);
  }
  line_ += "\r\n";
  return out_->write(line_);
}

core::Status ExportWriter::write_ddl(std::string_view ddl) {
  OSTREL_TRY(out_->write(ddl));
  // Trimmed only to find the last visible character; the DDL itself has already been written
  // unchanged. A semicolon is added just when that character is not one.
  std::string_view trimmed = ddl;
  while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t' || trimmed.back() == '\n' ||
                              trimmed.back() == '\r' || trimmed.back() == '\f' || trimmed.back() == '\v')) {
    trimmed.remove_suffix(1);
  }
  if (trimmed.empty() || trimmed.back() != ';') OSTREL_TRY(out_->write(";"));
  return out_->write("\n");
}

core::Status ExportWriter::write_row(const std::vector<ExportCell>& cells) {
  // Cells and columns are paired by position, and insert_columns_ and json_order_ index both
  // lists, so a different count must stop here.
  if (cells.size() != columns_.size()) return fail(AppError::validation("table columns changed during export"));
  switch (format_) {
    case DatabaseExportFormat::Csv: {
      line_.clear();
      for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i > 0) line_ += ',';
        append_cell_field(line_, cells[i], dialect_);
      }
      line_ += "\r\n";
      OSTREL_TRY(out_->write(line_));
      break;
    }
    case DatabaseExportFormat::Json: {
      // The separator goes before each row but the first, so the array never ends in a comma.
      if (rows_written_ != 0) OSTREL_TRY(out_->write(",\n"));
      line_.assign(1, '{');
      for (std::size_t k = 0; k < json_order_.size(); ++k) {
        const std::size_t i = json_order_[k];
        if (k > 0) line_ += ',';
        core::json::write_string(line_, columns_[i].name);
        line_ += ':';
        // A JSON value is placed as it is, not as a quoted string: {"a":1} stays an object in the
        // output.
        if (const auto* text = std::get_if<JsonTextCell>(&cells[i])) {
          line_ += strip_json_space(text->text);
        } else {
          core::json::write(line_, cell_json(cells[i]));
        }
      }
      line_ += '}';
      auto written = out_->write(line_);
      if (!written) return fail(AppError::validation(written.error().text()));
      break;
    }
    case DatabaseExportFormat::Sql: {
      if (insert_columns_.empty()) {
        OSTREL_TRY(out_->write("INSERT INTO " + table_ + " DEFAULT VALUES;\n"));
        break;
      }
      std::string tuple = "(";
      for (std::size_t k = 0; k < insert_columns_.size(); ++k) {
        if (k > 0) tuple += ", ";
        bool replaced = false;
        tuple += sql_literal(cells[insert_columns_[k]], dialect_, &replaced);
        // Counted per cell, so a row with two such values adds two.
        if (replaced) ++replaced_non_finite_;
      }
      tuple += ")";
      pending_values_.push_back(std::move(tuple));
      if (pending_values_.size() >= kBatch) OSTREL_TRY(flush_inserts());
      break;
    }
  }
  // Counts accepted rows, including SQL tuples that still wait in pending_values_.
  ++rows_written_;
  return {};
}

core::Status ExportWriter::flush_inserts() {
  if (pending_values_.empty()) return {};
  const bool mysql = dialect_ == DatabaseDialect::Mysql;
  std::string names;
  bool identity = false;
  for (std::size_t k = 0; k < insert_columns_.size(); ++k) {
    const auto& c = columns_[insert_columns_[k]];
    if (k > 0) names += ", ";
    names += mysql ? sql::quote_mysql_identifier(c.name) : sql::quote_identifier(c.name);
    identity = identity || (c.generated && c.auto_increment);
  }
  std::string text = "INSERT INTO " + table_ + " (" + names + ")";
  // PostgreSQL refuses explicit values for an identity column declared GENERATED ALWAYS unless the
  // INSERT says this.
  if (dialect_ == DatabaseDialect::Postgres && identity) text += " OVERRIDING SYSTEM VALUE";
  text += " VALUES\n";
  // Tuples are joined into one statement: two rows give VALUES, then (1, 2), then (3, 4) and a
  // closing semicolon.
  for (std::size_t i = 0; i < pending_values_.size(); ++i) {
    if (i > 0) text += ",\n";
    text += pending_values_[i];
  }
  text += ";\n";
  OSTREL_TRY(out_->write(text));
  pending_values_.clear();
  return {};
}

core::Status ExportWriter::write_sequence_resets() {
  if (dialect_ != DatabaseDialect::Postgres || rows_written_ == 0) return {};
  for (std::size_t i : insert_columns_) {
    const auto& c = columns_[i];
    if (!c.auto_increment) continue;
    const std::string column = sql::quote_identifier(c.name);
    // After the INSERTs run, the sequence behind the column still stands at its old value, and the
    // next insert could repeat a key. pg_get_serial_sequence parses its first argument as an
    // identifier but takes the column name literally, so the table is passed quoted and the column
    // bare. With no non-null value, HAVING yields no row and setval is not called.
    OSTREL_TRY(out_->write("SELECT setval(pg_get_serial_sequence(" + quote_sql_text(table_, dialect_) + ", " +
                           quote_sql_text(c.name, dialect_) + "), MAX(" + column + ")) FROM " + table_ +
                           " HAVING MAX(" + column + ") IS NOT NULL;\n"));
  }
  return {};
}

core::Result<std::uint64_t> ExportWriter::finish() {
  if (format_ == DatabaseExportFormat::Sql) {
    // The last, partly filled batch must precede the sequence resets, which read MAX from the
    // loaded rows.
    OSTREL_TRY(flush_inserts());
    OSTREL_TRY(write_sequence_resets());
  }
  if (format_ == DatabaseExportFormat::Json) OSTREL_TRY(out_->write("\n]\n"));
  OSTREL_TRY(out_->close());
  return rows_written_;
}

}  // namespace ostrel::db::exporting
