// Workspace environments in the older API environment shape: {name, flat KeyValue list}.
#include <algorithm>
#include <limits>

#include "bus_names.hpp"
#include "ostrel/bus/api_commands.hpp"
#include "ostrel/bus/workspace_commands.hpp"
#include "ostrel/workspace/workspace.hpp"

namespace ostrel::bus {

using core::models::ApiEnvironment;

namespace {

// Adapts the older shape to the workspace environment commands: calls go through a temporary
// WorkspaceCommands made from this bus, and results are converted back by legacy_api_environment.
// Listing reads from the workspace service directly. Only update has real work to do, because the
// flat variables it receives lack fields that the stored ones have.
std::vector<ApiEnvironment> legacy_list(std::vector<WorkspaceEnvironment> environments) {
  std::vector<ApiEnvironment> out;
  out.reserve(environments.size());
  for (auto& environment : environments) {
    out.push_back(workspace_variable_commands::legacy_api_environment(std::move(environment)));
  }
  return out;
}

}  // namespace

Result<std::vector<ApiEnvironment>> ApiCommands::api_environments_list(std::string_view workspace_id) const {
  OSTREL_TRY_ASSIGN(auto environments, workspaces().list_environments(workspace_id));
  return legacy_list(std::move(environments));
}

Result<ApiEnvironment> ApiCommands::api_environment_create(std::string_view workspace_id, std::string_view name) const {
  OSTREL_TRY_ASSIGN(auto environment, WorkspaceCommands(*this).workspace_environment_create(workspace_id, name));
  return workspace_variable_commands::legacy_api_environment(std::move(environment));
}

// Rebuilds full variable inputs from the flat list by matching keys against the stored
// environment, then updates through WorkspaceCommands. An environment id not in the workspace's
// list fails with not_found before anything is written.
Result<ApiEnvironment> ApiCommands::api_environment_update(std::string_view workspace_id,
                                                           std::string_view environment_id, std::string_view name,
                                                           std::vector<core::models::KeyValue> variables) const {
  OSTREL_TRY_ASSIGN(auto environments, workspaces().list_environments(workspace_id));
  auto found = std::ranges::find_if(environments, [&](const auto& e) { return e.id == environment_id; });
  if (found == environments.end()) return fail(AppError::not_found("workspace environment"));

  std::vector<core::models::WorkspaceVariableInput> inputs;
  inputs.reserve(variables.size());
  for (std::size_t i = 0; i < variables.size(); ++i) {
    auto& entry = variables[i];
    core::models::WorkspaceVariableInput input;
    // The key is copied because the lookup below still compares against entry.key; the value is
    // not needed again and can be moved.
    input.key = entry.key;
    input.value = std::move(entry.value);
    input.is_enabled = entry.enabled;
    // Position in the list becomes the order: three entries get 0, 1 and 2. The min keeps the
    // index within what the signed type can hold before the cast.
    input.sort_order = static_cast<std::int64_t>(std::min<std::size_t>(i, std::numeric_limits<std::int64_t>::max()));
    auto stored = std::ranges::find_if(found->variables, [&](const auto& v) { return v.key == entry.key; });
    // A stored variable with the same key lends its id, secret flag and description, while value
    // and enabled flag come from the caller. If API_HOST is stored and the caller sends HOST,
    // there is no match, and the entry goes in without an id.
    if (stored != found->variables.end()) {
      input.id = stored->id;
      input.is_secret = stored->is_secret;
      input.description = stored->description;
    }
    inputs.push_back(std::move(input));
  }
  // No base name or base rows are passed, since this older shape has no record of what the
  // caller's copy was read from.
  OSTREL_TRY_ASSIGN(auto updated, WorkspaceCommands(*this).workspace_environment_update(workspace_id, environment_id,
                                                                                        name, std::move(inputs)));
  return workspace_variable_commands::legacy_api_environment(std::move(updated));
}

Result<std::vector<ApiEnvironment>> ApiCommands::api_environment_delete(std::string_view workspace_id,
                                                                        std::string_view environment_id) const {
  OSTREL_TRY_ASSIGN(auto remaining,
                    WorkspaceCommands(*this).workspace_environment_delete(workspace_id, environment_id));
  return legacy_list(std::move(remaining));
}

// An absent environment_id is passed through as absent. The result is the list of environments the
// command returns, not just the one activated.
Result<std::vector<ApiEnvironment>> ApiCommands::api_environment_activate(
    std::string_view workspace_id, std::optional<std::string_view> environment_id) const {
  OSTREL_TRY_ASSIGN(auto environments,
                    WorkspaceCommands(*this).workspace_environment_set_active(workspace_id, environment_id));
  return legacy_list(std::move(environments));
}

}  // namespace ostrel::bus
