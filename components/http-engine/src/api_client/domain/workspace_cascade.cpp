/*
 * Deletes the live API requests, folders and collections of one workspace and returns the
 * mutations together with the entity keys of the cascade. The work runs from the leaves up on the
 * caller's connection: requests, then folders, then collections, with the mutations gathered in
 * one shared vector. Rows that carry a deletion mark are read last, and their keys are joined with
 * those of the mutations. No transaction is opened here and the first error returns at once, so
 * whether a partial run is kept is up to the caller.
 */
#include "core_names.hpp"
#include "ostrel/core/time.hpp"
#include "ostrel/http/api_client.hpp"
#include "ostrel/http/domain.hpp"

namespace ostrel::http {

namespace domain::workspace_cascade {

Result<std::vector<DomainEntityKey>> already_tombstoned_api_keys(Connection& conn, std::string_view workspace_id) {
  struct Source {
    const char* sql;
    DomainEntityType type;
  };
  // The key type comes from the table, since a row yields only its id. Keys leave in this order:
  // requests, folders, collections, each group sorted by id.
  static constexpr Source sources[] = {
      {"SELECT id FROM api_requests WHERE workspace_id = ?1 AND deleted_at IS NOT NULL ORDER BY id",
       DomainEntityType::ApiRequest},
      {"SELECT id FROM api_collection_folders WHERE workspace_id = ?1 AND deleted_at IS NOT NULL ORDER BY id",
       DomainEntityType::ApiFolder},
      {"SELECT id FROM api_collections WHERE workspace_id = ?1 AND deleted_at IS NOT NULL ORDER BY id",
       DomainEntityType::ApiCollection},
  };
  std::vector<DomainEntityKey> keys;
  for (const auto& source : sources) {
    OSTREL_TRY_ASSIGN(auto rows, conn.query(source.sql, {workspace_id}));
    for (const auto& row : rows) {
      OSTREL_TRY_ASSIGN(auto id, row.text("id"));
      keys.push_back(DomainEntityKey::make(source.type, workspace_id, id));
    }
  }
  return keys;
}

}  // namespace domain::workspace_cascade

Result<std::pair<std::vector<core::domain::DomainMutation>, std::vector<core::domain::DomainEntityKey>>>
ApiClientService::delete_workspace_api_entities_on(core::sqlite::Connection& conn,
                                                   const core::domain::CommandContext& context,
                                                   std::string_view workspace_id,
                                                   std::optional<std::string_view> timestamp) const {
  using namespace domain;
  // One timestamp serves the whole cascade, so the entities deleted together carry the same time.
  const std::string now = timestamp ? std::string(*timestamp) : core::time::now_rfc3339();
  std::vector<DomainMutation> mutations;

  OSTREL_TRY_ASSIGN(auto requests, core::sqlite::from_rows<collections::RequestDeleteRow>(
                                       conn.query("SELECT id, collection_id, parent_folder_id FROM api_requests "
                                                  "WHERE workspace_id = ?1 AND deleted_at IS NULL ORDER BY id",
                                                  {workspace_id})));
  OSTREL_TRY(collections::delete_requests_on(conn, context, workspace_id, requests, now, mutations));

  // Top folders are those without a live parent, so folders left under a deleted parent go too.
  OSTREL_TRY_ASSIGN(auto folders,
                    core::sqlite::from_rows<collections::FolderDeleteRow>(conn.query(
                        "WITH RECURSIVE folder_tree(id, collection_id, parent_folder_id, depth) AS ("
                        " SELECT f.id, f.collection_id, f.parent_folder_id, 0 FROM api_collection_folders f"
                        " WHERE f.workspace_id = ?1 AND f.deleted_at IS NULL AND (f.parent_folder_id IS NULL"
                        " OR NOT EXISTS (SELECT 1 FROM api_collection_folders parent"
                        " WHERE parent.id = f.parent_folder_id AND parent.workspace_id = ?1"
                        " AND parent.deleted_at IS NULL))"
                        " UNION ALL"
                        " SELECT child.id, child.collection_id, child.parent_folder_id, folder_tree.depth + 1"
                        " FROM api_collection_folders AS child JOIN folder_tree"
                        " ON child.parent_folder_id = folder_tree.id"
                        " WHERE child.workspace_id = ?1 AND child.deleted_at IS NULL)"
                        " SELECT id, collection_id, parent_folder_id, depth FROM folder_tree"
                        " ORDER BY depth DESC, id",
                        {workspace_id})));
  // Deepest folders come first, so a child is handled before its parent. With B inside A and C
  // inside B, the depths are 0, 1 and 2 and the order is C, B, A.
  OSTREL_TRY(collections::delete_folders_on(conn, context, workspace_id, folders, now, mutations));

  OSTREL_TRY_ASSIGN(auto collection_rows,
                    conn.query("SELECT id FROM api_collections WHERE workspace_id = ?1 AND deleted_at IS NULL "
                               "ORDER BY id",
                               {workspace_id}));
  for (const auto& row : collection_rows) {
    OSTREL_TRY_ASSIGN(auto id, row.text("id"));
    OSTREL_TRY_ASSIGN(auto revision, collections::soft_delete_collection_on(conn, workspace_id, id, now));
    // Without a revision no mutation is recorded for that collection.
    if (revision) {
      mutations.push_back(make_mutation(context, DomainEntityType::ApiCollection, DomainOperation::Delete, workspace_id,
                                        id, std::nullopt, *revision));
    }
  }

  // This runs after the deletes on the same connection, so the query also sees rows whose
  // deleted_at was set just above, not only older tombstones. An id may therefore be in both
  // mutations and tombstoned.
  OSTREL_TRY_ASSIGN(auto tombstoned, workspace_cascade::already_tombstoned_api_keys(conn, workspace_id));
  // The keys must be derived before the return below moves mutations away.
  auto keys = core::domain::cascade_keys(mutations, std::move(tombstoned));
  return std::make_pair(std::move(mutations), std::move(keys));
}

}  // namespace ostrel::http
