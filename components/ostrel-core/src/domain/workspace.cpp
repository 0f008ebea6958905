#include "ostrel/core/domain/workspace.hpp"

#include <utility>

#include "domain/values.hpp"
#include "ostrel/core/json_tagged.hpp"

namespace ostrel::core::domain {
namespace {

using json::Value;

constexpr json::tagged::AdjacentVariant kSnapshotValueVariants[] = {
    {"plain", "Plain", true},
    {"secretRedacted", "SecretRedacted", false},
};
constexpr json::tagged::AdjacentlyTagged kSnapshotValueEnum{"SnapshotVariableValue", "kind", "value",
                                                            kSnapshotValueVariants};

constexpr json::tagged::AdjacentVariant kExternalValueVariants[] = {
    {"set", "Set", true},
    {"preserveLocal", "PreserveLocal", false},
    {"clear", "Clear", false},
};
constexpr json::tagged::AdjacentlyTagged kExternalValueEnum{"ExternalVariableValue", "operation", "value",
                                                            kExternalValueVariants};

template <class T>
json::ReadResult<T> read_record(const Value& v) {
  return json::read_as<T>(v);
}

}  // namespace

// ------------------------------------------------------------------ variable values

Value to_json(const SnapshotVariableValue& v) {
  Value out = Value::object();
  out.insert("kind", Value(kSnapshotValueVariants[static_cast<std::size_t>(v.kind)].wire));
  if (v.kind == SnapshotVariableValue::Kind::Plain) out.insert("value", Value(v.value));
  return out;
}

Value to_json(const ExternalVariableValue& v) {
  Value out = Value::object();
  out.insert("operation", Value(kExternalValueVariants[static_cast<std::size_t>(v.kind)].wire));
  if (v.kind == ExternalVariableValue::Kind::Set) out.insert("value", Value(v.value));
  return out;
}

json::ReadStatus from_json(const Value& v, SnapshotVariableValue& out) {
  std::string text;
  auto index = json::tagged::read_adjacently_tagged(
      v, kSnapshotValueEnum, [&](std::size_t, const Value& content) { return json::read(content, text); });
  if (!index) return std::unexpected(std::move(index.error()));
  out.kind = static_cast<SnapshotVariableValue::Kind>(*index);
  out.value = std::move(text);
  return {};
}

json::ReadStatus from_json(const Value& v, ExternalVariableValue& out) {
  std::string text;
  auto index = json::tagged::read_adjacently_tagged(
      v, kExternalValueEnum, [&](std::size_t, const Value& content) { return json::read(content, text); });
  if (!index) return std::unexpected(std::move(index.error()));
  out.kind = static_cast<ExternalVariableValue::Kind>(*index);
  out.value = std::move(text);
  return {};
}

Value SnapshotVariableValue::serialize() const { return to_json(*this); }
json::ReadResult<SnapshotVariableValue> SnapshotVariableValue::deserialize(const Value& v) {
  return read_record<SnapshotVariableValue>(v);
}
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

Value to_json(const WorkspaceSnapshot& s) {
  Value out = Value::object();
  out.insert("id", Value(s.id));
  out.insert("name", Value(s.name));
  out.insert("environmentType", Value(s.environment_type));
  out.insert("mcpPolicy", Value(s.mcp_policy));
  out.insert("createdAt", Value(s.created_at));
  out.insert("updatedAt", Value(s.updated_at));
  out.insert("revision", Value(s.revision));
  return out;
}

Value to_json(const WorkspaceVariableSnapshot& s) {
  Value out = Value::object();
  out.insert("id", Value(s.id));
  out.insert("workspaceId", Value(s.workspace_id));
  out.insert("key", Value(s.key));
  out.insert("value", to_json(s.value));
  out.insert("isSecret", Value(s.is_secret));
  out.insert("isEnabled", Value(s.is_enabled));
  out.insert("description", text_or_null(s.description));
  out.insert("sortOrder", Value(s.sort_order));
  out.insert("createdAt", Value(s.created_at));
  out.insert("updatedAt", Value(s.updated_at));
  out.insert("revision", Value(s.revision));
  return out;
}

Value to_json(const WorkspaceEnvironmentSnapshot& s) {
  Value out = Value::object();
  out.insert("id", Value(s.id));
  out.insert("workspaceId", Value(s.workspace_id));
  out.insert("name", Value(s.name));
  out.insert("sortOrder", Value(s.sort_order));
  out.insert("createdAt", Value(s.created_at));
  out.insert("updatedAt", Value(s.updated_at));
  out.insert("revision", Value(s.revision));
  return out;
}

Value to_json(const WorkspaceEnvironmentVariableSnapshot& s) {
  Value out = Value::object();
  out.insert("id", Value(s.id));
  out.insert("workspaceId", Value(s.workspace_id));
  out.insert("environmentId", Value(s.environment_id));
  out.insert("key", Value(s.key));
  out.insert("value", to_json(s.value));
  out.insert("isSecret", Value(s.is_secret));
  out.insert("isEnabled", Value(s.is_enabled));
  out.insert("description", text_or_null(s.description));
  out.insert("sortOrder", Value(s.sort_order));
  out.insert("createdAt", Value(s.created_at));
  out.insert("updatedAt", Value(s.updated_at));
  out.insert("revision", Value(s.revision));
  return out;
}

Value WorkspaceSnapshot::serialize() const { return to_json(*this); }
Value WorkspaceVariableSnapshot::serialize() const { return to_json(*this); }
Value WorkspaceEnvironmentSnapshot::serialize() const { return to_json(*this); }
Value WorkspaceEnvironmentVariableSnapshot::serialize() const { return to_json(*this); }

// ------------------------------------------------------------------ upserts

json::ReadStatus from_json(const Value& v, ExternalWorkspaceUpsert& out) {
  ExternalWorkspaceUpsert r{};
  json::RecordReader reader(v, "ExternalWorkspaceUpsert",
                            {"id", "name", "environmentType", "mcpPolicy", "createdAt", "updatedAt"});
  reader.required("id", r.id);
  reader.required("name", r.name);
  reader.required("environmentType", r.environment_type);
  reader.required("mcpPolicy", r.mcp_policy);
  reader.required("createdAt", r.created_at);
  reader.required("updatedAt", r.updated_at);
  if (auto status = reader.finish(); !status) return status;
  out = std::move(r);
  return {};
}

json::ReadStatus from_json(const Value& v, ExternalWorkspaceVariableUpsert& out) {
  ExternalWorkspaceVariableUpsert r{};
  json::RecordReader reader(v, "ExternalWorkspaceVariableUpsert",
                            {"id", "workspaceId", "key", "value", "isSecret", "isEnabled", "description", "sortOrder",
                             "createdAt", "updatedAt"});
  reader.required("id", r.id);
  reader.required("workspaceId", r.workspace_id);
  reader.required("key", r.key);
  reader.required("value", r.value);
  reader.required("isSecret", r.is_secret);
  reader.required("isEnabled", r.is_enabled);
  reader.optional("description", r.description);
  reader.required("sortOrder", r.sort_order);
  reader.required("createdAt", r.created_at);
  reader.required("updatedAt", r.updated_at);
  if (auto status = reader.finish(); !status) return status;
  out = std::move(r);
  return {};
}

json::ReadStatus from_json(const Value& v, ExternalWorkspaceEnvironmentUpsert& out) {
  ExternalWorkspaceEnvironmentUpsert r{};
  json::RecordReader reader(v, "ExternalWorkspaceEnvironmentUpsert",
                            {"id", "workspaceId", "name", "sortOrder", "createdAt", "updatedAt"});
  reader.required("id", r.id);
  reader.required("workspaceId", r.workspace_id);
  reader.required("name", r.name);
  reader.required("sortOrder", r.sort_order);
  reader.required("createdAt", r.created_at);
  reader.required("updatedAt", r.updated_at);
  if (auto status = reader.finish(); !status) return status;
  out = std::move(r);
  return {};
}

json::ReadStatus from_json(const Value& v, ExternalWorkspaceEnvironmentVariableUpsert& out) {
  ExternalWorkspaceEnvironmentVariableUpsert r{};
  json::RecordReader reader(v, "ExternalWorkspaceEnvironmentVariableUpsert",
                            {"id", "workspaceId", "environmentId", "key", "value", "isSecret", "isEnabled",
                             "description", "sortOrder", "createdAt", "updatedAt"});
  reader.required("id", r.id);
  reader.required("workspaceId", r.workspace_id);
  reader.required("environmentId", r.environment_id);
  reader.required("key", r.key);
  reader.required("value", r.value);
  reader.required("isSecret", r.is_secret);
  reader.required("isEnabled", r.is_enabled);
  reader.optional("description", r.description);
  reader.required("sortOrder", r.sort_order);
  reader.required("createdAt", r.created_at);
  reader.required("updatedAt", r.updated_at);
  if (auto status = reader.finish(); !status) return status;
  out = std::move(r);
  return {};
}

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
