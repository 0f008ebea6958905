// The sync store: the sync bookkeeping kept in the cloud_sync_ tables of the local file.
// This part holds the account side (active account, per-account switch, bindings and the
// one owner of each local workspace) and the pull side of a binding (cursor, per-entity
// state, staged remote envelopes).
//
// Every failure is a SyncError; any failure of the SQL layer (connection, statement, row,
// begin, commit) is StorageFailed. Operations ending in _on run on the caller's connection
// or transaction and neither begin nor commit; the others use the store's pool.
//
// Writes that a sync run makes to its binding are fenced by the binding's generation (and
// the switches and ownership repeated in SQL): a write that matches no row changes nothing
// and fails with AccountChanged, so work of a run that began before an account switch
// never lands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/core/domain.hpp"
#include "ostrel/core/sqlite.hpp"
#include "ostrel/core/time.hpp"
#include "ostrel/storage/local_db.hpp"
#include "ostrel/sync/entity.hpp"
#include "ostrel/sync/error.hpp"
#include "ostrel/sync/records.hpp"
#include "ostrel/sync/transport.hpp"
#include "ostrel/sync/views.hpp"
#include "ostrel/sync/wire.hpp"

namespace ostrel::sync {

class SyncEntityAdapters;

// The one binding of a local workspace that may run.
struct SyncWorkspaceOwner {
  std::string account_id;
  std::string cloud_workspace_id;
  friend bool operator==(const SyncWorkspaceOwner&, const SyncWorkspaceOwner&) = default;
};

// One version of an entity's intent: an upsert with its canonical payload (absent for the
// kinds whose payload the push fills in) or a delete with its deletion time.
struct OutboxIntent {
  std::string operation_id;
  std::optional<std::string> parent_entity_id;
  SyncOperation operation = SyncOperation::Upsert;
  std::optional<std::string> canonical_payload_json;
  std::optional<std::string> deleted_at;
};

// The earliest retry of a failed push: 2^min(attempts, 8) seconds (negative counts as 0)
// plus a jitter under one second that is stable for the operation id (a 31-multiplier hash
// of its bytes, modulo 1000 ms).
core::time::Instant retry_time(core::time::Instant now, std::int64_t attempt_count, std::string_view operation_id);
std::int64_t retry_jitter_millis(std::string_view operation_id) noexcept;

// An event's request context (all absent for domain and local events).
struct DiagnosticRequestContext {
  std::optional<std::string> request_id;
  std::optional<std::int64_t> http_status;
  std::optional<SyncPhase> phase;
  std::optional<std::string> operation_id;
  std::optional<std::int64_t> operation_index;
  // The name of the entity the diagnostic is about, where nothing else retained gives it.
  std::optional<std::string> entity_name;
};

// The earliest due retry of the active account (see next_scheduled_retry).
struct ScheduledRetry {
  std::string account_id;
  std::string local_workspace_id;
  std::int64_t generation = 0;
  std::string next_attempt_at;
  friend bool operator==(const ScheduledRetry&, const ScheduledRetry&) = default;
};

// Events kept per account in the diagnostics log: the newest by insertion.
inline constexpr std::int64_t kDiagnosticsPerAccount = 200;

// The diagnostics that name a remote change held back: the engines refused to apply it, or
// its reply passed the cap with it alone on the page.
inline constexpr std::string_view kRemoteApplyFailed = "remote_entity_apply_failed";
inline constexpr std::string_view kRemoteTooLarge = "remote_entity_too_large";

class SyncRepository {
 public:
  explicit SyncRepository(storage::LocalDb db) : db_(std::move(db)) {}
  const storage::LocalDb& db() const noexcept { return db_; }

  // ------------------------------------------------------------ accounts and bindings

  // Makes the account the active one, in one transaction: creates its switch (on) when
  // unknown, restores its bindings paused by an earlier switch, resets its intents and
  // bindings that stopped for lack of authorisation, drops its pause reasons, pauses every
  // other account's enabled, owned bindings (unless it already was the active account)
  // and records it with the generation. True when a binding was restored, an intent was
  // reset or the active account changed.
  SyncResult<bool> activate_account(std::string_view account_id, std::int64_t generation,
                                    core::time::Instant now) const;

  // Sets state and last error of the binding as read (same generation, still owned).
  // The failure count goes to 0 for "active" without an error; AccountChanged unless
  // exactly one row changed.
  SyncResult<void> set_binding_state(const SyncBinding& binding, std::string_view state,
                                     std::optional<std::string_view> last_error, core::time::Instant now) const;

  // The account's switch; an account without a settings row reads as on.
  SyncResult<bool> global_sync_enabled(std::string_view account_id) const;

  // Passes when the binding is enabled, not paused, owned, its account's switch exists and
  // is on, and its stored generation is the record's; else AccountChanged.
  static SyncResult<void> assert_binding_generation_on(core::sqlite::Connection& conn, const SyncBinding& binding);

  // The account's binding of the local workspace, whatever its state, switch or owner.
  SyncResult<std::optional<SyncBinding>> binding(std::string_view account_id,
                                                 std::string_view local_workspace_id) const;

  // The owner named by the ownership row (OwnershipInvariant when its binding is gone);
  // without a row: none for no binding, OwnershipInvariant for one, OwnershipAmbiguous for
  // more.
  static SyncResult<std::optional<SyncWorkspaceOwner>> resolve_cloud_sync_owner_on(core::sqlite::Connection& conn,
                                                                                   std::string_view local_workspace_id);
  SyncResult<std::optional<SyncWorkspaceOwner>> resolve_cloud_sync_owner(std::string_view local_workspace_id) const;

  // Passes when the binding is its workspace's owner: NotFound without an owner,
  // OwnedByAnotherAccount, OwnershipInvariant for the same account on another cloud
  // workspace.
  static SyncResult<void> assert_workspace_owner_on(core::sqlite::Connection& conn, const SyncBinding& binding);
  SyncResult<void> assert_workspace_owner(const SyncBinding& binding) const;

  // Passes when the local workspace has no owner; OwnedByAnotherAccount or, for the same
  // account, OwnershipInvariant.
  static SyncResult<void> ensure_new_binding_owner_available_on(core::sqlite::Connection& conn,
                                                                std::string_view account_id,
                                                                std::string_view local_workspace_id);

  // Inserts the ownership row; OwnedByAnotherAccount (also for the same account) when the
  // workspace already has one.
  static SyncResult<void> insert_workspace_owner_on(core::sqlite::Connection& conn, std::string_view account_id,
                                                    std::string_view local_workspace_id,
                                                    std::string_view cloud_workspace_id, std::string_view now);

  // ------------------------------------------------------------ pull side

  // Moves the pulled cursor and last success of the binding (same generation) and
  // recomputes its last error from its intents: dead ones keep a stored error or give
  // "cloud_sync_dead_letter_blocked"; else pending ones refused as unsupported give
  // "cloud_sync_compatibility_waiting"; else none. The state is left. AccountChanged
  // unless exactly one row changed.
  static SyncResult<void> advance_cursor_on(core::sqlite::Connection& conn, const SyncBinding& binding,
                                            std::int64_t cursor, std::string_view now);

  // The binding (same generation) to "error" with "cloud_sync_compatibility_waiting".
  static SyncResult<void> mark_binding_compatibility_waiting_on(core::sqlite::Connection& conn,
                                                                const SyncBinding& binding, std::string_view now);

  // Upserts the entity's state after a remote change: "synced" stores the type's reader
  // revision and clears the conflict columns; "conflict" keeps the stored reader revision
  // and stores the change as the conflicting remote version.
  static SyncResult<void> record_remote_state_with_operation_id_on(
      core::sqlite::Connection& conn, const SyncBinding& binding, const RemoteChange& change, SyncEntityType type,
      std::string_view sync_status, const std::optional<std::string>& operation_id, std::string_view now);
  // The same with the change's own operation id.
  static SyncResult<void> record_remote_state_on(core::sqlite::Connection& conn, const SyncBinding& binding,
                                                 const RemoteChange& change, SyncEntityType type,
                                                 std::string_view sync_status, std::string_view now);

  // A push refused for its base version: under the generation guard, the entity's state
  // becomes the server's version in conflict and the binding goes to "conflict" with
  // "base_version_conflict", in one transaction.
  SyncResult<void> record_push_conflict(const SyncBinding& binding, const SyncConflictDetails& details,
                                        core::time::Instant now) const;

  // The binding's staged remote envelopes by topology rank (unknown kinds last), type text
  // and entity id, bytewise.
  static SyncResult<std::vector<RemoteEntityRecord>> remote_entities_on(core::sqlite::Connection& conn,
                                                                        const SyncBinding& binding);
  // The same without their payloads, deleted_at and operation_id (unset: read without going
  // through a large payload's pages); one envelope whole, and one envelope's payload.
  static SyncResult<std::vector<RemoteEntityRecord>> remote_entity_heads_on(core::sqlite::Connection& conn,
                                                                            const SyncBinding& binding);
  static SyncResult<RemoteEntityRecord> remote_entity_on(core::sqlite::Connection& conn,
                                                         const RemoteEntityRecord& head);
  static SyncResult<std::optional<std::string>> remote_entity_payload_on(core::sqlite::Connection& conn,
                                                                         const RemoteEntityRecord& head);
  // Judges every staged envelope again against this build ("supported" or
  // "deferred_compatibility") and returns the list read after the update, without payloads.
  // An envelope judged "supported" whose entity is synced at its version or a later one, by
  // a reader of at least this build's revision of the kind, keeps its judgement unread.
  static SyncResult<std::vector<RemoteEntityRecord>> reclassify_remote_entities_on(core::sqlite::Connection& conn,
                                                                                   const SyncBinding& binding,
                                                                                   std::string_view now);

  // ------------------------------------------------------------ outbox

  // Queues the entity's intent on the caller's transaction, based on the entity's known
  // server version. An existing intent of the entity is replaced (new operation id,
  // pending, attempts, schedule, lease and error cleared, base version never lowered)
  // unless it carries a newer content revision, in which case nothing changes.
  static SyncResult<void> enqueue_intent_on(core::sqlite::Connection& conn, std::string_view account_id,
                                            std::string_view local_workspace_id, std::string_view cloud_workspace_id,
                                            SyncEntityType type, std::string_view entity_id, const OutboxIntent& intent,
                                            std::int64_t content_revision, core::time::Instant now);
  // The same through the caller's statement cache (one prepare for many intents).
  static SyncResult<void> enqueue_intent_on(core::sqlite::StatementCache& statements, std::string_view account_id,
                                            std::string_view local_workspace_id, std::string_view cloud_workspace_id,
                                            SyncEntityType type, std::string_view entity_id, const OutboxIntent& intent,
                                            std::int64_t content_revision, core::time::Instant now);

  // Up to `limit` intents that may be pushed now, in push order: pending or uncertain and
  // due, of an owned workspace, not held back by a stored conflict or a dead parent;
  // upserts parents first, deletes children first, folders by depth, then by creation
  // time and entity id.
  SyncResult<std::vector<OutboxEntry>> due_outbox(std::string_view account_id, std::string_view cloud_workspace_id,
                                                  core::time::Instant now, std::int64_t limit) const;

  // Push outcomes, each one transaction over the batch (intents addressed by account and
  // operation id, attempt rows by account, cloud workspace and operation id).
  SyncResult<void> mark_not_sent(const std::vector<OutboxEntry>& entries, std::string_view error_code, bool retryable,
                                 core::time::Instant now) const;
  SyncResult<void> mark_uncertain(const std::vector<OutboxEntry>& entries, core::time::Instant now) const;
  SyncResult<void> release_batch_for_attention(const std::vector<OutboxEntry>& entries, std::string_view error_code,
                                               core::time::Instant now) const;
  // False, writing nothing, when no entry has failed_operation_id.
  SyncResult<bool> mark_batch_permanent_failure(const std::vector<OutboxEntry>& entries,
                                                std::string_view failed_operation_id, std::string_view error_code,
                                                core::time::Instant now) const;

  // The owned binding's dead intents with the entity's display name (soft-deleted rows
  // included), by creation time, type and id; error code "cloud_sync_permanent_failure"
  // when none was stored.
  SyncResult<std::vector<DeadLetterView>> dead_letters(std::string_view account_id,
                                                       std::string_view local_workspace_id) const;

  // ------------------------------------------------------------ dead-letter recovery
  //
  // A resolution of a dead intent reads it with dead_letter, then in one transaction:
  // assert_recovery_binding_on, dead_letter_on, its own work, revive_legacy_batch_peers_on,
  // re-queueing or deleting the intent, refresh_binding_after_dead_letter_on, commit.

  // The dead intent of an owned binding with that operation id; NotFound otherwise.
  SyncResult<OutboxEntry> dead_letter(std::string_view account_id, std::string_view local_workspace_id,
                                      std::string_view operation_id) const;
  static SyncResult<OutboxEntry> dead_letter_on(core::sqlite::Connection& conn, std::string_view account_id,
                                                std::string_view local_workspace_id, std::string_view operation_id);

  // The binding's account still owns its workspace (failures of assert_workspace_owner_on
  // unchanged) and its row still has the generation and pull cursor read; else
  // AccountChanged.
  static SyncResult<void> assert_recovery_binding_on(core::sqlite::Connection& conn, const SyncBinding& binding);

  // The other dead intents of the dead intent's batch (same stored error, failed attempt
  // started at the same instant with that error) become pending and due at once. Nothing
  // happens for an intent without an error or without an attempt row.
  static SyncResult<void> revive_legacy_batch_peers_on(core::sqlite::Connection& conn, const SyncBinding& binding,
                                                       const OutboxEntry& dead, std::string_view now);

  // Recomputes the binding's state (paused, conflict, error, uploading, reconciling) and
  // its error (remote_local_conflict, cloud_sync_dead_letter_blocked or none) from its
  // switches, conflicts and dead intents; AccountChanged when the generation moved.
  static SyncResult<void> refresh_binding_after_dead_letter_on(core::sqlite::Connection& conn,
                                                               const SyncBinding& binding, std::string_view now);

  // ------------------------------------------------------------ status

  // The binding (absent when none), the outbox counts of the account and local workspace
  // over every cloud workspace, the conflicts of its bindings and the dead letters of the
  // owned binding, each read by a statement of its own; `running` is copied.
  SyncResult<SyncStatus> status(std::string_view account_id, std::string_view local_workspace_id, bool running) const;
  // The remote records the account's binding of the workspace holds back, named (at most
  // kHeldNamedPerReason of each reason) and counted (all of them): retained envelopes deferred for compatibility
  // ("payload_unsupported", "entity_type_unknown"), retained upserts left unapplied for want of a parent
  // ("parent_missing"), retained changes the engines refused and that have not applied
  // since ("apply_failed", from a kRemoteApplyFailed diagnostic), changes too large to read
  // that nothing newer of the entity replaced ("too_large", from kRemoteTooLarge); then the
  // change a failed pull stopped at ("remote_entity_invalid" diagnostic, "payload_invalid")
  // while no pull has succeeded since.
  SyncResult<HeldRemoteEntities> held_remote_entities(std::string_view account_id,
                                                      std::string_view local_workspace_id) const;

  // ------------------------------------------------------------ conflicts

  // The stored conflict of the entity, if it is in conflict.
  SyncResult<std::optional<SyncConflict>> conflict(std::string_view account_id, std::string_view cloud_workspace_id,
                                                   SyncEntityType type, std::string_view entity_id) const;

  // Marks the entity synced (conflict columns cleared, reader revision raised to its
  // kind's), deletes its intent only when asked (taking the remote state), and once the
  // cloud workspace has no conflict left sets the binding to "error" with
  // "cloud_sync_dead_letter_blocked" while dead intents exist, else "reconciling".
  static SyncResult<void> clear_conflict_on(core::sqlite::Connection& conn, const SyncBinding& binding,
                                            const SyncConflict& conflict, std::string_view now,
                                            bool drop_outbox_intent);

  // Keeps the local side of `conflict` and of every stored conflict in its hierarchy scope,
  // parents first, in one transaction fenced by the binding's generation: each entity is
  // read again from its table and queued at its present revision with a new operation id
  // and the conflict's server version as base version, then its conflict is cleared
  // (intents kept). KeepLocalNameTaken, before anything is written, when an entity of the
  // scope would take a unique name another cloud record holds (conflict_scope::name_taken_on).
  // Any failure leaves everything as it was.
  SyncResult<void> keep_local(const SyncBinding& binding, const SyncConflict& conflict, const IdGenerator& ids,
                              const Clock& clock) const;

  // A remote change this build skipped: a "permanent" event from source "remote" with the
  // entity and phase.
  static SyncResult<void> record_remote_skip_on(core::sqlite::Connection& conn, std::string_view account_id,
                                                std::string_view cloud_workspace_id, std::string_view error_code,
                                                std::string_view entity_type, std::string_view entity_id,
                                                std::string_view occurred_at, std::optional<SyncPhase> phase);
  SyncResult<void> record_remote_skip(std::string_view account_id, std::string_view cloud_workspace_id,
                                      std::string_view error_code, std::string_view entity_type,
                                      std::string_view entity_id, std::optional<SyncPhase> phase,
                                      core::time::Instant now) const;

  // ------------------------------------------------------------ push batch and outcomes
  // (push_store.cpp)

  // Fills an intent stored without its payload from the entity's snapshot, outside any
  // transaction, while the row still has the intent's content revision and is pending or
  // uncertain. None, writing nothing, when the snapshot names another entity, operation or
  // revision, or when the guarded update changes no row.
  // The snapshot is taken whole: its large texts move into the payload.
  SyncResult<std::optional<OutboxEntry>> materialize_outbox_entry(const OutboxEntry& intent,
                                                                  core::domain::DomainSnapshot snapshot,
                                                                  core::time::Instant now) const;

  // Leases the whole batch or none of it, in one transaction: each intent's attempt row is
  // created or reset to in_flight and its outbox row, only while pending or uncertain,
  // becomes in_flight for 45 seconds. StorageFailed when a row could not be taken.
  SyncResult<void> mark_in_flight(const std::vector<OutboxEntry>& batch, std::string_view lease_owner,
                                  core::time::Instant now) const;

  // Stores the results of an accepted reply under the binding's generation, in one
  // transaction: attempts applied or no_op, entity states confirmed, intents removed, the
  // entity's later intents based on the confirmed version, and the first-upload progress.
  // Whether a create of the intent's entity (base version 0) was sent by another operation
  // whose answer never came: its attempt is uncertain (the reply was lost, or the lease of a
  // push cut short ran out).
  SyncResult<bool> create_sent_unanswered(const OutboxEntry& intent) const;
  // A push refused for its base version where the service's version is this computer's own
  // (see push::own_version), in one transaction under the binding's generation: the entry
  // `index` is confirmed at `server_version` when the service holds exactly what it sends
  // (`same`), else its intent is based on that version; every other entry of the batch is
  // due again at once with "batch_rolled_back".
  SyncResult<void> settle_own_version(const std::vector<OutboxEntry>& batch, std::size_t index,
                                      std::int64_t server_version, bool same, const SyncBinding& binding,
                                      core::time::Instant now) const;
  SyncResult<void> apply_push_results(const std::vector<OutboxEntry>& batch, const std::vector<PushResult>& results,
                                      const Clock& clock, const SyncBinding& binding) const;
  static SyncResult<void> record_success_on(core::sqlite::Connection& conn, const OutboxEntry& intent,
                                            std::int64_t server_version, std::string_view now);

  // The service cannot take something of the batch yet: the named operation (or every one
  // when none is named or it is not in the batch) retries on its schedule with the code,
  // the others are due again at once with "batch_rolled_back".
  SyncResult<void> mark_batch_compatibility_waiting(const std::vector<OutboxEntry>& batch, std::string_view error_code,
                                                    std::optional<std::string_view> operation_id,
                                                    core::time::Instant now) const;

  // ------------------------------------------------------------ pull triage and replay
  // (pull_store.cpp)

  // Retains the newest envelope of a remote entity; true when a row was created or a lower
  // version replaced. InvalidData for a blank type or id, a version below 1, an unknown
  // state text, or payload and deletion time that do not fit the operation.
  static SyncResult<bool> record_remote_envelope_on(core::sqlite::Connection& conn, std::string_view account_id,
                                                    std::string_view cloud_workspace_id, const RemoteChange& change,
                                                    std::string_view compatibility_state, std::string_view now);
  // The same with the payload given as its canonical text (null for a delete); the change's
  // own payload is not read.
  static SyncResult<bool> record_remote_envelope_text_on(core::sqlite::Connection& conn, std::string_view account_id,
                                                         std::string_view cloud_workspace_id,
                                                         const RemoteChange& change,
                                                         const std::string* canonical_payload,
                                                         std::string_view compatibility_state, std::string_view now);
  // The payload size from which an envelope is written without SQLite's CHECKs (which would
  // copy it whole to judge it), its rules checked here instead.
  static constexpr std::size_t kUncheckedPayloadBytes = std::size_t{1} << 20;
  static SyncResult<bool> record_remote_change_on(core::sqlite::Connection& conn, const SyncBinding& binding,
                                                  const RemoteChange& change, std::string_view compatibility_state,
                                                  std::string_view now);

  // The page decision of one staged, supported change: false once handled as the echo of a
  // push of this device or as a conflict with a local intent (tested against the
  // aggregate root when given); true when it is to be applied.
  static SyncResult<bool> prepare_remote_change_with_aggregate_root_on(
      core::sqlite::Connection& conn, const SyncBinding& binding, const RemoteChange& change, SyncEntityType type,
      const std::optional<std::pair<SyncEntityType, std::string>>& aggregate_root, std::string_view now);

  // The replay decision of one retained envelope: false when its entity is already in
  // conflict or meets a local intent (which then becomes a conflict); true to apply.
  static SyncResult<bool> prepare_remote_replay_on(core::sqlite::Connection& conn, const SyncBinding& binding,
                                                   const RemoteChange& change, SyncEntityType type,
                                                   const std::optional<std::string>& operation_id,
                                                   std::string_view now);

  // The entity state after a replayed envelope was materialised: synced at its version and
  // reader revision, unless the stored state is a conflict or newer.
  static SyncResult<void> record_replayed_state_on(core::sqlite::Connection& conn, const SyncBinding& binding,
                                                   const RemoteEntityRecord& record, std::string_view now);

  // ------------------------------------------------------------ first download
  // (snapshot_store.cpp)

  // The account's binding of the cloud workspace, if any.
  SyncResult<std::optional<SyncBinding>> binding_by_cloud(std::string_view account_id,
                                                          std::string_view cloud_workspace_id) const;
  // One snapshot page's items under the stage id, in one transaction; InvalidData for a
  // payload that cannot be written, StorageFailed for SQL (a repeated entity included).
  SyncResult<void> stage_snapshot_page(std::string_view stage_id, std::string_view account_id,
                                       std::string_view cloud_workspace_id, std::int64_t at_cursor,
                                       const std::vector<SnapshotItem>& items, std::string_view created_at) const;
  SyncResult<void> delete_snapshot_stage(std::string_view stage_id) const;
  // The stage's items by topology rank, entity type and entity id.
  static SyncResult<std::vector<SnapshotItem>> staged_snapshot_items_on(core::sqlite::Connection& conn,
                                                                        std::string_view stage_id);
  // Whether a workspace row with the id exists, soft-deleted or not.
  static SyncResult<bool> local_workspace_exists_on(core::sqlite::Connection& conn, std::string_view workspace_id);
  // Whether a live workspace carries the name in any letter case.
  static SyncResult<bool> live_workspace_name_exists_on(core::sqlite::Connection& conn, std::string_view name);
  // The owner check, the new binding ("reconciling" at the at-cursor) and its ownership row.
  static SyncResult<void> insert_download_binding_on(core::sqlite::Connection& conn, const SyncAccountContext& account,
                                                     std::string_view local_workspace_id,
                                                     std::string_view cloud_workspace_id, std::int64_t at_cursor,
                                                     std::string_view now);
  // The item as a retained upsert envelope without operation id.
  static SyncResult<bool> record_snapshot_remote_on(core::sqlite::Connection& conn, std::string_view account_id,
                                                    std::string_view cloud_workspace_id, const SnapshotItem& item,
                                                    std::string_view compatibility_state, std::string_view now);
  // The item's entity state: synced at its server version and its type's reader revision.
  static SyncResult<void> record_snapshot_state_on(core::sqlite::Connection& conn, std::string_view account_id,
                                                   std::string_view cloud_workspace_id, const SnapshotItem& item,
                                                   std::string_view now);

  // ------------------------------------------------------------ diagnostics

  // Inserts one event and trims the account's log to its newest kDiagnosticsPerAccount.
  static SyncResult<void> record_diagnostic_context_on(
      core::sqlite::Connection& conn, std::string_view account_id, const std::optional<std::string>& cloud_workspace_id,
      std::string_view category, std::string_view error_code, const std::optional<std::string>& source,
      const DiagnosticRequestContext& context, const std::optional<std::string>& entity_type,
      const std::optional<std::string>& entity_id, std::string_view occurred_at);
  // A "domain" event without request context.
  static SyncResult<void> record_diagnostic_on(core::sqlite::Connection& conn, std::string_view account_id,
                                               const std::optional<std::string>& cloud_workspace_id,
                                               std::string_view category, std::string_view error_code,
                                               const std::optional<std::string>& entity_type,
                                               const std::optional<std::string>& entity_id,
                                               std::string_view occurred_at);
  // A "local" event in a transaction of its own.
  SyncResult<void> record_local_diagnostic(std::string_view account_id,
                                           const std::optional<std::string>& cloud_workspace_id,
                                           std::string_view category, std::string_view error_code,
                                           std::optional<SyncPhase> phase, core::time::Instant occurred_at) const;

  // ------------------------------------------------------------ sync runs and scheduling
  // (store_runtime.cpp)

  // Stamps the binding with the session generation, in one statement, when it may sync: it
  // is enabled, not paused, owned, and its account's switch exists and is on. Nothing else
  // of the binding changes. NotFound when no row qualifies.
  SyncResult<void> claim_generation(std::string_view account_id, std::string_view local_workspace_id,
                                    std::uint64_t generation, core::time::Instant now) const;

  // In one transaction, for every workspace and lease owner of the account: in-flight
  // attempts whose lease has run out (expiry not after now) become "uncertain" with
  // "lease_expired" and no lease; their intents become pending, due now, with last error
  // "lease_expired" and no lease (attempt count kept). Rows without a lease expiry stay.
  SyncResult<void> recover_expired_leases(std::string_view account_id, core::time::Instant now) const;
  // The same, in one transaction, for the in-flight attempts and intents of the account that
  // an owner other than `lease_owner` leased before `started` whatever their expiry: a push
  // that a run of the program which has ended (killed midway) left leased, its outcome
  // unknown. One program syncs a data folder at a time, so no live push holds such a lease.
  SyncResult<void> recover_abandoned_leases(std::string_view account_id, std::string_view lease_owner,
                                            core::time::Instant started, core::time::Instant now) const;

  // The orphan reconciliation of the binding, in one transaction: every live entity of the
  // local workspace with neither an entity state nor an outbox intent (of any status) in
  // the binding's cloud workspace is queued as a pending upsert. Succeeds writing nothing
  // when the owner names another account or cloud workspace; OwnershipInvariant without an
  // owner; AccountChanged when the binding moved on. Any failure stores none of the pass's
  // intents.
  SyncResult<void> reconcile_missing_local_sync_state(const SyncEntityAdapters& adapters, const IdGenerator& ids,
                                                      const Clock& clock, const SyncBinding& binding) const;

  // In one transaction: the account's owned intents that died as "protocol_version_unsupported"
  // become pending with no attempts, schedule, lease or error, and each binding they belong
  // to gets its state recomputed (paused, conflict, error, uploading, reconciling); its last
  // error is cleared once it has no dead intent left.
  SyncResult<void> revive_protocol_dead_letters(std::string_view account_id, core::time::Instant now) const;

  // A failed run on the binding still stamped with `generation` and owned: "error" (a
  // "conflict" stays), the error text, one more consecutive failure. One statement; a binding
  // of another generation is left alone.
  SyncResult<void> record_error(std::string_view error, std::string_view account_id,
                                std::string_view local_workspace_id, std::uint64_t generation,
                                core::time::Instant now) const;

  // The account's bindings that an account-wide sync runs: enabled, not paused, owned, of an
  // account whose settings row exists and is on; by creation time, then local workspace id.
  SyncResult<std::vector<SyncBinding>> enabled_bindings(std::string_view account_id) const;

  // The workspace with the earliest retry time of the active account (generation of the
  // runtime context), among pending or uncertain intents with a retry time of enabled,
  // unpaused, owned bindings of an account whose switch is on; ties by local workspace id.
  SyncResult<std::optional<ScheduledRetry>> next_scheduled_retry() const;

  // Moves the workspace's due retries (pending or uncertain, retry time not after now) to
  // now + 30 s. One statement.
  SyncResult<void> defer_due_retries(std::string_view account_id, std::string_view local_workspace_id,
                                     core::time::Instant now) const;

  // In one transaction: the account's switch (row made when missing) and generation + 1 on
  // each of its enabled, owned bindings.
  SyncResult<void> set_global_sync_enabled(std::string_view account_id, bool enabled, core::time::Instant now) const;

  // In one transaction: the active account's enabled, unpaused, owned bindings keep their
  // state as a pause reason and are paused (generation + 1), then the runtime context loses
  // its active account (generation + 1).
  SyncResult<void> deactivate_active_account(core::time::Instant now) const;

 private:
  storage::LocalDb db_;
};

namespace detail {
// The due selection's statement (?1 account, ?2 cloud workspace, ?3 now, ?4 limit), for
// query-plan checks.
std::string_view due_outbox_sql() noexcept;
std::string_view dead_letters_sql() noexcept;
std::string_view dead_letter_sql() noexcept;
// The other statements of the store that read the outbox, each with sample parameters, for
// query-plan checks.
struct PlannedStatement {
  std::string name;
  std::string sql;
  std::vector<core::sqlite::Param> params;
};
std::vector<PlannedStatement> outbox_statements();
}  // namespace detail

}  // namespace ostrel::sync
