// The operations behind the desktop's sync commands and the store statements only they use.
#include "ostrel/sync/commands.hpp"

#include <algorithm>
#include <utility>

#include "ostrel/sync/adapters.hpp"
#include "ostrel/sync/apply_dead_letter.hpp"
#include "ostrel/sync/canonical.hpp"
#include "ostrel/sync/conflict_scope.hpp"
#include "ostrel/sync/secret_notices.hpp"
#include "store_sql.hpp"

namespace ostrel::sync {

using namespace store_sql;

namespace {

std::string rfc3339(core::time::Instant t) { return core::time::format_rfc3339_utc(t); }

// The present state of a local entity through the service's private bus.
SyncResult<core::domain::DomainSnapshot> local_snapshot(const SyncService& sync,
                                                        const core::domain::DomainEntityKey& key) {
  // A failure to reach the core keeps its own error, while a failed read is reported as
  // CoreApplyFailed whatever its cause. Callers that can live without a snapshot read through the
  // bus themselves instead.
  OSTREL_TRY_ASSIGN(auto bus, sync.core());
  auto snapshot = bus.read_domain_snapshot(key);
  if (!snapshot) return sync_fail(SyncError::CoreApplyFailed);
  return std::move(*snapshot);
}

core::domain::DomainEntityKey entity_key(SyncEntityType type, std::string_view workspace_id, std::string_view entity_id,
                                         const std::optional<std::string>& parent) {
  // The parent is set after make, which takes only the type, workspace and entity. An entity
  // without a parent passes an empty optional, and the key keeps it that way.
  auto key = core::domain::DomainEntityKey::make(to_domain(type), workspace_id, entity_id);
  key.parent_entity_id = parent;
  return key;
}

}  // namespace

json::Value sync_command_error(SyncError e) {
  // Ordered so that code comes before message in the output.
  json::Value out = json::Value::ordered_object();
  out.insert("code", std::string(sync_error_code(e)));
  out.insert("message", std::string(sync_error_message(e)));
  return out;
}

// ---------------------------------------------------------------- enablement

SyncResult<void> enable_workspace(const SyncService& sync, std::string_view local_workspace_id) {
  // The cheap refusals come first: account, protocol and local ownership are settled before the
  // cloud is asked to create anything, so a workspace held by another account leaves nothing
  // behind on the service. After that the path splits on whether this account already has a
  // binding for the workspace.
  OSTREL_TRY_ASSIGN(auto account, sync.account());
  OSTREL_TRY(sync.ensure_protocol(account));
  const SyncRepository& repo = sync.repository();
  OSTREL_TRY_ASSIGN(auto owner, repo.resolve_cloud_sync_owner(local_workspace_id));
  // A workspace with no owner passes, as does one owned by the present account. Only a different
  // owner is refused.
  if (owner && owner->account_id != account.account_id) return sync_fail(SyncError::WorkspaceOwnedByAnotherAccount);
  OSTREL_TRY_ASSIGN(auto existing, repo.binding(account.account_id, local_workspace_id));

  if (!existing) {
    // The cloud workspace is created before any local row is written, because the binding has to
    // carry the id the service returns.
    OSTREL_TRY_ASSIGN(auto cloud, sync.finish_transport(account.account_id, std::nullopt,
                                                        sync.transport()->create_workspace(local_workspace_id)));
    // The network call takes time in which the account may have changed, so it is checked again
    // before a binding is written under its id and generation.
    OSTREL_TRY(sync.account_is_current(account));
    // The answer must name a cloud workspace, have this workspace as its root entity and carry a
    // cursor of zero or more. Anything else is a malformed reply and is not bound.
    if (blank(cloud.cloud_workspace_id) || cloud.root_entity_id != local_workspace_id || cloud.current_cursor < 0)
      return sync_fail(SyncError::InvalidData);
    // The new binding starts with both its cursors at 0, so the cloud workspace must start there
    // too. A cursor of 5 would mean it already has history, and the initial upload is not laid
    // over that.
    if (cloud.current_cursor != 0) return sync_fail(SyncError::CloudWorkspaceNotEmpty);
    OSTREL_TRY(command_store::create_binding_with_initial_outbox(sync, account.account_id, account.generation,
                                                                 local_workspace_id, cloud.cloud_workspace_id));
  } else {
    // Runs even when the binding is already enabled: it still clears the pause reasons and the
    // last error, recomputes the state and raises the generation.
    OSTREL_TRY(command_store::set_enabled(repo, account.account_id, local_workspace_id, true, sync.clock().now()));
    // existing was read before the update above, so this tests how the binding stood when the call
    // began. One that was already enabled and active ends here without a run.
    if (existing->sync_enabled && existing->state == "active") return {};
  }

  // The account's global switch only decides whether a run starts now. With it off the workspace
  // stays enabled and the call still succeeds.
  OSTREL_TRY_ASSIGN(auto switched_on, repo.global_sync_enabled(account.account_id));
  if (!switched_on) return {};
  return sync.sync_workspace_for(std::move(account), local_workspace_id);
}

SyncResult<void> disable_workspace(const SyncService& sync, std::string_view local_workspace_id) {
  OSTREL_TRY_ASSIGN(auto account, sync.account());
  OSTREL_TRY(
      command_store::set_enabled(sync.repository(), account.account_id, local_workspace_id, false, sync.clock().now()));
  // set_enabled has committed by the time it returns, so the scheduler wakes to a store that
  // already shows the binding as paused.
  sync.wake_retry_scheduler();
  return {};
}

SyncResult<bool> global_sync_enabled(const SyncService& sync) {
  OSTREL_TRY_ASSIGN(auto account, sync.account());
  return sync.repository().global_sync_enabled(account.account_id);
}

// ---------------------------------------------------------------- status and run

SyncResult<SyncStatus> workspace_status(const SyncService& sync, std::string_view local_workspace_id) {
  OSTREL_TRY_ASSIGN(auto account, sync.account());
  // Sampled before the store is read: a run ending in between still shows as running.
  const bool running = sync.is_running(SyncService::flight_key(account.account_id, local_workspace_id));
  OSTREL_TRY_ASSIGN(auto status, sync.repository().status(account.account_id, local_workspace_id, running));
  // Names and count are carried separately, so a reader should take the number from held_count and
  // not from the length of held_entities.
  OSTREL_TRY_ASSIGN(auto held, sync.repository().held_remote_entities(account.account_id, local_workspace_id));
  status.held_entities = std::move(held.named);
  status.held_count = held.count;
  OSTREL_TRY_ASSIGN(status.secret_notices, secret_notices::list(sync.repository().db(), local_workspace_id));
  return status;
}

SyncResult<void> dismiss_secret_notice(const SyncService& sync, std::string_view local_workspace_id,
                                       std::string_view request_id) {
  // The account itself is not used: the notice is found by workspace and request alone. The call
  // only makes dismissal fail when no account is available.
  OSTREL_TRY(sync.account());
  return secret_notices::dismiss(sync.repository().db(), local_workspace_id, request_id);
}

SyncResult<void> sync_workspace_now(const SyncService& sync, std::string_view local_workspace_id) {
  OSTREL_TRY_ASSIGN(auto account, sync.account());
  OSTREL_TRY_ASSIGN(auto switched_on, sync.repository().global_sync_enabled(account.account_id));
  // With the global switch off this is a successful no-op, and it comes before the retry
  // preparation so that a binding in the error state keeps its state and last error.
  if (!switched_on) return {};
  // Lifts the binding out of the error state before the run starts. It changes nothing while a
  // dead letter or a conflict remains, and the run is started either way.
  OSTREL_TRY(command_store::prepare_manual_retry(sync.repository(), account.account_id, local_workspace_id,
                                                 sync.clock().now()));
  return sync.sync_workspace_for(std::move(account), local_workspace_id);
}

// ---------------------------------------------------------------- diagnostics and conflicts

SyncResult<std::optional<SyncDiagnostics>> workspace_diagnostics(const SyncService& sync,
                                                                 std::string_view local_workspace_id) {
  OSTREL_TRY_ASSIGN(auto account, sync.account());
  OSTREL_TRY_ASSIGN(auto d, command_store::diagnostics(sync.repository(), account.account_id, local_workspace_id));
  // While the service asked the account to wait, the next try is no earlier than the wait's end.
  if (d) {
    // Suppose the hold ends at 10:05. A stored next try of 10:00, or none at all, becomes 10:05,
    // and one of 10:10 stays. Stored text that does not parse falls back to the hold itself, which
    // is not earlier than the hold, so the text is left as it is.
    if (auto hold = sync.retry_hold(account.account_id)) {
      const std::string until = rfc3339(*hold);
      if (!d->next_retry_at || core::time::parse_rfc3339(*d->next_retry_at).value_or(*hold) < *hold)
        d->next_retry_at = until;
    }
  }
  return d;
}

SyncResult<std::vector<SyncConflictView>> workspace_conflicts(const SyncService& sync,
                                                              std::string_view local_workspace_id) {
  OSTREL_TRY_ASSIGN(auto account, sync.account());
  OSTREL_TRY_ASSIGN(auto rows, command_store::conflicts(sync.repository(), account.account_id, local_workspace_id));
  std::optional<SyncBinding> binding;
  // The binding is required only when there are conflicts to describe. A workspace that was never
  // bound has no rows and gets an empty list instead of an error, and the loop below can
  // dereference binding because it runs only for a non-empty list.
  if (!rows.empty()) {
    OSTREL_TRY_ASSIGN(binding, require_binding(sync.repository(), account.account_id, local_workspace_id));
  }
  std::vector<SyncConflictView> views;
  views.reserve(rows.size());
  for (auto& conflict : rows) {
    // One row of an unknown kind fails the whole list. The same holds for stored payloads below
    // that do not parse.
    OSTREL_TRY_ASSIGN(auto type, parse_sync_entity_type(conflict.entity_type));
    const auto key = entity_key(type, local_workspace_id, conflict.entity_id, conflict.conflict_parent_entity_id);
    OSTREL_TRY_ASSIGN(auto bus, sync.core());
    SyncConflictView view;
    // A local read that fails is tolerated here: local_payload stays unset and the conflict is
    // still listed. Resolving is stricter, since local_snapshot turns the same failure into an
    // error.
    if (auto snapshot = bus.read_domain_snapshot(key)) {
      OSTREL_TRY_ASSIGN(view.local_payload, canonical_payload(*snapshot));
    }
    if (conflict.conflict_remote_payload_json) {
      auto parsed = json::parse(*conflict.conflict_remote_payload_json);
      if (!parsed) return sync_fail(SyncError::InvalidData);
      view.remote_payload = std::move(*parsed);
    }
    OSTREL_TRY_ASSIGN(view.local_secret_present, command_store::local_secret_present(
                                                     sync.repository(), local_workspace_id, type, conflict.entity_id));
    // Checked before the remote operation is dereferenced further down. A conflict row without one
    // cannot be shown or resolved.
    if (!conflict.conflict_remote_operation) return sync_fail(SyncError::InvalidData);
    {
      // One connection serves the three queries of this block and is held no longer than the
      // block, so the next round's bus and repository reads do not run while it is borrowed.
      OSTREL_TRY_ASSIGN(auto conn, stored(sync.repository().db().acquire()));
      OSTREL_TRY_ASSIGN(view.use_remote_discards, command_store::use_remote_discards_on(*conn, *binding, conflict));
      OSTREL_TRY_ASSIGN(view.blocked_resolutions, conflict_scope::blocked_resolutions_on(*conn, *binding, conflict));
      // The base payload is not among the columns that command_store::conflicts selects, so it is
      // read here by the entity's full key. A row that has gone, or a NULL column, leaves
      // base_payload unset.
      OSTREL_TRY_ASSIGN(auto base, stored(conn->query_one("SELECT conflict_base_payload_json AS base FROM"
                                                          " cloud_sync_entity_state WHERE account_id = ?1"
                                                          " AND cloud_workspace_id = ?2 AND entity_type = ?3"
                                                          " AND entity_id = ?4",
                                                          {binding->account_id, binding->cloud_workspace_id,
                                                           conflict.entity_type, conflict.entity_id})));
      if (base) {
        OSTREL_TRY_ASSIGN(auto text, stored(base->opt_text("base")));
        if (text) {
          auto parsed = json::parse(*text);
          if (!parsed) return sync_fail(SyncError::InvalidData);
          view.base_payload = std::move(*parsed);
        }
      }
    }
    // These moves come last because the queries above still read the entity type, the id and the
    // cloud workspace from conflict.
    view.cloud_workspace_id = std::move(conflict.cloud_workspace_id);
    view.entity_type = std::move(conflict.entity_type);
    view.entity_id = std::move(conflict.entity_id);
    view.server_version = conflict.server_version;
    view.operation = std::move(*conflict.conflict_remote_operation);
    views.push_back(std::move(view));
  }
  return views;
}

// ---------------------------------------------------------------- resolutions

namespace {

// Kinds whose local state is read through the bus before the transaction: a connection
// carries keychain material, and the API kinds are read by their engine.
bool takes_snapshot_path(SyncEntityType type) {
  // A kind not listed here takes the default and is resolved by the repository. A new kind whose
  // state has to be read through the bus must be added, or keep_local will not send it through
  // keep_local_snapshots.
  switch (type) {
    case SyncEntityType::Connection:
    case SyncEntityType::ApiCollection:
    case SyncEntityType::ApiFolder:
    case SyncEntityType::ApiRequest:
      return true;
    default:
      return false;
  }
}

// Every entity of the conflict's scope queued again with its present local state, based on
// the server version its conflict recorded; the conflicts cleared. One transaction.
SyncResult<void> keep_local_snapshots(const SyncService& sync, const SyncBinding& binding,
                                      const SyncConflict& conflict) {
  // Works in two phases: local states are read through the bus with no transaction open, then the
  // scope is read again inside the transaction. Both readings must name exactly the same entities,
  // or nothing is written.
  const SyncRepository& repo = sync.repository();
  std::vector<CanonicalSnapshotIntent> intents;
  {
    // The block ends the use of this connection before the transaction is begun. The scope found
    // here only says which snapshots to fetch; the reading inside the transaction is the one that
    // counts.
    OSTREL_TRY_ASSIGN(auto conn, stored(repo.db().acquire()));
    OSTREL_TRY_ASSIGN(auto scoped, conflict_scope::conflicts_on(*conn, binding, conflict));
    for (const auto& c : scoped) {
      OSTREL_TRY_ASSIGN(auto type, parse_sync_entity_type(c.entity_type));
      OSTREL_TRY_ASSIGN(auto snapshot, local_snapshot(sync, entity_key(type, binding.local_workspace_id, c.entity_id,
                                                                       c.conflict_parent_entity_id)));
      OSTREL_TRY_ASSIGN(auto intent, canonical_snapshot_intent(snapshot));
      if (intent.key.workspace_id != binding.local_workspace_id) return sync_fail(SyncError::InvalidData);
      intents.push_back(std::move(intent));
    }
  }

  const core::time::Instant now = sync.clock().now();
  const std::string at = rfc3339(now);
  OSTREL_TRY_ASSIGN(auto tx, stored(repo.db().begin()));
  Connection& conn = tx.connection();
  // An enable or disable raises the stored generation by one, so a binding loaded before such a
  // change carries an older number. The check is made inside the transaction, before the first
  // write.
  OSTREL_TRY(SyncRepository::assert_binding_generation_on(conn, binding));
  OSTREL_TRY_ASSIGN(auto scoped, conflict_scope::conflicts_on(conn, binding, conflict));
  // The conflict may have been settled between the caller's lookup and this point. With nothing
  // left to resolve, the call fails instead of committing an empty change.
  if (scoped.empty()) return sync_fail(SyncError::InvalidData);
  // As for the other kinds: a name another record of the cloud holds is not kept.
  for (const auto& c : scoped) {
    // A single taken name refuses the whole scope, not just the entity concerned, because the
    // scope is kept or left as a unit.
    OSTREL_TRY_ASSIGN(bool taken, conflict_scope::name_taken_on(conn, binding, c));
    if (taken) return sync_fail(SyncError::KeepLocalNameTaken);
  }
  for (const auto& c : scoped) {
    // Matched by id and kind together, so entities of different kinds that share an id are kept
    // apart. No match means the scope has grown since the snapshots were read, and there is no
    // local state to queue for the new entity.
    auto it = std::find_if(intents.begin(), intents.end(), [&](const CanonicalSnapshotIntent& i) {
      return i.key.entity_id == c.entity_id && as_str(i.entity_type) == c.entity_type;
    });
    if (it == intents.end()) return sync_fail(SyncError::InvalidData);
    // The intent is taken out, the last one fills its place and the end is popped. From A, B, C
    // with A matched, C, B remain. Whatever is left after the loop was never claimed by the scope,
    // which the check below relies on.
    CanonicalSnapshotIntent intent = std::move(*it);
    *it = std::move(intents.back());
    intents.pop_back();
    // A local deletion is a state to keep like any other: it is queued as a delete with its
    // deletion time, not as an upsert.
    OutboxIntent queued{.operation_id = sync.id_generator().next_id(),
                        .parent_entity_id = intent.protocol_parent,
                        .operation = intent.deleted ? SyncOperation::Delete : SyncOperation::Upsert,
                        .canonical_payload_json = intent.canonical_payload_json,
                        .deleted_at = intent.deleted_at};
    OSTREL_TRY(SyncRepository::enqueue_intent_on(conn, binding.account_id, binding.local_workspace_id,
                                                 binding.cloud_workspace_id, intent.entity_type, intent.key.entity_id,
                                                 queued, intent.revision, now));
    // The base version is set after queuing, because the update needs the outbox row to exist. A
    // conflict recorded at server version 7 gives the row base 7, so the push is made against the
    // version the conflict was raised for.
    OSTREL_TRY(
        execute(conn,
                "UPDATE cloud_sync_outbox SET base_version = ?1 WHERE account_id = ?2"
                " AND cloud_workspace_id = ?3 AND entity_type = ?4 AND entity_id = ?5",
                {i64(c.server_version), binding.account_id, binding.cloud_workspace_id, c.entity_type, c.entity_id}));
  }
  // The counterpart of the missing-intent check. If A and B were read but only A is still in
  // scope, B is left over here and the call fails with nothing committed.
  if (!intents.empty()) return sync_fail(SyncError::InvalidData);
  for (const auto& c : scoped) OSTREL_TRY(SyncRepository::clear_conflict_on(conn, binding, c, at, false));
  OSTREL_TRY(stored(tx.commit()));
  return {};
}

}  // namespace

SyncResult<void> keep_local(const SyncService& sync, std::string_view local_workspace_id, SyncEntityType type,
                            std::string_view entity_id) {
  // The conflict is resolved locally first and a sync run follows. For the snapshot kinds the
  // resolution is committed before the run, so an error the run returns does not undo it.
  OSTREL_TRY_ASSIGN(auto account, sync.account());
  OSTREL_TRY_ASSIGN(auto binding, require_binding(sync.repository(), account.account_id, local_workspace_id));
  OSTREL_TRY_ASSIGN(auto conflict,
                    sync.repository().conflict(account.account_id, binding.cloud_workspace_id, type, entity_id));
  if (!conflict) return sync_fail(SyncError::NotFound);
  OSTREL_TRY(conflicts::ensure_conflict_is_supported(*conflict));
  if (takes_snapshot_path(type)) {
    OSTREL_TRY(keep_local_snapshots(sync, binding, *conflict));
  } else if (type == SyncEntityType::Workspace) {
    // A workspace's name is checked against the service's list of workspaces first.
    OSTREL_TRY(sync.ensure_protocol(account));
    ServicePass pass(sync);
    OSTREL_TRY(conflicts::keep_local(*pass, account, binding, *conflict));
  } else {
    OSTREL_TRY(sync.repository().keep_local(binding, *conflict, sync.id_generator(), sync.clock()));
  }
  // Copied because account is moved into the run on the next line, while the conflict lookup after
  // it still needs the id.
  const std::string account_id = account.account_id;
  auto ran = sync.sync_workspace_for(std::move(account), local_workspace_id);
  if (!ran && ran.error() == SyncError::Conflict) {
    // Other conflicts of the workspace still wait; the one asked about is settled.
    OSTREL_TRY_ASSIGN(auto still, sync.repository().conflict(account_id, binding.cloud_workspace_id, type, entity_id));
    if (!still) return {};
  }
  return ran;
}

// Gives a dead outbox row a second life with the entity's present state in place of the payload
// that failed. The row is rewritten where it stands under a new operation id, and that id is
// returned.
SyncResult<std::string> retry_dead_letter_current_local(const SyncService& sync, std::string_view local_workspace_id,
                                                        std::string_view operation_id) {
  OSTREL_TRY_ASSIGN(auto account, sync.account());
  const SyncRepository& repo = sync.repository();
  OSTREL_TRY_ASSIGN(auto binding, require_binding(sync.repository(), account.account_id, local_workspace_id));
  OSTREL_TRY(repo.assert_workspace_owner(binding));
  // This first lookup only tells which entity to read through the bus. The letter is read again
  // inside the transaction, and that copy supplies the values written.
  OSTREL_TRY_ASSIGN(auto dead, repo.dead_letter(account.account_id, local_workspace_id, operation_id));
  OSTREL_TRY_ASSIGN(auto type, parse_sync_entity_type(dead.entity_type));
  OSTREL_TRY_ASSIGN(auto snapshot,
                    local_snapshot(sync, entity_key(type, local_workspace_id, dead.entity_id, dead.parent_entity_id)));

  const core::time::Instant now = sync.clock().now();
  const std::string at = rfc3339(now);
  // Declared outside the block because it is returned after the run. The block closes the
  // transaction before sync_workspace_for is called.
  std::string new_id;
  {
    OSTREL_TRY_ASSIGN(auto tx, stored(repo.db().begin()));
    Connection& conn = tx.connection();
    OSTREL_TRY(SyncRepository::assert_recovery_binding_on(conn, binding));
    OSTREL_TRY_ASSIGN(auto current,
                      SyncRepository::dead_letter_on(conn, binding.account_id, local_workspace_id, operation_id));
    new_id = sync.id_generator().next_id();
    if (blank(new_id)) return sync_fail(SyncError::InvalidData);
    // The new id must be unknown both to the outbox and to the recorded attempts; otherwise the
    // retry would share an id with another operation or with an earlier try.
    OSTREL_TRY_ASSIGN(auto used, stored(conn.query_one("SELECT EXISTS(SELECT 1 FROM cloud_sync_outbox WHERE"
                                                       " operation_id = ?1) OR EXISTS(SELECT 1 FROM"
                                                       " cloud_sync_attempts WHERE operation_id = ?1) AS used",
                                                       {new_id})));
    // A SELECT of EXISTS yields one row whatever the tables hold, so a missing row is a storage
    // failure and not a sign that the id is free.
    if (!used) return sync_fail(SyncError::StorageFailed);
    OSTREL_TRY_ASSIGN(auto is_used, stored(used->boolean("used")));
    if (is_used) return sync_fail(SyncError::InvalidData);

    OSTREL_TRY_ASSIGN(auto intent, canonical_snapshot_intent(snapshot));
    // The snapshot was read before the transaction, so it is matched against the letter as it
    // stands now. A snapshot of another workspace, entity or kind must not overwrite this row.
    if (intent.key.workspace_id != binding.local_workspace_id || intent.key.entity_id != current.entity_id ||
        as_str(intent.entity_type) != current.entity_type)
      return sync_fail(SyncError::InvalidData);

    // Takes the higher of the letter's base and the server version known for the entity. A letter
    // at base 4 with the entity at 9 gives 9; without an entity row the inner query falls back to
    // 0 and the base stays 4.
    OSTREL_TRY_ASSIGN(auto base_row,
                      stored(conn.query_one("SELECT MAX(?1, COALESCE((SELECT server_version FROM"
                                            " cloud_sync_entity_state WHERE account_id = ?2 AND cloud_workspace_id = ?3"
                                            " AND entity_type = ?4 AND entity_id = ?5), 0)) AS base",
                                            {i64(current.base_version), binding.account_id, binding.cloud_workspace_id,
                                             current.entity_type, current.entity_id})));
    if (!base_row) return sync_fail(SyncError::StorageFailed);
    OSTREL_TRY_ASSIGN(auto base_version, stored(base_row->i64("base")));

    // Must come before the update below: it is handed the letter as read, and the row still
    // carries the old operation id at this point.
    OSTREL_TRY(SyncRepository::revive_legacy_batch_peers_on(conn, binding, current, at));
    // Besides the new content, the update clears the attempt count, the waiting time, the lease
    // and the last error, so the row counts as never tried. The WHERE clause still uses the old
    // operation id and accepts the row only while it is dead.
    OSTREL_TRY_ASSIGN(
        auto changed,
        execute(conn,
                "UPDATE cloud_sync_outbox SET operation_id = ?1, parent_entity_id = ?2, operation = ?3,"
                " base_version = ?4, payload_schema_version = ?5, canonical_payload_json = ?6, deleted_at = ?7,"
                " content_revision = ?8, status = 'pending', attempt_count = 0, next_attempt_at = NULL,"
                " lease_owner = NULL, lease_started_at = NULL, lease_expires_at = NULL, last_error = NULL,"
                " updated_at = ?9 WHERE account_id = ?10 AND local_workspace_id = ?11 AND operation_id = ?12"
                " AND status = 'dead'",
                {new_id, intent.protocol_parent, intent.deleted ? "delete" : "upsert", i64(base_version),
                 i64(payload_schema_version(type)), intent.canonical_payload_json, intent.deleted_at,
                 i64(intent.revision), at, binding.account_id, binding.local_workspace_id, current.operation_id}));
    // Zero changed rows means the letter was no longer there as a dead one. Returning here leaves
    // the transaction uncommitted, so the revived peers are undone with it.
    if (changed != 1) return sync_fail(SyncError::StorageFailed);
    OSTREL_TRY(mark_entity_synced_on(conn, binding.account_id, binding.cloud_workspace_id, current.entity_type,
                                     current.entity_id, at));
    OSTREL_TRY(SyncRepository::refresh_binding_after_dead_letter_on(conn, binding, at));
    OSTREL_TRY(stored(tx.commit()));
  }
  // The retry is already committed here. If the run fails, the caller gets the run's error and not
  // the new id, while the row stays queued.
  OSTREL_TRY(sync.sync_workspace_for(std::move(account), local_workspace_id));
  return new_id;
}

// ---------------------------------------------------------------- store statements

namespace command_store {

SyncResult<void> set_enabled(const SyncRepository& repo, std::string_view account_id,
                             std::string_view local_workspace_id, bool enabled, core::time::Instant now) {
  // The pause reasons and the binding change in one transaction, so reasons are not lost when the
  // binding turns out not to match.
  OSTREL_TRY_ASSIGN(auto tx, stored(repo.db().begin()));
  Connection& conn = tx.connection();
  // Reasons are dropped in both directions: enabling lifts them, and disabling replaces them with
  // the plain paused state.
  OSTREL_TRY(execute(conn,
                     "DELETE FROM cloud_sync_account_binding_pause_reasons WHERE account_id = ?1"
                     " AND local_workspace_id = ?2",
                     {account_id, local_workspace_id}));
  // Disabling gives the paused state and keeps the last error. Enabling clears it and picks the
  // state by upload progress: 3 confirmed of 10 resumes uploading, 10 of 10 goes on to
  // reconciling, and 0 of 0 counts as complete. A binding that fails the appended kOwned condition
  // is not updated.
  OSTREL_TRY_ASSIGN(auto changed,
                    execute(conn,
                            sql({"UPDATE cloud_sync_workspace_bindings AS b SET sync_enabled = ?3,"
                                 " state = CASE WHEN ?3 = 0 THEN ?5"
                                 " WHEN b.initial_confirmed >= b.initial_total THEN 'reconciling' ELSE 'uploading' END,"
                                 " last_error = CASE WHEN ?3 = 1 THEN NULL ELSE b.last_error END,"
                                 " generation = b.generation + 1, updated_at = ?4"
                                 " WHERE b.account_id = ?1 AND b.local_workspace_id = ?2 AND ",
                                 kOwned}),
                            {account_id, local_workspace_id, i64(enabled ? 1 : 0), rfc3339(now), "paused"}));
  if (changed == 0) return sync_fail(SyncError::NotFound);  // the transaction rolls back unsaved
  OSTREL_TRY(stored(tx.commit()));
  return {};
}

// Binding, owner and the full initial upload are written in one transaction, so a failure at any
// entity leaves no half-filled binding behind.
SyncResult<void> create_binding_with_initial_outbox(const SyncService& sync, std::string_view account_id,
                                                    std::uint64_t generation, std::string_view local_workspace_id,
                                                    std::string_view cloud_workspace_id) {
  const core::time::Instant now = sync.clock().now();
  const std::string at = rfc3339(now);
  OSTREL_TRY_ASSIGN(auto tx, stored(sync.repository().db().begin()));
  Connection& conn = tx.connection();
  // Ownership was already looked up in enable_workspace, but outside a transaction and before a
  // network call. This repeats the check where the owner row is about to be written.
  OSTREL_TRY(SyncRepository::ensure_new_binding_owner_available_on(conn, account_id, local_workspace_id));
  // The binding starts as preparing with the account's generation, and moves to uploading only
  // once its whole outbox is filled.
  OSTREL_TRY(execute(conn,
                     "INSERT INTO cloud_sync_workspace_bindings (account_id, local_workspace_id, cloud_workspace_id,"
                     " last_pulled_cursor, sync_enabled, state, initial_cursor, generation, created_at, updated_at)"
                     " VALUES (?1, ?2, ?3, 0, 1, 'preparing', 0, ?4, ?5, ?5)",
                     {account_id, local_workspace_id, cloud_workspace_id, generation_param(generation), at}));
  OSTREL_TRY(SyncRepository::insert_workspace_owner_on(conn, account_id, local_workspace_id, cloud_workspace_id, at));

  OSTREL_TRY_ASSIGN(auto keys, entity_registry::live_syncable_entity_keys_on(conn, local_workspace_id));
  // Lets the loop reuse prepared statements across entities instead of preparing the same insert
  // for each one.
  core::sqlite::StatementCache statements(conn, true);
  std::uint32_t count = 0;
  for (const auto& key : keys) {
    OSTREL_TRY_ASSIGN(auto snapshot, sync.adapters().read_snapshot_on(conn, key));
    // A key without a snapshot is skipped and not counted, so that initial_total matches what was
    // really queued.
    if (!snapshot) continue;
    OSTREL_TRY_ASSIGN(auto intent, canonical_snapshot_intent(std::move(*snapshot)));
    const SyncEntityType type = from_domain(key.entity_type);
    // The adapter must return the very entity that was asked for, and a live one, since the
    // initial upload consists of upserts only. One mismatch abandons the whole binding.
    if (intent.key.workspace_id != local_workspace_id || intent.entity_type != type ||
        intent.key.entity_id != key.entity_id || intent.deleted)
      return sync_fail(SyncError::InvalidData);
    OutboxIntent queued{.operation_id = sync.id_generator().next_id(),
                        .parent_entity_id = intent.protocol_parent,
                        .operation = SyncOperation::Upsert,
                        .canonical_payload_json = std::move(intent.canonical_payload_json),
                        .deleted_at = std::nullopt};
    OSTREL_TRY(SyncRepository::enqueue_intent_on(statements, account_id, local_workspace_id, cloud_workspace_id, type,
                                                 intent.key.entity_id, queued, intent.revision, now));
    ++count;
  }
  // The total is known only after the loop: 12 keys of which 2 had no snapshot give 10.
  // set_enabled and prepare_manual_retry compare initial_confirmed with it to tell an unfinished
  // upload from a finished one.
  OSTREL_TRY(execute(conn,
                     "UPDATE cloud_sync_workspace_bindings SET state = 'uploading', initial_total = ?1,"
                     " updated_at = ?2 WHERE account_id = ?3 AND local_workspace_id = ?4",
                     {i64(count), at, account_id, local_workspace_id}));
  OSTREL_TRY(stored(tx.commit()));
  return {};
}

SyncResult<void> prepare_manual_retry(const SyncRepository& repo, std::string_view account_id,
                                      std::string_view local_workspace_id, core::time::Instant now) {
  // Applies only to a binding in the error state with no dead letter and no conflict; those need a
  // decision that a plain retry cannot make. Otherwise no row changes and the call still succeeds.
  // Being one statement, it leaves no gap between checks and change, and unlike set_enabled it
  // does not raise the generation.
  OSTREL_TRY(stored(repo.db().execute(
      "UPDATE cloud_sync_workspace_bindings AS b SET"
      " state = CASE WHEN b.initial_confirmed < b.initial_total THEN 'uploading' ELSE 'reconciling' END,"
      " last_error = NULL, updated_at = ?1"
      " WHERE b.account_id = ?2 AND b.local_workspace_id = ?3 AND b.state = 'error'"
      " AND NOT EXISTS (SELECT 1 FROM cloud_sync_outbox x WHERE x.account_id = b.account_id"
      " AND x.local_workspace_id = b.local_workspace_id AND x.status = 'dead')"
      " AND NOT EXISTS (SELECT 1 FROM cloud_sync_entity_state s WHERE s.account_id = b.account_id"
      " AND s.cloud_workspace_id = b.cloud_workspace_id AND s.sync_status = 'conflict')",
      {rfc3339(now), account_id, local_workspace_id})));
  return {};
}

SyncResult<std::optional<SyncDiagnostics>> diagnostics(const SyncRepository& repo, std::string_view account_id,
                                                       std::string_view local_workspace_id) {
  // A workspace without a binding gives an empty result, not an error. The queries that follow do
  // not share a transaction, so figures taken while a run is active may come from slightly
  // different moments.
  OSTREL_TRY_ASSIGN(auto binding, repo.binding(account_id, local_workspace_id));
  if (!binding) return std::optional<SyncDiagnostics>();
  SyncDiagnostics d;
  // Shared by the queries on attempts and diagnostics events, which are keyed by the cloud
  // workspace. The outbox figures are keyed by the local one.
  const std::vector<Param> cloud{account_id, binding->cloud_workspace_id};

  // The total counts every outbox row, dead ones included: 5 rows of which 2 are dead give 5 and
  // 2. SUM over no rows is NULL, hence the COALESCE. Dead rows yield NULL in the last CASE, which
  // MIN ignores, so they never set the next retry.
  OSTREL_TRY_ASSIGN(auto figures,
                    stored(repo.db().query_one("SELECT COUNT(*) AS total,"
                                               " COALESCE(SUM(CASE WHEN status = 'dead' THEN 1 ELSE 0 END), 0) AS dead,"
                                               " MIN(CASE WHEN status <> 'dead' THEN next_attempt_at END) AS next_at"
                                               " FROM cloud_sync_outbox"
                                               " WHERE account_id = ?1 AND local_workspace_id = ?2",
                                               {account_id, local_workspace_id})));
  if (figures) {
    OSTREL_TRY_ASSIGN(d.pending_outbox_count, stored(figures->i64("total")));
    OSTREL_TRY_ASSIGN(d.dead_outbox_count, stored(figures->i64("dead")));
    OSTREL_TRY_ASSIGN(d.next_retry_at, stored(figures->opt_text("next_at")));
  }
  // Attempts that ended as no_op count as a push as well. MAX without matching rows gives NULL,
  // which leaves last_push_at unset.
  OSTREL_TRY_ASSIGN(auto push, stored(repo.db().query_one("SELECT MAX(finished_at) AS at FROM cloud_sync_attempts"
                                                          " WHERE account_id = ?1 AND cloud_workspace_id = ?2"
                                                          " AND status IN ('applied', 'no_op')",
                                                          cloud)));
  if (push) {
    OSTREL_TRY_ASSIGN(d.last_push_at, stored(push->opt_text("at")));
  }
  OSTREL_TRY_ASSIGN(auto events, stored(repo.db().query("SELECT source, category, error_code, request_id, http_status,"
                                                        " phase, operation_id, operation_index, entity_type,"
                                                        " entity_id, occurred_at FROM cloud_sync_diagnostics"
                                                        " WHERE account_id = ?1 AND cloud_workspace_id = ?2"
                                                        " ORDER BY id DESC LIMIT 20",
                                                        cloud)));
  OSTREL_TRY_ASSIGN(d.recent_events, stored(core::sqlite::from_rows<SyncDiagnosticEvent>(events)));
  // Read apart from the recent events, because the latest 20 may contain none that came from the
  // remote side.
  OSTREL_TRY_ASSIGN(auto server, stored(repo.db().query_one("SELECT error_code, request_id, http_status, phase"
                                                            " FROM cloud_sync_diagnostics WHERE account_id = ?1"
                                                            " AND cloud_workspace_id = ?2 AND source = 'remote'"
                                                            " ORDER BY id DESC LIMIT 1",
                                                            cloud)));
  if (server) {
    OSTREL_TRY_ASSIGN(d.last_server_error_code, stored(server->opt_text("error_code")));
    OSTREL_TRY_ASSIGN(d.last_server_request_id, stored(server->opt_text("request_id")));
    OSTREL_TRY_ASSIGN(d.last_http_status, stored(server->opt_i64("http_status")));
    OSTREL_TRY_ASSIGN(d.last_sync_phase, stored(server->opt_text("phase")));
  }
  OSTREL_TRY_ASSIGN(d.dead_letters, repo.dead_letters(account_id, local_workspace_id));
  d.local_workspace_id = binding->local_workspace_id;
  d.remote_workspace_id = binding->cloud_workspace_id;
  d.last_pull_at = binding->last_success_at;
  d.pull_cursor = binding->last_pulled_cursor;
  d.last_error_code = binding->last_error;
  d.consecutive_failure_count = binding->consecutive_failure_count;
  OSTREL_TRY_ASSIGN(auto held, repo.held_remote_entities(account_id, local_workspace_id));
  d.held_entities = std::move(held.named);
  d.held_count = held.count;
  return std::optional<SyncDiagnostics>(std::move(d));
}

SyncResult<std::vector<SyncConflict>> conflicts(const SyncRepository& repo, std::string_view account_id,
                                                std::string_view local_workspace_id) {
  // The join turns the local workspace into the cloud id that entity state is stored under.
  // Sorting by kind and id keeps the list in the same order from call to call.
  OSTREL_TRY_ASSIGN(
      auto rows,
      stored(repo.db().query(
          "SELECT state.account_id, state.cloud_workspace_id, state.entity_type, state.entity_id,"
          " state.server_version, state.conflict_payload_schema_version, state.conflict_remote_payload_json,"
          " state.conflict_remote_operation, state.conflict_parent_entity_id, state.conflict_deleted_at,"
          " state.conflict_operation_id"
          " FROM cloud_sync_entity_state AS state JOIN cloud_sync_workspace_bindings AS binding"
          " ON binding.account_id = state.account_id AND binding.cloud_workspace_id = state.cloud_workspace_id"
          " WHERE binding.account_id = ?1 AND binding.local_workspace_id = ?2 AND state.sync_status = 'conflict'"
          " ORDER BY state.entity_type, state.entity_id",
          {account_id, local_workspace_id})));
  return stored(core::sqlite::from_rows<SyncConflict>(rows));
}

// Has three outcomes: empty when the question does not apply, that is for other kinds, a missing
// row or a variable that is not secret; otherwise true or false. The comparison is made in SQL, so
// the secret itself is not loaded.
SyncResult<std::optional<bool>> local_secret_present(const SyncRepository& repo, std::string_view local_workspace_id,
                                                     SyncEntityType type, std::string_view entity_id) {
  std::string_view statement;
  if (type == SyncEntityType::WorkspaceVariable) {
    statement = "SELECT is_secret, value <> '' AS present FROM workspace_variables WHERE workspace_id = ?1 AND id = ?2";
  } else if (type == SyncEntityType::WorkspaceEnvironmentVariable) {
    statement = "SELECT is_secret, value <> '' AS present FROM workspace_environment_variables"
                " WHERE workspace_id = ?1 AND id = ?2";
  } else {
    return std::optional<bool>();
  }
  OSTREL_TRY_ASSIGN(auto row, stored(repo.db().query_one(statement, {local_workspace_id, entity_id})));
  if (!row) return std::optional<bool>();
  OSTREL_TRY_ASSIGN(auto secret, stored(row->boolean("is_secret")));
  if (!secret) return std::optional<bool>();
  OSTREL_TRY_ASSIGN(auto present, stored(row->boolean("present")));
  return std::optional<bool>(present);
}

SyncResult<bool> local_delete_is_already_equivalent_on(Connection& conn, std::string_view local_workspace_id,
                                                       SyncEntityType type, std::string_view entity_id) {
  // Both names are the registry's constants for the parsed kind.
  const SyncEntityDescriptor& d = descriptor(type);
  // Table and column names cannot be bound as parameters, so they are put into the text, while the
  // entity id is bound.
  const std::string statement =
      sql({"SELECT ", d.workspace_column_or_id(), " AS owner, deleted_at FROM ", d.local_table, " WHERE id = ?1"});
  OSTREL_TRY_ASSIGN(auto row, stored(conn.query_one(statement, {entity_id})));
  // A row that is not there needs no deletion, so a remote delete would change nothing.
  if (!row) return true;
  OSTREL_TRY_ASSIGN(auto owner, stored(row->text("owner")));
  // An entity of the same id in another workspace is an error and not a plain false, so the caller
  // does not go on to delete a row that belongs elsewhere.
  if (owner != local_workspace_id) return sync_fail(SyncError::InvalidData);
  OSTREL_TRY_ASSIGN(auto deleted_at, stored(row->opt_text("deleted_at")));
  // Only a non-empty deletion time counts as deleted; a row without one is live, and the delete
  // still has work to do.
  return deleted_at.has_value() && !deleted_at->empty();
}

}  // namespace command_store

}  // namespace ostrel::sync
