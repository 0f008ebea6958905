// Incoming environment upserts and deletes.
#include "ostrel/workspace/external_apply.hpp"
#include "ostrel/workspace/variable_executor.hpp"
#include "ostrel/workspace/variable_persistence.hpp"
#include "ostrel/workspace/variables.hpp"
#include "ostrel/workspace/workspace.hpp"
#include "workspace/external_apply/live_rows.hpp"
#include "workspace_names.hpp"

namespace ostrel::workspace::external_apply {

namespace environment {

using variables::WorkspaceEnvironmentRow;

namespace {

Status apply_delete(Runner& sql, const CommandContext& context, PageLists& lists, const ExternalDelete& del) {
  OSTREL_TRY(validate_delete(del, DomainEntityType::WorkspaceEnvironment));
  const std::string& workspace_id = del.key.workspace_id;
  const std::string& environment_id = del.key.entity_id;
  OSTREL_TRY_ASSIGN(auto active, variables::active_environment_id_on(sql.connection(), workspace_id));
  const bool was_active = active && *active == environment_id;

  OSTREL_TRY_ASSIGN(auto revision, delete_existing(sql, variable_persistence::kWorkspaceEnvironmentsTable, workspace_id,
                                                   environment_id, del.deleted_at));
  if (!revision) {
    lists.keys.push_back(del.key);
    return {};
  }
  lists.mutations.push_back(variable_executor::entity_mutation(context, DomainEntityType::WorkspaceEnvironment,
                                                               DomainOperation::Delete, workspace_id, environment_id,
                                                               *revision));
  lists.keys.push_back(del.key);

  OSTREL_TRY_ASSIGN(auto removed, sql.query("UPDATE workspace_environment_variables SET deleted_at = ?1, updated_at = "
                                            "?1, revision = revision + 1 WHERE workspace_id = ?2 AND environment_id = "
                                            "?3 AND deleted_at IS NULL RETURNING id, revision",
                                            {Param(del.deleted_at), Param(workspace_id), Param(environment_id)}));
  for (const auto& row : removed) {
    OSTREL_TRY_ASSIGN(std::string id, row.text("id"));
    OSTREL_TRY_ASSIGN(std::int64_t variable_revision, row.i64("revision"));
    DomainMutation m = variable_executor::entity_mutation_with_parent(
        context, DomainEntityType::WorkspaceEnvironmentVariable, DomainOperation::Delete, workspace_id, id,
        environment_id, variable_revision);
    lists.keys.push_back(m.key);
    lists.mutations.push_back(std::move(m));
  }

  if (was_active) {
    OSTREL_TRY(variable_executor::update_active_environment_after_delete_on(sql.connection(), workspace_id,
                                                                            environment_id, del.deleted_at));
  }
  return {};
}

}  // namespace

Result<ExternalMaterialization> upsert_environment(Runner& sql, const ExternalWorkspaceEnvironmentUpsert& upsert) {
  OSTREL_TRY_ASSIGN(bool live_workspace, workspace_is_live(sql, upsert.workspace_id));
  if (!live_workspace) return ExternalMaterialization::skipped();
  OSTREL_TRY_ASSIGN(std::string name, variables::normalize_environment_name(upsert.name));

  OSTREL_TRY_ASSIGN(auto row, sql.query_one("SELECT id, workspace_id, name, sort_order, created_at, updated_at, "
                                            "deleted_at, revision FROM workspace_environments WHERE id = ?1 AND "
                                            "workspace_id = ?2",
                                            {Param(upsert.id), Param(upsert.workspace_id)}));
  if (!row) {
    OSTREL_TRY(sql.execute("INSERT INTO workspace_environments (id, workspace_id, name, sort_order, created_at, "
                           "updated_at, revision) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1)",
                           {Param(upsert.id), Param(upsert.workspace_id), Param(name), Param(upsert.sort_order),
                            Param(upsert.created_at), Param(upsert.updated_at)}));
    return ExternalMaterialization::changed(1);
  }
  OSTREL_TRY_ASSIGN(WorkspaceEnvironmentRow stored, WorkspaceEnvironmentRow::from_row(*row));
  if (!stored.deleted_at && stored.name == name && stored.sort_order == upsert.sort_order &&
      stored.created_at == upsert.created_at && stored.updated_at == upsert.updated_at) {
    return ExternalMaterialization::unchanged();
  }
  return changed_by(
      sql.query_one("UPDATE workspace_environments SET name = ?1, sort_order = ?2, created_at = ?3, updated_at = "
                    "?4, deleted_at = NULL, revision = revision + 1 WHERE id = ?5 AND workspace_id = ?6 RETURNING "
                    "revision",
                    {Param(name), Param(upsert.sort_order), Param(upsert.created_at), Param(upsert.updated_at),
                     Param(upsert.id), Param(upsert.workspace_id)}));
}

Status apply_environment(Runner& sql, const CommandContext& context, PageLists& lists,
                         core::domain::ExternalWorkspaceEnvironmentApply item) {
  auto* upsert = std::get_if<ExternalWorkspaceEnvironmentUpsert>(&item.change);
  if (!upsert) return apply_delete(sql, context, lists, std::get<ExternalDelete>(item.change));
  OSTREL_TRY_ASSIGN(auto outcome, upsert_environment(sql, *upsert));
  ExternalMaterialization::record(
      outcome, lists.mutations, lists.keys,
      DomainEntityKey::make(DomainEntityType::WorkspaceEnvironment, upsert->workspace_id, upsert->id),
      [&](std::int64_t revision) {
        return variable_executor::entity_mutation(context, DomainEntityType::WorkspaceEnvironment,
                                                  DomainOperation::Upsert, upsert->workspace_id, upsert->id, revision);
      });
  return {};
}

}  // namespace environment

}  // namespace ostrel::workspace::external_apply
