// Single-row edits of a user's table: the checks of the cells against the table's columns
// and the one parameterised statement that carries them. DatabaseService::mutate_table_row
// runs it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/models/database.hpp"
#include "ostrel/db/driver.hpp"
#include "ostrel/db/sql.hpp"

namespace ostrel::db::row_mutations {

using ColumnsByName = std::map<std::string, const core::models::DatabaseTableColumn*, std::less<>>;

// Validation errors, in this order: an operation other than insert, update, delete
// ("unsupported row operation: <op>"); an update without values ("update requires at least
// one column value"); the cells of values, primary key and original values; for update and
// delete a table without primary key ("update/delete requires a real table primary key")
// or primary-key cells that are not exactly its columns ("primary key columns do not match
// the table primary key"). `operation` is already trimmed and lower-cased.
core::Status validate_mutation(std::string_view operation, const core::models::DatabaseRowMutationInput& input,
                               const std::vector<core::models::DatabaseTableColumn>& columns);

// Per cell, in order: a blank or repeated column ("<label> contains an empty or duplicate
// column"), an unknown column ("unknown table column: <c>"), a generated column written
// with a value in "values" ("generated column cannot be written: <c>"), DEFAULT where it is
// not allowed ("DEFAULT is not valid in <label>").
core::Status validate_cells(std::string_view label, const std::vector<core::models::DatabaseCellValue>& cells,
                            bool allow_default, const ColumnsByName& columns);

// The bound value of a cell: none for mode null or a null value, else its text.
std::optional<std::string> value(const core::models::DatabaseCellValue& cell);

// The statement text (placeholders only, never values) and its parameters in order.
struct RowStatement {
  std::string sql;
  std::vector<SqlParam> params;
};

// The statement of a validated edit. `driver` picks quoting, placeholders and the NULL-safe
// equality: SQLite (double quotes, ?, IS), PostgreSQL (double quotes, ($n::text::<type>)
// with the column's type, IS NOT DISTINCT FROM), MySQL (backticks, ?, <=>).
// `schema` qualifies the table on PostgreSQL (schema) and MySQL (database). `types` holds
// every column's type (SQLite: its declared type). Key and original-value cells compare in
// a form their column supports: a binary cell shown as "<binary N bytes>" by its length,
// PostgreSQL json as jsonb and types without equality (xml, geometric, json[]) as text,
// SQLite cells of a column without affinity as the stored integer or real too. `compared_as`
// (PostgreSQL) names the columns of a domain with the base type they compare as: operators
// taking any enum, array or range take no domain over one, so both sides are cast to it;
// columns compared as "text" are those holding a type without equality in an array or a
// composite. A PostgreSQL "char" cell showing a Latin-1 character binds the byte it shows.
core::Result<RowStatement> build_statement(DriverKind driver, std::optional<std::string_view> schema,
                                           std::string_view table, std::string_view operation,
                                           const core::models::DatabaseRowMutationInput& input,
                                           const std::map<std::string, std::string, std::less<>>& types,
                                           const std::map<std::string, std::string, std::less<>>& compared_as = {});

// affectedRows 1 with the statement text, or RowConflict "expected to affect exactly one
// row, affected <n>; reload the table before retrying".
core::Result<core::models::DatabaseRowMutationResult> finish_result(std::uint64_t affected, std::string sql);

}  // namespace ostrel::db::row_mutations
