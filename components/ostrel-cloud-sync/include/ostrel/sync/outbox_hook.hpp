// The change outbox hook: every local domain command's mutations of a workspace owned by a
// cloud binding become pending intents in the command's own transaction, so an intent
// commits or rolls back with the change that caused it. Both programs register it with the
// command bus; only the desktop program passes a wake-up for its background sync loop.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/bus/command_bus.hpp"
#include "ostrel/storage/local_db.hpp"
#include "ostrel/sync/entity.hpp"
#include "ostrel/sync/error.hpp"

namespace ostrel::sync {

// Receives the id of a local workspace that now has intents to push (never blocks).
using DirtyWorkspaceSender = std::function<void(std::string)>;

// One mutation's intent: workspace-level kinds are materialised now (payload read from the
// row, or its deletion time), the other kinds carry only their protocol parent and are
// filled in by the push. Runs on the caller's transaction.
SyncResult<void> enqueue_on(core::sqlite::Connection& conn, std::string_view account_id,
                            std::string_view local_workspace_id, std::string_view cloud_workspace_id,
                            const core::domain::DomainMutation& mutation, std::string operation_id,
                            core::time::Instant now);
// The same with the intent written through the caller's statement cache.
SyncResult<void> enqueue_on(core::sqlite::StatementCache& statements, std::string_view account_id,
                            std::string_view local_workspace_id, std::string_view cloud_workspace_id,
                            const core::domain::DomainMutation& mutation, std::string operation_id,
                            core::time::Instant now);

// The hook's work: for each mutation of an owned workspace, one intent with a new operation
// id, all at one instant; unowned workspaces are skipped. Paused or disabled bindings still
// collect intents. Returns the workspaces whose binding may run now, in order of first
// appearance.
SyncResult<std::vector<std::string>> enqueue_mutations_on(core::sqlite::Connection& conn,
                                                          std::span<const core::domain::DomainMutation> mutations,
                                                          const IdGenerator& ids, const Clock& clock);

class SyncOutboxHook final : public bus::TransactionalCommandHook {
 public:
  SyncOutboxHook(SyncDependencies deps, DirtyWorkspaceSender dirty)
      : deps_(std::move(deps)), dirty_(std::move(dirty)) {}

  // Local commands only, and of them only local mutations. A sync error fails the command
  // with a Config error carrying the code; the dirty workspaces are sent on success.
  core::Status on_mutations(core::sqlite::Connection& conn, const core::domain::CommandContext& context,
                            std::span<const core::domain::DomainMutation> mutations) override;

 private:
  SyncDependencies deps_;
  DirtyWorkspaceSender dirty_;
};

// The hook for the command bus's extensions; `dirty` may be empty (the MCP server).
bus::HookHandle make_sync_outbox_hook(SyncDependencies deps, DirtyWorkspaceSender dirty = {});

// Refuses to run an SSH task of a synced workspace while a staged remote envelope of the
// task, of one of its steps or of a child of a kind this build does not know is not fully
// applied (held back, not synced, at an older server version or read by an older reader).
// A workspace without an owner is never refused. Read only; one query on the pool.
class CloudSyncSshTaskExecutionGuard final : public bus::SshTaskExecutionGuard {
 public:
  explicit CloudSyncSshTaskExecutionGuard(storage::LocalDb db) : db_(std::move(db)) {}
  // SshTaskIncompleteRemoteState when refused; the SQL layer's Database error passes.
  core::Status validate(std::string_view workspace_id, std::string_view task_id) override;

 private:
  storage::LocalDb db_;
};

bus::GuardHandle make_ssh_task_execution_guard(storage::LocalDb db);

}  // namespace ostrel::sync
