// schema_listing::schema: the table lists per driver over the catalogue readers.
#include "ostrel/db/schema_listing.hpp"

#include <utility>

#include "catalog.hpp"
#include "core_names.hpp"
#include "ostrel/db/connection_config.hpp"
#include "ostrel/db/errors.hpp"
#include "ostrel/db/sql.hpp"
#include "ostrel/db/table_columns.hpp"

namespace ostrel::db::schema_listing {

using core::models::DatabaseSchema;
using core::models::DatabaseTableList;

namespace {

// Runs one statement for the list and then a column read per table, so a listing of 50 tables
// takes at least 51 reads. A failure in one table's columns fails the whole listing. Catalog and
// schema are not set on these entries.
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
    // The name must be filled in before this call, which uses it to find the columns.
    OSTREL_TRY_ASSIGN(table.columns, sqlite::sqlite_columns(pool.pool, table.name, cancel));
    tables.push_back(std::move(table));
  }
  return tables;
}

// `database` is not used to filter: a PostgreSQL connection sees one database, and the value is
// just recorded as each table's catalog. The columns are read table by table through the
// flavour-aware catalogue reader, which is why the RuntimePool is passed on whole.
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
    // The other table types, such as "BASE TABLE" and "FOREIGN", are listed as "table".
    table.kind = type == "VIEW" ? "view" : "table";
    OSTREL_TRY_ASSIGN(table.columns, catalog::postgres_columns(pool, schema, table.name, cancel));
    // Moved in after the column read above, which still needs the string.
    table.schema = std::move(schema);
    tables.push_back(std::move(table));
  }
  return tables;
}

// With a schema given, that name is the whole condition, so a system schema such as `mysql` can be
// listed by asking for it. Without one, the server's four system schemas are left out.
Result<std::vector<DatabaseTable>> mysql_tables(const RuntimePool& pool, std::optional<std::string_view> only_schema,
                                                const core::CancelToken& cancel) {
  std::string sql = "SELECT table_schema, table_name, table_type FROM information_schema.tables WHERE ";
  std::vector<std::string> params;
  if (only_schema) {
    sql += "table_schema = ?";
    // The value is bound, not spliced in; the number of parameters has to match the single `?`
    // added above.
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
    // The strings are moved here because the column read above was their last other use. The raw
    // table type is handed over for the helper to interpret.
    tables.push_back(mysql::mysql_table_from_metadata(std::move(schema), std::move(name), type, std::move(columns)));
  }
  return tables;
}

// The view points into the caller's string, so the optional passed in must outlive the result;
// passing a temporary would leave it dangling.
std::optional<std::string_view> optional_view(const std::optional<std::string>& value) {
  return value ? std::optional<std::string_view>(*value) : std::nullopt;
}

// The table_schema condition of the PostgreSQL listing; `$1` is the schema when one is given.
std::string postgres_listing_filter(DatabaseFlavor flavor, bool with_schema) {
  // The list of excluded schemas is left open here, so that more names can be added before the
  // bracket is closed below.
  std::string filter = "table_schema NOT IN ('pg_catalog', 'information_schema'";
  // openGauss has further schemas of its own, hidden in a general listing. When a schema is named
  // they are not excluded, so asking for `dbe_perf` can list it, while pg_catalog and
  // information_schema stay excluded either way.
  if (flavor == DatabaseFlavor::OpenGauss && !with_schema) {
    filter +=
        ", 'dbe_perf', 'snapshot', 'pg_toast', 'cstore', 'db4ai', 'blockchain', 'dbe_pldebugger', 'dbe_pldeveloper',"
        " 'pkg_service', 'sqladvisor', 'dbe_sql_util'";
  }
  filter += ")";
  // Adds the statement's only placeholder. postgres_table_list must bind one parameter exactly
  // when it passes true here.
  if (with_schema) filter += " AND table_schema = $1";
  return filter;
}

// Returns one page of tables with the total before the limit. The count is left-joined to the
// limited rows, so the total repeats on each row: 250 tables with a limit of 100 give 100 rows,
// each starting with 250. With a limit of 0 there is a single row, holding 250 and NULLs. Tables
// of the current schema sort first, then those of `public`, then the rest; an unset setting reads
// as NULL and matches no schema. The outer ORDER BY repeats the inner one because a join does not
// promise to keep its input's order.
Result<DatabaseTableList> postgres_table_list(const RuntimePool& pool, const std::optional<std::string>& database,
                                              std::optional<std::string_view> only_schema, std::uint32_t limit,
                                              const core::CancelToken& cancel) {
  const std::string filter = postgres_listing_filter(pool.profile.flavor, only_schema.has_value());
  std::vector<std::string> params;
  // Pairs with the `$1` that the filter contains under the same condition.
  if (only_schema) params.emplace_back(*only_schema);
  // One statement, so the total and the rows come from the same snapshot; the count row is there even when
  // the limit leaves no table.
  OSTREL_TRY_ASSIGN(
      auto rows, catalog::fetch(pool.pool,
                                "WITH listed AS (SELECT table_schema, table_name, table_type,"
                                " CASE WHEN table_schema = pg_catalog.current_setting('ostrel.current_schema', true) "
                                "THEN 0 WHEN table_schema = 'public' THEN 1 ELSE 2"
                                " END AS rank FROM information_schema.tables WHERE " +
                                    filter +
                                    ") SELECT c.total, p.table_schema, p.table_name, p.table_type, p.column_count"
                                    " FROM (SELECT COUNT(*) AS total FROM listed) c LEFT JOIN (SELECT l.*,"
                                    " (SELECT COUNT(*) FROM information_schema.columns col WHERE col.table_schema ="
                                    " l.table_schema AND col.table_name = l.table_name) AS column_count FROM listed l"
                                    " ORDER BY rank, table_schema, table_name LIMIT " +
                                    std::to_string(limit) + ") p ON true ORDER BY p.rank, p.table_schema, p.table_name",
                                params, cancel));
  // The count yields a row even for an empty listing, so no rows at all means the result is not
  // what the statement promises.
  if (rows.rows.empty()) return fail(AppError::database("table count returned no row"));
  DatabaseTableList out;
  OSTREL_TRY_ASSIGN(auto total, catalog::i64(rows.rows.front(), 0, "count"));
  out.total = static_cast<std::uint64_t>(total);
  // In both cases the one row carries NULL table columns, and reading them as required text below
  // would turn an empty page into an error.
  if (limit == 0 || total == 0) return out;
  for (const auto& row : rows.rows) {
    core::models::DatabaseTableSummary summary;
    summary.catalog = database;
    OSTREL_TRY_ASSIGN(summary.schema, catalog::text(row, 1, "table_schema"));
    OSTREL_TRY_ASSIGN(summary.name, catalog::text(row, 2, "table_name"));
    OSTREL_TRY_ASSIGN(auto type, catalog::text(row, 3, "table_type"));
    summary.kind = type == "VIEW" ? "view" : "table";
    // Counted in the statement itself, so this listing needs no column read per table.
    OSTREL_TRY_ASSIGN(auto columns, catalog::i64(row, 4, "column_count"));
    summary.column_count = static_cast<std::uint64_t>(columns);
    out.tables.push_back(std::move(summary));
  }
  return out;
}

}  // namespace

// Reads the tables together with their columns. The connection is looked up first, the catalogue
// name is cleaned, and the driver then decides the reader. For PostgreSQL the catalogue selects
// the database to connect to, for MySQL it filters by schema, and for SQLite it has no effect on
// the listing.
Result<DatabaseSchema> schema(const DatabaseService& service, std::string_view workspace_id,
                              std::string_view connection_id, const std::optional<std::string>& catalog,
                              const core::CancelToken& cancel) {
  OSTREL_TRY_ASSIGN(auto connection, service.get_connection(workspace_id, connection_id));
  std::optional<std::string_view> cleaned;
  // Done before the driver is examined, so a name that clean_identifier rejects fails the call
  // whatever the driver. The resulting view refers to `catalog`, which lives for the whole call.
  OSTREL_TRY_ASSIGN(cleaned, sql::clean_identifier(optional_view(catalog)));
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
    // The requested database has to be settled before the pool is opened, as the pool is made for
    // this effective connection. Its `database` is also what the tables report as their catalog.
    auto effective = DatabaseService::effective_connection(connection, requested);
    OSTREL_TRY_ASSIGN(auto pool, service.postgres_pool_with_secret(effective, std::nullopt, cancel));
    auto tables = postgres_tables(pool, effective.database, cancel);
    // The catalogue readers return driver errors unsanitised, so the result is checked by hand
    // instead of with the TRY macro, which would pass the error on as it is.
    if (!tables) return fail(postgres::sanitize_pg_app_error(std::move(tables.error())));
    out.tables = std::move(*tables);
    return out;
  }
  if (connection.driver == "mysql") {
    OSTREL_TRY_ASSIGN(auto pool, service.mysql_pool_with_secret(connection, std::nullopt, cancel));
    // The pool is opened on the stored connection; the catalogue name narrows the listing inside
    // the statement instead.
    auto tables = mysql_tables(pool, cleaned, cancel);
    if (!tables) return fail(mysql::sanitize_mysql_app_error(std::move(tables.error())));
    out.tables = std::move(*tables);
    return out;
  }
  return fail(AppError::unsupported("Database schema browsing is not yet supported"));
}

// Lists table summaries up to `limit`, with the total of matches. PostgreSQL does the filtering,
// counting and limiting in one statement; the other drivers load the full listing through schema()
// and are cut down here, so a small limit does not make their read cheaper.
Result<DatabaseTableList> list_tables(const DatabaseService& service, std::string_view workspace_id,
                                      std::string_view connection_id, const std::optional<std::string>& catalog,
                                      const std::optional<std::string>& schema_name, std::uint32_t limit,
                                      const core::CancelToken& cancel) {
  // Both ids and the schema name are checked before the connection is looked up, so malformed
  // input fails first.
  OSTREL_TRY(connection_config::validate_workspace_id(workspace_id));
  OSTREL_TRY(connection_config::validate_connection_id(connection_id));
  std::optional<std::string_view> only_schema;
  OSTREL_TRY_ASSIGN(only_schema, sql::clean_identifier(optional_view(schema_name)));
  OSTREL_TRY_ASSIGN(auto connection, service.get_connection(workspace_id, connection_id));

  if (connection.driver == "postgres") {
    std::optional<std::string_view> cleaned;
    OSTREL_TRY_ASSIGN(cleaned, sql::clean_identifier(optional_view(catalog)));
    std::optional<std::string> requested;
    if (cleaned) requested = std::string(*cleaned);
    auto effective = DatabaseService::effective_connection(connection, requested);
    OSTREL_TRY_ASSIGN(auto pool, service.postgres_pool_with_secret(effective, std::nullopt, cancel));
    auto listed = postgres_table_list(pool, effective.database, only_schema, limit, cancel);
    if (!listed) return fail(postgres::sanitize_pg_app_error(std::move(listed.error())));
    return listed;
  }

  DatabaseSchema everything;
  // schema() looks the connection up again and cleans the catalogue name itself, so the raw
  // `catalog` is passed. A driver it does not support ends here with its error.
  OSTREL_TRY_ASSIGN(everything, schema(service, workspace_id, connection_id, catalog, cancel));
  DatabaseTableList out;
  for (auto& table : everything.tables) {
    // An entry with no schema set equals no requested name, so it is skipped whenever a schema is
    // given.
    if (only_schema && table.schema != std::optional<std::string>(*only_schema)) continue;
    ++out.total;
    // Continues rather than stopping, so the total keeps counting past the limit: five matches
    // with a limit of 2 give two tables and a total of 5.
    if (out.tables.size() >= limit) continue;
    out.tables.push_back(core::models::DatabaseTableSummary{std::move(table.name), std::move(table.kind),
                                                            std::move(table.catalog), std::move(table.schema),
                                                            table.columns.size()});
  }
  return out;
}

}  // namespace ostrel::db::schema_listing
