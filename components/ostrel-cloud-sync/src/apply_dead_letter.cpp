/*
 * Settles a dead outbox entry with the state the service holds, and turns stored conflicts into
 * remote changes or keeps the local side. The dead letter path reads the binding and entry, pages
 * through a cloud snapshot, builds an apply page from the item found or from a made-up delete, and
 * only then opens a transaction. Inside it the entry is read again before and after the page is
 * applied, sync state and outbox are tidied, and external cleanup follows the commit. The conflict
 * path rebuilds a change from the stored columns, and for a workspace checks that its name is free
 * in the cloud before keeping the local copy.
 */
#include "ostrel/sync/apply_dead_letter.hpp"

#include <utility>

#include "ostrel/bus/command_bus.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/sync/apply.hpp"
#include "ostrel/sync/canonical.hpp"
#include "ostrel/sync/compatibility.hpp"
#include "store_sql.hpp"

namespace ostrel::sync {

using namespace store_sql;

namespace dead_letter {

namespace {

// Compares identity only, not payload or version. An entry found again under the same operation id
// but with its parent moved from folder f1 to f2 counts as a different entity.
bool same_entity(const OutboxEntry& a, const OutboxEntry& b) {
  return a.entity_type == b.entity_type && a.entity_id == b.entity_id && a.parent_entity_id == b.parent_entity_id;
}

// The SQL is wrapped as text, so it must be one bare SELECT without a closing semicolon; values go
// through params. SELECT EXISTS yields one row whatever it finds, which is why the row is read
// without an empty check.
SyncResult<bool> exists_on(Connection& conn, std::string_view sql, const std::vector<core::sqlite::Param>& params) {
  OSTREL_TRY_ASSIGN(auto row,
                    stored(conn.query_one(std::string("SELECT EXISTS (") + std::string(sql) + ") AS found", params)));
  return stored(row->boolean("found"));
}

// Ids below an API collection or folder in the local workspace, deleted rows included.
// ?1 local workspace, ?2 entity id.
constexpr std::string_view kCollectionSubtree =
    "SELECT id FROM api_collection_folders WHERE workspace_id = ?1 AND collection_id = ?2"
    " UNION SELECT id FROM api_requests WHERE workspace_id = ?1 AND collection_id = ?2";
// ?1 is the workspace and ?2 the folder. For F1 holding F2 holding request R, asking for F1 gives
// F2 and R, not F1 itself. UNION instead of UNION ALL drops ids already seen, so a loop in the
// parent links still ends. The EXISTS tests give an empty set when the folder has no row in this
// workspace.
constexpr std::string_view kFolderSubtree =
    "WITH RECURSIVE below(id) AS ("
    " SELECT f.id FROM api_collection_folders f WHERE f.workspace_id = ?1 AND f.parent_folder_id = ?2"
    " AND EXISTS (SELECT 1 FROM api_collection_folders p WHERE p.workspace_id = ?1 AND p.id = ?2)"
    " UNION SELECT f.id FROM api_collection_folders f JOIN below b ON f.parent_folder_id = b.id"
    " WHERE f.workspace_id = ?1)"
    " SELECT id FROM below UNION SELECT r.id FROM api_requests r WHERE r.workspace_id = ?1"
    " AND EXISTS (SELECT 1 FROM api_collection_folders p WHERE p.workspace_id = ?1 AND p.id = ?2)"
    " AND (r.parent_folder_id = ?2 OR r.parent_folder_id IN (SELECT id FROM below))";

// Keeps two failures apart: a query that failed passes its own error on, while a query that found
// something becomes SafeReplaceUnavailable.
SyncResult<void> refuse_if(SyncResult<bool> found) {
  if (!found) return sync_fail(found.error());
  if (*found) return sync_fail(SyncError::SafeReplaceUnavailable);
  return {};
}

// Must run inside the caller's transaction, after the page was applied. With an item the entity
// state takes the snapshot's version and loses its conflict; without one the state row goes.
SyncResult<void> finish_remote_dead_letter_on(Connection& conn, const SyncBinding& b, const OutboxEntry& dead,
                                              const std::optional<SnapshotItem>& item, std::string_view now) {
  if (item) {
    OSTREL_TRY(SyncRepository::record_snapshot_state_on(conn, b.account_id, b.cloud_workspace_id, *item, now));
    // The remote side stored with an earlier conflict is replaced by the snapshot just recorded,
    // so the columns are emptied to keep the entity from still carrying it.
    OSTREL_TRY(execute(conn,
                       "UPDATE cloud_sync_entity_state SET conflict_payload_schema_version = NULL,"
                       " conflict_remote_payload_json = NULL, conflict_remote_operation = NULL,"
                       " conflict_parent_entity_id = NULL, conflict_deleted_at = NULL, conflict_operation_id = NULL,"
                       " conflict_base_payload_json = NULL WHERE account_id = ?1 AND cloud_workspace_id = ?2 AND "
                       "entity_type = ?3 AND entity_id = ?4",
                       {b.account_id, b.cloud_workspace_id, dead.entity_type, dead.entity_id}));
  } else {
    // The service holds nothing under this id, so there is no server state left to track for it.
    OSTREL_TRY(execute(conn,
                       "DELETE FROM cloud_sync_entity_state WHERE account_id = ?1 AND cloud_workspace_id = ?2"
                       " AND entity_type = ?3 AND entity_id = ?4",
                       {b.account_id, b.cloud_workspace_id, dead.entity_type, dead.entity_id}));
  }
  OSTREL_TRY(SyncRepository::revive_legacy_batch_peers_on(conn, b, dead, now));
  // The status test keeps the delete from touching an entry that has left the dead state in the
  // meantime.
  OSTREL_TRY_ASSIGN(auto removed, execute(conn,
                                          "DELETE FROM cloud_sync_outbox WHERE account_id = ?1"
                                          " AND local_workspace_id = ?2 AND operation_id = ?3 AND status = 'dead'",
                                          {b.account_id, b.local_workspace_id, dead.operation_id}));
  // Exactly one row has to go. Any other count returns an error, and the caller then leaves before
  // its commit.
  if (removed != 1) return sync_fail(SyncError::StorageFailed);
  // Comes after the delete, so whatever it reads from the outbox no longer includes this entry.
  return SyncRepository::refresh_binding_after_dead_letter_on(conn, b, now);
}

}  // namespace

// Reads every page of the snapshot taken at the binding's last pulled cursor and returns the one
// item matching the entry's type and id, or an empty optional when no page has it. Fixing the
// cursor makes all pages describe the same state. Makes network calls, so it is called before the
// transaction opens.
SyncResult<std::optional<SnapshotItem>> snapshot_dead_letter_entity(SyncPassContext& pass,
                                                                    const SyncAccountContext& account,
                                                                    const SyncBinding& binding,
                                                                    const OutboxEntry& dead) {
  std::optional<SnapshotItem> found;
  std::optional<std::string> token;
  for (int pages = 0;; ++pages) {
    // Ends the loop if the service keeps handing out page tokens. This is an error and not "not
    // found", because the caller turns absence into a local delete and a partial scan cannot prove
    // absence.
    if (pages >= kMaxSnapshotPages) return sync_fail(SyncError::InvalidData);
    std::optional<std::string_view> token_view;
    if (token) token_view = *token;
    auto page = pass.transport.snapshot(binding.cloud_workspace_id, binding.last_pulled_cursor, token_view);
    if (!page) return sync_fail(pass.request_failed(account, binding.cloud_workspace_id, page.error()));
    // The account may have changed while the request was running, so it is checked after each page
    // before the answer is used.
    OSTREL_TRY(pass.account_is_current(account));
    // The answer must be for the cursor asked for. With cursor 40, a page at 40 with current
    // cursor 55 passes; a page at 41, or one at 40 with current cursor 39, is refused. The result
    // of recording the diagnostic is dropped so that the caller gets InvalidData either way.
    if (page->protocol_version != kProtocolVersion || page->cloud_workspace_id != binding.cloud_workspace_id ||
        page->at_cursor != binding.last_pulled_cursor || page->current_cursor < page->at_cursor) {
      (void)pass.repository.record_local_diagnostic(account.account_id, binding.cloud_workspace_id, "permanent",
                                                    "snapshot_invalid_response", SyncPhase::Snapshot, pass.clock.now());
      return sync_fail(SyncError::InvalidData);
    }
    for (auto& item : page->items) {
      if (item.entity_type != dead.entity_type || item.entity_id != dead.entity_id) continue;
      // An entity may appear once in a snapshot. The scan goes on after the first match so that a
      // second one is noticed instead of one being picked by chance.
      if (found) return sync_fail(SyncError::InvalidData);
      found = std::move(item);
    }
    if (!page->next_page_token) return found;
    token = std::move(page->next_page_token);
  }
}

// Called only when the snapshot lacks the entity, which is about to be applied as a delete.
// Refuses when that delete would reach live local children or leave other queued changes below the
// entity without their parent.
SyncResult<void> ensure_remote_absence_is_safe_on(Connection& conn, const SyncBinding& b, const OutboxEntry& dead) {
  OSTREL_TRY_ASSIGN(auto type, parse_sync_entity_type(dead.entity_type));
  // Bound by the environment and task queries: ?3 leaves out the dead entry itself, ?4 is the
  // entity seen as a parent.
  const std::vector<core::sqlite::Param> other_intents{b.account_id, b.cloud_workspace_id, dead.operation_id,
                                                       dead.entity_id};
  switch (type) {
    case SyncEntityType::Workspace:
      // A missing item is never enough to delete a whole workspace.
      return sync_fail(SyncError::SafeReplaceUnavailable);
    case SyncEntityType::WorkspaceEnvironment:
      return refuse_if(exists_on(conn,
                                 "SELECT 1 FROM cloud_sync_outbox WHERE account_id = ?1 AND cloud_workspace_id = ?2"
                                 " AND operation_id <> ?3 AND entity_type = 'workspaceEnvironmentVariable'"
                                 " AND parent_entity_id = ?4",
                                 other_intents));
    case SyncEntityType::SshTask:
      // Live steps are tested first. The outbox is tested as well, since a step already deleted
      // locally can still have a change queued.
      OSTREL_TRY(refuse_if(exists_on(conn,
                                     "SELECT 1 FROM ssh_task_step WHERE workspace_id = ?1 AND task_id = ?2"
                                     " AND deleted_at IS NULL",
                                     {b.local_workspace_id, dead.entity_id})));
      return refuse_if(exists_on(conn,
                                 "SELECT 1 FROM cloud_sync_outbox WHERE account_id = ?1 AND cloud_workspace_id = ?2"
                                 " AND operation_id <> ?3 AND entity_type = 'sshTaskStep' AND parent_entity_id = ?4",
                                 other_intents));
    case SyncEntityType::ApiCollection:
    case SyncEntityType::ApiFolder: {
      const std::string subtree(type == SyncEntityType::ApiCollection ? kCollectionSubtree : kFolderSubtree);
      // The subtree text uses ?1 and ?2, so the query around it has to number its own values from
      // ?3.
      const std::vector<core::sqlite::Param> params{b.local_workspace_id, dead.entity_id, b.account_id,
                                                    b.cloud_workspace_id, dead.operation_id};
      // The subtree also lists deleted rows, so this query looks each id up again and counts only
      // live ones. The outbox query below takes all ids, because a deleted child may still have
      // its delete waiting.
      OSTREL_TRY(refuse_if(exists_on(
          conn,
          "SELECT 1 FROM (" + subtree +
              ") s WHERE EXISTS (SELECT 1 FROM api_collection_folders f WHERE f.workspace_id = ?1 AND f.id = s.id"
              " AND f.deleted_at IS NULL) OR EXISTS (SELECT 1 FROM api_requests r WHERE r.workspace_id = ?1"
              " AND r.id = s.id AND r.deleted_at IS NULL)",
          {b.local_workspace_id, dead.entity_id})));
      return refuse_if(
          exists_on(conn,
                    "SELECT 1 FROM cloud_sync_outbox x WHERE x.account_id = ?3 AND x.cloud_workspace_id = ?4"
                    " AND x.operation_id <> ?5 AND x.entity_type IN ('apiFolder', 'apiRequest')"
                    " AND x.entity_id IN (" +
                        subtree + ")",
                    params));
    }
    default:
      return {};
  }
}

// Replaces the local entity with the service's version and drops the dead entry. Every failure
// before the commit returns with the transaction uncommitted, so the entry stays available for
// another attempt.
SyncResult<void> use_remote_dead_letter(SyncPassContext& pass, const SyncAccountContext& account,
                                        std::string_view local_workspace_id, std::string_view operation_id) {
  const SyncRepository& repo = pass.repository;
  OSTREL_TRY_ASSIGN(const SyncBinding binding, require_binding(repo, account.account_id, local_workspace_id));
  OSTREL_TRY(repo.assert_workspace_owner(binding));
  OSTREL_TRY_ASSIGN(auto dead, repo.dead_letter(account.account_id, local_workspace_id, operation_id));
  OSTREL_TRY_ASSIGN(auto type, parse_sync_entity_type(dead.entity_type));
  OSTREL_TRY_ASSIGN(auto item, snapshot_dead_letter_entity(pass, account, binding, dead));

  const std::string now = core::time::format_rfc3339_utc(pass.clock.now());
  core::domain::ExternalApplyPage page;
  if (item) {
    OSTREL_TRY_ASSIGN(page, parse_snapshot_item(local_workspace_id, *item));
  } else {
    // Builds a delete that passes parse_remote_change: no payload, a deletion time, and a server
    // version of at least 1. A base version of 0 becomes 1, while 7 stays 7.
    RemoteChange gone;
    gone.cursor = binding.last_pulled_cursor;
    gone.operation_id = std::string(kUseRemoteOperationId);
    gone.entity_type = dead.entity_type;
    gone.entity_id = dead.entity_id;
    gone.parent_entity_id = dead.parent_entity_id;
    gone.operation = SyncOperation::Delete;
    gone.server_version = std::max<std::int64_t>(dead.base_version, 1);
    gone.payload_schema_version = payload_schema_version(type);
    gone.deleted_at = now;
    OSTREL_TRY_ASSIGN(page, parse_remote_change(local_workspace_id, gone));
  }

  // Fetched before the transaction begins, so a missing bus fails without opening one.
  OSTREL_TRY_ASSIGN(const bus::CommandBus* core, pass.command_bus());

  OSTREL_TRY_ASSIGN(auto tx, stored(repo.db().begin()));
  Connection& conn = tx.connection();
  // The binding and entry were read before the network calls, so both are confirmed again on the
  // transaction's own connection.
  OSTREL_TRY(SyncRepository::assert_recovery_binding_on(conn, binding));
  OSTREL_TRY_ASSIGN(auto second,
                    SyncRepository::dead_letter_on(conn, account.account_id, local_workspace_id, operation_id));
  if (!same_entity(dead, second)) return sync_fail(SyncError::AccountChanged);
  if (!item) OSTREL_TRY(ensure_remote_absence_is_safe_on(conn, binding, dead));
  OSTREL_TRY_ASSIGN(auto cleanup, apply_external_page_on(*core, conn, std::move(page), kActorDeadLetterUseRemote));
  // Read once more after the apply, to be sure the entry is still there and names the same entity
  // before it is removed.
  OSTREL_TRY_ASSIGN(auto third,
                    SyncRepository::dead_letter_on(conn, account.account_id, local_workspace_id, operation_id));
  if (!same_entity(dead, third)) return sync_fail(SyncError::AccountChanged);
  // The apply can return without error and still not have put this entity in place; the entry must
  // not be dropped then.
  if (!cleanup.materialized(to_domain(type), dead.entity_id)) return sync_fail(SyncError::CoreApplyFailed);
  OSTREL_TRY(finish_remote_dead_letter_on(conn, binding, dead, item, now));
  OSTREL_TRY(stored(tx.commit()));
  // Left until after the commit, so no cleanup is done for changes that were not kept.
  finish_external_cleanup(*core, std::move(cleanup));
  return {};
}

}  // namespace dead_letter

namespace conflicts {

// The conflict row holds no cursor, so the caller supplies one. An operation other than upsert or
// delete, a missing schema version or undecodable JSON gives InvalidData. Whether payload and
// deletion time suit the operation is not tested here; parse_remote_change_as does that.
SyncResult<RemoteChange> conflict_change(const SyncConflict& conflict, std::int64_t cursor) {
  const auto& op = conflict.conflict_remote_operation;
  if (!op || (*op != "upsert" && *op != "delete")) return sync_fail(SyncError::InvalidData);
  if (!conflict.conflict_payload_schema_version) return sync_fail(SyncError::InvalidData);
  RemoteChange change;
  if (conflict.conflict_remote_payload_json) {
    auto payload = decode_json_body(*conflict.conflict_remote_payload_json);
    if (!payload) return sync_fail(SyncError::InvalidData);
    change.payload = std::move(*payload);
  }
  change.cursor = cursor;
  change.operation_id = conflict.conflict_operation_id.value_or("");
  change.entity_type = conflict.entity_type;
  change.entity_id = conflict.entity_id;
  change.parent_entity_id = conflict.conflict_parent_entity_id;
  change.operation = *op == "upsert" ? SyncOperation::Upsert : SyncOperation::Delete;
  change.server_version = conflict.server_version;
  change.payload_schema_version = *conflict.conflict_payload_schema_version;
  change.deleted_at = conflict.conflict_deleted_at;
  return change;
}

SyncResult<void> ensure_remote_change_is_supported(const RemoteChange& change) {
  OSTREL_TRY_ASSIGN(auto disposition, remote_entity_disposition(change.entity_type, change.operation,
                                                                change.payload_schema_version, change.payload));
  // A deferred change is well formed but cannot be applied yet, so it gets its own error instead
  // of InvalidData.
  if (disposition.deferred()) return sync_fail(SyncError::CompatibilityWaiting);
  return {};
}

SyncResult<void> ensure_conflict_is_supported(const SyncConflict& conflict) {
  // The cursor is a filler: the support check reads only type, operation, schema version and
  // payload.
  OSTREL_TRY_ASSIGN(auto change, conflict_change(conflict, 0));
  return ensure_remote_change_is_supported(change);
}

namespace {

// The name the service holds for a listed workspace: the list's, else its snapshot's
// workspace record; none when neither names it.
SyncResult<std::optional<std::string>> cloud_workspace_name(SyncPassContext& pass, const SyncAccountContext& account,
                                                            const CloudWorkspace& w) {
  // Returned untrimmed; the caller trims before comparing.
  if (w.name && !core::text::trim(*w.name).empty()) return w.name;
  std::optional<std::string> token;
  // Unlike the dead letter scan, running out of pages here means "no name known", not an error.
  for (int n = 0; n < dead_letter::kMaxSnapshotPages; ++n) {
    auto page = pass.transport.snapshot(w.cloud_workspace_id, w.current_cursor,
                                        token ? std::optional<std::string_view>(*token) : std::nullopt);
    if (!page) return sync_fail(pass.request_failed(account, w.cloud_workspace_id, page.error()));
    if (page->cloud_workspace_id != w.cloud_workspace_id) return sync_fail(SyncError::InvalidData);
    for (const auto& item : page->items) {
      if (item.entity_type != "workspace" || item.entity_id != w.root_entity_id) continue;
      // The root entity id is passed as the workspace id because a workspace record is only valid
      // when the two are equal.
      return snapshot_workspace_name(w.root_entity_id, item);
    }
    if (!page->next_page_token) break;
    token = std::move(page->next_page_token);
  }
  return std::optional<std::string>();
}

}  // namespace

// Compares trimmed names without regard to ASCII case, so "Team " clashes with "team". A cloud
// workspace whose name cannot be found does not block.
SyncResult<void> ensure_workspace_name_free_in_cloud(SyncPassContext& pass, const SyncAccountContext& account,
                                                     const SyncBinding& binding) {
  const SyncRepository& repo = pass.repository;
  OSTREL_TRY_ASSIGN(auto local, stored(repo.db().query_one("SELECT name FROM workspaces WHERE id = ?1 AND"
                                                           " deleted_at IS NULL",
                                                           {binding.local_workspace_id})));
  if (!local) return {};  // a deleted workspace takes no name
  OSTREL_TRY_ASSIGN(auto name, stored(local->text("name")));
  auto listed = pass.transport.list_workspaces();
  if (!listed) return sync_fail(pass.request_failed(account, binding.cloud_workspace_id, listed.error()));
  for (const auto& w : *listed) {
    if (w.cloud_workspace_id == binding.cloud_workspace_id) continue;
    // A workspace with its own change waiting in this account's outbox is passed over, since the
    // name the cloud shows for it may be about to change.
    OSTREL_TRY_ASSIGN(auto queued, stored(repo.db().query_one(
                                       "SELECT EXISTS (SELECT 1 FROM cloud_sync_outbox WHERE account_id = ?1"
                                       " AND cloud_workspace_id = ?2 AND entity_type = 'workspace' AND entity_id = ?3)"
                                       " AS queued",
                                       {account.account_id, w.cloud_workspace_id, w.root_entity_id})));
    OSTREL_TRY_ASSIGN(bool is_queued, stored(queued->boolean("queued")));
    if (is_queued) continue;
    // Left until last because it may have to fetch snapshot pages.
    OSTREL_TRY_ASSIGN(auto cloud_name, cloud_workspace_name(pass, account, w));
    if (cloud_name && core::text::ascii_iequals(core::text::trim(*cloud_name), core::text::trim(name)))
      return sync_fail(SyncError::KeepLocalNameTaken);
  }
  return {};
}

// Only a workspace needs the name check. It runs before the repository is asked to write, so a
// taken name leaves the conflict as it was.
SyncResult<void> keep_local(SyncPassContext& pass, const SyncAccountContext& account, const SyncBinding& binding,
                            const SyncConflict& conflict) {
  if (conflict.entity_type == as_str(SyncEntityType::Workspace))
    OSTREL_TRY(ensure_workspace_name_free_in_cloud(pass, account, binding));
  return pass.repository.keep_local(binding, conflict, pass.ids, pass.clock);
}

}  // namespace conflicts
}  // namespace ostrel::sync
