// Incoming workspace upserts and deletes.
#include <fmt/format.h>

#include "ostrel/core/id.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/workspace/delete_cascade.hpp"
#include "ostrel/workspace/external_apply.hpp"
#include "ostrel/workspace/workspace.hpp"
#include "workspace_names.hpp"

namespace ostrel::workspace::external_apply::workspace {

namespace {

// Applies incoming workspace upserts and deletes while keeping at least one live workspace and a
// usable active setting. A delete first clears the workspace's children, then the workspace
// itself, and either creates a fallback workspace when none would remain or moves the active
// setting to another live one. An upsert normalises its fields, then inserts, leaves alone or
// updates the row. Both add to the page's mutation and key lists. The name below is the base from
// which the fallback's name is built.
constexpr std::string_view kDefaultWorkspaceName = "Default Workspace";

// Order matters throughout: children go before the workspace, the live count is taken before the
// soft delete, and the successor is looked up after it.
Status apply_delete(Runner& sql, const CommandContext& context, PageLists& lists, const ExternalDelete& del) {
  OSTREL_TRY(validate_delete(del, DomainEntityType::Workspace));
  const std::string& workspace_id = del.key.workspace_id;
  if (workspace_id != del.key.entity_id) {
    return fail(AppError::validation("workspace delete key must use the workspace id as entity id"));
  }
  // The true lets a soft-deleted workspace through, which the deleted_at test further down relies
  // on.
  OSTREL_TRY_ASSIGN(Workspace stored, get_workspace_on(sql.connection(), workspace_id, true));
  // Checked before the cascade, which would otherwise stamp the children with a blank time.
  if (core::text::is_blank(del.deleted_at)) {
    return fail(AppError::validation("external delete requires deleted_at"));
  }

  // Runs even when the workspace is already deleted, so children that are still live under it are
  // cleared by a repeated delete.
  OSTREL_TRY_ASSIGN(auto cascaded, delete_cascade::cascade_delete_workspace_children_on(sql.connection(), context,
                                                                                        workspace_id, del.deleted_at));
  // The keys are copied out first, because the next statement moves the mutations and leaves these
  // elements unspecified.
  for (const auto& m : cascaded) lists.keys.push_back(m.key);
  lists.mutations.insert(lists.mutations.end(), std::make_move_iterator(cascaded.begin()),
                         std::make_move_iterator(cascaded.end()));
  // An already deleted workspace gets its key listed but no mutation of its own, and the active
  // setting stays as it is.
  if (stored.deleted_at) {
    lists.keys.push_back(del.key);
    return {};
  }

  OSTREL_TRY_ASSIGN(auto count_row,
                    sql.query_one("SELECT COUNT(*) AS live FROM workspaces WHERE deleted_at IS NULL", {}));
  if (!count_row) return fail(core::sqlite::row_not_found());
  OSTREL_TRY_ASSIGN(std::int64_t live, count_row->i64("live"));
  // The count still includes the workspace being deleted, which is known to be live at this point.
  // A count of 1 means it is the last one; a count of 2 means another remains.
  const bool last_live = live < 2;

  OSTREL_TRY_ASSIGN(auto revision, delete_existing(sql, "workspaces", workspace_id, del.key.entity_id, del.deleted_at));
  if (!revision) return {};
  lists.mutations.push_back(workspace_mutation(context, DomainOperation::Delete, workspace_id, *revision));
  lists.keys.push_back(del.key);

  if (last_live) {
    // Comes after the soft delete so that the deleted workspace's name is free again: if it was
    // called "Default Workspace", the replacement can take that exact name. The replacement also
    // becomes the active workspace, so the successor search below is not needed.
    OSTREL_TRY_ASSIGN(std::string replacement, create_external_fallback_workspace(sql));
    lists.mutations.push_back(workspace_mutation(context, DomainOperation::Upsert, replacement, 1));
    return {};
  }
  OSTREL_TRY_ASSIGN(auto active, read_setting_on(sql.connection(), kActiveWorkspaceSetting));
  // Deleting a workspace that is not the active one leaves the user's selection alone.
  if (!active || *active != workspace_id) return {};
  // A default workspace wins even over one updated more recently; updated_at decides only among
  // rows with equal is_default.
  OSTREL_TRY_ASSIGN(auto next, sql.query_one("SELECT id FROM workspaces WHERE deleted_at IS NULL ORDER BY is_default "
                                             "DESC, updated_at DESC LIMIT 1",
                                             {}));
  if (!next) return {};
  OSTREL_TRY_ASSIGN(std::string next_id, next->text("id"));
  return write_setting_on(sql.connection(), kActiveWorkspaceSetting, next_id);
}

}  // namespace

// Looks the row up without filtering on deleted_at, so an upsert for a deleted workspace revives
// it instead of inserting a second row with the same id.
Result<ExternalMaterialization> upsert_workspace(Runner& sql, const ExternalWorkspaceUpsert& upsert) {
  OSTREL_TRY_ASSIGN(std::string name, normalize_name(upsert.name));
  OSTREL_TRY_ASSIGN(std::string environment_type, normalize_environment_type(upsert.environment_type));
  OSTREL_TRY_ASSIGN(std::string mcp_policy, normalize_mcp_policy(upsert.mcp_policy));

  OSTREL_TRY_ASSIGN(auto row, sql.query_one("SELECT id, name, is_default, last_opened_at, environment_type, "
                                            "mcp_policy, created_at, updated_at, deleted_at, revision FROM workspaces "
                                            "WHERE id = ?1",
                                            {Param(upsert.id)}));
  if (!row) {
    // A workspace that arrives this way is neither default nor ever opened here, and the active
    // setting is not touched.
    OSTREL_TRY(sql.execute("INSERT INTO workspaces (id, name, is_default, last_opened_at, environment_type, "
                           "mcp_policy, created_at, updated_at, revision) VALUES (?1, ?2, 0, NULL, ?3, ?4, ?5, ?6, 1)",
                           {Param(upsert.id), Param(name), Param(environment_type), Param(mcp_policy),
                            Param(upsert.created_at), Param(upsert.updated_at)}));
    // Only a new row needs its companions; the update path below does not add them.
    OSTREL_TRY(insert_workspace_companions(sql.connection(), upsert.id, upsert.created_at));
    return ExternalMaterialization::changed(1);
  }
  OSTREL_TRY_ASSIGN(Workspace stored, Workspace::from_row(*row));
  // is_default and last_opened_at are left out of this comparison and of the UPDATE, so an upsert
  // keeps their local values.
  if (!stored.deleted_at && stored.name == name && stored.environment_type == environment_type &&
      stored.mcp_policy == mcp_policy && stored.created_at == upsert.created_at &&
      stored.updated_at == upsert.updated_at) {
    return ExternalMaterialization::unchanged();
  }
  return changed_by(
      sql.query_one("UPDATE workspaces SET name = ?1, environment_type = ?2, mcp_policy = ?3, created_at = ?4, "
                    "updated_at = ?5, deleted_at = NULL, revision = revision + 1 WHERE id = ?6 RETURNING revision",
                    {Param(name), Param(environment_type), Param(mcp_policy), Param(upsert.created_at),
                     Param(upsert.updated_at), Param(upsert.id)}));
}

Status apply_workspace(Runner& sql, const CommandContext& context, PageLists& lists,
                       core::domain::ExternalWorkspaceApply item) {
  auto* upsert = std::get_if<ExternalWorkspaceUpsert>(&item.change);
  if (!upsert) return apply_delete(sql, context, lists, std::get<ExternalDelete>(item.change));
  OSTREL_TRY_ASSIGN(auto outcome, upsert_workspace(sql, *upsert));
  // The id serves as both workspace id and entity id, the same rule apply_delete enforces on
  // incoming keys.
  ExternalMaterialization::record(outcome, lists.mutations, lists.keys,
                                  DomainEntityKey::make(DomainEntityType::Workspace, upsert->id, upsert->id),
                                  [&](std::int64_t revision) {
                                    return workspace_mutation(context, DomainOperation::Upsert, upsert->id, revision);
                                  });
  return {};
}

// Writes the row, its companions and the active setting, and returns the id. Adding the mutation
// is left to the caller, which must use revision 1 to match the insert.
Result<std::string> create_external_fallback_workspace(Runner& sql) {
  std::string id = core::id::new_id();
  std::string now = WorkspaceService::rfc3339_now();
  OSTREL_TRY_ASSIGN(std::string name, available_default_workspace_name(sql));
  // One timestamp, ?3, fills last_opened_at, created_at and updated_at, so the three are equal at
  // creation.
  OSTREL_TRY(sql.execute("INSERT INTO workspaces (id, name, is_default, last_opened_at, environment_type, mcp_policy, "
                         "created_at, updated_at, revision) VALUES (?1, ?2, 1, ?3, 'dev', 'auto', ?3, ?3, 1)",
                         {Param(id), Param(name), Param(now)}));
  OSTREL_TRY(insert_workspace_companions(sql.connection(), id, now));
  OSTREL_TRY(write_setting_on(sql.connection(), kActiveWorkspaceSetting, id));
  return id;
}

// Tries the plain name, then numbers from 2 upwards. With live workspaces named "default
// workspace" and "Default Workspace 2", the first two candidates are taken, the first because case
// is ignored, and the result is "Default Workspace 3". Names of deleted workspaces do not count.
// The loop ends because the number of live names is finite.
Result<std::string> available_default_workspace_name(Runner& sql) {
  for (std::uint64_t n = 1;; ++n) {
    std::string candidate =
        n == 1 ? std::string(kDefaultWorkspaceName) : fmt::format("{} {}", kDefaultWorkspaceName, n);
    OSTREL_TRY_ASSIGN(auto row, sql.query_one("SELECT EXISTS(SELECT 1 FROM workspaces WHERE name = ?1 COLLATE NOCASE "
                                              "AND deleted_at IS NULL) AS taken",
                                              {Param(candidate)}));
    if (!row) return fail(core::sqlite::row_not_found());
    OSTREL_TRY_ASSIGN(bool taken, row->boolean("taken"));
    if (!taken) return candidate;
  }
}

}  // namespace ostrel::workspace::external_apply::workspace
