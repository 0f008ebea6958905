// Deleting one SSH connection and the work left for after the commit of a connection change.
#include <fmt/format.h>

#include "engine_names.hpp"
#include "ostrel/core/domain/connection.hpp"
#include "ostrel/core/time.hpp"
#include "ostrel/diag/diag.hpp"
#include "ostrel/ssh/connection_rules.hpp"
#include "ostrel/ssh/ssh_service.hpp"
#include "ostrel/storage/connection_rows.hpp"
#include "ostrel/storage/terminal_history.hpp"

namespace ostrel::ssh {

Result<SshConnectionDeleted> SshService::delete_connection_on(core::sqlite::Connection& conn,
                                                              const CommandContext& context,
                                                              std::string_view workspace_id,
                                                              std::string_view connection_id) {
  OSTREL_TRY(validation::validate_workspace_id(workspace_id));
  OSTREL_TRY(validation::validate_connection_id(connection_id));
  OSTREL_TRY_ASSIGN(auto found, conn.query_one("SELECT credential_ref FROM connections WHERE id = ?1 AND workspace_id "
                                               "= ?2 AND connection_type = 'ssh' AND deleted_at IS NULL",
                                               {Param(connection_id), Param(workspace_id)}));
  if (!found) return fail(AppError::not_found("ssh connection"));
  OSTREL_TRY_ASSIGN(std::optional<std::string> credential_ref, found->opt_text("credential_ref"));
  const std::string now = core::time::now_rfc3339();
  OSTREL_TRY_ASSIGN(auto row, conn.query_one("UPDATE connections\n"
                                             "SET deleted_at = ?1, updated_at = ?1, revision = revision + 1,\n"
                                             "sync_status = 'deleted'\n"
                                             "WHERE id = ?2 AND workspace_id = ?3\n"
                                             "AND connection_type = 'ssh' AND deleted_at IS NULL\n"
                                             "RETURNING revision",
                                             {Param(now), Param(connection_id), Param(workspace_id)}));
  if (!row) return fail(AppError::not_found("ssh connection"));
  OSTREL_TRY_ASSIGN(std::int64_t revision, row->i64("revision"));
  OSTREL_TRY_ASSIGN(auto remaining, list_connections_on(conn, workspace_id));
  return SshConnectionDeleted{
      std::move(remaining),
      SshConnectionCleanup{std::string(workspace_id), std::string(connection_id), std::move(credential_ref), true},
      core::domain::connection_mutation(context, DomainOperation::Delete, workspace_id, connection_id, revision)};
}

namespace {

// The clean-up after a commit cannot fail the change any more; a failure is logged.
void log_cleanup_failure(std::string_view operation, std::string_view connection_id, const AppError& error) {
  core::json::Value fields = core::json::Value::ordered_object();
  fields.insert("connection_id", std::string(connection_id));
  diag::log_operation_event("ssh_connection_cleanup_failed", "ssh", operation, "error", std::nullopt,
                            diag::app_error_kind(error), fields);
}

}  // namespace

void SshService::cleanup_connection_changes(std::vector<SshConnectionCleanup> cleanups) const {
  ostrel::storage::TerminalHistoryService history(db_);
  for (const auto& item : cleanups) {
    // Copies only: the deletion may outlive this call (see release_credential_if_unused).
    const auto delete_secret = [store = secret_store_, connection_id = item.connection_id](
                                   std::string_view workspace_id, std::string_view credential_ref) {
      auto deleted = store.delete_credential(std::string(workspace_id), std::string(credential_ref));
      if (!deleted) log_cleanup_failure("delete_credential", connection_id, deleted.error());
    };
    ostrel::storage::connection_rows::release_credential_if_unused(db_, item.workspace_id, item.credential_ref,
                                                                   delete_secret);
    if (item.connection_deleted) {
      auto closed = close_sessions_for_connection(item.workspace_id, item.connection_id);
      if (!closed) log_cleanup_failure("close_sessions", item.connection_id, closed.error());
      auto forgotten = history.delete_connection_history(item.workspace_id, item.connection_id);
      if (!forgotten) log_cleanup_failure("delete_connection_history", item.connection_id, forgotten.error());
    }
  }
}

}  // namespace ostrel::ssh
