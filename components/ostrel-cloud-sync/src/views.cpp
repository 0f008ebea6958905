/*
 * Writes sync status, notices and diagnostics as JSON through the shared record writer, and reads
 * two arguments back from JSON.
 */
#include "ostrel/sync/views.hpp"

namespace ostrel::sync {
using json::Value;

Value to_json(const HeldRemoteEntity& h) { return core::record::write_json(h); }
Value to_json(const SyncSecretNotice& n) { return core::record::write_json(n); }
Value to_json(const SyncStatus& s) { return core::record::write_json(s); }
Value to_json(const SyncDiagnostics& d) { return core::record::write_json(d); }

// Absent diagnostics give the text null, so the result is a JSON document in both cases.
std::string diagnostics_body(const std::optional<SyncDiagnostics>& d) {
  return d ? json::to_string(to_json(*d)) : std::string("null");
}

// The two accepted spellings are part of the interface with the caller; renaming an enumerator
// does not change them.
json::ReadStatus read_download_decision(const Value& v, DownloadDecision& out) {
  return json::read_enum<DownloadDecision>(
      v, "DownloadDecision",
      {{DownloadDecision::Cancel, "cancel"}, {DownloadDecision::DownloadToNewWorkspace, "downloadToNewWorkspace"}},
      out);
}

json::ReadStatus read_entity_type_argument(const Value& v, SyncEntityType& out) { return from_json(v, out); }

}  // namespace ostrel::sync
