/*
 * Deletes a workspace's database connections, gathers their fields for a bundle, and reads them
 * singly, as a list or by a set of ids. Methods ending in _on work on a connection the caller
 * passes in, so their statements can share the caller's transaction; get_connection acquires its
 * own and delegates. Deletion takes two steps: delete_workspace_connections_on changes rows and
 * returns cleanups, and cleanup_connection_changes releases the credentials once the deletion is
 * committed. The reads turn rows into StoredDatabaseConnection first and then into the public
 * record, and an error at either stage ends the call.
 */
#include "ostrel/db/database_service.hpp"

#include "core_names.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/models/database.hpp"
#include "ostrel/db/connection_config.hpp"
#include "ostrel/db/connections.hpp"
#include "ostrel/diag/diag.hpp"
#include "ostrel/storage/connection_rows.hpp"

namespace ostrel::db {

namespace saved_sql {

// Detaches saved SQL from a connection instead of deleting it. A live row at revision 4 ends at
// revision 5 with a NULL connection_id and status 'pending'. Running it again matches nothing,
// since connection_id no longer equals the id, so the revision is not raised twice. Soft-deleted
// rows keep their old connection_id.
Result<std::int64_t> clear_saved_sql_connection_on(core::sqlite::Connection& conn, std::string_view workspace_id,
                                                   std::string_view connection_id, std::string_view timestamp) {
  return conn.execute("UPDATE saved_sql\n"
                      "SET connection_id = NULL, updated_at = ?1,\n"
                      "revision = revision + 1, sync_status = 'pending'\n"
                      "WHERE workspace_id = ?2 AND connection_id = ?3 AND deleted_at IS NULL",
                      {Param(timestamp), Param(workspace_id), Param(connection_id)});
}

}  // namespace saved_sql

// No secret is touched here, because the caller may still roll back and a deleted credential could
// not be restored with the rows. The credential references are returned in cleanups for use after
// the commit.
Result<WorkspaceConnectionsDeleted> DatabaseService::delete_workspace_connections_on(core::sqlite::Connection& conn,
                                                                                     const CommandContext& context,
                                                                                     std::string_view workspace_id,
                                                                                     std::string_view deleted_at) {
  OSTREL_TRY_ASSIGN(
      auto deleted,
      storage::connection_rows::delete_workspace_connections_on(
          conn, context, workspace_id, "database", deleted_at, [&](std::string_view connection_id) -> Status {
            // Passing deleted_at as the timestamp gives the detached saved SQL an updated_at equal
            // to the deletion time of the workspace's connections. The result count is dropped: a
            // connection without saved SQL is no error.
            OSTREL_TRY(saved_sql::clear_saved_sql_connection_on(conn, workspace_id, connection_id, deleted_at));
            return {};
          }));
  WorkspaceConnectionsDeleted out;
  out.mutations = std::move(deleted.mutations);
  out.keys = std::move(deleted.keys);
  out.cleanups.reserve(deleted.connections.size());
  for (auto& c : deleted.connections) {
    // workspace_id is a view of the caller's text, so each cleanup gets its own copy and can be
    // kept until after the commit.
    out.cleanups.push_back(DatabaseConnectionCleanup{std::string(workspace_id), std::move(c.credential_ref)});
  }
  return out;
}

// Returns nothing, so a failed secret deletion shows up only in the log and the remaining items
// are still processed. Without a secret store there is nothing to release.
void DatabaseService::cleanup_connection_changes(std::vector<DatabaseConnectionCleanup> cleanups) const {
  if (!secret_store_) return;
  // Copies only: the deletion may outlive this call (see release_credential_if_unused).
  const auto delete_secret = [store = secret_store_](std::string_view workspace_id, std::string_view credential_ref) {
    auto deleted = store->delete_credential(std::string(workspace_id), std::string(credential_ref));
    if (deleted) return;
    // After the commit nothing can fail the change any more: the failure is logged.
    core::json::Value fields = core::json::Value::ordered_object();
    // The event names the workspace but leaves out the credential reference.
    fields.insert("workspace_id", std::string(workspace_id));
    diag::log_operation_event("database_connection_cleanup_failed", "database", "delete_credential", "error",
                              std::nullopt, diag::app_error_kind(deleted.error()), fields);
  };
  for (const auto& item : cleanups) {
    storage::connection_rows::release_credential_if_unused(db_, item.workspace_id, item.credential_ref, delete_secret);
  }
}

// Of each parsed config only sqlite_path is kept; the id and credential reference come from the
// row itself.
Result<std::vector<DatabaseBundleFields>> DatabaseService::bundle_connection_fields_on(core::sqlite::Connection& conn,
                                                                                       std::string_view workspace_id) {
  OSTREL_TRY_ASSIGN(auto rows, storage::connection_rows::live_connection_configs_on(conn, workspace_id, "database"));
  std::vector<DatabaseBundleFields> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    auto config = core::models::database_connection_config_from_text(row.config_json);
    // One config that does not parse fails the whole call, so a bundle is never built from part of
    // the connections. The parser's message is kept under a serialization error.
    if (!config) return fail(AppError::serialization(std::move(config.error().message)));
    out.push_back(DatabaseBundleFields{std::move(row.connection_id), std::move(config->sqlite_path),
                                       std::move(row.credential_ref)});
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
  // The statement binds the connection id first and the workspace id second, the reverse of this
  // method's arguments. Both are string views, so a swap would still compile.
  OSTREL_TRY_ASSIGN(auto row, conn.query_one(connections::kSelectOneSql, {Param(connection_id), Param(workspace_id)}));
  // A missing row becomes a not_found error here, whereas the list methods return an empty vector
  // when no rows match.
  if (!row) return fail(AppError::not_found("database connection"));
  OSTREL_TRY_ASSIGN(auto stored, StoredDatabaseConnection::from_row(*row));
  return connections::stored_to_database_connection(std::move(stored));
}

namespace {

// The records of listed rows; the first row that does not convert fails them all.
Result<std::vector<DatabaseConnection>> connections_of_rows(const std::vector<core::sqlite::Row>& rows) {
  // All rows are decoded before the first one is converted, so a bad last row fails the call
  // before any public record is built.
  OSTREL_TRY_ASSIGN(auto stored, core::sqlite::from_rows<StoredDatabaseConnection>(rows));
  std::vector<DatabaseConnection> out;
  out.reserve(stored.size());
  for (auto& row : stored) {
    OSTREL_TRY_ASSIGN(auto connection, connections::stored_to_database_connection(std::move(row)));
    out.push_back(std::move(connection));
  }
  return out;
}

}  // namespace

Result<std::vector<DatabaseConnection>> DatabaseService::list_connections_on(core::sqlite::Connection& conn,
                                                                             std::string_view workspace_id) {
  OSTREL_TRY(connection_config::validate_workspace_id(workspace_id));
  OSTREL_TRY_ASSIGN(auto rows, conn.query(connections::kSelectListSql, {Param(workspace_id)}));
  return connections_of_rows(rows);
}

// The ids travel as one bound JSON array, so the SQL text stays the same for any number of them
// and no id is spliced into it. Ids a and b are bound as ["a","b"], and an empty list as []. Only
// the workspace id is validated here.
Result<std::vector<DatabaseConnection>> DatabaseService::connections_of_on(
    core::sqlite::Connection& conn, std::string_view workspace_id, const std::vector<std::string>& connection_ids) {
  OSTREL_TRY(connection_config::validate_workspace_id(workspace_id));
  core::json::Array ids;
  for (const std::string& id : connection_ids) ids.push_back(core::json::Value(id));
  OSTREL_TRY_ASSIGN(auto rows,
                    conn.query(connections::kSelectListOfSql,
                               {Param(workspace_id), Param(core::json::to_string(core::json::Value(std::move(ids))))}));
  return connections_of_rows(rows);
}

}  // namespace ostrel::db
