// Command bodies of saved requests: duplicate, move, reorder and delete.
#include "api_client/internal.hpp"
#include "core_names.hpp"
#include "ostrel/core/id.hpp"
#include "ostrel/core/time.hpp"
#include "ostrel/http/api_client.hpp"
#include "ostrel/http/domain.hpp"
#include "ostrel/http/helpers.hpp"

namespace ostrel::http {

namespace {

using RequestResult = Result<DomainCommandResult<ApiSavedRequest>>;
using RequestListResult = Result<DomainCommandResult<std::vector<ApiSavedRequest>>>;

// The parent entity is taken from the row passed in, so the caller's choice of row matters: a move
// passes the row read after the update to name the new parent, a deletion the row loaded before
// it.
core::domain::DomainMutation request_mutation(const CommandContext& context, DomainOperation operation,
                                              const ApiSavedRequest& r, std::int64_t revision) {
  return domain::make_mutation(context, DomainEntityType::ApiRequest, operation, r.workspace_id, r.id,
                               domain::parent_entity_of(r.parent_folder_id, r.collection_id), revision);
}

}  // namespace

// Copies the request's content into a new row beside the source, in the same collection and
// folder. Only the id, name, timestamps, revision and sync status are set anew.
RequestResult ApiClientService::duplicate_request_on(Connection& conn, const CommandContext& context,
                                                     std::string_view workspace_id, std::string_view request_id) const {
  OSTREL_TRY_ASSIGN(auto source, domain::request_on(conn, workspace_id, request_id, false));
  const std::string id = core::id::new_id();
  const std::string now = core::time::now_rfc3339();
  // The values must stay in the order of the column list. Parameter ?18 appears twice, so
  // created_at and updated_at start out equal. The copy takes over the source's sort_order, so the
  // two share one position value.
  OSTREL_TRY(conn.execute(
      "INSERT INTO api_requests (id, workspace_id, name, collection_id, parent_folder_id, sort_order, auth_json, "
      "method, url, headers_json, query_json, body, body_kind, settings_json, pre_request_script, "
      "post_response_script, script_schema_version, created_at, updated_at, revision, sync_status) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?18, 1, 'local')",
      {id, workspace_id, domain::duplicate_request_name(source.name), source.collection_id, source.parent_folder_id,
       source.sort_order, source.auth_json, source.method, source.url, source.headers_json, source.query_json,
       source.body, source.body_kind, source.settings_json, source.pre_request_script, source.post_response_script,
       source.script_schema_version, now}));
  OSTREL_TRY_ASSIGN(auto copy, domain::request_on(conn, workspace_id, id, false));
  // Built before the return moves copy away. The revision 1 is the literal from the INSERT.
  auto m = request_mutation(context, DomainOperation::Upsert, copy, 1);
  return DomainCommandResult<ApiSavedRequest>{std::move(copy), {std::move(m)}};
}

// Resolves the destination first, then updates the request only if its collection or folder really
// changes. Mutations that come with the resolved location are returned in either case.
RequestResult ApiClientService::move_request_on(Connection& conn, const CommandContext& context,
                                                std::string_view workspace_id, std::string_view request_id,
                                                std::optional<std::string_view> collection_id,
                                                std::optional<std::string_view> parent_folder_id) const {
  OSTREL_TRY_ASSIGN(auto stored, domain::request_on(conn, workspace_id, request_id, false));
  // Taken before the location is resolved, so that both steps use the same timestamp.
  const std::string now = core::time::now_rfc3339();
  OSTREL_TRY_ASSIGN(auto location, domain::requests::resolve_location_on(conn, context, workspace_id, collection_id,
                                                                         parent_folder_id, now));
  // The request already sits there, so its row, order and revision stay as they are. The
  // location's own mutations must still be handed on, or the caller would not learn of them.
  if (location.collection_id == stored.collection_id && location.parent_folder_id == stored.parent_folder_id) {
    return DomainCommandResult<ApiSavedRequest>{std::move(stored), std::move(location.mutations)};
  }
  // The position is asked for in the destination, because the old sort_order counted among other
  // siblings.
  OSTREL_TRY_ASSIGN(auto sort_order, domain::next_request_sort_order_on(conn, workspace_id, location.collection_id,
                                                                        detail::as_view(location.parent_folder_id)));
  // Collection and folder change in one statement, so the row never pairs the new collection with
  // the old folder. RETURNING supplies the raised revision for the mutation, and a row marked
  // deleted is not matched.
  OSTREL_TRY_ASSIGN(
      auto revision,
      core::sqlite::required_revision(conn.query_one(
          "UPDATE api_requests SET collection_id = ?1, parent_folder_id = ?2, "
          "sort_order = ?3, updated_at = ?4, revision = revision + 1, sync_status = "
          "'pending' WHERE workspace_id = ?5 AND id = ?6 AND deleted_at IS NULL "
          "RETURNING revision",
          {location.collection_id, location.parent_folder_id, sort_order, now, workspace_id, request_id})));
  OSTREL_TRY_ASSIGN(auto moved, domain::request_on(conn, workspace_id, request_id, false));
  // The location's mutations stay ahead of the request's own, which keeps the order in which the
  // steps were done.
  auto mutations = std::move(location.mutations);
  mutations.push_back(request_mutation(context, DomainOperation::Upsert, moved, revision));
  return DomainCommandResult<ApiSavedRequest>{std::move(moved), std::move(mutations)};
}

// Checks the parent, loads the requests under it and compares their ids with the requested list
// before anything is written.
RequestListResult ApiClientService::reorder_requests_on(Connection& conn, const CommandContext& context,
                                                        std::string_view workspace_id, std::string_view collection_id,
                                                        std::optional<std::string_view> parent_folder_id,
                                                        const std::vector<std::string>& request_ids) const {
  auto folder = helpers::normalize_entity_id(parent_folder_id);
  OSTREL_TRY(detail::validate_parent_on(conn, workspace_id, collection_id, folder,
                                        "request reorder parent must belong to the target collection"));
  OSTREL_TRY_ASSIGN(auto siblings,
                    domain::requests::sibling_requests_on(conn, workspace_id, collection_id, detail::as_view(folder)));
  // The new order is judged against the siblings just loaded, so this has to come after the query
  // and before reorder_on.
  OSTREL_TRY(domain::validate_request_reorder(request_ids, detail::ids_of(siblings)));
  const std::string now = core::time::now_rfc3339();
  // One parent entity covers all siblings: the folder if given, otherwise the collection. The view
  // may point into folder, so folder must outlive the call below.
  const std::string_view parent_entity = folder ? std::string_view(*folder) : collection_id;
  OSTREL_TRY_ASSIGN(auto mutations, detail::reorder_on(conn, context, "api_requests", DomainEntityType::ApiRequest,
                                                       workspace_id, parent_entity, siblings, request_ids, now));
  // The listing takes no collection id, so the result covers the whole workspace, unlike a folder
  // reorder, which lists one collection.
  OSTREL_TRY_ASSIGN(auto requests, domain::list_requests_on(conn, workspace_id));
  return DomainCommandResult<std::vector<ApiSavedRequest>>{std::move(requests), std::move(mutations)};
}

// Soft-deletes a single request. There is no value to return, so the mutation alone tells the
// caller what changed.
Result<DomainCommandResult<std::monostate>> ApiClientService::delete_request_on(Connection& conn,
                                                                                const CommandContext& context,
                                                                                std::string_view workspace_id,
                                                                                std::string_view request_id) const {
  // Loaded before the deletion because the mutation needs the request's folder and collection, and
  // so that an unknown id fails early.
  OSTREL_TRY_ASSIGN(auto stored, domain::request_on(conn, workspace_id, request_id, false));
  const std::string now = core::time::now_rfc3339();
  // The deletion yields its own revision; the one in stored is from before and must not be used
  // for the mutation.
  OSTREL_TRY_ASSIGN(auto revision, domain::collections::soft_delete_request_on(conn, workspace_id, request_id, now));
  auto m = request_mutation(context, DomainOperation::Delete, stored, revision);
  return DomainCommandResult<std::monostate>{{}, {std::move(m)}};
}

}  // namespace ostrel::http
