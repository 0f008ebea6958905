// Connection credential staging under the credential lock: adoption of the edited
// connection's reference, staging of a new secret and the finishing step.
#include <exception>

#include "bus_names.hpp"
#include "credential_staging.hpp"

#include "bus_impl.hpp"
#include "log.hpp"
#include "ostrel/core/id.hpp"
#include "ostrel/workspace/commands.hpp"

namespace ostrel::bus {

namespace credential_commands {

// Prepares a connection's secret before its row is saved. credential_stage_guard supplies the lock
// that a save takes first; then the reference already stored in the row is adopted, and a new
// secret is written under a fresh, journaled reference for the caller to put in the row.
// discard_staged_and_collect drops staged references and collects afterwards, logging a failure
// instead of returning it.
AppError credential_unavailable() { return AppError::validation("CONNECTION_CREDENTIAL_UNAVAILABLE"); }

}  // namespace credential_commands

Result<std::optional<CredentialLock>> CommandBus::credential_stage_guard() const {
  try {
    const std::filesystem::path database_file = impl_->pool.connect_options().filename;
    // An in-memory database has no file to put a lock beside, so this success carries an empty
    // optional. Callers must test the Result, not the optional inside it.
    if (database_file == std::filesystem::path(":memory:")) return std::optional<CredentialLock>();
    OSTREL_TRY_ASSIGN(std::filesystem::path lock_file, credential_lock_path(database_file));
    OSTREL_TRY_ASSIGN(CredentialLock lock, CredentialLock::acquire(std::move(lock_file)));
    return std::optional<CredentialLock>(std::move(lock));
  } catch (const std::exception&) {
    return core::fail(AppError::config("CREDENTIAL_LIFECYCLE_LOCK_UNAVAILABLE"));
  }
}

Status CommandBus::track_connection_credential_edit(std::string_view workspace_id,
                                                    std::optional<std::string_view> connection_id,
                                                    std::string_view connection_type) const {
  // A new connection has no id and so nothing to adopt. An unknown or deleted row, another
  // connection type and a row without a reference also end in success with no change.
  if (!connection_id) return {};
  OSTREL_TRY_ASSIGN(auto row,
                    impl_->pool.query_one("SELECT credential_ref FROM connections WHERE workspace_id=? AND id=? "
                                          "AND connection_type=? AND deleted_at IS NULL",
                                          {Param(workspace_id), Param(*connection_id), Param(connection_type)}));
  if (!row) return {};
  OSTREL_TRY_ASSIGN(std::optional<std::string> credential_ref, row->opt_text("credential_ref"));
  if (!credential_ref) return {};
  return impl_->workspaces.adopt_bundle_credential(workspace_id, *credential_ref);
}

Result<std::string> CommandBus::stage_connection_credential(std::string_view workspace_id, std::string_view kind,
                                                            std::string_view secret,
                                                            std::optional<std::string_view> existing_ref) const {
  if (existing_ref) {
    // An existing reference that cannot be inspected in this workspace stops the staging before
    // anything is journaled or written.
    OSTREL_TRY(impl_->secret_store.inspect_credential(std::string(workspace_id), std::string(*existing_ref)));
    bool journaled = false;
    bool live = false;
    {
      OSTREL_TRY_ASSIGN(auto conn, impl_->pool.acquire());
      OSTREL_TRY_ASSIGN(journaled, workspace::is_bundle_credential_on(*conn, workspace_id, *existing_ref));
      // The live references are looked up only when the journal does not know this one; a
      // journaled reference needs no adoption.
      if (!journaled) {
        OSTREL_TRY_ASSIGN(auto references, live_bundle_references_on(*conn, workspace_id));
        live = references.contains(std::string(*existing_ref));
      }
    }
    if (live) OSTREL_TRY(impl_->workspaces.adopt_bundle_credential(workspace_id, *existing_ref));
  }
  std::string credential_ref = impl_->secret_store.make_ref(workspace_id, kind, core::id::new_id());
  // Journaled before the keyring write: if the program stops between the two, the journal names a
  // reference without a secret, instead of the keyring holding a secret that nothing names.
  OSTREL_TRY(impl_->workspaces.journal_bundle_credential(workspace_id, credential_ref));
  const secrets::SecureBytes held(secret.begin(), secret.end());
  // The secret goes under the new reference, not over existing_ref, so the old secret is still
  // there if the row's save fails later.
  auto written = impl_->secret_store.rotate_credential(std::string(workspace_id), credential_ref, held);
  if (!written) {
    // The caller gets only the error and never learns the new reference, so it is handed to the
    // finishing step here.
    return finish_bundle_credential_edits(Result<std::string>(core::fail(std::move(written).error())),
                                          {credential_ref});
  }
  return credential_ref;
}

void CommandBus::discard_staged_and_collect(const std::vector<std::string>& staged_refs) const {
  bool ok = impl_->workspaces.discard_staged_credentials(staged_refs).has_value();
  // Collection runs only after a successful discard; a failure of either step ends in the same
  // single warning.
  if (ok) ok = collect_bundle_credentials(false).has_value();
  if (!ok) detail::log_warning(detail::kCredentialCommandsTarget, detail::kCredentialCleanupPending);
}

}  // namespace ostrel::bus
