// The workspace's user-interface layout: read and update, outside domain commands.
#include "bus_impl.hpp"
#include "ostrel/bus/workspace_commands.hpp"
#include "ostrel/workspace/workspace.hpp"

namespace ostrel::bus {

Result<core::models::WorkspaceLayout> WorkspaceCommands::workspace_layout(std::string_view workspace_id) const {
  return impl_->workspaces.layout(workspace_id);
}

Result<core::models::WorkspaceLayout> WorkspaceCommands::workspace_layout_update(
    std::string_view workspace_id, const core::models::WorkspaceLayout& layout) const {
  return impl_->workspaces.update_layout(workspace_id, layout);
}

}  // namespace ostrel::bus
