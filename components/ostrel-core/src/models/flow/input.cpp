// Flow input definitions and the readers of "default" and of a definition's "inputs".
#include "models/flow/io.hpp"

namespace ostrel::core::models::flow {

using json::RecordReader;
using json::Value;

Value to_json(const FlowInputDefinition& v) {
  Value o = Value::ordered_object();
  o.insert("name", v.name);
  o.insert("type", to_json(v.type));
  o.insert("required", v.required);
  if (v.default_value) o.insert("default", detail::held(*v.default_value));
  o.insert("secret", v.secret);
  if (v.description) o.insert("description", *v.description);
  return o;
}

json::ReadStatus deserialize_default(const Value& v, std::optional<Value>& out) {
  out = v;
  return {};
}

json::ReadStatus from_json(const Value& v, FlowInputDefinition& out) {
  return read_record(
      v, "FlowInputDefinition", {"name", "type", "required", "default", "secret", "description"}, out,
      [](FlowInputDefinition& d, RecordReader& r) {
        r.required("name", d.name);
        r.required("type", d.type);
        r.defaulted("required", d.required);
        r.custom("default", RecordReader::Presence::Defaulted,
                 [&d](const Value& x) { return deserialize_default(x, d.default_value); });
        r.defaulted("secret", d.secret);
        r.optional("description", d.description);
      },
      detail::kStrict);
}

json::ReadStatus deserialize_inputs(const Value& v, std::vector<FlowInputDefinition>& out) {
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
  std::vector<FlowInputDefinition> items;
  items.reserve(v.as_array().size());
  for (const Value& entry : v.as_array()) {
    FlowInputDefinition d;
    if (entry.is_string()) {
      // A bare name: any JSON value, required.
      d.name = entry.as_string();
      d.type = FlowInputType::Json;
      d.required = true;
    } else if (!from_json(entry, d)) {
      return std::unexpected(json::Error{"data did not match any variant of untagged enum FlowInputSpec"});
    }
    items.push_back(std::move(d));
  }
  out = std::move(items);
  return {};
}

}  // namespace ostrel::core::models::flow
