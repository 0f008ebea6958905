/*
 * Turns the local path and API template records of a bundle into JSON objects and back. Each
 * writer fills an insertion-ordered object, so the order of its insert calls sets the key order,
 * while each reader gives read_strict a key list and a lambda that fills the fields. A key thus
 * stands in the writer, the list and the lambda, and the three have to agree.
 */
#include "workspace_bundle/record_util.hpp"
#include "workspace_bundle/schema.hpp"

namespace ostrel::bus::workspace_bundle::schema {

using json::RecordReader;
using json::Value;

Value to_json(const LocalPath& r) {
  Value out = Value::ordered_object();
  out.insert("entityId", Value(r.entity_id));
  out.insert("field", Value(r.field));
  out.insert("path", Value(r.path));
  return out;
}

Value to_json(const ApiTemplate& r) {
  Value out = Value::ordered_object();
  out.insert("entityId", Value(r.entity_id));
  out.insert("field", Value(r.field));
  out.insert("pointer", Value(r.pointer));
  out.insert("value", Value(r.value));
  return out;
}

json::ReadStatus from_json(const Value& v, LocalPath& out) {
  return detail::read_strict(v, "LocalPath", {"entityId", "field", "path"}, out, [](LocalPath& s, RecordReader& r) {
    r.required("entityId", s.entity_id);
    r.required("field", s.field);
    r.required("path", s.path);
  });
}

json::ReadStatus from_json(const Value& v, ApiTemplate& out) {
  return detail::read_strict(v, "ApiTemplate", {"entityId", "field", "pointer", "value"}, out,
                             [](ApiTemplate& s, RecordReader& r) {
                               r.required("entityId", s.entity_id);
                               r.required("field", s.field);
                               // Required like the rest, so an entry without a pointer is an error
                               // and not a template aimed at the document root.
                               r.required("pointer", s.pointer);
                               r.required("value", s.value);
                             });
}

}  // namespace ostrel::bus::workspace_bundle::schema
