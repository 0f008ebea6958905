/*
 * Builds the mutation records that describe a change to a workspace entity, and carries out the
 * environment writes: creating one, renaming one together with its variables, and choosing a new
 * active one after a delete. A write checks its input first, then runs its SQL on the caller's
 * executor, reads the row back and returns it with its mutations. The active environment lives in
 * workspace_local_state, apart from the environments, and changes to it produce no mutation. No
 * transaction is opened here, so steps that must stand or fall together rely on the caller for
 * that.
 */
#include "ostrel/workspace/variable_executor.hpp"

#include "ostrel/core/id.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/workspace/variable_persistence.hpp"
#include "ostrel/workspace/variables.hpp"
#include "ostrel/workspace/workspace.hpp"
#include "workspace_names.hpp"

namespace ostrel::workspace::variable_executor {

DomainMutation entity_mutation(const CommandContext& context, DomainEntityType type, DomainOperation operation,
                               std::string_view workspace_id, std::string_view entity_id, std::int64_t revision) {
  return core::domain::make_mutation(context, type, operation, workspace_id, entity_id, std::nullopt, revision);
}

// Sets the parent on top of what entity_mutation builds, so both kinds of record stay alike in
// every other field. The parent id comes after the entity id.
DomainMutation entity_mutation_with_parent(const CommandContext& context, DomainEntityType type,
                                           DomainOperation operation, std::string_view workspace_id,
                                           std::string_view entity_id, std::string_view parent_entity_id,
                                           std::int64_t revision) {
  return entity_mutation(context, type, operation, workspace_id, entity_id, revision)
      .with_parent_entity_id(parent_entity_id);
}

// Moves the active environment on when the deleted one was active. It must run after the
// environment's deleted_at is set: the search below takes live rows, and would otherwise be able
// to choose the very environment being deleted.
Status update_active_environment_after_delete_on(Executor& ex, std::string_view workspace_id,
                                                 std::string_view deleted_environment_id, std::string_view timestamp) {
  OSTREL_TRY_ASSIGN(auto state, ex.query_one("SELECT active_environment_id FROM workspace_local_state WHERE "
                                             "workspace_id = ?1",
                                             {Param(workspace_id)}));
  // A workspace with no state row has nothing to repair, and none is created for it.
  if (!state) return {};
  OSTREL_TRY_ASSIGN(auto active, state->opt_text("active_environment_id"));
  // No active environment, or a different one, means the delete does not concern this state, and
  // updated_at stays as it was.
  if (!active || *active != deleted_environment_id) return {};
  // Takes the first live environment in list order. With B and C both at sort order 1, the one
  // created earlier wins, and the id settles equal times, so the choice does not vary between
  // runs.
  OSTREL_TRY_ASSIGN(auto first, ex.query_one("SELECT id FROM workspace_environments WHERE workspace_id = ?1 AND "
                                             "deleted_at IS NULL ORDER BY sort_order ASC, created_at ASC, id ASC "
                                             "LIMIT 1",
                                             {Param(workspace_id)}));
  // Stays default-constructed when no live environment is left, and is written in that form, so
  // the state row stops naming the deleted one.
  Param chosen;
  if (first) {
    OSTREL_TRY_ASSIGN(std::string id, first->text("id"));
    chosen = Param(std::move(id));
  }
  OSTREL_TRY(ex.execute("UPDATE workspace_local_state SET active_environment_id = ?1, updated_at = ?2 WHERE "
                        "workspace_id = ?3",
                        {chosen, Param(timestamp), Param(workspace_id)}));
  return {};
}

}  // namespace ostrel::workspace::variable_executor

namespace ostrel::workspace {

Result<DomainCommandResult<WorkspaceEnvironment>> WorkspaceService::create_environment_on(Executor& ex,
                                                                                          const CommandContext& context,
                                                                                          std::string_view workspace_id,
                                                                                          std::string_view name) {
  OSTREL_TRY(get_workspace_on(ex, workspace_id, false));
  OSTREL_TRY_ASSIGN(std::string normalized, variables::normalize_environment_name(name));
  OSTREL_TRY(variables::assert_environment_name_unique_on(ex, workspace_id, normalized, std::nullopt));
  // Counted before the INSERT, because the new row would otherwise be part of the count and the
  // test for a first environment below could never be true.
  OSTREL_TRY_ASSIGN(auto count_row, ex.query_one("SELECT COUNT(*) AS live FROM workspace_environments WHERE "
                                                 "workspace_id = ?1 AND deleted_at IS NULL",
                                                 {Param(workspace_id)}));
  if (!count_row) return core::fail(core::sqlite::row_not_found());
  OSTREL_TRY_ASSIGN(std::int64_t live_count, count_row->i64(std::size_t{0}));
  // Puts the new environment last. With no live rows MAX is NULL, so COALESCE gives -1 and the
  // order is 0; with live orders 0, 1 and 5 it is 6. Deleted rows are left out, so their orders
  // can be used again.
  OSTREL_TRY_ASSIGN(auto order_row, ex.query_one("SELECT COALESCE(MAX(sort_order), -1) + 1 AS next_order FROM "
                                                 "workspace_environments WHERE workspace_id = ?1 AND deleted_at IS "
                                                 "NULL",
                                                 {Param(workspace_id)}));
  if (!order_row) return core::fail(core::sqlite::row_not_found());
  OSTREL_TRY_ASSIGN(std::int64_t sort_order, order_row->i64(std::size_t{0}));
  std::string id = core::id::new_id();
  std::string now = rfc3339_now();
  // ?5 fills both created_at and updated_at. The literal revision 1 is the one the mutation below
  // reports.
  OSTREL_TRY(ex.execute("INSERT INTO workspace_environments (id, workspace_id, name, sort_order, created_at, "
                        "updated_at, revision) VALUES (?1, ?2, ?3, ?4, ?5, ?5, 1)",
                        {Param(id), Param(workspace_id), Param(normalized), Param(sort_order), Param(now)}));
  // The first live environment becomes the active one at once; later ones leave the choice alone.
  // This also holds after all earlier environments were deleted.
  if (live_count == 0) {
    OSTREL_TRY(ex.execute("UPDATE workspace_local_state SET active_environment_id = ?1, updated_at = ?2 WHERE "
                          "workspace_id = ?3",
                          {Param(id), Param(now), Param(workspace_id)}));
  }
  OSTREL_TRY_ASSIGN(auto environment, variables::get_environment_on(ex, workspace_id, id, false));
  DomainCommandResult<WorkspaceEnvironment> result;
  result.mutations.push_back(variable_executor::entity_mutation(context, DomainEntityType::WorkspaceEnvironment,
                                                                DomainOperation::Upsert, workspace_id, id, 1));
  result.value = std::move(environment);
  return result;
}

// Renames the environment and replaces its variables in one save. `base_name` and `base` are what
// the screen had read, and are used independently: each one that is present turns its half from a
// plain overwrite into a merge with what is stored now.
Result<DomainCommandResult<WorkspaceEnvironment>> WorkspaceService::update_environment_on(
    Executor& ex, const CommandContext& context, std::string_view workspace_id, std::string_view environment_id,
    std::string_view name, const std::vector<WorkspaceVariableInput>& inputs, std::optional<std::string_view> base_name,
    const std::optional<std::vector<WorkspaceVariableInput>>& base) {
  OSTREL_TRY(get_workspace_on(ex, workspace_id, false));
  OSTREL_TRY_ASSIGN(auto current, variables::get_environment_on(ex, workspace_id, environment_id, false));
  OSTREL_TRY_ASSIGN(std::string normalized, variables::normalize_environment_name(name));
  if (base_name) {
    // The name as the screen read it: left alone there, the current one stays.
    const std::string read(core::text::trim(*base_name));
    // Say the screen read "Dev" and the stored name is now "Staging". Sending "Dev" keeps
    // "Staging"; sending "Test" is a conflict. Were the stored name already "Test", both sides
    // agree and the save goes on.
    if (normalized == read) {
      normalized = current.name;
    } else if (current.name != read && current.name != normalized) {
      return core::fail(AppError::row_conflict("environment renamed elsewhere since it was read"));
    }
  }
  OSTREL_TRY(variables::validate_variables(inputs));
  // Passes the environment's own id, where a create passes nullopt, so that keeping its name does
  // not clash with itself.
  OSTREL_TRY(variables::assert_environment_name_unique_on(ex, workspace_id, normalized, environment_id));
  DomainCommandResult<WorkspaceEnvironment> result;
  std::string now = rfc3339_now();
  // An unchanged name leaves the environment's row, revision and updated_at alone, even when its
  // variables change below.
  if (normalized != current.name) {
    OSTREL_TRY_ASSIGN(std::int64_t revision,
                      core::sqlite::required_revision(
                          ex.query_one("UPDATE workspace_environments SET name = ?1, updated_at = ?2, "
                                       "revision = revision + 1 WHERE id = ?3 AND workspace_id = ?4 AND "
                                       "deleted_at IS NULL RETURNING revision",
                                       {Param(normalized), Param(now), Param(environment_id), Param(workspace_id)})));
    result.mutations.push_back(variable_executor::entity_mutation(context, DomainEntityType::WorkspaceEnvironment,
                                                                  DomainOperation::Upsert, workspace_id, environment_id,
                                                                  revision));
  }
  OSTREL_TRY_ASSIGN(auto replaced, base ? variable_persistence::replace_environment_variables_onto(
                                              ex, context, workspace_id, environment_id, inputs, *base)
                                        : variable_persistence::replace_environment_variables_exact(
                                              ex, context, workspace_id, environment_id, inputs));
  // The rename, if there was one, comes first in the list, followed by the variables' mutations in
  // the order they were made.
  for (auto& m : replaced) result.mutations.push_back(std::move(m));
  OSTREL_TRY_ASSIGN(result.value, variables::get_environment_on(ex, workspace_id, environment_id, false));
  return result;
}

}  // namespace ostrel::workspace
