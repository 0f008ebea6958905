#include "ostrel/sync/views.hpp"

namespace ostrel::sync {
namespace {

using json::Value;

Value opt_text(const std::optional<std::string>& s) { return s ? Value(*s) : Value(nullptr); }

}  // namespace

Value to_json(const HeldRemoteEntity& h) {
  Value o = Value::ordered_object();
  o.insert("entityType", h.entity_type);
  o.insert("entityId", h.entity_id);
  o.insert("reason", h.reason);
  return o;
}

namespace {
Value held_json(const std::vector<HeldRemoteEntity>& list) {
  Value a = Value::array();
  for (const auto& h : list) a.push_back(to_json(h));
  return a;
}
}  // namespace

Value to_json(const SyncStatus& s) {
  Value o = Value::ordered_object();
  o.insert("binding", s.binding ? to_json(*s.binding) : Value(nullptr));
  o.insert("pendingCount", s.pending_count);
  o.insert("uncertainCount", s.uncertain_count);
  o.insert("inFlightCount", s.in_flight_count);
  o.insert("deadCount", s.dead_count);
  o.insert("deadLetters", to_json(s.dead_letters));
  o.insert("conflictCount", s.conflict_count);
  o.insert("running", s.running);
  o.insert("heldEntities", held_json(s.held_entities));
  return o;
}

Value to_json(const SyncDiagnostics& d) {
  Value o = Value::ordered_object();
  o.insert("localWorkspaceId", d.local_workspace_id);
  o.insert("remoteWorkspaceId", d.remote_workspace_id);
  o.insert("lastPushAt", opt_text(d.last_push_at));
  o.insert("lastPullAt", opt_text(d.last_pull_at));
  o.insert("pendingOutboxCount", d.pending_outbox_count);
  o.insert("deadOutboxCount", d.dead_outbox_count);
  o.insert("deadLetters", to_json(d.dead_letters));
  o.insert("pullCursor", d.pull_cursor);
  o.insert("lastErrorCode", opt_text(d.last_error_code));
  o.insert("consecutiveFailureCount", d.consecutive_failure_count);
  o.insert("nextRetryAt", opt_text(d.next_retry_at));
  o.insert("lastServerErrorCode", opt_text(d.last_server_error_code));
  o.insert("lastServerRequestId", opt_text(d.last_server_request_id));
  o.insert("lastHttpStatus", d.last_http_status ? Value(*d.last_http_status) : Value(nullptr));
  o.insert("lastSyncPhase", opt_text(d.last_sync_phase));
  o.insert("recentEvents", to_json(d.recent_events));
  o.insert("heldEntities", held_json(d.held_entities));
  return o;
}

std::string diagnostics_body(const std::optional<SyncDiagnostics>& d) {
  return d ? json::to_string(to_json(*d)) : std::string("null");
}

json::ReadStatus read_download_decision(const Value& v, DownloadDecision& out) {
  return json::read_enum<DownloadDecision>(
      v, "DownloadDecision",
      {{DownloadDecision::Cancel, "cancel"}, {DownloadDecision::DownloadToNewWorkspace, "downloadToNewWorkspace"}},
      out);
}

json::ReadStatus read_entity_type_argument(const Value& v, SyncEntityType& out) { return from_json(v, out); }

}  // namespace ostrel::sync
