// Single-row edits: cell checks, the statement per driver, and DatabaseService::mutate_table_row.
#include <fmt/format.h>

#include <set>
#include <utility>

#include "ostrel/core/text.hpp"
#include "ostrel/db/connection_config.hpp"
#include "ostrel/db/database_service.hpp"
#include "ostrel/db/errors.hpp"
#include "ostrel/db/row_edit.hpp"
#include "ostrel/db/table_columns.hpp"
#include "schema/catalog.hpp"

namespace ostrel::db {

using core::AppError;
using core::fail;
using core::models::DatabaseCellValueMode;

namespace row_mutations {

core::Status validate_cells(std::string_view label, const std::vector<DatabaseCellValue>& cells, bool allow_default,
                            const ColumnsByName& columns) {
  std::set<std::string_view> seen;
  for (const auto& cell : cells) {
    if (core::text::trim(cell.column).empty() || !seen.insert(cell.column).second) {
      return fail(AppError::validation(fmt::format("{} contains an empty or duplicate column", label)));
    }
    auto column = columns.find(cell.column);
    if (column == columns.end()) return fail(AppError::validation("unknown table column: " + cell.column));
    if (label == "values" && column->second->generated && cell.mode != DatabaseCellValueMode::Default) {
      return fail(AppError::validation("generated column cannot be written: " + cell.column));
    }
    if (!allow_default && cell.mode == DatabaseCellValueMode::Default) {
      return fail(AppError::validation(fmt::format("DEFAULT is not valid in {}", label)));
    }
  }
  return {};
}

core::Status validate_mutation(std::string_view operation, const DatabaseRowMutationInput& input,
                               const std::vector<DatabaseTableColumn>& columns) {
  if (operation != "insert" && operation != "update" && operation != "delete") {
    return fail(AppError::validation(fmt::format("unsupported row operation: {}", operation)));
  }
  if (operation == "update" && input.values.empty()) {
    return fail(AppError::validation("update requires at least one column value"));
  }
  ColumnsByName by_name;
  for (const auto& c : columns) by_name[c.name] = &c;
  OSTREL_TRY(validate_cells("values", input.values, operation == "insert", by_name));
  OSTREL_TRY(validate_cells("primary key", input.primary_key, false, by_name));
  OSTREL_TRY(validate_cells("original values", input.original_values, false, by_name));
  if (operation == "insert") return {};
  std::set<std::string_view> key;
  for (const auto& c : columns) {
    if (c.primary_key) key.insert(c.name);
  }
  if (key.empty()) return fail(AppError::validation("update/delete requires a real table primary key"));
  std::set<std::string_view> given;
  for (const auto& cell : input.primary_key) given.insert(cell.column);
  if (given != key) return fail(AppError::validation("primary key columns do not match the table primary key"));
  return {};
}

std::optional<std::string> value(const DatabaseCellValue& cell) {
  if (cell.mode == DatabaseCellValueMode::Null) return std::nullopt;
  return cell.value;
}

namespace {

class Builder {
 public:
  Builder(DriverKind driver, const std::map<std::string, std::string, std::less<>>& types)
      : driver_(driver), types_(types) {}

  std::string quote(std::string_view name) const {
    return driver_ == DriverKind::Mysql ? sql::quote_mysql_identifier(name) : sql::quote_identifier(name);
  }

  // One bound value: its placeholder, on PostgreSQL cast from text to the column's type.
  core::Result<std::string> slot(const DatabaseCellValue& cell) {
    auto bound = value(cell);
    params.push_back(bound ? SqlParam::text(std::move(*bound)) : SqlParam::null());
    if (driver_ != DriverKind::Postgres) return std::string("?");
    auto type = types_.find(cell.column);
    if (type == types_.end()) return fail(AppError::validation("unknown table column: " + cell.column));
    return fmt::format("(${}::text::{})", params.size(), type->second);
  }

  std::string_view same() const {
    switch (driver_) {
      case DriverKind::Sqlite:
        return " IS ";
      case DriverKind::Postgres:
        return " IS NOT DISTINCT FROM ";
      case DriverKind::Mysql:
        break;
    }
    return " <=> ";
  }

  core::Result<std::string> where(const DatabaseRowMutationInput& input) {
    std::string out = " WHERE ";
    bool first = true;
    for (const auto* list : {&input.primary_key, &input.original_values}) {
      for (const auto& cell : *list) {
        if (!first) out += " AND ";
        first = false;
        OSTREL_TRY_ASSIGN(auto placeholder, slot(cell));
        out += quote(cell.column) + std::string(same()) + placeholder;
      }
    }
    return out;
  }

  std::vector<SqlParam> params;

 private:
  DriverKind driver_;
  const std::map<std::string, std::string, std::less<>>& types_;
};

}  // namespace

core::Result<RowStatement> build_statement(DriverKind driver, std::optional<std::string_view> schema,
                                           std::string_view table, std::string_view operation,
                                           const DatabaseRowMutationInput& input,
                                           const std::map<std::string, std::string, std::less<>>& types) {
  Builder b(driver, types);
  const std::string target = sql::quote_qualified(
      driver == DriverKind::Mysql ? sql::SqlDialect::Mysql : sql::SqlDialect::Postgres, schema, table);
  std::string text;
  if (operation == "insert") {
    text = "INSERT INTO " + target;
    std::string names;
    std::string slots;
    for (const auto& cell : input.values) {
      if (cell.mode == DatabaseCellValueMode::Default) continue;
      if (!names.empty()) {
        names += ", ";
        slots += ", ";
      }
      names += b.quote(cell.column);
      OSTREL_TRY_ASSIGN(auto placeholder, b.slot(cell));
      slots += placeholder;
    }
    if (names.empty()) {
      text += driver == DriverKind::Mysql ? " () VALUES ()" : " DEFAULT VALUES";
    } else {
      text += " (" + names + ") VALUES (" + slots + ")";
    }
  } else if (operation == "update") {
    text = "UPDATE " + target + " SET ";
    bool first = true;
    for (const auto& cell : input.values) {
      if (!first) text += ", ";
      first = false;
      OSTREL_TRY_ASSIGN(auto placeholder, b.slot(cell));
      text += b.quote(cell.column) + " = " + placeholder;
    }
    OSTREL_TRY_ASSIGN(auto where, b.where(input));
    text += where;
  } else if (operation == "delete") {
    text = "DELETE FROM " + target;
    OSTREL_TRY_ASSIGN(auto where, b.where(input));
    text += where;
  } else {
    return fail(AppError::validation(fmt::format("unsupported row operation: {}", operation)));
  }
  return RowStatement{std::move(text), std::move(b.params)};
}

core::Result<DatabaseRowMutationResult> finish_result(std::uint64_t affected, std::string sql) {
  if (affected != 1) {
    return fail(AppError::row_conflict(
        fmt::format("expected to affect exactly one row, affected {}; reload the table before retrying", affected)));
  }
  return DatabaseRowMutationResult{1, std::move(sql)};
}

}  // namespace row_mutations

namespace {

class CountSink final : public RowSink {
 public:
  void begin_result(const std::vector<ColumnInfo>&) override {}
  bool row(const FetchedRow&) override { return false; }
  void end_result(std::uint64_t n) override { affected = n; }
  std::uint64_t affected = 0;
};

DriverResult<void> run_plain(DriverConnection& conn, std::string_view sql, const core::CancelToken& cancel) {
  CountSink sink;
  return conn.execute(sql, sink, cancel);
}

// Runs the edit in a transaction kept only when exactly one row was affected.
core::Result<core::models::DatabaseRowMutationResult> run_edit(const DriverPool& pool,
                                                               row_mutations::RowStatement statement,
                                                               const core::CancelToken& cancel) {
  auto conn = pool.acquire(cancel);
  if (!conn) return fail(to_app_error(conn.error()));
  auto begun = run_plain(**conn, pool.driver() == DriverKind::Mysql ? "START TRANSACTION" : "BEGIN", cancel);
  if (!begun) return fail(to_app_error(begun.error()));
  CountSink sink;
  auto done = (*conn)->execute_params(statement.sql, statement.params, sink, cancel);
  if (!done || sink.affected != 1) {
    (void)run_plain(**conn, "ROLLBACK", cancel);
    if (!done) return fail(to_app_error(done.error()));
    return row_mutations::finish_result(sink.affected, std::move(statement.sql));
  }
  auto committed = run_plain(**conn, "COMMIT", cancel);
  if (!committed) return fail(to_app_error(committed.error()));
  return row_mutations::finish_result(sink.affected, std::move(statement.sql));
}

std::optional<std::string> trimmed_text(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view trimmed = core::text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

Result<core::models::DatabaseRowMutationResult> DatabaseService::mutate_table_row(
    core::models::DatabaseRowMutationInput input, const core::CancelToken& cancel) const {
  OSTREL_TRY(connection_config::validate_workspace_id(input.workspace_id));
  OSTREL_TRY(connection_config::validate_connection_id(input.connection_id));
  const std::string table(core::text::trim(input.table_name));
  if (table.empty()) return fail(AppError::validation("table name cannot be empty"));
  if (!input.confirm_mutation) {
    core::json::Value details = core::json::Value::object();
    details.insert("operation", input.operation);
    details.insert("tableName", table);
    return fail(AppError::confirmation_required("row changes require explicit confirmation", std::move(details)));
  }
  const std::string operation = core::text::ascii_lower(core::text::trim(input.operation));
  OSTREL_TRY_ASSIGN(auto connection, get_connection(input.workspace_id, input.connection_id));
  if (connection.read_only) return fail(AppError::read_only("this connection is read-only; row edits are not allowed"));

  if (connection.driver == "sqlite") {
    OSTREL_TRY_ASSIGN(auto pool, sqlite::sqlite_pool(connection, cancel));
    OSTREL_TRY(require_capability(pool.profile.capabilities.row_mutation, "row mutation"));
    OSTREL_TRY(catalog::ensure_sqlite_table_exists(pool.pool, table, cancel));
    OSTREL_TRY_ASSIGN(auto columns, sqlite::sqlite_columns(pool.pool, table, cancel));
    OSTREL_TRY(row_mutations::validate_mutation(operation, input, columns));
    OSTREL_TRY_ASSIGN(auto statement,
                      row_mutations::build_statement(DriverKind::Sqlite, std::nullopt, table, operation, input, {}));
    return run_edit(pool.pool, std::move(statement), cancel);
  }
  if (connection.driver == "postgres" || connection.driver == "mysql") {
    const bool pg = connection.driver == "postgres";
    const DatabaseConnection effective = effective_connection(connection, input.catalog);
    OSTREL_TRY_ASSIGN(auto pool, pg ? postgres_pool(effective, cancel) : mysql_pool(effective, cancel));
    OSTREL_TRY(require_capability(pool.profile.capabilities.row_mutation, "row mutation"));
    std::optional<std::string> schema;
    if (pg) {
      schema = trimmed_text(input.schema).value_or("public");
    } else {
      schema = trimmed_text(input.catalog);
      if (!schema) schema = trimmed_text(input.schema);
      if (!schema) schema = connection.database;
      if (!schema) return fail(AppError::validation("MySQL database name is required"));
    }
    auto edited = [&]() -> Result<core::models::DatabaseRowMutationResult> {
      std::vector<core::models::DatabaseTableColumn> columns;
      if (pg) {
        OSTREL_TRY(catalog::ensure_postgres_table_exists(pool.pool, *schema, table, cancel));
        OSTREL_TRY_ASSIGN(columns, catalog::postgres_columns(pool, *schema, table, cancel));
      } else {
        OSTREL_TRY(catalog::ensure_mysql_table_exists(pool.pool, *schema, table, cancel));
        OSTREL_TRY_ASSIGN(columns, catalog::mysql_columns(pool.pool, *schema, table, cancel));
      }
      OSTREL_TRY(row_mutations::validate_mutation(operation, input, columns));
      std::map<std::string, std::string, std::less<>> types;
      for (const auto& c : columns) types[c.name] = c.data_type;
      OSTREL_TRY_ASSIGN(auto statement, row_mutations::build_statement(pg ? DriverKind::Postgres : DriverKind::Mysql,
                                                                       *schema, table, operation, input, types));
      return run_edit(pool.pool, std::move(statement), cancel);
    }();
    if (!edited) return fail(postgres::sanitize_pg_app_error(std::move(edited.error())));
    return edited;
  }
  return fail(
      AppError::unsupported(std::string(sql::display_driver(connection.driver)) + " row editing is not yet supported"));
}

}  // namespace ostrel::db
