// The workspace's user-interface layout (read and update) and whether it holds anything,
// outside domain commands.
#include "bus_impl.hpp"
#include "ostrel/bus/workspace_commands.hpp"
#include "ostrel/workspace/workspace.hpp"

namespace ostrel::bus {

Result<bool> WorkspaceCommands::workspace_holds_nothing(std::string_view workspace_id) const {
  return impl_->workspaces.holds_nothing(workspace_id);
}

Result<core::models::WorkspaceLayout> WorkspaceCommands::workspace_layout(std::string_view workspace_id) const {
  return impl_->workspaces.layout(workspace_id);
}

Result<core::models::WorkspaceLayout> WorkspaceCommands::workspace_layout_update(
    std::string_view workspace_id, const core::models::WorkspaceLayout& layout) const {
  return impl_->workspaces.update_layout(workspace_id, layout);
}

}  // namespace ostrel::bus
