/*
 * Gives read access to the collections, folders and saved requests of a workspace. The listing
 * methods check the workspace id, take a connection from the database and leave the query to the
 * domain readers, whose errors reach the caller unchanged. No transaction is opened here, so two
 * calls in a row may see different data. The service also creates the HTTP client it holds.
 */
#include <fmt/format.h>

#include "core_names.hpp"
#include "ostrel/http/api_client.hpp"
#include "ostrel/http/auth.hpp"
#include "ostrel/http/domain.hpp"
#include "ostrel/http/helpers.hpp"
#include "ostrel/http/http_client.hpp"

namespace ostrel::http {

ApiClientService::ApiClientService(storage::LocalDb db)
    : db_(std::move(db)), http_(std::make_shared<const client::HttpClient>()) {}

ApiClientService::ApiClientService(storage::LocalDb db, const client::ClientOptions& options)
    : db_(std::move(db)), http_(std::make_shared<const client::HttpClient>(options)) {}

// Passing false keeps deleted collections out. The stored row is consumed when it is turned into
// the model that callers get.
Result<core::models::ApiCollection> ApiClientService::get_collection(std::string_view workspace_id,
                                                                     std::string_view collection_id) const {
  OSTREL_TRY_ASSIGN(auto conn, db_.acquire());
  OSTREL_TRY_ASSIGN(auto collection, domain::collection_on(*conn, workspace_id, collection_id, false));
  return std::move(collection).into_collection();
}

// Lists the folders of one collection, or of the whole workspace when normalising leaves no
// collection id.
Result<std::vector<ApiCollectionFolder>> ApiClientService::list_collection_folders(
    std::string_view workspace_id, std::optional<std::string_view> collection_id) const {
  OSTREL_TRY(helpers::validate_workspace_id(workspace_id));
  auto collection = helpers::normalize_entity_id(collection_id);
  if (!collection) {
    // Built once, on the first call. COALESCE gives top-level folders, whose parent is NULL, an
    // empty key, so they come first within their collection; siblings follow their sort order, and
    // equal positions fall back to the name without regard to ASCII case.
    static const std::string sql =
        fmt::format("SELECT {} FROM api_collection_folders WHERE workspace_id = ?1 AND deleted_at IS NULL "
                    "ORDER BY collection_id, COALESCE(parent_folder_id, ''), sort_order, name COLLATE NOCASE",
                    domain::kFolderColumns);
    return core::sqlite::from_rows<ApiCollectionFolder>(db_.query(sql, {workspace_id}));
  }
  // Called for its error alone, so that a missing or deleted collection fails instead of giving an
  // empty list. It returns its own connection before the next line acquires one, so this method
  // does not hold two at once.
  OSTREL_TRY(get_collection(workspace_id, *collection));
  OSTREL_TRY_ASSIGN(auto conn, db_.acquire());
  return domain::list_folders_on(*conn, workspace_id, *collection);
}

Result<std::vector<ApiSavedRequest>> ApiClientService::list_saved_requests(std::string_view workspace_id) const {
  OSTREL_TRY(helpers::validate_workspace_id(workspace_id));
  OSTREL_TRY_ASSIGN(auto conn, db_.acquire());
  return domain::list_requests_on(*conn, workspace_id);
}

Result<std::vector<core::models::ApiSavedRequestSummary>> ApiClientService::list_saved_request_summaries(
    std::string_view workspace_id) const {
  OSTREL_TRY(helpers::validate_workspace_id(workspace_id));
  OSTREL_TRY_ASSIGN(auto conn, db_.acquire());
  return domain::list_request_summaries_on(*conn, workspace_id);
}

Result<std::vector<core::models::ApiSavedRequestSummary>> ApiClientService::saved_request_summaries_of(
    std::string_view workspace_id, const std::vector<std::string>& request_ids) const {
  OSTREL_TRY(helpers::validate_workspace_id(workspace_id));
  OSTREL_TRY_ASSIGN(auto conn, db_.acquire());
  return domain::request_summaries_of_on(*conn, workspace_id, request_ids);
}

Result<ApiSavedRequest> ApiClientService::get_saved_request(std::string_view workspace_id,
                                                            std::string_view request_id) const {
  OSTREL_TRY(helpers::validate_workspace_id(workspace_id));
  OSTREL_TRY_ASSIGN(auto conn, db_.acquire());
  return domain::request_on(*conn, workspace_id, request_id, false);
}

// Does not look the collection up first, as list_collection_folders does; what the reader gives
// for an unknown id goes to the caller.
Result<std::vector<ApiSavedRequest>> ApiClientService::list_collection_requests(std::string_view workspace_id,
                                                                                std::string_view collection_id) const {
  OSTREL_TRY(helpers::validate_workspace_id(workspace_id));
  OSTREL_TRY_ASSIGN(auto conn, db_.acquire());
  return domain::list_collection_requests_on(*conn, workspace_id, collection_id);
}

// The map's transparent comparison lets callers look up a collection by string_view without
// building a string.
Result<std::map<std::string, std::int64_t, std::less<>>> ApiClientService::count_requests_by_collection(
    std::string_view workspace_id) const {
  OSTREL_TRY(helpers::validate_workspace_id(workspace_id));
  OSTREL_TRY_ASSIGN(auto conn, db_.acquire());
  return domain::count_requests_by_collection_on(*conn, workspace_id);
}

// Runs on the caller's connection, so inside a transaction it sees that transaction's uncommitted
// rows. The query has no ORDER BY, so callers cannot count on an order.
Result<std::vector<ApiSavedRequest>> ApiClientService::bundle_requests_on(core::sqlite::Connection& conn,
                                                                          std::string_view workspace_id) const {
  return core::sqlite::from_rows<ApiSavedRequest>(
      conn.query("SELECT * FROM api_requests WHERE workspace_id=? AND deleted_at IS NULL", {workspace_id}));
}

Result<core::models::ApiRequestInput> ApiClientService::materialize_auth(core::models::ApiRequestInput input) const {
  return auth::materialize_auth(std::move(input));
}

}  // namespace ostrel::http
