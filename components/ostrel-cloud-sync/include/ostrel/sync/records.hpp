// Row records of the sync store, each described once (ostrel/core/record.hpp; a field's
// column is its key in snake case). Each from_row reads its fields by column name, in field
// order, from a row of any query (extra columns are ignored, every field's column must be
// there, optional or not). Text fields take only TEXT, integers only INTEGER, the boolean
// an INTEGER (non-zero is true); NULL gives an absent optional field. The first failing
// field fails the read with the SQL layer's error, which the store reports as
// StorageFailed.
//
// SyncBinding, DeadLetterView and SyncDiagnosticEvent are also shown to the interface:
// to_json writes camelCase keys in field order, null for absent values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/record.hpp"
#include "ostrel/core/sqlite.hpp"
#include "ostrel/sync/wire.hpp"

namespace ostrel::sync {

struct OutboxEntry {
  std::string account_id;
  std::string operation_id;
  std::string local_workspace_id;
  std::string cloud_workspace_id;
  std::string entity_type;
  std::string entity_id;
  std::optional<std::string> parent_entity_id;
  std::string operation;
  std::int64_t base_version = 0;
  std::int64_t payload_schema_version = 0;
  std::optional<std::string> canonical_payload_json;
  std::optional<std::string> deleted_at;
  std::int64_t content_revision = 0;
  std::string status;
  std::int64_t attempt_count = 0;
  std::optional<std::string> last_error;

  static core::Result<OutboxEntry> from_row(const core::sqlite::Row& row);
  friend bool operator==(const OutboxEntry&, const OutboxEntry&) = default;
};
constexpr auto record_description(std::type_identity<OutboxEntry>) {
  using R = OutboxEntry;
  using core::record::field;
  return core::record::describe<R>(
      "OutboxEntry", core::record::Forms::Row, field("accountId", &R::account_id),
      field("operationId", &R::operation_id), field("localWorkspaceId", &R::local_workspace_id),
      field("cloudWorkspaceId", &R::cloud_workspace_id), field("entityType", &R::entity_type),
      field("entityId", &R::entity_id), field("parentEntityId", &R::parent_entity_id),
      field("operation", &R::operation), field("baseVersion", &R::base_version),
      field("payloadSchemaVersion", &R::payload_schema_version),
      field("canonicalPayloadJson", &R::canonical_payload_json), field("deletedAt", &R::deleted_at),
      field("contentRevision", &R::content_revision), field("status", &R::status),
      field("attemptCount", &R::attempt_count), field("lastError", &R::last_error));
}

// A dead intent as the user sees it. The query supplies entity_name from the entity's own
// table and error_code as the intent's last_error or "cloud_sync_permanent_failure".
struct DeadLetterView {
  std::string operation_id;
  std::string entity_type;
  std::string entity_id;
  std::optional<std::string> entity_name;
  std::string error_code;

  static core::Result<DeadLetterView> from_row(const core::sqlite::Row& row);
  friend bool operator==(const DeadLetterView&, const DeadLetterView&) = default;
};
constexpr auto record_description(std::type_identity<DeadLetterView>) {
  using R = DeadLetterView;
  using core::record::field;
  return core::record::describe<R>("DeadLetterView", core::record::Forms::Row | core::record::Forms::Write,
                                   field("operationId", &R::operation_id), field("entityType", &R::entity_type),
                                   field("entityId", &R::entity_id), field("entityName", &R::entity_name),
                                   field("errorCode", &R::error_code))
      .page_as("DeadLetter");
}
json::Value to_json(const DeadLetterView& v);
json::Value to_json(const std::vector<DeadLetterView>& list);

struct SyncBinding {
  std::string account_id;
  std::string local_workspace_id;
  std::string cloud_workspace_id;
  std::int64_t last_pulled_cursor = 0;
  bool sync_enabled = false;
  std::string state;
  std::optional<std::int64_t> initial_cursor;
  std::int64_t initial_total = 0;
  std::int64_t initial_confirmed = 0;
  std::optional<std::string> initialization_checkpoint;
  std::int64_t generation = 0;
  std::optional<std::string> last_success_at;
  std::optional<std::string> last_error;
  std::int64_t consecutive_failure_count = 0;

  static core::Result<SyncBinding> from_row(const core::sqlite::Row& row);
  friend bool operator==(const SyncBinding&, const SyncBinding&) = default;
};
constexpr auto record_description(std::type_identity<SyncBinding>) {
  using R = SyncBinding;
  using core::record::field;
  return core::record::describe<R>(
      "SyncBinding", core::record::Forms::Row | core::record::Forms::Write, field("accountId", &R::account_id),
      field("localWorkspaceId", &R::local_workspace_id), field("cloudWorkspaceId", &R::cloud_workspace_id),
      field("lastPulledCursor", &R::last_pulled_cursor), field("syncEnabled", &R::sync_enabled),
      field("state", &R::state).page("SyncBindingState"), field("initialCursor", &R::initial_cursor),
      field("initialTotal", &R::initial_total), field("initialConfirmed", &R::initial_confirmed),
      field("initializationCheckpoint", &R::initialization_checkpoint), field("generation", &R::generation),
      field("lastSuccessAt", &R::last_success_at), field("lastError", &R::last_error),
      field("consecutiveFailureCount", &R::consecutive_failure_count));
}
json::Value to_json(const SyncBinding& b);

// The stored conflict of one entity (an entity-state row in "conflict").
struct SyncConflict {
  std::string account_id;
  std::string cloud_workspace_id;
  std::string entity_type;
  std::string entity_id;
  std::int64_t server_version = 0;
  std::optional<std::int64_t> conflict_payload_schema_version;
  std::optional<std::string> conflict_remote_payload_json;
  std::optional<std::string> conflict_remote_operation;
  std::optional<std::string> conflict_parent_entity_id;
  std::optional<std::string> conflict_deleted_at;
  std::optional<std::string> conflict_operation_id;

  static core::Result<SyncConflict> from_row(const core::sqlite::Row& row);
  friend bool operator==(const SyncConflict&, const SyncConflict&) = default;
};
constexpr auto record_description(std::type_identity<SyncConflict>) {
  using R = SyncConflict;
  using core::record::field;
  return core::record::describe<R>(
      "SyncConflict", core::record::Forms::Row, field("accountId", &R::account_id),
      field("cloudWorkspaceId", &R::cloud_workspace_id), field("entityType", &R::entity_type),
      field("entityId", &R::entity_id), field("serverVersion", &R::server_version),
      field("conflictPayloadSchemaVersion", &R::conflict_payload_schema_version),
      field("conflictRemotePayloadJson", &R::conflict_remote_payload_json),
      field("conflictRemoteOperation", &R::conflict_remote_operation),
      field("conflictParentEntityId", &R::conflict_parent_entity_id),
      field("conflictDeletedAt", &R::conflict_deleted_at), field("conflictOperationId", &R::conflict_operation_id));
}

// The latest complete remote envelope of an entity.
struct RemoteEntityRecord {
  std::string account_id;
  std::string cloud_workspace_id;
  std::string entity_type;
  std::string entity_id;
  std::optional<std::string> parent_entity_id;
  std::int64_t server_version = 0;
  std::int64_t payload_schema_version = 0;
  std::string operation;
  std::optional<std::string> canonical_payload_json;
  std::optional<std::string> deleted_at;
  std::optional<std::string> operation_id;
  std::string compatibility_state;

  static core::Result<RemoteEntityRecord> from_row(const core::sqlite::Row& row);

  // The envelope as a change at `cursor`: operation id "snapshot-remote-record" when none
  // is stored; InvalidData for an operation other than exactly "upsert" or "delete" and
  // for a payload text that is not JSON. Nothing else is checked.
  SyncResult<RemoteChange> as_change(std::int64_t cursor) const;

  friend bool operator==(const RemoteEntityRecord&, const RemoteEntityRecord&) = default;
};
constexpr auto record_description(std::type_identity<RemoteEntityRecord>) {
  using R = RemoteEntityRecord;
  using core::record::field;
  return core::record::describe<R>(
      "RemoteEntityRecord", core::record::Forms::Row, field("accountId", &R::account_id),
      field("cloudWorkspaceId", &R::cloud_workspace_id), field("entityType", &R::entity_type),
      field("entityId", &R::entity_id), field("parentEntityId", &R::parent_entity_id),
      field("serverVersion", &R::server_version), field("payloadSchemaVersion", &R::payload_schema_version),
      field("operation", &R::operation), field("canonicalPayloadJson", &R::canonical_payload_json),
      field("deletedAt", &R::deleted_at), field("operationId", &R::operation_id),
      field("compatibilityState", &R::compatibility_state));
}

// One diagnostics row, without its id, account and cloud workspace.
struct SyncDiagnosticEvent {
  std::optional<std::string> source;
  std::string category;
  std::string error_code;
  std::optional<std::string> request_id;
  std::optional<std::int64_t> http_status;
  std::optional<std::string> phase;
  std::optional<std::string> operation_id;
  std::optional<std::int64_t> operation_index;
  std::optional<std::string> entity_type;
  std::optional<std::string> entity_id;
  std::string occurred_at;

  static core::Result<SyncDiagnosticEvent> from_row(const core::sqlite::Row& row);
  friend bool operator==(const SyncDiagnosticEvent&, const SyncDiagnosticEvent&) = default;
};
constexpr auto record_description(std::type_identity<SyncDiagnosticEvent>) {
  using R = SyncDiagnosticEvent;
  using core::record::field;
  return core::record::describe<R>(
      "SyncDiagnosticEvent", core::record::Forms::Row | core::record::Forms::Write, field("source", &R::source),
      field("category", &R::category), field("errorCode", &R::error_code), field("requestId", &R::request_id),
      field("httpStatus", &R::http_status), field("phase", &R::phase), field("operationId", &R::operation_id),
      field("operationIndex", &R::operation_index), field("entityType", &R::entity_type),
      field("entityId", &R::entity_id), field("occurredAt", &R::occurred_at));
}
json::Value to_json(const SyncDiagnosticEvent& e);
json::Value to_json(const std::vector<SyncDiagnosticEvent>& list);

}  // namespace ostrel::sync
