#include "ostrel/core/domain/ssh_task.hpp"

#include <utility>

namespace ostrel::core::domain {

using json::Value;

Value to_json(const SshTaskSnapshot& s) {
  Value out = Value::object();
  out.insert("id", Value(s.id));
  out.insert("workspaceId", Value(s.workspace_id));
  out.insert("name", Value(s.name));
  out.insert("description", Value(s.description));
  out.insert("sortOrder", Value(s.sort_order));
  out.insert("createdAt", Value(s.created_at));
  out.insert("updatedAt", Value(s.updated_at));
  out.insert("revision", Value(s.revision));
  return out;
}

Value to_json(const SshTaskStepSnapshot& s) {
  Value out = Value::object();
  out.insert("id", Value(s.id));
  out.insert("workspaceId", Value(s.workspace_id));
  out.insert("taskId", Value(s.task_id));
  out.insert("name", Value(s.name));
  out.insert("stepType", Value(s.step_type));
  out.insert("position", Value(s.position));
  out.insert("enabled", Value(s.enabled));
  out.insert("configVersion", Value(s.config_version));
  // Nested as a value (never as text), in the key order of an in-memory value.
  out.insert("configJson", s.config_json.sorted());
  out.insert("createdAt", Value(s.created_at));
  out.insert("updatedAt", Value(s.updated_at));
  out.insert("revision", Value(s.revision));
  return out;
}

Value SshTaskSnapshot::serialize() const { return to_json(*this); }
Value SshTaskStepSnapshot::serialize() const { return to_json(*this); }

json::ReadStatus from_json(const Value& v, ExternalSshTaskUpsert& out) {
  ExternalSshTaskUpsert r{};
  json::RecordReader reader(v, "ExternalSshTaskUpsert",
                            {"id", "workspaceId", "name", "description", "sortOrder", "createdAt", "updatedAt"});
  reader.required("id", r.id);
  reader.required("workspaceId", r.workspace_id);
  reader.required("name", r.name);
  reader.required("description", r.description);
  reader.required("sortOrder", r.sort_order);
  reader.required("createdAt", r.created_at);
  reader.required("updatedAt", r.updated_at);
  if (auto status = reader.finish(); !status) return status;
  out = std::move(r);
  return {};
}

json::ReadStatus from_json(const Value& v, ExternalSshTaskStepUpsert& out) {
  ExternalSshTaskStepUpsert r{};
  json::RecordReader reader(v, "ExternalSshTaskStepUpsert",
                            {"id", "workspaceId", "taskId", "name", "stepType", "position", "enabled", "configVersion",
                             "configJson", "createdAt", "updatedAt"});
  reader.required("id", r.id);
  reader.required("workspaceId", r.workspace_id);
  reader.required("taskId", r.task_id);
  reader.required("name", r.name);
  reader.required("stepType", r.step_type);
  reader.required("position", r.position);
  reader.required("enabled", r.enabled);
  reader.required("configVersion", r.config_version);
  reader.required("configJson", r.config_json);
  reader.required("createdAt", r.created_at);
  reader.required("updatedAt", r.updated_at);
  if (auto status = reader.finish(); !status) return status;
  out = std::move(r);
  return {};
}

json::ReadResult<ExternalSshTaskUpsert> ExternalSshTaskUpsert::deserialize(Value v) {
  return json::read_as<ExternalSshTaskUpsert>(v);
}
json::ReadResult<ExternalSshTaskStepUpsert> ExternalSshTaskStepUpsert::deserialize(Value v) {
  return json::read_as<ExternalSshTaskStepUpsert>(v);
}

}  // namespace ostrel::core::domain
