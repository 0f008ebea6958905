// Flow actions and predicates.
#include "models/flow/io.hpp"

namespace ostrel::core::models::flow {

using json::RecordReader;
using json::Value;

Value to_json(const FlowAction& v) {
  Value o = Value::ordered_object();
  o.insert("capability", to_json(v.capability));
  o.insert("resourceId", v.resource_id);
  o.insert("connectionId", json_or_null(v.connection_id));
  o.insert("arguments", detail::held(v.arguments));
  return o;
}

Value to_json(const FlowPredicate& v) {
  Value o = Value::ordered_object();
  o.insert("left", detail::held(v.left));
  o.insert("op", to_json(v.op));
  o.insert("right", detail::held(v.right));
  return o;
}

json::ReadStatus from_json(const Value& v, FlowAction& out) {
  return read_record(
      v, "FlowAction", {"capability", "resourceId", "connectionId", "arguments"}, out,
      [](FlowAction& a, RecordReader& r) {
        r.required("capability", a.capability);
        r.required("resourceId", a.resource_id);
        r.optional("connectionId", a.connection_id);
        r.required("arguments", a.arguments);
      },
      detail::kStrict);
}

json::ReadStatus from_json(const Value& v, FlowPredicate& out) {
  return read_record(
      v, "FlowPredicate", {"left", "op", "right"}, out,
      [](FlowPredicate& p, RecordReader& r) {
        r.required("left", p.left);
        r.required("op", p.op);
        r.required("right", p.right);
      },
      detail::kStrict);
}

}  // namespace ostrel::core::models::flow
