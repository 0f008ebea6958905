// Local saves and deletes of database connections, inside the caller's domain command.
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

Result<std::int64_t> returned_revision(std::optional<core::sqlite::Row> row) {
  if (!row) return fail(core::sqlite::row_not_found());
  return row->i64("revision");
}

// Whether the synced fields of the stored row equal the new values (texts byte for byte).
bool synced_fields_equal(const CurrentDatabaseConnectionSave& stored, std::string_view name,
                         const DatabaseConnectionStorageInput& next) {
  const std::optional<std::int64_t> port =
      next.port ? std::optional<std::int64_t>(*next.port) : std::optional<std::int64_t>();
  return stored.name == name && stored.host == next.host && stored.port == port && stored.driver == next.driver &&
         stored.database_name == next.database_name && stored.username == next.username &&
         stored.ssl_mode == next.ssl_mode && stored.read_only == next.read_only;
}

}  // namespace

Result<DomainCommandResult<DatabaseConnection>> DatabaseService::save_connection_on(core::sqlite::Connection& conn,
                                                                                    const CommandContext& context,
                                                                                    DatabaseConnectionInput input) {
  const std::string& workspace_id = input.workspace_id;
  OSTREL_TRY(connection_config::validate_workspace_id(workspace_id));
  OSTREL_TRY_ASSIGN(DatabaseConnectionStorageInput storage, connection_config::input_to_storage(input));
  OSTREL_TRY_ASSIGN(std::string name, connection_config::normalize_name(input.name));
  const std::string now = core::time::now_rfc3339();
  OSTREL_TRY_ASSIGN(std::string config_json, connection_config::database_config_to_json(storage.config));
  std::optional<std::string> credential_ref = connection_config::empty_to_none(std::move(input.credential_ref));
  OSTREL_TRY(connection_config::validate_credential_ref_for_workspace(credential_ref, workspace_id));

  const ConnectionSubtype subtype{storage, config_json, storage.read_only};
  std::vector<core::domain::DomainMutation> mutations;
  std::string connection_id;
  const std::optional<std::string> trimmed_id = connection_config::empty_to_none(input.id);
  if (trimmed_id) {
    connection_id = *trimmed_id;
    OSTREL_TRY_ASSIGN(auto current_row,
                      conn.query_one(connections::kSelectCurrentSaveSql, {Param(connection_id), Param(workspace_id)}));
    if (!current_row) return fail(AppError::not_found("database connection"));
    OSTREL_TRY_ASSIGN(auto current, CurrentDatabaseConnectionSave::from_row(*current_row));
    std::int64_t subtype_rows = 0;
    if (synced_fields_equal(current, name, storage)) {
      OSTREL_TRY_ASSIGN(auto row, conn.query_one("UPDATE connections SET credential_ref = ?1\n"
                                                 "WHERE id = ?2 AND workspace_id = ?3\n"
                                                 "AND connection_type = 'database' AND deleted_at IS NULL\n"
                                                 "RETURNING revision",
                                                 {Param(credential_ref), Param(connection_id), Param(workspace_id)}));
      OSTREL_TRY(returned_revision(std::move(row)));
      OSTREL_TRY_ASSIGN(subtype_rows,
                        conn.execute("UPDATE database_connections SET config_json = ?1 WHERE connection_id = ?2",
                                     {Param(config_json), Param(connection_id)}));
    } else {
      OSTREL_TRY_ASSIGN(auto row,
                        conn.query_one("UPDATE connections\n"
                                       "SET name = ?1, host = ?2, port = ?3, credential_ref = ?4,\n"
                                       "updated_at = ?5, revision = revision + 1, sync_status = 'pending'\n"
                                       "WHERE id = ?6 AND workspace_id = ?7\n"
                                       "AND connection_type = 'database' AND deleted_at IS NULL\n"
                                       "RETURNING revision",
                                       {Param(name), Param(storage.host), Param(storage.port), Param(credential_ref),
                                        Param(now), Param(connection_id), Param(workspace_id)}));
      OSTREL_TRY_ASSIGN(std::int64_t revision, returned_revision(std::move(row)));
      OSTREL_TRY_ASSIGN(subtype_rows, subtype.update_on(conn, connection_id));
      mutations.push_back(
          core::domain::connection_mutation(context, DomainOperation::Upsert, workspace_id, connection_id, revision));
    }
    if (subtype_rows != 1) return fail(AppError::config("database connection subtype row is missing"));
  } else {
    connection_id = core::id::new_id();
    OSTREL_TRY(conn.execute("INSERT INTO connections (\n"
                            "id, workspace_id, connection_type, name, host, port, credential_ref,\n"
                            "created_at, updated_at, revision, sync_status\n"
                            ") VALUES (?1, ?2, 'database', ?3, ?4, ?5, ?6, ?7, ?7, 1, 'local')",
                            {Param(connection_id), Param(workspace_id), Param(name), Param(storage.host),
                             Param(storage.port), Param(credential_ref), Param(now)}));
    OSTREL_TRY(subtype.insert_on(conn, connection_id));
    mutations.push_back(
        core::domain::connection_mutation(context, DomainOperation::Upsert, workspace_id, connection_id, 1));
  }
  OSTREL_TRY_ASSIGN(DatabaseConnection saved, get_connection_on(conn, workspace_id, connection_id));
  return DomainCommandResult<DatabaseConnection>{std::move(saved), std::move(mutations)};
}

Result<DomainCommandResult<DatabaseConnectionDeleted>> DatabaseService::delete_connection_on(
    core::sqlite::Connection& conn, const CommandContext& context, std::string_view workspace_id,
    std::string_view connection_id) {
  OSTREL_TRY(connection_config::validate_workspace_id(workspace_id));
  OSTREL_TRY(connection_config::validate_connection_id(connection_id));
  const std::string now = core::time::now_rfc3339();
  OSTREL_TRY_ASSIGN(auto found, conn.query_one("SELECT credential_ref FROM connections WHERE id = ?1 AND workspace_id "
                                               "= ?2 AND connection_type = 'database' AND deleted_at IS NULL",
                                               {Param(connection_id), Param(workspace_id)}));
  if (!found) return fail(AppError::not_found("database connection"));
  OSTREL_TRY_ASSIGN(std::optional<std::string> credential_ref, found->opt_text("credential_ref"));
  OSTREL_TRY_ASSIGN(auto row, conn.query_one("UPDATE connections\n"
                                             "SET deleted_at = ?1, updated_at = ?1, revision = revision + 1,\n"
                                             "sync_status = 'deleted'\n"
                                             "WHERE id = ?2 AND workspace_id = ?3\n"
                                             "AND connection_type = 'database' AND deleted_at IS NULL\n"
                                             "RETURNING revision",
                                             {Param(now), Param(connection_id), Param(workspace_id)}));
  OSTREL_TRY_ASSIGN(std::int64_t revision, returned_revision(std::move(row)));
  OSTREL_TRY(saved_sql::clear_saved_sql_connection_on(conn, workspace_id, connection_id, now));
  OSTREL_TRY_ASSIGN(auto remaining, list_connections_on(conn, workspace_id));
  DomainCommandResult<DatabaseConnectionDeleted> out;
  out.value.connections = std::move(remaining);
  out.value.cleanup = DatabaseConnectionCleanup{std::string(workspace_id), std::move(credential_ref)};
  out.mutations.push_back(
      core::domain::connection_mutation(context, DomainOperation::Delete, workspace_id, connection_id, revision));
  return out;
}

}  // namespace ostrel::db
