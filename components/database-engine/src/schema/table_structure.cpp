// DatabaseService::table_structure_metadata: the frame around the per-driver readers.
#include <utility>

#include "catalog.hpp"
#include "core_names.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/db/connection_config.hpp"
#include "ostrel/db/database_service.hpp"
#include "ostrel/db/errors.hpp"
#include "ostrel/db/sql.hpp"
#include "ostrel/db/table_columns.hpp"
#include "ostrel/db/table_structure.hpp"

namespace ostrel::db {

using core::models::DatabaseTableStructure;

namespace {

core::models::DatabaseMetadataCapabilities metadata_capabilities(const RuntimeDatabaseProfile& profile) {
  // Filled by position: indexes, foreign keys, then DDL. Reordering the target's fields would
  // silently swap the flags.
  return {profile.capabilities.indexes, profile.capabilities.foreign_keys, profile.capabilities.ddl};
}

// Turns blank text into "no value" so callers can chain defaults: "  app " gives "app", while "
// " gives nullopt.
std::optional<std::string> trimmed_text(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view trimmed = core::text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Steps after the pool opened; every failure is sanitised by the caller.
Result<DatabaseTableStructure> read_postgres(const RuntimePool& pool, DatabaseTableStructure out, bool include_details,
                                             const core::CancelToken& cancel) {
  // The caller must have set the schema, since an empty optional is dereferenced here. The
  // reference points into the by-value `out`, so out.schema must not be reassigned while the
  // readers below use it.
  const std::string& schema = *out.schema;
  const auto& caps = pool.profile.capabilities;
  // Comes first so that a failed existence check ends the read before columns or details are
  // queried.
  OSTREL_TRY(catalog::ensure_postgres_table_exists(pool.pool, schema, out.name, cancel));
  OSTREL_TRY_ASSIGN(out.columns, catalog::postgres_columns(pool, schema, out.name, cancel));
  // Indexes, foreign keys and DDL are each read only when the caller asked for details and the
  // profile lists that capability. Otherwise the field keeps its initial value.
  if (include_details && caps.indexes) {
    OSTREL_TRY_ASSIGN(out.indexes, postgres::postgres_indexes(pool, schema, out.name, cancel));
  }
  if (include_details && caps.foreign_keys) {
    OSTREL_TRY_ASSIGN(out.foreign_keys, postgres::postgres_foreign_keys(pool.pool, schema, out.name, cancel));
  }
  // The kind has to be settled before the DDL step, which takes it as an argument.
  OSTREL_TRY_ASSIGN(auto kind, catalog::fetch(pool.pool,
                                              "SELECT table_type FROM information_schema.tables WHERE table_schema = $1"
                                              " AND table_name = $2 LIMIT 1",
                                              {schema, out.name}, cancel));
  // "table" is the default, kept when no row comes back or for types such as "BASE TABLE" and
  // "FOREIGN". Only an exact "VIEW" changes it, and a type cell that cannot be read fails the
  // whole call.
  out.kind = "table";
  if (!kind.rows.empty()) {
    OSTREL_TRY_ASSIGN(auto type, catalog::text(kind.rows.front(), 0, "table_type"));
    if (type == "VIEW") out.kind = "view";
  }
  if (include_details && caps.ddl) {
    OSTREL_TRY_ASSIGN(out.ddl, postgres::postgres_ddl(pool, schema, out.name, out.kind, cancel));
  }
  return out;
}

Result<DatabaseTableStructure> read_mysql(const RuntimePool& pool, DatabaseTableStructure out, bool include_details,
                                          const core::CancelToken& cancel) {
  // The caller must have resolved a catalog before calling. In MySQL a schema is a database, so
  // this one name also serves as table_schema in the query below.
  const std::string& database = *out.catalog;
  OSTREL_TRY(catalog::ensure_mysql_table_exists(pool.pool, database, out.name, cancel));
  OSTREL_TRY_ASSIGN(out.columns, catalog::mysql_columns(pool.pool, database, out.name, cancel));
  // The flag alone decides here; the profile's capabilities are reported to the caller but do not
  // gate these reads.
  if (include_details) {
    OSTREL_TRY_ASSIGN(out.indexes, mysql::mysql_indexes(pool.pool, database, out.name, cancel));
    OSTREL_TRY_ASSIGN(out.foreign_keys, mysql::mysql_foreign_keys(pool.pool, database, out.name, cancel));
    OSTREL_TRY_ASSIGN(out.ddl, mysql::mysql_ddl(pool.pool, database, out.name, cancel));
  }
  OSTREL_TRY_ASSIGN(auto kind, catalog::fetch(pool.pool,
                                              "SELECT table_type FROM information_schema.tables"
                                              " WHERE table_schema = ? AND table_name = ? LIMIT 1",
                                              {database, out.name}, cancel));
  out.kind = "table";
  if (!kind.rows.empty()) {
    // A value that cannot be read counts as a table.
    auto type = catalog::text(kind.rows.front(), 0, "table_type");
    // Case is ignored but the whole value must match, so "VIEW" and "view" count as views and
    // "SYSTEM VIEW" stays a table.
    if (type && core::text::ascii_iequals(*type, "view")) out.kind = "view";
  }
  return out;
}

Result<DatabaseTableStructure> read_sqlite(const RuntimePool& pool, DatabaseTableStructure out, bool include_details,
                                           const core::CancelToken& cancel) {
  OSTREL_TRY(catalog::ensure_sqlite_table_exists(pool.pool, out.name, cancel));
  OSTREL_TRY_ASSIGN(out.columns, sqlite::sqlite_columns(pool.pool, out.name, cancel));
  if (include_details) {
    OSTREL_TRY_ASSIGN(out.indexes, sqlite::sqlite_indexes(pool.pool, out.name, cancel));
    OSTREL_TRY_ASSIGN(out.foreign_keys, sqlite::sqlite_foreign_keys(pool.pool, out.name, cancel));
  }
  // The type stored in sqlite_master is used as it stands, for example "table" or "view", with no
  // mapping. If no row matches, the default "table" remains.
  OSTREL_TRY_ASSIGN(auto kind, catalog::fetch(pool.pool, "SELECT type FROM sqlite_master WHERE name = ?1 LIMIT 1",
                                              {out.name}, cancel));
  out.kind = "table";
  if (!kind.rows.empty()) {
    OSTREL_TRY_ASSIGN(out.kind, catalog::text(kind.rows.front(), 0, "type"));
  }
  if (include_details) {
    // Read last, after the kind, but it does not depend on it: unlike the Postgres reader, this
    // call is not given the kind.
    OSTREL_TRY_ASSIGN(out.ddl, sqlite::sqlite_ddl(pool.pool, out.name, cancel));
  }
  return out;
}

}  // namespace

// Checks the ids and the table name, loads the connection, then takes one branch per driver. Each
// branch opens a pool, fills in the catalog, schema and capabilities that apply to it, and hands
// the half-built structure to its reader. With include_details false, the readers leave indexes,
// foreign keys and DDL unread.
Result<DatabaseTableStructure> DatabaseService::table_structure_metadata(
    core::models::DatabaseTableStructureInput input, bool include_details, const core::CancelToken& cancel) const {
  OSTREL_TRY(connection_config::validate_workspace_id(input.workspace_id));
  OSTREL_TRY(connection_config::validate_connection_id(input.connection_id));
  DatabaseTableStructure out;
  // The trimmed name is what every later query uses, so a name of spaces only is rejected before
  // any connection is looked up.
  out.name = std::string(core::text::trim(input.table_name));
  if (out.name.empty()) return fail(AppError::validation("table name cannot be empty"));
  OSTREL_TRY_ASSIGN(auto connection, get_connection(input.workspace_id, input.connection_id));

  if (connection.driver == "postgres") {
    OSTREL_TRY_ASSIGN(auto pool,
                      postgres_pool_with_secret(effective_connection(connection, input.catalog), std::nullopt, cancel));
    // A catalog in the input wins over the connection's configured database and is reported as
    // given, without trimming.
    out.catalog = input.catalog ? input.catalog : connection.database;
    // A missing or blank schema falls back to "public", which also guarantees the value
    // read_postgres dereferences.
    out.schema = trimmed_text(input.schema).value_or("public");
    // Must be set before `out` is moved into the reader, because nothing in the reader fills it.
    out.capabilities = metadata_capabilities(pool.profile);
    auto read = read_postgres(pool, std::move(out), include_details, cancel);
    // One place covers every step of the reader, so a query added there is sanitised without
    // further work.
    if (!read) return fail(postgres::sanitize_pg_app_error(std::move(read.error())));
    return read;
  }
  if (connection.driver == "mysql") {
    OSTREL_TRY_ASSIGN(auto pool,
                      mysql_pool_with_secret(effective_connection(connection, input.catalog), std::nullopt, cancel));
    // The database is the first usable value of catalog, schema and the connection's own database.
    // With catalog "  " and schema "shop" the result is "shop". If all three are missing the call
    // fails, which keeps read_mysql's dereference valid.
    out.catalog = trimmed_text(input.catalog);
    if (!out.catalog) out.catalog = trimmed_text(input.schema);
    if (!out.catalog) out.catalog = connection.database;
    if (!out.catalog) return fail(AppError::validation("MySQL database name is required"));
    out.capabilities = metadata_capabilities(pool.profile);
    auto read = read_mysql(pool, std::move(out), include_details, cancel);
    if (!read) return fail(mysql::sanitize_mysql_app_error(std::move(read.error())));
    return read;
  }
  if (connection.driver == "sqlite") {
    OSTREL_TRY_ASSIGN(auto pool, sqlite::sqlite_pool(connection, cancel));
    out.capabilities = metadata_capabilities(pool.profile);
    // Reader errors go back unchanged here, with no sanitising step as in the two server branches.
    return read_sqlite(pool, std::move(out), include_details, cancel);
  }
  // Reached by any driver name other than the three above; the match is exact and case-sensitive.
  return fail(AppError::unsupported(std::string(sql::display_driver(connection.driver)) +
                                    " table structure is not yet supported"));
}

Result<DatabaseTableStructure> DatabaseService::table_structure(core::models::DatabaseTableStructureInput input,
                                                                const core::CancelToken& cancel) const {
  return table_structure_metadata(std::move(input), true, cancel);
}

}  // namespace ostrel::db
