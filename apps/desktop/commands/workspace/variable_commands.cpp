#include <optional>
#include <string>
#include <vector>

#include "ostrel/storage/local_db.hpp"
#include "ostrel/workspace/variables.hpp"
#include "ostrel/workspace/workspace.hpp"
#include "support.hpp"
#include "workspace/handlers.hpp"

namespace ostrel::desktop::workspace_commands {

using core::models::WorkspaceVariableInput;

Reply workspace_variables_list(const CommandCall& call) {
  OSTREL_ARG(std::string, workspace_id, call, "workspaceId");
  // The engine has no single read for this yet: the live workspace, then its live variables,
  // on one pooled connection.
  auto list = [&]() -> core::Result<std::vector<core::models::WorkspaceVariable>> {
    OSTREL_TRY_ASSIGN(auto conn, command_bus(call).pool().acquire());
    OSTREL_TRY(workspace::get_workspace_on(*conn, workspace_id, false));
    return workspace::variables::list_variables_on(*conn, workspace_id, false);
  };
  return reply(list());
}

Reply workspace_variables_replace(const CommandCall& call) {
  OSTREL_ARG(std::string, workspace_id, call, "workspaceId");
  OSTREL_ARG(std::vector<WorkspaceVariableInput>, variables, call, "variables");
  return reply(command_bus(call).workspace_variables_replace(workspace_id, std::move(variables)));
}

Reply workspace_variable_create(const CommandCall& call) {
  OSTREL_ARG(std::string, workspace_id, call, "workspaceId");
  OSTREL_ARG(WorkspaceVariableInput, input, call, "input");
  return reply(command_bus(call).workspace_variable_create(workspace_id, std::move(input)));
}

Reply workspace_variable_update(const CommandCall& call) {
  OSTREL_ARG(std::string, workspace_id, call, "workspaceId");
  OSTREL_ARG(std::string, variable_id, call, "variableId");
  OSTREL_ARG(WorkspaceVariableInput, input, call, "input");
  return reply(command_bus(call).workspace_variable_update(workspace_id, variable_id, std::move(input)));
}

Reply workspace_variable_delete(const CommandCall& call) {
  OSTREL_ARG(std::string, workspace_id, call, "workspaceId");
  OSTREL_ARG(std::string, variable_id, call, "variableId");
  return reply(command_bus(call).workspace_variable_delete(workspace_id, variable_id));
}

Reply workspace_variables_resolve(const CommandCall& call) {
  OSTREL_ARG(std::string, workspace_id, call, "workspaceId");
  OSTREL_ARG(std::optional<std::string>, environment_id, call, "activeEnvironmentId");
  OSTREL_ARG(std::string, input, call, "input");
  const std::optional<std::string_view> environment =
      environment_id ? std::optional<std::string_view>(*environment_id) : std::nullopt;
  return reply(command_bus(call).workspaces().resolve_variables(workspace_id, environment, input));
}

}  // namespace ostrel::desktop::workspace_commands
