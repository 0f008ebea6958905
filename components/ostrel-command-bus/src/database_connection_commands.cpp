// Database connection commands: save with the password staged in the keychain, delete with
// the post-commit keychain clean-up, and the list.
#include "bus_impl.hpp"
#include "database_credentials.hpp"
#include "log.hpp"
#include "ostrel/bus/database_commands.hpp"
#include "ostrel/db/database_service.hpp"

namespace ostrel::bus {

using core::models::DatabaseConnection;
using core::models::DatabaseConnectionInput;

namespace {

// Saves, deletes and lists database connections while keeping their keychain passwords in step
// with the rows. A save takes the credential lock, adopts the stored reference, stages a new
// password if one was given, writes the row with its activity and passes the outcome to the
// finishing step. A delete takes the same lock, journals the reference together with the row
// change and cleans the keychain up after that. The two list methods read on a pooled connection
// without the lock.
constexpr std::string_view kSaveAction = "database.connection.save";
constexpr std::string_view kDatabaseDeleteAction = "database.connection.delete";
constexpr std::string_view kPasswordKind = "database-password";
constexpr std::string_view kDatabaseAttached = "attached";

}  // namespace

namespace database_commands {

void release_database_credentials(const CommandBus& bus, const db::DatabaseService& database,
                                  std::vector<db::DatabaseConnectionCleanup> cleanups) {
  bool any = false;
  // An empty reference counts as none: for two items holding null and "" the flag stays false, and
  // the method returns without taking the lock or calling the clean-up.
  for (const auto& item : cleanups) any = any || (item.credential_ref && !item.credential_ref->empty());
  if (!any) return;
  auto guard = bus.credential_stage_guard();
  if (!guard) {
    detail::log_warning(detail::kCredentialCommandsTarget, detail::kCredentialCleanupPending);
    return;
  }
  database.cleanup_connection_changes(std::move(cleanups));
}

}  // namespace database_commands

Result<DatabaseConnection> DatabaseCommands::save_database_connection_with_secret(
    DatabaseConnectionInput input, std::optional<std::string> secret,
    std::optional<DatabaseConnectionInput> base) const {
  // Held until the method returns, so adoption, staging, the row's save and the finishing step
  // form one unit for other lock holders. If the lock cannot be had, the save fails before
  // anything has changed.
  OSTREL_TRY_ASSIGN(auto guard, credential_stage_guard());
  const std::string workspace_id = input.workspace_id;
  OSTREL_TRY(track_connection_credential_edit(
      workspace_id, input.id ? std::optional<std::string_view>(*input.id) : std::nullopt, "database"));
  std::vector<std::string> staged;
  // For the "sqlite" driver, or with a secret that is null or "", nothing is staged:
  // input.credential_ref stays as the caller sent it and staged stays empty.
  if (input.driver != "sqlite" && secret && !secret->empty()) {
    const std::optional<std::string_view> existing =
        input.credential_ref ? std::optional<std::string_view>(*input.credential_ref) : std::nullopt;
    OSTREL_TRY_ASSIGN(std::string staged_ref,
                      stage_connection_credential(workspace_id, kPasswordKind, *secret, existing));
    // The view in existing points into the string replaced here, so it must not be used after this
    // line.
    input.credential_ref = staged_ref;
    staged.push_back(std::move(staged_ref));
  }
  secret.reset();
  auto saved = execute_domain_command_with_activity_even_without_mutation(
      CommandContext::local(kSaveAction),
      [&](core::sqlite::Connection& conn, const CommandContext& context) {
        return db::DatabaseService::save_connection_on(conn, context, std::move(input), base);
      },
      [](const DatabaseConnection& connection) {
        CommandActivity activity;
        activity.action = std::string(kSaveAction);
        activity.workspace_id = connection.workspace_id;
        activity.target_id = connection.id;
        // The activity tells only whether the connection has a reference, as true or false, not
        // the reference itself.
        activity.details.insert("credentialRef", core::json::Value(connection.credential_ref.has_value()));
        activity.details.insert("driver", core::json::Value(connection.driver));
        activity.details.insert("name", core::json::Value(connection.name));
        return activity;
      });
  // Reached after a failed save as well as a successful one, with the references staged by this
  // call: none or one.
  return finish_bundle_credential_edits(std::move(saved), staged);
}

Result<DatabaseConnection> DatabaseCommands::save_database_connection(DatabaseConnectionInput input) const {
  // With no secret the staging step is skipped, and the input goes on with its own credential_ref.
  return save_database_connection_with_secret(std::move(input), std::nullopt);
}

Result<std::vector<DatabaseConnection>> DatabaseCommands::delete_database_connection(
    std::string_view workspace_id, std::string_view connection_id) const {
  CommandActivity activity;
  activity.action = std::string(kDatabaseDeleteAction);
  activity.workspace_id = std::string(workspace_id);
  activity.target_id = std::string(connection_id);
  activity.details.insert("softDelete", core::json::Value(true));

  // The lock keeps a save that attaches the same reference (here or in the other program)
  // from interleaving with the check-and-delete of the secret.
  OSTREL_TRY_ASSIGN(auto guard, credential_stage_guard());
  auto deleted = execute_domain_command(
      CommandContext::local(kDatabaseDeleteAction), std::move(activity),
      [&](core::sqlite::Connection& conn,
          const CommandContext& context) -> Result<DomainCommandResult<db::DatabaseConnectionDeleted>> {
        OSTREL_TRY_ASSIGN(auto result,
                          db::DatabaseService::delete_connection_on(conn, context, workspace_id, connection_id));
        // Journaled with the delete: the post-commit collection removes the secret once
        // nothing references it, and retries a removal that fails.
        if (const auto& ref = result.value.cleanup.credential_ref; ref && !ref->empty()) {
          OSTREL_TRY(
              workspace::WorkspaceService::track_bundle_reference_on(conn, workspace_id, *ref, kDatabaseAttached));
        }
        return result;
      });
  // A failed delete returns here, so the keychain clean-up below runs only after the row's delete
  // went through.
  if (!deleted) return core::fail(std::move(deleted).error());
  // Called directly and not through release_database_credentials: guard is still held, and a
  // second flock on the same file through another descriptor would wait for it without end.
  impl_->database->cleanup_connection_changes({std::move(deleted->cleanup)});
  return std::move(deleted->connections);
}

Result<std::vector<DatabaseConnection>> DatabaseCommands::list_database_connections(
    std::string_view workspace_id) const {
  OSTREL_TRY_ASSIGN(auto conn, impl_->pool.acquire());
  return db::DatabaseService::list_connections_on(*conn, workspace_id);
}

Result<std::vector<DatabaseConnection>> DatabaseCommands::database_connections_of(
    std::string_view workspace_id, const std::vector<std::string>& connection_ids) const {
  OSTREL_TRY_ASSIGN(auto conn, impl_->pool.acquire());
  return db::DatabaseService::connections_of_on(*conn, workspace_id, connection_ids);
}

}  // namespace ostrel::bus
