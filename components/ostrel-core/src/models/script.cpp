#include "ostrel/core/models/script.hpp"

#include <utility>

#include "ostrel/core/models/record_io.hpp"

namespace ostrel::core::models {

json::Value to_json(const ScriptVariable& v) {
  json::Value o = json::Value::ordered_object();
  o.insert("key", v.key);
  o.insert("value", v.value);
  o.insert("enabled", v.enabled);
  return o;
}

json::ReadStatus from_json(const json::Value& v, ScriptVariable& out) {
  json::RecordReader r(v, "ScriptVariable", {"key", "value", "enabled"});
  ScriptVariable staged;
  r.required("key", staged.key);
  r.required("value", staged.value);
  r.required("enabled", staged.enabled);
  return finish_record(r, staged, out);
}

std::string ScriptVariable::serialize() const { return to_json_text(*this); }

namespace {

template <class T>
Result<T> read_text(std::string_view text) {
  auto r = from_json_text<T>(text);
  if (!r) return fail(AppError::serialization(std::move(r.error().message)));
  return std::move(*r);
}

}  // namespace

Result<ScriptVariable> ScriptVariable::deserialize(std::string_view text) { return read_text<ScriptVariable>(text); }

Result<std::vector<ScriptVariable>> ScriptVariable::deserialize_list(std::string_view text) {
  return read_text<std::vector<ScriptVariable>>(text);
}

}  // namespace ostrel::core::models
