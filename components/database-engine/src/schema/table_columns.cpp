/*
 * Reads driver rows by column name and builds table and column models from them. fetch_named_rows
 * runs a statement on a pooled connection and lets a sink turn each row of the first result into a
 * NamedRow. Every typed getter goes through find, so a missing column, an unexpected null and a
 * malformed value all come back as database errors. The sqlite helpers are built on these rows,
 * while the mysql helper only assembles values it is given.
 */
#include "ostrel/db/table_columns.hpp"

#include <charconv>
#include <utility>

#include "core_names.hpp"
#include "ostrel/db/sql.hpp"

namespace ostrel::db {

NamedRow::NamedRow(const std::vector<ColumnInfo>& columns, std::vector<std::optional<std::string>> values)
    : values_(std::move(values)) {
  // Names are copied into each row, so a NamedRow stays usable after the column list it was built
  // from is gone.
  names_.reserve(columns.size());
  for (const auto& c : columns) names_.push_back(c.name);
}

Result<const std::optional<std::string>*> NamedRow::find(std::string_view column) const {
  // Bounded by both lengths, so a column without a matching value is reported as not found. With
  // duplicate names the first one wins.
  for (std::size_t i = 0; i < names_.size() && i < values_.size(); ++i)
    if (names_[i] == column) return &values_[i];
  return std::unexpected(AppError::database("no column found for name: " + std::string(column)));
}

Result<std::string> NamedRow::text(std::string_view column) const {
  OSTREL_TRY_ASSIGN(const auto* value, find(column));
  if (!*value) return std::unexpected(AppError::database("unexpected null for column: " + std::string(column)));
  return **value;
}

Result<std::optional<std::string>> NamedRow::opt_text(std::string_view column) const {
  OSTREL_TRY_ASSIGN(const auto* value, find(column));
  return *value;
}

Result<std::int64_t> NamedRow::i64(std::string_view column) const {
  OSTREL_TRY_ASSIGN(std::string value, text(column));
  std::int64_t out = 0;
  const auto* end = value.data() + value.size();
  const auto [ptr, ec] = std::from_chars(value.data(), end, out);
  // The whole cell must be a number: "12abc" stops before the end, "" has no digits, and a value
  // beyond 64 bits sets ec. A leading "+" is rejected too, because from_chars does not accept it.
  if (value.empty() || ec != std::errc() || ptr != end)
    return std::unexpected(AppError::database("column " + std::string(column) + " is not an integer"));
  return out;
}

Result<bool> NamedRow::boolean(std::string_view column) const {
  OSTREL_TRY_ASSIGN(std::string value, text(column));
  if (value == "t" || value == "1") return true;
  if (value == "f" || value == "0") return false;
  return std::unexpected(AppError::database("column " + std::string(column) + " is not a boolean"));
}

namespace {

class NamedRowSink final : public RowSink {
 public:
  void begin_result(const std::vector<ColumnInfo>& columns) override {
    if (!first_done_) columns_ = columns;
  }
  bool row(const FetchedRow& row) override {
    // Once the first result has ended, later rows are refused, so rows from different results
    // never mix under one set of names.
    if (first_done_) return false;
    rows.emplace_back(columns_, row.values);
    return true;
  }
  void end_result(std::uint64_t) override { first_done_ = true; }
  std::vector<NamedRow> rows;

 private:
  std::vector<ColumnInfo> columns_;
  bool first_done_ = false;
};

}  // namespace

Result<std::vector<NamedRow>> fetch_named_rows(const DriverPool& pool, std::string_view sql,
                                               const core::CancelToken& cancel) {
  auto conn = pool.acquire(cancel);
  if (!conn) return std::unexpected(to_app_error(conn.error()));
  NamedRowSink sink;
  auto done = (*conn)->execute_one(sql, sink, cancel);
  if (!done) return std::unexpected(to_app_error(done.error()));
  return std::move(sink.rows);
}

namespace sqlite {

Result<std::vector<DatabaseTableColumn>> sqlite_columns(const DriverPool& pool, std::string_view table,
                                                        const core::CancelToken& cancel) {
  OSTREL_TRY_ASSIGN(auto rows,
                    fetch_named_rows(pool, "PRAGMA table_xinfo(" + sql::quote_identifier(table) + ")", cancel));
  return core::models::sqlite_columns_from_rows(rows);
}

Result<std::vector<std::string>> index_column_names(const std::vector<NamedRow>& rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    // A row whose name is null or absent fails the whole call; no partial list is returned.
    OSTREL_TRY_ASSIGN(auto name, row.text("name"));
    out.push_back(std::move(name));
  }
  return out;
}

}  // namespace sqlite

namespace mysql {

DatabaseTable mysql_table_from_metadata(std::optional<std::string> catalog, std::string name,
                                        std::string_view table_type, std::vector<DatabaseTableColumn> columns) {
  DatabaseTable table;
  table.catalog = std::move(catalog);
  table.name = std::move(name);
  // The comparison is exact and case-sensitive, so "BASE TABLE" and "SYSTEM VIEW" both become
  // "table".
  table.kind = table_type == "VIEW" ? "view" : "table";
  table.columns = std::move(columns);
  return table;
}

}  // namespace mysql

}  // namespace ostrel::db
