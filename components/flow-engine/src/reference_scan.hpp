// The two reference forms and the pointer tokens, as resolution and validation both read them.
#pragma once

#include <string>
#include <string_view>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/flow/expression.hpp"

namespace ostrel::flow::detail {

inline constexpr std::string_view kInvalidReference = "FLOW_INVALID_REFERENCE";

// Walks the "${pointer}" interpolations of a string from left to right: on_text(text) for
// the literal text before each one and after the last (possibly empty), on_pointer(pointer)
// for each pointer, which runs to the first "}" after the "${". Fails with
// "FLOW_INVALID_REFERENCE" on a "${" without a later "}", or with on_pointer's first error.
template <class OnText, class OnPointer>
core::Status scan_interpolations(std::string_view s, OnText&& on_text, OnPointer&& on_pointer) {
  std::size_t pos = 0;
  while (true) {
    const auto found = expression::next_interpolation(s, pos);
    if (!found) {
      on_text(s.substr(pos));
      return {};
    }
    const auto [open, close] = *found;
    on_text(s.substr(pos, open - pos));
    if (close == std::string_view::npos) return core::fail(expression::invalid(kInvalidReference));
    OSTREL_TRY(on_pointer(s.substr(open + 2, close - open - 2)));
    pos = close + 1;
  }
}

// A pointer token with "~1" turned into "/" and then "~0" into "~" (so "~01" gives "~1");
// any other "~" stays as it is.
inline std::string unescape_token(std::string_view token) {
  std::string slashes;
  slashes.reserve(token.size());
  for (std::size_t i = 0; i < token.size(); ++i) {
    const bool escape = token[i] == '~' && i + 1 < token.size() && token[i + 1] == '1';
    slashes += escape ? '/' : token[i];
    if (escape) ++i;
  }
  std::string out;
  out.reserve(slashes.size());
  for (std::size_t i = 0; i < slashes.size(); ++i) {
    const bool escape = slashes[i] == '~' && i + 1 < slashes.size() && slashes[i + 1] == '0';
    out += slashes[i];
    if (escape) ++i;
  }
  return out;
}

// The pointer of a reference object: null for an object without a "$ref" member;
// "FLOW_INVALID_REFERENCE" when "$ref" has company or is not a string.
inline core::Result<const std::string*> ref_pointer(const core::json::Object& object) {
  const core::json::Value* ref = object.find("$ref");
  if (ref == nullptr) return nullptr;
  if (object.size() != 1 || !ref->is_string()) return core::fail(expression::invalid(kInvalidReference));
  return &ref->as_string();
}

}  // namespace ostrel::flow::detail
