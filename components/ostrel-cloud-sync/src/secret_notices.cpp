/*
 * Keeps the notices of a workspace in cloud_sync_secret_notices, one row per workspace and request
 * id, with the affected places as a JSON array of strings. Additions and kept-blank texts both end
 * in set_on, which writes the row or, for an empty list of places, deletes it. Kept-blank texts
 * share the table under composed keys in the request_id column, so listing, dismissing and
 * clearing a workspace cover them as well. The functions ending in _on work on the caller's
 * connection and so can be part of a transaction open there.
 */
#include "ostrel/sync/secret_notices.hpp"

#include <algorithm>
#include <string>

#include "ostrel/core/json.hpp"
#include "store_sql.hpp"

namespace ostrel::sync::secret_notices {

using namespace store_sql;
namespace json = core::json;

// Sorted by name, with the id settling equal names so the order is stable. One row whose places
// are not an array of strings fails the whole list instead of being skipped.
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

// Takes the id as list returned it, including a composed kept-blank key. The number of deleted
// rows is not checked, so an id without a row is no error.
SyncResult<void> dismiss(const storage::LocalDb& db, std::string_view local_workspace_id, std::string_view request_id) {
  OSTREL_TRY(
      stored(db.execute("DELETE FROM cloud_sync_secret_notices WHERE local_workspace_id = ?1 AND request_id = ?2",
                        {local_workspace_id, request_id})));
  return {};
}

// Replaces the stored name and places as a whole; add_on is the one that merges. No places means
// no notice, so this never stores an empty array.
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
  // Here an empty list means no change, unlike in set_on, where it deletes the notice.
  if (places.empty()) return {};
  OSTREL_TRY_ASSIGN(auto row, stored(conn.query_one_cached("SELECT places_json FROM cloud_sync_secret_notices"
                                                           " WHERE local_workspace_id = ?1 AND request_id = ?2",
                                                           {local_workspace_id, request_id})));
  std::vector<std::string> all;
  if (row) {
    OSTREL_TRY_ASSIGN(auto text, stored(row->text("places_json")));
    auto kept = json::parse(text);
    // Fails before anything is written, so an unreadable row is not overwritten by the new places.
    if (!kept || !kept->is_array()) return sync_fail(SyncError::StorageFailed);
    for (const json::Value& place : kept->as_array()) {
      if (!place.is_string()) return sync_fail(SyncError::StorageFailed);
      all.push_back(place.as_string());
    }
  }
  // Kept places stay first and repeats are dropped: ["url", "body"] plus ["body", "headers"] gives
  // ["url", "body", "headers"]. The name is updated even if no place is new.
  for (const std::string& place : places)
    if (std::ranges::find(all, place) == all.end()) all.push_back(place);
  return set_on(conn, local_workspace_id, request_id, request_name, all);
}

SyncResult<void> rename_on(core::sqlite::Connection& conn, std::string_view local_workspace_id,
                           std::string_view request_id) {
  // COALESCE keeps the stored name when the request is not found in this workspace, since the
  // subquery then yields NULL.
  OSTREL_TRY(stored(conn.execute_cached(
      "UPDATE cloud_sync_secret_notices SET request_name = COALESCE((SELECT name FROM api_requests"
      " WHERE id = ?2 AND workspace_id = ?1), request_name) WHERE local_workspace_id = ?1 AND request_id = ?2",
      {local_workspace_id, request_id})));
  return {};
}

namespace {

// The views point at string literals, so they stay valid after kept_blank_name returns.
struct KeptBlankName {
  std::string_view kind;
  std::string_view place;
};

KeptBlankName kept_blank_name(KeptBlankText text) {
  switch (text) {
    case KeptBlankText::CollectionDescription:
      return {"apiCollection", "description"};
    case KeptBlankText::RequestSettings:
      return {"apiRequest", "settings"};
    case KeptBlankText::TaskDescription:
      return {"sshTask", "description"};
    // StepConfig shares the final return, which also gives the function a result after the switch.
    // A new enumerator needs its own case, or it would get the step's key.
    case KeptBlankText::StepConfig:
      break;
  }
  return {"sshTaskStep", "config"};
}

}  // namespace

// TaskDescription with record 42 gives "sshTask.description:42". The key is stored in rows, so a
// change to its format or to the names above would leave existing rows out of reach of
// set_kept_blank_on and clear_record_on.
std::string kept_blank_key(KeptBlankText text, std::string_view record_id) {
  const KeptBlankName name = kept_blank_name(text);
  std::string key(name.kind);
  key += '.';
  key += name.place;
  key += ':';
  key += record_id;
  return key;
}

SyncResult<void> set_kept_blank_on(core::sqlite::Connection& conn, std::string_view local_workspace_id,
                                   KeptBlankText text, std::string_view record_id, std::string_view record_name,
                                   bool kept) {
  const std::string key = kept_blank_key(text, record_id);
  // The empty list of places makes set_on delete the row; the name plays no part then.
  if (!kept) return set_on(conn, local_workspace_id, key, {}, {});
  return set_on(conn, local_workspace_id, key, record_name, {std::string(kept_blank_name(text).place)});
}

// Removes what is stored for one record. Types without notices fall to the default and succeed
// without touching the database.
SyncResult<void> clear_record_on(core::sqlite::Connection& conn, std::string_view local_workspace_id,
                                 core::domain::DomainEntityType type, std::string_view record_id) {
  using Type = core::domain::DomainEntityType;
  switch (type) {
    // A request can have two rows, one under its plain id and one for its settings: for r1 these
    // are "r1" and "apiRequest.settings:r1". One statement removes both.
    case Type::ApiRequest:
      OSTREL_TRY(stored(conn.execute_cached(
          "DELETE FROM cloud_sync_secret_notices WHERE local_workspace_id = ?1"
          " AND request_id IN (?2, ?3)",
          {local_workspace_id, record_id, kept_blank_key(KeptBlankText::RequestSettings, record_id)})));
      return {};
    case Type::ApiCollection:
      return set_kept_blank_on(conn, local_workspace_id, KeptBlankText::CollectionDescription, record_id, {}, false);
    case Type::SshTask:
      return set_kept_blank_on(conn, local_workspace_id, KeptBlankText::TaskDescription, record_id, {}, false);
    case Type::SshTaskStep:
      return set_kept_blank_on(conn, local_workspace_id, KeptBlankText::StepConfig, record_id, {}, false);
    default:
      return {};
  }
}

// LIMIT 1 stops at the first match. No row is the answer false, not a failure.
SyncResult<bool> any_on(core::sqlite::Connection& conn, std::string_view local_workspace_id) {
  OSTREL_TRY_ASSIGN(auto row, stored(conn.query_one_cached("SELECT 1 AS found FROM cloud_sync_secret_notices"
                                                           " WHERE local_workspace_id = ?1 LIMIT 1",
                                                           {local_workspace_id})));
  return row.has_value();
}

SyncResult<void> clear_workspace_on(core::sqlite::Connection& conn, std::string_view local_workspace_id) {
  OSTREL_TRY(stored(conn.execute_cached("DELETE FROM cloud_sync_secret_notices WHERE local_workspace_id = ?1",
                                        {local_workspace_id})));
  return {};
}

}  // namespace ostrel::sync::secret_notices
