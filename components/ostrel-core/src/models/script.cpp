#include "ostrel/core/models/script.hpp"

#include <utility>

#include "ostrel/core/models/record_io.hpp"

namespace ostrel::core::models {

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
