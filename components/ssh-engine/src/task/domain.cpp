// SSH task domain keys and mutations, soft deletes of steps and the workspace cascade.
#include "engine_names.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/core/time.hpp"
#include "ostrel/ssh/ssh_service.hpp"
#include "ostrel/ssh/ssh_task.hpp"

namespace ostrel::ssh {

namespace task::domain {

DomainMutation mutation(const CommandContext& context, DomainEntityType entity_type, DomainOperation operation,
                        std::string_view workspace_id, std::string_view entity_id,
                        std::optional<std::string_view> parent_task_id, std::int64_t revision) {
  return core::domain::make_mutation(context, entity_type, operation, workspace_id, entity_id, parent_task_id,
                                     revision);
}

Status validate_domain_key(const DomainEntityKey& key) {
  if (core::text::is_blank(key.workspace_id))
    return core::fail(core::AppError::validation("workspace id cannot be empty"));
  if (core::text::is_blank(key.entity_id) || core::text::char_count(key.entity_id) > 128) {
    return core::fail(core::AppError::validation("invalid SSH task domain entity id"));
  }
  return {};
}

Status validate_workspace_on(core::sqlite::Connection& conn, std::string_view workspace_id) {
  OSTREL_TRY_ASSIGN(auto row, conn.query_one("SELECT EXISTS(SELECT 1 FROM workspaces WHERE id = ?1 AND deleted_at IS "
                                             "NULL) AS live",
                                             {Param(workspace_id)}));
  OSTREL_TRY_ASSIGN(bool live, row ? row->boolean("live") : Result<bool>(false));
  if (!live) return core::fail(core::AppError::not_found("workspace"));
  return {};
}

namespace external_apply {

namespace {

template <class Upsert>
std::pair<std::vector<Upsert>, std::vector<core::domain::ExternalDelete>> split(
    std::vector<core::domain::ExternalApply<Upsert>> items) {
  std::pair<std::vector<Upsert>, std::vector<core::domain::ExternalDelete>> out;
  for (auto& item : items) {
    if (auto* upsert = std::get_if<Upsert>(&item.change)) {
      out.first.push_back(std::move(*upsert));
    } else {
      out.second.push_back(std::move(std::get<core::domain::ExternalDelete>(item.change)));
    }
  }
  return out;
}

}  // namespace

std::pair<std::vector<core::domain::ExternalSshTaskUpsert>, std::vector<core::domain::ExternalDelete>> split_tasks(
    std::vector<TaskApply> items) {
  return split(std::move(items));
}

std::pair<std::vector<core::domain::ExternalSshTaskStepUpsert>, std::vector<core::domain::ExternalDelete>> split_steps(
    std::vector<StepApply> items) {
  return split(std::move(items));
}

Status validate_delete(const core::domain::ExternalDelete& change, DomainEntityType expected) {
  if (change.key.entity_type != expected) {
    return core::fail(core::AppError::validation("external delete entity type does not match its apply collection"));
  }
  if (core::text::is_blank(change.key.workspace_id) || core::text::is_blank(change.key.entity_id) ||
      core::text::is_blank(change.deleted_at)) {
    return core::fail(core::AppError::validation("external delete requires ids and deleted_at"));
  }
  return {};
}

Status validate_external_record(std::string_view id, std::string_view workspace_id, std::string_view created_at,
                                std::string_view updated_at) {
  for (std::string_view text : {id, workspace_id, created_at, updated_at}) {
    if (core::text::is_blank(text)) {
      return core::fail(core::AppError::validation("external SSH task upsert requires ids and timestamps"));
    }
  }
  return {};
}

}  // namespace external_apply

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
