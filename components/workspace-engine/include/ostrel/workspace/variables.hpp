// Reads of workspace variables, environments and environment variables, and the rules that
// every variable or environment write applies first (trimming, limits, uniqueness).
//
// Lists are ordered by sort_order, then created_at, then id. A row is live while its
// deleted_at is NULL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/domain/workspace.hpp"
#include "ostrel/core/models/workspace.hpp"
#include "ostrel/core/sqlite.hpp"

namespace ostrel::workspace::variables {

using Executor = core::sqlite::Connection;

inline constexpr std::size_t kMaxEnvironmentNameChars = 80;
inline constexpr std::size_t kMaxVariableKeyChars = 120;

// One row of workspace_environments.
struct WorkspaceEnvironmentRow {
#define OSTREL_ENTITY_MEMBERS row
#include "ostrel/core/entities/environment.def"

  static core::Result<WorkspaceEnvironmentRow> from_row(const core::sqlite::Row& row);
  // The environment record of this row.
  core::models::WorkspaceEnvironment into_environment(
      bool is_active, std::vector<core::models::WorkspaceEnvironmentVariable> variables) &&;

  friend bool operator==(const WorkspaceEnvironmentRow&, const WorkspaceEnvironmentRow&) = default;
};
#define OSTREL_ENTITY_DESCRIPTION row, WorkspaceEnvironmentRow, "WorkspaceEnvironmentRow", core::record::Forms::Row
#include "ostrel/core/entities/environment.def"

// ---------------------------------------------------------------- reads

core::Result<std::vector<core::models::WorkspaceVariable>> list_variables_on(Executor& ex,
                                                                             std::string_view workspace_id,
                                                                             bool include_deleted);
core::Result<core::models::WorkspaceVariable> get_variable_on(Executor& ex, std::string_view workspace_id,
                                                              std::string_view variable_id, bool include_deleted);
// The live variables of the workspace among these ids, in the list's order; an id of none is left out.
core::Result<std::vector<core::models::WorkspaceVariable>> variables_of_on(
    Executor& ex, std::string_view workspace_id, const std::vector<std::string>& variable_ids);
// Live environments with their live variables; is_active from active_environment_id_on.
core::Result<std::vector<core::models::WorkspaceEnvironment>> list_environments_on(Executor& ex,
                                                                                   std::string_view workspace_id);
// The live environments of the workspace, as list_environments_on gives them and in its order,
// among `environment_ids` and those holding a variable (live or deleted) of `variable_ids`; an id
// of none is left out.
core::Result<std::vector<core::models::WorkspaceEnvironment>> environments_of_on(
    Executor& ex, std::string_view workspace_id, const std::vector<std::string>& environment_ids,
    const std::vector<std::string>& variable_ids);
// NotFound "workspace environment" unless the id names a live environment of the workspace.
core::Status require_environment_on(Executor& ex, std::string_view workspace_id, std::string_view environment_id);
// include_deleted also admits the environment's deleted variables.
core::Result<core::models::WorkspaceEnvironment> get_environment_on(Executor& ex, std::string_view workspace_id,
                                                                    std::string_view environment_id,
                                                                    bool include_deleted);
core::Result<std::vector<core::models::WorkspaceEnvironmentVariable>> list_environment_variables_on(
    Executor& ex, std::string_view workspace_id, std::string_view environment_id, bool include_deleted);
core::Result<core::models::WorkspaceEnvironmentVariable> get_environment_variable_on(Executor& ex,
                                                                                     std::string_view workspace_id,
                                                                                     std::string_view environment_id,
                                                                                     std::string_view variable_id,
                                                                                     bool include_deleted);
// The stored active environment when it is a live environment of the workspace.
core::Result<std::optional<std::string>> active_environment_id_on(Executor& ex, std::string_view workspace_id);

// ---------------------------------------------------------------- rules

// Absent stays absent; otherwise trimmed, and absent when nothing is left.
std::optional<std::string> non_empty_optional(const std::optional<std::string>& value);
inline std::optional<std::string> normalize_description(const std::optional<std::string>& value) {
  return non_empty_optional(value);
}
// Trimmed, not empty, at most 80 characters.
core::Result<std::string> normalize_environment_name(std::string_view name);
// Keys trimmed, non-empty, at most 120 characters, unique ignoring ASCII case; non-blank ids
// unique.
core::Status validate_variables(const std::vector<core::models::WorkspaceVariableInput>& inputs);
// Fails when another live environment of the workspace has the name under NOCASE.
core::Status assert_environment_name_unique_on(Executor& ex, std::string_view workspace_id, std::string_view name,
                                               std::optional<std::string_view> exclude_id);

}  // namespace ostrel::workspace::variables
