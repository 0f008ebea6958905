// The activity log: one row of `activity_events` per thing the user (or the MCP server on
// the user's behalf) did. This service is the only writer of that table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/record.hpp"
#include "ostrel/core/sqlite.hpp"
#include "ostrel/storage/local_db.hpp"

namespace ostrel::storage {

// One stored event, read back as stored (details not parsed).
struct ActivityEntry {
  std::string id;
  std::optional<std::string> workspace_id;
  std::string action;
  std::optional<std::string> target;
  std::string details_json;
  std::string created_at;

  friend bool operator==(const ActivityEntry&, const ActivityEntry&) = default;
};
// Read from its row (columns: the keys in snake case).
constexpr auto record_description(std::type_identity<ActivityEntry>) {
  using R = ActivityEntry;
  using core::record::field;
  return core::record::describe<R>("ActivityEntry", core::record::Forms::Row, field("id", &R::id),
                                   field("workspaceId", &R::workspace_id), field("action", &R::action),
                                   field("target", &R::target), field("detailsJson", &R::details_json),
                                   field("createdAt", &R::created_at));
}

class ActivityLogService {
 public:
  explicit ActivityLogService(LocalDb db) : db_(std::move(db)) {}

  // Inserts one event on a pooled connection; it commits on its own, outside any
  // transaction of the caller.
  core::Status record(std::optional<std::string_view> workspace_id, std::string_view action,
                      std::optional<std::string_view> target, const core::json::Value& details) const;

  // Inserts one event on the given executor, so that it commits or rolls back with the
  // transaction open there (if any).
  core::Status record_on(core::sqlite::Connection& executor, std::optional<std::string_view> workspace_id,
                         std::string_view action, std::optional<std::string_view> target,
                         const core::json::Value& details) const;
  core::Status record_on(Transaction& tx, std::optional<std::string_view> workspace_id, std::string_view action,
                         std::optional<std::string_view> target, const core::json::Value& details) const {
    return record_on(tx.connection(), workspace_id, action, target, details);
  }
  core::Status record_on(PooledConnection& conn, std::optional<std::string_view> workspace_id, std::string_view action,
                         std::optional<std::string_view> target, const core::json::Value& details) const {
    return record_on(conn.connection(), workspace_id, action, target, details);
  }

  // The newest events (of one workspace, or of all events), newest first: by created_at,
  // then id, descending. A negative limit lists every row.
  core::Result<std::vector<ActivityEntry>> list_recent(std::optional<std::string_view> workspace_id,
                                                       std::int64_t limit) const;

 private:
  LocalDb db_;
};

}  // namespace ostrel::storage
