/*
 * Maps sync errors, phases and remote problem kinds to the texts that identify them, and reads
 * error codes and phase texts back. Each table is indexed by the enum's numeric value, so the
 * order of its rows must follow the enum. A remote problem goes through its kind to a SyncError,
 * which then yields a code, a message or an AppError.
 */
#include "ostrel/sync/error.hpp"

#include <array>

namespace ostrel::sync {
namespace {

// The code is read back by sync_error_from_code, so it must stay unique among the rows. The
// message is only looked up from the enum and can be reworded without affecting that.
struct ErrorText {
  std::string_view code;
  std::string_view message;
};

// In SyncError order.
constexpr std::array<ErrorText, sync_error_count> kErrors = {{
    {"cloud_sync_unauthorized", "Cloud Sync requires a valid desktop session."},
    {"cloud_sync_protocol_incompatible", "The Cloud Sync protocol is incompatible."},
    {"cloud_sync_compatibility_waiting", "Cloud Sync is waiting for a compatible app or cloud service version."},
    {"cloud_sync_not_found", "The Cloud Sync resource was not found."},
    {"cloud_sync_invalid_data", "Cloud Sync rejected invalid data."},
    {"cloud_sync_transport_failed", "Cloud Sync could not confirm the server result."},
    {"cloud_sync_storage_failed", "Cloud Sync local storage failed."},
    {"cloud_sync_core_apply_failed", "Cloud Sync could not apply the workspace change."},
    {"cloud_sync_account_changed", "The signed-in account changed during Cloud Sync."},
    {"cloud_sync_conflict", "Cloud Sync requires conflict resolution."},
    {"cloud_sync_local_workspace_not_empty", "The local workspace is not empty; Cloud Sync refused to overwrite it."},
    {"cloud_sync_workspace_name_conflict", "An active local workspace already uses the cloud workspace name."},
    {"cloud_sync_safe_replace_unavailable", "Safe cloud replacement is not available."},
    {"cloud_sync_cloud_workspace_not_empty",
     "The cloud workspace already contains data. This version will not overwrite or merge it."},
    {"cloud_sync_dead_letter_blocked", "Cloud Sync is blocked by a permanently failed operation."},
    {"cloud_sync_permanent_failure", "Cloud Sync rejected a permanent request error."},
    {"cloud_sync_workspace_owned_by_another_account",
     "This local workspace is already owned by another Cloud Sync account."},
    {"cloud_sync_workspace_ownership_ambiguous",
     "Cloud Sync found multiple historical owners for this workspace and stopped safely."},
    {"cloud_sync_workspace_ownership_invariant", "Cloud Sync workspace ownership metadata is inconsistent."},
    {"cloud_sync_snapshot_required", "Cloud Sync must restart from a new server snapshot."},
    {"cloud_sync_workspace_deleted", "The cloud workspace was deleted. Local changes were preserved."},
    {"cloud_sync_keep_local_name_taken",
     "This computer's version has a name that another record in the cloud already uses."},
}};

// In SyncPhase order. A new phase needs its text at the same position and a larger array size; a
// size raised without a text leaves an empty string at the end.
constexpr std::array<std::string_view, 7> kPhases = {"account", "protocol", "list_workspaces", "create_workspace",
                                                     "push",    "changes",  "snapshot"};

struct KindText {
  std::string_view text;
  // The words used here, retryable, permanent and conflict, are among those the category check of
  // the diagnostics table admits. Storing a new word there would first need a migration.
  std::string_view category;
  // This mapping cannot be reversed: transient and outcome_unknown both give TransportFailed, and
  // the two rejected kinds both give PermanentFailure.
  SyncError error;
};

// In RemoteProblemKind order.
constexpr std::array<KindText, 11> kKinds = {{
    {"unauthorized", "retryable", SyncError::Unauthorized},
    {"protocol_incompatible", "permanent", SyncError::ProtocolIncompatible},
    {"compatibility_waiting", "retryable", SyncError::CompatibilityWaiting},
    {"conflict", "conflict", SyncError::Conflict},
    {"operation_rejected", "permanent", SyncError::PermanentFailure},
    {"request_rejected", "permanent", SyncError::PermanentFailure},
    {"not_found", "permanent", SyncError::NotFound},
    {"snapshot_required", "permanent", SyncError::SnapshotRequired},
    {"invalid_response", "permanent", SyncError::InvalidData},
    {"transient", "retryable", SyncError::TransportFailed},
    {"outcome_unknown", "retryable", SyncError::TransportFailed},
}};

}  // namespace

// The index is not range-checked, so the argument has to be a declared error value.
std::string_view sync_error_code(SyncError e) noexcept { return kErrors[static_cast<std::size_t>(e)].code; }

std::string_view sync_error_message(SyncError e) noexcept { return kErrors[static_cast<std::size_t>(e)].message; }

// The position of the matching row is the enum value: cloud_sync_not_found stands at index 3, so
// the error with value 3 comes back. An unknown code gives an empty optional, not a default error.
std::optional<SyncError> sync_error_from_code(std::string_view code) noexcept {
  for (std::size_t i = 0; i < kErrors.size(); ++i)
    if (kErrors[i].code == code) return static_cast<SyncError>(i);
  return std::nullopt;
}

// Hands over the code and not the message, so the text given is one that sync_error_from_code can
// read.
core::AppError to_app_error(SyncError e) { return core::AppError::config(std::string(sync_error_code(e))); }

std::string_view sync_phase_text(SyncPhase p) noexcept { return kPhases[static_cast<std::size_t>(p)]; }

std::optional<SyncPhase> parse_sync_phase(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kPhases.size(); ++i)
    if (kPhases[i] == text) return static_cast<SyncPhase>(i);
  return std::nullopt;
}

std::string_view remote_problem_kind_text(RemoteProblemKind k) noexcept {
  return kKinds[static_cast<std::size_t>(k)].text;
}

std::string_view remote_problem_category(RemoteProblemKind k) noexcept {
  return kKinds[static_cast<std::size_t>(k)].category;
}

SyncError RemoteSyncProblem::sync_error() const noexcept {
  // This test goes before the table, whose row would answer NotFound. Both conditions are needed:
  // the same code with another kind follows that kind's row, and NotFound with another code stays
  // NotFound.
  if (kind == RemoteProblemKind::NotFound && code == "sync_workspace_deleted") return SyncError::WorkspaceDeleted;
  return kKinds[static_cast<std::size_t>(kind)].error;
}

}  // namespace ostrel::sync
