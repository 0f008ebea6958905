// Indexes, foreign keys and DDL of a MySQL/MariaDB table.
#include <utility>

#include "catalog.hpp"
#include "core_names.hpp"
#include "ostrel/core/sqlite.hpp"
#include "ostrel/db/sql.hpp"
#include "ostrel/db/table_structure.hpp"

namespace ostrel::db::mysql {

// Folds one row per index position into one entry per index. Columns are appended in row order, so
// the rows must arrive sorted by position within an index, as the ORDER BY in mysql_indexes
// ensures. Rows (PRIMARY, id), (ix_a, a), (ix_a, b) give PRIMARY with {id} and ix_a with {a, b}.
std::vector<DatabaseIndex> mysql_indexes_from_rows(const std::vector<MysqlIndexRow>& rows) {
  std::vector<DatabaseIndex> out;
  for (const auto& row : rows) {
    // An index part on an expression has a NULL column name, so its expression text stands in, and
    // the literal word when the server reports neither.
    std::string column = row.column_name ? *row.column_name : row.expression ? *row.expression : "expression";
    if (auto* index = catalog::find_named(out, row.index_name)) {
      index->columns.push_back(std::move(column));
    } else {
      // Uniqueness is taken from the first row of an index; later rows of the same name add a
      // column and nothing else. MySQL reserves the name PRIMARY for the primary key, so the name
      // is enough to recognise it.
      out.push_back({row.index_name, {std::move(column)}, row.non_unique == 0, row.index_name == "PRIMARY"});
    }
  }
  return out;
}

Result<std::vector<DatabaseIndex>> mysql_indexes(const DriverPool& pool, std::string_view database,
                                                 std::string_view table, const core::CancelToken& cancel) {
  // Every column of the view: servers with expression indexes add an `expression` column,
  // the others have none.
  OSTREL_TRY_ASSIGN(auto rows, catalog::fetch(pool,
                                              "SELECT * FROM information_schema.statistics"
                                              " WHERE table_schema = ? AND table_name = ?"
                                              " ORDER BY index_name, seq_in_index",
                                              {std::string(database), std::string(table)}, cancel));
  // Because the statement selects *, the column positions depend on the server, so they are looked
  // up by name once before the rows are read.
  const auto name_at = rows.position("index_name");
  const auto non_unique_at = rows.position("non_unique");
  const auto column_at = rows.position("column_name");
  const auto expression_at = rows.position("expression");
  // A missing `expression` column is not an error here; the positions dereferenced in the loop
  // below must exist.
  if (!name_at || !non_unique_at || !column_at) {
    return fail(AppError::database("the statistics view lacks index_name, non_unique or column_name"));
  }
  std::vector<MysqlIndexRow> index_rows;
  index_rows.reserve(rows.rows.size());
  for (const auto& row : rows.rows) {
    MysqlIndexRow r;
    OSTREL_TRY_ASSIGN(r.index_name, catalog::text(row, *name_at, "index_name"));
    OSTREL_TRY_ASSIGN(r.non_unique, catalog::i64(row, *non_unique_at, "non_unique"));
    OSTREL_TRY_ASSIGN(r.column_name, catalog::opt_text(row, *column_at, "column_name"));
    if (expression_at) {
      OSTREL_TRY_ASSIGN(r.expression, catalog::opt_text(row, *expression_at, "expression"));
    }
    index_rows.push_back(std::move(r));
  }
  return mysql_indexes_from_rows(index_rows);
}

// key_column_usage also holds the primary and unique key columns, which have no referenced table;
// the IS NOT NULL condition drops them. Sorting by ordinal_position keeps the column pairs of a
// composite key in key order, since the grouping appends them as they come.
Result<std::vector<DatabaseForeignKey>> mysql_foreign_keys(const DriverPool& pool, std::string_view database,
                                                           std::string_view table, const core::CancelToken& cancel) {
  OSTREL_TRY_ASSIGN(auto rows, catalog::fetch(pool,
                                              "SELECT constraint_name, column_name, referenced_table_name,"
                                              " referenced_column_name FROM information_schema.key_column_usage"
                                              " WHERE table_schema = ? AND table_name = ?"
                                              " AND referenced_table_name IS NOT NULL"
                                              " ORDER BY constraint_name, ordinal_position",
                                              {std::string(database), std::string(table)}, cancel));
  // The names follow the SELECT order, because foreign_keys reads by position and uses them in its
  // errors.
  return catalog::foreign_keys(rows,
                               {"constraint_name", "column_name", "referenced_table_name", "referenced_column_name"});
}

// SHOW CREATE TABLE takes no bound parameters, so the names are quoted into the text and the
// parameter list stays empty.
Result<std::string> mysql_ddl(const DriverPool& pool, std::string_view database, std::string_view table,
                              const core::CancelToken& cancel) {
  OSTREL_TRY_ASSIGN(
      auto rows,
      catalog::fetch(pool, "SHOW CREATE TABLE " + sql::quote_mysql_qualified_identifier(database, table), {}, cancel));
  if (rows.rows.empty()) return fail(core::sqlite::row_not_found());
  // Position 0 holds the table's name and position 1 the CREATE text; reading by position also
  // works for a view, whose column has another heading.
  return catalog::text(rows.rows.front(), 1, "Create Table");
}

}  // namespace ostrel::db::mysql
