// Commands on workspace environments and their variables.
#include "bus_names.hpp"
#include "entity_activity.hpp"
#include "ostrel/bus/workspace_commands.hpp"
#include "ostrel/workspace/commands.hpp"
#include "ostrel/workspace/variables.hpp"
#include "ostrel/workspace/workspace.hpp"

namespace ostrel::bus {

using workspace_variable_commands::counted_activity;
using workspace_variable_commands::entity_activity;

// ---------------------------------------------------------------- environment variables

Result<WorkspaceEnvironmentVariable> WorkspaceCommands::workspace_environment_variable_create(
    std::string_view workspace_id, std::string_view environment_id, WorkspaceVariableInput input) const {
  // The action name is written twice, here and in the activity below, and the two literals have to
  // be changed together. The activity has no target because the variable gets its id only once the
  // domain call has made it.
  const auto context = CommandContext::local("workspace.environment_variable.create");
  // The lambda borrows the parameters by reference, string views included, so it has to run before
  // execute_domain_command returns. The Result it yields is what the caller receives.
  return execute_domain_command(
      context, entity_activity(workspace_id, "workspace.environment_variable.create", std::nullopt),
      [&](Connection& conn, const CommandContext& ctx) {
        // input is moved out of the parameter, so the lambda can hand over its contents only once
        // and nothing may read input after this call.
        return workspace::create_environment_variable_on(conn, ctx, workspace_id, environment_id, std::move(input));
      });
}

// The variable already exists here, so its id is the activity's target. The environment id goes to
// the domain call alone; the activity does not carry it.
Result<WorkspaceEnvironmentVariable> WorkspaceCommands::workspace_environment_variable_update(
    std::string_view workspace_id, std::string_view environment_id, std::string_view variable_id,
    WorkspaceVariableInput input) const {
  const auto context = CommandContext::local("workspace.environment_variable.update");
  return execute_domain_command(context,
                                entity_activity(workspace_id, "workspace.environment_variable.update", variable_id),
                                [&](Connection& conn, const CommandContext& ctx) {
                                  return workspace::update_environment_variable_on(
                                      conn, ctx, workspace_id, environment_id, variable_id, std::move(input));
                                });
}

// Gives back a list of variables, not the one removed. The id of the removed variable is kept in
// the activity's target, which is built before the deletion runs.
Result<std::vector<WorkspaceEnvironmentVariable>> WorkspaceCommands::workspace_environment_variable_delete(
    std::string_view workspace_id, std::string_view environment_id, std::string_view variable_id) const {
  const auto context = CommandContext::local("workspace.environment_variable.delete");
  return execute_domain_command(
      context, entity_activity(workspace_id, "workspace.environment_variable.delete", variable_id),
      [&](Connection& conn, const CommandContext& ctx) {
        return workspace::delete_environment_variable_on(conn, ctx, workspace_id, environment_id, variable_id);
      });
}

// The activity points at the environment, since no single variable stands for the whole list, and
// notes only how many were sent: three inputs give variableCount 3 and an empty list gives 0. An
// absent base and an empty base are different values and are passed on as such.
Result<std::vector<WorkspaceEnvironmentVariable>> WorkspaceCommands::workspace_environment_variables_replace(
    std::string_view workspace_id, std::string_view environment_id, std::vector<WorkspaceVariableInput> inputs,
    std::optional<std::vector<WorkspaceVariableInput>> base) const {
  const auto context = CommandContext::local("workspace.environment_variables.replace");
  return execute_domain_command(context,
                                counted_activity(workspace_id, "workspace.environment_variables.replace",
                                                 environment_id, "variableCount", inputs.size()),
                                [&](Connection& conn, const CommandContext& ctx) {
                                  // inputs and base are passed without a move, so they keep their
                                  // contents after the call, unlike the single input of create and
                                  // update.
                                  return workspace::replace_environment_variables_on(conn, ctx, workspace_id,
                                                                                     environment_id, inputs, base);
                                });
}

// ---------------------------------------------------------------- environments

Result<std::vector<WorkspaceEnvironment>> WorkspaceCommands::workspace_environments_list(
    std::string_view workspace_id) const {
  // A plain read: it goes straight to the workspace service, with no command context and no
  // activity.
  return workspaces().list_environments(workspace_id);
}

Result<std::vector<WorkspaceEnvironment>> WorkspaceCommands::workspace_environments_of(
    std::string_view workspace_id, const std::vector<std::string>& environment_ids,
    const std::vector<std::string>& variable_ids) const {
  // One pooled connection, no transaction: the workspace must be live, then its environments.
  OSTREL_TRY_ASSIGN(auto conn, pool().acquire());
  // Only the outcome matters and the workspace itself is dropped. An error returns from here,
  // before the environments are read, so a missing workspace is not mistaken for one without
  // matching environments.
  OSTREL_TRY(workspace::get_workspace_on(*conn, workspace_id, false));
  // Runs on the connection acquired above, which conn holds until the function returns, so the two
  // reads take one connection from the pool and not two.
  return workspace::variables::environments_of_on(*conn, workspace_id, environment_ids, variable_ids);
}

// As with a new variable, there is no id to name as the target yet. The name is given to the
// domain call only and does not appear in the activity.
Result<WorkspaceEnvironment> WorkspaceCommands::workspace_environment_create(std::string_view workspace_id,
                                                                             std::string_view name) const {
  const auto context = CommandContext::local("workspace.environment.create");
  return execute_domain_command(context, entity_activity(workspace_id, "workspace.environment.create", std::nullopt),
                                [&](Connection& conn, const CommandContext& ctx) {
                                  return workspace::WorkspaceService::create_environment_on(conn, ctx, workspace_id,
                                                                                            name);
                                });
}

// Name and variables change together in one command. base_name and base are both optional and
// independent of each other; they are handed on untouched, so the domain call can tell an absent
// value from an empty one.
Result<WorkspaceEnvironment> WorkspaceCommands::workspace_environment_update(
    std::string_view workspace_id, std::string_view environment_id, std::string_view name,
    std::vector<WorkspaceVariableInput> variables, std::optional<std::string> base_name,
    std::optional<std::vector<WorkspaceVariableInput>> base) const {
  const auto context = CommandContext::local("workspace.environment.update");
  return execute_domain_command(
      context,
      counted_activity(workspace_id, "workspace.environment.update", environment_id, "variableCount", variables.size()),
      [&](Connection& conn, const CommandContext& ctx) {
        return workspace::WorkspaceService::update_environment_on(conn, ctx, workspace_id, environment_id, name,
                                                                  variables, base_name, base);
      });
}

// For a change of name or position that leaves the variables out of the call, hence an activity
// without variableCount. Both values are required, so a caller that changes one has to send the
// current value of the other.
Result<WorkspaceEnvironment> WorkspaceCommands::workspace_environment_update_metadata(std::string_view workspace_id,
                                                                                      std::string_view environment_id,
                                                                                      std::string_view name,
                                                                                      std::int64_t sort_order) const {
  const auto context = CommandContext::local("workspace.environment.metadata.update");
  return execute_domain_command(
      context, entity_activity(workspace_id, "workspace.environment.metadata.update", environment_id),
      [&](Connection& conn, const CommandContext& ctx) {
        return workspace::update_environment_metadata_on(conn, ctx, workspace_id, environment_id, name, sort_order);
      });
}

// The activity records the size of the content, never the content itself. The size is in bytes,
// not characters: an "é" in UTF-8 adds 2 to contentBytes. The target is empty because the
// environment has no id before the import.
Result<WorkspaceEnvironment> WorkspaceCommands::workspace_environment_import(std::string_view workspace_id,
                                                                             std::string_view content) const {
  const auto context = CommandContext::local("workspace.environment.import");
  return execute_domain_command(
      context,
      counted_activity(workspace_id, "workspace.environment.import", std::nullopt, "contentBytes", content.size()),
      [&](Connection& conn, const CommandContext& ctx) {
        return workspace::import_environment_on(conn, ctx, workspace_id, content);
      });
}

// The target is the id of the environment being removed, taken from the argument, so building the
// activity needs no lookup.
Result<std::vector<WorkspaceEnvironment>> WorkspaceCommands::workspace_environment_delete(
    std::string_view workspace_id, std::string_view environment_id) const {
  const auto context = CommandContext::local("workspace.environment.delete");
  return execute_domain_command(context, entity_activity(workspace_id, "workspace.environment.delete", environment_id),
                                [&](Connection& conn, const CommandContext& ctx) {
                                  return workspace::delete_environment_on(conn, ctx, workspace_id, environment_id);
                                });
}

// A new order concerns several environments at once, so the workspace id also serves as the
// target. The count is that of the ids sent, repeated ids included: five ids give environmentCount
// 5.
Result<std::vector<WorkspaceEnvironment>> WorkspaceCommands::workspace_environments_reorder(
    std::string_view workspace_id, std::vector<std::string> environment_ids) const {
  const auto context = CommandContext::local("workspace.environments.reorder");
  return execute_domain_command(context,
                                counted_activity(workspace_id, "workspace.environments.reorder", workspace_id,
                                                 "environmentCount", environment_ids.size()),
                                [&](Connection& conn, const CommandContext& ctx) {
                                  return workspace::reorder_environments_on(conn, ctx, workspace_id, environment_ids);
                                });
}

// The one command here that passes no activity to execute_domain_command. The lambda leaves its
// context unnamed because the domain call does not take one. An absent environment_id is a valid
// argument and is passed on as it is.
Result<std::vector<WorkspaceEnvironment>> WorkspaceCommands::workspace_environment_set_active(
    std::string_view workspace_id, std::optional<std::string_view> environment_id) const {
  const auto context = CommandContext::local("workspace.environment.activate");
  return execute_domain_command(context, std::nullopt, [&](Connection& conn, const CommandContext&) {
    return workspace::set_active_environment_on(conn, workspace_id, environment_id);
  });
}

}  // namespace ostrel::bus
