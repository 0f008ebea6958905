// Row writes of workspace variables and environment variables, soft deletes, the exact
// replace that makes a variable set equal to an ordered list of inputs, and the replace of a
// list saved from a screen read earlier.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/domain/command.hpp"
#include "ostrel/core/models/workspace.hpp"
#include "ostrel/core/sqlite.hpp"

namespace ostrel::workspace::variable_persistence {

using Executor = core::sqlite::Connection;

inline constexpr std::string_view kWorkspaceVariablesTable = "workspace_variables";
inline constexpr std::string_view kWorkspaceEnvironmentsTable = "workspace_environments";
inline constexpr std::string_view kWorkspaceEnvironmentVariablesTable = "workspace_environment_variables";

// Soft-deletes one live row of the named table (sets deleted_at and updated_at, revision
// + 1) and returns the new revision. A row that is not live is a Database error.
core::Result<std::int64_t> soft_delete(Executor& ex, std::string_view table, std::string_view workspace_id,
                                       std::string_view row_id, std::optional<std::string_view> environment_id,
                                       std::string_view timestamp);
// Sets deleted_at alone, so that a key can move to another row within one transaction.
core::Status mark_temporarily_deleted(Executor& ex, std::string_view table, std::string_view row_id,
                                      std::string_view timestamp);

core::Status insert_workspace_variable(Executor& ex, std::string_view workspace_id, std::string_view row_id,
                                       const core::models::WorkspaceVariableInput& input, std::int64_t sort_order,
                                       std::string_view timestamp);
// Also revives a deleted row. Returns the new revision.
core::Result<std::int64_t> update_workspace_variable(Executor& ex, std::string_view workspace_id,
                                                     std::string_view row_id,
                                                     const core::models::WorkspaceVariableInput& input,
                                                     std::int64_t sort_order, std::string_view timestamp);
core::Status insert_environment_variable(Executor& ex, std::string_view workspace_id, std::string_view environment_id,
                                         std::string_view row_id, const core::models::WorkspaceVariableInput& input,
                                         std::int64_t sort_order, std::string_view timestamp);
core::Result<std::int64_t> update_environment_variable(Executor& ex, std::string_view workspace_id,
                                                       std::string_view environment_id, std::string_view row_id,
                                                       const core::models::WorkspaceVariableInput& input,
                                                       std::int64_t sort_order, std::string_view timestamp);

// True when writing the input at this sort order would change nothing.
bool same_workspace_variable(const core::models::WorkspaceVariable& stored,
                             const core::models::WorkspaceVariableInput& input, std::int64_t sort_order);
bool same_environment_variable(const core::models::WorkspaceEnvironmentVariable& stored,
                               const core::models::WorkspaceVariableInput& input, std::int64_t sort_order);

// Makes the live variables equal, in content and order, to the (validated) inputs. Returns
// the Delete mutations of dropped rows, then the Upsert mutations in input order.
core::Result<std::vector<core::domain::DomainMutation>> replace_workspace_variables_exact(
    Executor& ex, const core::domain::CommandContext& context, std::string_view workspace_id,
    const std::vector<core::models::WorkspaceVariableInput>& inputs);
core::Result<std::vector<core::domain::DomainMutation>> replace_environment_variables_exact(
    Executor& ex, const core::domain::CommandContext& context, std::string_view workspace_id,
    std::string_view environment_id, const std::vector<core::models::WorkspaceVariableInput>& inputs);

// A list saved from a screen read earlier: `base` holds the rows the screen was read from (in
// their order, each with its id), `inputs` the (validated) list it shows now. Only the rows the
// screen added, edited, moved or removed against `base` are written over the current rows; a
// row changed elsewhere since keeps that change (see variable_rebase.hpp, whose Validation and
// RowConflict failures these return before writing). Then as the exact replace, of the merged
// list, checked by validate_variables first.
core::Result<std::vector<core::domain::DomainMutation>> replace_workspace_variables_onto(
    Executor& ex, const core::domain::CommandContext& context, std::string_view workspace_id,
    const std::vector<core::models::WorkspaceVariableInput>& inputs,
    const std::vector<core::models::WorkspaceVariableInput>& base);
core::Result<std::vector<core::domain::DomainMutation>> replace_environment_variables_onto(
    Executor& ex, const core::domain::CommandContext& context, std::string_view workspace_id,
    std::string_view environment_id, const std::vector<core::models::WorkspaceVariableInput>& inputs,
    const std::vector<core::models::WorkspaceVariableInput>& base);

}  // namespace ostrel::workspace::variable_persistence
