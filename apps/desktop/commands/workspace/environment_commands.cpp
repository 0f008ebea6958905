/*
 * Passes the page's environment commands on to the command bus and turns the results into replies.
 * The handlers hold no state: each builds a `WorkspaceCommands` from the call's bus, makes one
 * call on it and hands the result to `reply`, success and failure alike. Names, conflicts and
 * unchanged rows are therefore judged behind the bus, and a rule added here would apply to this
 * entry point alone. Arguments arrive already decoded, so a wrong JSON type is refused before a
 * handler runs.
 */
#include <optional>
#include <string>
#include <vector>

#include "ostrel/bus/workspace_commands.hpp"
#include "ostrel/workspace/workspace.hpp"
#include "support.hpp"
#include "workspace/handlers.hpp"

namespace ostrel::desktop::workspace_commands {

using core::models::WorkspaceVariableInput;

workspace_environments_list_reply workspace_environments_list(const CommandCall& call, std::string workspace_id) {
  return reply(bus::WorkspaceCommands(command_bus(call)).workspace_environments_list(workspace_id));
}

// Takes two separate id lists, environments first and variables second. Both have the same type,
// so swapping them would still compile.
workspace_environments_of_reply workspace_environments_of(const CommandCall& call, std::string workspace_id,
                                                          std::vector<std::string> environment_ids,
                                                          std::vector<std::string> variable_ids) {
  return reply(
      bus::WorkspaceCommands(command_bus(call)).workspace_environments_of(workspace_id, environment_ids, variable_ids));
}

workspace_environment_create_reply workspace_environment_create(const CommandCall& call, std::string workspace_id,
                                                                std::string name) {
  return reply(bus::WorkspaceCommands(command_bus(call)).workspace_environment_create(workspace_id, name));
}

// Saves the name and the variables together, with what the screen had read as `base_name` and
// `base`. If the stored name is now Staging and the base is Dev, sending Dev keeps Staging, while
// sending Prod is refused as a row conflict.
workspace_environment_update_reply workspace_environment_update(
    const CommandCall& call, std::string workspace_id, std::string environment_id, std::string name,
    std::vector<WorkspaceVariableInput> variables, std::optional<std::string> base_name,
    std::optional<std::vector<WorkspaceVariableInput>> base) {
  // The optionals are passed on as they are. An absent `base` is not the same as an empty one,
  // which says that the list was read and had no rows, so don't replace it with a default.
  return reply(bus::WorkspaceCommands(command_bus(call))
                   .workspace_environment_update(workspace_id, environment_id, name, std::move(variables),
                                                 std::move(base_name), std::move(base)));
}

// Changes the name and the place without touching the variables. Sending both as stored writes
// nothing, so the revision stays. `sort_order` must be a JSON integer: the string "1" is refused
// during decoding.
workspace_environment_update_metadata_reply workspace_environment_update_metadata(const CommandCall& call,
                                                                                  std::string workspace_id,
                                                                                  std::string environment_id,
                                                                                  std::string name,
                                                                                  std::int64_t sort_order) {
  return reply(bus::WorkspaceCommands(command_bus(call))
                   .workspace_environment_update_metadata(workspace_id, environment_id, name, sort_order));
}

// The order of the ids in the list is the request itself, so it must reach the bus unsorted.
workspace_environments_reorder_reply workspace_environments_reorder(const CommandCall& call, std::string workspace_id,
                                                                    std::vector<std::string> environment_ids) {
  return reply(bus::WorkspaceCommands(command_bus(call))
                   .workspace_environments_reorder(workspace_id, std::move(environment_ids)));
}

// Answers with the environments that remain, an empty list after the last one. The environment's
// variables are deleted with it.
workspace_environment_delete_reply workspace_environment_delete(const CommandCall& call, std::string workspace_id,
                                                                std::string environment_id) {
  return reply(bus::WorkspaceCommands(command_bus(call)).workspace_environment_delete(workspace_id, environment_id));
}

// The reply is the workspace's list of environments with their `isActive` flags, not just the
// chosen one. An absent id is passed on as no environment.
workspace_environment_set_active_reply workspace_environment_set_active(const CommandCall& call,
                                                                        std::string workspace_id,
                                                                        std::optional<std::string> environment_id) {
  // The view points into the `environment_id` parameter, which lives until the handler returns, so
  // it stays valid during the bus call. The type is spelled out because a string view and
  // `nullopt` have no common type for the conditional. An empty string stays a value and does not
  // turn into `nullopt`.
  const std::optional<std::string_view> environment =
      environment_id ? std::optional<std::string_view>(*environment_id) : std::nullopt;
  return reply(bus::WorkspaceCommands(command_bus(call)).workspace_environment_set_active(workspace_id, environment));
}

// The environment must exist already, as its id comes from an earlier create or list.
workspace_environment_variable_create_reply workspace_environment_variable_create(const CommandCall& call,
                                                                                  std::string workspace_id,
                                                                                  std::string environment_id,
                                                                                  WorkspaceVariableInput input) {
  return reply(bus::WorkspaceCommands(command_bus(call))
                   .workspace_environment_variable_create(workspace_id, environment_id, std::move(input)));
}

// Three strings in a row identify the target: workspace, environment, variable. The compiler can't
// catch a swap, so keep this order in step with the bus method.
workspace_environment_variable_update_reply workspace_environment_variable_update(const CommandCall& call,
                                                                                  std::string workspace_id,
                                                                                  std::string environment_id,
                                                                                  std::string variable_id,
                                                                                  WorkspaceVariableInput input) {
  return reply(bus::WorkspaceCommands(command_bus(call))
                   .workspace_environment_variable_update(workspace_id, environment_id, variable_id, std::move(input)));
}

workspace_environment_variable_delete_reply workspace_environment_variable_delete(const CommandCall& call,
                                                                                  std::string workspace_id,
                                                                                  std::string environment_id,
                                                                                  std::string variable_id) {
  return reply(bus::WorkspaceCommands(command_bus(call))
                   .workspace_environment_variable_delete(workspace_id, environment_id, variable_id));
}

// Does for the variables what `workspace_environment_update` does, but without a name, so there is
// no base name to compare. The lists are moved because this is their last use, while the ids are
// passed without a move.
workspace_environment_variables_replace_reply workspace_environment_variables_replace(
    const CommandCall& call, std::string workspace_id, std::string environment_id,
    std::vector<WorkspaceVariableInput> variables, std::optional<std::vector<WorkspaceVariableInput>> base) {
  return reply(bus::WorkspaceCommands(command_bus(call))
                   .workspace_environment_variables_replace(workspace_id, environment_id, std::move(variables),
                                                            std::move(base)));
}

}  // namespace ostrel::desktop::workspace_commands
