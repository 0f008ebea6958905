#include "ostrel/sync/secret_notices.hpp"

#include <algorithm>
#include <string>

#include "ostrel/core/json.hpp"
#include "store_sql.hpp"

namespace ostrel::sync::secret_notices {

using namespace store_sql;
namespace json = core::json;

SyncResult<std::vector<SyncSecretNotice>> list(const storage::LocalDb& db, std::string_view local_workspace_id) {
  OSTREL_TRY_ASSIGN(auto rows, stored(db.query("SELECT request_id, request_name, places_json"
                                               " FROM cloud_sync_secret_notices WHERE local_workspace_id = ?1"
                                               " ORDER BY request_name, request_id",
                                               {local_workspace_id})));
  std::vector<SyncSecretNotice> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    SyncSecretNotice n;
    OSTREL_TRY_ASSIGN(n.request_id, stored(row.text("request_id")));
    OSTREL_TRY_ASSIGN(n.request_name, stored(row.text("request_name")));
    OSTREL_TRY_ASSIGN(auto places_text, stored(row.text("places_json")));
    auto places = json::parse(places_text);
    if (!places || !places->is_array()) return sync_fail(SyncError::StorageFailed);
    for (const json::Value& place : places->as_array()) {
      if (!place.is_string()) return sync_fail(SyncError::StorageFailed);
      n.places.push_back(place.as_string());
    }
    out.push_back(std::move(n));
  }
  return out;
}

SyncResult<void> dismiss(const storage::LocalDb& db, std::string_view local_workspace_id, std::string_view request_id) {
  OSTREL_TRY(
      stored(db.execute("DELETE FROM cloud_sync_secret_notices WHERE local_workspace_id = ?1 AND request_id = ?2",
                        {local_workspace_id, request_id})));
  return {};
}

SyncResult<void> set_on(core::sqlite::Connection& conn, std::string_view local_workspace_id,
                        std::string_view request_id, std::string_view request_name,
                        const std::vector<std::string>& places) {
  if (places.empty()) {
    OSTREL_TRY(stored(
        conn.execute_cached("DELETE FROM cloud_sync_secret_notices WHERE local_workspace_id = ?1 AND request_id = ?2",
                            {local_workspace_id, request_id})));
    return {};
  }
  json::Value list = json::Value::array();
  for (const std::string& place : places) list.push_back(json::Value(place));
  OSTREL_TRY(stored(conn.execute_cached(
      "INSERT INTO cloud_sync_secret_notices (local_workspace_id, request_id, request_name, places_json)"
      " VALUES (?1, ?2, ?3, ?4) ON CONFLICT (local_workspace_id, request_id)"
      " DO UPDATE SET request_name = excluded.request_name, places_json = excluded.places_json",
      {local_workspace_id, request_id, request_name, json::to_string(list)})));
  return {};
}

SyncResult<void> add_on(core::sqlite::Connection& conn, std::string_view local_workspace_id,
                        std::string_view request_id, std::string_view request_name,
                        const std::vector<std::string>& places) {
  if (places.empty()) return {};
  OSTREL_TRY_ASSIGN(auto row, stored(conn.query_one_cached("SELECT places_json FROM cloud_sync_secret_notices"
                                                           " WHERE local_workspace_id = ?1 AND request_id = ?2",
                                                           {local_workspace_id, request_id})));
  std::vector<std::string> all;
  if (row) {
    OSTREL_TRY_ASSIGN(auto text, stored(row->text("places_json")));
    auto kept = json::parse(text);
    if (!kept || !kept->is_array()) return sync_fail(SyncError::StorageFailed);
    for (const json::Value& place : kept->as_array()) {
      if (!place.is_string()) return sync_fail(SyncError::StorageFailed);
      all.push_back(place.as_string());
    }
  }
  for (const std::string& place : places)
    if (std::ranges::find(all, place) == all.end()) all.push_back(place);
  return set_on(conn, local_workspace_id, request_id, request_name, all);
}

SyncResult<void> rename_on(core::sqlite::Connection& conn, std::string_view local_workspace_id,
                           std::string_view request_id) {
  OSTREL_TRY(stored(conn.execute_cached(
      "UPDATE cloud_sync_secret_notices SET request_name = COALESCE((SELECT name FROM api_requests"
      " WHERE id = ?2 AND workspace_id = ?1), request_name) WHERE local_workspace_id = ?1 AND request_id = ?2",
      {local_workspace_id, request_id})));
  return {};
}

SyncResult<void> clear_workspace_on(core::sqlite::Connection& conn, std::string_view local_workspace_id) {
  OSTREL_TRY(stored(conn.execute_cached("DELETE FROM cloud_sync_secret_notices WHERE local_workspace_id = ?1",
                                        {local_workspace_id})));
  return {};
}

}  // namespace ostrel::sync::secret_notices
