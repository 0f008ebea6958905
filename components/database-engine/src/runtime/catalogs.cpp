// The catalogs (databases) a saved connection's server offers, for the editor's catalog
// picker.
#include "core_names.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/db/database_service.hpp"
#include "ostrel/db/errors.hpp"

namespace ostrel::db {

namespace {

// Returns the database names a connection's server offers, choosing the way by driver. PostgreSQL
// and MySQL run one of the two queries through catalog_names, which gathers the first column in a
// FirstColumnSink. SQLite gets an empty list without opening a pool, and an unknown driver gets an
// error.
constexpr std::string_view kPostgresCatalogsSql =
    "SELECT datname::text FROM pg_database WHERE datistemplate = false AND datallowconn = true ORDER BY datname";
constexpr std::string_view kMysqlCatalogsSql =
    "SELECT schema_name FROM information_schema.schemata ORDER BY schema_name";

// The first column of every row of the first result.
class FirstColumnSink final : public RowSink {
 public:
  void begin_result(const std::vector<ColumnInfo>&) override {}
  bool row(const FetchedRow& row) override {
    // Set once the first result has ended, so rows of a later result are refused.
    if (done_) return false;
    // A row without a usable first value ends the collection; catalog_names turns the flag into an
    // error, so no partial list is returned.
    if (row.values.empty() || !row.values[0]) {
      missing = true;
      return false;
    }
    names.push_back(*row.values[0]);
    return true;
  }
  void end_result(std::uint64_t) override { done_ = true; }

  std::vector<std::string> names;
  bool missing = false;

 private:
  bool done_ = false;
};

// Only servers known to be PostgreSQL or openGauss are asked for their database list.
bool lists_catalogs(const RuntimeDatabaseProfile& profile) {
  return profile.flavor == DatabaseFlavor::PostgreSql || profile.flavor == DatabaseFlavor::OpenGauss;
}

Result<std::vector<std::string>> catalog_names(const RuntimePool& pool, std::string_view sql,
                                               const core::CancelToken& cancel) {
  auto conn = pool.pool.acquire(cancel);
  // Used for MySQL connections too, since both drivers share this path.
  if (!conn) return fail(postgres::sanitize_pg_error(conn.error()));
  FirstColumnSink sink;
  auto done = (*conn)->execute_one(sql, sink, cancel);
  if (!done) return fail(postgres::sanitize_pg_error(done.error()));
  if (sink.missing) return fail(AppError::database("catalog name is not text"));
  // The move is written out because a member of a local object is not moved on return by itself.
  return std::move(sink.names);
}

}  // namespace

Result<std::vector<std::string>> DatabaseService::list_catalogs(std::string_view workspace_id,
                                                                std::string_view connection_id,
                                                                const core::CancelToken& cancel) const {
  DatabaseConnection connection;
  OSTREL_TRY_ASSIGN(connection, get_connection(workspace_id, connection_id));
  if (connection.driver == "sqlite") return std::vector<std::string>();
  if (connection.driver == "postgres") {
    auto pool = postgres_pool_with_secret(connection, std::nullopt, cancel);
    if (!pool) return fail(std::move(pool.error()));
    // Other servers reached through the postgres driver are not queried. The saved database is
    // then the only entry, or the list is empty if none is set.
    if (!lists_catalogs(pool->profile)) {
      if (!connection.database) return std::vector<std::string>();
      return std::vector<std::string>{*connection.database};
    }
    return catalog_names(*pool, kPostgresCatalogsSql, cancel);
  }
  if (connection.driver == "mysql") {
    auto pool = mysql_pool_with_secret(connection, std::nullopt, cancel);
    if (!pool) return fail(std::move(pool.error()));
    std::vector<std::string> names;
    OSTREL_TRY_ASSIGN(names, catalog_names(*pool, kMysqlCatalogsSql, cancel));
    // Names may hold bytes that are not valid UTF-8; these are replaced, so such a name can differ
    // from the one on the server.
    for (auto& name : names) name = core::text::to_utf8_lossy(name);
    return names;
  }
  return fail(AppError::unsupported("Database catalog listing is not yet supported"));
}

}  // namespace ostrel::db
