#include "ostrel/sync/outbox_hook.hpp"

#include <algorithm>
#include <unordered_map>

#include "ostrel/sync/adapters.hpp"
#include "ostrel/sync/canonical.hpp"
#include "ostrel/sync/store.hpp"
#include "store_sql.hpp"

namespace ostrel::sync {

using core::domain::CommandOrigin;
using core::domain::DomainMutation;
using core::domain::DomainOperation;
using core::sqlite::Connection;
using namespace store_sql;

namespace {

bool workspace_level(SyncEntityType type) noexcept {
  return type == SyncEntityType::Workspace || type == SyncEntityType::WorkspaceVariable ||
         type == SyncEntityType::WorkspaceEnvironment || type == SyncEntityType::WorkspaceEnvironmentVariable;
}

// Payload (upsert) or deletion time (delete) of a workspace-level entity, read from its row
// through the workspace engine. A missing row, or one whose state disagrees with the
// operation, cannot be queued.
SyncResult<OutboxIntent> materialised_intent(Connection& conn, const DomainMutation& mutation) {
  const SyncEntityAdapters adapters(nullptr);  // workspace-level kinds need no API service
  OSTREL_TRY_ASSIGN(auto snapshot, adapters.read_snapshot_on(conn, mutation.key));
  if (!snapshot) return sync_fail(SyncError::StorageFailed);
  OSTREL_TRY_ASSIGN(auto canonical, canonical_snapshot_intent(*snapshot));
  const bool upsert = mutation.operation == DomainOperation::Upsert;
  if (upsert ? !canonical.canonical_payload_json : !canonical.deleted_at) {
    return sync_fail(SyncError::StorageFailed);
  }
  OSTREL_TRY_ASSIGN(auto parent, protocol_parent(conn, mutation.key));
  OutboxIntent intent;
  intent.parent_entity_id = std::move(parent);
  intent.operation = upsert ? SyncOperation::Upsert : SyncOperation::Delete;
  if (upsert) {
    intent.canonical_payload_json = std::move(canonical.canonical_payload_json);
  } else {
    intent.deleted_at = std::move(canonical.deleted_at);
  }
  return intent;
}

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
  const SyncEntityType type = from_domain(mutation.key.entity_type);
  OutboxIntent intent;
  if (workspace_level(type)) {
    OSTREL_TRY_ASSIGN(intent, materialised_intent(statements.connection(), mutation));
  } else {
    std::optional<std::string_view> raw_parent;
    if (mutation.key.parent_entity_id) raw_parent = *mutation.key.parent_entity_id;
    OSTREL_TRY_ASSIGN(intent.parent_entity_id, canonical_parent(type, local_workspace_id, raw_parent));
    intent.operation = mutation.operation == DomainOperation::Upsert ? SyncOperation::Upsert : SyncOperation::Delete;
  }
  intent.operation_id = std::move(operation_id);
  return SyncRepository::enqueue_intent_on(statements, account_id, local_workspace_id, cloud_workspace_id, type,
                                           mutation.key.entity_id, intent, mutation.revision, now);
}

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
      it = seen.emplace(workspace_id, std::move(w)).first;
    }
    const auto& owner = it->second.owner;
    if (!owner) continue;
    OSTREL_TRY(enqueue_on(statements, owner->account_id, workspace_id, owner->cloud_workspace_id, mutation,
                          ids.next_id(), now));
    if (it->second.enabled && std::find(dirty.begin(), dirty.end(), workspace_id) == dirty.end()) {
      dirty.push_back(workspace_id);
    }
  }
  return dirty;
}

core::Status SyncOutboxHook::on_mutations(Connection& conn, const core::domain::CommandContext& context,
                                          std::span<const DomainMutation> mutations) {
  if (context.origin != CommandOrigin::Local) return {};
  std::vector<DomainMutation> local;
  for (const auto& m : mutations) {
    if (m.origin == CommandOrigin::Local) local.push_back(m);
  }
  if (local.empty()) return {};
  auto dirty = enqueue_mutations_on(conn, local, *deps_.ids, *deps_.clock);
  if (!dirty) return std::unexpected(to_app_error(dirty.error()));
  if (dirty_) {
    for (auto& id : *dirty) dirty_(std::move(id));
  }
  return {};
}

bus::HookHandle make_sync_outbox_hook(SyncDependencies deps, DirtyWorkspaceSender dirty) {
  return std::make_shared<SyncOutboxHook>(std::move(deps), std::move(dirty));
}

core::Status CloudSyncSshTaskExecutionGuard::validate(std::string_view workspace_id, std::string_view task_id) {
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
