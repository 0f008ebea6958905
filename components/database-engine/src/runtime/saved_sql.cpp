// Saved SQL on the service's local pool: reads, saves and deletes, each a single
// statement outside any transaction.
#include "core_names.hpp"
#include "ostrel/core/id.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/line_text.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/core/time.hpp"
#include "ostrel/db/connection_config.hpp"
#include "ostrel/db/database_service.hpp"

namespace ostrel::db {

using core::models::SavedSql;

namespace {

// A deleted row stays in the table with deleted_at set; this filter, repeated in the other reads
// and updates, is what hides it.
constexpr std::string_view kSelectOneSql =
    "SELECT id, workspace_id, connection_id, catalog, schema, name, sql, created_at, updated_at,\n"
    "deleted_at, revision, sync_status, remote_id\n"
    "FROM saved_sql\n"
    "WHERE id = ?1 AND workspace_id = ?2 AND deleted_at IS NULL";
// Most recently changed first, so saving an existing entry moves it to the top.
constexpr std::string_view kSelectListSql =
    "SELECT id, workspace_id, connection_id, catalog, schema, name, sql, created_at, updated_at,\n"
    "deleted_at, revision, sync_status, remote_id\n"
    "FROM saved_sql\n"
    "WHERE workspace_id = ?1 AND deleted_at IS NULL\n"
    "ORDER BY updated_at DESC";
// The live saved SQL of a workspace among the ids of a JSON array (?2), each looked up by its key.
constexpr std::string_view kSelectListOfSql =
    "SELECT id, workspace_id, connection_id, catalog, schema, name, sql, created_at, updated_at,\n"
    "deleted_at, revision, sync_status, remote_id\n"
    "FROM saved_sql\n"
    "WHERE id IN (SELECT value FROM json_each(?2)) AND workspace_id = ?1 AND deleted_at IS NULL\n"
    "ORDER BY updated_at DESC";
// Raises the revision and marks the row as pending on each update, even when the new values equal
// the old ones. created_at stays as it was.
constexpr std::string_view kUpdateSql =
    "UPDATE saved_sql\n"
    "SET name = ?1, sql = ?2, connection_id = ?3, updated_at = ?4, revision = revision + 1,\n"
    "sync_status = 'pending', catalog = ?5, schema = ?6\n"
    "WHERE id = ?7 AND workspace_id = ?8 AND deleted_at IS NULL";
// ?8 is used twice, so a new row starts with equal created_at and updated_at. It begins at
// revision 1 with status 'local'.
constexpr std::string_view kInsertSavedSql =
    "INSERT INTO saved_sql (id, workspace_id, connection_id, catalog, schema, name, sql, created_at,\n"
    "updated_at, revision, sync_status)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8, 1, 'local')";
// Marks the row instead of removing it and counts as a further revision. The deleted_at condition
// keeps a second delete from changing the time or the revision again.
constexpr std::string_view kDeleteSql =
    "UPDATE saved_sql\n"
    "SET deleted_at = ?1, updated_at = ?1, revision = revision + 1, sync_status = 'deleted'\n"
    "WHERE id = ?2 AND workspace_id = ?3 AND deleted_at IS NULL";

// Applies to the trimmed name: 120 characters pass, 121 fail. The error text in save_sql repeats
// the number, so change both together.
constexpr std::size_t kMaxNameChars = 120;

}  // namespace

// Picks the catalog to store with a statement: the given one first, otherwise the database of the
// saved connection. With no catalog given and a MySQL connection whose database is "shop", the
// result is "shop". Both save_sql and record_query_history use it.
Result<std::optional<std::string>> DatabaseService::resolve_saved_catalog(
    std::string_view workspace_id, const std::optional<std::string>& connection_id,
    const std::optional<std::string>& catalog) const {
  if (auto trimmed = connection_config::empty_to_none(catalog)) return trimmed;
  const auto id = connection_config::empty_to_none(connection_id);
  if (!id) return std::optional<std::string>();
  auto connection = get_connection(workspace_id, *id);
  if (!connection) {
    // A missing connection means no catalog rather than an error, which history entries rely on;
    // any other lookup failure is passed on.
    if (connection.error().kind() == core::ErrorKind::NotFound) return std::optional<std::string>();
    return fail(std::move(connection.error()));
  }
  // For SQLite the connection's database setting is not used as a catalog name.
  if (connection->driver == "sqlite") return std::optional<std::string>();
  return connection_config::empty_to_none(connection->database);
}

// Updates the entry when an id is given and inserts a new one otherwise. All checks come before
// the write, so invalid input changes nothing.
Result<SavedSql> DatabaseService::save_sql(const core::models::SavedSqlInput& input) const {
  OSTREL_TRY(connection_config::validate_workspace_id(input.workspace_id));
  const std::string name(core::text::trim(input.name));
  if (name.empty()) return fail(AppError::validation("saved SQL name cannot be empty"));
  if (core::text::char_count(name) > kMaxNameChars) {
    return fail(AppError::validation("saved SQL name must be 120 characters or fewer"));
  }
  OSTREL_TRY(core::text::single_line(name, "saved SQL name"));
  const std::string sql(core::text::trim(input.sql));
  if (sql.empty()) return fail(AppError::validation("saved SQL cannot be empty"));
  const auto connection_id = connection_config::empty_to_none(input.connection_id);
  // The connection itself is not used here; the lookup makes an unknown one an error. Without it,
  // resolve_saved_catalog would accept the missing connection and the row would point to nothing.
  if (connection_id) OSTREL_TRY(get_connection(input.workspace_id, *connection_id));
  std::optional<std::string> catalog;
  OSTREL_TRY_ASSIGN(catalog, resolve_saved_catalog(input.workspace_id, connection_id, input.catalog));
  const auto schema = connection_config::empty_to_none(input.schema);
  // Taken once, so that one save writes one time value.
  const std::string now = core::time::now_rfc3339();

  std::string id;
  if (auto given = connection_config::empty_to_none(input.id)) {
    id = std::move(*given);
    std::int64_t changed = 0;
    OSTREL_TRY_ASSIGN(
        changed, db_.execute(kUpdateSql, {Param(name), Param(sql), Param(connection_id), Param(now), Param(catalog),
                                          Param(schema), Param(id), Param(input.workspace_id)}));
    // No row changed means the id is unknown, belongs to another workspace or is already deleted.
    // The call fails rather than inserting, so a caller cannot choose the id of a new entry.
    if (changed == 0) return fail(AppError::not_found("saved SQL"));
  } else {
    id = core::id::new_id();
    OSTREL_TRY(db_.execute(kInsertSavedSql, {Param(id), Param(input.workspace_id), Param(connection_id), Param(catalog),
                                             Param(schema), Param(name), Param(sql), Param(now)}));
  }
  // Reads the row back because the revision, the sync status and, on an update, created_at are set
  // or kept by the database, not known here.
  return get_saved_sql(input.workspace_id, id);
}

// Marks one entry as deleted and returns the workspace's remaining entries, so the caller can
// replace its list without a second request.
Result<std::vector<SavedSql>> DatabaseService::delete_saved_sql(std::string_view workspace_id,
                                                                std::string_view saved_sql_id) const {
  OSTREL_TRY(connection_config::validate_workspace_id(workspace_id));
  const std::string_view id = core::text::trim(saved_sql_id);
  if (id.empty()) return fail(AppError::validation("saved SQL id cannot be empty"));
  std::int64_t changed = 0;
  OSTREL_TRY_ASSIGN(changed,
                    db_.execute(kDeleteSql, {Param(core::time::now_rfc3339()), Param(id), Param(workspace_id)}));
  // Deleting the same entry twice reports not found the second time.
  if (changed == 0) return fail(AppError::not_found("saved SQL"));
  return list_saved_sql(std::string(workspace_id));
}

// Compares both ids exactly as given, without trimming; a deleted entry counts as not found.
Result<SavedSql> DatabaseService::get_saved_sql(std::string_view workspace_id, std::string_view saved_sql_id) const {
  OSTREL_TRY_ASSIGN(auto row, db_.query_one(kSelectOneSql, {Param(saved_sql_id), Param(workspace_id)}));
  if (!row) return fail(AppError::not_found("saved SQL"));
  return SavedSql::from_row(*row);
}

// A workspace with no live entries gives an empty list.
Result<std::vector<SavedSql>> DatabaseService::list_saved_sql(std::string workspace_id) const {
  OSTREL_TRY(connection_config::validate_workspace_id(workspace_id));
  OSTREL_TRY_ASSIGN(auto rows, db_.query(kSelectListSql, {Param(workspace_id)}));
  return core::sqlite::from_rows<SavedSql>(rows);
}

// Ids that are unknown, deleted or from another workspace are skipped silently, so the result can
// be shorter than the input. Its order follows updated_at, not the ids.
Result<std::vector<SavedSql>> DatabaseService::saved_sql_of(std::string_view workspace_id,
                                                            const std::vector<std::string>& saved_sql_ids) const {
  OSTREL_TRY(connection_config::validate_workspace_id(workspace_id));
  // The ids travel as one JSON array parameter, which keeps the SQL text the same for any number
  // of them.
  core::json::Array ids;
  for (const std::string& id : saved_sql_ids) ids.push_back(core::json::Value(id));
  OSTREL_TRY_ASSIGN(auto rows,
                    db_.query(kSelectListOfSql,
                              {Param(workspace_id), Param(core::json::to_string(core::json::Value(std::move(ids))))}));
  return core::sqlite::from_rows<SavedSql>(rows);
}

}  // namespace ostrel::db
