// The bodies of the workspace, variable and environment commands. Each runs on the
// command's open transaction, reads and writes the rows and returns its value together
// with the mutations it made, in order; none begins, commits or rolls back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/domain/command.hpp"
#include "ostrel/core/models/workspace.hpp"
#include "ostrel/core/sqlite.hpp"

namespace ostrel::workspace {

using Executor = core::sqlite::Connection;

// ---------------------------------------------------------------- workspaces

// A new workspace (not default, revision 1) with its companion rows; it becomes active.
core::Result<core::domain::DomainCommandResult<core::models::Workspace>> create_with_options_on(
    Executor& ex, const core::domain::CommandContext& context, std::string_view name,
    std::optional<std::string_view> environment_type, std::optional<std::string_view> mcp_policy);
// No mutation when the stored value already equals the normalised one.
core::Result<core::domain::DomainCommandResult<core::models::Workspace>> rename_on(
    Executor& ex, const core::domain::CommandContext& context, std::string_view workspace_id, std::string_view name);
core::Result<core::domain::DomainCommandResult<core::models::Workspace>> update_environment_type_on(
    Executor& ex, const core::domain::CommandContext& context, std::string_view workspace_id,
    std::string_view environment_type);
core::Result<core::domain::DomainCommandResult<core::models::Workspace>> update_mcp_policy_on(
    Executor& ex, const core::domain::CommandContext& context, std::string_view workspace_id,
    std::string_view mcp_policy);
// Local state only: never a mutation; revision and updated_at stay.
core::Result<core::domain::DomainCommandResult<core::models::WorkspaceState>> set_active_on(
    Executor& ex, std::string_view workspace_id);
core::Result<core::domain::DomainCommandResult<core::models::WorkspaceState>> set_default_on(
    Executor& ex, std::string_view workspace_id);
// Creates "Default Workspace" when no live workspace exists.
core::Result<core::domain::DomainCommandResult<std::monostate>> ensure_default_workspace_on(
    Executor& ex, const core::domain::CommandContext& context);
// Soft-deletes the workspace with its variables and environments (not its feature
// entities) and moves the active workspace on; refuses to delete the last live one.
core::Result<core::domain::DomainCommandResult<core::models::WorkspaceState>> delete_on(
    Executor& ex, const core::domain::CommandContext& context, std::string_view workspace_id,
    std::optional<std::string_view> deleted_at);

// Whether the journal lists the reference for the workspace.
core::Result<bool> is_bundle_credential_on(Executor& ex, std::string_view workspace_id,
                                           std::string_view credential_ref);

// ---------------------------------------------------------------- workspace variables

core::Result<core::domain::DomainCommandResult<core::models::WorkspaceVariable>> create_variable_on(
    Executor& ex, const core::domain::CommandContext& context, std::string_view workspace_id,
    core::models::WorkspaceVariableInput input);
core::Result<core::domain::DomainCommandResult<core::models::WorkspaceVariable>> update_variable_on(
    Executor& ex, const core::domain::CommandContext& context, std::string_view workspace_id,
    std::string_view variable_id, core::models::WorkspaceVariableInput input);
// Returns the workspace's live variables after the delete.
core::Result<core::domain::DomainCommandResult<std::vector<core::models::WorkspaceVariable>>> delete_variable_on(
    Executor& ex, const core::domain::CommandContext& context, std::string_view workspace_id,
    std::string_view variable_id);
// With `base` (the rows a screen was read from), only what the screen changed against them is
// written over the current rows (variable_persistence::replace_workspace_variables_onto);
// without, the list becomes the whole new list (the exact replace).
core::Result<core::domain::DomainCommandResult<std::vector<core::models::WorkspaceVariable>>> replace_variables_on(
    Executor& ex, const core::domain::CommandContext& context, std::string_view workspace_id,
    const std::vector<core::models::WorkspaceVariableInput>& inputs,
    const std::optional<std::vector<core::models::WorkspaceVariableInput>>& base = std::nullopt);

// ---------------------------------------------------------------- environment variables

core::Result<core::domain::DomainCommandResult<core::models::WorkspaceEnvironmentVariable>>
create_environment_variable_on(Executor& ex, const core::domain::CommandContext& context, std::string_view workspace_id,
                               std::string_view environment_id, core::models::WorkspaceVariableInput input);
core::Result<core::domain::DomainCommandResult<core::models::WorkspaceEnvironmentVariable>>
update_environment_variable_on(Executor& ex, const core::domain::CommandContext& context, std::string_view workspace_id,
                               std::string_view environment_id, std::string_view variable_id,
                               core::models::WorkspaceVariableInput input);
core::Result<core::domain::DomainCommandResult<std::vector<core::models::WorkspaceEnvironmentVariable>>>
delete_environment_variable_on(Executor& ex, const core::domain::CommandContext& context, std::string_view workspace_id,
                               std::string_view environment_id, std::string_view variable_id);
core::Result<core::domain::DomainCommandResult<std::vector<core::models::WorkspaceEnvironmentVariable>>>
replace_environment_variables_on(
    Executor& ex, const core::domain::CommandContext& context, std::string_view workspace_id,
    std::string_view environment_id, const std::vector<core::models::WorkspaceVariableInput>& inputs,
    const std::optional<std::vector<core::models::WorkspaceVariableInput>>& base = std::nullopt);

// ---------------------------------------------------------------- environments

core::Result<core::domain::DomainCommandResult<core::models::WorkspaceEnvironment>> update_environment_metadata_on(
    Executor& ex, const core::domain::CommandContext& context, std::string_view workspace_id,
    std::string_view environment_id, std::string_view name, std::int64_t sort_order);
// A new environment from a native or Postman environment document, under a free name.
core::Result<core::domain::DomainCommandResult<core::models::WorkspaceEnvironment>> import_environment_on(
    Executor& ex, const core::domain::CommandContext& context, std::string_view workspace_id, std::string_view content);
// Returns the workspace's live environments after the delete.
core::Result<core::domain::DomainCommandResult<std::vector<core::models::WorkspaceEnvironment>>> delete_environment_on(
    Executor& ex, const core::domain::CommandContext& context, std::string_view workspace_id,
    std::string_view environment_id);
core::Result<core::domain::DomainCommandResult<std::vector<core::models::WorkspaceEnvironment>>>
reorder_environments_on(Executor& ex, const core::domain::CommandContext& context, std::string_view workspace_id,
                        const std::vector<std::string>& environment_ids);
// Local state only: never a mutation. A blank or absent id clears the choice.
core::Result<core::domain::DomainCommandResult<std::vector<core::models::WorkspaceEnvironment>>>
set_active_environment_on(Executor& ex, std::string_view workspace_id, std::optional<std::string_view> environment_id);

}  // namespace ostrel::workspace
