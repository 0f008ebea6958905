/*
 * Turns the mutations of a local command into outbox intents on the caller's connection, and
 * separately refuses to run an SSH task whose remote state is not fully applied. For each mutation
 * the hook finds the workspace's cloud owner, builds an intent and stores it; a workspace without
 * an owner queues nothing. Workspace-level entities carry their payload or deletion time in the
 * intent, while other kinds carry just the operation and parent. Secret notices are cleared before
 * queueing, and workspaces whose sync is switched on are reported as dirty once all intents are
 * stored. Any error stops the run and goes back to the caller.
 */
#include "ostrel/sync/outbox_hook.hpp"

#include <algorithm>
#include <iterator>
#include <unordered_map>

#include "ostrel/sync/adapters.hpp"
#include "ostrel/sync/canonical.hpp"
#include "ostrel/sync/entity.hpp"
#include "ostrel/sync/secret_notices.hpp"
#include "ostrel/sync/store.hpp"
#include "ostrel/workspace/workspace.hpp"
#include "store_sql.hpp"

namespace ostrel::sync {

using core::domain::CommandOrigin;
using core::domain::DomainMutation;
using core::domain::DomainOperation;
using namespace store_sql;

namespace {

// These four kinds get their payload or deletion time read at queue time. A kind left out here is
// queued by enqueue_one with neither.
bool workspace_level(SyncEntityType type) noexcept {
  return type == SyncEntityType::Workspace || type == SyncEntityType::WorkspaceVariable ||
         type == SyncEntityType::WorkspaceEnvironment || type == SyncEntityType::WorkspaceEnvironmentVariable;
}

// The snapshot of a workspace-level entity. The workspace engine's reads go through the
// caller's statement cache; another kind (none today) goes through its adapter.
SyncResult<std::optional<core::domain::DomainSnapshot>> workspace_level_snapshot(
    core::sqlite::StatementCache& statements, const core::domain::DomainEntityKey& key) {
  if (entity_registry::sync_entity_descriptor_for_domain(key.entity_type).adapter != SyncAdapterKind::Workspace) {
    const SyncEntityAdapters adapters(nullptr);  // workspace-level kinds need no API service
    return adapters.read_snapshot_on(statements.connection(), key);
  }
  auto read = workspace::WorkspaceService::read_snapshot_on(statements, key);
  if (read) return std::optional<core::domain::DomainSnapshot>(std::move(*read));
  // A missing row is an empty optional, not an error, so the caller decides what it means;
  // materialised_intent turns it into StorageFailed. Every other read error becomes
  // CoreApplyFailed.
  if (read.error().kind() == core::ErrorKind::NotFound) return std::optional<core::domain::DomainSnapshot>();
  return sync_fail(SyncError::CoreApplyFailed);
}

// Payload (upsert) or deletion time (delete) of a workspace-level entity, read from its row
// through the workspace engine. A missing row, or one whose state disagrees with the
// operation, cannot be queued.
SyncResult<OutboxIntent> materialised_intent(core::sqlite::StatementCache& statements, const DomainMutation& mutation) {
  OSTREL_TRY_ASSIGN(auto snapshot, workspace_level_snapshot(statements, mutation.key));
  if (!snapshot) return sync_fail(SyncError::StorageFailed);
  OSTREL_TRY_ASSIGN(auto canonical, canonical_snapshot_intent(*snapshot));
  const bool upsert = mutation.operation == DomainOperation::Upsert;
  // An upsert needs a payload and a delete needs a deletion time. A delete mutation whose row
  // carries no deletion time fails here, before anything is queued for it.
  if (upsert ? !canonical.canonical_payload_json : !canonical.deleted_at) {
    return sync_fail(SyncError::StorageFailed);
  }
  OSTREL_TRY_ASSIGN(auto parent, protocol_parent(statements.connection(), mutation.key));
  OutboxIntent intent;
  intent.parent_entity_id = std::move(parent);
  intent.operation = upsert ? SyncOperation::Upsert : SyncOperation::Delete;
  // Just the field that belongs to the operation is moved over, so an upsert intent has no
  // deletion time and a delete intent has no payload.
  if (upsert) {
    intent.canonical_payload_json = std::move(canonical.canonical_payload_json);
  } else {
    intent.deleted_at = std::move(canonical.deleted_at);
  }
  return intent;
}

// The intents of workspace-level entities already built in this call, by entity and
// operation: the rows do not change while the hook runs, so a second mutation of the same
// entity in one command is not read again.
class MaterialisedIntents {
 public:
  // The intent, kept here for the rest of the call; its operation id is the caller's to set.
  SyncResult<OutboxIntent*> get(core::sqlite::StatementCache& statements, const DomainMutation& mutation) {
    const auto& k = mutation.key;
    std::string id;
    // The 5 counts the three leading characters (kind, operation, parent flag) and the two NUL
    // separators.
    id.reserve(k.workspace_id.size() + k.entity_id.size() + (k.parent_entity_id ? k.parent_entity_id->size() : 0) + 5);
    id += static_cast<char>('0' + static_cast<int>(k.entity_type));
    id += mutation.operation == DomainOperation::Upsert ? 'u' : 'd';
    // The flag keeps an absent parent apart from an empty one. With kind value 1, an upsert
    // without parent of entity "e" in workspace "w" has the key "1u-w\0e\0"; the NULs keep "ab" +
    // "c" from matching "a" + "bc".
    id += k.parent_entity_id ? '+' : '-';
    id += k.workspace_id;
    id += '\0';
    id += k.entity_id;
    id += '\0';
    if (k.parent_entity_id) id += *k.parent_entity_id;
    // The returned pointer stays valid while later intents are added, because an unordered_map
    // does not move its elements when it rehashes. A read that fails is not kept, so nothing half
    // built can be found here.
    if (auto it = built_.find(id); it != built_.end()) return &it->second;
    OSTREL_TRY_ASSIGN(auto intent, materialised_intent(statements, mutation));
    return &built_.emplace(std::move(id), std::move(intent)).first->second;
  }

 private:
  std::unordered_map<std::string, OutboxIntent> built_;
};

// Queues one mutation. With `built` the workspace-level intent is shared across the call, and a
// null `built` reads the row afresh; other kinds use the local `own` intent and never touch the
// shared ones.
SyncResult<void> enqueue_one(core::sqlite::StatementCache& statements, MaterialisedIntents* built,
                             std::string_view account_id, std::string_view local_workspace_id,
                             std::string_view cloud_workspace_id, const DomainMutation& mutation,
                             std::string operation_id, core::time::Instant now) {
  const SyncEntityType type = from_domain(mutation.key.entity_type);
  OutboxIntent own;
  OutboxIntent* intent = &own;
  if (workspace_level(type)) {
    if (built) {
      OSTREL_TRY_ASSIGN(intent, built->get(statements, mutation));
    } else {
      OSTREL_TRY_ASSIGN(own, materialised_intent(statements, mutation));
    }
  } else {
    std::optional<std::string_view> raw_parent;
    if (mutation.key.parent_entity_id) raw_parent = *mutation.key.parent_entity_id;
    // The parent is put into canonical form from the mutation's key alone, without reading the
    // entity's row.
    OSTREL_TRY_ASSIGN(own.parent_entity_id, canonical_parent(type, local_workspace_id, raw_parent));
    own.operation = mutation.operation == DomainOperation::Upsert ? SyncOperation::Upsert : SyncOperation::Delete;
  }
  // Set on every call, since a shared intent may still hold the id of an earlier mutation of the
  // same entity. Two upserts of one variable in a command thus share a payload but are enqueued
  // under separate ids.
  intent->operation_id = std::move(operation_id);
  return SyncRepository::enqueue_intent_on(statements, account_id, local_workspace_id, cloud_workspace_id, type,
                                           mutation.key.entity_id, *intent, mutation.revision, now);
}

// True when the account has sync on and is the active one, and the binding to this cloud workspace
// is enabled and not paused. It decides whether the workspace is reported dirty, not whether its
// mutations are queued.
SyncResult<bool> binding_enabled(Connection& conn, std::string_view account_id, std::string_view local_workspace_id,
                                 std::string_view cloud_workspace_id) {
  OSTREL_TRY_ASSIGN(
      auto row, stored(conn.query_one("SELECT EXISTS (SELECT 1 FROM cloud_sync_workspace_bindings b"
                                      " JOIN cloud_sync_account_settings s ON s.account_id = b.account_id"
                                      " AND s.sync_enabled = 1"
                                      " JOIN cloud_sync_runtime_context r ON r.singleton = 1"
                                      " AND r.active_account_id = b.account_id"
                                      " WHERE b.account_id = ?1 AND b.local_workspace_id = ?2"
                                      " AND b.cloud_workspace_id = ?3 AND b.sync_enabled = 1 AND b.state <> 'paused')"
                                      " AS enabled",
                                      {account_id, local_workspace_id, cloud_workspace_id})));
  if (!row) return false;
  return stored(row->boolean("enabled"));
}

}  // namespace

// Queues a single mutation with a statement cache that lives for this call. The caller supplies
// the owner ids; neither the owner nor the sync switches are looked up here.
SyncResult<void> enqueue_on(Connection& conn, std::string_view account_id, std::string_view local_workspace_id,
                            std::string_view cloud_workspace_id, const DomainMutation& mutation,
                            std::string operation_id, core::time::Instant now) {
  core::sqlite::StatementCache statements(conn);
  return enqueue_on(statements, account_id, local_workspace_id, cloud_workspace_id, mutation, std::move(operation_id),
                    now);
}

SyncResult<void> enqueue_on(core::sqlite::StatementCache& statements, std::string_view account_id,
                            std::string_view local_workspace_id, std::string_view cloud_workspace_id,
                            const DomainMutation& mutation, std::string operation_id, core::time::Instant now) {
  // No shared intents are passed, because a caller may change rows between two calls and each call
  // must then read the current row.
  return enqueue_one(statements, nullptr, account_id, local_workspace_id, cloud_workspace_id, mutation,
                     std::move(operation_id), now);
}

// Returns each workspace to wake once, in order of first appearance. For mutations in A, B, A,
// where A is enabled and B is owned but switched off, three intents are queued and the result
// holds A alone. The entity rows must not change during the call, as workspace-level intents are
// reused.
SyncResult<std::vector<std::string>> enqueue_mutations_on(Connection& conn, std::span<const DomainMutation> mutations,
                                                          const IdGenerator& ids, const Clock& clock) {
  const auto now = clock.now();
  // Every intent of the call is written by the same few statements: prepare them once.
  core::sqlite::StatementCache statements(conn, true);
  std::vector<std::string> dirty;
  // The owner and switch of each workspace, read once per call: the transaction holds them.
  struct Workspace {
    std::optional<SyncWorkspaceOwner> owner;
    bool enabled = false;
  };
  std::unordered_map<std::string, Workspace> seen;
  MaterialisedIntents built;
  for (const auto& mutation : mutations) {
    const std::string& workspace_id = mutation.key.workspace_id;
    auto it = seen.find(workspace_id);
    if (it == seen.end()) {
      Workspace w;
      OSTREL_TRY_ASSIGN(w.owner, SyncRepository::resolve_cloud_sync_owner_on(conn, workspace_id));
      if (w.owner) {
        OSTREL_TRY_ASSIGN(w.enabled,
                          binding_enabled(conn, w.owner->account_id, workspace_id, w.owner->cloud_workspace_id));
      }
      // A workspace without an owner is remembered too, so its further mutations skip the lookup.
      it = seen.emplace(workspace_id, std::move(w)).first;
    }
    const auto& owner = it->second.owner;
    if (!owner) continue;
    OSTREL_TRY(enqueue_one(statements, &built, owner->account_id, workspace_id, owner->cloud_workspace_id, mutation,
                           ids.next_id(), now));
    if (it->second.enabled && std::find(dirty.begin(), dirty.end(), workspace_id) == dirty.end()) {
      dirty.push_back(workspace_id);
    }
  }
  return dirty;
}

core::Status SyncOutboxHook::on_mutations(Connection& conn, const core::domain::CommandContext& context,
                                          std::span<const DomainMutation> mutations) {
  // Commands that did not start on this computer queue nothing, whatever origin their mutations
  // carry. Mutations inside a local command are then filtered by their own origin.
  if (context.origin != CommandOrigin::Local) return {};
  const auto is_local = [](const DomainMutation& m) { return m.origin == CommandOrigin::Local; };
  std::vector<DomainMutation> local;
  std::span<const DomainMutation> queued = mutations;
  // The copy is made just when some mutation is not local; otherwise the span keeps pointing at
  // the caller's mutations. `local` must outlive `queued`, which may view it.
  if (!std::ranges::all_of(mutations, is_local)) {
    std::ranges::copy_if(mutations, std::back_inserter(local), is_local);
    queued = local;
  }
  if (queued.empty()) return {};
  // A record saved or deleted here, or its workspace removed, ends what a notice of secrets a
  // pull left empty or blank said about it.
  // A workspace without a notice (nearly every one) is asked once, not once per record.
  std::unordered_map<std::string_view, bool> noticed;
  for (const DomainMutation& m : queued) {
    SyncResult<void> cleared;
    if (m.key.entity_type != core::domain::DomainEntityType::Workspace) {
      // The keys are views into the mutations' workspace ids, which stay in place for the whole
      // loop.
      auto [known, fresh] = noticed.try_emplace(m.key.workspace_id, false);
      if (fresh) {
        auto any = secret_notices::any_on(conn, m.key.workspace_id);
        if (!any) return std::unexpected(to_app_error(any.error()));
        known->second = *any;
      }
      // Without a notice `cleared` keeps its default success. Saving a workspace clears nothing;
      // deleting it clears its notices as a whole.
      if (known->second)
        cleared = secret_notices::clear_record_on(conn, m.key.workspace_id, m.key.entity_type, m.key.entity_id);
    } else if (m.operation == DomainOperation::Delete) {
      cleared = secret_notices::clear_workspace_on(conn, m.key.workspace_id);
    }
    if (!cleared) return std::unexpected(to_app_error(cleared.error()));
  }
  auto dirty = enqueue_mutations_on(conn, queued, *deps_.ids, *deps_.clock);
  if (!dirty) return std::unexpected(to_app_error(dirty.error()));
  // Senders are called after every intent has been stored, so a failed queueing wakes nobody.
  // Without a sender the intents are still queued.
  if (dirty_) {
    for (auto& id : *dirty) dirty_(std::move(id));
  }
  return {};
}

bus::HookHandle make_sync_outbox_hook(SyncDependencies deps, DirtyWorkspaceSender dirty) {
  return std::make_shared<SyncOutboxHook>(std::move(deps), std::move(dirty));
}

// Refuses a task while a retained remote row for it, for one of its steps, or of an unknown kind
// with the task as parent, is not supported, synced and current. A remote row at version 7 blocks
// while the local state is at 6. A workspace with no ownership row matches nothing and passes.
core::Status CloudSyncSshTaskExecutionGuard::validate(std::string_view workspace_id, std::string_view task_id) {
  // Two SQL pieces are built from the registry: the list of known kinds, and the reader revision
  // each kind must have been applied with. A kind "x" at revision 2 adds "WHEN 'x' THEN 2". The
  // names go in unescaped, so a wire name must not contain a single quote.
  std::string known, revision = "CASE remote.entity_type";
  for (const auto& row : sync_entity_registry()) {
    if (!known.empty()) known += ", ";
    known += "'" + std::string(row.wire_name) + "'";
    revision += " WHEN '" + std::string(row.wire_name) + "' THEN " + std::to_string(row.reader_revision);
  }
  revision += " ELSE 1 END";
  const std::string query =
      "SELECT EXISTS (SELECT 1 FROM cloud_sync_remote_entity remote"
      " JOIN cloud_sync_workspace_ownership o ON o.local_workspace_id = ?1"
      " AND o.account_id = remote.account_id AND o.cloud_workspace_id = remote.cloud_workspace_id"
      " WHERE ((remote.entity_type = 'sshTask' AND remote.entity_id = ?2)"
      " OR (remote.entity_type = 'sshTaskStep' AND remote.parent_entity_id = ?2)"
      " OR (remote.entity_type NOT IN (" +
      known +
      ") AND remote.parent_entity_id = ?2))"
      " AND NOT (remote.compatibility_state = 'supported' AND EXISTS (SELECT 1 FROM cloud_sync_entity_state s"
      " WHERE s.account_id = remote.account_id AND s.cloud_workspace_id = remote.cloud_workspace_id"
      " AND s.entity_type = remote.entity_type AND s.entity_id = remote.entity_id AND s.sync_status = 'synced'"
      " AND s.server_version >= remote.server_version AND COALESCE(s.applied_reader_revision, 0) >= " +
      revision + "))) AS blocked";
  auto row = db_.query_one(query, {workspace_id, task_id});
  // A failed query is returned as an error, so the task is not let through when its state cannot
  // be read.
  if (!row) return std::unexpected(std::move(row).error());
  if (!*row) return {};
  auto blocked = (*row)->boolean("blocked");
  if (!blocked) return std::unexpected(std::move(blocked).error());
  if (*blocked) return std::unexpected(core::AppError::ssh_task_incomplete_remote_state());
  return {};
}

bus::GuardHandle make_ssh_task_execution_guard(storage::LocalDb db) {
  return std::make_shared<CloudSyncSshTaskExecutionGuard>(std::move(db));
}

}  // namespace ostrel::sync
