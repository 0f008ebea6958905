// Soft delete of a workspace's variables, environments and environment variables.
#pragma once

#include <string_view>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/domain/command.hpp"
#include "ostrel/core/sqlite.hpp"

namespace ostrel::workspace::delete_cascade {

// Soft-deletes every live environment variable (by environment id, then id), environment
// (by id) and workspace variable (by id) of the workspace, clears its active environment,
// and returns one Delete mutation per row in that order.
core::Result<std::vector<core::domain::DomainMutation>> cascade_delete_workspace_children_on(
    core::sqlite::Connection& ex, const core::domain::CommandContext& context, std::string_view workspace_id,
    std::string_view timestamp);

}  // namespace ostrel::workspace::delete_cascade
