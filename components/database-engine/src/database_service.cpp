#include "ostrel/db/database_service.hpp"

#include "ostrel/core/domain/connection.hpp"
#include "ostrel/core/models/database.hpp"
#include "ostrel/db/connection_config.hpp"
#include "ostrel/db/connections.hpp"
#include "ostrel/storage/connection_rows.hpp"

namespace ostrel::db {

using core::AppError;
using core::fail;
using core::domain::DomainEntityType;
using core::domain::DomainOperation;
using core::sqlite::Param;

namespace saved_sql {

Result<std::int64_t> clear_saved_sql_connection_on(core::sqlite::Connection& conn, std::string_view workspace_id,
                                                   std::string_view connection_id, std::string_view timestamp) {
  return conn.execute("UPDATE saved_sql\n"
                      "SET connection_id = NULL, updated_at = ?1,\n"
                      "revision = revision + 1, sync_status = 'pending'\n"
                      "WHERE workspace_id = ?2 AND connection_id = ?3 AND deleted_at IS NULL",
                      {Param(timestamp), Param(workspace_id), Param(connection_id)});
}

}  // namespace saved_sql

Result<WorkspaceConnectionsDeleted> DatabaseService::delete_workspace_connections_on(core::sqlite::Connection& conn,
                                                                                     const CommandContext& context,
                                                                                     std::string_view workspace_id,
                                                                                     std::string_view deleted_at) {
  OSTREL_TRY_ASSIGN(auto rows,
                    conn.query("SELECT id, credential_ref FROM connections\n"
                               "WHERE workspace_id = ?1 AND connection_type = 'database' AND deleted_at IS NULL\n"
                               "ORDER BY id",
                               {Param(workspace_id)}));
  WorkspaceConnectionsDeleted out;
  out.mutations.reserve(rows.size());
  out.cleanups.reserve(rows.size());
  for (const auto& row : rows) {
    OSTREL_TRY_ASSIGN(std::string id, row.text("id"));
    OSTREL_TRY_ASSIGN(std::optional<std::string> credential_ref, row.opt_text("credential_ref"));
    OSTREL_TRY_ASSIGN(auto updated, conn.query_one("UPDATE connections\n"
                                                   "SET deleted_at = ?1, updated_at = ?1, revision = revision + 1,\n"
                                                   "sync_status = 'deleted'\n"
                                                   "WHERE workspace_id = ?2 AND id = ?3 AND deleted_at IS NULL\n"
                                                   "RETURNING revision",
                                                   {Param(deleted_at), Param(workspace_id), Param(id)}));
    if (!updated) {
      return fail(AppError::database("no rows returned by a query that expected to return at least one row"));
    }
    OSTREL_TRY_ASSIGN(std::int64_t revision, updated->i64("revision"));
    OSTREL_TRY(saved_sql::clear_saved_sql_connection_on(conn, workspace_id, id, deleted_at));
    out.mutations.push_back(
        core::domain::connection_mutation(context, DomainOperation::Delete, workspace_id, id, revision));
    out.cleanups.push_back(DatabaseConnectionCleanup{std::string(workspace_id), std::move(credential_ref)});
  }
  out.keys.reserve(out.mutations.size() * 2);
  for (const auto& m : out.mutations) out.keys.push_back(m.key);
  OSTREL_TRY_ASSIGN(auto tombstoned,
                    storage::connection_rows::already_tombstoned_connection_keys(conn, workspace_id, "database"));
  for (auto& key : tombstoned) out.keys.push_back(std::move(key));
  return out;
}

void DatabaseService::cleanup_connection_changes(std::vector<DatabaseConnectionCleanup> cleanups) const {
  if (!secret_store_) return;
  for (const auto& item : cleanups) {
    if (!item.credential_ref || item.credential_ref->empty()) continue;
    auto tx = db_.begin_immediate();
    if (!tx) continue;
    auto in_use =
        storage::connection_rows::credential_ref_in_use_on(tx->connection(), item.workspace_id, *item.credential_ref);
    const bool keep = !in_use || *in_use;
    if (!keep) (void)secret_store_->delete_credential(item.workspace_id, *item.credential_ref);
    (void)tx->commit();
  }
}

Result<std::vector<DatabaseBundleFields>> DatabaseService::bundle_connection_fields_on(core::sqlite::Connection& conn,
                                                                                       std::string_view workspace_id) {
  OSTREL_TRY_ASSIGN(auto rows, conn.query("SELECT c.id, d.config_json, c.credential_ref FROM connections c JOIN "
                                          "database_connections d ON d.connection_id=c.id WHERE c.workspace_id=? AND "
                                          "c.deleted_at IS NULL",
                                          {Param(workspace_id)}));
  std::vector<DatabaseBundleFields> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    DatabaseBundleFields fields;
    OSTREL_TRY_ASSIGN(fields.connection_id, row.text("id"));
    OSTREL_TRY_ASSIGN(std::string config_json, row.text("config_json"));
    OSTREL_TRY_ASSIGN(fields.credential_ref, row.opt_text("credential_ref"));
    auto config = core::models::database_connection_config_from_text(config_json);
    if (!config) return fail(AppError::serialization(std::move(config.error().message)));
    fields.sqlite_path = std::move(config->sqlite_path);
    out.push_back(std::move(fields));
  }
  return out;
}

}  // namespace ostrel::db

namespace ostrel::db {

Result<DatabaseConnection> DatabaseService::get_connection(std::string_view workspace_id,
                                                           std::string_view connection_id) const {
  OSTREL_TRY_ASSIGN(auto conn, db_.acquire());
  return get_connection_on(*conn, workspace_id, connection_id);
}

Result<DatabaseConnection> DatabaseService::get_connection_on(core::sqlite::Connection& conn,
                                                              std::string_view workspace_id,
                                                              std::string_view connection_id) {
  OSTREL_TRY(connection_config::validate_workspace_id(workspace_id));
  OSTREL_TRY(connection_config::validate_connection_id(connection_id));
  OSTREL_TRY_ASSIGN(auto row, conn.query_one(connections::kSelectOneSql, {Param(connection_id), Param(workspace_id)}));
  if (!row) return fail(AppError::not_found("database connection"));
  OSTREL_TRY_ASSIGN(auto stored, StoredDatabaseConnection::from_row(*row));
  return connections::stored_to_database_connection(std::move(stored));
}

Result<std::vector<DatabaseConnection>> DatabaseService::list_connections_on(core::sqlite::Connection& conn,
                                                                             std::string_view workspace_id) {
  OSTREL_TRY(connection_config::validate_workspace_id(workspace_id));
  OSTREL_TRY_ASSIGN(auto rows, conn.query(connections::kSelectListSql, {Param(workspace_id)}));
  OSTREL_TRY_ASSIGN(auto stored, core::sqlite::from_rows<StoredDatabaseConnection>(rows));
  std::vector<DatabaseConnection> out;
  out.reserve(stored.size());
  for (auto& row : stored) {
    OSTREL_TRY_ASSIGN(auto connection, connections::stored_to_database_connection(std::move(row)));
    out.push_back(std::move(connection));
  }
  return out;
}

}  // namespace ostrel::db
