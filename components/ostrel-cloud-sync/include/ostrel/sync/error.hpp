// Sync errors: the one failure value of every cloud-sync operation, its stored code text
// and message, and the classified server problems that reduce to it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ostrel/core/app_error.hpp"

namespace ostrel::sync {

// Stored and compared by code text (sync_error_code), never by position.
enum class SyncError : std::uint8_t {
  Unauthorized,
  ProtocolIncompatible,
  CompatibilityWaiting,
  NotFound,
  InvalidData,
  TransportFailed,
  StorageFailed,
  CoreApplyFailed,
  AccountChanged,
  Conflict,
  LocalWorkspaceNotEmpty,
  WorkspaceNameConflict,
  SafeReplaceUnavailable,
  CloudWorkspaceNotEmpty,
  DeadLetterBlocked,
  PermanentFailure,
  WorkspaceOwnedByAnotherAccount,
  WorkspaceOwnershipAmbiguous,
  WorkspaceOwnershipInvariant,
  SnapshotRequired,
  WorkspaceDeleted,
  KeepLocalNameTaken,
};

inline constexpr std::size_t sync_error_count = 22;

// "cloud_sync_unauthorized", ...
std::string_view sync_error_code(SyncError e) noexcept;
// The message the sync commands show with the code.
std::string_view sync_error_message(SyncError e) noexcept;
// The error whose code is exactly `code`; none for any other text.
std::optional<SyncError> sync_error_from_code(std::string_view code) noexcept;

// Every failure of the SQL layer is StorageFailed; its text is dropped.
inline SyncError storage_failed(const core::AppError&) noexcept { return SyncError::StorageFailed; }

// A sync error that reaches the command bus: Config with the code as its text.
core::AppError to_app_error(SyncError e);

// The outcome of a sync operation: a value or one SyncError. [[nodiscard]] like core::Result.
template <class T>
class [[nodiscard]] SyncResult : public std::expected<T, SyncError> {
  using Base = std::expected<T, SyncError>;

 public:
  using Base::Base;
  SyncResult(const Base& other) : Base(other) {}
  SyncResult(Base&& other) : Base(std::move(other)) {}
};

inline std::unexpected<SyncError> sync_fail(SyncError e) { return std::unexpected<SyncError>(e); }

// The sync server call during which a problem happened; stored as its text.
enum class SyncPhase : std::uint8_t { Account, Protocol, ListWorkspaces, CreateWorkspace, Push, Changes, Snapshot };

// "account", "protocol", "list_workspaces", "create_workspace", "push", "changes", "snapshot"
std::string_view sync_phase_text(SyncPhase p) noexcept;
std::optional<SyncPhase> parse_sync_phase(std::string_view text) noexcept;

// The kind of a classified server problem.
enum class RemoteProblemKind : std::uint8_t {
  Unauthorized,
  ProtocolIncompatible,
  CompatibilityWaiting,
  Conflict,
  OperationRejected,  // a permanent refusal aimed at one operation
  RequestRejected,  // any other refusal
  NotFound,
  SnapshotRequired,
  InvalidResponse,
  Transient,  // 429, 5xx, or a wire failure outside a push
  OutcomeUnknown,  // a wire failure during a push
};

// "unauthorized", "protocol_incompatible", ..., "outcome_unknown"
std::string_view remote_problem_kind_text(RemoteProblemKind k) noexcept;
// The diagnostics category of a kind: "retryable", "permanent" or "conflict".
std::string_view remote_problem_category(RemoteProblemKind k) noexcept;

struct RemoteSyncProblem {
  RemoteProblemKind kind = RemoteProblemKind::Transient;
  // The server's error code, or the classifier's own ("server_error", "request_timeout", ...).
  std::string code;
  // Trimmed; absent when the server gave none or only blanks.
  std::optional<std::string> request_id;
  std::optional<std::uint16_t> http_status;
  std::optional<SyncPhase> phase;
  std::optional<std::int64_t> operation_index;
  std::optional<std::string> operation_id;
  std::optional<std::string> entity_type;
  std::optional<std::string> entity_id;
  // The name (or key) of that entity, when the part of a cut reply that came gives it.
  std::optional<std::string> entity_name;
  // The wait a 429 or 503 reply asked for with Retry-After, in seconds, at most one hour.
  std::optional<std::int64_t> retry_after_seconds;

  // By kind; NotFound is WorkspaceDeleted only when code is exactly "sync_workspace_deleted".
  SyncError sync_error() const noexcept;

  friend bool operator==(const RemoteSyncProblem&, const RemoteSyncProblem&) = default;
};

}  // namespace ostrel::sync
