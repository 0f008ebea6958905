// Local saves and deletes of database connections, inside the caller's domain command.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core_names.hpp"
#include "ostrel/core/domain/connection.hpp"
#include "ostrel/core/id.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/core/time.hpp"
#include "ostrel/db/connection_config.hpp"
#include "ostrel/db/connections.hpp"
#include "ostrel/db/database_service.hpp"

namespace ostrel::db {

using core::domain::DomainCommandResult;

namespace {

// An UPDATE with RETURNING yields no row when its WHERE matched nothing. Turning that into an
// error keeps a save or delete from reporting success for a row it never touched.
Result<std::int64_t> returned_revision(std::optional<core::sqlite::Row> row) {
  if (!row) return fail(core::sqlite::row_not_found());
  return row->i64("revision");
}

}  // namespace

// Returns the keys of the fields that differ, and an empty list when nothing changed. The
// comparison is exact, so base must hold the values as they were read: a stored host "db" against
// a base host " db" reports "host". The views refer to string literals, so the list stays valid
// after both arguments are gone.
std::vector<std::string_view> DatabaseService::connection_changed_since(const DatabaseConnection& stored,
                                                                        const DatabaseConnectionInput& base) {
  std::vector<std::string_view> changed;
  const auto field = [&](bool same, std::string_view key) {
    if (!same) changed.push_back(key);
  };
  field(stored.name == base.name, "name");
  field(stored.driver == base.driver, "driver");
  field(stored.host == base.host, "host");
  field(stored.port == base.port, "port");
  field(stored.database == base.database, "database");
  field(stored.username == base.username, "username");
  field(stored.ssl_mode == base.ssl_mode, "sslMode");
  field(stored.sqlite_path == base.sqlite_path, "sqlitePath");
  field(stored.credential_ref == base.credential_ref, "credentialRef");
  field(stored.read_only == base.read_only, "readOnly");
  return changed;
}

// Checks the whole input before the first write, then updates the connection named by the id, or
// inserts a new one when the id is absent or blank. The returned mutations are what tells the
// domain command about the change; an update that touches only local values returns none.
Result<DomainCommandResult<DatabaseConnection>> DatabaseService::save_connection_on(
    core::sqlite::Connection& conn, const CommandContext& context, DatabaseConnectionInput input,
    const std::optional<DatabaseConnectionInput>& base) {
  // A reference into input, so input must not be moved as a whole while this is in use. Below,
  // only its credential_ref is moved out.
  const std::string& workspace_id = input.workspace_id;
  OSTREL_TRY(connection_config::validate_workspace_id(workspace_id));
  OSTREL_TRY_ASSIGN(DatabaseConnectionStorageInput storage, connection_config::input_to_storage(input));
  OSTREL_TRY_ASSIGN(std::string name, connection_config::normalize_name(input.name));
  const std::string now = core::time::now_rfc3339();
  OSTREL_TRY_ASSIGN(std::string config_json, connection_config::database_config_to_json(storage.config));
  // Blank text becomes no reference before the check, so a cleared field passes instead of failing
  // as malformed.
  std::optional<std::string> credential_ref = connection_config::empty_to_none(std::move(input.credential_ref));
  OSTREL_TRY(connection_config::validate_credential_ref_for_workspace(credential_ref, workspace_id));

  // Gathers the values whose change counts as a new revision. The cast picks the copy for the
  // endpoint part, and the next call copies what the storage input itself adds.
  SyncedDatabaseValues synced;
  synced.name = std::move(name);
  copy_fields(static_cast<const DatabaseEndpoint&>(storage), synced);
  copy_fields(storage, synced);
  const connections::Rows& rows = connections::statements();
  std::vector<core::domain::DomainMutation> mutations;
  std::string connection_id;
  const std::optional<std::string> trimmed_id = connection_config::empty_to_none(input.id);
  if (trimmed_id) {
    connection_id = *trimmed_id;
    OSTREL_TRY_ASSIGN(auto current_row,
                      conn.query_one(connections::kSelectCurrentSaveSql, {Param(connection_id), Param(workspace_id)}));
    if (!current_row) return fail(AppError::not_found("database connection"));
    // With a base, the save goes ahead only if the row still holds what the caller last read.
    // Without one, the save overwrites whatever is stored.
    if (base) {
      OSTREL_TRY_ASSIGN(DatabaseConnection stored, get_connection_on(conn, workspace_id, connection_id));
      const auto changed = connection_changed_since(stored, *base);
      if (!changed.empty()) {
        return fail(AppError::row_conflict(
            fmt::format("database connection changed elsewhere since it was read: {}", fmt::join(changed, ", "))));
      }
    }
    OSTREL_TRY_ASSIGN(auto current, CurrentDatabaseConnectionSave::from_row(*current_row));
    std::int64_t subtype_rows = 0;
    // When the synced values are equal, only the credential reference and config_json are written.
    // Revision, updated_at and sync_status stay as they are and no mutation is added: a connection
    // at revision 4 that merely gets a new credential reference remains at 4.
    if (!connections::Rows::differs(current, synced)) {
      OSTREL_TRY_ASSIGN(auto row, conn.query_one("UPDATE connections SET credential_ref = ?1\n"
                                                 "WHERE id = ?2 AND workspace_id = ?3\n"
                                                 "AND connection_type = 'database' AND deleted_at IS NULL\n"
                                                 "RETURNING revision",
                                                 {Param(credential_ref), Param(connection_id), Param(workspace_id)}));
      // The number is dropped; the call is here to fail when the update matched no row.
      OSTREL_TRY(returned_revision(std::move(row)));
      OSTREL_TRY_ASSIGN(subtype_rows,
                        conn.execute("UPDATE database_connections SET config_json = ?1 WHERE connection_id = ?2",
                                     {Param(config_json), Param(connection_id)}));
    } else {
      // Built on the first call and reused, so the text may hold placeholders but nothing that
      // belongs to one save.
      static const std::string update_sql = rows.update_connection_sql(
          "credential_ref = ?, updated_at = ?, revision = revision + 1, sync_status = 'pending'",
          " AND deleted_at IS NULL");
      // The two extra values must follow the order of the question marks in the SQL above,
      // credential_ref and then updated_at, or they land in each other's columns.
      OSTREL_TRY_ASSIGN(auto row, conn.query_one(update_sql, connections::Rows::update_connection_values(
                                                                 synced, {Param(credential_ref), Param(now)},
                                                                 connection_id, workspace_id)));
      OSTREL_TRY_ASSIGN(std::int64_t revision, returned_revision(std::move(row)));
      OSTREL_TRY_ASSIGN(subtype_rows, rows.update_kind_row_on(conn, connection_id, synced, config_json));
      mutations.push_back(
          core::domain::connection_mutation(context, DomainOperation::Upsert, workspace_id, connection_id, revision));
    }
    // Both branches must have changed exactly one database_connections row. The connections row
    // has been written by now, so the caller has to roll back on this error to avoid keeping half
    // of the save.
    if (subtype_rows != 1) return fail(AppError::config("database connection subtype row is missing"));
  } else {
    connection_id = core::id::new_id();
    OSTREL_TRY(rows.insert_on(conn,
                              {.id = connection_id,
                               .workspace_id = workspace_id,
                               .credential_ref = credential_ref,
                               .created_at = now,
                               .updated_at = now,
                               .config_json = config_json},
                              synced));
    // The revision of a new row is stated as 1 instead of being read back, so it has to agree with
    // what insert_on writes.
    mutations.push_back(
        core::domain::connection_mutation(context, DomainOperation::Upsert, workspace_id, connection_id, 1));
  }
  // Read back on the same connection, so the caller gets the values as stored, with trimming and
  // the new revision applied, not an echo of the input.
  OSTREL_TRY_ASSIGN(DatabaseConnection saved, get_connection_on(conn, workspace_id, connection_id));
  return DomainCommandResult<DatabaseConnection>{std::move(saved), std::move(mutations)};
}

// Marks the row as deleted and keeps it, which lets read_connection_domain_snapshot_on still
// report the deletion with its revision. The result holds the connections that are left and the
// credential reference to clean up.
Result<DomainCommandResult<DatabaseConnectionDeleted>> DatabaseService::delete_connection_on(
    core::sqlite::Connection& conn, const CommandContext& context, std::string_view workspace_id,
    std::string_view connection_id) {
  OSTREL_TRY(connection_config::validate_workspace_id(workspace_id));
  OSTREL_TRY(connection_config::validate_connection_id(connection_id));
  const std::string now = core::time::now_rfc3339();
  // Fetches the reference that the cleanup needs. It also makes a second delete of the same
  // connection end in not found instead of raising the revision again.
  OSTREL_TRY_ASSIGN(auto found, conn.query_one("SELECT credential_ref FROM connections WHERE id = ?1 AND workspace_id "
                                               "= ?2 AND connection_type = 'database' AND deleted_at IS NULL",
                                               {Param(connection_id), Param(workspace_id)}));
  if (!found) return fail(AppError::not_found("database connection"));
  OSTREL_TRY_ASSIGN(std::optional<std::string> credential_ref, found->opt_text("credential_ref"));
  // ?1 is used twice, so deleted_at and updated_at carry the same time.
  OSTREL_TRY_ASSIGN(auto row, conn.query_one("UPDATE connections\n"
                                             "SET deleted_at = ?1, updated_at = ?1, revision = revision + 1,\n"
                                             "sync_status = 'deleted'\n"
                                             "WHERE id = ?2 AND workspace_id = ?3\n"
                                             "AND connection_type = 'database' AND deleted_at IS NULL\n"
                                             "RETURNING revision",
                                             {Param(now), Param(connection_id), Param(workspace_id)}));
  OSTREL_TRY_ASSIGN(std::int64_t revision, returned_revision(std::move(row)));
  OSTREL_TRY(saved_sql::clear_saved_sql_connection_on(conn, workspace_id, connection_id, now));
  // Listed after the update so that the result reflects this delete.
  OSTREL_TRY_ASSIGN(auto remaining, list_connections_on(conn, workspace_id));
  DomainCommandResult<DatabaseConnectionDeleted> out;
  out.value.connections = std::move(remaining);
  // Nothing here removes the credential itself. The reference, which may be absent, is handed to
  // the caller together with its workspace.
  out.value.cleanup = DatabaseConnectionCleanup{std::string(workspace_id), std::move(credential_ref)};
  out.mutations.push_back(
      core::domain::connection_mutation(context, DomainOperation::Delete, workspace_id, connection_id, revision));
  return out;
}

}  // namespace ostrel::db
