/*
 * Appends rows to activity_events and reads them back newest first. An event can be recorded in
 * two ways: with a write turn and pooled connection taken here, or on a connection the caller
 * already holds. Listing picks one of two queries by whether a workspace is given, then converts
 * the rows one by one and returns the first conversion error instead of a partial list.
 */
#include "ostrel/storage/activity_log.hpp"

#include "ostrel/core/id.hpp"
#include "ostrel/core/record_row.hpp"
#include "ostrel/core/time.hpp"
#include "storage_names.hpp"

namespace ostrel::storage {

namespace {

constexpr std::string_view kInsert =
    "INSERT INTO activity_events (id, workspace_id, action, target, details_json, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

// The id breaks ties between events with the same created_at, so repeated calls return them in the
// same order.
constexpr std::string_view kListWorkspace =
    "SELECT id, workspace_id, action, target, details_json, created_at FROM activity_events "
    "WHERE workspace_id = ?1 ORDER BY created_at DESC, id DESC LIMIT ?2";

constexpr std::string_view kListAll =
    "SELECT id, workspace_id, action, target, details_json, created_at FROM activity_events "
    "ORDER BY created_at DESC, id DESC LIMIT ?1";

}  // namespace

Status ActivityLogService::record(std::optional<std::string_view> workspace_id, std::string_view action,
                                  std::optional<std::string_view> target, const core::json::Value& details) const {
  // The turn comes before the connection, so a waiting writer keeps no pooled connection from
  // readers.
  OSTREL_TRY_ASSIGN(storage::WriteTurn turn, db_.write_turn());
  OSTREL_TRY_ASSIGN(auto conn, db_.acquire());
  return record_on(conn.connection(), workspace_id, action, target, details);
}

// Takes no write turn itself; the caller has to hold one. Inside an open transaction the event
// commits or rolls back with the caller's other changes.
Status ActivityLogService::record_on(core::sqlite::Connection& executor, std::optional<std::string_view> workspace_id,
                                     std::string_view action, std::optional<std::string_view> target,
                                     const core::json::Value& details) const {
  std::string id = core::id::new_id();
  // Compact, keys in ascending order at every level. The value type holds only what JSON
  // can express (non-finite numbers are null already), so writing cannot fail.
  std::string details_json = core::json::to_canonical_string(details);
  OSTREL_TRY(executor.execute_cached(kInsert, {Param(std::move(id)), Param(workspace_id), Param(action), Param(target),
                                               Param(std::move(details_json)), Param(core::time::now_rfc3339())}));
  return {};
}

Result<std::vector<ActivityEntry>> ActivityLogService::list_recent(std::optional<std::string_view> workspace_id,
                                                                   std::int64_t limit) const {
  // SQLite reads a negative LIMIT as "no limit".
  std::vector<Row> rows;
  // Only an absent id lists across workspaces; an empty string still filters, on the empty id.
  if (workspace_id) {
    OSTREL_TRY_ASSIGN(rows, db_.query(kListWorkspace, {Param(*workspace_id), Param(limit)}));
  } else {
    OSTREL_TRY_ASSIGN(rows, db_.query(kListAll, {Param(limit)}));
  }
  std::vector<ActivityEntry> out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    OSTREL_TRY_ASSIGN(auto entry, core::record::read_row<ActivityEntry>(row));
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace ostrel::storage
