// SSH connection commands: save with the secret staged or prepared in the keychain, delete
// with the post-commit clean-up, and the activity of a started SFTP transfer.
#include <fmt/format.h>

#include "bus_impl.hpp"
#include "bus_names.hpp"
#include "ostrel/bus/ssh_commands.hpp"
#include "ostrel/core/line_text.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/core/time.hpp"
#include "ostrel/ssh/connection_rules.hpp"
#include "ostrel/ssh/ssh_service.hpp"

namespace ostrel::bus {

using core::models::SshConnection;
using core::models::SshConnectionInput;

namespace {

constexpr std::string_view kSaveAction = "ssh.connection.save";
constexpr std::string_view kSshDeleteAction = "ssh.connection.delete";
// The transfer start spells the same text out in its warning for a failed record; keep the two
// equal so that both name one action.
constexpr std::string_view kTransferAction = "ssh.sftp.transfer.start";
constexpr std::string_view kSshAttached = "attached";

}  // namespace

// Saves in three stages: the secret is put aside under a reference, the service prepares the save,
// and a transaction writes the row with its activity. The staged references are kept in `staged`
// so that the closing step can settle them against the outcome. `base` is handed unchanged to the
// service inside the transaction.
Result<SshConnection> SshCommands::save_ssh_connection(SshConnectionInput input,
                                                       std::optional<SshConnectionInput> base) const {
  // The one-line fields, before any secret is staged (the service checks the rest).
  OSTREL_TRY(core::text::single_line(core::text::trim(input.name), "ssh connection name"));
  OSTREL_TRY(core::text::single_line(core::text::trim(input.host), "ssh host"));
  OSTREL_TRY(core::text::single_line(core::text::trim(input.username), "ssh username"));
  // Held until the function returns, so that staging, the transaction and the settling of the
  // staged reference form one step for other holders of the guard.
  OSTREL_TRY_ASSIGN(auto guard, credential_stage_guard());
  const std::string workspace_id = input.workspace_id;
  // Done before anything is staged. A connection that is being created has no id yet and is passed
  // as nullopt.
  OSTREL_TRY(track_connection_credential_edit(
      workspace_id, input.id ? std::optional<std::string_view>(*input.id) : std::nullopt, "ssh"));
  std::vector<std::string> staged;
  // An empty secret counts as none given: nothing is staged and the input keeps the credential_ref
  // it came with. With the kind "private-key" a secret is the key's passphrase and is staged as
  // "ssh-key-passphrase".
  if (input.secret && !input.secret->empty() && (input.auth_kind == "password" || input.auth_kind == "private-key")) {
    const std::string_view kind = input.auth_kind == "password" ? "ssh-password" : "ssh-key-passphrase";
    const std::optional<std::string_view> existing =
        input.credential_ref ? std::optional<std::string_view>(*input.credential_ref) : std::nullopt;
    OSTREL_TRY_ASSIGN(std::string staged_ref, stage_connection_credential(workspace_id, kind, *input.secret, existing));
    // From here on the input carries only the reference, so the secret's text goes neither into
    // the preparation nor into the transaction.
    input.secret.reset();
    input.credential_ref = staged_ref;
    // Moved last, since the line above still needs to copy the reference.
    staged.push_back(std::move(staged_ref));
  }
  const ssh::SshService& service = *impl_->ssh;
  auto prepared = service.prepare_connection_save(std::move(input));
  // Nothing has been written to the database yet, but a secret may already be staged, so this
  // failure also goes through the closing step.
  if (!prepared) return finish_bundle_credential_edits(Result<SshConnection>(core::fail(prepared.error())), staged);
  // Taken out before the transaction starts, so that it is at hand if the transaction fails.
  auto rollback = prepared->take_rollback();
  auto saved = execute_domain_command_with_activity_even_without_mutation(
      CommandContext::local(kSaveAction),
      [&](core::sqlite::Connection& conn, const CommandContext& context) -> Result<DomainCommandResult<SshConnection>> {
        OSTREL_TRY_ASSIGN(auto result,
                          ssh::SshService::save_connection_on(conn, context, prepared->take_transaction_input(), base));
        return DomainCommandResult<SshConnection>{std::move(result.connection), std::move(result.mutations)};
      },
      [](const SshConnection& connection) {
        CommandActivity activity;
        activity.action = std::string(kSaveAction);
        activity.workspace_id = connection.workspace_id;
        activity.target_id = connection.id;
        activity.details.insert("authKind", Value(connection.auth_kind));
        // Records only whether a reference exists, not the reference itself.
        activity.details.insert("credentialRef", Value(connection.credential_ref.has_value()));
        activity.details.insert("host", Value(connection.host));
        activity.details.insert("name", Value(connection.name));
        return activity;
      });
  // The database undoes its own writes; this undoes what the preparation did outside the
  // transaction, and it is needed only when the preparation left something to undo.
  if (!saved && rollback) {
    // The undo's own failure is folded into the returned error by the engine.
    return core::fail(service.rollback_connection_save(std::move(rollback), std::move(saved).error()));
  }
  return finish_bundle_credential_edits(std::move(saved), staged);
}

// Marks the row as deleted rather than removing it, and returns the workspace's connections as
// they stand afterwards. The secret is not removed inside the transaction, because a removal there
// could not be taken back if the commit failed.
Result<std::vector<SshConnection>> SshCommands::delete_ssh_connection(std::string_view workspace_id,
                                                                      std::string_view connection_id) const {
  CommandActivity activity;
  activity.action = std::string(kSshDeleteAction);
  activity.workspace_id = std::string(workspace_id);
  activity.target_id = std::string(connection_id);
  activity.details.insert("softDelete", Value(true));

  // The lock keeps a save that attaches the same reference from interleaving with the
  // check-and-delete of the secret.
  OSTREL_TRY_ASSIGN(auto guard, credential_stage_guard());
  auto deleted = execute_domain_command(
      CommandContext::local(kSshDeleteAction), std::move(activity),
      [&](core::sqlite::Connection& conn,
          const CommandContext& context) -> Result<DomainCommandResult<ssh::SshConnectionCleanup>> {
        OSTREL_TRY(ssh::validation::validate_workspace_id(workspace_id));
        OSTREL_TRY(ssh::validation::validate_connection_id(connection_id));
        // Finds only a live SSH connection of this workspace, so a database connection's id,
        // another workspace's id or a second delete all end in not found. The reference is read
        // here for the journal entry and the clean-up below.
        OSTREL_TRY_ASSIGN(auto row, conn.query_one("SELECT credential_ref FROM connections WHERE id = ?1 AND "
                                                   "workspace_id = ?2 AND connection_type = 'ssh' AND deleted_at IS "
                                                   "NULL",
                                                   {Param(connection_id), Param(workspace_id)}));
        if (!row) return core::fail(AppError::not_found("ssh connection"));
        OSTREL_TRY_ASSIGN(auto credential_ref, row->opt_text("credential_ref"));
        const std::string now = core::time::now_rfc3339();
        // One timestamp fills both columns, so deleted_at and updated_at are equal. RETURNING
        // yields the revision after the increment: a row at revision 4 gives 5, and 5 is what the
        // mutation below reports.
        OSTREL_TRY_ASSIGN(auto revised, conn.query_one("UPDATE connections SET deleted_at = ?1, updated_at = ?1, "
                                                       "revision = revision + 1, sync_status = 'deleted' WHERE id = ?2 "
                                                       "AND workspace_id = ?3 AND connection_type = 'ssh' AND "
                                                       "deleted_at IS NULL RETURNING revision",
                                                       {Param(now), Param(connection_id), Param(workspace_id)}));
        // The row was found a moment ago with the same conditions, so its absence here is reported
        // as a database error and not as a missing connection.
        if (!revised) return core::fail(AppError::database("query returned no rows"));
        OSTREL_TRY_ASSIGN(auto revision, revised->i64(std::size_t{0}));
        // Journaled with the delete: the post-commit collection removes the secret once
        // nothing references it, and retries a removal that fails.
        if (credential_ref && !credential_ref->empty()) {
          OSTREL_TRY(workspace::WorkspaceService::track_bundle_reference_on(conn, workspace_id, *credential_ref,
                                                                            kSshAttached));
        }
        // Carried out of the transaction as the command's result, since the clean-up may use it
        // only after the commit.
        ssh::SshConnectionCleanup cleanup{std::string(workspace_id), std::string(connection_id), credential_ref, true};
        std::vector<DomainMutation> mutations{core::domain::make_mutation(
            context, core::domain::DomainEntityType::Connection, core::domain::DomainOperation::Delete, workspace_id,
            connection_id, std::nullopt, revision)};
        return DomainCommandResult<ssh::SshConnectionCleanup>{std::move(cleanup), std::move(mutations)};
      });
  if (!deleted) return core::fail(std::move(deleted).error());
  // A failed delete has already returned above, so the clean-up does not run for a connection that
  // is still live.
  impl_->ssh->cleanup_connection_changes({std::move(*deleted)});
  return impl_->ssh->list_connections(workspace_id);
}

// The activity's target is the transfer; the connection is named in the details. The caller
// decides what a failed record means: the transfer start logs it as a warning and still reports
// success.
Status SshCommands::record_sftp_transfer_started(std::string_view workspace_id, std::string_view transfer_id,
                                                 std::string_view connection_id, std::string_view direction) const {
  auto details = Value::object();
  details.insert("connectionId", Value(connection_id));
  details.insert("direction", Value(direction));
  return impl_->activity_log.record(workspace_id, kTransferAction, transfer_id, details);
}

}  // namespace ostrel::bus
