// Incoming SSH task and step changes, and the page driver that applies them.
#include <fmt/format.h>

#include "engine_names.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/ssh/ssh_service.hpp"
#include "ostrel/ssh/ssh_task.hpp"

namespace ostrel::ssh {

using core::domain::ExternalMaterialization;
using core::sqlite::StatementCache;

namespace task::domain::external_apply {

namespace {

// workspace_id and deleted_at of one ssh_task row, deleted rows included.
struct TaskOwner {
  std::string workspace_id;
  bool deleted = false;
};

Result<std::optional<TaskOwner>> read_task_owner(StatementCache& sql, std::string_view task_id) {
  OSTREL_TRY_ASSIGN(auto row,
                    sql.query_one("SELECT workspace_id, deleted_at FROM ssh_task WHERE id = ?1", {Param(task_id)}));
  if (!row) return std::optional<TaskOwner>();
  TaskOwner owner;
  OSTREL_TRY_ASSIGN(owner.workspace_id, row->text("workspace_id"));
  OSTREL_TRY_ASSIGN(auto deleted_at, row->opt_text("deleted_at"));
  owner.deleted = deleted_at.has_value();
  return std::optional<TaskOwner>(std::move(owner));
}

// The Changed outcome of an update that returned the row's revision.
Result<ExternalMaterialization> changed_by(Result<std::optional<core::sqlite::Row>> updated) {
  OSTREL_TRY_ASSIGN(std::int64_t revision, core::sqlite::required_revision(std::move(updated)));
  return ExternalMaterialization::changed(revision);
}

}  // namespace

Result<ExternalMaterialization> upsert_task(StatementCache& sql, const core::domain::ExternalSshTaskUpsert& record) {
  OSTREL_TRY(validate_external_record(record.id, record.workspace_id, record.created_at, record.updated_at));
  if (record.sort_order < 0) return fail(AppError::validation("external SSH task sort order cannot be negative"));
  OSTREL_TRY(validate_workspace_on(sql.connection(), record.workspace_id));
  std::string name(core::text::trim(record.name));
  if (name.empty()) return fail(AppError::validation("external SSH task name cannot be empty"));

  OSTREL_TRY_ASSIGN(auto row, sql.query_one("SELECT id, workspace_id, name, description, sort_order, created_at, "
                                            "updated_at, deleted_at FROM ssh_task WHERE id = ?1",
                                            {Param(record.id)}));
  if (!row) {
    OSTREL_TRY(sql.execute("INSERT INTO ssh_task (id, workspace_id, name, description, sort_order, created_at, "
                           "updated_at, deleted_at, revision) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL, 1)",
                           {Param(record.id), Param(record.workspace_id), Param(name), Param(record.description),
                            Param(record.sort_order), Param(record.created_at), Param(record.updated_at)}));
    return ExternalMaterialization::changed(1);
  }
  OSTREL_TRY_ASSIGN(core::models::SshTask stored, core::models::SshTask::from_row(*row));
  if (stored.workspace_id != record.workspace_id) {
    return fail(AppError::validation("external SSH task workspace ownership mismatch"));
  }
  if (!stored.deleted_at && stored.name == name && stored.description == record.description &&
      stored.sort_order == record.sort_order && stored.created_at == record.created_at &&
      stored.updated_at == record.updated_at) {
    return ExternalMaterialization::unchanged();
  }
  return changed_by(
      sql.query_one("UPDATE ssh_task SET name = ?1, description = ?2, sort_order = ?3, created_at = ?4, "
                    "updated_at = ?5, deleted_at = NULL, revision = revision + 1 WHERE id = ?6 AND workspace_id = "
                    "?7 RETURNING revision",
                    {Param(name), Param(record.description), Param(record.sort_order), Param(record.created_at),
                     Param(record.updated_at), Param(record.id), Param(record.workspace_id)}));
}

Status apply_task_delete(StatementCache& sql, const CommandContext& context, Applied& applied,
                         const core::domain::ExternalDelete& change) {
  OSTREL_TRY(validate_delete(change, DomainEntityType::SshTask));
  const std::string& workspace_id = change.key.workspace_id;
  const std::string& task_id = change.key.entity_id;
  OSTREL_TRY_ASSIGN(auto owner, read_task_owner(sql, task_id));
  if (!owner) {
    applied.keys.push_back(change.key);
    return {};
  }
  if (owner->workspace_id != workspace_id) {
    return fail(AppError::validation("external SSH task workspace ownership mismatch"));
  }
  if (owner->deleted) {
    applied.keys.push_back(change.key);
    return {};
  }
  OSTREL_TRY_ASSIGN(auto steps,
                    delete_task_steps_on(sql.connection(), context, workspace_id, task_id, change.deleted_at));
  for (const auto& m : steps) applied.keys.push_back(m.key);
  applied.mutations.insert(applied.mutations.end(), std::make_move_iterator(steps.begin()),
                           std::make_move_iterator(steps.end()));
  OSTREL_TRY_ASSIGN(std::int64_t revision,
                    core::sqlite::required_revision(sql.query_one(
                        "UPDATE ssh_task SET deleted_at = ?1, updated_at = ?1, revision = revision + 1 WHERE id = ?2 "
                        "AND workspace_id = ?3 AND deleted_at IS NULL RETURNING revision",
                        {Param(change.deleted_at), Param(task_id), Param(workspace_id)})));
  applied.mutations.push_back(mutation(context, DomainEntityType::SshTask, DomainOperation::Delete, workspace_id,
                                       task_id, std::nullopt, revision));
  applied.keys.push_back(change.key);
  return {};
}

Result<ExternalMaterialization> upsert_step(StatementCache& sql,
                                            const core::domain::ExternalSshTaskStepUpsert& record) {
  OSTREL_TRY(validate_external_record(record.id, record.workspace_id, record.created_at, record.updated_at));
  if (core::text::is_blank(record.task_id) || record.position < 0) {
    return fail(AppError::validation("external SSH task step requires a parent and non-negative position"));
  }
  OSTREL_TRY(validate_step_config(record.step_type, record.config_version, record.config_json));
  OSTREL_TRY_ASSIGN(core::json::Value canonical,
                    canonical_step_config(record.id, record.step_type, record.config_version, record.config_json));
  if (!(canonical == record.config_json)) {
    return fail(AppError::validation("external SSH task step config must not contain device-local paths"));
  }
  std::string name(core::text::trim(record.name));
  if (name.empty()) return fail(AppError::validation("external SSH task step name cannot be empty"));

  OSTREL_TRY_ASSIGN(auto parent, read_task_owner(sql, record.task_id));
  if (!parent) return ExternalMaterialization::skipped();
  if (parent->workspace_id != record.workspace_id) {
    return fail(AppError::validation("external SSH task step parent workspace mismatch"));
  }
  if (parent->deleted) return ExternalMaterialization::skipped();

  OSTREL_TRY_ASSIGN(auto row, sql.query_one(fmt::format("SELECT {} FROM ssh_task_step WHERE id = ?1", kStepColumns),
                                            {Param(record.id)}));
  if (!row) {
    OSTREL_TRY(sql.execute(
        "INSERT INTO ssh_task_step (id, workspace_id, task_id, name, step_type, position, enabled, "
        "config_version, config_json, created_at, updated_at, deleted_at, revision) VALUES (?1, ?2, "
        "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, NULL, 1)",
        {Param(record.id), Param(record.workspace_id), Param(record.task_id), Param(name), Param(record.step_type),
         Param(record.position), Param(record.enabled), Param(record.config_version),
         Param(core::json::to_canonical_string(canonical)), Param(record.created_at), Param(record.updated_at)}));
    return ExternalMaterialization::changed(1);
  }
  OSTREL_TRY_ASSIGN(StoredStep current, StoredStep::from_row(*row));
  if (current.workspace_id != record.workspace_id) {
    return fail(AppError::validation("external SSH task step workspace ownership mismatch"));
  }
  if (!current.deleted_at && current.task_id != record.task_id) {
    return fail(AppError::validation("external SSH task step cannot change its task parent"));
  }
  OSTREL_TRY_ASSIGN(core::json::Value parsed, parse_stored_step_config(current.config_json));
  OSTREL_TRY_ASSIGN(core::json::Value stored,
                    normalized_step_config(current.step_type, current.config_version, parsed));
  OSTREL_TRY_ASSIGN(core::json::Value restored,
                    restore_device_local_step_config(record.id, record.step_type, record.config_version, canonical,
                                                     current.step_type, current.config_version, parsed));
  if (!current.deleted_at && current.task_id == record.task_id && current.name == name &&
      current.step_type == record.step_type && current.position == record.position &&
      current.enabled == record.enabled && current.config_version == record.config_version && stored == restored &&
      current.created_at == record.created_at && current.updated_at == record.updated_at) {
    return ExternalMaterialization::unchanged();
  }
  return changed_by(sql.query_one(
      "UPDATE ssh_task_step SET task_id = ?1, name = ?2, step_type = ?3, position = ?4, enabled = "
      "?5, config_version = ?6, config_json = ?7, created_at = ?8, updated_at = ?9, deleted_at = "
      "NULL, revision = revision + 1 WHERE id = ?10 AND workspace_id = ?11 RETURNING revision",
      {Param(record.task_id), Param(name), Param(record.step_type), Param(record.position), Param(record.enabled),
       Param(record.config_version), Param(core::json::to_canonical_string(restored)), Param(record.created_at),
       Param(record.updated_at), Param(record.id), Param(record.workspace_id)}));
}

Status apply_step_delete(StatementCache& sql, const CommandContext& context, Applied& applied,
                         const core::domain::ExternalDelete& change) {
  OSTREL_TRY(validate_delete(change, DomainEntityType::SshTaskStep));
  const std::string& workspace_id = change.key.workspace_id;
  const std::string& step_id = change.key.entity_id;
  OSTREL_TRY_ASSIGN(auto row, sql.query_one("SELECT workspace_id, task_id, deleted_at FROM ssh_task_step WHERE id = ?1",
                                            {Param(step_id)}));
  if (!row) {
    applied.keys.push_back(change.key);
    return {};
  }
  OSTREL_TRY_ASSIGN(std::string stored_workspace, row->text("workspace_id"));
  OSTREL_TRY_ASSIGN(std::string task_id, row->text("task_id"));
  OSTREL_TRY_ASSIGN(auto deleted_at, row->opt_text("deleted_at"));
  if (stored_workspace != workspace_id) {
    return fail(AppError::validation("external SSH task step workspace ownership mismatch"));
  }
  if (deleted_at) {
    applied.keys.push_back(change.key);
    return {};
  }
  if (change.key.parent_entity_id && *change.key.parent_entity_id != task_id) {
    return fail(AppError::validation("external SSH task step delete parent mismatch"));
  }
  OSTREL_TRY_ASSIGN(std::int64_t revision,
                    core::sqlite::required_revision(sql.query_one(
                        "UPDATE ssh_task_step SET deleted_at = ?1, updated_at = ?1, revision = revision + 1 WHERE id = "
                        "?2 AND workspace_id = ?3 AND deleted_at IS NULL RETURNING revision",
                        {Param(change.deleted_at), Param(step_id), Param(workspace_id)})));
  applied.mutations.push_back(mutation(context, DomainEntityType::SshTaskStep, DomainOperation::Delete, workspace_id,
                                       step_id, task_id, revision));
  applied.keys.push_back(change.key);
  return {};
}

}  // namespace task::domain::external_apply

Result<DomainCommandResult<core::domain::ExternalApplyReport>> SshService::apply_external_task_page_on(
    core::sqlite::Connection& conn, const CommandContext& context, core::domain::ExternalApplyPage page) {
  namespace ea = task::domain::external_apply;
  if (context.origin != core::domain::CommandOrigin::External) {
    return fail(AppError::config("external apply requires an External command context"));
  }
  auto [task_upserts, task_deletes] = ea::split_tasks(std::move(page.ssh_tasks));
  auto [step_upserts, step_deletes] = ea::split_steps(std::move(page.ssh_task_steps));

  // One runner for the page, so that each statement text is prepared once.
  StatementCache sql(conn, true);
  ea::Applied applied;
  for (const auto& record : task_upserts) {
    OSTREL_TRY_ASSIGN(auto outcome, ea::upsert_task(sql, record));
    ExternalMaterialization::record(
        outcome, applied.mutations, applied.keys,
        DomainEntityKey::make(DomainEntityType::SshTask, record.workspace_id, record.id), [&](std::int64_t revision) {
          return task::domain::mutation(context, DomainEntityType::SshTask, DomainOperation::Upsert,
                                        record.workspace_id, record.id, std::nullopt, revision);
        });
  }
  for (const auto& record : step_upserts) {
    OSTREL_TRY_ASSIGN(auto outcome, ea::upsert_step(sql, record));
    ExternalMaterialization::record(outcome, applied.mutations, applied.keys,
                                    DomainEntityKey::make(DomainEntityType::SshTaskStep, record.workspace_id, record.id)
                                        .with_parent_entity_id(record.task_id),
                                    [&](std::int64_t revision) {
                                      return task::domain::mutation(context, DomainEntityType::SshTaskStep,
                                                                    DomainOperation::Upsert, record.workspace_id,
                                                                    record.id, record.task_id, revision);
                                    });
  }
  for (const auto& change : step_deletes) OSTREL_TRY(ea::apply_step_delete(sql, context, applied, change));
  for (const auto& change : task_deletes) OSTREL_TRY(ea::apply_task_delete(sql, context, applied, change));

  DomainCommandResult<core::domain::ExternalApplyReport> result;
  result.value.mutations = applied.mutations;
  result.value.materialized = std::move(applied.keys);
  result.mutations = std::move(applied.mutations);
  return result;
}

}  // namespace ostrel::ssh
