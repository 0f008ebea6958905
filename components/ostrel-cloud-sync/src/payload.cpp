/*
 * Supplies the field readers and writers that payload records need beyond the plain ones, the
 * canonical text of a payload, and the JSON walks of the nine payload types.
 */
#include "ostrel/sync/payload.hpp"

namespace ostrel::sync {

using json::RecordReader;
using json::Value;

namespace payload_fields {

// Items are gathered in a local list and `out` is replaced at the end, so a bad item leaves it as
// it was. An empty array gives an empty list.
json::ReadStatus read_key_values(const Value& v, std::vector<core::models::KeyValue>& out) {
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
  std::vector<core::models::KeyValue> items;
  for (const Value& item : v.as_array()) {
    RecordReader r(item, "KeyValue", {"key", "value", "enabled"}, kPayloadRecord);
    core::models::KeyValue kv;
    r.required("key", kv.key);
    r.required("value", kv.value);
    r.required("enabled", kv.enabled);
    // Field reads report nothing on their own here; a failure surfaces at finish, before the item
    // is added.
    if (auto s = r.finish(); !s) return s;
    items.push_back(std::move(kv));
  }
  out = std::move(items);
  return {};
}

json::ReadStatus read_connection_config(const Value& c, core::domain::ConnectionSnapshotConfig& out) {
  // Checked first so that a non-object is reported as a wrong type for this enum.
  if (!c.is_object()) return std::unexpected(json::invalid_type(c, "internally tagged enum ConnectionSnapshotConfig"));
  return core::domain::from_json(c, out);
}

json::ReadStatus read_sorted(const Value& v, Value& out) {
  out = v.sorted();
  return {};
}

Value write_sorted(const Value& v) { return v.sorted(); }

}  // namespace payload_fields

std::string canonical_text(const Value& payload) { return json::to_canonical_string(payload); }

std::string_view default_api_request_settings_json() noexcept { return R"({"timeoutMs":null})"; }

OSTREL_ENTITY_JSON_WALKS(
    (WorkspacePayload)(VariablePayload)(EnvironmentPayload)(ConnectionPayload)(ApiCollectionPayload))
OSTREL_ENTITY_JSON_WALKS((ApiFolderPayload)(ApiRequestPayload)(SshTaskPayload)(SshTaskStepPayload))

}  // namespace ostrel::sync
