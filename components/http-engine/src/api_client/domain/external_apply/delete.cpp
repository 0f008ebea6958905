#include "core_names.hpp"
#include "ostrel/http/domain.hpp"
#include "ostrel/http/external_apply.hpp"

namespace ostrel::http::domain::external_apply::deletes {

namespace {

// workspace_id, deleted_at and the parent of one row read by id alone (deleted rows too).
struct StoredRow {
  std::string workspace_id;
  bool deleted = false;
  std::string local_parent;
};

Result<std::optional<StoredRow>> read_row(Connection& conn, std::string_view sql, std::string_view id,
                                          bool with_parent) {
  OSTREL_TRY_ASSIGN(auto row, conn.query_one(sql, {id}));
  if (!row) return std::optional<StoredRow>();
  StoredRow out;
  OSTREL_TRY_ASSIGN(out.workspace_id, row->text("workspace_id"));
  OSTREL_TRY_ASSIGN(auto deleted_at, row->opt_text("deleted_at"));
  out.deleted = deleted_at.has_value();
  if (with_parent) {
    OSTREL_TRY_ASSIGN(auto collection_id, row->text("collection_id"));
    OSTREL_TRY_ASSIGN(auto parent_folder_id, row->opt_text("parent_folder_id"));
    out.local_parent = std::string(parent_entity_of(parent_folder_id, collection_id));
  }
  return std::optional<StoredRow>(std::move(out));
}

// The row an external delete of `type` removes, read by id once the delete is checked. A row
// of another workspace is refused with `mismatch`; none when the row is missing or already
// deleted: the delete then holds as it is and its key is reported.
Result<std::optional<StoredRow>> row_to_delete(Connection& conn, const ExternalDelete& del, DomainEntityType type,
                                               std::string_view sql, bool with_parent, std::string_view mismatch,
                                               Materialized& out) {
  OSTREL_TRY(helpers::validate_delete(del, type));
  OSTREL_TRY_ASSIGN(auto row, read_row(conn, sql, del.key.entity_id, with_parent));
  if (row && row->workspace_id != del.key.workspace_id) return fail(AppError::validation(std::string(mismatch)));
  if (!row || row->deleted) {
    out.keys.push_back(del.key);
    return std::optional<StoredRow>();
  }
  return row;
}

void append_tree(std::vector<DomainMutation> removed, Materialized& out) {
  for (const auto& m : removed) out.keys.push_back(m.key);
  out.mutations.insert(out.mutations.end(), std::make_move_iterator(removed.begin()),
                       std::make_move_iterator(removed.end()));
}

}  // namespace

Status apply_request_delete(Connection& conn, const CommandContext& context, const ExternalDelete& del,
                            Materialized& out) {
  OSTREL_TRY_ASSIGN(
      auto row, row_to_delete(conn, del, DomainEntityType::ApiRequest, "SELECT * FROM api_requests WHERE id = ?1", true,
                              "external API request workspace ownership mismatch", out));
  if (!row) return {};
  // The id names the row; a parent in the key that differs from the stored one is a move this
  // computer has not taken yet, and the row is deleted where it is.
  OSTREL_TRY_ASSIGN(auto revision, domain::collections::soft_delete_request_on(conn, del.key.workspace_id,
                                                                               del.key.entity_id, del.deleted_at));
  out.mutations.push_back(make_mutation(context, DomainEntityType::ApiRequest, DomainOperation::Delete,
                                        del.key.workspace_id, del.key.entity_id, row->local_parent, revision));
  out.keys.push_back(del.key);
  return {};
}

Status apply_folder_delete(Connection& conn, const CommandContext& context, const ExternalDelete& del,
                           Materialized& out) {
  OSTREL_TRY_ASSIGN(auto row, row_to_delete(conn, del, DomainEntityType::ApiFolder,
                                            "SELECT * FROM api_collection_folders WHERE id = ?1", true,
                                            "external API folder workspace ownership mismatch", out));
  if (!row) return {};
  // As for a request: the folder is deleted under the parent it has here.
  OSTREL_TRY_ASSIGN(auto removed, domain::collections::delete_folder_tree_on(conn, context, del.key.workspace_id,
                                                                             del.key.entity_id, del.deleted_at));
  append_tree(std::move(removed), out);
  return {};
}

Status apply_collection_delete(Connection& conn, const CommandContext& context, const ExternalDelete& del,
                               Materialized& out) {
  OSTREL_TRY_ASSIGN(auto row, row_to_delete(conn, del, DomainEntityType::ApiCollection,
                                            "SELECT workspace_id, deleted_at FROM api_collections WHERE id = ?1", false,
                                            "external API collection workspace ownership mismatch", out));
  if (!row) return {};
  OSTREL_TRY_ASSIGN(auto removed, domain::collections::delete_collection_tree_on(conn, context, del.key.workspace_id,
                                                                                 del.key.entity_id, del.deleted_at));
  append_tree(std::move(removed), out);
  return {};
}

}  // namespace ostrel::http::domain::external_apply::deletes
