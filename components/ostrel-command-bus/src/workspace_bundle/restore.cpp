/*
 * Writes single values or rows of an import into the database with fixed, parameterised
 * statements. The three updates hand their change count to exactly_one, which turns any count but
 * one into an error, while saved_sql_on checks its input and the connection before it inserts. No
 * function here undoes a write, so after an error the caller has to roll back its transaction.
 */
#include "workspace_bundle/restore.hpp"
#include "bus_names.hpp"

#include <string>

#include "ostrel/core/text.hpp"
#include "workspace_bundle/invalid.hpp"
#include "workspace_bundle/local_fields.hpp"

namespace ostrel::bus::workspace_bundle::restore {

namespace {

constexpr std::size_t kMaxSavedSqlNameChars = 120;

// Passes a database error on unchanged and judges the count only when the statement ran. No row
// means the target is absent, deleted or of another kind. With two or more the rows are already
// written when the error is returned.
core::Status exactly_one(core::Result<std::int64_t> changed) {
  if (!changed) return core::fail(std::move(changed).error());
  if (*changed != 1) return core::fail(core::AppError::validation(std::string(kMissingReference)));
  return {};
}

}  // namespace

core::Status variable_on(core::sqlite::Connection& conn, bool environment, std::string_view workspace_id,
                         std::string_view variable_id, std::string_view value) {
  // Both statements take value, workspace id and variable id in this order, which lets them share
  // one parameter list.
  static constexpr std::string_view kWorkspaceSql =
      "UPDATE workspace_variables SET value=?, is_secret=1 WHERE workspace_id=? AND id=? AND deleted_at IS NULL";
  static constexpr std::string_view kEnvironmentSql =
      "UPDATE workspace_environment_variables SET value=?, is_secret=1 WHERE workspace_id=? AND id=? AND "
      "deleted_at IS NULL";
  return exactly_one(conn.execute(environment ? kEnvironmentSql : kWorkspaceSql,
                                  {Param(value), Param(workspace_id), Param(variable_id)}));
}

core::Status connection_credential_on(core::sqlite::Connection& conn, bool ssh, std::string_view workspace_id,
                                      std::string_view connection_id, std::string_view credential_ref) {
  // The type is part of the condition, so the id of a database connection given with ssh set
  // matches no row and is reported as a missing reference. Here the connection id is bound before
  // the workspace id, the reverse of variable_on.
  static constexpr std::string_view kSshSql =
      "UPDATE connections SET credential_ref=? WHERE id=? AND workspace_id=? AND connection_type='ssh' AND "
      "deleted_at IS NULL";
  static constexpr std::string_view kDatabaseSql =
      "UPDATE connections SET credential_ref=? WHERE id=? AND workspace_id=? AND connection_type='database' AND "
      "deleted_at IS NULL";
  return exactly_one(
      conn.execute(ssh ? kSshSql : kDatabaseSql, {Param(credential_ref), Param(connection_id), Param(workspace_id)}));
}

core::Status local_path_on(core::sqlite::Connection& conn, std::string_view field, std::string_view workspace_id,
                           std::string_view entity_id, std::string_view path) {
  const LocalPathField* local = local_path_field(field);
  if (local == nullptr) return core::fail(invalid());
  std::string_view sql;
  // Each case chooses a statement with the same four parameters in the same order: JSON path, file
  // path, entity id, workspace id. A new case has to keep that order, since they are bound once
  // below the switch.
  switch (local->owner) {
    case LocalPathOwner::SqliteConnection:
      // The update itself names neither workspace nor deletion mark; the subquery on connections
      // tests both. json_set adds the key or overwrites it and keeps the other settings.
      sql = "UPDATE database_connections SET config_json=json_set(config_json,?,?) WHERE driver='sqlite' AND "
            "connection_id IN (SELECT id FROM connections WHERE id=? AND workspace_id=? AND deleted_at IS NULL)";
      break;
    case LocalPathOwner::KeyFileConnection:
      sql = "UPDATE ssh_connections SET config_json=json_set(config_json,?,?) WHERE connection_id IN "
            "(SELECT id FROM connections WHERE id=? AND workspace_id=? AND deleted_at IS NULL)";
      break;
    case LocalPathOwner::TransferStep:
      // The step row has its own workspace id and deletion mark, so no subquery is needed. A step
      // of another type matches no row.
      sql = "UPDATE ssh_task_step SET config_json=json_set(config_json,?,?) WHERE id=? AND workspace_id=? "
            "AND deleted_at IS NULL AND step_type IN ('upload','download')";
      break;
  }
  // The key is one of the fixed fields, never bundle text.
  const std::string json_path = "$." + std::string(local->key);
  return exactly_one(conn.execute(sql, {Param(json_path), Param(path), Param(entity_id), Param(workspace_id)}));
}

core::Status saved_sql_on(core::sqlite::StatementCache& sql, std::string_view id,
                          const core::models::SavedSqlInput& input, std::string_view now) {
  // Blankness is tested on the trimmed text, but length is measured on the name as given, which is
  // also what gets stored. A name of 119 letters and two trailing spaces counts 121 and is
  // refused.
  if (core::text::trim(input.name).empty() || core::text::char_count(input.name) > kMaxSavedSqlNameChars ||
      core::text::trim(input.sql).empty()) {
    return core::fail(core::AppError::validation(std::string(kInvalidSql)));
  }
  if (input.connection_id) {
    // SELECT EXISTS yields one row whether or not a connection matches, so the row is read without
    // a test for an empty result. The answer lies in its value.
    auto row = sql.query_one(
        "SELECT EXISTS(SELECT 1 FROM connections WHERE id = ? AND workspace_id = ? AND connection_type = 'database' "
        "AND deleted_at IS NULL) AS live",
        {Param(*input.connection_id), Param(input.workspace_id)});
    if (!row) return core::fail(std::move(row).error());
    OSTREL_TRY_ASSIGN(bool live, (*row)->boolean("live"));
    if (!live) return core::fail(core::AppError::validation(std::string(kSqlConnection)));
  }
  // Both timestamps get the same time, passed in by the caller.
  auto inserted = sql.execute(
      "INSERT INTO saved_sql (id, workspace_id, connection_id, catalog, schema, name, sql, created_at, updated_at, "
      "revision, sync_status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 1, 'local')",
      {Param(id), Param(input.workspace_id), Param(input.connection_id), Param(input.catalog), Param(input.schema),
       Param(input.name), Param(input.sql), Param(now), Param(now)});
  if (!inserted) return core::fail(std::move(inserted).error());
  return {};
}

}  // namespace ostrel::bus::workspace_bundle::restore
