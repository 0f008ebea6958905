/*
 * Converts between the JSON of the sync protocol and its C++ records, and checks replies for
 * faults that a well-formed record can still have. Most records go through the generic record
 * reader and writer, while enumerations and free-form values have their own functions in
 * wire_fields and above it. Reading a record checks its form alone, so push_response_problem() and
 * changes_page_problem() are there to compare a reply with the request it answers. The error
 * readers at the end supply what the transport needs to classify a refusal.
 */
#include "ostrel/sync/wire.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "ostrel/core/record_row.hpp"
#include "ostrel/core/text.hpp"
#include "write_list.hpp"

namespace ostrel::sync {

using json::Value;

// Nesting is limited to 127 levels, which also bounds functions that walk the value by recursion.
// Objects keep the member order of the text, so a reader that needs key order has to call sorted()
// itself.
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

// The position in names is taken as the enumerator's number, so the table must list the spellings
// in the enumerators' order, starting from 0. With kOperations, "delete" is found at index 1 and
// becomes the enumerator with value 1. On a failure out is left unchanged.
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

}  // namespace

// The reverse of read_wire_enum(), using the same table. The index is not range-checked, so a new
// enumerator needs its entry in kOperations as well.
std::string_view sync_operation_text(SyncOperation op) noexcept { return kOperations[static_cast<std::size_t>(op)]; }

json::ReadStatus from_json(const Value& v, SyncOperation& out) {
  return read_wire_enum(v, "SyncOperation", kOperations, out);
}

json::ReadStatus from_json(const Value& v, PushResultStatus& out) {
  return read_wire_enum(v, "PushResultStatus", kPushStatuses, out);
}

// An entity type that this build does not know is an error and not a skipped value, so the read of
// this field fails.
json::ReadStatus from_json(const Value& v, SyncEntityType& out) {
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, "a string"));
  auto parsed = known_sync_entity_type(v.as_string());
  if (!parsed) return std::unexpected(json::Error{"unsupported sync entity type"});
  out = *parsed;
  return {};
}

// ---------------------------------------------------------------- fields of their own form

namespace wire_fields {

// A JSON null and an absent value become the same thing here, and write_sorted() writes both as
// null. Objects are stored in sorted form, so the order in which the server sent the members does
// not matter later.
json::ReadStatus read_free_value(const Value& v, std::optional<Value>& out) {
  if (v.is_null())
    out.reset();
  else
    out = v.sorted();
  return {};
}

// Unlike read_free_value(), this keeps a null as a value of its own.
json::ReadStatus read_sorted(const Value& v, Value& out) {
  out = v.sorted();
  return {};
}

Value write_sorted(const std::optional<Value>& v) { return v ? v->sorted() : Value(nullptr); }

// Puts "name", or "key" when there is no "name", ahead of the other members, which follow in key
// order: {"b":1,"name":"x","a":2} is written as name, a, b. The transport's name_first_entity()
// depends on this place to name an entity from a reply that was cut short. A payload that is
// absent or not an object is written as write_sorted() does.
Value write_payload(const std::optional<Value>& v) {
  if (!v || !v->is_object()) return write_sorted(v);
  Value out = Value::ordered_object();
  for (std::string_view key : {"name", "key"}) {
    if (const Value* member = v->find(key)) {
      out.insert(std::string(key), member->sorted());
      // Only one member is moved to the front. If the payload has both, "key" stays among the
      // rest.
      break;
    }
  }
  // The payload's own members are in key order; each is copied once, as the sorted copy was.
  std::vector<const json::Member*> rest;
  for (const auto& member : v->as_object())
    if (!out.as_object().contains(member.key)) rest.push_back(&member);
  std::sort(rest.begin(), rest.end(), [](const json::Member* a, const json::Member* b) {
    return std::string_view(a->key) < std::string_view(b->key);
  });
  for (const json::Member* member : rest)
    out.insert(std::string(std::string_view(member->key)), member->value.sorted());
  return out;
}
Value write_entity_type(const SyncEntityType& type) { return Value(as_str(type)); }
Value write_operation(const SyncOperation& op) { return Value(sync_operation_text(op)); }

}  // namespace wire_fields

// ---------------------------------------------------------------- protocol and workspaces

json::ReadStatus from_json(const Value& v, ProtocolDeclaration& out) { return core::record::read_json(v, out); }

json::ReadStatus from_json(const Value& v, CloudWorkspace& out) { return core::record::read_json(v, out); }

Value to_json(const CloudWorkspace& w) { return core::record::write_json(w); }

Value to_json(const std::vector<CloudWorkspace>& list) { return detail::write_list(list); }

json::ReadStatus from_json(const Value& v, WorkspaceListResponse& out) { return core::record::read_json(v, out); }

Value to_json(const CreateCloudWorkspaceRequest& req) { return core::record::write_json(req); }

// ---------------------------------------------------------------- push

Value to_json(const PushOperation& op) { return core::record::write_json(op); }

Value to_json(const PushRequest& req) { return core::record::write_json(req); }

json::ReadStatus from_json(const Value& v, PushResult& out) { return core::record::read_json(v, out); }

json::ReadStatus from_json(const Value& v, PushResponse& out) { return core::record::read_json(v, out); }

// Gives the code of the first fault found, or none when the response answers the request. Results
// may come in any order because the ids are compared as sets.
std::optional<std::string_view> push_response_problem(const PushRequest& request, const PushResponse& response) {
  if (response.protocol_version != kProtocolVersion || response.current_cursor < 0) return "push_invalid_response";
  // The set comparison alone would miss a repeated result: for operations a and b, the answer a,
  // b, b gives the same set and is caught by its count of 3. The answer a, a has the right count
  // and is caught by the sets.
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
  // The caller supplies the workspace id and the type, as the key is made for the caller's
  // workspace. The parent is set separately because make() is not given it.
  auto k = core::domain::DomainEntityKey::make(type, workspace_id, entity_id);
  k.parent_entity_id = parent_entity_id;
  return k;
}

// Lets a snapshot item be handled like a change. A snapshot lists what exists, so the operation is
// an upsert. The cursor is not set here, so the result is not suited to the cursor checks below.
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

json::ReadStatus from_json(const Value& v, RemoteChange& out) { return core::record::read_json(v, out); }

json::ReadStatus from_json(const Value& v, ChangesPage& out) { return core::record::read_json(v, out); }

// True when each cursor is one more than the cursor before it: 5, 6, 7 passes, while 5, 7 and 5, 5
// do not. A list with no change or just one passes.
bool changes_contiguous(const std::vector<RemoteChange>& changes) noexcept {
  for (std::size_t i = 1; i < changes.size(); ++i) {
    // The largest value is ruled out before 1 is added, since signed overflow is undefined.
    std::int64_t prev = changes[i - 1].cursor;
    if (prev == std::numeric_limits<std::int64_t>::max() || changes[i].cursor != prev + 1) return false;
  }
  return true;
}

// Checks that a page continues exactly where the last one ended. With after at 10, the changes 11,
// 12, 13 with a next cursor of 13 and a current cursor of 20 pass; starting at 12 would be a gap.
// The first fault found decides the code that is returned.
std::optional<std::string_view> changes_page_problem(const ChangesPage& page, std::int64_t after,
                                                     std::string_view expected_cloud_workspace_id,
                                                     std::optional<std::int64_t> expected_current_cursor) {
  if (page.protocol_version != kProtocolVersion) return "pull_invalid_protocol_version";
  if (page.cloud_workspace_id != expected_cloud_workspace_id) return "pull_workspace_mismatch";
  // Applies when the caller passes a cursor seen earlier, which holds several pages to the same
  // end point.
  if (expected_current_cursor && page.current_cursor != *expected_current_cursor) return "pull_current_cursor_changed";
  if (after > page.current_cursor || page.next_cursor < after || page.next_cursor > page.current_cursor)
    return "pull_cursor_out_of_range";
  if (page.changes.empty()) {
    // An empty page is accepted only when there is nothing left to fetch. With after at 10 and a
    // current cursor of 12, an empty page would hide two changes.
    if (after != page.current_cursor || after != page.next_cursor) return "pull_cursor_gap";
    return std::nullopt;
  }
  // The test for the largest value comes first so that after + 1 is not computed when it would
  // overflow.
  if (after == std::numeric_limits<std::int64_t>::max() || page.changes.front().cursor != after + 1 ||
      page.changes.back().cursor != page.next_cursor || !changes_contiguous(page.changes))
    return "pull_cursor_gap";
  for (const auto& c : page.changes)
    if (c.cursor <= after || c.cursor > page.next_cursor) return "pull_cursor_gap";
  return std::nullopt;
}

json::ReadStatus from_json(const Value& v, SnapshotItem& out) { return core::record::read_json(v, out); }

json::ReadStatus from_json(const Value& v, SnapshotPage& out) { return core::record::read_json(v, out); }

// ---------------------------------------------------------------- server errors

json::ReadStatus from_json(const Value& v, SyncConflictDetails& out) { return core::record::read_json(v, out); }

json::ReadStatus from_json(const Value& v, ApiErrorDetail& out) { return core::record::read_json(v, out); }

json::ReadStatus from_json(const Value& v, ApiErrorEnvelope& out) { return core::record::read_json(v, out); }

// Absent details and details of another form both give none; the transport then treats the
// reported conflict as an invalid response.
std::optional<SyncConflictDetails> ApiErrorDetail::conflict_details() const {
  if (!details) return std::nullopt;
  auto read = json::read_as<SyncConflictDetails>(*details);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// The reason for a failed read is dropped, because an error body need not be JSON at all, and the
// caller then classifies by the status alone.
std::optional<ApiErrorEnvelope> read_api_error_envelope(std::string_view body) {
  auto e = decode_wire<ApiErrorEnvelope>(body);
  if (!e) return std::nullopt;
  return std::move(*e);
}

namespace {

// The pointer leads into o and is valid only while o lives unchanged. A missing member and one
// that is not a string both give null.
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

// Looks for the operation that an error is about, first in the object itself and then in its
// nested members. What makes an object count is an operation id that is not blank; without one,
// its other members are ignored. For {"operation":{"operationId":"op1","code":"x"}} the outer
// object has no id, so the nested one gives op1 and x.
std::optional<PermanentOperationDetails> find_permanent_operation_details(const Value& details) {
  if (!details.is_object()) return std::nullopt;
  const std::string* id = string_member(details, "operationId");
  // Tried when "operationId" is missing or not a string; a blank "operationId" does not lead here.
  if (id == nullptr) id = string_member(details, "failedOperationId");
  if (id != nullptr && !core::text::is_blank(*id)) {
    PermanentOperationDetails out;
    out.operation_id = *id;
    for (std::string_view key : {"errorCode", "code", "reasonCode"}) {
      if (const std::string* code = string_member(details, key)) {
        if (!core::text::is_blank(*code)) out.error_code = *code;
        // The first of the three keys that holds a string settles the matter, even when it is
        // blank; then error_code stays empty and the transport uses the general code.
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
      // A nested member without a usable id does not end the search; the next key is tried.
      if (auto found = find_permanent_operation_details(*nested)) return found;
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- views

core::Result<DiscardedLocalRecord> DiscardedLocalRecord::from_row(const core::sqlite::Row& row) {
  return core::record::read_row<DiscardedLocalRecord>(row);
}

Value to_json(const DiscardedLocalRecord& d) { return core::record::write_json(d); }

Value to_json(const BlockedResolution& b) { return core::record::write_json(b); }

Value to_json(const SyncConflictView& v) { return core::record::write_json(v); }

Value to_json(const std::vector<SyncConflictView>& list) { return detail::write_list(list); }

}  // namespace ostrel::sync
