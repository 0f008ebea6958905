/*
 * Turns database rows into the sync record types, writes some of them as JSON, and converts a
 * retained remote entity back into a change. The row and JSON functions hand over to shared record
 * helpers, so only as_change has rules of its own.
 */
#include "ostrel/sync/records.hpp"

#include "ostrel/core/record_row.hpp"
#include "write_list.hpp"

namespace ostrel::sync {

using json::Value;

core::Result<OutboxEntry> OutboxEntry::from_row(const core::sqlite::Row& row) {
  return core::record::read_row<OutboxEntry>(row);
}

core::Result<DeadLetterView> DeadLetterView::from_row(const core::sqlite::Row& row) {
  return core::record::read_row<DeadLetterView>(row);
}
Value to_json(const DeadLetterView& v) { return core::record::write_json(v); }
Value to_json(const std::vector<DeadLetterView>& list) { return detail::write_list(list); }

core::Result<SyncBinding> SyncBinding::from_row(const core::sqlite::Row& row) {
  return core::record::read_row<SyncBinding>(row);
}
Value to_json(const SyncBinding& b) { return core::record::write_json(b); }

core::Result<SyncConflict> SyncConflict::from_row(const core::sqlite::Row& row) {
  return core::record::read_row<SyncConflict>(row);
}

core::Result<RemoteEntityRecord> RemoteEntityRecord::from_row(const core::sqlite::Row& row) {
  return core::record::read_row<RemoteEntityRecord>(row);
}

SyncResult<RemoteChange> RemoteEntityRecord::as_change(std::int64_t cursor) const {
  RemoteChange c;
  c.cursor = cursor;
  // A record without an operation id gets this fixed one, so it does not identify a single
  // operation.
  c.operation_id = operation_id.value_or("snapshot-remote-record");
  c.entity_type = entity_type;
  c.entity_id = entity_id;
  c.parent_entity_id = parent_entity_id;
  // The stored text must be exactly one of the two names; anything else fails the conversion
  // instead of falling back to an upsert.
  if (operation == "upsert")
    c.operation = SyncOperation::Upsert;
  else if (operation == "delete")
    c.operation = SyncOperation::Delete;
  else
    return sync_fail(SyncError::InvalidData);
  c.server_version = server_version;
  c.payload_schema_version = payload_schema_version;
  // A record without payload text leaves the change's payload as constructed, while text that is
  // present but does not parse is an error.
  if (canonical_payload_json) {
    auto parsed = json::parse(*canonical_payload_json);
    if (!parsed) return sync_fail(SyncError::InvalidData);
    c.payload = std::move(*parsed);
  }
  c.deleted_at = deleted_at;
  return c;
}

core::Result<SyncDiagnosticEvent> SyncDiagnosticEvent::from_row(const core::sqlite::Row& row) {
  return core::record::read_row<SyncDiagnosticEvent>(row);
}
Value to_json(const SyncDiagnosticEvent& e) { return core::record::write_json(e); }
Value to_json(const std::vector<SyncDiagnosticEvent>& list) { return detail::write_list(list); }

}  // namespace ostrel::sync
