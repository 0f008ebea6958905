// Settling a dead intent with the remote state: the entity is looked up in the service's
// snapshot and the local entity replaced by it (or deleted when the service has none), in
// one transaction that also drops the dead intent and the entity's sync state. And the
// remote change stored with a conflict, with the check that this build can apply it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "ostrel/sync/pass.hpp"
#include "ostrel/sync/records.hpp"
#include "ostrel/sync/wire.hpp"

namespace ostrel::sync::dead_letter {

inline constexpr int kMaxSnapshotPages = 10'000;
inline constexpr std::string_view kUseRemoteOperationId = "dead-letter-use-remote";

// The entity of the dead intent in the service's snapshot at the binding's cursor; none
// when the snapshot does not hold it. InvalidData when it is there twice or a page is
// not the one asked for (with a "snapshot_invalid_response" diagnostic).
SyncResult<std::optional<SnapshotItem>> snapshot_dead_letter_entity(SyncPassContext& pass,
                                                                    const SyncAccountContext& account,
                                                                    const SyncBinding& binding,
                                                                    const OutboxEntry& dead);

// SafeReplaceUnavailable when the entity may not go locally because the service lacks it:
// a workspace always, and a container while something below it is live here or has
// another intent.
SyncResult<void> ensure_remote_absence_is_safe_on(core::sqlite::Connection& conn, const SyncBinding& binding,
                                                  const OutboxEntry& dead);

// Replaces the local entity of the dead intent by the service's state and drops the
// intent. The caller runs the workspace sync afterwards; the account and its protocol
// are the caller's to check before.
SyncResult<void> use_remote_dead_letter(SyncPassContext& pass, const SyncAccountContext& account,
                                        std::string_view local_workspace_id, std::string_view operation_id);

}  // namespace ostrel::sync::dead_letter

namespace ostrel::sync::conflicts {

// The remote side stored with a conflict as a change at `cursor`; InvalidData for an
// operation other than "upsert" or "delete", no payload schema version, or a payload that
// is not JSON.
SyncResult<RemoteChange> conflict_change(const SyncConflict& conflict, std::int64_t cursor);
// CompatibilityWaiting for a change this build defers; the disposition's errors pass.
SyncResult<void> ensure_remote_change_is_supported(const RemoteChange& change);
SyncResult<void> ensure_conflict_is_supported(const SyncConflict& conflict);

// KeepLocalNameTaken when another workspace of the service is named as this computer's
// workspace of the binding (ASCII case ignored, as workspace names are compared), by the
// service's workspace list and, for a workspace listed without a name, its snapshot. A
// workspace this computer has queued a change of is left out: its name here replaces the
// cloud's. The account and its protocol are the caller's to check before.
SyncResult<void> ensure_workspace_name_free_in_cloud(SyncPassContext& pass, const SyncAccountContext& account,
                                                     const SyncBinding& binding);

// The keep-local resolution of a conflict kept from the local rows (see sync::keep_local):
// for a workspace, only once its name is free in the service's list.
SyncResult<void> keep_local(SyncPassContext& pass, const SyncAccountContext& account, const SyncBinding& binding,
                            const SyncConflict& conflict);

// The use-remote resolution of the conflict of the entity (see sync::use_remote) on a pass.
SyncResult<void> use_remote(SyncPassContext& pass, const SyncAccountContext& account,
                            std::string_view local_workspace_id, SyncEntityType type, std::string_view entity_id);

}  // namespace ostrel::sync::conflicts
