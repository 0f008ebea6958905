// schema_listing::schema: the table lists per driver over the catalogue readers.
#include "ostrel/db/schema_listing.hpp"

#include <utility>

#include "catalog.hpp"
#include "ostrel/db/errors.hpp"
#include "ostrel/db/sql.hpp"
#include "ostrel/db/table_columns.hpp"

namespace ostrel::db::schema_listing {

using core::AppError;
using core::fail;
using core::models::DatabaseSchema;
using core::models::DatabaseTable;

namespace {

Result<std::vector<DatabaseTable>> sqlite_tables(const RuntimePool& pool, const core::CancelToken& cancel) {
  OSTREL_TRY_ASSIGN(auto rows, catalog::fetch(pool.pool,
                                              "SELECT name, type FROM sqlite_master WHERE type IN ('table', 'view')"
                                              " AND name NOT LIKE 'sqlite_%' ORDER BY type, name",
                                              {}, cancel));
  std::vector<DatabaseTable> tables;
  for (const auto& row : rows.rows) {
    DatabaseTable table;
    OSTREL_TRY_ASSIGN(table.name, catalog::text(row, 0, "name"));
    OSTREL_TRY_ASSIGN(table.kind, catalog::text(row, 1, "type"));
    OSTREL_TRY_ASSIGN(table.columns, sqlite::sqlite_columns(pool.pool, table.name, cancel));
    tables.push_back(std::move(table));
  }
  return tables;
}

Result<std::vector<DatabaseTable>> postgres_tables(const RuntimePool& pool, const std::optional<std::string>& database,
                                                   const core::CancelToken& cancel) {
  OSTREL_TRY_ASSIGN(auto rows,
                    catalog::fetch(pool.pool,
                                   "SELECT table_schema, table_name, table_type FROM information_schema.tables"
                                   " WHERE table_schema NOT IN ('pg_catalog', 'information_schema')"
                                   " ORDER BY table_schema, table_name",
                                   {}, cancel));
  std::vector<DatabaseTable> tables;
  for (const auto& row : rows.rows) {
    DatabaseTable table;
    table.catalog = database;
    std::string schema;
    OSTREL_TRY_ASSIGN(schema, catalog::text(row, 0, "table_schema"));
    OSTREL_TRY_ASSIGN(table.name, catalog::text(row, 1, "table_name"));
    OSTREL_TRY_ASSIGN(auto type, catalog::text(row, 2, "table_type"));
    table.kind = type == "VIEW" ? "view" : "table";
    OSTREL_TRY_ASSIGN(table.columns, catalog::postgres_columns(pool, schema, table.name, cancel));
    table.schema = std::move(schema);
    tables.push_back(std::move(table));
  }
  return tables;
}

Result<std::vector<DatabaseTable>> mysql_tables(const RuntimePool& pool, std::optional<std::string_view> only_schema,
                                                const core::CancelToken& cancel) {
  std::string sql = "SELECT table_schema, table_name, table_type FROM information_schema.tables WHERE ";
  std::vector<std::string> params;
  if (only_schema) {
    sql += "table_schema = ?";
    params.emplace_back(*only_schema);
  } else {
    sql += "table_schema NOT IN ('information_schema', 'mysql', 'performance_schema', 'sys')";
  }
  sql += " ORDER BY table_schema, table_name";
  OSTREL_TRY_ASSIGN(auto rows, catalog::fetch(pool.pool, sql, params, cancel));
  std::vector<DatabaseTable> tables;
  for (const auto& row : rows.rows) {
    OSTREL_TRY_ASSIGN(auto schema, catalog::text(row, 0, "table_schema"));
    OSTREL_TRY_ASSIGN(auto name, catalog::text(row, 1, "table_name"));
    OSTREL_TRY_ASSIGN(auto type, catalog::text(row, 2, "table_type"));
    OSTREL_TRY_ASSIGN(auto columns, catalog::mysql_columns(pool.pool, schema, name, cancel));
    tables.push_back(mysql::mysql_table_from_metadata(std::move(schema), std::move(name), type, std::move(columns)));
  }
  return tables;
}

}  // namespace

Result<DatabaseSchema> schema(const DatabaseService& service, std::string_view workspace_id,
                              std::string_view connection_id, const std::optional<std::string>& catalog,
                              const core::CancelToken& cancel) {
  OSTREL_TRY_ASSIGN(auto connection, service.get_connection(workspace_id, connection_id));
  std::optional<std::string_view> cleaned;
  OSTREL_TRY_ASSIGN(cleaned, sql::clean_identifier(catalog ? std::optional<std::string_view>(*catalog)
                                                           : std::optional<std::string_view>()));
  DatabaseSchema out;
  out.connection_id = std::string(connection_id);

  if (connection.driver == "sqlite") {
    OSTREL_TRY_ASSIGN(auto pool, sqlite::sqlite_pool(connection, cancel));
    OSTREL_TRY_ASSIGN(out.tables, sqlite_tables(pool, cancel));
    return out;
  }
  if (connection.driver == "postgres") {
    std::optional<std::string> requested;
    if (cleaned) requested = std::string(*cleaned);
    auto effective = DatabaseService::effective_connection(connection, requested);
    OSTREL_TRY_ASSIGN(auto pool, service.postgres_pool_with_secret(effective, std::nullopt, cancel));
    auto tables = postgres_tables(pool, effective.database, cancel);
    if (!tables) return fail(postgres::sanitize_pg_app_error(std::move(tables.error())));
    out.tables = std::move(*tables);
    return out;
  }
  if (connection.driver == "mysql") {
    OSTREL_TRY_ASSIGN(auto pool, service.mysql_pool_with_secret(connection, std::nullopt, cancel));
    auto tables = mysql_tables(pool, cleaned, cancel);
    if (!tables) return fail(mysql::sanitize_mysql_app_error(std::move(tables.error())));
    out.tables = std::move(*tables);
    return out;
  }
  return fail(AppError::unsupported("Database schema browsing is not yet supported"));
}

}  // namespace ostrel::db::schema_listing
