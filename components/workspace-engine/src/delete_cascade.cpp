/*
 * Soft-deletes the live environment variables, environments and variables of one workspace and
 * returns a Delete mutation for each row, carrying the revision its soft delete gave. The
 * workspace's own row is not touched. Everything runs on the caller's connection, and the first
 * error returns at once without undoing earlier deletes, so the caller needs a transaction to make
 * the cascade all or nothing.
 */
#include "ostrel/workspace/delete_cascade.hpp"

#include "ostrel/workspace/variable_executor.hpp"
#include "ostrel/workspace/variable_persistence.hpp"
#include "workspace_names.hpp"

namespace ostrel::workspace::delete_cascade {

namespace persistence = variable_persistence;
namespace executor = variable_executor;

core::Result<std::vector<DomainMutation>> cascade_delete_workspace_children_on(
    core::sqlite::Connection& ex, const core::domain::CommandContext& context, std::string_view workspace_id,
    std::string_view timestamp) {
  std::vector<DomainMutation> mutations;

  // Rows are selected by workspace, not through their environment, so a live variable whose
  // environment is already deleted is caught as well. The ordering makes the mutation list
  // repeatable.
  OSTREL_TRY_ASSIGN(auto env_vars, ex.query("SELECT id, environment_id FROM workspace_environment_variables WHERE "
                                            "workspace_id = ?1 AND deleted_at IS NULL ORDER BY environment_id, id",
                                            {Param(workspace_id)}));
  for (const auto& row : env_vars) {
    OSTREL_TRY_ASSIGN(std::string id, row.text("id"));
    OSTREL_TRY_ASSIGN(std::string environment_id, row.text("environment_id"));
    OSTREL_TRY_ASSIGN(std::int64_t revision,
                      persistence::soft_delete(ex, persistence::kWorkspaceEnvironmentVariablesTable, workspace_id, id,
                                               environment_id, timestamp));
    // The environment id goes into both the soft delete and the mutation, as the variable's
    // parent. This is why these rows have their own loop instead of a place in the passes below.
    mutations.push_back(executor::entity_mutation_with_parent(context, DomainEntityType::WorkspaceEnvironmentVariable,
                                                              DomainOperation::Delete, workspace_id, id, environment_id,
                                                              revision));
  }

  struct Pass {
    std::string_view select;
    std::string_view table;
    DomainEntityType type;
  };
  // Environments come after their variables, so children precede parents in the result. With
  // variables a and b in environment e1, c in e2 and workspace variable v, the mutations are a, b,
  // c, e1, e2, v.
  const Pass passes[] = {
      {"SELECT id FROM workspace_environments WHERE workspace_id = ?1 AND deleted_at IS NULL ORDER BY id",
       persistence::kWorkspaceEnvironmentsTable, DomainEntityType::WorkspaceEnvironment},
      {"SELECT id FROM workspace_variables WHERE workspace_id = ?1 AND deleted_at IS NULL ORDER BY id",
       persistence::kWorkspaceVariablesTable, DomainEntityType::WorkspaceVariable},
  };
  for (const Pass& pass : passes) {
    OSTREL_TRY_ASSIGN(auto rows, ex.query(pass.select, {Param(workspace_id)}));
    for (const auto& row : rows) {
      OSTREL_TRY_ASSIGN(std::string id, row.text("id"));
      OSTREL_TRY_ASSIGN(std::int64_t revision,
                        persistence::soft_delete(ex, pass.table, workspace_id, id, std::nullopt, timestamp));
      mutations.push_back(
          executor::entity_mutation(context, pass.type, DomainOperation::Delete, workspace_id, id, revision));
    }
  }

  // Clears the active environment, which would otherwise still name a row deleted above. This adds
  // no entry to the returned mutations.
  OSTREL_TRY(ex.execute("UPDATE workspace_local_state SET active_environment_id = NULL, updated_at = ?1 WHERE "
                        "workspace_id = ?2",
                        {Param(timestamp), Param(workspace_id)}));
  return mutations;
}

}  // namespace ostrel::workspace::delete_cascade
