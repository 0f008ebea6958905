// Flow input definitions and the readers of "default" and of a definition's "inputs".
#include "models/flow/io.hpp"

namespace ostrel::core::models::flow {

using json::Value;

Value to_json(const FlowInputDefinition& v) { return record::write_json(v); }

json::ReadStatus deserialize_default(const Value& v, std::optional<Value>& out) {
  out = v;
  return {};
}

json::ReadStatus from_json(const Value& v, FlowInputDefinition& out) { return record::read_json(v, out); }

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
