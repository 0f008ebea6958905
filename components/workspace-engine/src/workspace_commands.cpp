// Bodies of the workspace commands: create, rename, field updates, activation, default,
// seeding and delete.
#include "ostrel/core/id.hpp"
#include "ostrel/workspace/commands.hpp"
#include "ostrel/workspace/delete_cascade.hpp"
#include "ostrel/workspace/workspace.hpp"
#include "workspace_names.hpp"

namespace ostrel::workspace {

namespace {

using WorkspaceResult = Result<DomainCommandResult<Workspace>>;

// Soft-deleted rows are left out. Both callers use the number as a guard: one creates a workspace
// when it is 0, the other refuses a delete when it is 1 or less.
Result<std::int64_t> count_live_workspaces(Executor& ex) {
  OSTREL_TRY_ASSIGN(auto row, ex.query_one("SELECT COUNT(*) AS live FROM workspaces WHERE deleted_at IS NULL"));
  if (!row) return core::fail(core::sqlite::row_not_found());
  return row->i64("live");
}

// Ends after the column list so that each caller adds its own VALUES, which must supply ten
// entries in this order.
constexpr std::string_view kInsertWorkspace =
    "INSERT INTO workspaces (id, name, is_default, last_opened_at, environment_type, mcp_policy, created_at, "
    "updated_at, revision) ";

// Rename and the two field updates: nothing is written when the stored value already equals
// the normalised one.
WorkspaceResult update_field_on(Executor& ex, const CommandContext& context, std::string_view workspace_id,
                                std::string_view field, const std::string& normalized,
                                std::string Workspace::*stored_field, bool check_unique_name) {
  // The field text and the stored_field member must name the same column: the member decides
  // whether a write is needed, the text decides which column is written.
  OSTREL_TRY_ASSIGN(Workspace current, get_workspace_on(ex, workspace_id, false));
  // The empty mutation list tells the caller that nothing changed. Stopping here also spares an
  // unchanged name the uniqueness check.
  if (current.*stored_field == normalized) return DomainCommandResult<Workspace>{std::move(current), {}};
  // The workspace's own id goes along so the check can tell its row from the others, which matters
  // for a rename that alters only letter case.
  if (check_unique_name) OSTREL_TRY(assert_name_unique_on(ex, normalized, current.id));
  OSTREL_TRY(update_workspace_field(ex, field, normalized, workspace_id));
  return changed_workspace(ex, context, workspace_id);
}

}  // namespace

// Every input is normalised and checked before the first write, so a bad name, type or policy
// leaves no row behind. The new workspace becomes the active one but not the default, since
// is_default is written as 0.
WorkspaceResult create_with_options_on(Executor& ex, const CommandContext& context, std::string_view name,
                                       std::optional<std::string_view> environment_type,
                                       std::optional<std::string_view> mcp_policy) {
  OSTREL_TRY_ASSIGN(std::string normalized, normalize_name(name));
  OSTREL_TRY(assert_name_unique_on(ex, normalized, std::nullopt));
  OSTREL_TRY_ASSIGN(std::string env_type, normalize_environment_type(environment_type));
  OSTREL_TRY_ASSIGN(std::string policy, normalize_mcp_policy(mcp_policy));
  const std::string now = WorkspaceService::rfc3339_now();
  const std::string id = core::id::new_id();
  OSTREL_TRY(ex.execute(std::string(kInsertWorkspace) + "VALUES (?1, ?2, 0, ?3, ?4, ?5, ?3, ?3, 1)",
                        {Param(id), Param(normalized), Param(now), Param(env_type), Param(policy)}));
  // The companions and the active setting refer to the new id, so both follow the insert.
  OSTREL_TRY(insert_workspace_companions(ex, id, now));
  OSTREL_TRY(write_setting_on(ex, kActiveWorkspaceSetting, id));
  // Read back from the table so the result holds what was stored, including the columns set by
  // literals.
  OSTREL_TRY_ASSIGN(Workspace workspace, get_workspace_on(ex, id, false));
  DomainCommandResult<Workspace> result{std::move(workspace), {}};
  result.mutations.push_back(workspace_mutation(context, DomainOperation::Upsert, id, 1));
  return result;
}

WorkspaceResult rename_on(Executor& ex, const CommandContext& context, std::string_view workspace_id,
                          std::string_view name) {
  OSTREL_TRY_ASSIGN(std::string normalized, normalize_name(name));
  // The name is the only one of the three updatable fields that must be unique, hence the true.
  return update_field_on(ex, context, workspace_id, "name", normalized, &Workspace::name, true);
}

WorkspaceResult update_environment_type_on(Executor& ex, const CommandContext& context, std::string_view workspace_id,
                                           std::string_view environment_type) {
  OSTREL_TRY_ASSIGN(std::string normalized, normalize_environment_type(environment_type));
  // Many workspaces may share an environment type, so no uniqueness check is asked for.
  return update_field_on(ex, context, workspace_id, "environment_type", normalized, &Workspace::environment_type,
                         false);
}

WorkspaceResult update_mcp_policy_on(Executor& ex, const CommandContext& context, std::string_view workspace_id,
                                     std::string_view mcp_policy) {
  OSTREL_TRY_ASSIGN(std::string normalized, normalize_mcp_policy(mcp_policy));
  // As with the environment type, equal policies on several workspaces are allowed.
  return update_field_on(ex, context, workspace_id, "mcp_policy", normalized, &Workspace::mcp_policy, false);
}

// Records the opening time and the active setting but returns no mutations, and the workspace's
// revision is not raised.
Result<DomainCommandResult<WorkspaceState>> set_active_on(Executor& ex, std::string_view workspace_id) {
  OSTREL_TRY_ASSIGN(Workspace workspace, get_workspace_on(ex, workspace_id, false));
  const std::string now = WorkspaceService::rfc3339_now();
  // Saves a write when the stored time already equals the current one. The active setting below is
  // written either way.
  if (workspace.last_opened_at != now) {
    OSTREL_TRY(ex.execute("UPDATE workspaces SET last_opened_at = ?1 WHERE id = ?2 AND deleted_at IS NULL",
                          {Param(now), Param(workspace_id)}));
  }
  OSTREL_TRY(write_setting_on(ex, kActiveWorkspaceSetting, workspace_id));
  // Read after both writes, so the returned state shows the new active workspace.
  OSTREL_TRY_ASSIGN(WorkspaceState state, state_on(ex));
  return DomainCommandResult<WorkspaceState>{std::move(state), {}};
}

Result<DomainCommandResult<WorkspaceState>> set_default_on(Executor& ex, std::string_view workspace_id) {
  // Must come before the loop. With an unknown id no row would be wanted, and the loop would clear
  // the current default without setting another.
  OSTREL_TRY(get_workspace_on(ex, workspace_id, false));
  OSTREL_TRY_ASSIGN(auto rows, ex.query("SELECT id, is_default FROM workspaces WHERE deleted_at IS NULL ORDER BY id"));
  for (const auto& row : rows) {
    OSTREL_TRY_ASSIGN(std::string id, row.text("id"));
    OSTREL_TRY_ASSIGN(bool is_default, row.boolean("is_default"));
    const bool wanted = id == workspace_id;
    // Only rows whose flag differs are written. With A as default and B and C not, choosing B sets
    // A to 0 and B to 1 and leaves C alone. Because the loop goes over all live rows, any extra
    // default flag is cleared as well.
    if (is_default == wanted) continue;
    OSTREL_TRY(ex.execute("UPDATE workspaces SET is_default = ?1 WHERE id = ?2 AND deleted_at IS NULL",
                          {Param(wanted), Param(id)}));
  }
  OSTREL_TRY_ASSIGN(WorkspaceState state, state_on(ex));
  return DomainCommandResult<WorkspaceState>{std::move(state), {}};
}

// Can be called repeatedly: with one live workspace or more it returns an empty result and writes
// nothing.
Result<DomainCommandResult<std::monostate>> ensure_default_workspace_on(Executor& ex, const CommandContext& context) {
  OSTREL_TRY_ASSIGN(std::int64_t live, count_live_workspaces(ex));
  DomainCommandResult<std::monostate> result;
  if (live >= 1) return result;
  const std::string now = WorkspaceService::rfc3339_now();
  const std::string id = core::id::new_id();
  // The fixed name needs no uniqueness check because no live workspace exists at this point.
  // Soft-deleted ones may bear the same name.
  OSTREL_TRY(ex.execute(std::string(kInsertWorkspace) + "VALUES (?1, 'Default Workspace', 1, ?2, ?3, ?4, ?2, ?2, 1)",
                        {Param(id), Param(now), Param("dev"), Param("auto")}));
  OSTREL_TRY(insert_workspace_companions(ex, id, now));
  OSTREL_TRY(write_setting_on(ex, kActiveWorkspaceSetting, id));
  // The revision matches the 1 in the insert, and the mutation is what makes the seeded workspace
  // known to the caller.
  result.mutations.push_back(workspace_mutation(context, DomainOperation::Upsert, id, 1));
  return result;
}

Result<DomainCommandResult<WorkspaceState>> delete_on(Executor& ex, const CommandContext& context,
                                                      std::string_view workspace_id,
                                                      std::optional<std::string_view> deleted_at) {
  // One timestamp serves the children and the workspace, so rows removed by the same delete share
  // the same deleted_at.
  const std::string now = deleted_at ? std::string(*deleted_at) : WorkspaceService::rfc3339_now();
  OSTREL_TRY_ASSIGN(std::int64_t live, count_live_workspaces(ex));
  // The count includes the workspace to be deleted, so 2 is the smallest number that allows a
  // delete. This comes before the lookup: with a single live workspace, even an unknown id gets
  // this error.
  if (live <= 1) return core::fail(AppError::validation("at least one workspace must remain"));
  OSTREL_TRY(get_workspace_on(ex, workspace_id, false));
  DomainCommandResult<WorkspaceState> result;
  // The children's mutations are assigned to the list first and the workspace's own is appended
  // later, so the delete of the parent comes last.
  OSTREL_TRY_ASSIGN(result.mutations,
                    delete_cascade::cascade_delete_workspace_children_on(ex, context, workspace_id, now));
  OSTREL_TRY_ASSIGN(std::int64_t revision, core::sqlite::required_revision(ex.query_one(
                                               "UPDATE workspaces SET deleted_at = ?1, updated_at = ?1, revision = "
                                               "revision + 1 WHERE id = ?2 AND deleted_at IS NULL RETURNING revision",
                                               {Param(now), Param(workspace_id)})));
  OSTREL_TRY_ASSIGN(auto active, read_setting_on(ex, kActiveWorkspaceSetting));
  if (active && *active == workspace_id) {
    // Runs after the soft delete, so the deleted workspace cannot be picked as its own successor.
    // The default is preferred, then the most recently updated.
    OSTREL_TRY_ASSIGN(auto successor, ex.query_one("SELECT id FROM workspaces WHERE deleted_at IS NULL ORDER BY "
                                                   "is_default DESC, updated_at DESC LIMIT 1"));
    // At least two workspaces were live at the count above, so a successor is expected; finding
    // none is an error and not a reason to leave the setting on a deleted workspace.
    if (!successor) return core::fail(core::sqlite::row_not_found());
    OSTREL_TRY_ASSIGN(std::string successor_id, successor->text("id"));
    OSTREL_TRY(write_setting_on(ex, kActiveWorkspaceSetting, successor_id));
  }
  result.mutations.push_back(workspace_mutation(context, DomainOperation::Delete, workspace_id, revision));
  // Read last, so the state reflects both the delete and any change of active workspace.
  OSTREL_TRY_ASSIGN(result.value, state_on(ex));
  return result;
}

// The two plain placeholders bind by position, workspace first and credential second, so the
// parameter order must follow the query text.
Result<bool> is_bundle_credential_on(Executor& ex, std::string_view workspace_id, std::string_view credential_ref) {
  OSTREL_TRY_ASSIGN(auto row, ex.query_one("SELECT EXISTS(SELECT 1 FROM workspace_bundle_credential_journal WHERE "
                                           "workspace_id=? AND credential_ref=?) AS journaled",
                                           {Param(workspace_id), Param(credential_ref)}));
  // EXISTS gives one row with 0 or 1 even when nothing matches, so a missing row is a failure and
  // not a "no".
  if (!row) return core::fail(core::sqlite::row_not_found());
  return row->boolean("journaled");
}

}  // namespace ostrel::workspace
