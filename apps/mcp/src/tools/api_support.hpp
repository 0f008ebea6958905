// Argument readers and workspace resolution shared by the API tools.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ostrel/core/json.hpp"
#include "ostrel/mcp/registry.hpp"

namespace ostrel::mcp::tools::api_support {

// Absent or "": nothing; a string: as given; anything else (null included):
// "argument `key` must be a string".
ToolResult<std::optional<std::string>> parse_optional_string(const core::json::Value& arguments, std::string_view key);
// The trimmed string. Absent, null or not a string: "<tool> requires argument `key`";
// blank: "<tool> argument `key` cannot be empty".
ToolResult<std::string> parse_required_string(const core::json::Value& arguments, std::string_view key,
                                              std::string_view tool);
// Absent: nothing; a boolean: it; anything else: "argument `key` must be a boolean".
ToolResult<std::optional<bool>> parse_optional_bool(const core::json::Value& arguments, std::string_view key);
// `workspaceId` as given, or the active workspace's id when it is absent or empty.
ToolResult<std::string> resolve_workspace_id(CommandBusAdapter& adapter, const core::json::Value& arguments);
// Asks for the payload-bound confirmation when the call runs under the guarded policy.
ToolResult<void> confirm_if_guarded(const CallPolicy& policy, const core::json::Value& arguments,
                                    std::string_view action, std::string_view reason, core::json::Value payload);

}  // namespace ostrel::mcp::tools::api_support
