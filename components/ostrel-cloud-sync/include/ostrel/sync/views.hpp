// What the sync commands return to the interface (status and diagnostics of a binding) and
// how two sync enums are read from command arguments. Compact JSON, keys in declared
// order, every key written (null for absent values), walked from each record's description.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/core/json.hpp"
#include "ostrel/core/record.hpp"
#include "ostrel/sync/entity.hpp"
#include "ostrel/sync/records.hpp"

namespace ostrel::sync {

// A remote record the workspace holds back because this build cannot take it, with the
// reason: "entity_type_unknown" (a kind this build does not know), "payload_unsupported" (a
// newer payload schema or an unknown subtype value), "payload_invalid" (the change does not
// decode; the pull stops before it) or "parent_missing" (retained, not applied, its parent
// known neither locally nor remotely), "apply_failed" (the engines refused it) or
// "too_large". Its name (or key) is the cloud's, from the change when it was read, else from
// the version before it or this computer's row; for "apply_failed", the live record of this
// computer of the same kind whose unique name it would take, if one does.
struct HeldRemoteEntity {
  std::string entity_type;
  std::string entity_id;
  std::string reason;
  std::optional<std::string> entity_name;
  std::optional<std::string> clashes_with;
  friend bool operator==(const HeldRemoteEntity&, const HeldRemoteEntity&) = default;
};
constexpr auto record_description(std::type_identity<HeldRemoteEntity>) {
  using R = HeldRemoteEntity;
  using core::record::field;
  return core::record::describe<R>(
      "HeldRemoteEntity", core::record::Forms::Write, field("entityType", &R::entity_type),
      field("entityId", &R::entity_id),
      field("reason", &R::reason)
          .page(R"("entity_type_unknown" | "payload_unsupported" | "payload_invalid" | )"
                R"("parent_missing" | "apply_failed" | "too_large" | string)"),
      field("entityName", &R::entity_name).page_comment("The record's name or key, when known."),
      field("clashesWith", &R::clashes_with)
          .page_comment("The name of this computer's record that holds the same unique name, if one does."));
}
json::Value to_json(const HeldRemoteEntity& h);

// How many named rows of each reason a held list carries at most.
inline constexpr std::int64_t kHeldNamedPerReason = 20;

// The held records of a binding: at most kHeldNamedPerReason named rows of each reason, and
// how many are held in all (the named rows and those beyond them).
struct HeldRemoteEntities {
  std::vector<HeldRemoteEntity> named;
  std::int64_t count = 0;
  friend bool operator==(const HeldRemoteEntities&, const HeldRemoteEntities&) = default;
};

struct SyncStatus {
  std::optional<SyncBinding> binding;  // null when the workspace has no binding
  std::int64_t pending_count = 0;
  std::int64_t uncertain_count = 0;
  std::int64_t in_flight_count = 0;
  std::int64_t dead_count = 0;
  std::vector<DeadLetterView> dead_letters;
  std::int64_t conflict_count = 0;
  bool running = false;
  // Filled by the status command (SyncRepository::held_remote_entities); empty otherwise.
  std::vector<HeldRemoteEntity> held_entities;
  std::int64_t held_count = 0;  // every held record, named or not
};
constexpr auto record_description(std::type_identity<SyncStatus>) {
  using R = SyncStatus;
  using core::record::field;
  return core::record::describe<R>(
      "SyncStatus", core::record::Forms::Write, field("binding", &R::binding), field("pendingCount", &R::pending_count),
      field("uncertainCount", &R::uncertain_count), field("inFlightCount", &R::in_flight_count),
      field("deadCount", &R::dead_count), field("deadLetters", &R::dead_letters),
      field("conflictCount", &R::conflict_count), field("running", &R::running),
      field("heldEntities", &R::held_entities),
      field("heldCount", &R::held_count).page_comment("Every held record, also those beyond the named ones."));
}
json::Value to_json(const SyncStatus& s);

struct SyncDiagnostics {
  std::string local_workspace_id;
  std::string remote_workspace_id;
  std::optional<std::string> last_push_at;
  std::optional<std::string> last_pull_at;
  std::int64_t pending_outbox_count = 0;
  std::int64_t dead_outbox_count = 0;
  std::vector<DeadLetterView> dead_letters;
  std::int64_t pull_cursor = 0;
  std::optional<std::string> last_error_code;
  std::int64_t consecutive_failure_count = 0;
  std::optional<std::string> next_retry_at;
  std::optional<std::string> last_server_error_code;
  std::optional<std::string> last_server_request_id;
  std::optional<std::int64_t> last_http_status;
  std::optional<std::string> last_sync_phase;
  std::vector<SyncDiagnosticEvent> recent_events;
  std::vector<HeldRemoteEntity> held_entities;
  std::int64_t held_count = 0;
};
constexpr auto record_description(std::type_identity<SyncDiagnostics>) {
  using R = SyncDiagnostics;
  using core::record::field;
  return core::record::describe<R>(
      "SyncDiagnostics", core::record::Forms::Write, field("localWorkspaceId", &R::local_workspace_id),
      field("remoteWorkspaceId", &R::remote_workspace_id), field("lastPushAt", &R::last_push_at),
      field("lastPullAt", &R::last_pull_at), field("pendingOutboxCount", &R::pending_outbox_count),
      field("deadOutboxCount", &R::dead_outbox_count), field("deadLetters", &R::dead_letters),
      field("pullCursor", &R::pull_cursor), field("lastErrorCode", &R::last_error_code),
      field("consecutiveFailureCount", &R::consecutive_failure_count), field("nextRetryAt", &R::next_retry_at),
      field("lastServerErrorCode", &R::last_server_error_code),
      field("lastServerRequestId", &R::last_server_request_id), field("lastHttpStatus", &R::last_http_status),
      field("lastSyncPhase", &R::last_sync_phase), field("recentEvents", &R::recent_events),
      field("heldEntities", &R::held_entities),
      field("heldCount", &R::held_count).page_comment("Every held record, also those beyond the named ones."));
}
json::Value to_json(const SyncDiagnostics& d);
// The diagnostics command's body: the record, or the text null when there is none.
std::string diagnostics_body(const std::optional<SyncDiagnostics>& d);

enum class DownloadDecision : std::uint8_t { Cancel, DownloadToNewWorkspace };

// "cancel" or "downloadToNewWorkspace", as a string or a one-key object whose value is
// null; other names fail with the unknown-variant message, other types with invalid type.
json::ReadStatus read_download_decision(const json::Value& v, DownloadDecision& out);

// A command argument naming an entity kind: a string holding a wire name; another string
// fails with "unsupported sync entity type", another type with the invalid-type message.
json::ReadStatus read_entity_type_argument(const json::Value& v, SyncEntityType& out);

}  // namespace ostrel::sync
