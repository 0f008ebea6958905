#include <fmt/format.h>

#include "ostrel/http/api_client.hpp"
#include "ostrel/http/auth.hpp"
#include "ostrel/http/domain.hpp"
#include "ostrel/http/helpers.hpp"

namespace ostrel::http {

using core::AppError;
using core::fail;
using core::models::ApiCollectionFolder;
using core::models::ApiSavedRequest;

namespace {

template <class T>
Result<std::vector<T>> read_all(Result<std::vector<core::sqlite::Row>> rows) {
  if (!rows) return fail(std::move(rows).error());
  std::vector<T> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    OSTREL_TRY_ASSIGN(auto item, T::from_row(row));
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

Result<core::models::ApiCollection> ApiClientService::get_collection(std::string_view workspace_id,
                                                                     std::string_view collection_id) const {
  OSTREL_TRY_ASSIGN(auto row, db_.query_one("SELECT id, workspace_id, name, description, created_at, updated_at "
                                            "FROM api_collections WHERE workspace_id = ?1 AND id = ?2 AND "
                                            "deleted_at IS NULL LIMIT 1",
                                            {workspace_id, collection_id}));
  if (!row) return fail(AppError::not_found("api collection"));
  OSTREL_TRY_ASSIGN(auto collection, helpers::CollectionRow::from_row(*row));
  return std::move(collection).into_collection();
}

Result<std::vector<ApiCollectionFolder>> ApiClientService::list_collection_folders(
    std::string_view workspace_id, std::optional<std::string_view> collection_id) const {
  OSTREL_TRY(helpers::validate_workspace_id(workspace_id));
  auto collection = helpers::normalize_entity_id(collection_id);
  if (!collection) {
    static const std::string sql = fmt::format(
        "SELECT {} FROM api_collection_folders WHERE workspace_id = ?1 AND deleted_at IS NULL "
        "ORDER BY collection_id, COALESCE(parent_folder_id, ''), sort_order, name COLLATE NOCASE",
        domain::kFolderColumns);
    return read_all<ApiCollectionFolder>(db_.query(sql, {workspace_id}));
  }
  OSTREL_TRY(get_collection(workspace_id, *collection));
  static const std::string sql = fmt::format(
      "SELECT {} FROM api_collection_folders WHERE workspace_id = ?1 AND collection_id = ?2 AND deleted_at IS NULL "
      "ORDER BY COALESCE(parent_folder_id, ''), sort_order, name COLLATE NOCASE",
      domain::kFolderColumns);
  return read_all<ApiCollectionFolder>(db_.query(sql, {workspace_id, *collection}));
}

Result<std::vector<ApiSavedRequest>> ApiClientService::list_saved_requests(std::string_view workspace_id) const {
  OSTREL_TRY(helpers::validate_workspace_id(workspace_id));
  static const std::string sql = fmt::format(
      "SELECT {} FROM api_requests WHERE workspace_id = ?1 AND deleted_at IS NULL "
      "ORDER BY collection_id, COALESCE(parent_folder_id, ''), sort_order, updated_at DESC",
      domain::kRequestColumns);
  return read_all<ApiSavedRequest>(db_.query(sql, {workspace_id}));
}

Result<std::vector<ApiSavedRequest>> ApiClientService::bundle_requests_on(core::sqlite::Connection& conn,
                                                                          std::string_view workspace_id) const {
  return read_all<ApiSavedRequest>(
      conn.query("SELECT * FROM api_requests WHERE workspace_id=? AND deleted_at IS NULL", {workspace_id}));
}

Result<core::models::ApiRequestInput> ApiClientService::materialize_auth(core::models::ApiRequestInput input) const {
  return auth::materialize_auth(std::move(input));
}

}  // namespace ostrel::http
