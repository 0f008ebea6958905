#include "ostrel/sync/wire.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "ostrel/core/text.hpp"
#include "wire_read.hpp"

namespace ostrel::sync {

using detail::kRecord;
using detail::read_free_value;
using json::Value;

json::ReadResult<Value> decode_json_body(std::string_view body) {
  json::ParseOptions options;
  options.max_depth = 127;
  options.keep_source_order = true;
  auto v = json::parse(body, options);
  if (!v) return std::unexpected(json::Error{v.error().to_string()});
  return std::move(*v);
}

std::string encode_wire(const Value& v) { return json::to_string(v); }

// ---------------------------------------------------------------- enumerations

namespace {

template <class E, std::size_t N>
json::ReadStatus read_wire_enum(const Value& v, std::string_view enum_name,
                                const std::array<std::string_view, N>& names, E& out) {
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, std::string("enum ") + std::string(enum_name)));
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == v.as_string()) {
      out = static_cast<E>(i);
      return {};
    }
  }
  return std::unexpected(
      json::unknown_variant(v.as_string(), std::vector<std::string_view>(names.begin(), names.end())));
}

constexpr std::array<std::string_view, 2> kOperations = {"upsert", "delete"};
constexpr std::array<std::string_view, 2> kPushStatuses = {"applied", "noOp"};

Value opt_text(const std::optional<std::string>& s) { return s ? Value(*s) : Value(nullptr); }
Value opt_value(const std::optional<Value>& v) { return v ? v->sorted() : Value(nullptr); }

}  // namespace

std::string_view sync_operation_text(SyncOperation op) noexcept { return kOperations[static_cast<std::size_t>(op)]; }

json::ReadStatus from_json(const Value& v, SyncOperation& out) {
  return read_wire_enum(v, "SyncOperation", kOperations, out);
}

json::ReadStatus from_json(const Value& v, PushResultStatus& out) {
  return read_wire_enum(v, "PushResultStatus", kPushStatuses, out);
}

json::ReadStatus from_json(const Value& v, SyncEntityType& out) {
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, "a string"));
  auto parsed = known_sync_entity_type(v.as_string());
  if (!parsed) return std::unexpected(json::Error{"unsupported sync entity type"});
  out = *parsed;
  return {};
}

// ---------------------------------------------------------------- protocol and workspaces

json::ReadStatus from_json(const Value& v, ProtocolDeclaration& out) {
  json::RecordReader r(v, "ProtocolDeclaration", {"supportedProtocolVersions", "features"}, kRecord);
  ProtocolDeclaration d;
  r.required("supportedProtocolVersions", d.supported_protocol_versions);
  r.defaulted("features", d.features);
  return detail::finish(r, d, out);
}

json::ReadStatus from_json(const Value& v, CloudWorkspace& out) {
  json::RecordReader r(v, "CloudWorkspace",
                       {"cloudWorkspaceId", "rootEntityId", "name", "currentCursor", "createdAt", "updatedAt"},
                       kRecord);
  CloudWorkspace w;
  r.required("cloudWorkspaceId", w.cloud_workspace_id);
  r.required("rootEntityId", w.root_entity_id);
  r.optional("name", w.name);
  r.required("currentCursor", w.current_cursor);
  r.required("createdAt", w.created_at);
  r.required("updatedAt", w.updated_at);
  return detail::finish(r, w, out);
}

Value to_json(const CloudWorkspace& w) {
  Value o = Value::ordered_object();
  o.insert("cloudWorkspaceId", w.cloud_workspace_id);
  o.insert("rootEntityId", w.root_entity_id);
  o.insert("name", opt_text(w.name));
  o.insert("currentCursor", w.current_cursor);
  o.insert("createdAt", w.created_at);
  o.insert("updatedAt", w.updated_at);
  return o;
}

Value to_json(const std::vector<CloudWorkspace>& list) {
  json::Array a;
  for (const auto& w : list) a.push_back(to_json(w));
  return Value(std::move(a));
}

json::ReadStatus from_json(const Value& v, WorkspaceListResponse& out) {
  json::RecordReader r(v, "WorkspaceListResponse", {"protocolVersion", "workspaces"}, kRecord);
  WorkspaceListResponse l;
  r.required("protocolVersion", l.protocol_version);
  r.required("workspaces", l.workspaces);
  return detail::finish(r, l, out);
}

Value to_json(const CreateCloudWorkspaceRequest& req) {
  Value o = Value::ordered_object();
  o.insert("protocolVersion", req.protocol_version);
  o.insert("rootEntityId", req.root_entity_id);
  return o;
}

// ---------------------------------------------------------------- push

Value to_json(const PushOperation& op) {
  Value o = Value::ordered_object();
  o.insert("operationId", op.operation_id);
  o.insert("entityType", as_str(op.entity_type));
  o.insert("entityId", op.entity_id);
  o.insert("parentEntityId", opt_text(op.parent_entity_id));
  o.insert("operation", sync_operation_text(op.operation));
  o.insert("baseVersion", op.base_version);
  o.insert("payloadSchemaVersion", op.payload_schema_version);
  o.insert("payload", opt_value(op.payload));
  return o;
}

Value to_json(const PushRequest& req) {
  Value o = Value::ordered_object();
  o.insert("protocolVersion", req.protocol_version);
  json::Array ops;
  ops.reserve(req.operations.size());
  for (const auto& op : req.operations) ops.push_back(to_json(op));
  o.insert("operations", Value(std::move(ops)));
  return o;
}

json::ReadStatus from_json(const Value& v, PushResult& out) {
  json::RecordReader r(v, "PushResult", {"operationId", "serverVersion", "cursor", "status"}, kRecord);
  PushResult p;
  r.required("operationId", p.operation_id);
  r.required("serverVersion", p.server_version);
  r.required("cursor", p.cursor);
  r.required("status", p.status);
  return detail::finish(r, p, out);
}

json::ReadStatus from_json(const Value& v, PushResponse& out) {
  json::RecordReader r(v, "PushResponse", {"protocolVersion", "currentCursor", "results"}, kRecord);
  PushResponse p;
  r.required("protocolVersion", p.protocol_version);
  r.required("currentCursor", p.current_cursor);
  r.required("results", p.results);
  return detail::finish(r, p, out);
}

std::optional<std::string_view> push_response_problem(const PushRequest& request, const PushResponse& response) {
  if (response.protocol_version != kProtocolVersion || response.current_cursor < 0) return "push_invalid_response";
  if (response.results.size() != request.operations.size()) return "push_result_count_mismatch";
  std::set<std::string_view> sent, answered;
  for (const auto& op : request.operations) sent.insert(op.operation_id);
  for (const auto& res : response.results) answered.insert(res.operation_id);
  if (sent != answered) return "push_missing_operation_result";
  return std::nullopt;
}

// ---------------------------------------------------------------- changes and snapshots

core::domain::DomainEntityKey RemoteChange::key(std::string_view workspace_id,
                                                core::domain::DomainEntityType type) const {
  auto k = core::domain::DomainEntityKey::make(type, workspace_id, entity_id);
  k.parent_entity_id = parent_entity_id;
  return k;
}

RemoteChange SnapshotItem::as_change() const {
  RemoteChange change;
  change.entity_type = entity_type;
  change.entity_id = entity_id;
  change.parent_entity_id = parent_entity_id;
  change.operation = SyncOperation::Upsert;
  change.server_version = server_version;
  change.payload_schema_version = payload_schema_version;
  change.payload = payload;
  return change;
}

json::ReadStatus from_json(const Value& v, RemoteChange& out) {
  json::RecordReader r(v, "RemoteChange",
                       {"cursor", "operationId", "entityType", "entityId", "parentEntityId", "operation",
                        "serverVersion", "payloadSchemaVersion", "payload", "deletedAt"},
                       kRecord);
  RemoteChange c;
  r.required("cursor", c.cursor);
  r.required("operationId", c.operation_id);
  r.required("entityType", c.entity_type);
  r.required("entityId", c.entity_id);
  r.optional("parentEntityId", c.parent_entity_id);
  r.required("operation", c.operation);
  r.required("serverVersion", c.server_version);
  r.required("payloadSchemaVersion", c.payload_schema_version);
  r.custom("payload", json::RecordReader::Presence::Optional,
           [&](const Value& p) { return read_free_value(p, c.payload); });
  r.optional("deletedAt", c.deleted_at);
  return detail::finish(r, c, out);
}

json::ReadStatus from_json(const Value& v, ChangesPage& out) {
  json::RecordReader r(v, "ChangesPage",
                       {"protocolVersion", "cloudWorkspaceId", "currentCursor", "nextCursor", "changes"}, kRecord);
  ChangesPage p;
  r.required("protocolVersion", p.protocol_version);
  r.required("cloudWorkspaceId", p.cloud_workspace_id);
  r.required("currentCursor", p.current_cursor);
  r.required("nextCursor", p.next_cursor);
  r.required("changes", p.changes);
  return detail::finish(r, p, out);
}

bool changes_contiguous(const std::vector<RemoteChange>& changes) noexcept {
  for (std::size_t i = 1; i < changes.size(); ++i) {
    std::int64_t prev = changes[i - 1].cursor;
    if (prev == std::numeric_limits<std::int64_t>::max() || changes[i].cursor != prev + 1) return false;
  }
  return true;
}

std::optional<std::string_view> changes_page_problem(const ChangesPage& page, std::int64_t after,
                                                     std::string_view expected_cloud_workspace_id,
                                                     std::optional<std::int64_t> expected_current_cursor) {
  if (page.protocol_version != kProtocolVersion) return "pull_invalid_protocol_version";
  if (page.cloud_workspace_id != expected_cloud_workspace_id) return "pull_workspace_mismatch";
  if (expected_current_cursor && page.current_cursor != *expected_current_cursor) return "pull_current_cursor_changed";
  if (after > page.current_cursor || page.next_cursor < after || page.next_cursor > page.current_cursor)
    return "pull_cursor_out_of_range";
  if (page.changes.empty()) {
    if (after != page.current_cursor || after != page.next_cursor) return "pull_cursor_gap";
    return std::nullopt;
  }
  if (after == std::numeric_limits<std::int64_t>::max() || page.changes.front().cursor != after + 1 ||
      page.changes.back().cursor != page.next_cursor || !changes_contiguous(page.changes))
    return "pull_cursor_gap";
  for (const auto& c : page.changes)
    if (c.cursor <= after || c.cursor > page.next_cursor) return "pull_cursor_gap";
  return std::nullopt;
}

json::ReadStatus from_json(const Value& v, SnapshotItem& out) {
  json::RecordReader r(v, "SnapshotItem",
                       {"entityType", "entityId", "parentEntityId", "serverVersion", "payloadSchemaVersion", "payload"},
                       kRecord);
  SnapshotItem s;
  r.required("entityType", s.entity_type);
  r.required("entityId", s.entity_id);
  r.optional("parentEntityId", s.parent_entity_id);
  r.required("serverVersion", s.server_version);
  r.required("payloadSchemaVersion", s.payload_schema_version);
  r.custom("payload", json::RecordReader::Presence::Required, [&](const Value& p) {
    s.payload = p.sorted();
    return json::ReadStatus{};
  });
  return detail::finish(r, s, out);
}

json::ReadStatus from_json(const Value& v, SnapshotPage& out) {
  json::RecordReader r(v, "SnapshotPage",
                       {"protocolVersion", "cloudWorkspaceId", "atCursor", "currentCursor", "items", "nextPageToken"},
                       kRecord);
  SnapshotPage p;
  r.required("protocolVersion", p.protocol_version);
  r.required("cloudWorkspaceId", p.cloud_workspace_id);
  r.required("atCursor", p.at_cursor);
  r.required("currentCursor", p.current_cursor);
  r.required("items", p.items);
  r.optional("nextPageToken", p.next_page_token);
  return detail::finish(r, p, out);
}

// ---------------------------------------------------------------- server errors

json::ReadStatus from_json(const Value& v, SyncConflictDetails& out) {
  json::RecordReader r(
      v, "SyncConflictDetails",
      {"entityType", "entityId", "parentEntityId", "serverVersion", "operation", "payloadSchemaVersion", "payload"},
      kRecord);
  SyncConflictDetails d;
  r.required("entityType", d.entity_type);
  r.required("entityId", d.entity_id);
  r.optional("parentEntityId", d.parent_entity_id);
  r.required("serverVersion", d.server_version);
  r.required("operation", d.operation);
  r.required("payloadSchemaVersion", d.payload_schema_version);
  r.custom("payload", json::RecordReader::Presence::Optional,
           [&](const Value& p) { return read_free_value(p, d.payload); });
  return detail::finish(r, d, out);
}

json::ReadStatus from_json(const Value& v, ApiErrorDetail& out) {
  json::RecordReader r(v, "ApiErrorDetail", {"code", "message", "requestId", "details"}, kRecord);
  ApiErrorDetail d;
  r.required("code", d.code);
  r.required("message", d.message);
  r.required("requestId", d.request_id);
  r.custom("details", json::RecordReader::Presence::Optional,
           [&](const Value& p) { return read_free_value(p, d.details); });
  return detail::finish(r, d, out);
}

json::ReadStatus from_json(const Value& v, ApiErrorEnvelope& out) {
  json::RecordReader r(v, "ApiErrorEnvelope", {"error"}, kRecord);
  ApiErrorEnvelope e;
  r.required("error", e.error);
  return detail::finish(r, e, out);
}

std::optional<SyncConflictDetails> ApiErrorDetail::conflict_details() const {
  if (!details) return std::nullopt;
  auto read = json::read_as<SyncConflictDetails>(*details);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::optional<ApiErrorEnvelope> read_api_error_envelope(std::string_view body) {
  auto e = decode_wire<ApiErrorEnvelope>(body);
  if (!e) return std::nullopt;
  return std::move(*e);
}

namespace {

const std::string* string_member(const Value& o, std::string_view key) {
  const Value* v = o.find(key);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

std::optional<std::string> non_blank(const Value& o, std::string_view key) {
  const std::string* s = string_member(o, key);
  if (s == nullptr || core::text::is_blank(*s)) return std::nullopt;
  return *s;
}

}  // namespace

std::optional<PermanentOperationDetails> find_permanent_operation_details(const Value& details) {
  if (!details.is_object()) return std::nullopt;
  const std::string* id = string_member(details, "operationId");
  if (id == nullptr) id = string_member(details, "failedOperationId");
  if (id != nullptr && !core::text::is_blank(*id)) {
    PermanentOperationDetails out;
    out.operation_id = *id;
    for (std::string_view key : {"errorCode", "code", "reasonCode"}) {
      if (const std::string* code = string_member(details, key)) {
        if (!core::text::is_blank(*code)) out.error_code = *code;
        break;
      }
    }
    if (const Value* index = details.find("operationIndex"); index != nullptr && index->is_number())
      out.operation_index = index->as_i64();
    out.entity_type = non_blank(details, "entityType");
    out.entity_id = non_blank(details, "entityId");
    return out;
  }
  for (std::string_view key : {"failedOperation", "operationError", "operationDetails", "operation"}) {
    if (const Value* nested = details.find(key)) {
      if (auto found = find_permanent_operation_details(*nested)) return found;
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- views

Value to_json(const DiscardedLocalRecord& d) {
  Value o = Value::ordered_object();
  o.insert("entityType", d.entity_type);
  o.insert("entityId", d.entity_id);
  o.insert("entityName", d.entity_name ? Value(*d.entity_name) : Value(nullptr));
  o.insert("neverSynced", d.never_synced);
  return o;
}

namespace {
Value discards_json(const std::vector<DiscardedLocalRecord>& list) {
  json::Array a;
  for (const auto& d : list) a.push_back(to_json(d));
  return Value(std::move(a));
}
}  // namespace

Value to_json(const SyncConflictView& v) {
  Value o = Value::ordered_object();
  o.insert("cloudWorkspaceId", v.cloud_workspace_id);
  o.insert("entityType", v.entity_type);
  o.insert("entityId", v.entity_id);
  o.insert("serverVersion", v.server_version);
  o.insert("operation", v.operation);
  o.insert("localPayload", opt_value(v.local_payload));
  o.insert("remotePayload", opt_value(v.remote_payload));
  o.insert("localSecretPresent", v.local_secret_present ? Value(*v.local_secret_present) : Value(nullptr));
  o.insert("useRemoteDiscards", discards_json(v.use_remote_discards));
  return o;
}

Value to_json(const std::vector<SyncConflictView>& list) {
  json::Array a;
  for (const auto& v : list) a.push_back(to_json(v));
  return Value(std::move(a));
}

}  // namespace ostrel::sync
