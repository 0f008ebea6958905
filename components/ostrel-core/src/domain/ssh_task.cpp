/*
 * Connects the SSH task records to JSON: snapshots are written by the record writer and then
 * sorted, while upserts are filled by the record reader.
 */
#include "ostrel/core/domain/ssh_task.hpp"

#include <utility>

namespace ostrel::core::domain {

using json::Value;

// In-memory values: every object in key order, a step's configuration nested as a value
// (never as text).
Value to_json(const SshTaskSnapshot& s) { return record::write_json(s).sorted(); }
Value to_json(const SshTaskStepSnapshot& s) { return record::write_json(s).sorted(); }

// Goes through `to_json` so that the member form has the same sorted keys as the free function.
Value SshTaskSnapshot::serialize() const { return to_json(*this); }
Value SshTaskStepSnapshot::serialize() const { return to_json(*this); }

json::ReadStatus from_json(const Value& v, ExternalSshTaskUpsert& out) { return record::read_json(v, out); }
json::ReadStatus from_json(const Value& v, ExternalSshTaskStepUpsert& out) { return record::read_json(v, out); }

// The parameter is this function's own value; a failed read comes back in the result.
json::ReadResult<ExternalSshTaskUpsert> ExternalSshTaskUpsert::deserialize(Value v) {
  return json::read_as<ExternalSshTaskUpsert>(v);
}
json::ReadResult<ExternalSshTaskStepUpsert> ExternalSshTaskStepUpsert::deserialize(Value v) {
  return json::read_as<ExternalSshTaskStepUpsert>(v);
}

}  // namespace ostrel::core::domain
