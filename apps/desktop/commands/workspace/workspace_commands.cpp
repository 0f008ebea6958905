#include <optional>
#include <string>

#include "ostrel/bus/workspace_commands.hpp"
#include "ostrel/workspace/workspace.hpp"
#include "support.hpp"
#include "workspace/handlers.hpp"

namespace ostrel::desktop::workspace_commands {

namespace {
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}
}  // namespace

Reply workspace_list(const CommandCall& call) { return reply(command_bus(call).workspaces().state()); }

Reply workspace_create(const CommandCall& call, std::string name, std::optional<std::string> environment_type,
                       std::optional<std::string> mcp_policy) {
  return reply(bus::WorkspaceCommands(command_bus(call))
                   .create_workspace_with_options(name, view(environment_type), view(mcp_policy)));
}

Reply workspace_rename(const CommandCall& call, std::string workspace_id, std::string name) {
  return reply(bus::WorkspaceCommands(command_bus(call)).rename_workspace(workspace_id, name));
}

Reply workspace_delete(const CommandCall& call, std::string workspace_id) {
  return reply(bus::WorkspaceCommands(command_bus(call)).delete_workspace(workspace_id));
}

// Deletes the workspace only while it holds nothing at the revision the page last saw.
Reply workspace_delete_if_empty(const CommandCall& call, std::string workspace_id, std::int64_t revision) {
  return reply(bus::WorkspaceCommands(command_bus(call)).delete_workspace_if_empty(workspace_id, revision));
}

Reply workspace_holds_nothing(const CommandCall& call, std::string workspace_id) {
  return reply(bus::WorkspaceCommands(command_bus(call)).workspace_holds_nothing(workspace_id));
}

Reply workspace_set_active(const CommandCall& call, std::string workspace_id) {
  return reply(bus::WorkspaceCommands(command_bus(call)).set_active_workspace(workspace_id));
}

Reply workspace_set_default(const CommandCall& call, std::string workspace_id) {
  return reply(bus::WorkspaceCommands(command_bus(call)).set_default_workspace(workspace_id));
}

Reply workspace_update_environment(const CommandCall& call, std::string workspace_id, std::string environment_type) {
  return reply(bus::WorkspaceCommands(command_bus(call)).update_workspace_environment(workspace_id, environment_type));
}

Reply workspace_update_mcp_policy(const CommandCall& call, std::string workspace_id, std::string mcp_policy) {
  return reply(bus::WorkspaceCommands(command_bus(call)).update_workspace_mcp_policy(workspace_id, mcp_policy));
}

Reply workspace_layout_get(const CommandCall& call, std::string workspace_id) {
  return reply(bus::WorkspaceCommands(command_bus(call)).workspace_layout(workspace_id));
}

Reply workspace_layout_update(const CommandCall& call, std::string workspace_id, core::models::WorkspaceLayout layout) {
  return reply(bus::WorkspaceCommands(command_bus(call)).workspace_layout_update(workspace_id, layout));
}

}  // namespace ostrel::desktop::workspace_commands
