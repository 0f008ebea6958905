// What the tools read from the policy gate's judgement of a call.
#pragma once

#include <string>

#include "ostrel/mcp/registry.hpp"

namespace ostrel::mcp::tools {

// The workspace the policy gate judged the call against (its `workspaceId`, else the active
// one); COMMAND_BUS_RESULT_MISMATCH when the call carries no evaluation.
inline ToolResult<std::string> judged_workspace_id(const CallPolicy& policy) {
  if (!policy.evaluation)
    return std::unexpected(
        ToolCallError::coded("COMMAND_BUS_RESULT_MISMATCH", "The command-bus returned an unexpected result."));
  return policy.evaluation->context.workspace_id;
}

}  // namespace ostrel::mcp::tools
