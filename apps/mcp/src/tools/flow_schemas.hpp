// The JSON Schemas of the flow tools. Every function returns a new value and cannot fail;
// object members are written in key order.
#pragma once

#include <string_view>

#include "ostrel/core/json.hpp"

namespace ostrel::mcp::tools::flow_schemas {

// The six named schemas "predicate", "action", "input", "definition", "summary" and "run",
// referred to as "#/$defs/<name>" from the root that holds them under "$defs".
core::json::Value definitions();

// The schemas of a tool by its full name. An unknown name gets the input schema of
// ostrel.flow.list and the run output schema.
core::json::Value input(std::string_view tool);
core::json::Value output(std::string_view tool);

}  // namespace ostrel::mcp::tools::flow_schemas
