/*
 * Converts the workspace, its variables, its environments and their variables to JSON and back.
 * Writers emit members in a fixed order, and readers hand the same keys to read_strict with a
 * lambda that fills the record. The two variable records share their layout apart from
 * environmentId, so a change to one usually belongs in the other as well. Each conversion sees a
 * single record; relations between records are not checked here.
 */
#include <utility>

#include "workspace_bundle/record_util.hpp"
#include "workspace_bundle/schema.hpp"

namespace ostrel::bus::workspace_bundle::schema {

using json::RecordReader;
using json::Value;

Value to_json(const WorkspaceRecord& r) {
  Value out = Value::ordered_object();
  out.insert("id", Value(r.id));
  out.insert("name", Value(r.name));
  out.insert("environmentType", Value(r.environment_type));
  return out;
}

Value to_json(const WorkspaceVariableRecord& r) {
  Value out = Value::ordered_object();
  out.insert("id", Value(r.id));
  out.insert("key", Value(r.key));
  // The value has its own domain type, so it goes through that type's to_json instead of the plain
  // Value constructor used for the other members.
  out.insert("value", core::domain::to_json(r.value));
  // The flag is written beside the value and does not alter it: whatever r.value holds goes out,
  // so blanking a secret has to happen before this call.
  out.insert("isSecret", Value(r.is_secret));
  out.insert("isEnabled", Value(r.is_enabled));
  out.insert("description", core::models::json_or_null(r.description));
  out.insert("sortOrder", Value(r.sort_order));
  return out;
}

Value to_json(const WorkspaceEnvironmentRecord& r) {
  Value out = Value::ordered_object();
  out.insert("id", Value(r.id));
  out.insert("name", Value(r.name));
  out.insert("sortOrder", Value(r.sort_order));
  return out;
}

Value to_json(const WorkspaceEnvironmentVariableRecord& r) {
  Value out = Value::ordered_object();
  out.insert("id", Value(r.id));
  // Ties the variable to its environment by id, since variables are written as separate records
  // and not nested inside the environment.
  out.insert("environmentId", Value(r.environment_id));
  out.insert("key", Value(r.key));
  out.insert("value", core::domain::to_json(r.value));
  out.insert("isSecret", Value(r.is_secret));
  out.insert("isEnabled", Value(r.is_enabled));
  out.insert("description", core::models::json_or_null(r.description));
  out.insert("sortOrder", Value(r.sort_order));
  return out;
}

json::ReadStatus from_json(const Value& v, WorkspaceRecord& out) {
  return detail::read_strict(v, "WorkspaceRecord", {"id", "name", "environmentType"}, out,
                             [](WorkspaceRecord& s, RecordReader& r) {
                               r.required("id", s.id);
                               r.required("name", s.name);
                               r.required("environmentType", s.environment_type);
                             });
}

json::ReadStatus from_json(const Value& v, WorkspaceVariableRecord& out) {
  return detail::read_strict(v, "WorkspaceVariableRecord",
                             {"id", "key", "value", "isSecret", "isEnabled", "description", "sortOrder"}, out,
                             [](WorkspaceVariableRecord& s, RecordReader& r) {
                               r.required("id", s.id);
                               r.required("key", s.key);
                               r.required("value", s.value);
                               r.required("isSecret", s.is_secret);
                               r.required("isEnabled", s.is_enabled);
                               // The description is the one member that may lack a value; the
                               // writer emits null for it, while the other six are required.
                               r.optional("description", s.description);
                               r.required("sortOrder", s.sort_order);
                             });
}

json::ReadStatus from_json(const Value& v, WorkspaceEnvironmentRecord& out) {
  return detail::read_strict(v, "WorkspaceEnvironmentRecord", {"id", "name", "sortOrder"}, out,
                             [](WorkspaceEnvironmentRecord& s, RecordReader& r) {
                               r.required("id", s.id);
                               r.required("name", s.name);
                               r.required("sortOrder", s.sort_order);
                             });
}

json::ReadStatus from_json(const Value& v, WorkspaceEnvironmentVariableRecord& out) {
  return detail::read_strict(
      v, "WorkspaceEnvironmentVariableRecord",
      {"id", "environmentId", "key", "value", "isSecret", "isEnabled", "description", "sortOrder"}, out,
      [](WorkspaceEnvironmentVariableRecord& s, RecordReader& r) {
        r.required("id", s.id);
        // Required, so a variable without an environment is an error here, but an id that matches
        // no environment in the bundle is not noticed at this point.
        r.required("environmentId", s.environment_id);
        r.required("key", s.key);
        r.required("value", s.value);
        r.required("isSecret", s.is_secret);
        r.required("isEnabled", s.is_enabled);
        r.optional("description", s.description);
        r.required("sortOrder", s.sort_order);
      });
}

}  // namespace ostrel::bus::workspace_bundle::schema
