// Bodies of the workspace-variable and environment-variable commands.
#include "ostrel/core/id.hpp"
#include "ostrel/workspace/commands.hpp"
#include "ostrel/workspace/variable_executor.hpp"
#include "ostrel/workspace/variable_persistence.hpp"
#include "ostrel/workspace/variables.hpp"
#include "ostrel/workspace/workspace.hpp"
#include "workspace_names.hpp"

namespace ostrel::workspace {

namespace persistence = variable_persistence;

// ---------------------------------------------------------------- workspace variables

Result<DomainCommandResult<WorkspaceVariable>> create_variable_on(Executor& ex, const CommandContext& context,
                                                                  std::string_view workspace_id,
                                                                  WorkspaceVariableInput input) {
  // The workspace lookup comes first, so a failure there is reported before any fault in the
  // input. Both checks return ahead of the INSERT, and a rejected create leaves no row behind.
  OSTREL_TRY(get_workspace_on(ex, workspace_id, false));
  // An id sent along with a create is dropped. The row is stored under one made below, so a create
  // cannot be aimed at an existing row.
  input.id.reset();
  OSTREL_TRY(variables::validate_variables({input}));
  const std::string id = core::id::new_id();
  const std::string now = WorkspaceService::rfc3339_now();
  OSTREL_TRY(persistence::insert_workspace_variable(ex, workspace_id, id, input, input.sort_order, now));
  DomainCommandResult<WorkspaceVariable> result;
  // The row is read back rather than built from the input, because the write trims the key and
  // normalizes the description. The 1 in the mutation below is the revision the INSERT gives a new
  // row, so the two must change together.
  OSTREL_TRY_ASSIGN(result.value, variables::get_variable_on(ex, workspace_id, id, false));
  result.mutations.push_back(variable_executor::entity_mutation(context, DomainEntityType::WorkspaceVariable,
                                                                DomainOperation::Upsert, workspace_id, id, 1));
  return result;
}

// Compares the stored row with the input and writes just when they differ. Saving key " PORT "
// over a stored "PORT" with all else equal returns the stored row and an empty mutation list, and
// neither updated_at nor revision moves.
Result<DomainCommandResult<WorkspaceVariable>> update_variable_on(Executor& ex, const CommandContext& context,
                                                                  std::string_view workspace_id,
                                                                  std::string_view variable_id,
                                                                  WorkspaceVariableInput input) {
  OSTREL_TRY(get_workspace_on(ex, workspace_id, false));
  // The id from the argument replaces whatever the input carried, so validation sees the id of the
  // row that is really updated.
  input.id = std::string(variable_id);
  OSTREL_TRY(variables::validate_variables({input}));
  // The UPDATE further down has no condition on deleted_at and clears that column, so it would
  // bring a deleted row back. Whether the row may be edited has to be settled by this read.
  OSTREL_TRY_ASSIGN(WorkspaceVariable stored, variables::get_variable_on(ex, workspace_id, variable_id, false));
  DomainCommandResult<WorkspaceVariable> result;
  if (persistence::same_workspace_variable(stored, input, input.sort_order)) {
    result.value = std::move(stored);
    return result;
  }
  const std::string now = WorkspaceService::rfc3339_now();
  // The revision is the one the UPDATE returns after adding one: a row stored at 4 is reported as
  // 5.
  OSTREL_TRY_ASSIGN(std::int64_t revision, persistence::update_workspace_variable(ex, workspace_id, variable_id, input,
                                                                                  input.sort_order, now));
  OSTREL_TRY_ASSIGN(result.value, variables::get_variable_on(ex, workspace_id, variable_id, false));
  result.mutations.push_back(variable_executor::entity_mutation(
      context, DomainEntityType::WorkspaceVariable, DomainOperation::Upsert, workspace_id, variable_id, revision));
  return result;
}

// Marks the row deleted and returns the list as it reads afterwards, so the caller can show what
// remains without a second request. The mutation still names the deleted row and carries its
// raised revision.
Result<DomainCommandResult<std::vector<WorkspaceVariable>>> delete_variable_on(Executor& ex,
                                                                               const CommandContext& context,
                                                                               std::string_view workspace_id,
                                                                               std::string_view variable_id) {
  OSTREL_TRY(variables::get_variable_on(ex, workspace_id, variable_id, false));
  const std::string now = WorkspaceService::rfc3339_now();
  // No environment id goes with this table; soft_delete asks for one just for environment
  // variables.
  OSTREL_TRY_ASSIGN(std::int64_t revision, persistence::soft_delete(ex, persistence::kWorkspaceVariablesTable,
                                                                    workspace_id, variable_id, std::nullopt, now));
  DomainCommandResult<std::vector<WorkspaceVariable>> result;
  OSTREL_TRY_ASSIGN(result.value, variables::list_variables_on(ex, workspace_id, false));
  result.mutations.push_back(variable_executor::entity_mutation(
      context, DomainEntityType::WorkspaceVariable, DomainOperation::Delete, workspace_id, variable_id, revision));
  return result;
}

// Makes the stored list follow `inputs`, in one of two ways. Without `base` the inputs are the
// whole truth: with A, B and D stored, saving A, B, C deletes D, and saving an empty list deletes
// all of them. With `base`, the list the edit started from, the edit is first rebased onto the
// rows stored now, so the difference between base and inputs counts, not the inputs alone.
Result<DomainCommandResult<std::vector<WorkspaceVariable>>> replace_variables_on(
    Executor& ex, const CommandContext& context, std::string_view workspace_id,
    const std::vector<WorkspaceVariableInput>& inputs, const std::optional<std::vector<WorkspaceVariableInput>>& base) {
  OSTREL_TRY(get_workspace_on(ex, workspace_id, false));
  OSTREL_TRY(variables::validate_variables(inputs));
  DomainCommandResult<std::vector<WorkspaceVariable>> result;
  OSTREL_TRY_ASSIGN(result.mutations,
                    base ? persistence::replace_workspace_variables_onto(ex, context, workspace_id, inputs, *base)
                         : persistence::replace_workspace_variables_exact(ex, context, workspace_id, inputs));
  // Read after the replacement, so ids, sort orders and revisions are those just stored; the
  // mutations cover just the rows that were written or deleted.
  OSTREL_TRY_ASSIGN(result.value, variables::list_variables_on(ex, workspace_id, false));
  return result;
}

// ---------------------------------------------------------------- environment variables

namespace {

// Takes the environment before the variable, as the commands below do, and hands them on in the
// opposite order, entity first and parent last. All the ids are string views, so the compiler
// would not notice a swap.
DomainMutation environment_variable_mutation(const CommandContext& context, DomainOperation operation,
                                             std::string_view workspace_id, std::string_view environment_id,
                                             std::string_view variable_id, std::int64_t revision) {
  return variable_executor::entity_mutation_with_parent(context, DomainEntityType::WorkspaceEnvironmentVariable,
                                                        operation, workspace_id, variable_id, environment_id, revision);
}

}  // namespace

Result<DomainCommandResult<WorkspaceEnvironmentVariable>> create_environment_variable_on(
    Executor& ex, const CommandContext& context, std::string_view workspace_id, std::string_view environment_id,
    WorkspaceVariableInput input) {
  // The environment is looked up within its workspace, which stands in for the separate workspace
  // lookup that the workspace-variable commands make.
  OSTREL_TRY(variables::get_environment_on(ex, workspace_id, environment_id, false));
  input.id.reset();
  OSTREL_TRY(variables::validate_variables({input}));
  const std::string id = core::id::new_id();
  const std::string now = WorkspaceService::rfc3339_now();
  OSTREL_TRY(
      persistence::insert_environment_variable(ex, workspace_id, environment_id, id, input, input.sort_order, now));
  DomainCommandResult<WorkspaceEnvironmentVariable> result;
  OSTREL_TRY_ASSIGN(result.value, variables::get_environment_variable_on(ex, workspace_id, environment_id, id, false));
  result.mutations.push_back(
      environment_variable_mutation(context, DomainOperation::Upsert, workspace_id, environment_id, id, 1));
  return result;
}

// Works like update_variable_on, with the row found by workspace, environment and variable id
// together. Validation runs before the lookup here, so bad input is reported even when the
// variable does not exist.
Result<DomainCommandResult<WorkspaceEnvironmentVariable>> update_environment_variable_on(
    Executor& ex, const CommandContext& context, std::string_view workspace_id, std::string_view environment_id,
    std::string_view variable_id, WorkspaceVariableInput input) {
  input.id = std::string(variable_id);
  OSTREL_TRY(variables::validate_variables({input}));
  OSTREL_TRY_ASSIGN(WorkspaceEnvironmentVariable stored,
                    variables::get_environment_variable_on(ex, workspace_id, environment_id, variable_id, false));
  DomainCommandResult<WorkspaceEnvironmentVariable> result;
  // An unchanged save ends here with no mutation. The input's own sort order is part of the
  // comparison, so a change of position alone still writes.
  if (persistence::same_environment_variable(stored, input, input.sort_order)) {
    result.value = std::move(stored);
    return result;
  }
  const std::string now = WorkspaceService::rfc3339_now();
  OSTREL_TRY_ASSIGN(std::int64_t revision,
                    persistence::update_environment_variable(ex, workspace_id, environment_id, variable_id, input,
                                                             input.sort_order, now));
  OSTREL_TRY_ASSIGN(result.value,
                    variables::get_environment_variable_on(ex, workspace_id, environment_id, variable_id, false));
  result.mutations.push_back(environment_variable_mutation(context, DomainOperation::Upsert, workspace_id,
                                                           environment_id, variable_id, revision));
  return result;
}

Result<DomainCommandResult<std::vector<WorkspaceEnvironmentVariable>>> delete_environment_variable_on(
    Executor& ex, const CommandContext& context, std::string_view workspace_id, std::string_view environment_id,
    std::string_view variable_id) {
  OSTREL_TRY(variables::get_environment_variable_on(ex, workspace_id, environment_id, variable_id, false));
  const std::string now = WorkspaceService::rfc3339_now();
  // The environment id is required for this table: soft_delete fails without it, and it narrows
  // the UPDATE to a row of this environment.
  OSTREL_TRY_ASSIGN(std::int64_t revision,
                    persistence::soft_delete(ex, persistence::kWorkspaceEnvironmentVariablesTable, workspace_id,
                                             variable_id, environment_id, now));
  DomainCommandResult<std::vector<WorkspaceEnvironmentVariable>> result;
  OSTREL_TRY_ASSIGN(result.value, variables::list_environment_variables_on(ex, workspace_id, environment_id, false));
  result.mutations.push_back(environment_variable_mutation(context, DomainOperation::Delete, workspace_id,
                                                           environment_id, variable_id, revision));
  return result;
}

// Follows the same two paths as replace_variables_on, confined to one environment: variables of
// other environments and of the workspace itself are neither compared nor deleted.
Result<DomainCommandResult<std::vector<WorkspaceEnvironmentVariable>>> replace_environment_variables_on(
    Executor& ex, const CommandContext& context, std::string_view workspace_id, std::string_view environment_id,
    const std::vector<WorkspaceVariableInput>& inputs, const std::optional<std::vector<WorkspaceVariableInput>>& base) {
  OSTREL_TRY(variables::get_environment_on(ex, workspace_id, environment_id, false));
  // Checks the list as sent. On the `base` path the merged list is validated once more, since it
  // can hold rows that are not in `inputs`.
  OSTREL_TRY(variables::validate_variables(inputs));
  DomainCommandResult<std::vector<WorkspaceEnvironmentVariable>> result;
  OSTREL_TRY_ASSIGN(
      result.mutations,
      base ? persistence::replace_environment_variables_onto(ex, context, workspace_id, environment_id, inputs, *base)
           : persistence::replace_environment_variables_exact(ex, context, workspace_id, environment_id, inputs));
  OSTREL_TRY_ASSIGN(result.value, variables::list_environment_variables_on(ex, workspace_id, environment_id, false));
  return result;
}

}  // namespace ostrel::workspace
