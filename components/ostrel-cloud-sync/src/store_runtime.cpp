// The store operations of sync runs and their scheduling: the generation claim, lease
// recovery, orphan reconciliation, protocol revival, failure bookkeeping, the account-wide
// binding list, retry scheduling, the account switch and the account's deactivation.
#include <algorithm>
#include <utility>

#include "ostrel/sync/adapters.hpp"
#include "ostrel/sync/canonical.hpp"
#include "ostrel/sync/store.hpp"
#include "store_sql.hpp"

namespace ostrel::sync {

using namespace store_sql;

namespace {

// A binding that may sync: enabled, not paused, owned, and its account's switch is on.
constexpr std::string_view kRunnable =
    " b.sync_enabled = 1 AND b.state <> 'paused'"
    " AND EXISTS (SELECT 1 FROM cloud_sync_account_settings s WHERE s.account_id = b.account_id"
    " AND s.sync_enabled = 1) AND ";

}  // namespace

// Stamps the run's generation on the binding in one guarded statement. The same WHERE clause tests
// that the binding may run, so a missing, disabled, paused or unowned binding, or an account whose
// switch is off, changes zero rows and comes back as NotFound. Later writes such as record_error
// compare with this value, so it has to be stored before a run reads its binding.
SyncResult<void> SyncRepository::claim_generation(std::string_view account_id, std::string_view local_workspace_id,
                                                  std::uint64_t generation, core::time::Instant now) const {
  // kRunnable begins with a space and ends in " AND ", so the text before it stops at a bare AND
  // and kOwned follows directly.
  OSTREL_TRY_ASSIGN(auto changed,
                    stored(db_.execute(sql({"UPDATE cloud_sync_workspace_bindings AS b SET generation = ?3,"
                                            " updated_at = ?4 WHERE b.account_id = ?1 AND b.local_workspace_id = ?2"
                                            " AND",
                                            kRunnable, kOwned}),
                                       {account_id, local_workspace_id, generation_param(generation),
                                        core::time::format_rfc3339_utc(now)})));
  if (changed == 0) return sync_fail(SyncError::NotFound);
  return {};
}

// Releases the account's leases whose time is up. The attempt becomes 'uncertain', while its
// outbox row returns to 'pending' and is due at once. The limit is inclusive: a lease that expires
// exactly at `now` is released. Rows in flight without an expiry are left alone.
SyncResult<void> SyncRepository::recover_expired_leases(std::string_view account_id, core::time::Instant now) const {
  const std::string at = core::time::format_rfc3339_utc(now);
  // Attempts and outbox rows change in one transaction, so no reader finds an attempt released
  // while its outbox row is still in flight.
  OSTREL_TRY_ASSIGN(auto tx, stored(db_.begin()));
  Connection& conn = tx.connection();
  OSTREL_TRY(execute(conn,
                     "UPDATE cloud_sync_attempts SET status = 'uncertain', lease_owner = NULL,"
                     " lease_expires_at = NULL, error_code = 'lease_expired'"
                     " WHERE account_id = ?1 AND status = 'in_flight' AND lease_expires_at IS NOT NULL"
                     " AND lease_expires_at <= ?2",
                     {account_id, at}));
  OSTREL_TRY(execute(conn,
                     "UPDATE cloud_sync_outbox SET status = 'pending', lease_owner = NULL, lease_started_at = NULL,"
                     " lease_expires_at = NULL, next_attempt_at = ?2, last_error = 'lease_expired', updated_at = ?2"
                     " WHERE account_id = ?1 AND status = 'in_flight' AND lease_expires_at IS NOT NULL"
                     " AND lease_expires_at <= ?2",
                     {account_id, at}));
  OSTREL_TRY(stored(tx.commit()));
  return {};
}

// Releases leases held by another owner without waiting for them to expire. The owner must differ
// from `lease_owner` and the lease must have begun strictly before `started`. With a start at
// 12:00:00, a foreign lease taken at 11:59:58 is released and one taken at 12:00:00 or later
// stays. Leases of the caller itself are handled only by recover_expired_leases.
SyncResult<void> SyncRepository::recover_abandoned_leases(std::string_view account_id, std::string_view lease_owner,
                                                          core::time::Instant started, core::time::Instant now) const {
  const std::string at = core::time::format_rfc3339_utc(now);
  const std::string before = core::time::format_rfc3339_utc(started);
  OSTREL_TRY_ASSIGN(auto tx, stored(db_.begin()));
  Connection& conn = tx.connection();
  OSTREL_TRY(execute(conn,
                     "UPDATE cloud_sync_attempts SET status = 'uncertain', lease_owner = NULL,"
                     " lease_expires_at = NULL, error_code = 'lease_expired'"
                     " WHERE account_id = ?1 AND status = 'in_flight' AND lease_owner IS NOT NULL"
                     " AND lease_owner <> ?2 AND started_at < ?3",
                     {account_id, lease_owner, before}));
  // The lease start is called lease_started_at here and started_at in the attempts table. ?3 is
  // the cut-off and ?4 the current time, which makes the released row due now.
  OSTREL_TRY(execute(conn,
                     "UPDATE cloud_sync_outbox SET status = 'pending', lease_owner = NULL, lease_started_at = NULL,"
                     " lease_expires_at = NULL, next_attempt_at = ?4, last_error = 'lease_expired', updated_at = ?4"
                     " WHERE account_id = ?1 AND status = 'in_flight' AND lease_owner IS NOT NULL"
                     " AND lease_owner <> ?2 AND lease_started_at < ?3",
                     {account_id, lease_owner, before, at}));
  OSTREL_TRY(stored(tx.commit()));
  return {};
}

// Queues an upsert for each live local entity that the sync tables have no record of. Lookup,
// snapshot and enqueue use one transaction, so the set of entities and the rows queued for them
// agree. Running it again queues nothing twice, because an entity queued before is found in the
// outbox.
SyncResult<void> SyncRepository::reconcile_missing_local_sync_state(const SyncEntityAdapters& adapters,
                                                                    const IdGenerator& ids, const Clock& clock,
                                                                    const SyncBinding& binding) const {
  const core::time::Instant now = clock.now();
  OSTREL_TRY_ASSIGN(auto tx, stored(db_.begin()));
  Connection& conn = tx.connection();

  OSTREL_TRY_ASSIGN(auto owner, resolve_cloud_sync_owner_on(conn, binding.local_workspace_id));
  // A workspace with no owner row breaks an invariant and is an error, but one that now belongs to
  // another account or cloud workspace is simply not this binding's work and ends in success.
  if (!owner) return sync_fail(SyncError::WorkspaceOwnershipInvariant);
  if (owner->account_id != binding.account_id || owner->cloud_workspace_id != binding.cloud_workspace_id) return {};
  // Checked on the transaction's own connection, so a binding whose generation has moved on since
  // the caller read it cannot queue rows.
  OSTREL_TRY(assert_binding_generation_on(conn, binding));

  OSTREL_TRY_ASSIGN(auto keys, entity_registry::live_syncable_entity_keys_on(conn, binding.local_workspace_id));
  core::sqlite::StatementCache statements(conn, true);
  for (const auto& key : keys) {
    const SyncEntityType type = from_domain(key.entity_type);
    const std::vector<Param> identity{binding.account_id, binding.cloud_workspace_id, as_str(type), key.entity_id};
    // An entity counts as known with either a state row or an outbox row, whatever the status of
    // the latter. One whose intent is 'dead' is therefore not queued a second time here.
    OSTREL_TRY_ASSIGN(
        auto known,
        stored(statements.query_one(
            "SELECT EXISTS (SELECT 1 FROM cloud_sync_entity_state WHERE account_id = ?1 AND cloud_workspace_id = ?2"
            " AND entity_type = ?3 AND entity_id = ?4) OR EXISTS (SELECT 1 FROM cloud_sync_outbox"
            " WHERE account_id = ?1 AND cloud_workspace_id = ?2 AND entity_type = ?3 AND entity_id = ?4) AS known",
            identity)));
    // A SELECT of bare EXISTS terms yields exactly one row, so an empty result can only mean that
    // storage misbehaved.
    if (!known) return sync_fail(SyncError::StorageFailed);
    OSTREL_TRY_ASSIGN(auto is_known, stored(known->boolean("known")));
    if (is_known) continue;

    OSTREL_TRY_ASSIGN(auto snapshot, adapters.read_snapshot_on(conn, key));
    // A key without a snapshot, or with a snapshot marked deleted, is passed over: this pass
    // queues upserts only.
    if (!snapshot) continue;
    OSTREL_TRY_ASSIGN(auto intent, canonical_snapshot_intent(std::move(*snapshot)));
    if (intent.deleted) continue;
    // The snapshot must describe the very entity that was asked for. A mismatch in workspace, type
    // or id ends the whole pass before the commit, instead of queueing a payload under the wrong
    // identity.
    if (intent.key.workspace_id != binding.local_workspace_id || intent.entity_type != type ||
        intent.key.entity_id != key.entity_id)
      return sync_fail(SyncError::InvalidData);

    // Every queued entity gets an operation id of its own. `deleted_at` stays empty because the
    // operation is an upsert.
    OutboxIntent queued{.operation_id = ids.next_id(),
                        .parent_entity_id = intent.protocol_parent,
                        .operation = SyncOperation::Upsert,
                        .canonical_payload_json = std::move(intent.canonical_payload_json),
                        .deleted_at = std::nullopt};
    // The base version is the entity's known server version, or 0.
    OSTREL_TRY(enqueue_intent_on(statements, binding.account_id, binding.local_workspace_id, binding.cloud_workspace_id,
                                 type, intent.key.entity_id, queued, intent.revision, now));
  }
  // The commit comes after the loop, so the pass is all or nothing: if the third of three entities
  // fails, the rows of the first two are not committed either.
  OSTREL_TRY(stored(tx.commit()));
  return {};
}

// Puts intents that died of 'protocol_version_unsupported' back in the queue, then works out the
// state of each binding they belong to. Intents that died of another error stay dead, as do those
// whose workspace is no longer owned by the same account and cloud workspace.
SyncResult<void> SyncRepository::revive_protocol_dead_letters(std::string_view account_id,
                                                              core::time::Instant now) const {
  const std::string at = core::time::format_rfc3339_utc(now);
  OSTREL_TRY_ASSIGN(auto tx, stored(db_.begin()));
  Connection& conn = tx.connection();
  // The retry count starts from zero and next_attempt_at is cleared. Without a time, these rows
  // are invisible to next_scheduled_retry and defer_due_retries, which both require one. RETURNING
  // reports the workspaces touched, so no second query has to find them.
  OSTREL_TRY_ASSIGN(
      auto rows, stored(conn.query(
                     "UPDATE cloud_sync_outbox AS x SET status = 'pending', attempt_count = 0,"
                     " next_attempt_at = NULL, lease_owner = NULL, lease_started_at = NULL, lease_expires_at = NULL,"
                     " last_error = NULL, updated_at = ?2"
                     " WHERE x.account_id = ?1 AND x.status = 'dead' AND x.last_error = 'protocol_version_unsupported'"
                     " AND EXISTS (SELECT 1 FROM cloud_sync_workspace_ownership o"
                     " WHERE o.local_workspace_id = x.local_workspace_id AND o.account_id = x.account_id"
                     " AND o.cloud_workspace_id = x.cloud_workspace_id)"
                     " RETURNING local_workspace_id",
                     {account_id, at})));
  std::vector<std::string> workspaces;
  workspaces.reserve(rows.size());
  for (const auto& row : rows) {
    OSTREL_TRY_ASSIGN(auto id, stored(row.text("local_workspace_id")));
    workspaces.push_back(std::move(id));
  }
  // RETURNING gives one row per intent, so a workspace appears as often as it had intents revived.
  // std::unique drops only neighbouring duplicates, hence the sort: b, a, b becomes a, b, b and
  // then a, b.
  std::sort(workspaces.begin(), workspaces.end());
  workspaces.erase(std::unique(workspaces.begin(), workspaces.end()), workspaces.end());

  // Evaluated after the update above in the same transaction, so it sees only the intents that
  // stayed dead.
  constexpr std::string_view kDeadLeft = "EXISTS (SELECT 1 FROM cloud_sync_outbox d WHERE d.account_id = b.account_id"
                                         " AND d.local_workspace_id = b.local_workspace_id AND d.status = 'dead')";
  // The first matching case wins: paused, conflict, error while dead intents remain, then the
  // upload progress. With nothing dead, 3 of 10 confirmed gives 'uploading' and 10 of 10 gives
  // 'reconciling'. last_error survives only while a dead intent remains, even for a paused or
  // conflicting binding.
  const std::string recompute =
      sql({"UPDATE cloud_sync_workspace_bindings AS b SET updated_at = ?3,"
           " state = CASE WHEN b.state = 'paused' THEN 'paused'"
           " WHEN EXISTS (SELECT 1 FROM cloud_sync_entity_state e WHERE e.account_id = b.account_id"
           " AND e.cloud_workspace_id = b.cloud_workspace_id AND e.sync_status = 'conflict') THEN 'conflict'"
           " WHEN ",
           kDeadLeft,
           " THEN 'error'"
           " WHEN b.initial_confirmed < b.initial_total THEN 'uploading' ELSE 'reconciling' END,"
           " last_error = CASE WHEN ",
           kDeadLeft,
           " THEN b.last_error ELSE NULL END"
           " WHERE b.account_id = ?1 AND b.local_workspace_id = ?2 AND ",
           kOwned});
  for (const auto& workspace : workspaces) OSTREL_TRY(execute(conn, recompute, {account_id, workspace, at}));
  OSTREL_TRY(stored(tx.commit()));
  return {};
}

// Records a failed run on its binding and counts it. The generation in the WHERE clause ties the
// failure to the run that had it: once the binding has a newer generation, nothing matches and the
// call still succeeds. A binding in 'conflict' keeps that state but takes the new error text and
// the higher count.
SyncResult<void> SyncRepository::record_error(std::string_view error, std::string_view account_id,
                                              std::string_view local_workspace_id, std::uint64_t generation,
                                              core::time::Instant now) const {
  OSTREL_TRY(stored(db_.execute(
      sql({"UPDATE cloud_sync_workspace_bindings AS b SET"
           " state = CASE WHEN b.state = 'conflict' THEN 'conflict' ELSE 'error' END, last_error = ?1,"
           " consecutive_failure_count = b.consecutive_failure_count + 1, updated_at = ?5"
           " WHERE b.account_id = ?2 AND b.local_workspace_id = ?3 AND b.generation = ?4 AND ",
           kOwned}),
      {error, account_id, local_workspace_id, generation_param(generation), core::time::format_rfc3339_utc(now)})));
  return {};
}

// Lists the account's bindings under the same conditions as claim_generation, so a binding
// returned here can be claimed unless it changes in between. The workspace id breaks ties in
// creation time and keeps the order stable.
SyncResult<std::vector<SyncBinding>> SyncRepository::enabled_bindings(std::string_view account_id) const {
  OSTREL_TRY_ASSIGN(auto rows,
                    stored(db_.query(sql({"SELECT ", columns_of<SyncBinding>(),
                                          " FROM cloud_sync_workspace_bindings AS b"
                                          " WHERE b.account_id = ?1 AND",
                                          kRunnable, kOwned, " ORDER BY b.created_at, b.local_workspace_id"}),
                                     {account_id})));
  return stored(core::sqlite::from_rows<SyncBinding>(rows));
}

// Finds the workspace of the active account whose retry comes first. Rows without next_attempt_at
// do not take part. If workspace a has retries at 12:05 and 12:01 and workspace b has one at
// 12:03, the answer is a at 12:01. With no active account the join is empty and so is the result.
SyncResult<std::optional<ScheduledRetry>> SyncRepository::next_scheduled_retry() const {
  // The generation is the one of the runtime context, not of the binding, so it tells which
  // activation of the account the retry belongs to.
  OSTREL_TRY_ASSIGN(
      auto row,
      stored(db_.query_one(
          sql({"SELECT x.account_id, x.local_workspace_id, rc.generation, MIN(x.next_attempt_at) AS next_attempt_at"
               " FROM cloud_sync_outbox x"
               " JOIN cloud_sync_runtime_context rc ON rc.singleton = 1 AND rc.active_account_id = x.account_id"
               " JOIN cloud_sync_workspace_bindings b ON b.account_id = x.account_id"
               " AND b.local_workspace_id = x.local_workspace_id AND b.cloud_workspace_id = x.cloud_workspace_id"
               " WHERE x.status IN ('pending', 'uncertain') AND x.next_attempt_at IS NOT NULL AND",
               kRunnable, kOwned,
               " GROUP BY x.account_id, x.local_workspace_id, rc.generation"
               " ORDER BY MIN(x.next_attempt_at), x.local_workspace_id LIMIT 1"}))));
  if (!row) return std::optional<ScheduledRetry>();
  ScheduledRetry out;
  OSTREL_TRY_ASSIGN(out.account_id, stored(row->text("account_id")));
  OSTREL_TRY_ASSIGN(out.local_workspace_id, stored(row->text("local_workspace_id")));
  OSTREL_TRY_ASSIGN(out.generation, stored(row->i64("generation")));
  OSTREL_TRY_ASSIGN(out.next_attempt_at, stored(row->text("next_attempt_at")));
  return std::optional<ScheduledRetry>(std::move(out));
}

// Moves the workspace's overdue retries to 30 seconds from now. Left as they are,
// next_scheduled_retry would keep returning the same past time. At 12:00:00 a row due at 11:59:50
// moves to 12:00:30, while one due at 12:00:10 keeps its time.
SyncResult<void> SyncRepository::defer_due_retries(std::string_view account_id, std::string_view local_workspace_id,
                                                   core::time::Instant now) const {
  const core::time::Instant later{now.seconds + 30, now.nanos};
  const std::string at = core::time::format_rfc3339_utc(now);
  OSTREL_TRY(stored(db_.execute("UPDATE cloud_sync_outbox SET next_attempt_at = ?3, updated_at = ?4"
                                " WHERE account_id = ?1 AND local_workspace_id = ?2"
                                " AND status IN ('pending', 'uncertain') AND next_attempt_at IS NOT NULL"
                                " AND next_attempt_at <= ?4",
                                {account_id, local_workspace_id, core::time::format_rfc3339_utc(later), at})));
  return {};
}

// Stores the account's switch and raises the generation of its enabled, owned bindings in one
// transaction. Runs begun under the old generation then no longer match in the writes that compare
// it. This happens in both directions, and also when the switch already had the value.
SyncResult<void> SyncRepository::set_global_sync_enabled(std::string_view account_id, bool enabled,
                                                         core::time::Instant now) const {
  const std::string at = core::time::format_rfc3339_utc(now);
  OSTREL_TRY_ASSIGN(auto tx, stored(db_.begin()));
  Connection& conn = tx.connection();
  OSTREL_TRY(
      execute(conn,
              "INSERT INTO cloud_sync_account_settings (account_id, sync_enabled, updated_at) VALUES (?1, ?2, ?3)"
              " ON CONFLICT (account_id) DO UPDATE SET sync_enabled = excluded.sync_enabled,"
              " updated_at = excluded.updated_at",
              {account_id, i64(enabled ? 1 : 0), at}));
  // kRunnable would not do here: it tests the switch written just above, so turning sync off would
  // match no binding and leave every generation unchanged.
  OSTREL_TRY(execute(conn,
                     sql({"UPDATE cloud_sync_workspace_bindings AS b SET generation = b.generation + 1, updated_at = ?2"
                          " WHERE b.account_id = ?1 AND b.sync_enabled = 1 AND ",
                          kOwned}),
                     {account_id, at}));
  OSTREL_TRY(stored(tx.commit()));
  return {};
}

// Pauses the active account's running bindings, remembers the state each was in, and clears the
// active account. The order matters, because kActiveBinding depends on values that the later
// statements overwrite. With no active account it matches no binding, and only the context's
// generation and time change.
SyncResult<void> SyncRepository::deactivate_active_account(core::time::Instant now) const {
  const std::string at = core::time::format_rfc3339_utc(now);
  // Names the table in full instead of using the alias `b`, since it completes both a SELECT and
  // an UPDATE that have no alias. That is also why kOwned is not used here.
  constexpr std::string_view kActiveBinding =
      " WHERE account_id = ("
      " SELECT active_account_id FROM cloud_sync_runtime_context WHERE singleton = 1"
      " ) AND sync_enabled = 1 AND state <> 'paused'"
      " AND EXISTS ("
      " SELECT 1 FROM cloud_sync_workspace_ownership AS owner"
      " WHERE owner.local_workspace_id = cloud_sync_workspace_bindings.local_workspace_id"
      " AND owner.account_id = cloud_sync_workspace_bindings.account_id"
      " AND owner.cloud_workspace_id = cloud_sync_workspace_bindings.cloud_workspace_id)";
  OSTREL_TRY_ASSIGN(auto tx, stored(db_.begin()));
  Connection& conn = tx.connection();
  // Must run before the update below, which sets the state to 'paused' and would leave nothing to
  // select or remember. An existing row gets the new previous_state but keeps its created_at.
  // SQLite needs the WHERE clause of the SELECT to parse the ON CONFLICT after it.
  OSTREL_TRY(execute(conn,
                     sql({"INSERT INTO cloud_sync_account_binding_pause_reasons ("
                          " account_id, local_workspace_id, previous_state, created_at, updated_at)"
                          " SELECT account_id, local_workspace_id, state, ?1, ?1"
                          " FROM cloud_sync_workspace_bindings",
                          kActiveBinding,
                          " ON CONFLICT(account_id, local_workspace_id) DO UPDATE SET"
                          " previous_state = excluded.previous_state,"
                          " updated_at = excluded.updated_at"}),
                     {at}));
  OSTREL_TRY(execute(conn,
                     sql({"UPDATE cloud_sync_workspace_bindings"
                          " SET sync_enabled = 0, state = 'paused', generation = generation + 1, updated_at = ?1",
                          kActiveBinding}),
                     {at}));
  // Comes last because both statements above look up the account through active_account_id.
  OSTREL_TRY(execute(conn,
                     "UPDATE cloud_sync_runtime_context SET active_account_id = NULL, generation = generation + 1,"
                     " updated_at = ?1 WHERE singleton = 1",
                     {at}));
  OSTREL_TRY(stored(tx.commit()));
  return {};
}

}  // namespace ostrel::sync
