// Commands on workspace variables.
#include "bus_names.hpp"
#include "entity_activity.hpp"
#include "ostrel/bus/workspace_commands.hpp"
#include "ostrel/workspace/commands.hpp"
#include "ostrel/workspace/variables.hpp"
#include "ostrel/workspace/workspace.hpp"

namespace ostrel::bus {

using core::models::WorkspaceVariable;
using workspace_variable_commands::counted_activity;
using workspace_variable_commands::entity_activity;

namespace workspace_variable_commands {

CommandActivity entity_activity(std::string_view workspace_id, std::string_view action,
                                std::optional<std::string_view> target_id) {
  CommandActivity activity;
  activity.workspace_id = std::string(workspace_id);
  activity.action = std::string(action);
  if (target_id) activity.target_id = std::string(*target_id);
  return activity;
}

CommandActivity counted_activity(std::string_view workspace_id, std::string_view action,
                                 std::optional<std::string_view> target_id, std::string key, std::size_t count) {
  CommandActivity activity = entity_activity(workspace_id, action, target_id);
  activity.details.insert(std::move(key), Value(static_cast<unsigned long long>(count)));
  return activity;
}

}  // namespace workspace_variable_commands

Result<std::vector<WorkspaceVariable>> WorkspaceCommands::workspace_variables_list(
    std::string_view workspace_id) const {
  // One pooled connection, no transaction: the workspace must be live, then its variables.
  OSTREL_TRY_ASSIGN(auto conn, pool().acquire());
  OSTREL_TRY(workspace::get_workspace_on(*conn, workspace_id, false));
  return workspace::variables::list_variables_on(*conn, workspace_id, false);
}

Result<std::vector<WorkspaceVariable>> WorkspaceCommands::workspace_variables_of(
    std::string_view workspace_id, const std::vector<std::string>& variable_ids) const {
  OSTREL_TRY_ASSIGN(auto conn, pool().acquire());
  OSTREL_TRY(workspace::get_workspace_on(*conn, workspace_id, false));
  return workspace::variables::variables_of_on(*conn, workspace_id, variable_ids);
}

Result<std::string> WorkspaceCommands::workspace_variables_resolve(std::string_view workspace_id,
                                                                   std::optional<std::string_view> environment_id,
                                                                   std::string_view input) const {
  return workspaces().resolve_variables(workspace_id, environment_id, input);
}

Result<WorkspaceVariable> WorkspaceCommands::workspace_variable_create(std::string_view workspace_id,
                                                                       WorkspaceVariableInput input) const {
  const auto context = CommandContext::local("workspace.variable.create");
  return execute_domain_command(context, entity_activity(workspace_id, "workspace.variable.create", std::nullopt),
                                [&](Connection& conn, const CommandContext& ctx) {
                                  return workspace::create_variable_on(conn, ctx, workspace_id, std::move(input));
                                });
}

Result<WorkspaceVariable> WorkspaceCommands::workspace_variable_update(std::string_view workspace_id,
                                                                       std::string_view variable_id,
                                                                       WorkspaceVariableInput input) const {
  const auto context = CommandContext::local("workspace.variable.update");
  return execute_domain_command(context, entity_activity(workspace_id, "workspace.variable.update", variable_id),
                                [&](Connection& conn, const CommandContext& ctx) {
                                  return workspace::update_variable_on(conn, ctx, workspace_id, variable_id,
                                                                       std::move(input));
                                });
}

Result<std::vector<WorkspaceVariable>> WorkspaceCommands::workspace_variable_delete(
    std::string_view workspace_id, std::string_view variable_id) const {
  const auto context = CommandContext::local("workspace.variable.delete");
  return execute_domain_command(context, entity_activity(workspace_id, "workspace.variable.delete", variable_id),
                                [&](Connection& conn, const CommandContext& ctx) {
                                  return workspace::delete_variable_on(conn, ctx, workspace_id, variable_id);
                                });
}

Result<std::vector<WorkspaceVariable>> WorkspaceCommands::workspace_variables_replace(
    std::string_view workspace_id, std::vector<WorkspaceVariableInput> inputs,
    std::optional<std::vector<WorkspaceVariableInput>> base) const {
  const auto context = CommandContext::local("workspace.variables.replace");
  return execute_domain_command(
      context,
      counted_activity(workspace_id, "workspace.variables.update", workspace_id, "variableCount", inputs.size()),
      [&](Connection& conn, const CommandContext& ctx) {
        return workspace::replace_variables_on(conn, ctx, workspace_id, inputs, base);
      });
}

}  // namespace ostrel::bus
