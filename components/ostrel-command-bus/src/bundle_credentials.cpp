// The bundle credential journal: the live-reference set, the reconcile inside each domain
// command, the collection that deletes unowned keychain secrets, and start-up recovery.
#include "bus_impl.hpp"
#include "bus_names.hpp"
#include "log.hpp"
#include "ostrel/db/database_service.hpp"
#include "ostrel/ssh/ssh_service.hpp"
#include "ostrel/storage/connection_rows.hpp"

namespace ostrel::bus {

using workspace::WorkspaceService;

namespace {

constexpr std::string_view kBundleAttached = "attached";
constexpr std::string_view kGarbage = "garbage";

// Calls visit(workspace_id, row, is_live) for every journal row, workspace by workspace;
// is_live: the reference is in live_of(workspace_id), the set read once per workspace.
template <class LiveOf, class Visit>
Status for_each_journal_row(core::sqlite::Connection& conn, LiveOf live_of, Visit visit) {
  OSTREL_TRY_ASSIGN(auto workspace_ids, WorkspaceService::bundle_credential_workspaces_on(conn));
  for (const auto& workspace_id : workspace_ids) {
    OSTREL_TRY_ASSIGN(auto rows, WorkspaceService::bundle_credentials_on(conn, workspace_id));
    if (rows.empty()) continue;
    OSTREL_TRY_ASSIGN(auto live, live_of(workspace_id));
    for (const auto& row : rows) {
      OSTREL_TRY(visit(workspace_id, row, live.contains(row.credential_ref)));
    }
  }
  return {};
}

}  // namespace

Result<std::unordered_set<std::string>> CommandBus::live_bundle_references_on(core::sqlite::Connection& conn,
                                                                              std::string_view workspace_id) const {
  std::unordered_set<std::string> live;
  OSTREL_TRY_ASSIGN(auto exists, conn.query_one("SELECT EXISTS(SELECT 1 FROM workspaces WHERE id=? AND deleted_at IS "
                                                "NULL) AS live",
                                                {Param(workspace_id)}));
  if (!exists) return live;
  OSTREL_TRY_ASSIGN(bool workspace_live, exists->boolean("live"));
  if (!workspace_live) return live;
  OSTREL_TRY_ASSIGN(auto ssh_rows, ssh::SshService::bundle_connection_fields_on(conn, workspace_id));
  OSTREL_TRY_ASSIGN(auto database_rows, db::DatabaseService::bundle_connection_fields_on(conn, workspace_id));
  for (auto& row : ssh_rows) {
    if (row.credential_ref) live.insert(std::move(*row.credential_ref));
  }
  for (auto& row : database_rows) {
    if (row.credential_ref) live.insert(std::move(*row.credential_ref));
  }
  return live;
}

Status CommandBus::reconcile_bundle_credentials_on(core::sqlite::Connection& conn) const {
  return for_each_journal_row(
      conn, [&](std::string_view workspace_id) { return live_bundle_references_on(conn, workspace_id); },
      [&](const std::string& workspace_id, const auto& row, bool is_live) -> Status {
        if (is_live && row.state != kBundleAttached) {
          return WorkspaceService::track_bundle_reference_on(conn, workspace_id, row.credential_ref, kBundleAttached);
        }
        if (!is_live && row.state == kBundleAttached) {
          return WorkspaceService::track_bundle_reference_on(conn, workspace_id, row.credential_ref, kGarbage);
        }
        return {};
      });
}

Status CommandBus::collect_bundle_credentials(bool include_staged) const {
  OSTREL_TRY_ASSIGN(storage::Transaction tx, impl_->pool.begin_immediate());
  auto& conn = tx.connection();
  auto done = for_each_journal_row(
      conn, [&](std::string_view workspace_id) { return live_bundle_references_on(conn, workspace_id); },
      [&](const std::string& workspace_id, const auto& row, bool is_live) -> Status {
        if (is_live) {
          if (row.state != kBundleAttached) {
            return WorkspaceService::track_bundle_reference_on(conn, workspace_id, row.credential_ref, kBundleAttached);
          }
          return {};
        }
        if (!include_staged && row.state != kBundleAttached && row.state != kGarbage) return {};
        // The keychain may hang (a locked collection, a stalled session bus) while this holds
        // the write lock of every writer of the file: it is given a bounded time, and the
        // row waits for a later sweep when it has not answered.
        auto answered = storage::connection_rows::call_within(
            [store = impl_->secret_store, workspace = workspace_id, ref = row.credential_ref] {
              return store.delete_credential(workspace, ref);
            },
            storage::connection_rows::kCredentialReleaseTimeLimit);
        if (!answered) return core::fail(AppError::config("the keychain did not answer in time"));
        auto deleted = std::move(*answered);
        if (!deleted && deleted.error().kind() == ErrorKind::Validation) {
          // A reference that does not parse or names another workspace: never delete
          // another workspace's secret, keep the row for diagnosis and go on.
          detail::log_warning(detail::kBundleCredentialsTarget, detail::kForeignJournalRowSkipped);
          return {};
        }
        if (!deleted && deleted.error().kind() != ErrorKind::NotFound) return core::fail(std::move(deleted).error());
        OSTREL_TRY(conn.execute("DELETE FROM workspace_bundle_credential_journal WHERE credential_ref=?",
                                {Param(row.credential_ref)}));
        return {};
      });
  if (!done) {
    (void)tx.rollback();
    return done;
  }
  return tx.commit();
}

void CommandBus::recover_bundle_credentials() const {
  auto guard = credential_stage_guard();
  bool ok = guard.has_value();
  if (ok) ok = collect_bundle_credentials(true).has_value();
  guard = Result<std::optional<CredentialLock>>(std::nullopt);  // releases the lock
  if (!ok) detail::log_warning(detail::kCoreCommandsTarget, detail::kBackupCleanupPending);
}

}  // namespace ostrel::bus
