// Bodies of the environment commands beyond create and update: metadata, import, delete,
// reorder and the choice of the active environment.
#include <algorithm>
#include <unordered_set>

#include "ostrel/core/naming.hpp"
#include "ostrel/workspace/commands.hpp"
#include "ostrel/workspace/environment_exchange.hpp"
#include "ostrel/workspace/variable_executor.hpp"
#include "ostrel/workspace/variable_persistence.hpp"
#include "ostrel/workspace/variables.hpp"
#include "ostrel/workspace/workspace.hpp"
#include "workspace_names.hpp"

namespace ostrel::workspace {

namespace persistence = variable_persistence;

namespace {

using EnvironmentList = std::vector<WorkspaceEnvironment>;

// Wraps the shared mutation builder with the entity type fixed, so the commands below can't report
// an environment change under another type.
DomainMutation environment_mutation(const CommandContext& context, DomainOperation operation,
                                    std::string_view workspace_id, std::string_view environment_id,
                                    std::int64_t revision) {
  return variable_executor::entity_mutation(context, DomainEntityType::WorkspaceEnvironment, operation, workspace_id,
                                            environment_id, revision);
}

}  // namespace

// Changes the name and position of an environment and does not write its variables. The steps run
// from checks to write: the environment must be found, the name is normalized, and only the
// normalized form is tested for uniqueness, compared and stored.
Result<DomainCommandResult<WorkspaceEnvironment>> update_environment_metadata_on(
    Executor& ex, const CommandContext& context, std::string_view workspace_id, std::string_view environment_id,
    std::string_view name, std::int64_t sort_order) {
  OSTREL_TRY_ASSIGN(WorkspaceEnvironment current,
                    variables::get_environment_on(ex, workspace_id, environment_id, false));
  OSTREL_TRY_ASSIGN(std::string normalized, variables::normalize_environment_name(name));
  // The environment's own id goes in with the name, because a call that only changes sort_order
  // brings the name this row already has.
  OSTREL_TRY(variables::assert_environment_name_unique_on(ex, workspace_id, normalized, environment_id));
  DomainCommandResult<WorkspaceEnvironment> result;
  // Nothing differs, so the row keeps its revision and updated_at, and the result has an empty
  // mutation list. The comparison needs the normalized name, or input that differs only in what
  // normalization removes would count as a change.
  if (normalized == current.name && sort_order == current.sort_order) {
    result.value = std::move(current);
    return result;
  }
  // The database raises the revision and hands back the new number in one statement, so the
  // mutation below carries the revision that this write produced. The deleted_at test keeps a
  // soft-deleted row from being renamed.
  OSTREL_TRY_ASSIGN(std::int64_t revision,
                    core::sqlite::required_revision(
                        ex.query_one("UPDATE workspace_environments SET name = ?1, sort_order = ?2, "
                                     "updated_at = ?3, revision = revision + 1 WHERE id = ?4 AND "
                                     "workspace_id = ?5 AND deleted_at IS NULL RETURNING revision",
                                     {Param(normalized), Param(sort_order), Param(WorkspaceService::rfc3339_now()),
                                      Param(environment_id), Param(workspace_id)})));
  // Reads the row again instead of patching `current`, so the caller gets the updated_at and
  // revision that were stored.
  OSTREL_TRY_ASSIGN(result.value, variables::get_environment_on(ex, workspace_id, environment_id, false));
  result.mutations.push_back(
      environment_mutation(context, DomainOperation::Upsert, workspace_id, environment_id, revision));
  return result;
}

// Adds the decoded file as a new environment; an existing one is not overwritten. It is built from
// two other commands: one creates the environment under a name chosen against the existing ones,
// the next fills in the variables using the new id.
Result<DomainCommandResult<WorkspaceEnvironment>> import_environment_on(Executor& ex, const CommandContext& context,
                                                                        std::string_view workspace_id,
                                                                        std::string_view content) {
  OSTREL_TRY_ASSIGN(auto decoded, environment_exchange::decode(content));
  OSTREL_TRY_ASSIGN(EnvironmentList existing, variables::list_environments_on(ex, workspace_id));
  // The existing names and the length limit both go into the choice of the copy name, so the list
  // has to be read before the environment is created.
  OSTREL_TRY_ASSIGN(std::string name,
                    core::naming::import_copy_name(decoded.name, existing, variables::kMaxEnvironmentNameChars,
                                                   &WorkspaceEnvironment::name));
  OSTREL_TRY_ASSIGN(auto created, WorkspaceService::create_environment_on(ex, context, workspace_id, name));
  // Passes the same name again, since this command takes name and variables together. Its value is
  // the one returned, because `created` was taken before the variables existed.
  OSTREL_TRY_ASSIGN(auto updated, WorkspaceService::update_environment_on(ex, context, workspace_id, created.value.id,
                                                                          name, decoded.variables));
  DomainCommandResult<WorkspaceEnvironment> result;
  result.value = std::move(updated.value);
  result.mutations = std::move(created.mutations);
  // The mutations of the creation stay ahead of those of the update, so a reader that applies them
  // in order meets the environment before its later changes.
  for (auto& m : updated.mutations) result.mutations.push_back(std::move(m));
  return result;
}

// Soft-deletes an environment together with its variables and returns the environments that
// remain. The statements run one after another on `ex` and no transaction is opened here; an error
// returns at once, after whatever statements have already run.
Result<DomainCommandResult<EnvironmentList>> delete_environment_on(Executor& ex, const CommandContext& context,
                                                                   std::string_view workspace_id,
                                                                   std::string_view environment_id) {
  OSTREL_TRY(variables::get_environment_on(ex, workspace_id, environment_id, false));
  // Collected before anything is deleted, because each variable needs its own soft delete and its
  // own mutation further down.
  OSTREL_TRY_ASSIGN(auto live_variables,
                    variables::list_environment_variables_on(ex, workspace_id, environment_id, false));
  // One timestamp serves the environment, its variables and the change of the active environment,
  // so all of them carry the same moment.
  const std::string now = WorkspaceService::rfc3339_now();
  DomainCommandResult<EnvironmentList> result;
  OSTREL_TRY_ASSIGN(std::int64_t revision, persistence::soft_delete(ex, persistence::kWorkspaceEnvironmentsTable,
                                                                    workspace_id, environment_id, std::nullopt, now));
  result.mutations.push_back(
      environment_mutation(context, DomainOperation::Delete, workspace_id, environment_id, revision));
  for (const auto& variable : live_variables) {
    OSTREL_TRY_ASSIGN(std::int64_t variable_revision,
                      persistence::soft_delete(ex, persistence::kWorkspaceEnvironmentVariablesTable, workspace_id,
                                               variable.id, environment_id, now));
    // Names the environment as parent, which ties the variable's deletion to the environment whose
    // mutation was pushed first.
    result.mutations.push_back(variable_executor::entity_mutation_with_parent(
        context, DomainEntityType::WorkspaceEnvironmentVariable, DomainOperation::Delete, workspace_id, variable.id,
        environment_id, variable_revision));
  }
  // Runs after the deletes and before the final list, so the workspace's choice of active
  // environment is settled by the time the result is read.
  OSTREL_TRY(variable_executor::update_active_environment_after_delete_on(ex, workspace_id, environment_id, now));
  OSTREL_TRY_ASSIGN(result.value, variables::list_environments_on(ex, workspace_id));
  return result;
}

// Gives each environment its index in `environment_ids` as sort_order. The whole list is checked
// before the first write, so a wrong list changes nothing.
Result<DomainCommandResult<EnvironmentList>> reorder_environments_on(Executor& ex, const CommandContext& context,
                                                                     std::string_view workspace_id,
                                                                     const std::vector<std::string>& environment_ids) {
  OSTREL_TRY(get_workspace_on(ex, workspace_id, false));
  OSTREL_TRY_ASSIGN(EnvironmentList current, variables::list_environments_on(ex, workspace_id));
  // Both sets hold views, into `current` and `environment_ids`. Neither vector is changed while
  // the sets are in use, so the views stay valid.
  std::unordered_set<std::string_view> live;
  for (const auto& environment : current) live.insert(environment.id);
  std::unordered_set<std::string_view> given;
  // Equal size, known ids and no repeats together prove a permutation. With A, B, C stored, the
  // list A, A, B has the right size but fails at the second A, where insert reports a duplicate;
  // A, B fails on size alone.
  bool permutation = environment_ids.size() == current.size();
  for (const auto& id : environment_ids) {
    if (!permutation) break;
    permutation = live.contains(id) && given.insert(id).second;
  }
  if (!permutation) {
    return core::fail(AppError::validation("environment reorder must contain each active environment exactly once"));
  }
  const std::string now = WorkspaceService::rfc3339_now();
  DomainCommandResult<EnvironmentList> result;
  for (std::size_t i = 0; i < environment_ids.size(); ++i) {
    const auto position = static_cast<std::int64_t>(i);
    const std::string& id = environment_ids[i];
    // The search can't come back empty, since the check above found every given id among the
    // current environments; that is why `stored` is used without a test.
    const auto stored = std::find_if(current.begin(), current.end(), [&](const auto& e) { return e.id == id; });
    // An environment already in place gets no new revision and no mutation. With A, B, C at 0, 1,
    // 2 and the request A, C, B, A is skipped, C is written as 1 and B as 2, which gives two
    // mutations.
    if (stored->sort_order == position) continue;
    OSTREL_TRY_ASSIGN(std::int64_t revision, core::sqlite::required_revision(ex.query_one(
                                                 "UPDATE workspace_environments SET sort_order = ?1, updated_at = "
                                                 "?2, revision = revision + 1 WHERE id = ?3 AND workspace_id = ?4 "
                                                 "AND deleted_at IS NULL RETURNING revision",
                                                 {Param(position), Param(now), Param(id), Param(workspace_id)})));
    result.mutations.push_back(environment_mutation(context, DomainOperation::Upsert, workspace_id, id, revision));
  }
  OSTREL_TRY_ASSIGN(result.value, variables::list_environments_on(ex, workspace_id));
  return result;
}

// Sets or clears the active environment. It takes no command context and returns an empty mutation
// list, so the choice in workspace_local_state is not reported as a domain change.
Result<DomainCommandResult<EnvironmentList>> set_active_environment_on(Executor& ex, std::string_view workspace_id,
                                                                       std::optional<std::string_view> environment_id) {
  OSTREL_TRY(get_workspace_on(ex, workspace_id, false));
  std::optional<std::string> chosen;
  // Without an id, or when normalization leaves nothing of it, `chosen` stays empty and the active
  // environment is cleared. Only a remaining id is looked up, and it has to belong to this
  // workspace.
  if (environment_id) chosen = variables::normalize_description(std::string(*environment_id));
  if (chosen) OSTREL_TRY(variables::get_environment_on(ex, workspace_id, *chosen, false));
  OSTREL_TRY_ASSIGN(auto active, variables::active_environment_id_on(ex, workspace_id));
  // Both sides are optional, so two empty ones also count as equal. Choosing the environment that
  // is already active skips the write and leaves updated_at as it was.
  if (active != chosen) {
    OSTREL_TRY(ex.execute("UPDATE workspace_local_state SET active_environment_id = ?1, updated_at = ?2 WHERE "
                          "workspace_id = ?3",
                          {Param(chosen), Param(WorkspaceService::rfc3339_now()), Param(workspace_id)}));
  }
  DomainCommandResult<EnvironmentList> result;
  OSTREL_TRY_ASSIGN(result.value, variables::list_environments_on(ex, workspace_id));
  return result;
}

}  // namespace ostrel::workspace
