// Records exchanged with request scripts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/models/record_io.hpp"
#include "ostrel/core/models/shared_fields.hpp"

namespace ostrel::core::models {

// One environment or temporary variable as scripts see it.
struct ScriptVariable {
  std::string key;
  std::string value;
  bool enabled = false;

  // Compact JSON: {"key":...,"value":...,"enabled":...}.
  std::string serialize() const;
  // Reads one variable, or a list of them, from JSON text. Unknown keys are skipped, a
  // repeated key is a "duplicate field" error; a failure is a Serialization error.
  static Result<ScriptVariable> deserialize(std::string_view text);
  static Result<std::vector<ScriptVariable>> deserialize_list(std::string_view text);

  friend bool operator==(const ScriptVariable&, const ScriptVariable&) = default;
};

// Keys in declared order: key, value, enabled. All three keys required (or an array of the
// three values); other keys ignored.
constexpr auto record_description(std::type_identity<ScriptVariable>) {
  return record::describe<ScriptVariable>("ScriptVariable", record::Forms::Json,
                                          shared_fields::key_value_enabled<ScriptVariable>());
}

}  // namespace ostrel::core::models
