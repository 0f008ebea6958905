// Soft deletes of SSH task steps and the workspace cascade of SSH tasks.
#include "ostrel/core/time.hpp"
#include "ostrel/ssh/ssh_service.hpp"

namespace ostrel::ssh {

using core::domain::DomainEntityType;
using core::domain::DomainOperation;
using core::sqlite::Param;

namespace task::domain {

Result<std::vector<DomainMutation>> delete_live_steps_on(core::sqlite::Connection& conn, const CommandContext& context,
                                                         std::string_view workspace_id,
                                                         std::optional<std::string_view> task_id,
                                                         std::string_view deleted_at) {
  auto listed = task_id ? conn.query("SELECT id, task_id FROM ssh_task_step WHERE workspace_id = ?1 AND task_id = ?2 "
                                     "AND deleted_at IS NULL ORDER BY position, id",
                                     {Param(workspace_id), Param(*task_id)})
                        : conn.query("SELECT id, task_id FROM ssh_task_step WHERE workspace_id = ?1 AND deleted_at "
                                     "IS NULL ORDER BY task_id, position, id",
                                     {Param(workspace_id)});
  OSTREL_TRY_ASSIGN(auto rows, std::move(listed));
  std::vector<DomainMutation> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    OSTREL_TRY_ASSIGN(std::string step_id, row.text("id"));
    OSTREL_TRY_ASSIGN(std::string step_task_id, row.text("task_id"));
    OSTREL_TRY_ASSIGN(auto revision,
                      core::sqlite::optional_revision(conn.query_one(
                          "UPDATE ssh_task_step SET deleted_at = ?1, updated_at = ?1, revision = revision + 1 WHERE "
                          "workspace_id = ?2 AND id = ?3 AND deleted_at IS NULL RETURNING revision",
                          {Param(deleted_at), Param(workspace_id), Param(step_id)})));
    if (!revision) continue;
    out.push_back(core::domain::make_mutation(context, DomainEntityType::SshTaskStep, DomainOperation::Delete,
                                              workspace_id, step_id, step_task_id, *revision));
  }
  return out;
}

Result<std::vector<DomainMutation>> delete_task_steps_on(core::sqlite::Connection& conn, const CommandContext& context,
                                                         std::string_view workspace_id, std::string_view task_id,
                                                         std::string_view deleted_at) {
  return delete_live_steps_on(conn, context, workspace_id, task_id, deleted_at);
}

}  // namespace task::domain

namespace workspace_cascade {

Result<std::vector<DomainEntityKey>> already_tombstoned_ssh_task_keys(core::sqlite::Connection& conn,
                                                                      std::string_view workspace_id) {
  std::vector<DomainEntityKey> keys;
  OSTREL_TRY_ASSIGN(auto steps, conn.query("SELECT id, task_id FROM ssh_task_step WHERE workspace_id = ?1 AND "
                                           "deleted_at IS NOT NULL ORDER BY id",
                                           {Param(workspace_id)}));
  for (const auto& row : steps) {
    OSTREL_TRY_ASSIGN(std::string id, row.text("id"));
    OSTREL_TRY_ASSIGN(std::string task_id, row.text("task_id"));
    keys.push_back(
        DomainEntityKey::make(DomainEntityType::SshTaskStep, workspace_id, id).with_parent_entity_id(task_id));
  }
  OSTREL_TRY_ASSIGN(auto tasks, conn.query("SELECT id FROM ssh_task WHERE workspace_id = ?1 AND deleted_at IS NOT "
                                           "NULL ORDER BY id",
                                           {Param(workspace_id)}));
  for (const auto& row : tasks) {
    OSTREL_TRY_ASSIGN(std::string id, row.text("id"));
    keys.push_back(DomainEntityKey::make(DomainEntityType::SshTask, workspace_id, id));
  }
  return keys;
}

}  // namespace workspace_cascade

Result<WorkspaceTasksDeleted> SshService::delete_workspace_ssh_task_entities_on(
    core::sqlite::Connection& conn, const CommandContext& context, std::string_view workspace_id,
    std::optional<std::string_view> deleted_at) {
  const std::string when = deleted_at ? std::string(*deleted_at) : core::time::now_rfc3339();
  OSTREL_TRY_ASSIGN(auto tasks, conn.query("SELECT id FROM ssh_task WHERE workspace_id = ?1 AND deleted_at IS NULL "
                                           "ORDER BY sort_order, id",
                                           {Param(workspace_id)}));
  WorkspaceTasksDeleted out;
  for (const auto& row : tasks) {
    OSTREL_TRY_ASSIGN(std::string task_id, row.text("id"));
    OSTREL_TRY_ASSIGN(auto steps, task::domain::delete_task_steps_on(conn, context, workspace_id, task_id, when));
    for (auto& m : steps) out.mutations.push_back(std::move(m));
    OSTREL_TRY(conn.execute("DELETE FROM ssh_task_local_binding WHERE workspace_id = ?1 AND task_id = ?2",
                            {Param(workspace_id), Param(task_id)}));
    OSTREL_TRY(conn.execute("DELETE FROM ssh_task_run WHERE workspace_id = ?1 AND task_id = ?2",
                            {Param(workspace_id), Param(task_id)}));
    OSTREL_TRY_ASSIGN(auto revision,
                      core::sqlite::optional_revision(conn.query_one(
                          "UPDATE ssh_task SET deleted_at = ?1, updated_at = ?1, revision = revision + 1 WHERE "
                          "workspace_id = ?2 AND id = ?3 AND deleted_at IS NULL RETURNING revision",
                          {Param(when), Param(workspace_id), Param(task_id)})));
    if (revision) {
      out.mutations.push_back(core::domain::make_mutation(context, DomainEntityType::SshTask, DomainOperation::Delete,
                                                          workspace_id, task_id, std::nullopt, *revision));
    }
  }
  OSTREL_TRY_ASSIGN(auto orphans, task::domain::delete_live_steps_on(conn, context, workspace_id, std::nullopt, when));
  for (auto& m : orphans) out.mutations.push_back(std::move(m));

  OSTREL_TRY_ASSIGN(auto tombstoned, workspace_cascade::already_tombstoned_ssh_task_keys(conn, workspace_id));
  out.keys = core::domain::cascade_keys(out.mutations, std::move(tombstoned));
  return out;
}

}  // namespace ostrel::ssh
