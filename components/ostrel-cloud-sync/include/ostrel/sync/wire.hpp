// The wire records of sync protocol version 5 and their readers and writers. Each record
// lists its fields once (ostrel/core/record.hpp); its reader and writer walk that list.
//
// Reading (decode_wire): a body is exactly one JSON value with only space, tab, LF or CR
// around it, nested at most 127 deep. A record is a JSON object (never an array of its
// fields); its keys match exactly, unknown keys are skipped, a repeated key fails, a missing
// required key fails. Optional fields are absent when missing or null; required fields take
// no null except JSON-value fields, which keep null. Integers take integer text only, in
// range (no 5.0, no "5"). JSON values kept whole (payloads, error details) hold numbers as
// their source text and objects in byte order of their keys; a key repeated inside them
// keeps its last value.
//
// Writing (to_json, then encode_wire): compact, keys in the record's declared order, every
// key written (null for an absent value), minimal escaping; JSON values are written with
// their objects in byte order of their keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/domain/command.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/record.hpp"
#include "ostrel/core/sqlite.hpp"
#include "ostrel/sync/entity.hpp"

namespace ostrel::sync {

namespace json = core::json;

inline constexpr std::uint32_t kProtocolVersion = 5;

// One JSON value of a reply body, by the reading rules above.
json::ReadResult<json::Value> decode_json_body(std::string_view body);

template <class T>
json::ReadResult<T> decode_wire(std::string_view body) {
  auto v = decode_json_body(body);
  if (!v) return std::unexpected(std::move(v.error()));
  return json::read_as<T>(*v);
}

// Compact JSON text of a written record.
std::string encode_wire(const json::Value& v);

// ---------------------------------------------------------------- enumerations

enum class SyncOperation : std::uint8_t { Upsert, Delete };
std::string_view sync_operation_text(SyncOperation op) noexcept;  // "upsert", "delete"
// A JSON string with the exact wire text.
json::ReadStatus from_json(const json::Value& v, SyncOperation& out);

enum class PushResultStatus : std::uint8_t { Applied, NoOp };  // "applied", "noOp"; read only
json::ReadStatus from_json(const json::Value& v, PushResultStatus& out);

// A JSON string holding a wire name; another string fails with
// "unsupported sync entity type".
json::ReadStatus from_json(const json::Value& v, SyncEntityType& out);

namespace wire_fields {

// Records are objects only; unknown keys are skipped.
inline constexpr json::RecordOptions kRecord{.allow_array = false, .deny_unknown = false};

// Readers and writers of the fields whose form is not their member's own.
// A JSON value kept whole: null is absent; objects are held in key order with no memory of
// their text order (a key repeated in them kept its last value at parse time).
json::ReadStatus read_free_value(const json::Value& v, std::optional<json::Value>& out);
// Any value, null included, kept in key order.
json::ReadStatus read_sorted(const json::Value& v, json::Value& out);
// A held value with its objects in key order; null when absent.
json::Value write_sorted(const std::optional<json::Value>& v);
json::Value write_entity_type(const SyncEntityType& type);  // its wire name
json::Value write_operation(const SyncOperation& op);  // "upsert", "delete"

}  // namespace wire_fields

// ---------------------------------------------------------------- protocol and workspaces

struct ProtocolDeclaration {
  std::vector<std::uint32_t> supported_protocol_versions;
  std::vector<std::string> features;  // missing: empty (null fails)
};
constexpr auto record_description(std::type_identity<ProtocolDeclaration>) {
  using R = ProtocolDeclaration;
  using core::record::field;
  return core::record::describe<R>("ProtocolDeclaration", core::record::Forms::Read,
                                   field("supportedProtocolVersions", &R::supported_protocol_versions),
                                   field("features", &R::features).defaulted())
      .with_read_options(wire_fields::kRecord);
}
json::ReadStatus from_json(const json::Value& v, ProtocolDeclaration& out);

struct CloudWorkspace {
  std::string cloud_workspace_id;
  std::string root_entity_id;
  std::optional<std::string> name;
  std::int64_t current_cursor = 0;
  std::string created_at;
  std::string updated_at;

  friend bool operator==(const CloudWorkspace&, const CloudWorkspace&) = default;
};
constexpr auto record_description(std::type_identity<CloudWorkspace>) {
  using R = CloudWorkspace;
  using core::record::field;
  return core::record::describe<R>("CloudWorkspace", core::record::Forms::Json,
                                   field("cloudWorkspaceId", &R::cloud_workspace_id),
                                   field("rootEntityId", &R::root_entity_id), field("name", &R::name),
                                   field("currentCursor", &R::current_cursor), field("createdAt", &R::created_at),
                                   field("updatedAt", &R::updated_at))
      .with_read_options(wire_fields::kRecord);
}
json::ReadStatus from_json(const json::Value& v, CloudWorkspace& out);
json::Value to_json(const CloudWorkspace& w);
json::Value to_json(const std::vector<CloudWorkspace>& list);  // "[]" when empty

struct WorkspaceListResponse {
  std::uint32_t protocol_version = 0;
  std::vector<CloudWorkspace> workspaces;
};
constexpr auto record_description(std::type_identity<WorkspaceListResponse>) {
  using R = WorkspaceListResponse;
  using core::record::field;
  return core::record::describe<R>("WorkspaceListResponse", core::record::Forms::Read,
                                   field("protocolVersion", &R::protocol_version), field("workspaces", &R::workspaces))
      .with_read_options(wire_fields::kRecord);
}
json::ReadStatus from_json(const json::Value& v, WorkspaceListResponse& out);

struct CreateCloudWorkspaceRequest {
  std::uint32_t protocol_version = kProtocolVersion;
  std::string root_entity_id;
};
constexpr auto record_description(std::type_identity<CreateCloudWorkspaceRequest>) {
  using R = CreateCloudWorkspaceRequest;
  using core::record::field;
  return core::record::describe<R>("CreateCloudWorkspaceRequest", core::record::Forms::Write,
                                   field("protocolVersion", &R::protocol_version),
                                   field("rootEntityId", &R::root_entity_id));
}
json::Value to_json(const CreateCloudWorkspaceRequest& r);

// ---------------------------------------------------------------- push

struct PushOperation {
  std::string operation_id;
  SyncEntityType entity_type = SyncEntityType::Workspace;
  std::string entity_id;
  std::optional<std::string> parent_entity_id;
  SyncOperation operation = SyncOperation::Upsert;
  std::int64_t base_version = 0;
  std::int64_t payload_schema_version = 1;
  std::optional<json::Value> payload;  // null for a delete
};
constexpr auto record_description(std::type_identity<PushOperation>) {
  using R = PushOperation;
  using core::record::field;
  return core::record::describe<R>("PushOperation", core::record::Forms::Write, field("operationId", &R::operation_id),
                                   field("entityType", &R::entity_type).writer(wire_fields::write_entity_type),
                                   field("entityId", &R::entity_id), field("parentEntityId", &R::parent_entity_id),
                                   field("operation", &R::operation).writer(wire_fields::write_operation),
                                   field("baseVersion", &R::base_version),
                                   field("payloadSchemaVersion", &R::payload_schema_version),
                                   field("payload", &R::payload).writer(wire_fields::write_sorted));
}
json::Value to_json(const PushOperation& op);

struct PushRequest {
  std::uint32_t protocol_version = kProtocolVersion;
  std::vector<PushOperation> operations;
};
constexpr auto record_description(std::type_identity<PushRequest>) {
  using R = PushRequest;
  using core::record::field;
  return core::record::describe<R>("PushRequest", core::record::Forms::Write,
                                   field("protocolVersion", &R::protocol_version), field("operations", &R::operations));
}
json::Value to_json(const PushRequest& r);

struct PushResult {
  std::string operation_id;
  std::int64_t server_version = 0;
  std::int64_t cursor = 0;
  PushResultStatus status = PushResultStatus::Applied;
};
constexpr auto record_description(std::type_identity<PushResult>) {
  using R = PushResult;
  using core::record::field;
  return core::record::describe<R>("PushResult", core::record::Forms::Read, field("operationId", &R::operation_id),
                                   field("serverVersion", &R::server_version), field("cursor", &R::cursor),
                                   field("status", &R::status))
      .with_read_options(wire_fields::kRecord);
}
json::ReadStatus from_json(const json::Value& v, PushResult& out);

struct PushResponse {
  std::uint32_t protocol_version = 0;
  std::int64_t current_cursor = 0;
  std::vector<PushResult> results;
};
constexpr auto record_description(std::type_identity<PushResponse>) {
  using R = PushResponse;
  using core::record::field;
  return core::record::describe<R>("PushResponse", core::record::Forms::Read,
                                   field("protocolVersion", &R::protocol_version),
                                   field("currentCursor", &R::current_cursor), field("results", &R::results))
      .with_read_options(wire_fields::kRecord);
}
json::ReadStatus from_json(const json::Value& v, PushResponse& out);

// What a push requires of a decoded reply, checked in order: "push_invalid_response"
// (protocol other than 5, or a negative current cursor), "push_result_count_mismatch",
// "push_missing_operation_result" (the operation id sets differ); none when it is usable.
std::optional<std::string_view> push_response_problem(const PushRequest& request, const PushResponse& response);

// ---------------------------------------------------------------- changes and snapshots

struct RemoteChange {
  std::int64_t cursor = 0;
  std::string operation_id;
  std::string entity_type;  // read as text: unknown kinds still read
  std::string entity_id;
  std::optional<std::string> parent_entity_id;
  SyncOperation operation = SyncOperation::Upsert;
  std::int64_t server_version = 0;
  std::int64_t payload_schema_version = 0;
  std::optional<json::Value> payload;  // null reads as absent
  std::optional<std::string> deleted_at;

  // The key of the change's entity in the given local workspace.
  core::domain::DomainEntityKey key(std::string_view workspace_id, core::domain::DomainEntityType type) const;

  friend bool operator==(const RemoteChange&, const RemoteChange&) = default;
};
constexpr auto record_description(std::type_identity<RemoteChange>) {
  using R = RemoteChange;
  using core::record::field;
  return core::record::describe<R>("RemoteChange", core::record::Forms::Read, field("cursor", &R::cursor),
                                   field("operationId", &R::operation_id), field("entityType", &R::entity_type),
                                   field("entityId", &R::entity_id), field("parentEntityId", &R::parent_entity_id),
                                   field("operation", &R::operation), field("serverVersion", &R::server_version),
                                   field("payloadSchemaVersion", &R::payload_schema_version),
                                   field("payload", &R::payload).reader(wire_fields::read_free_value),
                                   field("deletedAt", &R::deleted_at))
      .with_read_options(wire_fields::kRecord);
}
json::ReadStatus from_json(const json::Value& v, RemoteChange& out);

struct ChangesPage {
  std::uint32_t protocol_version = 0;
  std::string cloud_workspace_id;
  std::int64_t current_cursor = 0;
  std::int64_t next_cursor = 0;
  std::vector<RemoteChange> changes;
};
constexpr auto record_description(std::type_identity<ChangesPage>) {
  using R = ChangesPage;
  using core::record::field;
  return core::record::describe<R>(
             "ChangesPage", core::record::Forms::Read, field("protocolVersion", &R::protocol_version),
             field("cloudWorkspaceId", &R::cloud_workspace_id), field("currentCursor", &R::current_cursor),
             field("nextCursor", &R::next_cursor), field("changes", &R::changes))
      .with_read_options(wire_fields::kRecord);
}
json::ReadStatus from_json(const json::Value& v, ChangesPage& out);

// Every change after the first has a cursor exactly one above the one before it.
bool changes_contiguous(const std::vector<RemoteChange>& changes) noexcept;

// The first of "pull_invalid_protocol_version", "pull_workspace_mismatch",
// "pull_current_cursor_changed", "pull_cursor_out_of_range", "pull_cursor_gap" that a page
// asked for after cursor `after` breaks; none when the pull may use it.
std::optional<std::string_view> changes_page_problem(const ChangesPage& page, std::int64_t after,
                                                     std::string_view expected_cloud_workspace_id,
                                                     std::optional<std::int64_t> expected_current_cursor);

struct SnapshotItem {
  std::string entity_type;  // read as text
  std::string entity_id;
  std::optional<std::string> parent_entity_id;
  std::int64_t server_version = 0;
  std::int64_t payload_schema_version = 0;
  json::Value payload;  // required; null stays null

  // The kind this build knows under entity_type, if any.
  std::optional<SyncEntityType> known_entity_type() const noexcept { return known_sync_entity_type(entity_type); }

  // The item as an upsert change, with no cursor and no operation id.
  RemoteChange as_change() const;

  friend bool operator==(const SnapshotItem&, const SnapshotItem&) = default;
};
constexpr auto record_description(std::type_identity<SnapshotItem>) {
  using R = SnapshotItem;
  using core::record::field;
  return core::record::describe<R>("SnapshotItem", core::record::Forms::Read, field("entityType", &R::entity_type),
                                   field("entityId", &R::entity_id), field("parentEntityId", &R::parent_entity_id),
                                   field("serverVersion", &R::server_version),
                                   field("payloadSchemaVersion", &R::payload_schema_version),
                                   field("payload", &R::payload).reader(wire_fields::read_sorted))
      .with_read_options(wire_fields::kRecord);
}
json::ReadStatus from_json(const json::Value& v, SnapshotItem& out);

struct SnapshotPage {
  std::uint32_t protocol_version = 0;
  std::string cloud_workspace_id;
  std::int64_t at_cursor = 0;
  std::int64_t current_cursor = 0;
  std::vector<SnapshotItem> items;
  std::optional<std::string> next_page_token;  // absent on the last page
};
constexpr auto record_description(std::type_identity<SnapshotPage>) {
  using R = SnapshotPage;
  using core::record::field;
  return core::record::describe<R>("SnapshotPage", core::record::Forms::Read,
                                   field("protocolVersion", &R::protocol_version),
                                   field("cloudWorkspaceId", &R::cloud_workspace_id), field("atCursor", &R::at_cursor),
                                   field("currentCursor", &R::current_cursor), field("items", &R::items),
                                   field("nextPageToken", &R::next_page_token))
      .with_read_options(wire_fields::kRecord);
}
json::ReadStatus from_json(const json::Value& v, SnapshotPage& out);

// ---------------------------------------------------------------- server errors

// What the server says was there when a push met a newer server version.
struct SyncConflictDetails {
  SyncEntityType entity_type = SyncEntityType::Workspace;
  std::string entity_id;
  std::optional<std::string> parent_entity_id;
  std::int64_t server_version = 0;
  SyncOperation operation = SyncOperation::Upsert;
  std::int64_t payload_schema_version = 0;
  std::optional<json::Value> payload;  // null reads as absent

  friend bool operator==(const SyncConflictDetails&, const SyncConflictDetails&) = default;
};
constexpr auto record_description(std::type_identity<SyncConflictDetails>) {
  using R = SyncConflictDetails;
  using core::record::field;
  // The kind is core's type: its wire name is read by this component's reader.
  return core::record::describe<R>("SyncConflictDetails", core::record::Forms::Read,
                                   field("entityType", &R::entity_type).reader(from_json),
                                   field("entityId", &R::entity_id), field("parentEntityId", &R::parent_entity_id),
                                   field("serverVersion", &R::server_version), field("operation", &R::operation),
                                   field("payloadSchemaVersion", &R::payload_schema_version),
                                   field("payload", &R::payload).reader(wire_fields::read_free_value))
      .with_read_options(wire_fields::kRecord);
}
json::ReadStatus from_json(const json::Value& v, SyncConflictDetails& out);

struct ApiErrorDetail {
  std::string code;
  std::string message;
  std::string request_id;
  std::optional<json::Value> details;  // null reads as absent

  // details read as SyncConflictDetails; none when absent or unreadable.
  std::optional<SyncConflictDetails> conflict_details() const;
};
constexpr auto record_description(std::type_identity<ApiErrorDetail>) {
  using R = ApiErrorDetail;
  using core::record::field;
  return core::record::describe<R>("ApiErrorDetail", core::record::Forms::Read, field("code", &R::code),
                                   field("message", &R::message), field("requestId", &R::request_id),
                                   field("details", &R::details).reader(wire_fields::read_free_value))
      .with_read_options(wire_fields::kRecord);
}
json::ReadStatus from_json(const json::Value& v, ApiErrorDetail& out);

struct ApiErrorEnvelope {
  ApiErrorDetail error;
};
constexpr auto record_description(std::type_identity<ApiErrorEnvelope>) {
  using R = ApiErrorEnvelope;
  using core::record::field;
  return core::record::describe<R>("ApiErrorEnvelope", core::record::Forms::Read, field("error", &R::error))
      .with_read_options(wire_fields::kRecord);
}
json::ReadStatus from_json(const json::Value& v, ApiErrorEnvelope& out);

// The envelope of a refused reply's body; none when the body is not one.
std::optional<ApiErrorEnvelope> read_api_error_envelope(std::string_view body);

// The failed operation a permanent server error names in its details.
struct PermanentOperationDetails {
  std::string operation_id;  // non-blank, as given
  std::optional<std::string> error_code;
  std::optional<std::int64_t> operation_index;
  std::optional<std::string> entity_type;
  std::optional<std::string> entity_id;

  friend bool operator==(const PermanentOperationDetails&, const PermanentOperationDetails&) = default;
};

// Searches an object for "operationId" (else "failedOperationId") as a non-blank string;
// when not found, the members "failedOperation", "operationError", "operationDetails" and
// "operation" in this order, to any depth. The error code is the first of "errorCode",
// "code", "reasonCode" present as a string (none when that one is blank).
std::optional<PermanentOperationDetails> find_permanent_operation_details(const json::Value& details);

// ---------------------------------------------------------------- views for the interface

// One entity in conflict, as the conflict list shows it.
// A local record below a conflicting entity that settling the conflict would discard: its
// waiting local change (a record never synced, or an edit not uploaded yet) is dropped.
struct DiscardedLocalRecord {
  std::string entity_type;
  std::string entity_id;
  std::optional<std::string> entity_name;
  bool never_synced = false;

  static core::Result<DiscardedLocalRecord> from_row(const core::sqlite::Row& row);
  friend bool operator==(const DiscardedLocalRecord&, const DiscardedLocalRecord&) = default;
};
constexpr auto record_description(std::type_identity<DiscardedLocalRecord>) {
  using R = DiscardedLocalRecord;
  using core::record::field;
  return core::record::describe<R>("DiscardedLocalRecord", core::record::Forms::Write | core::record::Forms::Row,
                                   field("entityType", &R::entity_type), field("entityId", &R::entity_id),
                                   field("entityName", &R::entity_name), field("neverSynced", &R::never_synced));
}
json::Value to_json(const DiscardedLocalRecord& d);

struct SyncConflictView {
  std::string cloud_workspace_id;
  std::string entity_type;
  std::string entity_id;
  std::int64_t server_version = 0;
  std::string operation;  // the server side's: "upsert" or "delete"
  std::optional<json::Value> local_payload;
  std::optional<json::Value> remote_payload;
  std::optional<bool> local_secret_present;  // variables only; null for other kinds
  // The local records below the entity whose waiting changes using the cloud version drops
  // (a remote delete takes everything below it), by type and id. Keeping this computer's
  // version uploads the local records as they are and discards none of them.
  std::vector<DiscardedLocalRecord> use_remote_discards;
};
constexpr auto record_description(std::type_identity<SyncConflictView>) {
  using R = SyncConflictView;
  using core::record::field;
  return core::record::describe<R>(
             "SyncConflictView", core::record::Forms::Write, field("cloudWorkspaceId", &R::cloud_workspace_id),
             field("entityType", &R::entity_type), field("entityId", &R::entity_id),
             field("serverVersion", &R::server_version),
             field("operation", &R::operation).page(R"("upsert" | "delete")"),
             field("localPayload", &R::local_payload).writer(wire_fields::write_sorted).page("unknown"),
             field("remotePayload", &R::remote_payload).writer(wire_fields::write_sorted).page("unknown"),
             field("localSecretPresent", &R::local_secret_present), field("useRemoteDiscards", &R::use_remote_discards))
      .page_as("SyncConflict");
}
json::Value to_json(const SyncConflictView& v);
json::Value to_json(const std::vector<SyncConflictView>& list);

}  // namespace ostrel::sync
