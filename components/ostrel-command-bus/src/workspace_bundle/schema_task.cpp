/*
 * Converts the task, task step, saved query and flow records of a bundle to JSON and back. Writers
 * add members in a fixed order to an insertion-ordered object, and readers pass the same keys to
 * read_strict with a lambda that fills the record. A renamed or added key has to change in the
 * writer, the key list and the lambda together, or a written bundle no longer reads back. Links
 * between records, such as a step's taskId, are carried as plain ids and not resolved here.
 */
#include <utility>

#include "ostrel/core/models/record_io.hpp"
#include "workspace_bundle/record_util.hpp"
#include "workspace_bundle/schema.hpp"

namespace ostrel::bus::workspace_bundle::schema {

using json::RecordReader;
using json::Value;

Value to_json(const SshTaskRecord& r) {
  Value out = Value::ordered_object();
  out.insert("id", Value(r.id));
  out.insert("name", Value(r.name));
  out.insert("description", Value(r.description));
  out.insert("sortOrder", Value(r.sort_order));
  return out;
}

Value to_json(const SshTaskStepRecord& r) {
  Value out = Value::ordered_object();
  out.insert("id", Value(r.id));
  out.insert("taskId", Value(r.task_id));
  out.insert("name", Value(r.name));
  out.insert("stepType", Value(r.step_type));
  out.insert("position", Value(r.position));
  out.insert("enabled", Value(r.enabled));
  out.insert("configVersion", Value(r.config_version));
  // Inserted without a Value(...) wrapper because the field already is a JSON value: the
  // configuration is nested as it stands, not written as a string holding JSON text.
  out.insert("configJson", r.config_json);
  return out;
}

Value to_json(const SavedSqlRecord& r) {
  Value out = Value::ordered_object();
  out.insert("id", Value(r.id));
  // Absent optionals are written as null rather than left out, so the object has the same six keys
  // for every saved query.
  out.insert("connectionId", core::models::json_or_null(r.connection_id));
  out.insert("catalog", core::models::json_or_null(r.catalog));
  out.insert("schema", core::models::json_or_null(r.schema));
  out.insert("name", Value(r.name));
  out.insert("sql", Value(r.sql));
  return out;
}

Value to_json(const FlowRecord& r) {
  Value out = Value::ordered_object();
  out.insert("id", Value(r.id));
  out.insert("name", Value(r.name));
  // Both lists are written even when empty, as [], which matters because the reader requires both
  // keys.
  out.insert("inputs", core::models::to_json_array(r.inputs));
  out.insert("steps", core::models::to_json_array(r.steps));
  return out;
}

json::ReadStatus from_json(const Value& v, SshTaskRecord& out) {
  return detail::read_strict(v, "SshTaskRecord", {"id", "name", "description", "sortOrder"}, out,
                             [](SshTaskRecord& s, RecordReader& r) {
                               r.required("id", s.id);
                               r.required("name", s.name);
                               r.required("description", s.description);
                               r.required("sortOrder", s.sort_order);
                             });
}

json::ReadStatus from_json(const Value& v, SshTaskStepRecord& out) {
  return detail::read_strict(v, "SshTaskStepRecord",
                             {"id", "taskId", "name", "stepType", "position", "enabled", "configVersion", "configJson"},
                             out, [](SshTaskStepRecord& s, RecordReader& r) {
                               r.required("id", s.id);
                               r.required("taskId", s.task_id);
                               r.required("name", s.name);
                               r.required("stepType", s.step_type);
                               r.required("position", s.position);
                               r.required("enabled", s.enabled);
                               r.required("configVersion", s.config_version);
                               // Taken over as a JSON value with no look at its content, so a
                               // configuration that does not suit the stepType passes this reader.
                               r.required("configJson", s.config_json);
                             });
}

json::ReadStatus from_json(const Value& v, SavedSqlRecord& out) {
  return detail::read_strict(v, "SavedSqlRecord", {"id", "connectionId", "catalog", "schema", "name", "sql"}, out,
                             [](SavedSqlRecord& s, RecordReader& r) {
                               r.required("id", s.id);
                               // These three pair with json_or_null in the writer and may lack a
                               // value; id, name and sql must be there.
                               r.optional("connectionId", s.connection_id);
                               r.optional("catalog", s.catalog);
                               r.optional("schema", s.schema);
                               r.required("name", s.name);
                               r.required("sql", s.sql);
                             });
}

// The entries of "inputs" go to the definition reader itself, which takes an object or an
// array of its fields but not the bare-name shorthand of stored definitions.
json::ReadStatus from_json(const Value& v, FlowRecord& out) {
  return detail::read_strict(v, "FlowRecord", {"id", "name", "inputs", "steps"}, out,
                             [](FlowRecord& s, RecordReader& r) {
                               r.required("id", s.id);
                               r.required("name", s.name);
                               r.required("inputs", s.inputs);
                               r.required("steps", s.steps);
                             });
}

}  // namespace ostrel::bus::workspace_bundle::schema
