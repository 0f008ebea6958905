// References, predicates and redaction over the JSON of flow definitions and runs.
//
// A reference names a value of the run context ({"inputs": …, "steps": {id: output},
// "probe": … inside poll and waitUntil predicates}) by a JSON Pointer: either "${/ptr}"
// inside a string, or an object whose only key is "$ref". Every function here is pure;
// the redaction functions change the value they are given.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/models/flow.hpp"

namespace ostrel::flow::expression {

// The value with every reference replaced by what it names (a whole-string interpolation
// or a "$ref" object takes the value itself, an interpolation inside text its text).
core::Result<core::json::Value> resolve(const core::json::Value& value, const core::json::Value& context);

// The predicate's operands resolved and compared.
core::Result<bool> predicate(const core::models::flow::FlowPredicate& predicate, const core::json::Value& context);

// A copy of the value the pointer names in the context.
core::Result<core::json::Value> lookup(std::string_view pointer, const core::json::Value& context);

// A string's characters; any other value's compact JSON text.
std::string text_value(const core::json::Value& value);

// True for a "${…}" string or a {"$ref": …} object.
bool is_reference(const core::json::Value& value);

// A name under which whatever stands is secret by the one rule of every export: a secret name
// (a weak one, "key…" or "pass…", leaves it to the value: is_secret_member).
bool names_secret(std::string_view name);

// Whether a member's value is secret by the one rule of every export (secret_rules.hpp): under a
// secret name whatever it holds (but a text holding a JSON object or array, which is judged
// inside), under a weak name ("key…", "pass…") when the rule blanks it.
bool is_secret_member(std::string_view name, const core::json::Value& value);

// True for an object of type "api-key" or whose "key" names its "value" a secret by
// is_secret_member.
bool is_key_value_entry(const core::json::Value& object);

// Masks secret-looking values in place; references are left alone when keep_references.
void redact_inner(core::json::Value& value, bool keep_references);
void redact(core::json::Value& value);

// Masks inline secrets in the JSON form of a definition, keeping references.
void redact_definition(core::json::Value& definition);

// The flow engine's coded error: a Validation error whose message is the code.
core::AppError invalid(std::string_view code);

// ---------------------------------------------------------------- interpolation scanning

// One "${pointer}" interpolation of a string: the offset of its "${" and of the first "}"
// after it (npos when no "}" follows). The pointer is the text between them.
struct Interpolation {
  std::size_t open = 0;
  std::size_t close = 0;
};

// The first interpolation whose "${" starts at or after `from`; nullopt when there is none.
inline std::optional<Interpolation> next_interpolation(std::string_view s, std::size_t from) noexcept {
  const std::size_t open = s.find("${", from);
  if (open == std::string_view::npos) return std::nullopt;
  return Interpolation{open, s.find('}', open + 2)};
}

}  // namespace ostrel::flow::expression
