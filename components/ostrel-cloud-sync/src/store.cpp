/*
 * Keeps the SQLite side of cloud sync: which account is active, how local workspaces are bound to
 * cloud workspaces and who owns them, which entities are in conflict, and which remote envelopes
 * are retained. Methods ending in _on work on the caller's connection, so several can share one
 * transaction; the others reach the database through db_ and open a transaction themselves when
 * they need more than one write. A SyncBinding is a snapshot, and its generation is the guard:
 * activate_account raises the stored number when it pauses or restores a binding, so work begun
 * under the old number no longer matches. Ownership rows and binding rows must agree, and a
 * disagreement is reported as an error rather than repaired. Incoming envelopes are listed without
 * their payloads, judged one at a time, and loaded in full on request.
 */
#include "ostrel/sync/store.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "ostrel/sync/compatibility.hpp"
#include "ostrel/sync/payload.hpp"
#include "store_sql.hpp"

namespace ostrel::sync {

using namespace store_sql;

// ---------------------------------------------------------------- accounts and bindings

SyncResult<bool> SyncRepository::activate_account(std::string_view account_id, std::int64_t generation,
                                                  core::time::Instant now_instant) const {
  const std::string now = core::time::format_rfc3339_utc(now_instant);
  OSTREL_TRY_ASSIGN(auto tx, stored(db_.begin()));
  Connection& conn = tx.connection();
  const Param account(account_id), at(now);

  // Sync is on by default for an account seen for the first time. DO NOTHING keeps the row of a
  // known account, so a setting of 0 survives activation.
  OSTREL_TRY(execute(conn,
                     "INSERT INTO cloud_sync_account_settings (account_id, sync_enabled, updated_at) VALUES (?1, 1, ?2)"
                     " ON CONFLICT (account_id) DO NOTHING",
                     {account, at}));

  OSTREL_TRY_ASSIGN(
      auto runtime,
      stored(conn.query_one("SELECT active_account_id FROM cloud_sync_runtime_context WHERE singleton = 1")));
  // With no runtime row, or a row whose active account is NULL, this stays false, so a first
  // activation takes the same path as a switch and pauses the bindings of other accounts.
  bool already_active = false;
  if (runtime) {
    OSTREL_TRY_ASSIGN(auto active, stored(runtime->opt_text("active_account_id")));
    already_active = active && *active == account_id;
  }
  bool changed = !already_active;

  // Only a binding with a pause reason row comes back, and it returns to the state noted there;
  // one that was paused without such a row stays paused. The generation goes up as well, so a
  // snapshot taken before the pause does not become valid again: paused from 4 to 5, the binding
  // is restored as 6, and a holder of 4 still fails the generation check.
  OSTREL_TRY_ASSIGN(auto restored,
                    execute(conn,
                            sql({"UPDATE cloud_sync_workspace_bindings AS b SET sync_enabled = 1,"
                                 " state = (SELECT r.previous_state FROM cloud_sync_account_binding_pause_reasons r"
                                 " WHERE r.account_id = b.account_id AND r.local_workspace_id = b.local_workspace_id),"
                                 " generation = b.generation + 1, updated_at = ?2"
                                 " WHERE b.account_id = ?1 AND b.sync_enabled = 0 AND b.state = 'paused'"
                                 " AND EXISTS (SELECT 1 FROM cloud_sync_account_binding_pause_reasons r"
                                 " WHERE r.account_id = b.account_id AND r.local_workspace_id = b.local_workspace_id)"
                                 " AND ",
                                 kOwned}),
                            {account, at}));
  if (restored > 0) changed = true;

  // Rows that stopped on an authorization error get a fresh start: no attempts counted, no retry
  // delay and no lease. Rows that failed for another reason keep their status and error. The
  // EXISTS test leaves out rows whose account and cloud workspace no longer match the ownership
  // row.
  OSTREL_TRY_ASSIGN(auto reset,
                    execute(conn,
                            "UPDATE cloud_sync_outbox AS x SET status = 'pending', attempt_count = 0,"
                            " next_attempt_at = NULL, lease_owner = NULL, lease_started_at = NULL,"
                            " lease_expires_at = NULL, last_error = NULL, updated_at = ?2"
                            " WHERE x.account_id = ?1 AND x.status IN ('pending', 'uncertain', 'dead')"
                            " AND x.last_error IN ('unauthorized', 'cloud_sync_unauthorized')"
                            " AND EXISTS (SELECT 1 FROM cloud_sync_workspace_ownership o"
                            " WHERE o.local_workspace_id = x.local_workspace_id AND o.account_id = x.account_id"
                            " AND o.cloud_workspace_id = x.cloud_workspace_id)",
                            {account, at}));
  if (reset > 0) changed = true;

  // This must follow the restore, because a binding restored to 'error' is picked up here. Only
  // 'error' is changed to a working state, chosen by how far the first upload got: 5 confirmed of
  // 5 gives 'reconciling', 3 of 5 gives 'uploading', and 0 of 0 counts as finished. A binding in
  // another state, such as 'paused', keeps it and only loses the error.
  OSTREL_TRY(execute(conn,
                     sql({"UPDATE cloud_sync_workspace_bindings AS b SET last_error = NULL,"
                          " consecutive_failure_count = 0, updated_at = ?2,"
                          " state = CASE WHEN b.state <> 'error' THEN b.state"
                          " WHEN b.initial_confirmed >= b.initial_total THEN 'reconciling' ELSE 'uploading' END"
                          " WHERE b.account_id = ?1 AND b.last_error IN ('unauthorized', 'cloud_sync_unauthorized')"
                          " AND ",
                          kOwned}),
                     {account, at}));

  // The reasons are used up only now, since the restore above reads them both to choose its rows
  // and to find the old state. Deleting them earlier would leave the account's bindings paused.
  OSTREL_TRY(execute(conn, "DELETE FROM cloud_sync_account_binding_pause_reasons WHERE account_id = ?1", {account}));

  if (!already_active) {
    // The state has to be saved before the next update overwrites it with 'paused'. Bindings with
    // sync already off are skipped, so going from account A to B and then to C does not replace
    // the state saved for A at the first switch. Excluding 'paused' keeps that value from being
    // saved as a state to return to.
    OSTREL_TRY(execute(conn,
                       sql({"INSERT INTO cloud_sync_account_binding_pause_reasons"
                            " (account_id, local_workspace_id, previous_state, created_at, updated_at)"
                            " SELECT b.account_id, b.local_workspace_id, b.state, ?2, ?2"
                            " FROM cloud_sync_workspace_bindings b"
                            " WHERE b.account_id <> ?1 AND b.sync_enabled = 1 AND b.state <> 'paused' AND ",
                            kOwned,
                            " ON CONFLICT (account_id, local_workspace_id) DO UPDATE SET"
                            " previous_state = excluded.previous_state, updated_at = excluded.updated_at"}),
                       {account, at}));
    // This also covers bindings that were already 'paused' with sync still on. They got no reason
    // row above, so activating their account later does not restart them.
    OSTREL_TRY(execute(conn,
                       sql({"UPDATE cloud_sync_workspace_bindings AS b SET sync_enabled = 0, state = 'paused',"
                            " generation = b.generation + 1, updated_at = ?2"
                            " WHERE b.account_id <> ?1 AND b.sync_enabled = 1 AND ",
                            kOwned}),
                       {account, at}));
  }

  // The table holds one row, with singleton = 1, which is inserted the first time and overwritten
  // afterwards. The bind order differs from the column order: ?2 is the time and ?3 the
  // generation.
  OSTREL_TRY(execute(conn,
                     "INSERT INTO cloud_sync_runtime_context (singleton, active_account_id, generation, updated_at)"
                     " VALUES (1, ?1, ?3, ?2) ON CONFLICT (singleton) DO UPDATE SET"
                     " active_account_id = excluded.active_account_id, generation = excluded.generation,"
                     " updated_at = excluded.updated_at",
                     {account, at, Param(static_cast<long long>(generation))}));
  // The result is handed out only after the commit has succeeded, so a caller never sees true for
  // a switch that was not stored.
  OSTREL_TRY(stored(tx.commit()));
  return changed;
}

// Writes state and error only where account, both workspace ids and generation still match the
// snapshot. If activate_account has raised the generation meanwhile, the update touches no row,
// and that count goes to exactly_one. The failure count returns to 0 only for 'active' without an
// error; for other combinations it is left as it was, not increased.
SyncResult<void> SyncRepository::set_binding_state(const SyncBinding& b, std::string_view state,
                                                   std::optional<std::string_view> last_error,
                                                   core::time::Instant now) const {
  // An absent error stays an empty optional, which clears last_error and lets the reset of the
  // failure count apply.
  std::optional<std::string> error;
  if (last_error) error.emplace(*last_error);
  return exactly_one(stored(
      db_.execute(sql({"UPDATE cloud_sync_workspace_bindings AS b SET state = ?5, last_error = ?6, updated_at = ?7,"
                       " consecutive_failure_count = CASE WHEN ?5 = 'active' AND ?6 IS NULL THEN 0"
                       " ELSE b.consecutive_failure_count END"
                       " WHERE b.account_id = ?1 AND b.local_workspace_id = ?2 AND b.cloud_workspace_id = ?3"
                       " AND b.generation = ?4 AND ",
                       kOwned}),
                  {b.account_id, b.local_workspace_id, b.cloud_workspace_id,
                   Param(static_cast<long long>(b.generation)), state, error, core::time::format_rfc3339_utc(now)})));
}

SyncResult<bool> SyncRepository::global_sync_enabled(std::string_view account_id) const {
  OSTREL_TRY_ASSIGN(auto row,
                    stored(db_.query_one("SELECT sync_enabled FROM cloud_sync_account_settings WHERE account_id = ?1",
                                         {account_id})));
  // An account without a settings row counts as enabled, in line with the 1 that activate_account
  // inserts for a new account.
  if (!row) return true;
  return stored(row->boolean("sync_enabled"));
}

// Confirms that the snapshot may still be written for. It takes a connection so that the check and
// the writes that follow can sit in one transaction; made outside it, a switch of account could
// fall between the two.
SyncResult<void> SyncRepository::assert_binding_generation_on(Connection& conn, const SyncBinding& binding) {
  // The inner join needs a settings row, which activate_account creates. A missing binding, sync
  // turned off for the binding or the account, a paused state and a failed ownership condition all
  // give no row, and so the same AccountChanged error as an outdated generation.
  OSTREL_TRY_ASSIGN(
      auto row,
      stored(conn.query_one(sql({"SELECT b.generation FROM cloud_sync_workspace_bindings b"
                                 " JOIN cloud_sync_account_settings s ON s.account_id = b.account_id"
                                 " WHERE b.account_id = ?1 AND b.local_workspace_id = ?2 AND b.cloud_workspace_id = ?3"
                                 " AND b.sync_enabled = 1 AND b.state <> 'paused' AND s.sync_enabled = 1 AND ",
                                 kOwned}),
                            {binding.account_id, binding.local_workspace_id, binding.cloud_workspace_id})));
  if (!row) return sync_fail(SyncError::AccountChanged);
  OSTREL_TRY_ASSIGN(auto generation, stored(row->i64("generation")));
  // Equality is required, not "at least": a snapshot of generation 4 is refused once the row says
  // 5, even though the binding itself is still enabled.
  if (generation != binding.generation) return sync_fail(SyncError::AccountChanged);
  return {};
}

SyncResult<std::optional<SyncBinding>> SyncRepository::binding(std::string_view account_id,
                                                               std::string_view local_workspace_id) const {
  return binding_where(db_, "local_workspace_id", account_id, local_workspace_id);
}

// Finds the owner of a local workspace and checks that the ownership table and the bindings agree.
// An empty result means that neither table knows the workspace. Having rows on one side only is an
// error, so callers can take an empty result as free to bind.
SyncResult<std::optional<SyncWorkspaceOwner>> SyncRepository::resolve_cloud_sync_owner_on(
    Connection& conn, std::string_view local_workspace_id) {
  using Owner = std::optional<SyncWorkspaceOwner>;
  OSTREL_TRY_ASSIGN(auto row,
                    stored(conn.query_one("SELECT account_id, cloud_workspace_id"
                                          " FROM cloud_sync_workspace_ownership WHERE local_workspace_id = ?1",
                                          {local_workspace_id})));
  if (row) {
    SyncWorkspaceOwner owner;
    OSTREL_TRY_ASSIGN(owner.account_id, stored(row->text("account_id")));
    OSTREL_TRY_ASSIGN(owner.cloud_workspace_id, stored(row->text("cloud_workspace_id")));
    // An ownership row counts only with a binding for the same account and the same cloud
    // workspace. A binding of the local workspace to another cloud workspace does not satisfy it.
    OSTREL_TRY_ASSIGN(auto bound,
                      stored(conn.query_one("SELECT 1 FROM cloud_sync_workspace_bindings"
                                            " WHERE account_id = ?1 AND local_workspace_id = ?2"
                                            " AND cloud_workspace_id = ?3",
                                            {owner.account_id, local_workspace_id, owner.cloud_workspace_id})));
    if (!bound) return sync_fail(SyncError::WorkspaceOwnershipInvariant);
    return Owner(std::move(owner));
  }
  // Without an ownership row no binding should exist either. LIMIT 2 is enough to tell the cases
  // apart: no row means no owner, one row is a binding that lost its owner, and two stand for two
  // or more, where the owner cannot be told from the bindings.
  OSTREL_TRY_ASSIGN(auto bindings, stored(conn.query("SELECT account_id, cloud_workspace_id"
                                                     " FROM cloud_sync_workspace_bindings WHERE local_workspace_id = ?1"
                                                     " ORDER BY account_id, cloud_workspace_id LIMIT 2",
                                                     {local_workspace_id})));
  if (bindings.empty()) return Owner();
  return sync_fail(bindings.size() == 1 ? SyncError::WorkspaceOwnershipInvariant
                                        : SyncError::WorkspaceOwnershipAmbiguous);
}

SyncResult<std::optional<SyncWorkspaceOwner>> SyncRepository::resolve_cloud_sync_owner(
    std::string_view local_workspace_id) const {
  OSTREL_TRY_ASSIGN(auto conn, stored(db_.acquire()));
  return resolve_cloud_sync_owner_on(*conn, local_workspace_id);
}

// Separates the ways a snapshot can disagree with the stored owner: no owner at all, a different
// account, or the same account with a different cloud workspace. The account is compared first, so
// a workspace held by another account is reported as such even if the cloud id differs too.
SyncResult<void> SyncRepository::assert_workspace_owner_on(Connection& conn, const SyncBinding& binding) {
  OSTREL_TRY_ASSIGN(auto owner, resolve_cloud_sync_owner_on(conn, binding.local_workspace_id));
  if (!owner) return sync_fail(SyncError::NotFound);
  if (owner->account_id != binding.account_id) return sync_fail(SyncError::WorkspaceOwnedByAnotherAccount);
  if (owner->cloud_workspace_id != binding.cloud_workspace_id) {
    return sync_fail(SyncError::WorkspaceOwnershipInvariant);
  }
  return {};
}

SyncResult<void> SyncRepository::assert_workspace_owner(const SyncBinding& binding) const {
  OSTREL_TRY_ASSIGN(auto conn, stored(db_.acquire()));
  return assert_workspace_owner_on(*conn, binding);
}

// Succeeds only when the workspace has no owner and no binding. It has to run before either row is
// inserted: a binding without its owner already makes the lookup fail, and an owner that exists,
// even the same account, is refused because the caller means to create a new binding.
SyncResult<void> SyncRepository::ensure_new_binding_owner_available_on(Connection& conn, std::string_view account_id,
                                                                       std::string_view local_workspace_id) {
  OSTREL_TRY_ASSIGN(auto owner, resolve_cloud_sync_owner_on(conn, local_workspace_id));
  if (!owner) return {};
  return sync_fail(owner->account_id == account_id ? SyncError::WorkspaceOwnershipInvariant
                                                   : SyncError::WorkspaceOwnedByAnotherAccount);
}

SyncResult<void> SyncRepository::insert_workspace_owner_on(Connection& conn, std::string_view account_id,
                                                           std::string_view local_workspace_id,
                                                           std::string_view cloud_workspace_id, std::string_view now) {
  // The conflict target is the local workspace alone, so a workspace can have one owner across all
  // accounts. An existing row leaves the count at 0 and is kept as it is. Until the matching
  // binding exists, resolve_cloud_sync_owner_on reports an invariant error, so both rows belong in
  // the same transaction.
  OSTREL_TRY_ASSIGN(auto inserted,
                    execute(conn,
                            "INSERT INTO cloud_sync_workspace_ownership"
                            " (local_workspace_id, account_id, cloud_workspace_id, created_at, updated_at)"
                            " VALUES (?1, ?2, ?3, ?4, ?4) ON CONFLICT (local_workspace_id) DO NOTHING",
                            {local_workspace_id, account_id, cloud_workspace_id, now}));
  if (inserted != 1) return sync_fail(SyncError::WorkspaceOwnedByAnotherAccount);
  return {};
}

// ---------------------------------------------------------------- pull side

SyncResult<void> SyncRepository::advance_cursor_on(Connection& conn, const SyncBinding& b, std::int64_t cursor,
                                                   std::string_view now) {
  return exactly_one(
      execute(conn,
              "UPDATE cloud_sync_workspace_bindings SET last_pulled_cursor = ?4, last_success_at = ?5, updated_at = ?5,"
              " last_error = CASE"
              " WHEN EXISTS (SELECT 1 FROM cloud_sync_outbox x WHERE x.account_id = ?1 AND x.local_workspace_id = ?2"
              " AND x.status = 'dead') THEN COALESCE(last_error, 'cloud_sync_dead_letter_blocked')"
              " WHEN EXISTS (SELECT 1 FROM cloud_sync_outbox x WHERE x.account_id = ?1 AND x.local_workspace_id = ?2"
              " AND x.status = 'pending' AND x.last_error IN ('protocol_version_unsupported', 'feature_unsupported',"
              " 'entity_type_unsupported', 'payload_schema_version_unsupported', 'field_unsupported'))"
              " THEN 'cloud_sync_compatibility_waiting' ELSE NULL END"
              " WHERE account_id = ?1 AND local_workspace_id = ?2 AND generation = ?3",
              {b.account_id, b.local_workspace_id, Param(static_cast<long long>(b.generation)),
               Param(static_cast<long long>(cursor)), now}));
}

// Puts the binding in 'error' with the same label that advance_cursor_on uses for waiting outbox
// rows. A later advance_cursor_on clears the label if the outbox has neither dead rows nor pending
// ones with an unsupported error, so when both run for one pull, this one has to come last for the
// label to remain. The state stays 'error' either way.
SyncResult<void> SyncRepository::mark_binding_compatibility_waiting_on(Connection& conn, const SyncBinding& b,
                                                                       std::string_view now) {
  return exactly_one(execute(
      conn,
      "UPDATE cloud_sync_workspace_bindings SET state = 'error',"
      " last_error = 'cloud_sync_compatibility_waiting', updated_at = ?5"
      " WHERE account_id = ?1 AND local_workspace_id = ?2 AND cloud_workspace_id = ?3"
      " AND generation = ?4",
      {b.account_id, b.local_workspace_id, b.cloud_workspace_id, Param(static_cast<long long>(b.generation)), now}));
}

// Inserts or replaces the sync state of one entity. The operation id is passed apart from the
// change because a push conflict has none to record. For a status other than "conflict" the
// conflict columns are overwritten too, so nothing of an earlier conflict stays behind.
SyncResult<void> SyncRepository::record_remote_state_with_operation_id_on(
    Connection& conn, const SyncBinding& b, const RemoteChange& change, SyncEntityType type,
    std::string_view sync_status, const std::optional<std::string>& operation_id, std::string_view now) {
  const bool conflict = sync_status == "conflict";
  const bool synced = sync_status == "synced";
  // Only a conflict keeps the payload: a change that applied is not written out again.
  std::optional<std::string> payload;
  if (conflict && change.payload) payload = canonical_text(*change.payload);
  // Takes the place of each conflict value when the status is not "conflict", so the statement
  // always has its fifteen parameters.
  Param none;
  // The reader revision is raised only by a synced write. A new row with another status starts at
  // 0, while an existing row keeps its number: an entity applied at revision 3 that then meets a
  // conflict still says 3. held_by_reader_on relies on this number to decide whether an envelope
  // must be judged again. The base payload is set to NULL on each update, so the base of an
  // earlier conflict cannot be paired with a new remote payload.
  OSTREL_TRY(stored(conn.execute(
      "INSERT INTO cloud_sync_entity_state (account_id, cloud_workspace_id, entity_type, entity_id,"
      " server_version, last_operation_id, sync_status, applied_reader_revision,"
      " conflict_payload_schema_version, conflict_remote_payload_json, conflict_remote_operation,"
      " conflict_parent_entity_id, conflict_deleted_at, conflict_operation_id, updated_at)"
      " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)"
      " ON CONFLICT (account_id, cloud_workspace_id, entity_type, entity_id) DO UPDATE SET"
      " server_version = excluded.server_version, last_operation_id = excluded.last_operation_id,"
      " sync_status = excluded.sync_status,"
      " applied_reader_revision = CASE WHEN excluded.sync_status = 'synced'"
      " THEN excluded.applied_reader_revision ELSE applied_reader_revision END,"
      " conflict_payload_schema_version = excluded.conflict_payload_schema_version,"
      " conflict_remote_payload_json = excluded.conflict_remote_payload_json,"
      " conflict_remote_operation = excluded.conflict_remote_operation,"
      " conflict_parent_entity_id = excluded.conflict_parent_entity_id,"
      " conflict_deleted_at = excluded.conflict_deleted_at,"
      " conflict_operation_id = excluded.conflict_operation_id, updated_at = excluded.updated_at,"
      " conflict_base_payload_json = NULL",
      {b.account_id, b.cloud_workspace_id, as_str(type), change.entity_id,
       Param(static_cast<long long>(change.server_version)), operation_id, sync_status,
       Param(static_cast<long long>(synced ? reader_revision(type) : 0)),
       conflict ? Param(static_cast<long long>(change.payload_schema_version)) : none, conflict ? Param(payload) : none,
       conflict ? Param(sync_operation_text(change.operation)) : none, conflict ? Param(change.parent_entity_id) : none,
       conflict ? Param(change.deleted_at) : none, conflict ? Param(operation_id) : none, now})));
  // A conflict met by a pull starts from the payload its envelope replaced.
  if (conflict) {
    // This runs after the upsert, which has just cleared the column. It reads the retained row of
    // the entity, so the envelope in conflict must already be stored there with the payload it
    // replaced; without a retained row the base stays NULL.
    OSTREL_TRY(stored(
        conn.execute("UPDATE cloud_sync_entity_state SET conflict_base_payload_json = (SELECT r.base_payload_json"
                     " FROM cloud_sync_remote_entity r WHERE r.account_id = ?1 AND r.cloud_workspace_id = ?2"
                     " AND r.entity_type = ?3 AND r.entity_id = ?4)"
                     " WHERE account_id = ?1 AND cloud_workspace_id = ?2 AND entity_type = ?3 AND entity_id = ?4",
                     {b.account_id, b.cloud_workspace_id, as_str(type), change.entity_id})));
  }
  return {};
}

// The form for changes that bring their own operation id, which is stored as the last operation
// and, in a conflict, as the conflict's operation.
SyncResult<void> SyncRepository::record_remote_state_on(Connection& conn, const SyncBinding& binding,
                                                        const RemoteChange& change, SyncEntityType type,
                                                        std::string_view sync_status, std::string_view now) {
  return record_remote_state_with_operation_id_on(conn, binding, change, type, sync_status, change.operation_id, now);
}

// Turns the conflict reported for a push into the same record a pull would leave, then marks the
// binding as in conflict. All of it is one transaction, so the entity and the binding change
// together or not at all.
SyncResult<void> SyncRepository::record_push_conflict(const SyncBinding& binding, const SyncConflictDetails& details,
                                                      core::time::Instant now_instant) const {
  RemoteChange change;
  change.cursor = binding.last_pulled_cursor;
  change.entity_type = std::string(as_str(details.entity_type));
  change.entity_id = details.entity_id;
  change.parent_entity_id = details.parent_entity_id;
  change.operation = details.operation;
  // A reported version below 1 is stored as 1: 0 becomes 1, while 7 stays 7.
  change.server_version = std::max<std::int64_t>(details.server_version, 1);
  change.payload_schema_version = details.payload_schema_version;
  change.payload = details.payload;

  const std::string now = core::time::format_rfc3339_utc(now_instant);
  OSTREL_TRY_ASSIGN(auto tx, stored(db_.begin()));
  // Comes before the first write, so a conflict that arrives after a switch of account changes
  // nothing and returns AccountChanged.
  OSTREL_TRY(assert_binding_generation_on(*tx, binding));
  // The base payload set by this call is the one a pull needs and is replaced by the next
  // statement. Say the local change was made on version 4. If version 4 is still retained, its own
  // payload is the base. If a pull has since retained version 6, then 4 < 6 and the payload kept
  // from before that pull is the base, provided there is one. A retained row that is not an upsert
  // gives NULL when the first case does not apply.
  OSTREL_TRY(record_remote_state_with_operation_id_on(*tx, binding, change, details.entity_type, "conflict",
                                                      std::nullopt, now));
  // A push meets the service's newer version before this computer retained it: both sides
  // started from the version this computer's change was made on, the one retained here or the
  // one a later pull kept as it replaced that version.
  OSTREL_TRY(execute(*tx,
                     "UPDATE cloud_sync_entity_state SET conflict_base_payload_json = (SELECT CASE"
                     " WHEN r.base_payload_json IS NOT NULL AND EXISTS (SELECT 1 FROM cloud_sync_outbox o"
                     " WHERE o.account_id = ?1 AND o.cloud_workspace_id = ?2 AND o.entity_type = ?3"
                     " AND o.entity_id = ?4 AND o.base_version < r.server_version)"
                     " THEN r.base_payload_json WHEN r.operation = 'upsert' THEN r.canonical_payload_json END"
                     " FROM cloud_sync_remote_entity r WHERE r.account_id = ?1 AND r.cloud_workspace_id = ?2"
                     " AND r.entity_type = ?3 AND r.entity_id = ?4)"
                     " WHERE account_id = ?1 AND cloud_workspace_id = ?2 AND entity_type = ?3 AND entity_id = ?4",
                     {binding.account_id, binding.cloud_workspace_id, change.entity_type, change.entity_id}));
  // Needs no generation in its condition, because the check at the start of this transaction has
  // already compared it. clear_conflict_on is what takes the binding out of this state again.
  OSTREL_TRY(execute(*tx,
                     "UPDATE cloud_sync_workspace_bindings SET state = 'conflict',"
                     " last_error = 'base_version_conflict', updated_at = ?3"
                     " WHERE account_id = ?1 AND local_workspace_id = ?2",
                     {binding.account_id, binding.local_workspace_id, now}));
  return stored(tx.commit());
}

// Reads the conflict columns only while the entity's status is 'conflict'. An entity that is
// unknown or no longer in conflict gives an empty optional, not an error.
SyncResult<std::optional<SyncConflict>> SyncRepository::conflict(std::string_view account_id,
                                                                 std::string_view cloud_workspace_id,
                                                                 SyncEntityType type,
                                                                 std::string_view entity_id) const {
  OSTREL_TRY_ASSIGN(
      auto row, stored(db_.query_one("SELECT account_id, cloud_workspace_id, entity_type, entity_id, server_version,"
                                     " conflict_payload_schema_version, conflict_remote_payload_json,"
                                     " conflict_remote_operation, conflict_parent_entity_id, conflict_deleted_at,"
                                     " conflict_operation_id FROM cloud_sync_entity_state"
                                     " WHERE account_id = ?1 AND cloud_workspace_id = ?2 AND entity_type = ?3"
                                     " AND entity_id = ?4 AND sync_status = 'conflict'",
                                     {account_id, cloud_workspace_id, as_str(type), entity_id})));
  if (!row) return std::optional<SyncConflict>();
  OSTREL_TRY_ASSIGN(auto c, stored(SyncConflict::from_row(*row)));
  return std::optional<SyncConflict>(std::move(c));
}

// Settles one conflict and releases the binding once it was the last one in the cloud workspace.
// With drop_outbox_intent the local changes waiting for this entity are deleted; without it they
// stay in the outbox to be sent.
SyncResult<void> SyncRepository::clear_conflict_on(Connection& conn, const SyncBinding& b, const SyncConflict& c,
                                                   std::string_view now, bool drop_outbox_intent) {
  OSTREL_TRY(mark_entity_synced_on(conn, b.account_id, b.cloud_workspace_id, c.entity_type, c.entity_id, now));
  // The deletion comes before the search for dead rows below. Otherwise a dead row of this very
  // entity would hold the binding in 'error' although it is about to go.
  if (drop_outbox_intent) {
    OSTREL_TRY(execute(conn,
                       "DELETE FROM cloud_sync_outbox WHERE account_id = ?1 AND cloud_workspace_id = ?2"
                       " AND entity_type = ?3 AND entity_id = ?4",
                       {b.account_id, b.cloud_workspace_id, c.entity_type, c.entity_id}));
  }
  // A count without GROUP BY yields one row even when nothing matches, which is why the row is
  // used without a test. The entity just marked as synced must no longer be counted, so this has
  // to follow that call.
  OSTREL_TRY_ASSIGN(auto left, stored(conn.query_one("SELECT count(*) AS n FROM cloud_sync_entity_state"
                                                     " WHERE account_id = ?1 AND cloud_workspace_id = ?2"
                                                     " AND sync_status = 'conflict'",
                                                     {b.account_id, b.cloud_workspace_id})));
  OSTREL_TRY_ASSIGN(auto count, stored(left->i64("n")));
  // With two conflicts, settling the first leaves a count of 1 and the binding as it is; settling
  // the second gives 0 and goes on to the update.
  if (count != 0) return {};
  // A dead outbox row still blocks the workspace, so the binding moves from conflict to 'error'
  // with the dead letter label. Without one it goes to 'reconciling' and the error is cleared.
  OSTREL_TRY(execute(conn,
                     "UPDATE cloud_sync_workspace_bindings SET"
                     " state = CASE WHEN EXISTS (SELECT 1 FROM cloud_sync_outbox x WHERE x.account_id = ?1"
                     " AND x.local_workspace_id = ?2 AND x.status = 'dead') THEN 'error' ELSE 'reconciling' END,"
                     " last_error = CASE WHEN EXISTS (SELECT 1 FROM cloud_sync_outbox x WHERE x.account_id = ?1"
                     " AND x.local_workspace_id = ?2 AND x.status = 'dead')"
                     " THEN 'cloud_sync_dead_letter_blocked' ELSE NULL END, updated_at = ?3"
                     " WHERE account_id = ?1 AND local_workspace_id = ?2",
                     {b.account_id, b.local_workspace_id, now}));
  return {};
}

namespace {

// The retained envelopes of a binding read by `columns` from `table`, in replay order.
SyncResult<std::vector<RemoteEntityRecord>> retained_on(Connection& conn, const SyncBinding& binding,
                                                        std::string_view columns,
                                                        std::string_view table = "cloud_sync_remote_entity") {
  // The column list and the table text become part of the SQL itself, as names cannot be bound as
  // parameters. They must therefore be text built in code, never values taken from a row or a
  // remote change.
  OSTREL_TRY_ASSIGN(
      auto out, stored(core::sqlite::from_rows<RemoteEntityRecord>(conn.query(
                    sql({"SELECT ", columns, " FROM ", table, " WHERE account_id = ?1 AND cloud_workspace_id = ?2"}),
                    {binding.account_id, binding.cloud_workspace_id}))));
  // The rank lives in the entity registry and not in the table, so the order is made here and not
  // by ORDER BY. The lower rank goes first; the type name separates types that share a rank, and
  // the id orders entities of one type. Two runs over the same rows thus replay them in the same
  // order, whatever order the query returned.
  std::stable_sort(out.begin(), out.end(), [](const RemoteEntityRecord& a, const RemoteEntityRecord& b) {
    const auto ra = entity_registry::topology_rank_for_wire(a.entity_type);
    const auto rb = entity_registry::topology_rank_for_wire(b.entity_type);
    if (ra != rb) return ra < rb;
    if (a.entity_type != b.entity_type) return a.entity_type < b.entity_type;
    return a.entity_id < b.entity_id;
  });
  return out;
}

}  // namespace

// Loads each retained envelope with its payload, all in memory at once. Where the payloads are not
// needed together, remote_entity_heads_on with a later read per row needs far less.
SyncResult<std::vector<RemoteEntityRecord>> SyncRepository::remote_entities_on(Connection& conn,
                                                                               const SyncBinding& binding) {
  return retained_on(conn, binding, columns_of<RemoteEntityRecord>());
}

// Gives the same rows in the same order as remote_entities_on, but with the payload, deletion time
// and operation id empty. An empty field in a head means "not loaded", not "absent";
// remote_entity_on reads the whole row.
SyncResult<std::vector<RemoteEntityRecord>> SyncRepository::remote_entity_heads_on(Connection& conn,
                                                                                   const SyncBinding& binding) {
  // A column stored after a large payload is reached only through the payload's pages: the
  // heads leave out the columns after it, and the state comes from the index that holds it.
  static const std::string columns = [] {
    std::string list = columns_of<RemoteEntityRecord>();
    // Each name is replaced by a NULL of the same name, for example "NULL AS deleted_at", so the
    // record is still built from a full set of columns. The first match in the list is taken, so
    // no earlier column may contain one of these names. If a name is missing from the list, find
    // returns npos and replace throws std::out_of_range, so a renamed column must be renamed here
    // as well.
    for (std::string_view column : {"canonical_payload_json", "deleted_at", "operation_id"})
      list.replace(list.find(column), column.size(), "NULL AS " + std::string(column));
    return list;
  }();
  // INDEXED BY is a demand, not a hint: SQLite refuses the statement if the index is missing or
  // cannot be used. A migration that drops or renames the index makes this read fail instead of
  // merely slowing it down.
  return retained_on(conn, binding, columns,
                     "cloud_sync_remote_entity INDEXED BY idx_cloud_sync_remote_entity_compatibility");
}

// Loads the full row behind a head by its key. The head came from this same table, so a row that
// has vanished is a storage error and not an empty result.
SyncResult<RemoteEntityRecord> SyncRepository::remote_entity_on(Connection& conn, const RemoteEntityRecord& head) {
  OSTREL_TRY_ASSIGN(
      auto row, stored(conn.query_one(sql({"SELECT ", columns_of<RemoteEntityRecord>(),
                                           " FROM cloud_sync_remote_entity"
                                           " WHERE account_id = ?1 AND cloud_workspace_id = ?2"
                                           " AND entity_type = ?3 AND entity_id = ?4"}),
                                      {head.account_id, head.cloud_workspace_id, head.entity_type, head.entity_id})));
  if (!row) return sync_fail(SyncError::StorageFailed);
  return stored(RemoteEntityRecord::from_row(*row));
}

// Reads the payload alone. An empty optional means that the row exists and its payload is NULL; a
// missing row is an error, so the two cannot be confused.
SyncResult<std::optional<std::string>> SyncRepository::remote_entity_payload_on(Connection& conn,
                                                                                const RemoteEntityRecord& head) {
  OSTREL_TRY_ASSIGN(
      auto row, stored(conn.query_one("SELECT canonical_payload_json FROM cloud_sync_remote_entity"
                                      " WHERE account_id = ?1 AND cloud_workspace_id = ?2"
                                      " AND entity_type = ?3 AND entity_id = ?4",
                                      {head.account_id, head.cloud_workspace_id, head.entity_type, head.entity_id})));
  if (!row) return sync_fail(SyncError::StorageFailed);
  return stored(row->opt_text("canonical_payload_json"));
}

namespace {

// The retained envelopes judged "supported" whose entity a reader of this build's revision
// or a newer one holds, synced, at the envelope's version or a later one: the judgement of
// such an envelope stands, since this build reads all that reader read.
SyncResult<std::set<std::pair<std::string, std::string>>> held_by_reader_on(Connection& conn,
                                                                            const SyncBinding& binding) {
  // The version test drops entities that are behind their envelope: one synced at version 7 stands
  // for an envelope of version 7 but not for one of version 9, which has not been applied yet.
  OSTREL_TRY_ASSIGN(auto rows,
                    stored(conn.query("SELECT r.entity_type, r.entity_id, s.applied_reader_revision"
                                      " FROM cloud_sync_remote_entity r"
                                      " INDEXED BY idx_cloud_sync_remote_entity_compatibility"
                                      " JOIN cloud_sync_entity_state s"
                                      " ON s.account_id = r.account_id"
                                      " AND s.cloud_workspace_id = r.cloud_workspace_id"
                                      " AND s.entity_type = r.entity_type AND s.entity_id = r.entity_id"
                                      " WHERE r.account_id = ?1 AND r.cloud_workspace_id = ?2"
                                      " AND r.compatibility_state = 'supported'"
                                      " AND s.sync_status = 'synced' AND s.server_version >= r.server_version",
                                      {binding.account_id, binding.cloud_workspace_id})));
  std::set<std::pair<std::string, std::string>> held;
  for (const auto& row : rows) {
    OSTREL_TRY_ASSIGN(auto type, stored(row.text("entity_type")));
    OSTREL_TRY_ASSIGN(auto id, stored(row.text("entity_id")));
    OSTREL_TRY_ASSIGN(auto revision, stored(row.i64("applied_reader_revision")));
    // The stored revision is compared with the one this build has for the type. An entity applied
    // at 3 is held while the build is at 3; when the build moves to 4 it falls out, and its
    // envelope is judged again.
    if (revision >= entity_registry::reader_revision_for_wire(type)) held.emplace(std::move(type), std::move(id));
  }
  return held;
}

}  // namespace

// Brings the stored judgement of each retained envelope in line with what this build can read, and
// returns the list in replay order. The records returned are heads, so a caller that wants to
// apply one has to load it with remote_entity_on first.
SyncResult<std::vector<RemoteEntityRecord>> SyncRepository::reclassify_remote_entities_on(Connection& conn,
                                                                                          const SyncBinding& binding,
                                                                                          std::string_view now) {
  // The list is read without payloads. An envelope whose judgement stands (above) is not read
  // again; every other one is read, judged and let go before the next, so at most one payload
  // is held at a time. The update changes only a row's state and time, so the list, with the
  // new states, is the list as it now stands. A row whose judgement stands is not written
  // again (an update rewrites the whole row, payload and all).
  OSTREL_TRY_ASSIGN(auto retained, remote_entity_heads_on(conn, binding));
  OSTREL_TRY_ASSIGN(auto held, held_by_reader_on(conn, binding));
  for (auto& record : retained) {
    // Only a "supported" judgement can be carried over. An envelope with another state is judged
    // on each pass, since a newer build may be able to read it.
    if (record.compatibility_state == "supported" && held.contains({record.entity_type, record.entity_id})) continue;
    // Heads come without payloads, and only an upsert needs one to be judged. Other operations are
    // judged with the payload left empty.
    if (record.operation == "upsert") {
      OSTREL_TRY_ASSIGN(record.canonical_payload_json, remote_entity_payload_on(conn, record));
    }
    auto change = record.as_change(binding.last_pulled_cursor);
    // The change has been built by now, so the record can let its payload go. Without this the
    // returned list would gather the payload of each upsert it judged.
    record.canonical_payload_json.reset();
    // An envelope that cannot be turned into a change ends the whole pass with its error; it is
    // not skipped.
    if (!change) return std::unexpected(change.error());
    OSTREL_TRY_ASSIGN(auto disposition, remote_entity_disposition(change->entity_type, change->operation,
                                                                  change->payload_schema_version, change->payload));
    if (record.compatibility_state == disposition.compatibility_state()) continue;
    OSTREL_TRY(execute(conn,
                       "UPDATE cloud_sync_remote_entity SET compatibility_state = ?5, updated_at = ?6"
                       " WHERE account_id = ?1 AND cloud_workspace_id = ?2 AND entity_type = ?3 AND entity_id = ?4",
                       {binding.account_id, binding.cloud_workspace_id, record.entity_type, record.entity_id,
                        disposition.compatibility_state(), now}));
    // The list was read before the update, so the new state is copied into the record; otherwise
    // the caller would act on the old judgement.
    record.compatibility_state = std::string(disposition.compatibility_state());
  }
  return retained;
}

}  // namespace ostrel::sync
