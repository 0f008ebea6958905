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

void append_tree(std::vector<DomainMutation> removed, Materialized& out) {
  for (const auto& m : removed) out.keys.push_back(m.key);
  out.mutations.insert(out.mutations.end(), std::make_move_iterator(removed.begin()),
                       std::make_move_iterator(removed.end()));
}

}  // namespace

Status apply_request_delete(Connection& conn, const CommandContext& context, const ExternalDelete& del,
                            Materialized& out) {
  OSTREL_TRY(helpers::validate_delete(del, DomainEntityType::ApiRequest));
  OSTREL_TRY_ASSIGN(auto row, read_row(conn, "SELECT * FROM api_requests WHERE id = ?1", del.key.entity_id, true));
  if (row && row->workspace_id != del.key.workspace_id) {
    return fail(AppError::validation("external API request workspace ownership mismatch"));
  }
  if (!row || row->deleted) {
    out.keys.push_back(del.key);
    return {};
  }
  OSTREL_TRY(helpers::validate_parent(del, row->local_parent));
  OSTREL_TRY_ASSIGN(auto revision, domain::collections::soft_delete_request_on(conn, del.key.workspace_id,
                                                                               del.key.entity_id, del.deleted_at));
  out.mutations.push_back(make_mutation(context, DomainEntityType::ApiRequest, DomainOperation::Delete,
                                        del.key.workspace_id, del.key.entity_id, row->local_parent, revision));
  out.keys.push_back(del.key);
  return {};
}

Status apply_folder_delete(Connection& conn, const CommandContext& context, const ExternalDelete& del,
                           Materialized& out) {
  OSTREL_TRY(helpers::validate_delete(del, DomainEntityType::ApiFolder));
  OSTREL_TRY_ASSIGN(auto row,
                    read_row(conn, "SELECT * FROM api_collection_folders WHERE id = ?1", del.key.entity_id, true));
  if (row && row->workspace_id != del.key.workspace_id) {
    return fail(AppError::validation("external API folder workspace ownership mismatch"));
  }
  if (!row || row->deleted) {
    out.keys.push_back(del.key);
    return {};
  }
  OSTREL_TRY(helpers::validate_parent(del, row->local_parent));
  OSTREL_TRY_ASSIGN(auto removed, domain::collections::delete_folder_tree_on(conn, context, del.key.workspace_id,
                                                                             del.key.entity_id, del.deleted_at));
  append_tree(std::move(removed), out);
  return {};
}

Status apply_collection_delete(Connection& conn, const CommandContext& context, const ExternalDelete& del,
                               Materialized& out) {
  OSTREL_TRY(helpers::validate_delete(del, DomainEntityType::ApiCollection));
  OSTREL_TRY_ASSIGN(auto row, read_row(conn, "SELECT workspace_id, deleted_at FROM api_collections WHERE id = ?1",
                                       del.key.entity_id, false));
  if (row && row->workspace_id != del.key.workspace_id) {
    return fail(AppError::validation("external API collection workspace ownership mismatch"));
  }
  if (!row || row->deleted) {
    out.keys.push_back(del.key);
    return {};
  }
  OSTREL_TRY_ASSIGN(auto removed, domain::collections::delete_collection_tree_on(conn, context, del.key.workspace_id,
                                                                                 del.key.entity_id, del.deleted_at));
  append_tree(std::move(removed), out);
  return {};
}

}  // namespace ostrel::http::domain::external_apply::deletes
