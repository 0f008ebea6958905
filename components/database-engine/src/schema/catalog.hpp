// Catalogue statements of the table-structure readers: rows fetched with bound parameters,
// read by position or by column name, and the existence and column reads they start with.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/cancel.hpp"
#include "ostrel/core/models/database.hpp"
#include "ostrel/db/driver.hpp"
#include "ostrel/db/pool.hpp"

namespace ostrel::db::catalog {

// The rows of one statement's first result. MySQL values are read as text with invalid
// UTF-8 replaced; the other drivers' text forms are kept as sent.
struct Rows {
  std::vector<std::string> names;
  std::vector<std::vector<std::optional<std::string>>> rows;

  // The position of a column by name, ASCII case ignored.
  std::optional<std::size_t> position(std::string_view name) const;
};

using Row = std::vector<std::optional<std::string>>;

// Runs `sql` as exactly one statement with the parameters bound as text (without
// parameters: sent as it is), on a connection taken from the pool. Driver errors become AppError::Database
// (unsanitised).
core::Result<Rows> fetch(const DriverPool& pool, std::string_view sql, const std::vector<std::string>& params,
                         const core::CancelToken& cancel);

// Values by position; a missing position or a NULL where text is required is a Database
// error naming `what`.
core::Result<std::string> text(const Row& row, std::size_t position, std::string_view what);
core::Result<std::optional<std::string>> opt_text(const Row& row, std::size_t position, std::string_view what);
core::Result<std::int64_t> i64(const Row& row, std::size_t position, std::string_view what);
// PostgreSQL's "t"/"f" (also "true"/"false", 1/0).
core::Result<bool> boolean(const Row& row, std::size_t position, std::string_view what);

// Entries grouped by name in order of first appearance, by a linear look-up.
template <class Entry>
Entry* find_named(std::vector<Entry>& entries, std::string_view name) {
  for (auto& e : entries)
    if (e.name == name) return &e;
  return nullptr;
}

// Foreign keys from rows of (constraint name, column, referenced table, referenced column),
// one row per column pair, grouped by name in order of first appearance; `names` are the
// four columns as the errors name them.
core::Result<std::vector<core::models::DatabaseForeignKey>> foreign_keys(const Rows& rows,
                                                                         const std::array<std::string_view, 4>& names);

// NotFound "<schema>.<table>" unless the table or view exists in the schema (never in
// pg_catalog or information_schema).
core::Status ensure_postgres_table_exists(const DriverPool& pool, std::string_view schema, std::string_view table,
                                          const core::CancelToken& cancel);
// The columns in table order, by the flavour's statement; a missing table gives none.
core::Result<std::vector<core::models::DatabaseTableColumn>> postgres_columns(const RuntimePool& pool,
                                                                              std::string_view schema,
                                                                              std::string_view table,
                                                                              const core::CancelToken& cancel);
// The type each column of a domain type compares as: the domain's base type, through nested
// domains, with the domain's modifier ("character varying(10)", "public.mood"). Operators
// taking any enum, array or range do not take a domain over one, so row edits compare such
// columns as their base type. Columns of other types are not listed.
core::Result<std::map<std::string, std::string, std::less<>>> postgres_domain_base_types(
    const DriverPool& pool, std::string_view schema, std::string_view table, const core::CancelToken& cancel);
// NotFound "<catalog>.<table>" unless the table or view exists.
core::Status ensure_mysql_table_exists(const DriverPool& pool, std::string_view catalog, std::string_view table,
                                       const core::CancelToken& cancel);
core::Result<std::vector<core::models::DatabaseTableColumn>> mysql_columns(const DriverPool& pool,
                                                                           std::string_view catalog,
                                                                           std::string_view table,
                                                                           const core::CancelToken& cancel);
// NotFound "<table>" unless a table or view of that exact name exists (names SQLite keeps
// for itself never do).
core::Status ensure_sqlite_table_exists(const DriverPool& pool, std::string_view table,
                                        const core::CancelToken& cancel);

}  // namespace ostrel::db::catalog
