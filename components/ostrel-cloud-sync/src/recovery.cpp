// Dead-letter recovery and the status of a binding.
#include <fmt/format.h>

#include "ostrel/sync/store.hpp"
#include "store_sql.hpp"

namespace ostrel::sync {

using namespace store_sql;

namespace {

// The dead intent by operation id, reached through the ownership row so that the outbox is
// searched by its (account, cloud workspace, status) index.
constexpr std::string_view kDeadLetterSql =
    "SELECT x.account_id, x.operation_id, x.local_workspace_id, x.cloud_workspace_id, x.entity_type, x.entity_id,"
    " x.parent_entity_id, x.operation, x.base_version, x.payload_schema_version, x.canonical_payload_json,"
    " x.deleted_at, x.content_revision, x.status, x.attempt_count, x.last_error"
    " FROM cloud_sync_workspace_ownership o JOIN cloud_sync_outbox x ON x.account_id = o.account_id"
    " AND x.cloud_workspace_id = o.cloud_workspace_id AND x.local_workspace_id = o.local_workspace_id"
    " AND x.status = 'dead'"
    " WHERE o.local_workspace_id = ?2 AND o.account_id = ?1 AND x.operation_id = ?3";

// Revives the dead intents that failed together with ?4. mark_in_flight gives a batch one start
// time, so peers are the rows whose failed attempt has the same started_at and the same error. If
// three intents leased together died with one error, reviving from the first returns the other two
// to pending with a count of 0; an intent that died from another error stays dead.
constexpr std::string_view kRevivePeersSql =
    "UPDATE cloud_sync_outbox AS x SET status = 'pending', attempt_count = 0, next_attempt_at = NULL,"
    " lease_owner = NULL, lease_started_at = NULL, lease_expires_at = NULL, last_error = NULL, updated_at = ?7"
    " WHERE x.account_id = ?1 AND x.cloud_workspace_id = ?3 AND x.status = 'dead' AND x.local_workspace_id = ?2"
    " AND x.operation_id <> ?4 AND x.last_error = ?5"
    " AND EXISTS (SELECT 1 FROM cloud_sync_attempts a WHERE a.account_id = x.account_id"
    " AND a.cloud_workspace_id = x.cloud_workspace_id AND a.operation_id = x.operation_id"
    " AND a.started_at = ?6 AND a.status = 'failed' AND a.error_code = ?5)";

// ?1 account, ?2 local workspace, ?3 cloud workspace, ?4 generation, ?5 now.
constexpr std::string_view kRefreshBindingSql =
    "UPDATE cloud_sync_workspace_bindings AS b SET"
    " state = CASE WHEN b.sync_enabled = 0 OR NOT EXISTS (SELECT 1 FROM cloud_sync_account_settings s"
    " WHERE s.account_id = b.account_id AND s.sync_enabled = 1) THEN 'paused'"
    " WHEN EXISTS (SELECT 1 FROM cloud_sync_entity_state c WHERE c.account_id = ?1 AND c.cloud_workspace_id = ?3"
    " AND c.sync_status = 'conflict') THEN 'conflict'"
    " WHEN EXISTS (SELECT 1 FROM cloud_sync_outbox x WHERE x.account_id = ?1 AND x.local_workspace_id = ?2"
    " AND x.status = 'dead') THEN 'error'"
    " WHEN b.initial_confirmed < b.initial_total THEN 'uploading' ELSE 'reconciling' END,"
    " last_error = CASE WHEN EXISTS (SELECT 1 FROM cloud_sync_entity_state c WHERE c.account_id = ?1"
    " AND c.cloud_workspace_id = ?3 AND c.sync_status = 'conflict') THEN 'remote_local_conflict'"
    " WHEN EXISTS (SELECT 1 FROM cloud_sync_outbox x WHERE x.account_id = ?1 AND x.local_workspace_id = ?2"
    " AND x.status = 'dead') THEN 'cloud_sync_dead_letter_blocked' ELSE NULL END,"
    " updated_at = ?5"
    " WHERE b.account_id = ?1 AND b.local_workspace_id = ?2 AND b.generation = ?4";

// A comparison is 1 or 0 in SQLite, so each sum counts the rows of one status. Over no rows SUM is
// NULL, which COALESCE turns into 0.
constexpr std::string_view kOutboxCountsSql =
    "SELECT COALESCE(SUM(status = 'pending'), 0) AS pending, COALESCE(SUM(status = 'uncertain'), 0) AS uncertain,"
    " COALESCE(SUM(status = 'in_flight'), 0) AS in_flight, COALESCE(SUM(status = 'dead'), 0) AS dead"
    " FROM cloud_sync_outbox WHERE account_id = ?1 AND local_workspace_id = ?2";

// The join goes through the binding to find the cloud workspace, so a workspace without a binding
// counts 0 conflicts.
constexpr std::string_view kConflictCountSql =
    "SELECT count(*) AS n FROM cloud_sync_workspace_bindings b JOIN cloud_sync_entity_state s"
    " ON s.account_id = b.account_id AND s.cloud_workspace_id = b.cloud_workspace_id AND s.sync_status = 'conflict'"
    " WHERE b.account_id = ?1 AND b.local_workspace_id = ?2";

}  // namespace

// Gives code outside the unnamed namespace the very text that dead_letter_on runs. The view points
// at a constant and stays valid for the whole run.
std::string_view detail::dead_letter_sql() noexcept { return kDeadLetterSql; }

// Reads a dead intent on the caller's connection, so that it can be part of the caller's
// transaction. NotFound covers an unknown operation, one that is no longer dead, and a workspace
// whose ownership row does not match.
SyncResult<OutboxEntry> SyncRepository::dead_letter_on(Connection& conn, std::string_view account_id,
                                                       std::string_view local_workspace_id,
                                                       std::string_view operation_id) {
  OSTREL_TRY_ASSIGN(auto row, stored(conn.query_one(kDeadLetterSql, {account_id, local_workspace_id, operation_id})));
  if (!row) return sync_fail(SyncError::NotFound);
  return stored(OutboxEntry::from_row(*row));
}

// The form for a plain read: it takes a connection of its own, held until the row has been
// converted.
SyncResult<OutboxEntry> SyncRepository::dead_letter(std::string_view account_id, std::string_view local_workspace_id,
                                                    std::string_view operation_id) const {
  OSTREL_TRY_ASSIGN(auto conn, stored(db_.acquire()));
  return dead_letter_on(*conn, account_id, local_workspace_id, operation_id);
}

// Confirms that the binding the caller read earlier still describes the store, before recovery
// changes anything. Ownership is tested first, then cloud workspace, generation and pull cursor
// together. If a pull has moved the cursor from 40 to 41 in between, the caller's copy is stale
// and the answer is AccountChanged. It must run on the connection of the transaction it is to
// protect.
SyncResult<void> SyncRepository::assert_recovery_binding_on(Connection& conn, const SyncBinding& binding) {
  OSTREL_TRY(assert_workspace_owner_on(conn, binding));
  OSTREL_TRY_ASSIGN(auto row,
                    stored(conn.query_one("SELECT EXISTS (SELECT 1 FROM cloud_sync_workspace_bindings"
                                          " WHERE account_id = ?1 AND local_workspace_id = ?2"
                                          " AND cloud_workspace_id = ?3 AND generation = ?4"
                                          " AND last_pulled_cursor = ?5) AS same",
                                          {binding.account_id, binding.local_workspace_id, binding.cloud_workspace_id,
                                           i64(binding.generation), i64(binding.last_pulled_cursor)})));
  // EXISTS answers with a row in either case, so a binding that differs shows as false and not as
  // a missing row.
  OSTREL_TRY_ASSIGN(auto same, stored(row->boolean("same")));
  if (!same) return sync_fail(SyncError::AccountChanged);
  return {};
}

// Finds the batch of `dead` by the start time of its attempt and revives the others of that batch.
// The intent itself is excluded and is left to the caller. Finding no peers is a success.
SyncResult<void> SyncRepository::revive_legacy_batch_peers_on(Connection& conn, const SyncBinding& binding,
                                                              const OutboxEntry& dead, std::string_view now) {
  // Peers are matched by equal error text, so an intent without one has nothing to be matched by.
  if (!dead.last_error) return {};
  OSTREL_TRY_ASSIGN(auto attempt,
                    stored(conn.query_one("SELECT started_at FROM cloud_sync_attempts"
                                          " WHERE account_id = ?1 AND cloud_workspace_id = ?2"
                                          " AND operation_id = ?3",
                                          {binding.account_id, binding.cloud_workspace_id, dead.operation_id})));
  // Without an attempt row the batch cannot be recognised, and no other intent is touched.
  if (!attempt) return {};
  OSTREL_TRY_ASSIGN(auto started_at, stored(attempt->text("started_at")));
  // The error is bound once and compared twice, with the peer's outbox row and with its attempt.
  // The number of rows changed is not looked at, as zero is a normal result.
  OSTREL_TRY(execute(conn, kRevivePeersSql,
                     {binding.account_id, binding.local_workspace_id, binding.cloud_workspace_id, dead.operation_id,
                      *dead.last_error, started_at, now}));
  return {};
}

// Works out the binding's state again from what the store now holds. The first case that fits
// wins: paused, conflict, error, then uploading or reconciling; 9 confirmed of 10 is uploading, 10
// of 10 is reconciling. The error text has its own CASE, so a paused binding still shows a
// conflict or a dead letter. It must follow the change to the outbox, or it would count intents
// that have just been revived as dead.
SyncResult<void> SyncRepository::refresh_binding_after_dead_letter_on(Connection& conn, const SyncBinding& binding,
                                                                      std::string_view now) {
  // The generation is part of the WHERE clause, so a binding that has since moved to another
  // generation is not updated; exactly_one is given the resulting row count.
  return exactly_one(execute(
      conn, kRefreshBindingSql,
      {binding.account_id, binding.local_workspace_id, binding.cloud_workspace_id, i64(binding.generation), now}));
}

// Gathers the figures for one workspace. Each comes from its own query and no transaction spans
// them, so during a running sync they may belong to slightly different moments. `running` is the
// caller's knowledge and is passed through.
SyncResult<SyncStatus> SyncRepository::status(std::string_view account_id, std::string_view local_workspace_id,
                                              bool running) const {
  SyncStatus status;
  // A missing binding does not end the call: the outbox is counted by account and local workspace,
  // without the binding.
  OSTREL_TRY_ASSIGN(status.binding, binding(account_id, local_workspace_id));
  OSTREL_TRY_ASSIGN(auto counts, stored(db_.query_one(kOutboxCountsSql, {account_id, local_workspace_id})));
  if (counts) {
    OSTREL_TRY_ASSIGN(status.pending_count, stored(counts->i64("pending")));
    OSTREL_TRY_ASSIGN(status.uncertain_count, stored(counts->i64("uncertain")));
    OSTREL_TRY_ASSIGN(status.in_flight_count, stored(counts->i64("in_flight")));
    OSTREL_TRY_ASSIGN(status.dead_count, stored(counts->i64("dead")));
  }
  // Conflicts are kept per entity and not per intent, so they need a query apart from the outbox
  // counts.
  OSTREL_TRY_ASSIGN(auto conflicts, stored(db_.query_one(kConflictCountSql, {account_id, local_workspace_id})));
  if (conflicts) {
    OSTREL_TRY_ASSIGN(status.conflict_count, stored(conflicts->i64("n")));
  }
  OSTREL_TRY_ASSIGN(status.dead_letters, dead_letters(account_id, local_workspace_id));
  status.running = running;
  return status;
}

namespace {

// The name (or key) of a retained envelope's payload, as a column `entity_name`.
constexpr std::string_view kPayloadName =
    "COALESCE(json_extract(r.canonical_payload_json, '$.name'), json_extract(r.canonical_payload_json, '$.key'))";

// The live local record of the kind ?1 (local workspace ?2) other than ?3 that holds the
// unique name ?5 (in the environment ?4 for an environment variable): its name, as `name`.
constexpr std::string_view kClashSql = R"sql(
SELECT name FROM (
  SELECT key AS name FROM workspace_variables
   WHERE ?1 = 'workspaceVariable' AND workspace_id = ?2 AND id <> ?3 AND key = ?5 AND deleted_at IS NULL
  UNION ALL SELECT key FROM workspace_environment_variables
   WHERE ?1 = 'workspaceEnvironmentVariable' AND workspace_id = ?2 AND id <> ?3 AND environment_id = ?4
     AND key = ?5 AND deleted_at IS NULL
  UNION ALL SELECT name FROM workspace_environments
   WHERE ?1 = 'workspaceEnvironment' AND workspace_id = ?2 AND id <> ?3 AND name = ?5 COLLATE NOCASE
     AND deleted_at IS NULL
  UNION ALL SELECT name FROM workspaces
   WHERE ?1 = 'workspace' AND id <> ?3 AND name = ?5 COLLATE NOCASE AND deleted_at IS NULL)
LIMIT 1)sql";

// The rows of a held-back list: the first kHeldNamedPerReason by entity, each with `total`,
// the number of rows of the whole list.
std::string counted(std::string_view list_sql) {
  // The window count is taken before LIMIT applies, so each row carries the size of the full list:
  // with a limit of 3, a list of 10 gives three rows that all say 10. The inner query must supply
  // entity_type and entity_id for the order.
  return fmt::format("SELECT *, count(*) OVER () AS total FROM ({}) ORDER BY entity_type, entity_id LIMIT {}", list_sql,
                     kHeldNamedPerReason);
}

}  // namespace

// Lists the remote entities that were received but are not in effect here, each with a reason.
// Five searches run in turn: unsupported, orphaned, refused, too large, and the invalid one that
// stopped a pull. `named` holds a limited number per reason while `count` adds up the full lists,
// so the count may exceed the names. The lists are not compared with each other, so an entity
// found by two of them is counted twice.
SyncResult<HeldRemoteEntities> SyncRepository::held_remote_entities(std::string_view account_id,
                                                                    std::string_view local_workspace_id) const {
  HeldRemoteEntities held;
  std::vector<HeldRemoteEntity>& out = held.named;
  OSTREL_TRY_ASSIGN(auto b, binding(account_id, local_workspace_id));
  // Without a binding there is no cloud workspace to search, and the empty result is returned as a
  // success.
  if (!b) return held;
  // The order is fixed by the SQL: ?1 is the account and ?2 the cloud workspace. Only the search
  // for orphans uses the local workspace as ?3; the later ones bind something else there.
  const std::vector<Param> keys{account_id, b->cloud_workspace_id, b->local_workspace_id};
  // Each row's entity, held for the reason its type gives, with its name when the row has one.
  auto hold = [&held, &out](const auto& rows, auto reason) -> SyncResult<void> {
    // Every row repeats the same total, so the first is enough; an empty list has no row to read
    // it from and adds nothing. Ten entities of which three are returned add 10 to the count and
    // three names.
    if (!rows.empty()) {
      OSTREL_TRY_ASSIGN(auto total, stored(rows.front().i64("total")));
      held.count += total;
    }
    for (const auto& row : rows) {
      HeldRemoteEntity h;
      OSTREL_TRY_ASSIGN(h.entity_type, stored(row.text("entity_type")));
      OSTREL_TRY_ASSIGN(h.entity_id, stored(row.text("entity_id")));
      OSTREL_TRY_ASSIGN(h.entity_name, stored(row.opt_text("entity_name")));
      h.reason = reason(h.entity_type);
      // One entry is added per row, in row order. The clash search further down relies on this to
      // pair entries with rows.
      out.push_back(std::move(h));
    }
    return {};
  };
  OSTREL_TRY_ASSIGN(auto deferred,
                    stored(db_.query(counted(fmt::format("SELECT r.entity_type, r.entity_id, {} AS entity_name"
                                                         " FROM cloud_sync_remote_entity r"
                                                         " WHERE r.account_id = ?1 AND r.cloud_workspace_id = ?2"
                                                         " AND r.compatibility_state = 'deferred_compatibility'",
                                                         kPayloadName)),
                                     {keys[0], keys[1]})));
  // A type this build knows was held for its payload, an unknown one for the type itself.
  OSTREL_TRY(hold(deferred, [](const std::string& type) {
    return known_sync_entity_type(type) ? "payload_unsupported" : "entity_type_unknown";
  }));
  // Unapplied upserts whose parent is neither the workspace, nor a known entity, nor retained.
  OSTREL_TRY_ASSIGN(
      auto orphans,
      stored(db_.query(counted(fmt::format("SELECT r.entity_type, r.entity_id, {} AS entity_name"
                                           " FROM cloud_sync_remote_entity r"
                                           " WHERE r.account_id = ?1 AND r.cloud_workspace_id = ?2"
                                           " AND r.compatibility_state = 'supported' AND r.operation = 'upsert'"
                                           " AND r.parent_entity_id IS NOT NULL AND r.parent_entity_id <> ?3"
                                           " AND NOT EXISTS (SELECT 1 FROM cloud_sync_entity_state s"
                                           " WHERE s.account_id = ?1 AND s.cloud_workspace_id = ?2"
                                           " AND s.entity_type = r.entity_type AND s.entity_id = r.entity_id)"
                                           " AND NOT EXISTS (SELECT 1 FROM cloud_sync_entity_state s"
                                           " WHERE s.account_id = ?1 AND s.cloud_workspace_id = ?2"
                                           " AND s.entity_id = r.parent_entity_id)"
                                           " AND NOT EXISTS (SELECT 1 FROM cloud_sync_remote_entity p"
                                           " WHERE p.account_id = ?1 AND p.cloud_workspace_id = ?2"
                                           " AND p.entity_id = r.parent_entity_id AND p.operation = 'upsert')",
                                           kPayloadName)),
                       keys)));
  // The query leaves out entities that already have a state row, as those were applied before. A
  // parent is looked up by id alone, whatever its type, and a retained parent counts only as an
  // upsert: a child whose parent is retained as a delete is still reported.
  OSTREL_TRY(hold(orphans, [](const std::string&) { return "parent_missing"; }));
  // Retained changes the engines refused, not applied since, each with the local record whose
  // unique name it would take, if any.
  OSTREL_TRY_ASSIGN(
      auto refused,
      stored(db_.query(counted(fmt::format("SELECT DISTINCT r.entity_type, r.entity_id, {} AS entity_name,"
                                           " r.parent_entity_id FROM cloud_sync_diagnostics d"
                                           " JOIN cloud_sync_remote_entity r ON r.account_id = d.account_id"
                                           " AND r.cloud_workspace_id = d.cloud_workspace_id"
                                           " AND r.entity_type = d.entity_type AND r.entity_id = d.entity_id"
                                           " WHERE d.account_id = ?1 AND d.cloud_workspace_id = ?2"
                                           " AND d.error_code = ?3 AND NOT EXISTS (SELECT 1 FROM"
                                           " cloud_sync_entity_state s WHERE s.account_id = ?1"
                                           " AND s.cloud_workspace_id = ?2 AND s.entity_type = r.entity_type"
                                           " AND s.entity_id = r.entity_id"
                                           " AND s.server_version >= r.server_version)",
                                           kPayloadName)),
                       {keys[0], keys[1], kRemoteApplyFailed})));
  // The entries of this list start here in `out`, after those of the two lists before it.
  const std::size_t first_refused = out.size();
  // One entity may have failed several times; DISTINCT folds its diagnostics into one row. The
  // version test drops what was applied since: a retained version 7 with a state at 7 is gone from
  // the list, a retained 8 is still held.
  OSTREL_TRY(hold(refused, [](const std::string&) { return "apply_failed"; }));
  // Entry i belongs to row i - first_refused: with four entries already present, out[5] is
  // described by refused[1].
  for (std::size_t i = first_refused; i < out.size(); ++i) {
    HeldRemoteEntity& h = out[i];
    // A payload that gave no name cannot be checked for a clash and keeps just its reason.
    if (!h.entity_name) continue;
    OSTREL_TRY_ASSIGN(auto parent, stored(refused[i - first_refused].opt_text("parent_entity_id")));
    // The parent is bound as ?4, which only the branch for environment variables reads, as their
    // environment. Workspaces and environments are compared without regard to ASCII case, so a
    // remote `Prod` clashes with a local `prod`.
    OSTREL_TRY_ASSIGN(auto clash, stored(db_.query_one(kClashSql, {h.entity_type, b->local_workspace_id, h.entity_id,
                                                                   parent.value_or(""), *h.entity_name})));
    if (!clash) continue;
    // This is the local record's own spelling, which may differ in case from the remote name.
    OSTREL_TRY_ASSIGN(h.clashes_with, stored(clash->text("name")));
  }
  // Changes too large to read that no later change of the same entity replaced, named by the
  // part of the change that came, or else by the version before them when one was retained.
  OSTREL_TRY_ASSIGN(
      auto large,
      stored(db_.query(counted(fmt::format("SELECT DISTINCT d.entity_type, d.entity_id,"
                                           " COALESCE(d.entity_name, {}) AS entity_name"
                                           " FROM cloud_sync_diagnostics d"
                                           " LEFT JOIN cloud_sync_remote_entity r ON r.account_id = ?1"
                                           " AND r.cloud_workspace_id = ?2 AND r.entity_type = d.entity_type"
                                           " AND r.entity_id = d.entity_id"
                                           " WHERE d.account_id = ?1 AND d.cloud_workspace_id = ?2"
                                           " AND d.error_code = ?3"
                                           " AND d.entity_type IS NOT NULL AND d.entity_id IS NOT NULL"
                                           " AND NOT EXISTS (SELECT 1 FROM cloud_sync_remote_entity n"
                                           " WHERE n.account_id = ?1"
                                           " AND n.cloud_workspace_id = ?2 AND n.entity_type = d.entity_type"
                                           " AND n.entity_id = d.entity_id AND n.updated_at >= d.occurred_at)",
                                           kPayloadName)),
                       {keys[0], keys[1], kRemoteTooLarge})));
  // The left join keeps an entity with no retained version. It leaves the list once a version is
  // retained whose updated_at is not earlier than the diagnostic, since the large change has then
  // been replaced.
  OSTREL_TRY(hold(large, [](const std::string&) { return "too_large"; }));
  // Only the newest invalid entity is wanted, so this query has its own order and limit and does
  // not go through counted. Diagnostics older than the last success are passed over: after a
  // success at 10:00, one from 09:59 no longer stands in the way.
  OSTREL_TRY_ASSIGN(auto stopped,
                    stored(db_.query_one(fmt::format("SELECT d.entity_type, d.entity_id, {} AS entity_name"
                                                     " FROM cloud_sync_diagnostics d"
                                                     " LEFT JOIN cloud_sync_remote_entity r ON r.account_id = ?1"
                                                     " AND r.cloud_workspace_id = ?2 AND r.entity_type = d.entity_type"
                                                     " AND r.entity_id = d.entity_id"
                                                     " WHERE d.account_id = ?1 AND d.cloud_workspace_id = ?2"
                                                     " AND d.error_code = 'remote_entity_invalid'"
                                                     " AND d.entity_type IS NOT NULL AND d.entity_id IS NOT NULL"
                                                     " AND d.occurred_at >= ?3 ORDER BY d.id DESC LIMIT 1",
                                                     kPayloadName),
                                         {keys[0], keys[1], b->last_success_at.value_or("")})));
  // This single row has no `total` column, so hold cannot take it; the entry is built here and the
  // count raised by one by hand.
  if (stopped) {
    HeldRemoteEntity h;
    OSTREL_TRY_ASSIGN(h.entity_type, stored(stopped->text("entity_type")));
    OSTREL_TRY_ASSIGN(h.entity_id, stored(stopped->text("entity_id")));
    OSTREL_TRY_ASSIGN(h.entity_name, stored(stopped->opt_text("entity_name")));
    h.reason = "payload_invalid";
    out.push_back(std::move(h));
    ++held.count;
  }
  return held;
}

// Pairs the outbox and status statements with sample parameters. They are the same constants the
// methods run, so an edit to the SQL shows up here by itself, but a new placeholder also needs a
// value in its list. The queries of held_remote_entities are not included.
std::vector<detail::PlannedStatement> detail::outbox_statements() {
  // The generation is an integer in the real call, so the sample for ?4 is a number too and not
  // text like the rest.
  const Param one(1LL);
  return {
      {"dead letter", std::string(kDeadLetterSql), {"A", "w1", "op"}},
      {"dead letters", std::string(dead_letters_sql()), {"A", "w1"}},
      {"revive batch peers", std::string(kRevivePeersSql), {"A", "w1", "cloud", "op", "e", "t", "now"}},
      {"refresh binding", std::string(kRefreshBindingSql), {"A", "w1", "cloud", one, "now"}},
      {"status counts", std::string(kOutboxCountsSql), {"A", "w1"}},
      {"conflict count", std::string(kConflictCountSql), {"A", "w1"}},
  };
}

}  // namespace ostrel::sync
