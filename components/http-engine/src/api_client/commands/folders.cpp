// Command bodies of API collection folders: create, rename, move, reorder and delete.
#include "api_client/internal.hpp"
#include "api_client/store_internal.hpp"
#include "core_names.hpp"
#include "ostrel/core/id.hpp"
#include "ostrel/core/time.hpp"
#include "ostrel/http/api_client.hpp"
#include "ostrel/http/domain.hpp"
#include "ostrel/http/helpers.hpp"

namespace ostrel::http {

namespace {

using FolderResult = Result<DomainCommandResult<ApiCollectionFolder>>;
using FolderListResult = Result<DomainCommandResult<std::vector<ApiCollectionFolder>>>;

// The folder's Upsert with the given revision, its parent entity taken from the row.
DomainCommandResult<ApiCollectionFolder> upserted(const CommandContext& context, ApiCollectionFolder folder,
                                                  std::int64_t revision) {
  // The mutation is built first because the return statement moves the folder away, and its ids
  // are still needed here.
  auto m = domain::make_mutation(context, DomainEntityType::ApiFolder, DomainOperation::Upsert, folder.workspace_id,
                                 folder.id, domain::parent_entity_of(folder.parent_folder_id, folder.collection_id),
                                 revision);
  return {std::move(folder), {std::move(m)}};
}

}  // namespace

// Places a new folder behind its siblings under the given parent, or at the top of the collection
// when there is none. The stored row is read back for the result.
FolderResult ApiClientService::create_collection_folder_on(Connection& conn, const CommandContext& context,
                                                           std::string_view workspace_id,
                                                           std::string_view collection_id,
                                                           std::optional<std::string_view> parent_folder_id,
                                                           std::string_view name) const {
  OSTREL_TRY_ASSIGN(auto normalized, domain::normalize_folder_name(name));
  // The parent check, the sort order and the INSERT all use this normalized id, so they cannot
  // disagree about whether there is a parent.
  auto parent = helpers::normalize_entity_id(parent_folder_id);
  OSTREL_TRY(detail::validate_parent_on(conn, workspace_id, collection_id, parent,
                                        "parent folder must belong to the target collection"));
  // Asked for within the same parent, since folder order is counted among siblings and not over
  // the whole collection.
  OSTREL_TRY_ASSIGN(auto sort_order,
                    domain::next_folder_sort_order_on(conn, workspace_id, collection_id, detail::as_view(parent)));
  const std::string id = core::id::new_id();
  const std::string now = core::time::now_rfc3339();
  OSTREL_TRY(conn.execute("INSERT INTO api_collection_folders (id, workspace_id, collection_id, parent_folder_id, "
                          "name, sort_order, created_at, updated_at, revision, sync_status) "
                          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7, 1, 'local')",
                          {id, workspace_id, collection_id, parent, normalized, sort_order, now}));
  OSTREL_TRY_ASSIGN(auto folder, domain::folder_on(conn, workspace_id, id, false));
  // Matches the revision literal in the INSERT.
  return upserted(context, std::move(folder), 1);
}

// Follows the same path as a collection rename, except that this body makes no separate check of
// the new name against other rows.
FolderResult ApiClientService::rename_collection_folder_on(Connection& conn, const CommandContext& context,
                                                           std::string_view workspace_id, std::string_view folder_id,
                                                           std::string_view name) const {
  OSTREL_TRY_ASSIGN(auto normalized, domain::normalize_folder_name(name));
  OSTREL_TRY_ASSIGN(auto stored, domain::folder_on(conn, workspace_id, folder_id, false));
  // An unchanged name writes nothing, so the revision stays and there is no mutation to report.
  if (stored.name == normalized) return DomainCommandResult<ApiCollectionFolder>{std::move(stored), {}};
  const std::string now = core::time::now_rfc3339();
  OSTREL_TRY_ASSIGN(auto revision,
                    detail::rename_on(conn, "api_collection_folders", workspace_id, folder_id, normalized, now));
  OSTREL_TRY_ASSIGN(auto folder, domain::folder_on(conn, workspace_id, folder_id, false));
  return upserted(context, std::move(folder), revision);
}

// Changes a folder's parent within its collection; no target means the top level. The checks all
// run before the single UPDATE, which touches only the moved folder. Its subfolders follow because
// they refer to it by id.
FolderResult ApiClientService::move_collection_folder_on(
    Connection& conn, const CommandContext& context, std::string_view workspace_id, std::string_view folder_id,
    std::optional<std::string_view> target_parent_folder_id) const {
  auto target = helpers::normalize_entity_id(target_parent_folder_id);
  OSTREL_TRY_ASSIGN(auto stored, domain::folder_on(conn, workspace_id, folder_id, false));
  // Also covers a top-level folder moved to the top level, where both sides are empty. Such a move
  // keeps the old sort order and yields no mutation.
  if (target == stored.parent_folder_id) return DomainCommandResult<ApiCollectionFolder>{std::move(stored), {}};
  if (target) {
    // The simplest cycle needs no query, so it is refused before the target row is loaded.
    if (*target == stored.id) return fail(AppError::validation("moving folder would create a cycle"));
    OSTREL_TRY_ASSIGN(auto target_row, domain::folder_on(conn, workspace_id, *target, false));
    // The UPDATE below leaves collection_id alone, so a parent from another collection would split
    // the tree across two collections.
    if (target_row.collection_id != stored.collection_id) {
      return fail(AppError::validation("target parent folder must belong to the same collection"));
    }
    core::sqlite::StatementCache sql(conn);
    // Looks for the target below the moved folder. With A > B > C, moving A under C is refused
    // because A's subtree holds C, while moving C under A passes.
    OSTREL_TRY_ASSIGN(bool cyclic, domain::folder_subtree_holds_on(sql, workspace_id, stored.id, target_row.id));
    if (cyclic) return fail(AppError::validation("moving folder would create a cycle"));
  }
  // The old position has no meaning among the new siblings, so the folder gets the next one under
  // its target.
  OSTREL_TRY_ASSIGN(auto sort_order, domain::next_folder_sort_order_on(conn, workspace_id, stored.collection_id,
                                                                       detail::as_view(target)));
  const std::string now = core::time::now_rfc3339();
  // The new revision comes from the statement that raises it: a stored 3 becomes 4, and RETURNING
  // hands back 4 for the mutation. A row marked deleted is not matched. Unlike an insert, which
  // writes 'local', the update marks the row 'pending'.
  OSTREL_TRY_ASSIGN(auto revision, core::sqlite::required_revision(conn.query_one(
                                       "UPDATE api_collection_folders SET parent_folder_id = ?1, sort_order = ?2, "
                                       "updated_at = ?3, revision = revision + 1, sync_status = 'pending' "
                                       "WHERE workspace_id = ?4 AND id = ?5 AND deleted_at IS NULL RETURNING revision",
                                       {target, sort_order, now, workspace_id, folder_id})));
  OSTREL_TRY_ASSIGN(auto folder, domain::folder_on(conn, workspace_id, folder_id, false));
  return upserted(context, std::move(folder), revision);
}

// Loads the folders under one parent, checks the requested ids against them, and only then
// rewrites the order. The result lists all folders of the collection, not just the reordered
// siblings.
FolderListResult ApiClientService::reorder_collection_folders_on(Connection& conn, const CommandContext& context,
                                                                 std::string_view workspace_id,
                                                                 std::string_view collection_id,
                                                                 std::optional<std::string_view> parent_folder_id,
                                                                 const std::vector<std::string>& folder_ids) const {
  auto parent = helpers::normalize_entity_id(parent_folder_id);
  // The loaded row is dropped; the call is there to fail on a collection that cannot be found.
  OSTREL_TRY(domain::collection_on(conn, workspace_id, collection_id, false));
  OSTREL_TRY_ASSIGN(auto siblings, domain::collections::list_sibling_folders_on(conn, workspace_id, collection_id,
                                                                                detail::as_view(parent)));
  // Has to precede reorder_on, so that a list that does not fit the siblings is refused before any
  // row changes.
  OSTREL_TRY(domain::validate_reorder_ids(folder_ids, detail::ids_of(siblings), "folder"));
  const std::string now = core::time::now_rfc3339();
  // All reordered folders share this parent, so one entity id serves every mutation: the folder's
  // id, or the collection's at the top level. The view may point into parent, which must stay
  // alive until reorder_on is done.
  const std::string_view parent_entity = parent ? std::string_view(*parent) : collection_id;
  OSTREL_TRY_ASSIGN(auto mutations,
                    detail::reorder_on(conn, context, "api_collection_folders", DomainEntityType::ApiFolder,
                                       workspace_id, parent_entity, siblings, folder_ids, now));
  OSTREL_TRY_ASSIGN(auto folders, domain::list_folders_on(conn, workspace_id, collection_id));
  return DomainCommandResult<std::vector<ApiCollectionFolder>>{std::move(folders), std::move(mutations)};
}

// Deletes a folder with its tree and returns the folders left in the same collection.
FolderListResult ApiClientService::delete_collection_folder_on(Connection& conn, const CommandContext& context,
                                                               std::string_view workspace_id,
                                                               std::string_view folder_id) const {
  // Loaded before the deletion for two reasons: an unknown folder ends the command here, and the
  // collection id is still needed for the listing afterwards.
  OSTREL_TRY_ASSIGN(auto stored, domain::folder_on(conn, workspace_id, folder_id, false));
  const std::string now = core::time::now_rfc3339();
  // The mutations come from the tree deletion and are returned unchanged.
  OSTREL_TRY_ASSIGN(auto mutations,
                    domain::collections::delete_folder_tree_on(conn, context, workspace_id, folder_id, now));
  OSTREL_TRY_ASSIGN(auto folders, domain::list_folders_on(conn, workspace_id, stored.collection_id));
  return DomainCommandResult<std::vector<ApiCollectionFolder>>{std::move(folders), std::move(mutations)};
}

}  // namespace ostrel::http
