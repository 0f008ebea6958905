// RFC 6901 JSON pointers over the value tree.
#pragma once

#include <string>
#include <string_view>

#include "ostrel/core/json.hpp"

namespace ostrel::core::json {

// One reference token: every "~" written "~0", then every "/" written "~1".
std::string escape_pointer_token(std::string_view token);

// The value the pointer names: "" is the whole document; "/a/0" the member "a", then the
// array element 0 ("0" or digits without a leading zero). Null when the pointer is malformed
// (no leading "/", a "~" not followed by "0" or "1") or names nothing.
const Value* resolve_pointer(const Value& document, std::string_view pointer);
Value* resolve_pointer(Value& document, std::string_view pointer);

}  // namespace ostrel::core::json
