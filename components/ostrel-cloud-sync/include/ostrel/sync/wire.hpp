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
// A pushed payload: its name (or key) first, then its other members in key order, each with
// its objects in key order, so that a reader of a reply cut short (a change too large to
// download) still learns what the record is called; null when absent.
json::Value write_payload(const std::optional<json::Value>& v);
json::Value write_entity_type(const SyncEntityType& type);  // its wire name
json::Value write_operation(const SyncOperation& op);  // "upsert", "delete"

}  // namespace wire_fields

// ---------------------------------------------------------------- protocol and workspaces

struct ProtocolDeclaration {
#define OSTREL_ENTITY_MEMBERS protocol
#include "ostrel/core/entities/sync_exchange.def"
};
#define OSTREL_ENTITY_THEN .with_read_options(wire_fields::kRecord)
#define OSTREL_ENTITY_DESCRIPTION protocol, ProtocolDeclaration, "ProtocolDeclaration", core::record::Forms::Read
#include "ostrel/core/entities/sync_exchange.def"
json::ReadStatus from_json(const json::Value& v, ProtocolDeclaration& out);

struct CloudWorkspace {
#define OSTREL_ENTITY_MEMBERS cloud_workspace
#include "ostrel/core/entities/sync_exchange.def"
  friend bool operator==(const CloudWorkspace&, const CloudWorkspace&) = default;
};
#define OSTREL_ENTITY_THEN .with_read_options(wire_fields::kRecord)
#define OSTREL_ENTITY_DESCRIPTION cloud_workspace, CloudWorkspace, "CloudWorkspace", core::record::Forms::Json
#include "ostrel/core/entities/sync_exchange.def"
json::ReadStatus from_json(const json::Value& v, CloudWorkspace& out);
json::Value to_json(const CloudWorkspace& w);
json::Value to_json(const std::vector<CloudWorkspace>& list);  // "[]" when empty

struct WorkspaceListResponse {
#define OSTREL_ENTITY_MEMBERS workspace_list
#include "ostrel/core/entities/sync_exchange.def"
};
#define OSTREL_ENTITY_THEN .with_read_options(wire_fields::kRecord)
#define OSTREL_ENTITY_DESCRIPTION \
  workspace_list, WorkspaceListResponse, "WorkspaceListResponse", core::record::Forms::Read
#include "ostrel/core/entities/sync_exchange.def"
json::ReadStatus from_json(const json::Value& v, WorkspaceListResponse& out);

struct CreateCloudWorkspaceRequest {
#define OSTREL_ENTITY_MEMBERS create_request
#include "ostrel/core/entities/sync_exchange.def"
};
#define OSTREL_ENTITY_DESCRIPTION \
  create_request, CreateCloudWorkspaceRequest, "CreateCloudWorkspaceRequest", core::record::Forms::Write
#include "ostrel/core/entities/sync_exchange.def"
json::Value to_json(const CreateCloudWorkspaceRequest& r);

// ---------------------------------------------------------------- push

struct PushOperation {
#define OSTREL_ENTITY_MEMBERS push_operation
#include "ostrel/core/entities/sync_change.def"
};
#define OSTREL_ENTITY_DESCRIPTION push_operation, PushOperation, "PushOperation", core::record::Forms::Write
#include "ostrel/core/entities/sync_change.def"
json::Value to_json(const PushOperation& op);

struct PushRequest {
#define OSTREL_ENTITY_MEMBERS push_request
#include "ostrel/core/entities/sync_exchange.def"
};
#define OSTREL_ENTITY_DESCRIPTION push_request, PushRequest, "PushRequest", core::record::Forms::Write
#include "ostrel/core/entities/sync_exchange.def"
json::Value to_json(const PushRequest& r);

struct PushResult {
#define OSTREL_ENTITY_MEMBERS push_result
#include "ostrel/core/entities/sync_exchange.def"
};
#define OSTREL_ENTITY_THEN .with_read_options(wire_fields::kRecord)
#define OSTREL_ENTITY_DESCRIPTION push_result, PushResult, "PushResult", core::record::Forms::Read
#include "ostrel/core/entities/sync_exchange.def"
json::ReadStatus from_json(const json::Value& v, PushResult& out);

struct PushResponse {
#define OSTREL_ENTITY_MEMBERS push_response
#include "ostrel/core/entities/sync_exchange.def"
};
#define OSTREL_ENTITY_THEN .with_read_options(wire_fields::kRecord)
#define OSTREL_ENTITY_DESCRIPTION push_response, PushResponse, "PushResponse", core::record::Forms::Read
#include "ostrel/core/entities/sync_exchange.def"
json::ReadStatus from_json(const json::Value& v, PushResponse& out);

// What a push requires of a decoded reply, checked in order: "push_invalid_response"
// (protocol other than 5, or a negative current cursor), "push_result_count_mismatch",
// "push_missing_operation_result" (the operation id sets differ); none when it is usable.
std::optional<std::string_view> push_response_problem(const PushRequest& request, const PushResponse& response);

// ---------------------------------------------------------------- changes and snapshots

struct RemoteChange {
#define OSTREL_ENTITY_MEMBERS remote_change
#include "ostrel/core/entities/sync_change.def"

  // The key of the change's entity in the given local workspace.
  core::domain::DomainEntityKey key(std::string_view workspace_id, core::domain::DomainEntityType type) const;

  friend bool operator==(const RemoteChange&, const RemoteChange&) = default;
};
#define OSTREL_ENTITY_THEN .with_read_options(wire_fields::kRecord)
#define OSTREL_ENTITY_DESCRIPTION remote_change, RemoteChange, "RemoteChange", core::record::Forms::Read
#include "ostrel/core/entities/sync_change.def"
json::ReadStatus from_json(const json::Value& v, RemoteChange& out);

struct ChangesPage {
#define OSTREL_ENTITY_MEMBERS changes_page
#include "ostrel/core/entities/sync_exchange.def"
};
#define OSTREL_ENTITY_THEN .with_read_options(wire_fields::kRecord)
#define OSTREL_ENTITY_DESCRIPTION changes_page, ChangesPage, "ChangesPage", core::record::Forms::Read
#include "ostrel/core/entities/sync_exchange.def"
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
#define OSTREL_ENTITY_MEMBERS snapshot_item
#include "ostrel/core/entities/sync_change.def"

  // The kind this build knows under entity_type, if any.
  std::optional<SyncEntityType> known_entity_type() const noexcept { return known_sync_entity_type(entity_type); }

  // The item as an upsert change, with no cursor and no operation id.
  RemoteChange as_change() const;

  friend bool operator==(const SnapshotItem&, const SnapshotItem&) = default;
};
#define OSTREL_ENTITY_THEN .with_read_options(wire_fields::kRecord)
#define OSTREL_ENTITY_DESCRIPTION snapshot_item, SnapshotItem, "SnapshotItem", core::record::Forms::Read
#include "ostrel/core/entities/sync_change.def"
json::ReadStatus from_json(const json::Value& v, SnapshotItem& out);

// The last page has no next page token.
struct SnapshotPage {
#define OSTREL_ENTITY_MEMBERS snapshot_page
#include "ostrel/core/entities/sync_exchange.def"
};
#define OSTREL_ENTITY_THEN .with_read_options(wire_fields::kRecord)
#define OSTREL_ENTITY_DESCRIPTION snapshot_page, SnapshotPage, "SnapshotPage", core::record::Forms::Read
#include "ostrel/core/entities/sync_exchange.def"
json::ReadStatus from_json(const json::Value& v, SnapshotPage& out);

// ---------------------------------------------------------------- server errors

// What the server says was there when a push met a newer server version.
struct SyncConflictDetails {
#define OSTREL_ENTITY_MEMBERS conflict_details
#include "ostrel/core/entities/sync_change.def"

  friend bool operator==(const SyncConflictDetails&, const SyncConflictDetails&) = default;
};
// The kind is core's type: its wire name is read by this component's reader.
#define OSTREL_ENTITY_THEN .with_read_options(wire_fields::kRecord)
#define OSTREL_ENTITY_DESCRIPTION \
  conflict_details, SyncConflictDetails, "SyncConflictDetails", core::record::Forms::Read
#include "ostrel/core/entities/sync_change.def"
json::ReadStatus from_json(const json::Value& v, SyncConflictDetails& out);

struct ApiErrorDetail {
#define OSTREL_ENTITY_MEMBERS error_detail
#include "ostrel/core/entities/sync_exchange.def"

  // details read as SyncConflictDetails; none when absent or unreadable.
  std::optional<SyncConflictDetails> conflict_details() const;
};
#define OSTREL_ENTITY_THEN .with_read_options(wire_fields::kRecord)
#define OSTREL_ENTITY_DESCRIPTION error_detail, ApiErrorDetail, "ApiErrorDetail", core::record::Forms::Read
#include "ostrel/core/entities/sync_exchange.def"
json::ReadStatus from_json(const json::Value& v, ApiErrorDetail& out);

struct ApiErrorEnvelope {
#define OSTREL_ENTITY_MEMBERS error_envelope
#include "ostrel/core/entities/sync_exchange.def"
};
#define OSTREL_ENTITY_THEN .with_read_options(wire_fields::kRecord)
#define OSTREL_ENTITY_DESCRIPTION error_envelope, ApiErrorEnvelope, "ApiErrorEnvelope", core::record::Forms::Read
#include "ostrel/core/entities/sync_exchange.def"
json::ReadStatus from_json(const json::Value& v, ApiErrorEnvelope& out);

// The envelope of a refused reply's body; none when the body is not one.
std::optional<ApiErrorEnvelope> read_api_error_envelope(std::string_view body);

// The failed operation a permanent server error names in its details.
struct PermanentOperationDetails {
#define OSTREL_ENTITY_MEMBERS operation_details
#include "ostrel/core/entities/sync_change.def"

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
#define OSTREL_ENTITY_MEMBERS discarded
#include "ostrel/core/entities/sync_change.def"

  static core::Result<DiscardedLocalRecord> from_row(const core::sqlite::Row& row);
  friend bool operator==(const DiscardedLocalRecord&, const DiscardedLocalRecord&) = default;
};
#define OSTREL_ENTITY_DESCRIPTION \
  discarded, DiscardedLocalRecord, "DiscardedLocalRecord", core::record::Forms::Write | core::record::Forms::Row
#include "ostrel/core/entities/sync_change.def"
json::Value to_json(const DiscardedLocalRecord& d);

// A resolution of a conflict that would be refused now, and the record that holds the unique
// name it needs (its kind, id and that name).
struct BlockedResolution {
#define OSTREL_ENTITY_MEMBERS blocked
#include "ostrel/core/entities/sync_change.def"

  friend bool operator==(const BlockedResolution&, const BlockedResolution&) = default;
};
#define OSTREL_ENTITY_DESCRIPTION blocked, BlockedResolution, "BlockedResolution", core::record::Forms::Write
#include "ostrel/core/entities/sync_change.def"
json::Value to_json(const BlockedResolution& b);

struct SyncConflictView {
#define OSTREL_ENTITY_MEMBERS conflict_view
#include "ostrel/core/entities/sync_change.def"
};
#define OSTREL_ENTITY_THEN .page_as("SyncConflict")
#define OSTREL_ENTITY_DESCRIPTION conflict_view, SyncConflictView, "SyncConflictView", core::record::Forms::Write
#include "ostrel/core/entities/sync_change.def"
json::Value to_json(const SyncConflictView& v);
json::Value to_json(const std::vector<SyncConflictView>& list);

}  // namespace ostrel::sync
