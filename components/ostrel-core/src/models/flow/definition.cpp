// Flow definitions and steps.
#include "models/flow/io.hpp"

namespace ostrel::core::models::flow {

using json::Value;

// ---------------------------------------------------------------- steps

Value to_json(const FlowStep& v) {
  // An ordered object keeps insertion order, so the step's own keys come out first and the node's
  // keys follow them.
  Value o = Value::ordered_object();
  o.insert("id", v.id);
  o.insert("name", v.name);
  o.insert("timeoutMs", v.timeout_ms);
  // A step without a successor still gets the key, with null as its value.
  o.insert("next", json_or_null(v.next));
  // The node is written flat into the step, beginning with its "kind", not nested under a key of
  // its own.
  append_node_keys(o.as_object(), v.node);
  return o;
}

json::ReadStatus from_json(const Value& v, FlowStep& out) {
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct FlowStep"));
  FlowStep staged;
  bool seen_id = false;
  bool seen_name = false;
  bool seen_timeout = false;
  bool seen_next = false;
  // Members that are not the step's own go to the node, in the order met.
  std::vector<detail::Entry> rest;
  for (const detail::Entry& e : detail::visit_entries(v.as_object())) {
    // The pointer both says whether the key is the step's own and picks the flag to set; null
    // sends the entry to the node.
    bool* seen = e.key == "id"          ? &seen_id
                 : e.key == "name"      ? &seen_name
                 : e.key == "timeoutMs" ? &seen_timeout
                 : e.key == "next"      ? &seen_next
                                        : nullptr;
    if (seen == nullptr) {
      rest.push_back(e);
      continue;
    }
    // With "id" given twice, the first entry sets the flag and is skipped because it has no value;
    // the second lands here and reports the duplicate.
    if (*seen) return std::unexpected(json::duplicate_field(e.key));
    *seen = true;
    if (!e.last) continue;  // repeated in the text: reported at the repeat
    json::ReadStatus r;
    if (seen == &seen_id) {
      r = json::read(*e.value, staged.id);
    } else if (seen == &seen_name) {
      r = json::read(*e.value, staged.name);
    } else if (seen == &seen_timeout) {
      r = json::read(*e.value, staged.timeout_ms);
    } else {
      r = json::read(*e.value, staged.next);
    }
    if (!r) return r;
  }
  // Absence is checked after the whole object has been visited, so a bad value is reported before
  // a missing key. "next" has no check: without it the field keeps its initial state.
  if (!seen_id) return std::unexpected(json::missing_field("id"));
  if (!seen_name) return std::unexpected(json::missing_field("name"));
  if (!seen_timeout) return std::unexpected(json::missing_field("timeoutMs"));
  // The node is read last, so errors in the step's own keys come first. Repeated entries were
  // passed on as met, leaving the node reader to judge them.
  if (auto r = detail::read_node_entries(rest, staged.node); !r) return r;
  // The caller's step is replaced only after every read has succeeded.
  out = std::move(staged);
  return {};
}

std::string FlowStep::serialize() const { return json::to_string(to_json(*this)); }

std::string FlowStep::serialize_indented() const { return json::to_pretty_string(to_json(*this)); }

// Parse and read failures both come back as a serialization error.
Result<FlowStep> FlowStep::deserialize(std::string_view text) {
  return detail::as_result(from_json_text<FlowStep>(text));
}

Result<FlowStep> FlowStep::from_value(const Value& v) { return detail::as_result(json::read_as<FlowStep>(v)); }

// ---------------------------------------------------------------- definitions

Value to_json(const FlowDefinition& v) { return record::write_json(v); }

json::ReadStatus from_json(const Value& v, FlowDefinition& out) { return record::read_json(v, out); }

std::string FlowDefinition::serialize() const { return json::to_string(to_json(*this)); }

// Unlike serialize(), which writes the record's own key order, this returns the value after
// sorting.
Value FlowDefinition::to_value() const { return to_json(*this).sorted(); }

Result<FlowDefinition> FlowDefinition::deserialize(std::string_view text) {
  return detail::as_result(from_json_text<FlowDefinition>(text));
}

Result<FlowDefinition> FlowDefinition::from_value(const Value& v) {
  return detail::as_result(json::read_as<FlowDefinition>(v));
}

}  // namespace ostrel::core::models::flow
