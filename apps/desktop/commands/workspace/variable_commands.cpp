/*
 * Connects the page's variable calls to the command bus. Each handler builds a short-lived
 * bus::WorkspaceCommands over the call's bus, forwards its arguments and passes the result through
 * reply, which gives the handler's return value. Nothing is kept between calls, and no argument is
 * checked here, so a new rule about variables does not belong to this layer.
 */
#include <optional>
#include <string>
#include <vector>

#include "ostrel/bus/workspace_commands.hpp"
#include "ostrel/core/models/workspace.hpp"
#include "support.hpp"
#include "workspace/handlers.hpp"

namespace ostrel::desktop::workspace_commands {

using core::models::WorkspaceVariableInput;

workspace_variables_list_reply workspace_variables_list(const CommandCall& call, std::string workspace_id) {
  return reply(bus::WorkspaceCommands(command_bus(call)).workspace_variables_list(workspace_id));
}

workspace_variables_of_reply workspace_variables_of(const CommandCall& call, std::string workspace_id,
                                                    std::vector<std::string> variable_ids) {
  return reply(bus::WorkspaceCommands(command_bus(call)).workspace_variables_of(workspace_id, variable_ids));
}

// The base list is optional, and its absence is passed on as nullopt, which differs from an empty
// list. Both lists are moved, so neither may be read after the call.
workspace_variables_replace_reply workspace_variables_replace(const CommandCall& call, std::string workspace_id,
                                                              std::vector<WorkspaceVariableInput> variables,
                                                              std::optional<std::vector<WorkspaceVariableInput>> base) {
  return reply(bus::WorkspaceCommands(command_bus(call))
                   .workspace_variables_replace(workspace_id, std::move(variables), std::move(base)));
}

workspace_variable_create_reply workspace_variable_create(const CommandCall& call, std::string workspace_id,
                                                          WorkspaceVariableInput input) {
  return reply(bus::WorkspaceCommands(command_bus(call)).workspace_variable_create(workspace_id, std::move(input)));
}

workspace_variable_update_reply workspace_variable_update(const CommandCall& call, std::string workspace_id,
                                                          std::string variable_id, WorkspaceVariableInput input) {
  // The id travels beside the input, so the variable to change is named by variable_id and not by
  // anything taken from the input here.
  return reply(
      bus::WorkspaceCommands(command_bus(call)).workspace_variable_update(workspace_id, variable_id, std::move(input)));
}

workspace_variable_delete_reply workspace_variable_delete(const CommandCall& call, std::string workspace_id,
                                                          std::string variable_id) {
  return reply(bus::WorkspaceCommands(command_bus(call)).workspace_variable_delete(workspace_id, variable_id));
}

workspace_variables_resolve_reply workspace_variables_resolve(const CommandCall& call, std::string workspace_id,
                                                              std::optional<std::string> environment_id,
                                                              std::string input) {
  // The view borrows the characters of environment_id, a by-value parameter that lives until the
  // handler returns, so it holds for the whole call. An absent id stays nullopt, while an id of ""
  // becomes a present view of length zero; the two remain distinct.
  const std::optional<std::string_view> environment =
      environment_id ? std::optional<std::string_view>(*environment_id) : std::nullopt;
  return reply(bus::WorkspaceCommands(command_bus(call)).workspace_variables_resolve(workspace_id, environment, input));
}

}  // namespace ostrel::desktop::workspace_commands
