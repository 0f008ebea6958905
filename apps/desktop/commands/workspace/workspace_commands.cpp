/*
 * Connects the page's workspace calls to the command bus: listing, creating, renaming, deleting,
 * choosing the active and default one, settings and layout. The list is read straight from the
 * bus's workspaces, and the other handlers go through a temporary bus::WorkspaceCommands. Results
 * pass through reply, and no state stays here between calls.
 */
#include <optional>
#include <string>

#include "ostrel/bus/workspace_commands.hpp"
#include "ostrel/workspace/workspace.hpp"
#include "support.hpp"
#include "workspace/handlers.hpp"

namespace ostrel::desktop::workspace_commands {

namespace {
// Borrows the string without copying it, so the optional passed in must outlive the result; a
// temporary would leave the view dangling after the full expression. Nothing stays nothing, and an
// empty string becomes a present, empty view.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}
}  // namespace

workspace_list_reply workspace_list(const CommandCall& call) { return reply(command_bus(call).workspaces().state()); }

workspace_create_reply workspace_create(const CommandCall& call, std::string name,
                                        std::optional<std::string> environment_type,
                                        std::optional<std::string> mcp_policy) {
  // Both views point into this handler's own parameters, which live until it returns. An option
  // the page left out arrives as nullopt and not as an empty text.
  return reply(bus::WorkspaceCommands(command_bus(call))
                   .create_workspace_with_options(name, view(environment_type), view(mcp_policy)));
}

workspace_rename_reply workspace_rename(const CommandCall& call, std::string workspace_id, std::string name) {
  return reply(bus::WorkspaceCommands(command_bus(call)).rename_workspace(workspace_id, name));
}

workspace_delete_reply workspace_delete(const CommandCall& call, std::string workspace_id) {
  // Carries no revision, unlike workspace_delete_if_empty, so this call states no condition on
  // what the workspace holds.
  return reply(bus::WorkspaceCommands(command_bus(call)).delete_workspace(workspace_id));
}

// Deletes the workspace only while it holds nothing at the revision the page last saw.
workspace_delete_if_empty_reply workspace_delete_if_empty(const CommandCall& call, std::string workspace_id,
                                                          std::int64_t revision) {
  return reply(bus::WorkspaceCommands(command_bus(call)).delete_workspace_if_empty(workspace_id, revision));
}

workspace_holds_nothing_reply workspace_holds_nothing(const CommandCall& call, std::string workspace_id) {
  // Only a question: its answer can be outdated by the time the page acts on it. A delete that
  // depends on emptiness goes through workspace_delete_if_empty, which sends the revision along.
  return reply(bus::WorkspaceCommands(command_bus(call)).workspace_holds_nothing(workspace_id));
}

workspace_set_active_reply workspace_set_active(const CommandCall& call, std::string workspace_id) {
  return reply(bus::WorkspaceCommands(command_bus(call)).set_active_workspace(workspace_id));
}

workspace_set_default_reply workspace_set_default(const CommandCall& call, std::string workspace_id) {
  return reply(bus::WorkspaceCommands(command_bus(call)).set_default_workspace(workspace_id));
}

workspace_update_environment_reply workspace_update_environment(const CommandCall& call, std::string workspace_id,
                                                                std::string environment_type) {
  // The type is forwarded as plain text, with no check against known values in this handler.
  return reply(bus::WorkspaceCommands(command_bus(call)).update_workspace_environment(workspace_id, environment_type));
}

workspace_update_mcp_policy_reply workspace_update_mcp_policy(const CommandCall& call, std::string workspace_id,
                                                              std::string mcp_policy) {
  return reply(bus::WorkspaceCommands(command_bus(call)).update_workspace_mcp_policy(workspace_id, mcp_policy));
}

workspace_layout_get_reply workspace_layout_get(const CommandCall& call, std::string workspace_id) {
  return reply(bus::WorkspaceCommands(command_bus(call)).workspace_layout(workspace_id));
}

workspace_layout_update_reply workspace_layout_update(const CommandCall& call, std::string workspace_id,
                                                      core::models::WorkspaceLayout layout) {
  return reply(bus::WorkspaceCommands(command_bus(call)).workspace_layout_update(workspace_id, layout));
}

}  // namespace ostrel::desktop::workspace_commands
