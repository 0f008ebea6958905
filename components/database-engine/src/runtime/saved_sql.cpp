// Reads of saved SQL on the service's local pool.
#include "ostrel/db/connection_config.hpp"
#include "ostrel/db/database_service.hpp"

namespace ostrel::db {

using core::AppError;
using core::fail;
using core::sqlite::Param;

namespace {

constexpr std::string_view kSelectOneSql =
    "SELECT id, workspace_id, connection_id, catalog, schema, name, sql, created_at, updated_at,\n"
    "deleted_at, revision, sync_status, remote_id\n"
    "FROM saved_sql\n"
    "WHERE id = ?1 AND workspace_id = ?2 AND deleted_at IS NULL";
constexpr std::string_view kSelectListSql =
    "SELECT id, workspace_id, connection_id, catalog, schema, name, sql, created_at, updated_at,\n"
    "deleted_at, revision, sync_status, remote_id\n"
    "FROM saved_sql\n"
    "WHERE workspace_id = ?1 AND deleted_at IS NULL\n"
    "ORDER BY updated_at DESC";

}  // namespace

Result<SavedSql> DatabaseService::get_saved_sql(std::string_view workspace_id, std::string_view saved_sql_id) const {
  OSTREL_TRY_ASSIGN(auto row, db_.query_one(kSelectOneSql, {Param(saved_sql_id), Param(workspace_id)}));
  if (!row) return fail(AppError::not_found("saved SQL"));
  return SavedSql::from_row(*row);
}

Result<std::vector<SavedSql>> DatabaseService::list_saved_sql(std::string workspace_id) const {
  OSTREL_TRY(connection_config::validate_workspace_id(workspace_id));
  OSTREL_TRY_ASSIGN(auto rows, db_.query(kSelectListSql, {Param(workspace_id)}));
  return core::sqlite::from_rows<SavedSql>(rows);
}

}  // namespace ostrel::db
