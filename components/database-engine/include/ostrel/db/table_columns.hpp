// Column lists of one table or view of a user's database, read from the server's catalogue
// into DatabaseTableColumn records.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/cancel.hpp"
#include "ostrel/core/models/database.hpp"
#include "ostrel/db/driver.hpp"
#include "ostrel/db/pool.hpp"

namespace ostrel::db {

// One fetched catalogue row, read by column name. A missing column or a value of the
// wrong shape (NULL where text is required, a non-integer where an integer is) is an
// AppError::Database naming the column.
class NamedRow {
 public:
  NamedRow(const std::vector<ColumnInfo>& columns, std::vector<std::optional<std::string>> values);

  core::Result<std::string> text(std::string_view column) const;
  core::Result<std::optional<std::string>> opt_text(std::string_view column) const;
  core::Result<std::int64_t> i64(std::string_view column) const;
  // PostgreSQL's text form of a boolean ("t"/"f"), or an integer 0/1.
  core::Result<bool> boolean(std::string_view column) const;

 private:
  core::Result<const std::optional<std::string>*> find(std::string_view column) const;
  std::vector<std::string> names_;
  std::vector<std::optional<std::string>> values_;
};

// Runs one statement (as DriverConnection::execute_one) on a connection taken from the pool
// and returns every row of its first result. Driver errors become AppError::Database.
core::Result<std::vector<NamedRow>> fetch_named_rows(const DriverPool& pool, std::string_view sql,
                                                     const core::CancelToken& cancel);

namespace sqlite {
// The columns of `table` in the connection's main database, in table order, from
// PRAGMA table_xinfo with the quoted name. A missing table gives an empty list.
core::Result<std::vector<core::models::DatabaseTableColumn>> sqlite_columns(const DriverPool& pool,
                                                                            std::string_view table,
                                                                            const core::CancelToken& cancel = {});
// The `name` column of each row of an index-info pragma, in order.
core::Result<std::vector<std::string>> index_column_names(const std::vector<NamedRow>& rows);
}  // namespace sqlite

namespace mysql {
// The table record of a MySQL table row: kind "view" when `table_type` is exactly "VIEW",
// else "table"; no schema.
core::models::DatabaseTable mysql_table_from_metadata(std::optional<std::string> catalog, std::string name,
                                                      std::string_view table_type,
                                                      std::vector<core::models::DatabaseTableColumn> columns);
}  // namespace mysql

}  // namespace ostrel::db
