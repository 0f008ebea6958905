// WorkspaceCommands: workspaces, their variables, their environments and their layout. A view of a
// bus, as cheap to make as a copy of it: bus::WorkspaceCommands(bus).operation(...).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/bus/command_bus.hpp"
#include "ostrel/core/models/workspace.hpp"

namespace ostrel::bus {

class WorkspaceCommands : public CommandBus {
 public:
  explicit WorkspaceCommands(const CommandBus& bus) : CommandBus(bus) {}

  // ================================================================ workspaces

  Result<core::models::Workspace> create_workspace_with_options(std::string_view name,
                                                                std::optional<std::string_view> environment_type,
                                                                std::optional<std::string_view> mcp_policy) const;
  Result<core::models::Workspace> rename_workspace(std::string_view workspace_id, std::string_view name) const;
  Result<core::models::Workspace> update_workspace_environment(std::string_view workspace_id,
                                                               std::string_view environment_type) const;
  Result<core::models::Workspace> update_workspace_mcp_policy(std::string_view workspace_id,
                                                              std::string_view mcp_policy) const;
  Result<core::models::WorkspaceState> set_active_workspace(std::string_view workspace_id) const;
  Result<core::models::WorkspaceState> set_default_workspace(std::string_view workspace_id) const;
  Status ensure_default_workspace() const;
  // Soft-deletes the workspace and everything it holds in one transaction; after the commit
  // the SSH and database engines release what belonged to the deleted connections.
  Result<core::models::WorkspaceState> delete_workspace(std::string_view workspace_id) const;
  // delete_workspace, only while the workspace holds nothing (WorkspaceService::holds_nothing_on,
  // judged in the delete's transaction) at a revision up to at_revision: true when deleted,
  // false when it held something and nothing was deleted.
  Result<bool> delete_workspace_if_empty(std::string_view workspace_id, std::int64_t at_revision) const;
  // Whether the workspace holds nothing yet (WorkspaceService::holds_nothing).
  Result<bool> workspace_holds_nothing(std::string_view workspace_id) const;
  // The workspace's user-interface layout, and its update (validated, stored, read back).
  Result<core::models::WorkspaceLayout> workspace_layout(std::string_view workspace_id) const;
  Result<core::models::WorkspaceLayout> workspace_layout_update(std::string_view workspace_id,
                                                                const core::models::WorkspaceLayout& layout) const;

  // ================================================================ workspace variables

  // The live variables of a live workspace in display order; reads only.
  Result<std::vector<core::models::WorkspaceVariable>> workspace_variables_list(std::string_view workspace_id) const;
  // The live variables of a live workspace among these ids, in display order; an id of none is left out.
  Result<std::vector<core::models::WorkspaceVariable>> workspace_variables_of(
      std::string_view workspace_id, const std::vector<std::string>& variable_ids) const;
  // The text with each {{name}} replaced from the workspace's variables and, when one is
  // named, an environment's; reads only.
  Result<std::string> workspace_variables_resolve(std::string_view workspace_id,
                                                  std::optional<std::string_view> environment_id,
                                                  std::string_view input) const;
  // The new variable goes after the last live one, in a place of its own; so does a new
  // environment variable.
  Result<core::models::WorkspaceVariable> workspace_variable_create(std::string_view workspace_id,
                                                                    core::models::WorkspaceVariableInput input) const;
  Result<core::models::WorkspaceVariable> workspace_variable_update(std::string_view workspace_id,
                                                                    std::string_view variable_id,
                                                                    core::models::WorkspaceVariableInput input) const;
  Result<std::vector<core::models::WorkspaceVariable>> workspace_variable_delete(std::string_view workspace_id,
                                                                                 std::string_view variable_id) const;
  // With `base` (the rows a screen was read from, in their order), only the screen's own
  // changes against them are applied onto the current rows; a row another writer changed
  // meanwhile keeps that change, one changed on both sides fails with RowConflict (see
  // variable_persistence::replace_workspace_variables_onto). Without, the exact replace.
  Result<std::vector<core::models::WorkspaceVariable>> workspace_variables_replace(
      std::string_view workspace_id, std::vector<core::models::WorkspaceVariableInput> inputs,
      std::optional<std::vector<core::models::WorkspaceVariableInput>> base = std::nullopt) const;

  // ================================================================ environments

  // The live environments of a live workspace in display order; reads only.
  Result<std::vector<core::models::WorkspaceEnvironment>> workspace_environments_list(
      std::string_view workspace_id) const;
  // Those of them among the environments named and those holding a variable named (see
  // variables::environments_of_on).
  Result<std::vector<core::models::WorkspaceEnvironment>> workspace_environments_of(
      std::string_view workspace_id, const std::vector<std::string>& environment_ids,
      const std::vector<std::string>& variable_ids) const;
  Result<core::models::WorkspaceEnvironmentVariable> workspace_environment_variable_create(
      std::string_view workspace_id, std::string_view environment_id, core::models::WorkspaceVariableInput input) const;
  Result<core::models::WorkspaceEnvironmentVariable> workspace_environment_variable_update(
      std::string_view workspace_id, std::string_view environment_id, std::string_view variable_id,
      core::models::WorkspaceVariableInput input) const;
  Result<std::vector<core::models::WorkspaceEnvironmentVariable>> workspace_environment_variable_delete(
      std::string_view workspace_id, std::string_view environment_id, std::string_view variable_id) const;
  // `base` as in workspace_variables_replace.
  Result<std::vector<core::models::WorkspaceEnvironmentVariable>> workspace_environment_variables_replace(
      std::string_view workspace_id, std::string_view environment_id,
      std::vector<core::models::WorkspaceVariableInput> inputs,
      std::optional<std::vector<core::models::WorkspaceVariableInput>> base = std::nullopt) const;

  Result<core::models::WorkspaceEnvironment> workspace_environment_create(std::string_view workspace_id,
                                                                          std::string_view name) const;
  // `base_name` and `base`: the name and rows a screen was read from (see
  // WorkspaceService::update_environment_on).
  Result<core::models::WorkspaceEnvironment> workspace_environment_update(
      std::string_view workspace_id, std::string_view environment_id, std::string_view name,
      std::vector<core::models::WorkspaceVariableInput> variables, std::optional<std::string> base_name = std::nullopt,
      std::optional<std::vector<core::models::WorkspaceVariableInput>> base = std::nullopt) const;
  Result<core::models::WorkspaceEnvironment> workspace_environment_update_metadata(std::string_view workspace_id,
                                                                                   std::string_view environment_id,
                                                                                   std::string_view name,
                                                                                   std::int64_t sort_order) const;
  Result<core::models::WorkspaceEnvironment> workspace_environment_import(std::string_view workspace_id,
                                                                          std::string_view content) const;
  Result<std::vector<core::models::WorkspaceEnvironment>> workspace_environment_delete(
      std::string_view workspace_id, std::string_view environment_id) const;
  Result<std::vector<core::models::WorkspaceEnvironment>> workspace_environments_reorder(
      std::string_view workspace_id, std::vector<std::string> environment_ids) const;
  Result<std::vector<core::models::WorkspaceEnvironment>> workspace_environment_set_active(
      std::string_view workspace_id, std::optional<std::string_view> environment_id) const;

 private:
  // The delete, or with a revision, nothing unless the workspace holds nothing (then none).
  Result<std::optional<core::models::WorkspaceState>> delete_workspace_when(
      std::string_view workspace_id, std::optional<std::int64_t> empty_at_revision) const;
};

}  // namespace ostrel::bus
