/*
 * Converts workspace, environment and variable records between their C++ form and JSON. Snapshots
 * are written through the record writer and sorted by key, and upserts are filled by the record
 * reader. The two variable values are handled apart as tagged enums: a constant table for each
 * drives both its writer and its reader, so the two directions share tags and keys. The static and
 * member functions are thin entries to these conversions.
 */
#include "ostrel/core/domain/workspace.hpp"

#include <utility>

#include "domain/values.hpp"
#include "ostrel/core/json_tagged.hpp"

namespace ostrel::core::domain {
namespace {

using json::Value;

// Entries must stand in the order of the `Kind` enumerators, since the writer indexes this table
// by kind and the reader casts the index back. The flag says whether the variant carries text; a
// redacted secret is written as {"kind":"secretRedacted"} alone.
constexpr json::tagged::AdjacentVariant kSnapshotValueVariants[] = {
    {"plain", "Plain", true},
    {"secretRedacted", "SecretRedacted", false},
};
constexpr json::tagged::AdjacentlyTagged kSnapshotValueEnum{"SnapshotVariableValue", "kind", "value",
                                                            kSnapshotValueVariants};

// The same order rule holds here. Only "set" carries text, as in {"operation":"set","value":"x"};
// the other two consist of the operation alone.
constexpr json::tagged::AdjacentVariant kExternalValueVariants[] = {
    {"set", "Set", true},
    {"preserveLocal", "PreserveLocal", false},
    {"clear", "Clear", false},
};
constexpr json::tagged::AdjacentlyTagged kExternalValueEnum{"ExternalVariableValue", "operation", "value",
                                                            kExternalValueVariants};

// The two variable values are written and read alike, each with its own tags: the kind's
// tag and, for a kind with content, the text.
template <class V>
Value write_tagged_text(const V& v, const json::tagged::AdjacentlyTagged& spec) {
  // The kind is used as an unchecked index, so it must be one of the enumerators the table covers.
  const json::tagged::AdjacentVariant& variant = spec.variants[static_cast<std::size_t>(v.kind)];
  Value out = Value::object();
  out.insert(std::string(spec.tag_key), Value(variant.wire));
  // For a kind without content, any text still held in `v.value` stays out of the JSON.
  if (variant.has_content) out.insert(std::string(spec.content_key), Value(v.value));
  return out;
}

template <class V>
json::ReadStatus read_tagged_text(const Value& v, const json::tagged::AdjacentlyTagged& spec, V& out) {
  // The text is collected in a local and `out` is assigned only after the whole read succeeds. A
  // duplicate key found after the content therefore leaves `out` as it was.
  std::string text;
  // The callback ignores the variant index, because in both tables the only content is a text. It
  // isn't called for variants without content.
  auto index = json::tagged::read_adjacently_tagged(
      v, spec, [&](std::size_t, const Value& content) { return json::read(content, text); });
  if (!index) return std::unexpected(std::move(index.error()));
  // The index is a table position, which equals the enumerator's value by the order rule of the
  // tables.
  out.kind = static_cast<typename V::Kind>(*index);
  // For a variant without content the local is still empty, so an older text in `out` is cleared.
  out.value = std::move(text);
  return {};
}

template <class T>
json::ReadResult<T> read_record(const Value& v) {
  return json::read_as<T>(v);
}

}  // namespace

// ------------------------------------------------------------------ variable values

Value to_json(const SnapshotVariableValue& v) { return write_tagged_text(v, kSnapshotValueEnum); }
Value to_json(const ExternalVariableValue& v) { return write_tagged_text(v, kExternalValueEnum); }

// Chooses the table that belongs to the type; the shared template does the rest.
json::ReadStatus from_json(const Value& v, SnapshotVariableValue& out) {
  return read_tagged_text(v, kSnapshotValueEnum, out);
}
json::ReadStatus from_json(const Value& v, ExternalVariableValue& out) {
  return read_tagged_text(v, kExternalValueEnum, out);
}

Value SnapshotVariableValue::serialize() const { return to_json(*this); }
json::ReadResult<SnapshotVariableValue> SnapshotVariableValue::deserialize(const Value& v) {
  return read_record<SnapshotVariableValue>(v);
}
// Parses the text with its key order kept, so {"kind":"plain","kind":"plain","value":"x"} is
// refused as a duplicate. A value parsed without that order holds `kind` once, and the repeat
// would go unseen.
json::ReadResult<SnapshotVariableValue> SnapshotVariableValue::deserialize_text(std::string_view text) {
  auto parsed = json::tagged::parse_for_record(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return read_record<SnapshotVariableValue>(*parsed);
}

Value ExternalVariableValue::serialize() const { return to_json(*this); }
json::ReadResult<ExternalVariableValue> ExternalVariableValue::deserialize(const Value& v) {
  return read_record<ExternalVariableValue>(v);
}

// ------------------------------------------------------------------ snapshots

// In-memory values: every object in key order.
Value to_json(const WorkspaceSnapshot& s) { return record::write_json(s).sorted(); }
Value to_json(const WorkspaceVariableSnapshot& s) { return record::write_json(s).sorted(); }
Value to_json(const WorkspaceEnvironmentSnapshot& s) { return record::write_json(s).sorted(); }
Value to_json(const WorkspaceEnvironmentVariableSnapshot& s) { return record::write_json(s).sorted(); }

// The member forms delegate to `to_json`, so both ways of writing give sorted keys.
Value WorkspaceSnapshot::serialize() const { return to_json(*this); }
Value WorkspaceVariableSnapshot::serialize() const { return to_json(*this); }
Value WorkspaceEnvironmentSnapshot::serialize() const { return to_json(*this); }
Value WorkspaceEnvironmentVariableSnapshot::serialize() const { return to_json(*this); }

// ------------------------------------------------------------------ upserts

json::ReadStatus from_json(const Value& v, ExternalWorkspaceUpsert& out) { return record::read_json(v, out); }
json::ReadStatus from_json(const Value& v, ExternalWorkspaceVariableUpsert& out) { return record::read_json(v, out); }
json::ReadStatus from_json(const Value& v, ExternalWorkspaceEnvironmentUpsert& out) {
  return record::read_json(v, out);
}
json::ReadStatus from_json(const Value& v, ExternalWorkspaceEnvironmentVariableUpsert& out) {
  return record::read_json(v, out);
}

// Each upsert's `deserialize` owns its parameter and returns either a record or the read error.
json::ReadResult<ExternalWorkspaceUpsert> ExternalWorkspaceUpsert::deserialize(Value v) {
  return read_record<ExternalWorkspaceUpsert>(v);
}
json::ReadResult<ExternalWorkspaceVariableUpsert> ExternalWorkspaceVariableUpsert::deserialize(Value v) {
  return read_record<ExternalWorkspaceVariableUpsert>(v);
}
json::ReadResult<ExternalWorkspaceEnvironmentUpsert> ExternalWorkspaceEnvironmentUpsert::deserialize(Value v) {
  return read_record<ExternalWorkspaceEnvironmentUpsert>(v);
}
json::ReadResult<ExternalWorkspaceEnvironmentVariableUpsert> ExternalWorkspaceEnvironmentVariableUpsert::deserialize(
    Value v) {
  return read_record<ExternalWorkspaceEnvironmentVariableUpsert>(v);
}

}  // namespace ostrel::core::domain
