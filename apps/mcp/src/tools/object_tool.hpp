// The registry entry of a tool whose output schema is a plain object.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "ostrel/mcp/registry.hpp"
#include "tools/schema.hpp"

namespace ostrel::mcp::tools {

inline RegisteredTool object_tool(std::string_view name, std::string_view title, std::string_view description,
                                  core::json::Value input_schema, ToolAnnotations annotations, ToolHandler handler) {
  return RegisteredTool{.definition = {.name = std::string(name),
                                       .title = std::string(title),
                                       .description = std::string(description),
                                       .input_schema = std::move(input_schema),
                                       .output_schema = schema::typed("object"),
                                       .annotations = annotations},
                        .handler = std::move(handler)};
}

}  // namespace ostrel::mcp::tools
