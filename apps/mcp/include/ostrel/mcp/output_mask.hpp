// The one place tool outputs are masked through.
#pragma once

#include "ostrel/core/json.hpp"

namespace ostrel::mcp {

// Replaces, at any depth, the value of every member whose key names a secret by a mask.
void mask_json_value(core::json::Value& value);

}  // namespace ostrel::mcp
