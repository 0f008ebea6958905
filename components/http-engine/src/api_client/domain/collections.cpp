/*
 * Soft-deletes requests, folders and collections by stamping rows and raising their revisions, and
 * lists the sibling folders under one parent. Deleting a folder or collection first reads the
 * affected rows, then marks the requests, then the folders from the deepest up, and for a
 * collection the collection row last. Each row marked adds one Delete mutation to a shared list,
 * in that same order. The caller supplies the connection and the time, so a whole tree gets one
 * deletion time. No transaction is opened here, so deleting a tree as one unit depends on the
 * caller holding one.
 */
#include "api_client/internal.hpp"
#include "core_names.hpp"
#include "ostrel/core/record_row.hpp"
#include "ostrel/http/domain.hpp"

namespace ostrel::http::domain::collections {

// Both folder tree queries below select the same four columns for this row: id, collection_id,
// parent_folder_id and depth. Change them together.
Result<FolderDeleteRow> FolderDeleteRow::from_row(const core::sqlite::Row& row) {
  return core::record::read_row<FolderDeleteRow>(row);
}

// Request rows need no depth, because requests hold no children and can be deleted in any order
// among themselves.
Result<RequestDeleteRow> RequestDeleteRow::from_row(const core::sqlite::Row& row) {
  return core::record::read_row<RequestDeleteRow>(row);
}

namespace {

// Soft-deletes each row in order and records its Delete under its parent.
template <class Row, class SoftDelete>
Status delete_each_on(Connection& conn, const CommandContext& context, std::string_view workspace_id,
                      const std::vector<Row>& rows, std::string_view now, DomainEntityType type, SoftDelete soft_delete,
                      std::vector<DomainMutation>& out) {
  // A mutation is appended after its UPDATE has returned a revision, so `out` describes rows that
  // were really marked. The first failure ends the loop and leaves the earlier entries in `out`.
  for (const auto& row : rows) {
    OSTREL_TRY_ASSIGN(auto revision, soft_delete(conn, workspace_id, row.id, now));
    out.push_back(make_mutation(context, type, DomainOperation::Delete, workspace_id, row.id,
                                parent_entity_of(row.parent_folder_id, row.collection_id), revision));
  }
  return {};
}

}  // namespace

Status delete_requests_on(Connection& conn, const CommandContext& context, std::string_view workspace_id,
                          const std::vector<RequestDeleteRow>& requests, std::string_view now,
                          std::vector<DomainMutation>& out) {
  return delete_each_on(conn, context, workspace_id, requests, now, DomainEntityType::ApiRequest,
                        soft_delete_request_on, out);
}

Status delete_folders_on(Connection& conn, const CommandContext& context, std::string_view workspace_id,
                         const std::vector<FolderDeleteRow>& folders, std::string_view now,
                         std::vector<DomainMutation>& out) {
  return delete_each_on(conn, context, workspace_id, folders, now, DomainEntityType::ApiFolder, soft_delete_folder_on,
                        out);
}

// Raises the revision and returns the new value, so a row at 3 yields 4. The deleted_at condition
// keeps a second call from stamping the row again or raising its revision twice.
Result<std::int64_t> soft_delete_request_on(Connection& conn, std::string_view workspace_id,
                                            std::string_view request_id, std::string_view now) {
  return core::sqlite::required_revision(conn.query_one(
      "UPDATE api_requests SET deleted_at = ?1, updated_at = ?1, revision = revision + 1, sync_status = 'deleted' "
      "WHERE workspace_id = ?2 AND id = ?3 AND deleted_at IS NULL RETURNING revision",
      {now, workspace_id, request_id}));
}

// Marks this one folder row and nothing beneath it; delete_folder_tree_on handles the contents.
Result<std::int64_t> soft_delete_folder_on(Connection& conn, std::string_view workspace_id, std::string_view folder_id,
                                           std::string_view now) {
  return core::sqlite::required_revision(conn.query_one(
      "UPDATE api_collection_folders SET deleted_at = ?1, updated_at = ?1, revision = revision + 1, "
      "sync_status = 'deleted' WHERE workspace_id = ?2 AND id = ?3 AND deleted_at IS NULL RETURNING revision",
      {now, workspace_id, folder_id}));
}

// Unlike the two functions above, a collection that is absent or already deleted gives an empty
// optional, which lets the caller skip the mutation and still succeed.
Result<std::optional<std::int64_t>> soft_delete_collection_on(Connection& conn, std::string_view workspace_id,
                                                              std::string_view collection_id, std::string_view now) {
  return core::sqlite::optional_revision(
      conn.query_one("UPDATE api_collections SET deleted_at = ?1, updated_at = ?1, "
                     "revision = revision + 1, sync_status = 'deleted' WHERE "
                     "workspace_id = ?2 AND id = ?3 AND deleted_at IS NULL RETURNING "
                     "revision",
                     {now, workspace_id, collection_id}));
}

Result<std::vector<ApiCollectionFolder>> list_sibling_folders_on(Connection& conn, std::string_view workspace_id,
                                                                 std::string_view collection_id,
                                                                 std::optional<std::string_view> parent_folder_id) {
  // `IS ?3` matches a bound NULL, which `=` would not, so an absent parent finds the top-level
  // folders. The id settles equal sort orders, which keeps the listing stable.
  static const std::string sql = std::string("SELECT ") + std::string(kFolderColumns) +
                                 " FROM api_collection_folders WHERE workspace_id = ?1 AND collection_id = ?2 AND "
                                 "parent_folder_id IS ?3 AND deleted_at IS NULL ORDER BY sort_order, id";
  return core::sqlite::from_rows<ApiCollectionFolder>(conn.query(sql, {workspace_id, collection_id, parent_folder_id}));
}

// Walks down from one live folder and returns the deepest first: for A holding B holding C the
// rows are C at depth 2, B at 1, A at 0. The walk stops at a deleted folder, so nothing below it
// is listed. It relies on parent links without loops, since UNION ALL with a growing depth would
// not end on one.
Result<std::vector<FolderDeleteRow>> folder_tree_for_delete_on(Connection& conn, std::string_view workspace_id,
                                                               std::string_view folder_id) {
  return core::sqlite::from_rows<FolderDeleteRow>(
      conn.query("WITH RECURSIVE folder_tree(id, collection_id, parent_folder_id, depth) AS ("
                 " SELECT id, collection_id, parent_folder_id, 0 FROM api_collection_folders"
                 " WHERE workspace_id = ?1 AND id = ?2 AND deleted_at IS NULL"
                 " UNION ALL"
                 " SELECT child.id, child.collection_id, child.parent_folder_id, folder_tree.depth + 1"
                 " FROM api_collection_folders AS child JOIN folder_tree ON child.parent_folder_id = folder_tree.id"
                 " WHERE child.workspace_id = ?1 AND child.deleted_at IS NULL)"
                 " SELECT id, collection_id, parent_folder_id, depth FROM folder_tree ORDER BY depth DESC, id",
                 {workspace_id, folder_id}));
}

// The two walks differ. Folders to delete are reached through live folders, while the search for
// requests also passes through deleted ones, so a live request under an already deleted subfolder
// is deleted as well.
Result<std::vector<DomainMutation>> delete_folder_tree_on(Connection& conn, const CommandContext& context,
                                                          std::string_view workspace_id, std::string_view folder_id,
                                                          std::string_view now) {
  OSTREL_TRY_ASSIGN(auto folders, folder_tree_for_delete_on(conn, workspace_id, folder_id));
  std::vector<DomainMutation> out;
  // A missing or already deleted root gives an empty list and no error, and its requests are left
  // alone.
  if (folders.empty()) return out;
  // Requests of every folder below, deleted folders included.
  OSTREL_TRY_ASSIGN(auto requests, core::sqlite::from_rows<RequestDeleteRow>(conn.query(
                                       "WITH RECURSIVE folder_tree(id) AS ("
                                       " SELECT id FROM api_collection_folders WHERE workspace_id = ?1 AND id = ?2"
                                       " UNION"
                                       " SELECT child.id FROM api_collection_folders AS child"
                                       " JOIN folder_tree ON child.parent_folder_id = folder_tree.id"
                                       " WHERE child.workspace_id = ?1)"
                                       " SELECT id, collection_id, parent_folder_id FROM api_requests"
                                       " WHERE workspace_id = ?1 AND parent_folder_id IN (SELECT id FROM folder_tree)"
                                       " AND deleted_at IS NULL ORDER BY id",
                                       {workspace_id, folder_id})));
  out.reserve(requests.size() + folders.size());
  // Contents go before containers: a consumer replaying the mutations in order sees a request's
  // Delete before that of its folder.
  OSTREL_TRY(delete_requests_on(conn, context, workspace_id, requests, now, out));
  OSTREL_TRY(delete_folders_on(conn, context, workspace_id, folders, now, out));
  return out;
}

Result<std::vector<DomainMutation>> delete_collection_tree_on(Connection& conn, const CommandContext& context,
                                                              std::string_view workspace_id,
                                                              std::string_view collection_id, std::string_view now) {
  // Requests are found by collection_id without a folder walk, which covers those at the top level
  // as well as those whose folder is already deleted.
  OSTREL_TRY_ASSIGN(auto requests, core::sqlite::from_rows<RequestDeleteRow>(conn.query(
                                       "SELECT id, collection_id, parent_folder_id FROM api_requests"
                                       " WHERE workspace_id = ?1 AND collection_id = ?2 AND deleted_at IS NULL"
                                       " ORDER BY id",
                                       {workspace_id, collection_id})));
  // The walk starts from every live top-level folder at depth 0, so the deepest-first order holds
  // across all the trees of the collection together.
  OSTREL_TRY_ASSIGN(auto folders,
                    core::sqlite::from_rows<FolderDeleteRow>(conn.query(
                        "WITH RECURSIVE folder_tree(id, collection_id, parent_folder_id, depth) AS ("
                        " SELECT id, collection_id, parent_folder_id, 0 FROM api_collection_folders"
                        " WHERE workspace_id = ?1 AND collection_id = ?2"
                        " AND parent_folder_id IS NULL AND deleted_at IS NULL"
                        " UNION ALL"
                        " SELECT child.id, child.collection_id, child.parent_folder_id, folder_tree.depth + 1"
                        " FROM api_collection_folders AS child JOIN folder_tree"
                        " ON child.parent_folder_id = folder_tree.id"
                        " WHERE child.workspace_id = ?1 AND child.collection_id = ?2"
                        " AND child.deleted_at IS NULL)"
                        " SELECT id, collection_id, parent_folder_id, depth FROM folder_tree ORDER BY depth DESC, id",
                        {workspace_id, collection_id})));
  std::vector<DomainMutation> out;
  // The extra slot is for the collection's own mutation: 3 requests and 2 folders reserve 6.
  out.reserve(requests.size() + folders.size() + 1);
  OSTREL_TRY(delete_requests_on(conn, context, workspace_id, requests, now, out));
  OSTREL_TRY(delete_folders_on(conn, context, workspace_id, folders, now, out));
  // The collection is marked after its contents. If it had no live row, the Deletes of its
  // contents are still returned, without one for the collection.
  OSTREL_TRY_ASSIGN(auto revision, soft_delete_collection_on(conn, workspace_id, collection_id, now));
  if (revision) {
    // A collection is recorded without a parent entity, hence the nullopt.
    out.push_back(make_mutation(context, DomainEntityType::ApiCollection, DomainOperation::Delete, workspace_id,
                                collection_id, std::nullopt, *revision));
  }
  return out;
}

}  // namespace ostrel::http::domain::collections
