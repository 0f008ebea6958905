// The change outbox of the sync store: enqueue, due selection, push bookkeeping, and the
// diagnostics log the bookkeeping writes to.
#include <algorithm>

#include "ostrel/sync/store.hpp"
#include "store_sql.hpp"

namespace ostrel::sync {

using namespace store_sql;

namespace {

// Adds a non-negative number of milliseconds. A negative amount could take nanos below zero, and
// the cast back to unsigned 32 bits would wrap to a huge value.
core::time::Instant add_millis(core::time::Instant t, std::int64_t millis) {
  // The sum is held in 64 bits because two sub-second parts can come close to two seconds, and
  // that must carry into seconds. For 5.7 s plus 1,500 ms, nanos is 700,000,000 + 500,000,000 =
  // 1,200,000,000; seconds grow by 1 + 1 to 7 and 200,000,000 nanoseconds remain.
  std::int64_t nanos = static_cast<std::int64_t>(t.nanos) + (millis % 1000) * 1'000'000;
  t.seconds += millis / 1000 + nanos / 1'000'000'000;
  t.nanos = static_cast<std::uint32_t>(nanos % 1'000'000'000);
  return t;
}

// The due selection. ?1 account, ?2 cloud workspace, ?3 now, ?4 limit. What holds intents
// back is gathered once into small materialised sets (keys, parents, ids below deleted
// containers) that each candidate probes by index. The folder walks use UNION over finite
// (root, folder, workspace) rows, so cyclic parent links end.
constexpr std::string_view kDueSql = R"sql(
WITH RECURSIVE
owned(ws) AS MATERIALIZED (
  SELECT o.local_workspace_id FROM cloud_sync_workspace_ownership o
  WHERE o.account_id = ?1 AND o.cloud_workspace_id = ?2),
candidate AS MATERIALIZED (
  SELECT x.* FROM cloud_sync_outbox x
  WHERE x.account_id = ?1 AND x.cloud_workspace_id = ?2 AND x.status IN ('pending', 'uncertain')
    AND (x.next_attempt_at IS NULL OR x.next_attempt_at <= ?3)
    AND x.local_workspace_id IN (SELECT ws FROM owned)),
conflict AS MATERIALIZED (
  SELECT s.entity_type, s.entity_id, s.conflict_remote_operation FROM cloud_sync_entity_state s
  WHERE s.account_id = ?1 AND s.cloud_workspace_id = ?2 AND s.sync_status = 'conflict'),
conflict_tree(root, id, ws) AS MATERIALIZED (
  SELECT f.id, f.id, f.workspace_id FROM api_collection_folders f
  JOIN conflict c ON c.entity_type = 'apiFolder' AND c.conflict_remote_operation = 'delete' AND c.entity_id = f.id
  UNION
  SELECT t.root, f.id, t.ws FROM conflict_tree t
  JOIN api_collection_folders f ON f.parent_folder_id = t.id AND f.workspace_id = t.ws),
-- Folders, requests and steps below a remote delete, by id in their workspace.
conflict_below(id, ws) AS MATERIALIZED (
  SELECT f.id, f.workspace_id FROM conflict c
  JOIN api_collection_folders f ON f.workspace_id IN (SELECT ws FROM owned) AND f.collection_id = c.entity_id
  WHERE c.entity_type = 'apiCollection' AND c.conflict_remote_operation = 'delete'
  UNION ALL
  SELECT r.id, r.workspace_id FROM conflict c
  JOIN api_requests r ON r.workspace_id IN (SELECT ws FROM owned) AND r.collection_id = c.entity_id
  WHERE c.entity_type = 'apiCollection' AND c.conflict_remote_operation = 'delete'
  UNION ALL
  SELECT t.id, t.ws FROM conflict_tree t
  UNION ALL
  SELECT r.id, t.ws FROM conflict_tree t JOIN api_requests r ON r.parent_folder_id = t.id),
dead AS MATERIALIZED (
  SELECT d.entity_type, d.entity_id, d.local_workspace_id FROM cloud_sync_outbox d
  WHERE d.account_id = ?1 AND d.cloud_workspace_id = ?2 AND d.status = 'dead'),
dead_tree(root, id, ws) AS MATERIALIZED (
  SELECT d.entity_id, d.entity_id, d.local_workspace_id FROM dead d WHERE d.entity_type = 'apiFolder'
  UNION
  SELECT t.root, f.id, t.ws FROM dead_tree t
  JOIN api_collection_folders f ON f.parent_folder_id = t.id AND f.workspace_id = t.ws),
-- Kinds held back by their parent id (in any workspace when ws is NULL).
blocked_parent(entity_type, parent, ws) AS MATERIALIZED (
  SELECT 'sshTaskStep', c.entity_id, NULL FROM conflict c
  WHERE c.entity_type = 'sshTask' AND c.conflict_remote_operation = 'delete'
  UNION ALL
  SELECT CASE d.entity_type WHEN 'workspaceEnvironment' THEN 'workspaceEnvironmentVariable' ELSE 'sshTaskStep' END,
    d.entity_id, NULL FROM dead d WHERE d.entity_type IN ('workspaceEnvironment', 'sshTask')
  UNION ALL
  SELECT k.kind, d.entity_id, NULL FROM dead d JOIN (SELECT 'apiFolder' AS kind UNION ALL SELECT 'apiRequest') k
  WHERE d.entity_type IN ('apiCollection', 'apiFolder')
  UNION ALL
  SELECT 'apiRequest', t.id, t.ws FROM dead_tree t),
-- Folders and requests held back by their own id in their workspace.
blocked_key(entity_type, entity_id, ws) AS MATERIALIZED (
  SELECT 'apiFolder', f.id, f.workspace_id FROM dead d
  JOIN api_collection_folders f ON f.workspace_id IN (SELECT ws FROM owned) AND f.collection_id = d.entity_id
  WHERE d.entity_type = 'apiCollection'
  UNION ALL
  SELECT 'apiRequest', r.id, r.workspace_id FROM dead d
  JOIN api_requests r ON r.workspace_id IN (SELECT ws FROM owned) AND r.collection_id = d.entity_id
  WHERE d.entity_type = 'apiCollection'
  UNION ALL
  SELECT 'apiFolder', t.id, t.ws FROM dead_tree t),
folder_depth(id, depth) AS MATERIALIZED (
  SELECT f.id, 0 FROM api_collection_folders f WHERE f.parent_folder_id IS NULL
    AND EXISTS (SELECT 1 FROM candidate WHERE entity_type = 'apiFolder')
  UNION
  SELECT f.id, d.depth + 1 FROM folder_depth d JOIN api_collection_folders f ON f.parent_folder_id = d.id)
SELECT x.account_id, x.operation_id, x.local_workspace_id, x.cloud_workspace_id, x.entity_type, x.entity_id,
  x.parent_entity_id, x.operation, x.base_version, x.payload_schema_version, x.canonical_payload_json,
  x.deleted_at, x.content_revision, x.status, x.attempt_count, x.last_error
FROM candidate x
WHERE NOT EXISTS (SELECT 1 FROM conflict c WHERE c.entity_type = x.entity_type AND c.entity_id = x.entity_id)
  AND NOT (x.entity_type IN ('apiFolder', 'apiRequest', 'sshTaskStep')
           AND EXISTS (SELECT 1 FROM conflict_below b WHERE b.id = x.entity_id AND b.ws = x.local_workspace_id))
  AND NOT EXISTS (SELECT 1 FROM blocked_parent p WHERE p.entity_type = x.entity_type
                  AND p.parent = x.parent_entity_id AND (p.ws IS NULL OR p.ws = x.local_workspace_id))
  AND NOT EXISTS (SELECT 1 FROM blocked_key k WHERE k.entity_type = x.entity_type AND k.entity_id = x.entity_id
                  AND k.ws = x.local_workspace_id)
  AND NOT (x.entity_type <> 'workspace' AND EXISTS (SELECT 1 FROM dead d WHERE d.entity_type = 'workspace'))
ORDER BY
  (CASE WHEN x.operation = 'upsert' THEN 0 ELSE 1 END) * 3
    + (CASE WHEN x.operation = 'upsert' THEN 1 ELSE -1 END) * (CASE x.entity_type WHEN 'workspace' THEN 0
         WHEN 'workspaceEnvironmentVariable' THEN 2 WHEN 'apiFolder' THEN 2 WHEN 'sshTaskStep' THEN 2
         WHEN 'apiRequest' THEN 3 ELSE 1 END),
  CASE WHEN x.entity_type <> 'apiFolder' THEN 0
    ELSE (CASE WHEN x.operation = 'upsert' THEN 1 ELSE -1 END)
      * COALESCE((SELECT MAX(d.depth) FROM folder_depth d WHERE d.id = x.entity_id), 0) END,
  x.created_at, x.entity_id
LIMIT ?4)sql";

// The attempt row of one entry after a failed send.
SyncResult<void> fail_attempt(Connection& conn, const OutboxEntry& e, std::string_view error_code,
                              std::string_view now) {
  // The attempt is found by operation id and closed with finished_at. When no such attempt exists
  // the UPDATE changes no row and this still succeeds, so the intent's own bookkeeping goes on.
  OSTREL_TRY(execute(conn,
                     "UPDATE cloud_sync_attempts SET status = 'failed', finished_at = ?4, error_code = ?5,"
                     " lease_owner = NULL, lease_expires_at = NULL"
                     " WHERE account_id = ?1 AND cloud_workspace_id = ?2 AND operation_id = ?3",
                     {e.account_id, e.cloud_workspace_id, e.operation_id, now, error_code}));
  return {};
}

// Status, attempt increment, schedule and error of one intent; the lease is dropped.
SyncResult<void> set_intent(Connection& conn, const OutboxEntry& e, std::string_view status, int attempt_increment,
                            const std::optional<std::string>& next_attempt_at,
                            const std::optional<std::string>& last_error, std::string_view now) {
  // The row is matched by operation_id, not by entity. enqueue_intent_on puts the new intent's
  // operation_id on the same row, so the result of an older send matches nothing and cannot mark
  // newer content dead or delayed. attempt_increment is added to the stored count, not to the copy
  // in e.
  OSTREL_TRY(execute(conn,
                     "UPDATE cloud_sync_outbox SET status = ?3, attempt_count = attempt_count + ?4,"
                     " next_attempt_at = ?5, last_error = ?6, lease_owner = NULL, lease_started_at = NULL,"
                     " lease_expires_at = NULL, updated_at = ?7 WHERE account_id = ?1 AND operation_id = ?2",
                     {e.account_id, e.operation_id, status, attempt_increment, next_attempt_at, last_error, now}));
  return {};
}

// The owned binding's dead intents with the entity's display name, oldest first.
const std::string& dead_letters_query() {
  // Built once on first use, since the entity name expression has to be joined in at run time. The
  // join to the ownership row requires the same cloud and local workspace, so dead intents queued
  // for another cloud workspace than the one now bound are left out.
  static const std::string sql = std::string("SELECT x.operation_id, x.entity_type, x.entity_id, ") +
                                 std::string(kOutboxEntityNameSql) + R"sql( AS entity_name,
  COALESCE(x.last_error, 'cloud_sync_permanent_failure') AS error_code
FROM cloud_sync_workspace_ownership o
JOIN cloud_sync_outbox x ON x.account_id = o.account_id AND x.cloud_workspace_id = o.cloud_workspace_id
  AND x.status = 'dead' AND x.local_workspace_id = o.local_workspace_id
WHERE o.local_workspace_id = ?2 AND o.account_id = ?1
ORDER BY x.created_at, x.entity_type, x.entity_id)sql";
  return sql;
}

}  // namespace

// Besides the schedule, the query holds back an entity that is itself in conflict, and whatever
// depends on a container that is dead or remotely deleted. Say folder F1 is dead, F2 lies in F1
// and request R is queued with parent F2: dead_tree walks from F1 to F2, blocked_key stops F2, and
// blocked_parent stops R. A dead workspace intent stops every intent of that cloud workspace
// except those of type workspace.
std::string_view detail::due_outbox_sql() noexcept { return kDueSql; }
// The view stays valid after the call because it points into the function-local static string,
// which lives until the program ends.
std::string_view detail::dead_letters_sql() noexcept { return dead_letters_query(); }

// A spread of 0 to 999 ms taken from the operation id alone, so the same operation gets the same
// jitter each time, while different operations that fail together tend to come due at different
// moments. An empty id gives 0.
std::int64_t retry_jitter_millis(std::string_view operation_id) noexcept {
  std::uint64_t h = 0;
  // Reading bytes as unsigned char keeps values above 127 positive on every platform, and the
  // unsigned 64-bit overflow on long ids wraps in a defined way. For "ab" this is 97 * 31 + 98 =
  // 3105, hence a jitter of 105 ms.
  for (unsigned char byte : operation_id) h = h * 31 + byte;
  return static_cast<std::int64_t>(h % 1000);
}

// Exponential backoff from the attempt count as it stood before the current failure is added. A
// first failure (count 0) waits 1 s plus jitter; count 3 waits 8 s plus jitter, which for
// operation id "ab" is 8,105 ms.
core::time::Instant retry_time(core::time::Instant now, std::int64_t attempt_count, std::string_view operation_id) {
  // The clamp caps the wait at 256 s plus jitter and also keeps the shift below defined for
  // negative or very large counts.
  const std::int64_t k = std::clamp<std::int64_t>(attempt_count, 0, 8);
  return add_millis(now, (std::int64_t{1} << k) * 1000 + retry_jitter_millis(operation_id));
}

// Convenience form for a single intent: the statement cache lives just for this call. Code that
// queues many intents can hold one cache and use the overload below.
SyncResult<void> SyncRepository::enqueue_intent_on(Connection& conn, std::string_view account_id,
                                                   std::string_view local_workspace_id,
                                                   std::string_view cloud_workspace_id, SyncEntityType type,
                                                   std::string_view entity_id, const OutboxIntent& intent,
                                                   std::int64_t content_revision, core::time::Instant now) {
  core::sqlite::StatementCache statements(conn);
  return enqueue_intent_on(statements, account_id, local_workspace_id, cloud_workspace_id, type, entity_id, intent,
                           content_revision, now);
}

// Keeps one row per account, cloud workspace, entity type and entity, so a later change replaces
// the queued one instead of lining up behind it. The content revision decides: with revision 12
// stored, an intent with 12 or 13 takes over the row, while one with 11 leaves it untouched.
SyncResult<void> SyncRepository::enqueue_intent_on(core::sqlite::StatementCache& statements,
                                                   std::string_view account_id, std::string_view local_workspace_id,
                                                   std::string_view cloud_workspace_id, SyncEntityType type,
                                                   std::string_view entity_id, const OutboxIntent& intent,
                                                   std::int64_t content_revision, core::time::Instant now_instant) {
  // One timestamp serves both created_at and updated_at of a new row. A replaced row keeps its
  // created_at, and so its place among intents of equal rank in the due order. It also returns to
  // pending with no attempts, schedule, lease or error, even if it was dead or in flight. Its base
  // version never goes down: with 7 in the row and 5 in the entity state, 7 stays.
  const std::string now = core::time::format_rfc3339_utc(now_instant);
  // The base version is the entity's known server version (0 when it has none).
  OSTREL_TRY(stored(statements.execute(
      "INSERT INTO cloud_sync_outbox (account_id, local_workspace_id, cloud_workspace_id, entity_type, entity_id,"
      " operation_id, parent_entity_id, operation, base_version, payload_schema_version, canonical_payload_json,"
      " deleted_at, content_revision, status, created_at, updated_at)"
      " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8,"
      " COALESCE((SELECT server_version FROM cloud_sync_entity_state WHERE account_id = ?1"
      " AND cloud_workspace_id = ?3 AND entity_type = ?4 AND entity_id = ?5), 0),"
      " ?9, ?10, ?11, ?12, 'pending', ?13, ?13)"
      " ON CONFLICT (account_id, cloud_workspace_id, entity_type, entity_id) DO UPDATE SET"
      " operation_id = excluded.operation_id, parent_entity_id = excluded.parent_entity_id,"
      " operation = excluded.operation, payload_schema_version = excluded.payload_schema_version,"
      " canonical_payload_json = excluded.canonical_payload_json, deleted_at = excluded.deleted_at,"
      " content_revision = excluded.content_revision,"
      " base_version = MAX(cloud_sync_outbox.base_version, excluded.base_version), status = 'pending',"
      " attempt_count = 0, next_attempt_at = NULL, lease_owner = NULL, lease_started_at = NULL,"
      " lease_expires_at = NULL, last_error = NULL, updated_at = excluded.updated_at"
      " WHERE excluded.content_revision >= cloud_sync_outbox.content_revision",
      {account_id, local_workspace_id, cloud_workspace_id, as_str(type), entity_id, intent.operation_id,
       intent.parent_entity_id, sync_operation_text(intent.operation), i64(payload_schema_version(type)),
       Param::borrowed(intent.canonical_payload_json), intent.deleted_at, i64(content_revision), now})));
  // Success also covers an intent that was skipped for its older revision; the caller is not told
  // which of the two happened.
  return {};
}

// Only reads: the returned intents keep their status and take no lease here. Upserts go parent
// first and deletes child first, because the rank is the kind's level for an upsert and 3 minus
// that level for a delete. Upserting a collection, folder and request gives 1, 2, 3; deleting them
// gives 2, 1, 0. Among folders of equal rank, depth decides in the same sense: outer folders are
// upserted first, inner ones deleted first. A new entity type needs its level in that CASE, or it
// falls to 1.
SyncResult<std::vector<OutboxEntry>> SyncRepository::due_outbox(std::string_view account_id,
                                                                std::string_view cloud_workspace_id,
                                                                core::time::Instant now, std::int64_t limit) const {
  // The bound time is compared with next_attempt_at as it was written, so code that stores a
  // schedule must use format_rfc3339_utc too. blocked_parent looks at the parent id stored in the
  // intent and therefore still works when the entity's local row is gone, whereas blocked_key and
  // conflict_below need that row. SQLite treats a negative limit as no limit.
  return stored(core::sqlite::from_rows<OutboxEntry>(
      db_.query(kDueSql, {account_id, cloud_workspace_id, core::time::format_rfc3339_utc(now), i64(limit)})));
}

// Records a send that failed for the whole list. Retryable entries return to pending with a
// backoff; the others become dead, a status the due selection does not pick up, until a new
// enqueue for the entity revives the row. Each entry also leaves a diagnostic.
SyncResult<void> SyncRepository::mark_not_sent(const std::vector<OutboxEntry>& entries, std::string_view error_code,
                                               bool retryable, core::time::Instant now_instant) const {
  const std::string now = core::time::format_rfc3339_utc(now_instant);
  // One transaction covers all entries, so attempts, intents and diagnostics change together. A
  // failing step returns before the commit.
  OSTREL_TRY_ASSIGN(auto tx, stored(db_.begin()));
  for (const auto& e : entries) {
    // Uses the count from the entry as it was read, before set_intent adds one. An entry read with
    // 2 attempts waits 4 s plus jitter and is stored with 3.
    const auto next = core::time::format_rfc3339_utc(retry_time(now_instant, e.attempt_count, e.operation_id));
    OSTREL_TRY(fail_attempt(*tx, e, error_code, now));
    // A dead intent gets no next_attempt_at, since there is no retry to schedule. The error code
    // goes into last_error in both cases, which is where the dead letter list reads it.
    OSTREL_TRY(set_intent(*tx, e, retryable ? "pending" : "dead", 1,
                          retryable ? std::optional<std::string>(next) : std::nullopt, std::string(error_code), now));
    OSTREL_TRY(record_diagnostic_on(*tx, e.account_id, e.cloud_workspace_id, retryable ? "retryable" : "dead_letter",
                                    error_code, e.entity_type, e.entity_id, now));
  }
  return stored(tx.commit());
}

// For sends whose outcome is not known, so the server may or may not have applied them. The intent
// keeps its operation_id and payload and becomes due again as uncertain, which repeats the same
// operation rather than making a new one. No diagnostic is written.
SyncResult<void> SyncRepository::mark_uncertain(const std::vector<OutboxEntry>& entries,
                                                core::time::Instant now_instant) const {
  const std::string now = core::time::format_rfc3339_utc(now_instant);
  // A fixed wait of 5 s without backoff or jitter. The attempt count still rises, so a later
  // mark_not_sent on the same intent starts from a longer delay.
  const std::string next = core::time::format_rfc3339_utc(add_millis(now_instant, 5000));
  OSTREL_TRY_ASSIGN(auto tx, stored(db_.begin()));
  for (const auto& e : entries) {
    // finished_at is left alone, unlike in fail_attempt, because the attempt has no known end yet.
    OSTREL_TRY(execute(*tx,
                       "UPDATE cloud_sync_attempts SET status = 'uncertain', error_code = 'result_unknown',"
                       " lease_owner = NULL, lease_expires_at = NULL"
                       " WHERE account_id = ?1 AND cloud_workspace_id = ?2 AND operation_id = ?3",
                       {e.account_id, e.cloud_workspace_id, e.operation_id}));
    // The in_flight condition keeps this from overwriting an intent that has moved on in the
    // meantime, for example one that a new enqueue has set back to pending. Such a row is passed
    // over without an error.
    OSTREL_TRY(execute(*tx,
                       "UPDATE cloud_sync_outbox SET status = 'uncertain', attempt_count = attempt_count + 1,"
                       " next_attempt_at = ?3, last_error = 'result_unknown', lease_owner = NULL,"
                       " lease_started_at = NULL, lease_expires_at = NULL, updated_at = ?4"
                       " WHERE account_id = ?1 AND operation_id = ?2 AND status = 'in_flight'",
                       {e.account_id, e.operation_id, next, now}));
  }
  return stored(tx.commit());
}

// Gives a batch back without counting the send against it: the increment is 0, so later backoff is
// not lengthened. The error is kept in last_error and on the attempt, but no diagnostic is
// recorded.
SyncResult<void> SyncRepository::release_batch_for_attention(const std::vector<OutboxEntry>& entries,
                                                             std::string_view error_code,
                                                             core::time::Instant now_instant) const {
  const std::string now = core::time::format_rfc3339_utc(now_instant);
  OSTREL_TRY_ASSIGN(auto tx, stored(db_.begin()));
  for (const auto& e : entries) {
    OSTREL_TRY(fail_attempt(*tx, e, error_code, now));
    // With no next_attempt_at the schedule does not delay these intents, so the next due_outbox
    // call can return them again.
    OSTREL_TRY(set_intent(*tx, e, "pending", 0, std::nullopt, std::string(error_code), now));
  }
  return stored(tx.commit());
}

// For a batch that was undone as a whole because of one operation. With A, B and C sent and B
// named as the failure, B becomes dead while A and C return to pending with no delay. All three
// counts go up by one. True means the changes are committed.
SyncResult<bool> SyncRepository::mark_batch_permanent_failure(const std::vector<OutboxEntry>& entries,
                                                              std::string_view failed_operation_id,
                                                              std::string_view error_code,
                                                              core::time::Instant now_instant) const {
  // Checked before any write: if the named operation is not in the batch, nobody can be blamed,
  // and the result is false with nothing changed. An empty batch ends here as well.
  if (std::none_of(entries.begin(), entries.end(),
                   [&](const OutboxEntry& e) { return e.operation_id == failed_operation_id; })) {
    return false;
  }
  const std::string now = core::time::format_rfc3339_utc(now_instant);
  OSTREL_TRY_ASSIGN(auto tx, stored(db_.begin()));
  for (const auto& e : entries) {
    const bool failed = e.operation_id == failed_operation_id;
    // The other entries did nothing wrong themselves, so their attempt and diagnostic say
    // batch_rolled_back instead of carrying the error of the failed one.
    const std::string_view code = failed ? error_code : std::string_view("batch_rolled_back");
    OSTREL_TRY(fail_attempt(*tx, e, code, now));
    // Only the failed intent gets a last_error; for the others it is cleared. If the dead one is a
    // container, such as an SSH task, the due selection then holds back the steps below it
    // although they are pending.
    OSTREL_TRY(set_intent(*tx, e, failed ? "dead" : "pending", 1, std::nullopt,
                          failed ? std::optional<std::string>(error_code) : std::nullopt, now));
    OSTREL_TRY(record_diagnostic_on(*tx, e.account_id, e.cloud_workspace_id, failed ? "dead_letter" : "retryable", code,
                                    e.entity_type, e.entity_id, now));
  }
  OSTREL_TRY(stored(tx.commit()));
  return true;
}

// The query starts from the ownership row, so a local workspace that this account does not own
// gives an empty list, not an error.
SyncResult<std::vector<DeadLetterView>> SyncRepository::dead_letters(std::string_view account_id,
                                                                     std::string_view local_workspace_id) const {
  return stored(
      core::sqlite::from_rows<DeadLetterView>(db_.query(dead_letters_query(), {account_id, local_workspace_id})));
}

// ---------------------------------------------------------------- diagnostics

SyncResult<void> SyncRepository::record_diagnostic_context_on(
    Connection& conn, std::string_view account_id, const std::optional<std::string>& cloud_workspace_id,
    std::string_view category, std::string_view error_code, const std::optional<std::string>& source,
    const DiagnosticRequestContext& context, const std::optional<std::string>& entity_type,
    const std::optional<std::string>& entity_id, std::string_view occurred_at) {
  // Stays empty when the context has no phase, so the column is stored as NULL rather than as an
  // empty text.
  std::optional<std::string> phase;
  if (context.phase) phase.emplace(sync_phase_text(*context.phase));
  // The values are bound by position and must follow the column list. entity_name stands last,
  // after occurred_at, and comes from the context, while entity type and id come from the
  // arguments.
  OSTREL_TRY(execute(
      conn,
      "INSERT INTO cloud_sync_diagnostics (account_id, cloud_workspace_id, category, error_code, source,"
      " request_id, http_status, phase, operation_id, operation_index, entity_type, entity_id,"
      " occurred_at, entity_name) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)",
      {account_id, cloud_workspace_id, category, error_code, source, context.request_id, context.http_status, phase,
       context.operation_id, context.operation_index, entity_type, entity_id, occurred_at, context.entity_name}));
  // Trims after the insert, so the new row counts towards the cap. The cap is per account across
  // all its cloud workspaces, and the highest ids are kept: with a cap of 3 and ids 4, 7, 8 and 9,
  // row 4 goes. Running on the caller's connection lets both statements join its transaction.
  OSTREL_TRY(execute(conn,
                     "DELETE FROM cloud_sync_diagnostics WHERE account_id = ?1 AND id NOT IN"
                     " (SELECT id FROM cloud_sync_diagnostics WHERE account_id = ?1 ORDER BY id DESC LIMIT ?2)",
                     {account_id, i64(kDiagnosticsPerAccount)}));
  return {};
}

// Used by the outbox bookkeeping above. It starts no transaction of its own, so the diagnostic is
// committed or dropped along with the status change it describes. The source is "domain" and the
// request context is left at its defaults.
SyncResult<void> SyncRepository::record_diagnostic_on(Connection& conn, std::string_view account_id,
                                                      const std::optional<std::string>& cloud_workspace_id,
                                                      std::string_view category, std::string_view error_code,
                                                      const std::optional<std::string>& entity_type,
                                                      const std::optional<std::string>& entity_id,
                                                      std::string_view occurred_at) {
  return record_diagnostic_context_on(conn, account_id, cloud_workspace_id, category, error_code, std::string("domain"),
                                      {}, entity_type, entity_id, occurred_at);
}

// For events that belong to no entity and no server request: both entity columns are NULL, the
// source is "local", and the phase is the one context value set here.
SyncResult<void> SyncRepository::record_local_diagnostic(std::string_view account_id,
                                                         const std::optional<std::string>& cloud_workspace_id,
                                                         std::string_view category, std::string_view error_code,
                                                         std::optional<SyncPhase> phase,
                                                         core::time::Instant occurred_at) const {
  // This entry point has no caller transaction to join, so it opens one to keep the insert and the
  // trim together.
  OSTREL_TRY_ASSIGN(auto tx, stored(db_.begin()));
  DiagnosticRequestContext context;
  context.phase = phase;
  OSTREL_TRY(record_diagnostic_context_on(*tx, account_id, cloud_workspace_id, category, error_code,
                                          std::string("local"), context, std::nullopt, std::nullopt,
                                          core::time::format_rfc3339_utc(occurred_at)));
  return stored(tx.commit());
}

}  // namespace ostrel::sync
