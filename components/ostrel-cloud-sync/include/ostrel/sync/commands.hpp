// What the sync commands of the desktop run: enablement, status and run, diagnostics, the
// conflict list and both resolutions, and the retry of a dead letter with the local state.
// Each operation first takes the signed-in account (SyncService::account); every failure is
// one SyncError, which the page receives as {"code", "message"} (sync_command_error).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/json.hpp"
#include "ostrel/core/mutex.hpp"
#include "ostrel/sync/pass.hpp"
#include "ostrel/sync/service.hpp"
#include "ostrel/sync/views.hpp"

namespace ostrel::sync {

// The push and pull context of one operation over the service, with the service's private
// bus built up front (outside any transaction) and kept for the context's life. Not copyable: the context's
// callbacks refer to it.
class ServicePass {
 public:
  explicit ServicePass(const SyncService& sync);
  ServicePass(const ServicePass&) = delete;
  ServicePass& operator=(const ServicePass&) = delete;
  SyncPassContext& operator*() noexcept { return pass_; }

 private:
  const SyncService& sync_;
  std::optional<bus::CommandBus> bus_;
  SyncError bus_error_ = SyncError::CoreApplyFailed;
  SyncPassContext pass_;
};

// {"code": <code>, "message": <the code's fixed sentence>}, in that order, nothing else.
json::Value sync_command_error(SyncError e);

// ---------------------------------------------------------------- enablement

// A workspace never bound: the cloud workspace is created, bound and the whole workspace
// queued for its initial upload; a bound one is enabled again. Then, with the account's
// switch on, the workspace is synced (its failure is the outcome).
SyncResult<void> enable_workspace(const SyncService& sync, std::string_view local_workspace_id);
// Pauses the binding and makes the background loop look at its schedule again.
SyncResult<void> disable_workspace(const SyncService& sync, std::string_view local_workspace_id);
// The account's switch (on without a settings row).
SyncResult<bool> global_sync_enabled(const SyncService& sync);

// ---------------------------------------------------------------- status and run

// The status of the account's binding of the workspace, with its held records and the
// notices of requests whose body secrets a pulled change left empty.
SyncResult<SyncStatus> workspace_status(const SyncService& sync, std::string_view local_workspace_id);
// Drops the notice of the request of the workspace whose body secrets a pulled change left
// empty; a request without one is no error.
SyncResult<void> dismiss_secret_notice(const SyncService& sync, std::string_view local_workspace_id,
                                       std::string_view request_id);
// With the switch on: a binding stopped on an error (and held by no dead letter or
// conflict) starts afresh, then the workspace is synced.
SyncResult<void> sync_workspace_now(const SyncService& sync, std::string_view local_workspace_id);

// ---------------------------------------------------------------- diagnostics and conflicts

// None when the account has no binding of the workspace.
SyncResult<std::optional<SyncDiagnostics>> workspace_diagnostics(const SyncService& sync,
                                                                 std::string_view local_workspace_id);

// The workspace's stored conflicts by entity type and id, each with the local entity's
// canonical payload beside the remote one.
SyncResult<std::vector<SyncConflictView>> workspace_conflicts(const SyncService& sync,
                                                              std::string_view local_workspace_id);

// ---------------------------------------------------------------- resolutions

// The local side wins for the conflict's whole scope, queued again on the conflicts' server
// versions; then the workspace is synced (its failure is the outcome).
SyncResult<void> keep_local(const SyncService& sync, std::string_view local_workspace_id, SyncEntityType type,
                            std::string_view entity_id);

// The remote side wins for the conflict's whole scope: its pending intents are dropped, the
// remote change written locally, every other entity whose intent was dropped set back to
// the cloud's retained version, and the conflicts cleared, in one transaction. When no
// conflict of the workspace remains, the workspace is synced then (its failure is the
// outcome), so what was kept here before goes up at once.
SyncResult<void> use_remote(const SyncService& sync, std::string_view local_workspace_id, SyncEntityType type,
                            std::string_view entity_id);

// Queues the entity's present local state in place of its dead intent (new operation id),
// then syncs the workspace; the new operation id.
SyncResult<std::string> retry_dead_letter_current_local(const SyncService& sync, std::string_view local_workspace_id,
                                                        std::string_view operation_id);

// Replaces the dead intent's local entity by the service's state, then syncs the workspace.
SyncResult<void> use_remote_dead_letter(const SyncService& sync, std::string_view local_workspace_id,
                                        std::string_view operation_id);

// ---------------------------------------------------------------- cloud workspaces

// The account's cloud workspaces in the server's order, each named by the server, else by the
// local workspace of its root id, else by the first snapshot page (else null).
SyncResult<std::vector<CloudWorkspace>> list_cloud_workspaces(const SyncService& sync);
// The listed cloud workspace downloaded into a new local workspace; its id (the root id).
SyncResult<std::string> download_workspace(const SyncService& sync, std::string_view cloud_workspace_id,
                                           DownloadDecision decision);

// ---------------------------------------------------------------- store statements

namespace command_store {

// In one transaction: the workspace's pause reason is dropped and its owned binding enabled
// ("reconciling", or "uploading" while the initial upload is incomplete; error cleared) or
// paused (error kept), generation + 1. NotFound, with nothing changed, when no owned binding
// of the account matched.
SyncResult<void> set_enabled(const SyncRepository& repo, std::string_view account_id,
                             std::string_view local_workspace_id, bool enabled, core::time::Instant now);

// In one transaction: the binding (generation `generation`), the ownership row and one
// pending upsert per live entity, parents first; "uploading" with initial_total = count.
// Nothing stays on any failure.
SyncResult<void> create_binding_with_initial_outbox(const SyncService& sync, std::string_view account_id,
                                                    std::uint64_t generation, std::string_view local_workspace_id,
                                                    std::string_view cloud_workspace_id);

// One statement: a binding in "error" held by no dead intent and no conflict goes to
// "uploading" or "reconciling" with its error cleared. No row is no failure.
SyncResult<void> prepare_manual_retry(const SyncRepository& repo, std::string_view account_id,
                                      std::string_view local_workspace_id, core::time::Instant now);

SyncResult<std::optional<SyncDiagnostics>> diagnostics(const SyncRepository& repo, std::string_view account_id,
                                                       std::string_view local_workspace_id);

// The conflicts of the account's binding of the local workspace, by entity type and id.
SyncResult<std::vector<SyncConflict>> conflicts(const SyncRepository& repo, std::string_view account_id,
                                                std::string_view local_workspace_id);

// For a secret variable: whether it holds a value; none for any other variable or kind.
SyncResult<std::optional<bool>> local_secret_present(const SyncRepository& repo, std::string_view local_workspace_id,
                                                     SyncEntityType type, std::string_view entity_id);

// Whether the local entity is gone or soft-deleted; InvalidData when its row belongs to
// another workspace. Table and column come from the entity registry, never from stored text.
SyncResult<bool> local_delete_is_already_equivalent_on(core::sqlite::Connection& conn,
                                                       std::string_view local_workspace_id, SyncEntityType type,
                                                       std::string_view entity_id);

// The local records below the conflicting entity whose waiting upserts "use remote" would
// drop with abandon_intents_on (nothing for a remote upsert, whose scope is the entity
// alone), by type and id; InvalidData as there.
SyncResult<std::vector<DiscardedLocalRecord>> use_remote_discards_on(core::sqlite::Connection& conn,
                                                                     const SyncBinding& binding,
                                                                     const SyncConflict& conflict);

// Deletes the pending intents of the conflict's hierarchy scope, returning the entities
// they were of (type, id); InvalidData for a stored remote operation other than "upsert" or
// "delete".
SyncResult<std::vector<std::pair<std::string, std::string>>> abandon_intents_on(core::sqlite::Connection& conn,
                                                                                const SyncBinding& binding,
                                                                                const SyncConflict& conflict);

}  // namespace command_store

}  // namespace ostrel::sync
