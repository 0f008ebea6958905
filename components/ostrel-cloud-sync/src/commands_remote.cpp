// The sync commands that take the service's side: the use-remote resolutions of a conflict
// and of a dead letter, and the cloud workspace list and download.
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/bus/command_bus.hpp"
#include "ostrel/sync/apply.hpp"
#include "ostrel/sync/apply_dead_letter.hpp"
#include "ostrel/sync/canonical.hpp"
#include "ostrel/sync/commands.hpp"
#include "ostrel/sync/conflict_scope.hpp"
#include "ostrel/sync/pass.hpp"
#include "ostrel/sync/pull.hpp"
#include "ostrel/sync/push.hpp"
#include "ostrel/sync/snapshot.hpp"
#include "store_sql.hpp"

namespace ostrel::sync {

using namespace store_sql;

namespace {

// Both applies in the conflict resolution below, the conflict's own change and the records put
// back after it, run under this one actor name.
constexpr std::string_view kUseRemoteActor = "ostrel.sync.conflict.use_remote";

}  // namespace

// The callbacks in pass_ capture this, so the object must stay at one address for as long as the
// pass is in use. The transport pointer is dereferenced here, so a transport has to be present
// before a ServicePass is built.
ServicePass::ServicePass(const SyncService& sync)
    : sync_(sync),
      pass_{.repository = sync.repository(),
            .transport = *sync.transport(),
            .clock = sync.clock(),
            .ids = sync.id_generator(),
            .lease_owner = sync.lease_owner(),
            .core = [this]() -> SyncResult<const bus::CommandBus*> {
              // A failed build does not fail the constructor. Its error is kept and handed out
              // whenever the bus is asked for, so work that does not need the bus can still go on.
              if (!bus_) return sync_fail(bus_error_);
              return &*bus_;
            },
            .account_is_current = [this](const SyncAccountContext& a) { return sync_.account_is_current(a); },
            .record_remote_problem =
                [this](std::string_view account_id, std::string_view cloud, const RemoteSyncProblem& problem) {
                  // An empty cloud id means the problem belongs to the account as a whole, and it
                  // is passed on as no workspace rather than as an empty one.
                  sync_.record_remote_problem(account_id, problem,
                                              cloud.empty() ? std::nullopt : std::optional<std::string>(cloud));
                },
            .wake_retry_scheduler = [this] { sync_.wake_retry_scheduler(); }} {
  // Built here, before any transaction of the pass: its first build takes a write turn of
  // its own.
  auto built = sync.core();
  if (built) {
    bus_.emplace(std::move(*built));
  } else {
    bus_error_ = built.error();
  }
}

// ---------------------------------------------------------------- conflicts

SyncResult<std::vector<DiscardedLocalRecord>> command_store::use_remote_discards_on(Connection& conn,
                                                                                    const SyncBinding& binding,
                                                                                    const SyncConflict& conflict) {
  OSTREL_TRY_ASSIGN(auto type, parse_sync_entity_type(conflict.entity_type));
  const auto& op = conflict.conflict_remote_operation;
  // The conflict must say what the service did. A missing operation or an unknown word ends here,
  // before the outbox is queried.
  if (!op || (*op != "upsert" && *op != "delete")) return sync_fail(SyncError::InvalidData);
  std::vector<DiscardedLocalRecord> out;
  // With an upsert the list of further losses is empty. Only a remote delete reaches past the
  // entity itself to the records under it.
  if (*op != "delete") return out;
  OSTREL_TRY_ASSIGN(auto scope, conflict_scope::hierarchy_scope(conn, binding, type, conflict.entity_id, true));
  // Lists the pending upserts that would be lost besides the conflicting entity, which the NOT
  // clause leaves out. ?3 takes in the whole workspace; otherwise ?6, ?7 and ?8 add environment
  // variables, API descendants and task steps. For a deleted folder F with descendants ["G","R"]
  // and pending upserts on F, G and R, the result is G and R. never_synced is true when the record
  // has no entity state row for this account and cloud workspace.
  static const std::string sql =
      "SELECT x.entity_type, x.entity_id, " + std::string(kOutboxEntityNameSql) +
      " AS entity_name, NOT EXISTS (SELECT 1 FROM cloud_sync_entity_state s WHERE s.account_id = x.account_id"
      " AND s.cloud_workspace_id = x.cloud_workspace_id AND s.entity_type = x.entity_type"
      " AND s.entity_id = x.entity_id) AS never_synced"
      " FROM cloud_sync_outbox x WHERE x.account_id = ?1 AND x.cloud_workspace_id = ?2 AND x.operation = 'upsert'"
      " AND NOT (x.entity_type = ?4 AND x.entity_id = ?5) AND (?3"
      " OR (?6 AND x.entity_type = 'workspaceEnvironmentVariable' AND x.parent_entity_id = ?5)"
      " OR (x.entity_type IN ('apiFolder', 'apiRequest') AND x.entity_id IN (SELECT value FROM json_each(?7)))"
      " OR (?8 AND x.entity_type = 'sshTaskStep' AND x.parent_entity_id = ?5))"
      " ORDER BY x.entity_type, x.entity_id";
  // Values bind by position to ?1 through ?8, in the same order as in abandon_intents_on.
  // descendant_api_ids has to be JSON text, because json_each unpacks it.
  OSTREL_TRY_ASSIGN(auto rows,
                    stored(conn.query(sql, {binding.account_id, binding.cloud_workspace_id, scope.whole_workspace,
                                            as_str(type), conflict.entity_id, scope.environment_variables,
                                            scope.descendant_api_ids, scope.task_steps})));
  return stored(core::sqlite::from_rows<DiscardedLocalRecord>(rows));
}

// Deletes the outbox rows in the conflict's scope and returns the type and id of each, so that the
// caller can bring those entities back to the cloud's version. It opens no transaction of its own
// and relies on the caller's to undo the delete if a later step fails.
SyncResult<std::vector<std::pair<std::string, std::string>>> command_store::abandon_intents_on(
    Connection& conn, const SyncBinding& binding, const SyncConflict& conflict) {
  OSTREL_TRY_ASSIGN(auto type, parse_sync_entity_type(conflict.entity_type));
  const auto& op = conflict.conflict_remote_operation;
  if (!op || (*op != "upsert" && *op != "delete")) return sync_fail(SyncError::InvalidData);
  // The scope is widened for a delete only; the last argument is false for an upsert.
  OSTREL_TRY_ASSIGN(auto scope,
                    conflict_scope::hierarchy_scope(conn, binding, type, conflict.entity_id, *op == "delete"));
  // The scope terms match those of use_remote_discards_on and should change together with them.
  // This statement takes more rows on purpose: the conflicting entity is included, and so are
  // pending deletes as well as upserts.
  OSTREL_TRY_ASSIGN(
      auto rows,
      stored(conn.query(
          "DELETE FROM cloud_sync_outbox WHERE account_id = ?1 AND cloud_workspace_id = ?2 AND (?3"
          " OR (entity_type = ?4 AND entity_id = ?5)"
          " OR (?6 AND entity_type = 'workspaceEnvironmentVariable' AND parent_entity_id = ?5)"
          " OR (entity_type IN ('apiFolder', 'apiRequest') AND entity_id IN (SELECT value FROM json_each(?7)))"
          " OR (?8 AND entity_type = 'sshTaskStep' AND parent_entity_id = ?5))"
          " RETURNING entity_type, entity_id",
          {binding.account_id, binding.cloud_workspace_id, scope.whole_workspace, as_str(type), conflict.entity_id,
           scope.environment_variables, scope.descendant_api_ids, scope.task_steps})));
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    OSTREL_TRY_ASSIGN(auto dropped_type, stored(row.text("entity_type")));
    OSTREL_TRY_ASSIGN(auto dropped_id, stored(row.text("entity_id")));
    out.emplace_back(std::move(dropped_type), std::move(dropped_id));
  }
  return out;
}

SyncResult<void> conflicts::use_remote(SyncPassContext& pass, const SyncAccountContext& account,
                                       std::string_view local_workspace_id, SyncEntityType type,
                                       std::string_view entity_id) {
  const SyncRepository& repo = pass.repository;
  // The binding is read before the transaction starts, so it may be out of date by then.
  // assert_binding_generation_on checks it again inside the transaction, before anything is
  // written.
  OSTREL_TRY_ASSIGN(const SyncBinding binding, require_binding(repo, account.account_id, local_workspace_id));
  OSTREL_TRY_ASSIGN(auto conflict, repo.conflict(account.account_id, binding.cloud_workspace_id, type, entity_id));
  if (!conflict) return sync_fail(SyncError::NotFound);
  OSTREL_TRY_ASSIGN(auto change, conflicts::conflict_change(*conflict, binding.last_pulled_cursor));
  OSTREL_TRY(conflicts::ensure_remote_change_is_supported(change));
  // One time is taken for the whole resolution, so cleared conflicts, recorded skips and replayed
  // states all carry the same stamp.
  const std::string at = core::time::format_rfc3339_utc(pass.clock.now());
  // A delete the service answered a push with carries no time of its own: it is taken now.
  if (change.operation == SyncOperation::Delete && !change.deleted_at) change.deleted_at = at;
  OSTREL_TRY_ASSIGN(auto page, parse_remote_change(local_workspace_id, change));
  // The bus is fetched before the transaction begins, so a failed build returns here with nothing
  // written.
  OSTREL_TRY_ASSIGN(const bus::CommandBus* core, pass.command_bus());

  OSTREL_TRY_ASSIGN(auto tx, stored(repo.db().begin()));
  Connection& conn = tx.connection();
  OSTREL_TRY(SyncRepository::assert_binding_generation_on(conn, binding));
  // The conflicts in scope are collected before the outbox and the records change, and each must
  // be supported. One unsupported conflict stops the resolution before its first write.
  OSTREL_TRY_ASSIGN(auto scoped, conflict_scope::conflicts_on(conn, binding, *conflict));
  for (const auto& c : scoped) OSTREL_TRY(conflicts::ensure_conflict_is_supported(c));
  // The dropped rows are kept because they are the starting point for the restore step further
  // down.
  OSTREL_TRY_ASSIGN(auto dropped, command_store::abandon_intents_on(conn, binding, *conflict));
  OSTREL_TRY_ASSIGN(auto cleanup, apply_external_page_on(*core, conn, std::move(page), kUseRemoteActor));
  for (const auto& c : scoped) {
    OSTREL_TRY_ASSIGN(auto scoped_type, parse_sync_entity_type(c.entity_type));
    // Each conflict in scope needs proof before it is cleared: either the apply wrote the entity,
    // or the cloud's change is a delete and the record is already gone here. If folder F is
    // deleted and request R inside it was not written by the apply, R is settled when its own
    // remote change is a delete that holds locally. If that change is an upsert, the whole
    // resolution fails and nothing is committed.
    if (!cleanup.materialized(to_domain(scoped_type), c.entity_id)) {
      // Not written by the apply: only a delete that already holds here may be settled.
      OSTREL_TRY_ASSIGN(auto scoped_change, conflicts::conflict_change(c, binding.last_pulled_cursor));
      if (scoped_change.operation != SyncOperation::Delete) return sync_fail(SyncError::CoreApplyFailed);
      OSTREL_TRY_ASSIGN(auto gone, command_store::local_delete_is_already_equivalent_on(conn, local_workspace_id,
                                                                                        scoped_type, c.entity_id));
      if (!gone) return sync_fail(SyncError::CoreApplyFailed);
    }
    OSTREL_TRY(SyncRepository::clear_conflict_on(conn, binding, c, at, false));
  }

  // Every other entity whose local edit was dropped goes back to the cloud's version: an edit
  // that moved a record below the deleted one leaves the record where the cloud keeps it.
  std::set<std::pair<std::string, std::string>> restore(dropped.begin(), dropped.end());
  for (const auto& c : scoped) restore.erase({c.entity_type, c.entity_id});
  // Pages and records grow in step, so index i names the same entity in both. The held indices
  // returned by the apply depend on that.
  std::vector<core::domain::ExternalApplyPage> pages;
  std::vector<RemoteEntityRecord> records;
  if (!restore.empty()) {
    // The heads are read first: only the envelopes restored are read whole, one at a time.
    OSTREL_TRY_ASSIGN(auto retained, SyncRepository::remote_entity_heads_on(conn, binding));
    for (const auto& head : retained) {
      // A dropped entity with no retained head, such as one the cloud has not seen, matches
      // nothing here and is not restored.
      if (head.compatibility_state != "supported" || !restore.contains({head.entity_type, head.entity_id})) continue;
      OSTREL_TRY_ASSIGN(auto r, SyncRepository::remote_entity_on(conn, head));
      OSTREL_TRY_ASSIGN(auto kept, r.as_change(binding.last_pulled_cursor));
      // The payload is released once the change has been built from it, so the list of records
      // does not hold every envelope's JSON until the end.
      r.canonical_payload_json.reset();
      OSTREL_TRY_ASSIGN(auto one, parse_remote_change(local_workspace_id, kept));
      pages.push_back(std::move(one));
      records.push_back(std::move(r));
    }
  }
  // A page that cannot be applied is reported in held instead of failing the call, so one bad
  // record does not undo the resolution of the conflict.
  OSTREL_TRY_ASSIGN(auto restored, apply_pages_holding_on(*core, conn, std::move(pages), kUseRemoteActor));
  std::set<std::size_t> held(restored.held.begin(), restored.held.end());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const RemoteEntityRecord& r = records[i];
    if (held.contains(i)) {
      // Named, and left for the next pull to apply again.
      OSTREL_TRY(SyncRepository::record_remote_skip_on(conn, binding.account_id, binding.cloud_workspace_id,
                                                       kRemoteApplyFailed, r.entity_type, r.entity_id, at,
                                                       std::nullopt));
      // The state row goes as well, so the entity no longer counts as synced at a version that was
      // not applied. A row in conflict is kept, because it still waits for a decision.
      OSTREL_TRY(execute(conn,
                         "DELETE FROM cloud_sync_entity_state WHERE account_id = ?1 AND cloud_workspace_id = ?2"
                         " AND entity_type = ?3 AND entity_id = ?4 AND sync_status <> 'conflict'",
                         {binding.account_id, binding.cloud_workspace_id, r.entity_type, r.entity_id}));
      continue;
    }
    OSTREL_TRY(SyncRepository::record_replayed_state_on(conn, binding, r, at));
  }
  // The cleanup of both applies is merged and finished after the commit, so a resolution that is
  // rolled back triggers none of it.
  cleanup.absorb(std::move(restored.cleanup));
  OSTREL_TRY(stored(tx.commit()));
  finish_external_cleanup(*core, std::move(cleanup));
  return {};
}

SyncResult<void> use_remote(const SyncService& sync, std::string_view local_workspace_id, SyncEntityType type,
                            std::string_view entity_id) {
  OSTREL_TRY_ASSIGN(auto account, sync.account());
  {
    // The inner block ends the pass, and the bus it owns, before a full run may start below.
    ServicePass pass(sync);
    OSTREL_TRY(conflicts::use_remote(*pass, account, local_workspace_id, type, entity_id));
  }
  // Settling the last conflict starts a run, so that what was kept from this computer while
  // others remained goes up now rather than at the next background pass.
  OSTREL_TRY_ASSIGN(auto status, sync.repository().status(account.account_id, local_workspace_id, false));
  if (status.conflict_count > 0) return {};
  return sync.sync_workspace_for(std::move(account), local_workspace_id);
}

// Settles one dead letter and then starts a run without looking at the conflict count, unlike
// use_remote above. Here too, an error from the run can follow a resolution that has been stored.
SyncResult<void> use_remote_dead_letter(const SyncService& sync, std::string_view local_workspace_id,
                                        std::string_view operation_id) {
  OSTREL_TRY_ASSIGN(auto account, sync.account());
  {
    ServicePass pass(sync);
    OSTREL_TRY(dead_letter::use_remote_dead_letter(*pass, account, local_workspace_id, operation_id));
  }
  return sync.sync_workspace_for(std::move(account), local_workspace_id);
}

// ---------------------------------------------------------------- cloud workspaces

SyncResult<std::vector<CloudWorkspace>> list_cloud_workspaces(const SyncService& sync) {
  OSTREL_TRY_ASSIGN(auto account, sync.account());
  OSTREL_TRY(sync.ensure_protocol(account));
  OSTREL_TRY_ASSIGN(auto listed,
                    sync.finish_transport(account.account_id, std::nullopt, sync.transport()->list_workspaces()));
  const SyncRepository& repo = sync.repository();
  // A missing name is looked for in two places in turn: the local workspace row, then a snapshot
  // from the service. A workspace for which both fail stays in the list without a name.
  for (auto& w : listed) {
    if (w.name && !blank(*w.name)) continue;
    // A blank name is cleared first, so that it does not remain as a blank string if no better one
    // is found.
    w.name.reset();
    // A soft-deleted local workspace still lends its name.
    OSTREL_TRY_ASSIGN(auto local,
                      stored(repo.db().query_one("SELECT name FROM workspaces WHERE id = ?1", {w.root_entity_id})));
    if (local) {
      OSTREL_TRY_ASSIGN(w.name, stored(local->text("name")));
      continue;
    }
    // One snapshot request is made per unnamed workspace, at the cursor given in the listing. If
    // the root entity is not among the returned items, the name stays unset and no diagnostic is
    // recorded.
    auto page = sync.transport()->snapshot(w.cloud_workspace_id, w.current_cursor, std::nullopt);
    if (!page) {
      const SyncError code = sync.finish_transport_error(account.account_id, w.cloud_workspace_id, page.error());
      // These two errors end the whole listing. Any other failure costs this workspace its name
      // and the loop goes on.
      if (code == SyncError::Unauthorized || code == SyncError::ProtocolIncompatible) return sync_fail(code);
      continue;
    }
    // The result of recording the diagnostic is ignored, so a failed write does not break the
    // listing.
    const auto invalid = [&] {
      (void)repo.record_local_diagnostic(account.account_id, w.cloud_workspace_id, "permanent",
                                         "snapshot_invalid_response", SyncPhase::Snapshot, sync.clock().now());
    };
    // The answer must be for exactly what was asked. With a listed cursor of 41, a snapshot at 42
    // is recorded as invalid and its items are not read.
    if (page->protocol_version != kProtocolVersion || page->cloud_workspace_id != w.cloud_workspace_id ||
        page->at_cursor != w.current_cursor) {
      invalid();
      continue;
    }
    for (const auto& item : page->items) {
      if (item.entity_type != "workspace" || item.entity_id != w.root_entity_id) continue;
      if (auto name = snapshot_workspace_name(w.root_entity_id, item)) {
        w.name = std::move(*name);
      } else {
        invalid();
      }
      break;
    }
  }
  // The account is checked again after the network calls, so a list fetched for an account that is
  // no longer current is not returned.
  OSTREL_TRY(sync.account_is_current(account));
  return listed;
}

SyncResult<std::string> download_workspace(const SyncService& sync, std::string_view cloud_workspace_id,
                                           DownloadDecision decision) {
  // Cancelled in the dialog: nothing is asked or written.
  if (decision == DownloadDecision::Cancel) return sync_fail(SyncError::SafeReplaceUnavailable);
  OSTREL_TRY_ASSIGN(auto account, sync.account());
  OSTREL_TRY(sync.ensure_protocol(account));
  ServicePass pass(sync);
  // Any decision other than Cancel leads to a new workspace, since the value passed on is fixed.
  return snapshot::download_workspace(*pass, account, cloud_workspace_id,
                                      snapshot::DownloadDecision::DownloadToNewWorkspace);
}

}  // namespace ostrel::sync
