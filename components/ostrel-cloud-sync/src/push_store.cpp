// The push's own operations of the sync store: materialising an intent, leasing a batch,
// storing an accepted reply and holding a batch for compatibility.
#include <algorithm>

#include "ostrel/sync/canonical.hpp"
#include "ostrel/sync/push.hpp"
#include "ostrel/sync/store.hpp"
#include "store_sql.hpp"

namespace ostrel::sync {

using namespace store_sql;

// Builds the sendable form of an intent from a snapshot and saves it in the outbox row. An empty
// optional means the intent no longer fits: the snapshot disagrees with it, or the row could not
// be updated. Errors are kept for a snapshot that cannot be made canonical and for storage
// failures.
SyncResult<std::optional<OutboxEntry>> SyncRepository::materialize_outbox_entry(const OutboxEntry& intent,
                                                                                core::domain::DomainSnapshot snapshot,
                                                                                core::time::Instant now) const {
  OSTREL_TRY_ASSIGN(auto canonical, canonical_snapshot_intent(std::move(snapshot)));
  const std::string_view operation = canonical.deleted ? "delete" : "upsert";
  // Identity, kind, operation and revision must all agree before anything is written. An intent
  // for revision 4 met by a snapshot at revision 5 ends here with an empty result and an untouched
  // row.
  if (canonical.key.workspace_id != intent.local_workspace_id || canonical.key.entity_id != intent.entity_id ||
      as_str(canonical.entity_type) != intent.entity_type || operation != intent.operation ||
      canonical.revision != intent.content_revision)
    return std::optional<OutboxEntry>();
  const std::int64_t schema = payload_schema_version(canonical.entity_type);
  std::optional<std::string> payload;
  // A delete carries no payload, so the optional stays empty and the deletion time below takes its
  // place; an upsert has the reverse.
  if (!canonical.deleted) payload = std::move(canonical.canonical_payload_json);
  std::optional<std::string> deleted_at = canonical.deleted ? canonical.deleted_at : std::nullopt;
  // The WHERE clause repeats the revision and status test in the store, since the row may have
  // moved on after the intent was read. A row that is in flight or dead, or now holds another
  // revision, matches nothing.
  constexpr std::string_view kUpdate =
      "UPDATE cloud_sync_outbox SET parent_entity_id = ?4, payload_schema_version = ?5,"
      " canonical_payload_json = ?6, deleted_at = ?7, updated_at = ?8"
      " WHERE account_id = ?1 AND local_workspace_id = ?2 AND operation_id = ?3"
      " AND content_revision = ?9 AND status IN ('pending', 'uncertain')";
  // The payload's text is bound where it stands.
  const std::vector<Param> params{intent.account_id,
                                  intent.local_workspace_id,
                                  intent.operation_id,
                                  canonical.protocol_parent,
                                  i64(schema),
                                  Param::borrowed(payload),
                                  deleted_at,
                                  core::time::format_rfc3339_utc(now),
                                  i64(intent.content_revision)};
  // SQLite's json_valid copies the text it judges. A large payload, the canonical text of a
  // written value and so JSON by construction, is stored with the table's CHECKs set aside
  // for this one statement: the kind and operation are the intent's, the schema version is
  // the registry's, and the payload goes with an upsert, the deletion time with a delete.
  OSTREL_TRY_ASSIGN(auto tx, stored(db_.begin()));
  std::int64_t changed = 0;
  // A delete has no payload and so takes the checked path, as does an upsert below the threshold;
  // both run the same statement with the same parameters.
  if (payload && payload->size() >= kUncheckedPayloadBytes) {
    OSTREL_TRY_ASSIGN(changed, stored(tx.connection().execute_without_checks(kUpdate, params)));
  } else {
    OSTREL_TRY_ASSIGN(changed, stored(tx.connection().execute(kUpdate, params)));
  }
  // The commit comes before the row count is judged; when no row matched there is nothing to undo.
  OSTREL_TRY(stored(tx.commit()));
  if (changed != 1) return std::optional<OutboxEntry>();
  OutboxEntry out = intent;
  out.parent_entity_id = canonical.protocol_parent;
  out.payload_schema_version = schema;
  // The parameters only borrow this text, so it may be moved out only after the statement has run.
  out.canonical_payload_json = std::move(payload);
  out.deleted_at = std::move(deleted_at);
  return std::optional<OutboxEntry>(std::move(out));
}

// Leases the batch as a unit: each entry gets an attempt row and an outbox row carrying the same
// owner, start and expiry. The start time is taken once, so all attempts of a batch share one
// started_at, by which revive_legacy_batch_peers_on later finds the peers. An empty batch succeeds
// without taking a row.
SyncResult<void> SyncRepository::mark_in_flight(const std::vector<OutboxEntry>& batch, std::string_view lease_owner,
                                                core::time::Instant now_instant) const {
  const std::string now = core::time::format_rfc3339_utc(now_instant);
  core::time::Instant expiry = now_instant;
  expiry.seconds += push::kLeaseSeconds;
  const std::string expires = core::time::format_rfc3339_utc(expiry);
  // Every failure, a row not taken included, rolls the whole lease back.
  auto tx = db_.begin();
  if (!tx) return sync_fail(SyncError::StorageFailed);
  for (const auto& e : batch) {
    // A retried operation reuses its attempt row. The conflict branch clears the former finish
    // time and error, but leaves the entity and base_version columns as first inserted.
    auto attempt = tx->connection().execute(
        "INSERT INTO cloud_sync_attempts (account_id, cloud_workspace_id, operation_id, entity_type, entity_id,"
        " base_version, status, lease_owner, started_at, lease_expires_at)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'in_flight', ?7, ?8, ?9)"
        " ON CONFLICT (account_id, cloud_workspace_id, operation_id) DO UPDATE SET status = 'in_flight',"
        " lease_owner = excluded.lease_owner, started_at = excluded.started_at,"
        " lease_expires_at = excluded.lease_expires_at, finished_at = NULL, error_code = NULL",
        {e.account_id, e.cloud_workspace_id, e.operation_id, e.entity_type, e.entity_id, i64(e.base_version),
         lease_owner, now, expires});
    if (!attempt) return sync_fail(SyncError::StorageFailed);
    // The status test keeps a row from being leased twice: one already in flight or dead gives a
    // count of 0, which fails the batch and also undoes the attempt rows written so far.
    auto leased = tx->connection().execute(
        "UPDATE cloud_sync_outbox SET status = 'in_flight', lease_owner = ?3, lease_started_at = ?4,"
        " lease_expires_at = ?5, updated_at = ?4"
        " WHERE account_id = ?1 AND operation_id = ?2 AND status IN ('pending', 'uncertain')",
        {e.account_id, e.operation_id, lease_owner, now, expires});
    if (!leased || *leased != 1) return sync_fail(SyncError::StorageFailed);
  }
  if (!tx->commit()) return sync_fail(SyncError::StorageFailed);
  return {};
}

// Settles one accepted operation on the caller's connection, and must run inside the caller's
// transaction, as its three writes belong together. Both apply_push_results and settle_own_version
// end an accepted entry here.
SyncResult<void> SyncRepository::record_success_on(Connection& conn, const OutboxEntry& e, std::int64_t server_version,
                                                   std::string_view now) {
  // The server version never goes down: a stored 7 met by a reply of 5 stays 7. An entity in
  // conflict keeps that status and its applied reader revision, although its version and last
  // operation still advance, so a successful push does not hide an open conflict.
  OSTREL_TRY(execute(conn,
                     "INSERT INTO cloud_sync_entity_state (account_id, cloud_workspace_id, entity_type, entity_id,"
                     " server_version, last_operation_id, sync_status, applied_reader_revision, updated_at)"
                     " VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'synced', ?7, ?8)"
                     " ON CONFLICT (account_id, cloud_workspace_id, entity_type, entity_id) DO UPDATE SET"
                     " server_version = MAX(cloud_sync_entity_state.server_version, excluded.server_version),"
                     " last_operation_id = excluded.last_operation_id,"
                     " sync_status = CASE WHEN cloud_sync_entity_state.sync_status = 'conflict' THEN 'conflict'"
                     " ELSE 'synced' END,"
                     " applied_reader_revision = CASE WHEN cloud_sync_entity_state.sync_status = 'conflict'"
                     " THEN cloud_sync_entity_state.applied_reader_revision"
                     " ELSE MAX(cloud_sync_entity_state.applied_reader_revision, excluded.applied_reader_revision) END,"
                     " updated_at = excluded.updated_at",
                     {e.account_id, e.cloud_workspace_id, e.entity_type, e.entity_id, i64(server_version),
                      e.operation_id, i64(entity_registry::reader_revision_for_wire(e.entity_type)), now}));
  // The settled intent goes first, so the update that follows reaches only the other intents
  // queued for the entity.
  OSTREL_TRY(execute(conn, "DELETE FROM cloud_sync_outbox WHERE account_id = ?1 AND operation_id = ?2",
                     {e.account_id, e.operation_id}));
  // Later intents of the same entity now build on the accepted version. With a reply of 4, a
  // waiting base of 3 becomes 4, while a base of 6 stays.
  OSTREL_TRY(execute(conn,
                     "UPDATE cloud_sync_outbox SET base_version = MAX(base_version, ?5), updated_at = ?6"
                     " WHERE account_id = ?1 AND cloud_workspace_id = ?2 AND entity_type = ?3 AND entity_id = ?4",
                     {e.account_id, e.cloud_workspace_id, e.entity_type, e.entity_id, i64(server_version), now}));
  return {};
}

// Tells whether another operation tried to create the same entity (base version 0) and its outcome
// is still uncertain. The intent's own attempt is excluded, so its own retry does not count.
SyncResult<bool> SyncRepository::create_sent_unanswered(const OutboxEntry& intent) const {
  OSTREL_TRY_ASSIGN(
      auto row, stored(db_.query_one("SELECT EXISTS (SELECT 1 FROM cloud_sync_attempts WHERE account_id = ?1"
                                     " AND cloud_workspace_id = ?2 AND entity_type = ?3 AND entity_id = ?4"
                                     " AND base_version = 0 AND status = 'uncertain' AND operation_id <> ?5) AS sent",
                                     {intent.account_id, intent.cloud_workspace_id, intent.entity_type,
                                      intent.entity_id, intent.operation_id})));
  // SELECT EXISTS yields one row whether or not it finds anything, so the row is read without a
  // test.
  return stored(row->boolean("sent"));
}

// Handles a batch that was turned back because of the entry at `index`, whose entity the server
// holds at `server_version`. With `same` set that entry is settled as a no-op; otherwise it is
// queued again on the newer base. The other entries return to the queue in either case, and all of
// it commits together.
SyncResult<void> SyncRepository::settle_own_version(const std::vector<OutboxEntry>& batch, std::size_t index,
                                                    std::int64_t server_version, bool same, const SyncBinding& binding,
                                                    core::time::Instant now_instant) const {
  // Also turns away an empty batch, for which no index is valid.
  if (index >= batch.size()) return sync_fail(SyncError::InvalidData);
  const std::string now = core::time::format_rfc3339_utc(now_instant);
  OSTREL_TRY_ASSIGN(auto tx, stored(db_.begin()));
  Connection& conn = tx.connection();
  // The check uses the transaction's own connection and precedes the writes, so a failure leaves
  // the store as it was.
  OSTREL_TRY(assert_binding_generation_on(conn, binding));
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const OutboxEntry& e = batch[i];
    // With three entries, index 1 and `same` true, entry 1 is recorded as no_op and entries 0 and
    // 2 as failed with batch_rolled_back. With `same` false, entry 1 fails too, with
    // base_version_conflict.
    const bool settled = i == index && same;
    OSTREL_TRY(
        execute(conn,
                "UPDATE cloud_sync_attempts SET status = ?4, finished_at = ?5, result_server_version = ?6,"
                " error_code = ?7, lease_owner = NULL, lease_expires_at = NULL"
                " WHERE account_id = ?1 AND cloud_workspace_id = ?2 AND operation_id = ?3",
                {e.account_id, e.cloud_workspace_id, e.operation_id, settled ? "no_op" : "failed", now,
                 settled ? Param(i64(server_version)) : Param(),
                 settled ? Param() : Param(std::string(i == index ? "base_version_conflict" : "batch_rolled_back"))}));
    // record_success_on removes the outbox row, so there is nothing left to return to pending.
    if (settled) {
      OSTREL_TRY(record_success_on(conn, e, server_version, now));
      continue;
    }
    // The entry may be sent again at once, since next_attempt_at is cleared, and attempt_count is
    // not raised. Only the entry at `index` takes the server's version as its base; the others
    // keep theirs.
    OSTREL_TRY(execute(conn,
                       "UPDATE cloud_sync_outbox SET status = 'pending', next_attempt_at = NULL,"
                       " base_version = CASE WHEN ?3 THEN MAX(base_version, ?4) ELSE base_version END,"
                       " last_error = 'batch_rolled_back', lease_owner = NULL, lease_started_at = NULL,"
                       " lease_expires_at = NULL, updated_at = ?5 WHERE account_id = ?1 AND operation_id = ?2",
                       {e.account_id, e.operation_id, Param(i == index ? 1LL : 0LL), i64(server_version), now}));
    if (i == index) {
      // Remembers the server's version even though the push did not succeed. An existing row keeps
      // its sync_status, so a conflict survives; only a new row starts as synced.
      OSTREL_TRY(execute(conn,
                         "INSERT INTO cloud_sync_entity_state (account_id, cloud_workspace_id, entity_type, entity_id,"
                         " server_version, sync_status, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 'synced', ?6)"
                         " ON CONFLICT (account_id, cloud_workspace_id, entity_type, entity_id) DO UPDATE SET"
                         " server_version = MAX(cloud_sync_entity_state.server_version, excluded.server_version),"
                         " updated_at = excluded.updated_at",
                         {e.account_id, e.cloud_workspace_id, e.entity_type, e.entity_id, i64(server_version), now}));
    }
  }
  return stored(tx.commit());
}

// Stores the replies to a whole batch in one transaction. Replies are paired by operation id and
// not by position, so their order does not matter.
SyncResult<void> SyncRepository::apply_push_results(const std::vector<OutboxEntry>& batch,
                                                    const std::vector<PushResult>& results, const Clock& clock,
                                                    const SyncBinding& binding) const {
  if (results.size() != batch.size()) return sync_fail(SyncError::InvalidData);
  const std::string now = core::time::format_rfc3339_utc(clock.now());
  OSTREL_TRY_ASSIGN(auto tx, stored(db_.begin()));
  Connection& conn = tx.connection();
  OSTREL_TRY(assert_binding_generation_on(conn, binding));
  for (const auto& e : batch) {
    // Equal sizes alone do not prove a match: a batch a, b answered by a, a passes the size test
    // and fails here at b, before the commit, so the writes for a are dropped as well.
    auto result = std::find_if(results.begin(), results.end(),
                               [&](const PushResult& r) { return r.operation_id == e.operation_id; });
    if (result == results.end()) return sync_fail(SyncError::InvalidData);
    // Any status other than Applied is recorded as no_op, and both count as success for the
    // outbox.
    OSTREL_TRY(execute(conn,
                       "UPDATE cloud_sync_attempts SET status = ?4, finished_at = ?5, result_server_version = ?6,"
                       " result_cursor = ?7, lease_owner = NULL, lease_expires_at = NULL, error_code = NULL"
                       " WHERE account_id = ?1 AND cloud_workspace_id = ?2 AND operation_id = ?3",
                       {e.account_id, e.cloud_workspace_id, e.operation_id,
                        result->status == PushResultStatus::Applied ? "applied" : "no_op", now,
                        i64(result->server_version), i64(result->cursor)}));
    OSTREL_TRY(record_success_on(conn, e, result->server_version, now));
  }
  // The progress is capped at the total: 9 confirmed of 10 plus a batch of 3 gives 10. The
  // checkpoint is the last operation of the batch, or NULL for an empty one.
  OSTREL_TRY(execute(conn,
                     "UPDATE cloud_sync_workspace_bindings SET"
                     " initial_confirmed = MIN(initial_total, initial_confirmed + ?3),"
                     " initialization_checkpoint = ?4, updated_at = ?5"
                     " WHERE account_id = ?1 AND local_workspace_id = ?2",
                     {binding.account_id, binding.local_workspace_id, i64(static_cast<std::int64_t>(batch.size())),
                      batch.empty() ? Param() : Param(batch.back().operation_id), now}));
  OSTREL_TRY(stored(tx.commit()));
  return {};
}

// Puts the batch back in the queue after a compatibility failure. The entry named by
// `operation_id` carries the error and waits; without a name every entry does.
SyncResult<void> SyncRepository::mark_batch_compatibility_waiting(const std::vector<OutboxEntry>& batch,
                                                                  std::string_view error_code,
                                                                  std::optional<std::string_view> operation_id,
                                                                  core::time::Instant now_instant) const {
  // An id that is not in the batch is dropped. Otherwise no entry would be the target, and the
  // whole batch would return without a delay or an error.
  if (operation_id &&
      std::none_of(batch.begin(), batch.end(), [&](const OutboxEntry& e) { return e.operation_id == *operation_id; }))
    operation_id.reset();
  const std::string now = core::time::format_rfc3339_utc(now_instant);
  OSTREL_TRY_ASSIGN(auto tx, stored(db_.begin()));
  Connection& conn = tx.connection();
  for (const auto& e : batch) {
    const bool target = !operation_id || e.operation_id == *operation_id;
    const std::string_view code = target ? error_code : std::string_view("batch_rolled_back");
    std::optional<std::string> next;
    // The delay is computed from the count as read with the batch, before the statement below
    // raises it. Peers get no retry time.
    if (target) next = core::time::format_rfc3339_utc(retry_time(now_instant, e.attempt_count, e.operation_id));
    OSTREL_TRY(execute(conn,
                       "UPDATE cloud_sync_attempts SET status = 'failed', finished_at = ?4, error_code = ?5,"
                       " lease_owner = NULL, lease_expires_at = NULL"
                       " WHERE account_id = ?1 AND cloud_workspace_id = ?2 AND operation_id = ?3",
                       {e.account_id, e.cloud_workspace_id, e.operation_id, now, code}));
    // Every entry's attempt count rises, peers included. A peer's last_error is cleared here,
    // while its attempt row and diagnostic say batch_rolled_back.
    OSTREL_TRY(execute(conn,
                       "UPDATE cloud_sync_outbox SET status = 'pending', attempt_count = attempt_count + 1,"
                       " next_attempt_at = ?3, last_error = ?4, lease_owner = NULL, lease_started_at = NULL,"
                       " lease_expires_at = NULL, updated_at = ?5 WHERE account_id = ?1 AND operation_id = ?2",
                       {e.account_id, e.operation_id, next, target ? Param(std::string(error_code)) : Param(), now}));
    OSTREL_TRY(record_diagnostic_on(conn, e.account_id, e.cloud_workspace_id, "retryable", code, e.entity_type,
                                    e.entity_id, now));
  }
  OSTREL_TRY(stored(tx.commit()));
  return {};
}

}  // namespace ostrel::sync
