#include "ostrel/sync/records.hpp"

namespace ostrel::sync {
namespace {

using json::Value;

Value opt_text(const std::optional<std::string>& s) { return s ? Value(*s) : Value(nullptr); }
Value opt_int(const std::optional<std::int64_t>& n) { return n ? Value(*n) : Value(nullptr); }

// Reads one column into a field; the first failure sticks and later reads are skipped.
class Fields {
 public:
  explicit Fields(const core::sqlite::Row& row) : row_(row) {}
  void text(const char* col, std::string& out) { take(row_.text(col), out); }
  void opt_text(const char* col, std::optional<std::string>& out) { take(row_.opt_text(col), out); }
  void i64(const char* col, std::int64_t& out) { take(row_.i64(col), out); }
  void opt_i64(const char* col, std::optional<std::int64_t>& out) { take(row_.opt_i64(col), out); }
  void boolean(const char* col, bool& out) { take(row_.boolean(col), out); }

  template <class T>
  core::Result<T> done(T&& record) {
    if (error_) return core::fail(std::move(*error_));
    return std::forward<T>(record);
  }

 private:
  template <class R, class T>
  void take(R&& r, T& out) {
    if (error_) return;
    if (!r)
      error_ = std::move(r).error();
    else
      out = std::move(*r);
  }
  const core::sqlite::Row& row_;
  std::optional<core::AppError> error_;
};

}  // namespace

core::Result<OutboxEntry> OutboxEntry::from_row(const core::sqlite::Row& row) {
  OutboxEntry e;
  Fields f(row);
  f.text("account_id", e.account_id);
  f.text("operation_id", e.operation_id);
  f.text("local_workspace_id", e.local_workspace_id);
  f.text("cloud_workspace_id", e.cloud_workspace_id);
  f.text("entity_type", e.entity_type);
  f.text("entity_id", e.entity_id);
  f.opt_text("parent_entity_id", e.parent_entity_id);
  f.text("operation", e.operation);
  f.i64("base_version", e.base_version);
  f.i64("payload_schema_version", e.payload_schema_version);
  f.opt_text("canonical_payload_json", e.canonical_payload_json);
  f.opt_text("deleted_at", e.deleted_at);
  f.i64("content_revision", e.content_revision);
  f.text("status", e.status);
  f.i64("attempt_count", e.attempt_count);
  f.opt_text("last_error", e.last_error);
  return f.done(std::move(e));
}

core::Result<DeadLetterView> DeadLetterView::from_row(const core::sqlite::Row& row) {
  DeadLetterView v;
  Fields f(row);
  f.text("operation_id", v.operation_id);
  f.text("entity_type", v.entity_type);
  f.text("entity_id", v.entity_id);
  f.opt_text("entity_name", v.entity_name);
  f.text("error_code", v.error_code);
  return f.done(std::move(v));
}

Value to_json(const DeadLetterView& v) {
  Value o = Value::ordered_object();
  o.insert("operationId", v.operation_id);
  o.insert("entityType", v.entity_type);
  o.insert("entityId", v.entity_id);
  o.insert("entityName", opt_text(v.entity_name));
  o.insert("errorCode", v.error_code);
  return o;
}

Value to_json(const std::vector<DeadLetterView>& list) {
  json::Array a;
  for (const auto& v : list) a.push_back(to_json(v));
  return Value(std::move(a));
}

core::Result<SyncBinding> SyncBinding::from_row(const core::sqlite::Row& row) {
  SyncBinding b;
  Fields f(row);
  f.text("account_id", b.account_id);
  f.text("local_workspace_id", b.local_workspace_id);
  f.text("cloud_workspace_id", b.cloud_workspace_id);
  f.i64("last_pulled_cursor", b.last_pulled_cursor);
  f.boolean("sync_enabled", b.sync_enabled);
  f.text("state", b.state);
  f.opt_i64("initial_cursor", b.initial_cursor);
  f.i64("initial_total", b.initial_total);
  f.i64("initial_confirmed", b.initial_confirmed);
  f.opt_text("initialization_checkpoint", b.initialization_checkpoint);
  f.i64("generation", b.generation);
  f.opt_text("last_success_at", b.last_success_at);
  f.opt_text("last_error", b.last_error);
  f.i64("consecutive_failure_count", b.consecutive_failure_count);
  return f.done(std::move(b));
}

Value to_json(const SyncBinding& b) {
  Value o = Value::ordered_object();
  o.insert("accountId", b.account_id);
  o.insert("localWorkspaceId", b.local_workspace_id);
  o.insert("cloudWorkspaceId", b.cloud_workspace_id);
  o.insert("lastPulledCursor", b.last_pulled_cursor);
  o.insert("syncEnabled", b.sync_enabled);
  o.insert("state", b.state);
  o.insert("initialCursor", opt_int(b.initial_cursor));
  o.insert("initialTotal", b.initial_total);
  o.insert("initialConfirmed", b.initial_confirmed);
  o.insert("initializationCheckpoint", opt_text(b.initialization_checkpoint));
  o.insert("generation", b.generation);
  o.insert("lastSuccessAt", opt_text(b.last_success_at));
  o.insert("lastError", opt_text(b.last_error));
  o.insert("consecutiveFailureCount", b.consecutive_failure_count);
  return o;
}

core::Result<SyncConflict> SyncConflict::from_row(const core::sqlite::Row& row) {
  SyncConflict c;
  Fields f(row);
  f.text("account_id", c.account_id);
  f.text("cloud_workspace_id", c.cloud_workspace_id);
  f.text("entity_type", c.entity_type);
  f.text("entity_id", c.entity_id);
  f.i64("server_version", c.server_version);
  f.opt_i64("conflict_payload_schema_version", c.conflict_payload_schema_version);
  f.opt_text("conflict_remote_payload_json", c.conflict_remote_payload_json);
  f.opt_text("conflict_remote_operation", c.conflict_remote_operation);
  f.opt_text("conflict_parent_entity_id", c.conflict_parent_entity_id);
  f.opt_text("conflict_deleted_at", c.conflict_deleted_at);
  f.opt_text("conflict_operation_id", c.conflict_operation_id);
  return f.done(std::move(c));
}

core::Result<RemoteEntityRecord> RemoteEntityRecord::from_row(const core::sqlite::Row& row) {
  RemoteEntityRecord r;
  Fields f(row);
  f.text("account_id", r.account_id);
  f.text("cloud_workspace_id", r.cloud_workspace_id);
  f.text("entity_type", r.entity_type);
  f.text("entity_id", r.entity_id);
  f.opt_text("parent_entity_id", r.parent_entity_id);
  f.i64("server_version", r.server_version);
  f.i64("payload_schema_version", r.payload_schema_version);
  f.text("operation", r.operation);
  f.opt_text("canonical_payload_json", r.canonical_payload_json);
  f.opt_text("deleted_at", r.deleted_at);
  f.opt_text("operation_id", r.operation_id);
  f.text("compatibility_state", r.compatibility_state);
  return f.done(std::move(r));
}

SyncResult<RemoteChange> RemoteEntityRecord::as_change(std::int64_t cursor) const {
  RemoteChange c;
  c.cursor = cursor;
  c.operation_id = operation_id.value_or("snapshot-remote-record");
  c.entity_type = entity_type;
  c.entity_id = entity_id;
  c.parent_entity_id = parent_entity_id;
  if (operation == "upsert")
    c.operation = SyncOperation::Upsert;
  else if (operation == "delete")
    c.operation = SyncOperation::Delete;
  else
    return sync_fail(SyncError::InvalidData);
  c.server_version = server_version;
  c.payload_schema_version = payload_schema_version;
  if (canonical_payload_json) {
    auto parsed = json::parse(*canonical_payload_json);
    if (!parsed) return sync_fail(SyncError::InvalidData);
    c.payload = std::move(*parsed);
  }
  c.deleted_at = deleted_at;
  return c;
}

core::Result<SyncDiagnosticEvent> SyncDiagnosticEvent::from_row(const core::sqlite::Row& row) {
  SyncDiagnosticEvent e;
  Fields f(row);
  f.opt_text("source", e.source);
  f.text("category", e.category);
  f.text("error_code", e.error_code);
  f.opt_text("request_id", e.request_id);
  f.opt_i64("http_status", e.http_status);
  f.opt_text("phase", e.phase);
  f.opt_text("operation_id", e.operation_id);
  f.opt_i64("operation_index", e.operation_index);
  f.opt_text("entity_type", e.entity_type);
  f.opt_text("entity_id", e.entity_id);
  f.text("occurred_at", e.occurred_at);
  return f.done(std::move(e));
}

Value to_json(const SyncDiagnosticEvent& e) {
  Value o = Value::ordered_object();
  o.insert("source", opt_text(e.source));
  o.insert("category", e.category);
  o.insert("errorCode", e.error_code);
  o.insert("requestId", opt_text(e.request_id));
  o.insert("httpStatus", opt_int(e.http_status));
  o.insert("phase", opt_text(e.phase));
  o.insert("operationId", opt_text(e.operation_id));
  o.insert("operationIndex", opt_int(e.operation_index));
  o.insert("entityType", opt_text(e.entity_type));
  o.insert("entityId", opt_text(e.entity_id));
  o.insert("occurredAt", e.occurred_at);
  return o;
}

Value to_json(const std::vector<SyncDiagnosticEvent>& list) {
  json::Array a;
  for (const auto& e : list) a.push_back(to_json(e));
  return Value(std::move(a));
}

}  // namespace ostrel::sync
