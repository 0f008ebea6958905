// The SQL editor's query history on the service's local pool.
#include <algorithm>

#include "core_names.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/line_text.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/db/connection_config.hpp"
#include "ostrel/db/database_service.hpp"

namespace ostrel::db {

namespace {

// Newest entries come first. The alias matters because the row mapper reads the column as
// executed_at, the field that record_query_history stored in created_at. ?2 must be positive,
// since SQLite takes a negative LIMIT as no limit.
constexpr std::string_view kListSql =
    "SELECT id, workspace_id, connection_id, catalog, schema, connection_name, sql, status, classification,\n"
    "row_count, affected_rows, duration_ms, error, created_at AS executed_at\n"
    "FROM db_query_history\n"
    "WHERE workspace_id = ?1\n"
    "ORDER BY created_at DESC\n"
    "LIMIT ?2";
// The entries of a workspace among the ids of a JSON array (?2), each looked up by its key.
constexpr std::string_view kListOfSql =
    "SELECT id, workspace_id, connection_id, catalog, schema, connection_name, sql, status, classification,\n"
    "row_count, affected_rows, duration_ms, error, created_at AS executed_at\n"
    "FROM db_query_history\n"
    "WHERE id IN (SELECT value FROM json_each(?2)) AND workspace_id = ?1\n"
    "ORDER BY created_at DESC";
// The column list is not in table order: catalog and schema come last, as ?13 and ?14, so the
// parameter list in record_query_history must keep that order too.
constexpr std::string_view kInsertSql =
    "INSERT INTO db_query_history (id, workspace_id, connection_id, connection_name, sql, status,\n"
    "classification, row_count, affected_rows, duration_ms, error, created_at, catalog, schema)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)";
// Removes the rows for good, unlike saved SQL, which is only marked as deleted.
constexpr std::string_view kClearSql = "DELETE FROM db_query_history WHERE workspace_id = ?1";

// Serves both as the default and as the upper bound of a listing.
constexpr std::int64_t kDefaultLimit = 200;

// The trimmed text; Validation `message` when it is empty.
Result<std::string> required(std::string_view value, std::string_view message) {
  const std::string_view trimmed = core::text::trim(value);
  if (trimmed.empty()) return fail(AppError::validation(std::string(message)));
  return std::string(trimmed);
}

// The text as given, or none when it is blank.
std::optional<std::string> unless_blank(const std::optional<std::string>& value) {
  if (!value || core::text::is_blank(*value)) return std::nullopt;
  return value;
}

}  // namespace

// Returns the latest entries of one workspace; a workspace without history gives an empty list,
// not an error.
Result<std::vector<core::models::DbQueryHistoryEntry>> DatabaseService::list_query_history(
    std::string_view workspace_id, std::optional<std::int64_t> limit) const {
  OSTREL_TRY(connection_config::validate_workspace_id(workspace_id));
  // No limit gives 200, 0 or -5 becomes 1, and 500 is cut to 200.
  const std::int64_t bounded = std::clamp<std::int64_t>(limit.value_or(kDefaultLimit), 1, kDefaultLimit);
  OSTREL_TRY_ASSIGN(auto rows, db_.query(kListSql, {Param(workspace_id), Param(static_cast<long long>(bounded))}));
  return core::sqlite::from_rows<core::models::DbQueryHistoryEntry>(rows);
}

// Unknown ids and ids of another workspace are left out without an error, and a repeated id gives
// one entry. The result is ordered by time, not by the order of entry_ids, and has no row cap.
Result<std::vector<core::models::DbQueryHistoryEntry>> DatabaseService::query_history_of(
    std::string_view workspace_id, const std::vector<std::string>& entry_ids) const {
  OSTREL_TRY(connection_config::validate_workspace_id(workspace_id));
  // Packing the ids into one JSON text keeps the statement and its two parameters fixed however
  // many ids are given; an empty list matches nothing.
  core::json::Array ids;
  for (const std::string& id : entry_ids) ids.push_back(core::json::Value(id));
  OSTREL_TRY_ASSIGN(
      auto rows,
      db_.query(kListOfSql, {Param(workspace_id), Param(core::json::to_string(core::json::Value(std::move(ids))))}));
  return core::sqlite::from_rows<core::models::DbQueryHistoryEntry>(rows);
}

// Every check runs before the single insert, so a refused entry leaves nothing behind. The id,
// SQL, connection name, status and timestamp are stored trimmed.
Status DatabaseService::record_query_history(const core::models::DbQueryHistoryRecordInput& input) const {
  OSTREL_TRY(connection_config::validate_workspace_id(input.workspace_id));
  std::optional<std::string> catalog;
  // A connection that no longer exists resolves to no catalog instead of failing, so the entry can
  // still be recorded.
  OSTREL_TRY_ASSIGN(catalog, resolve_saved_catalog(input.workspace_id, input.connection_id, input.catalog));
  const auto schema = connection_config::empty_to_none(input.schema);
  std::string id, sql, connection_name, status, executed_at;
  OSTREL_TRY_ASSIGN(id, required(input.id, "database query history id cannot be empty"));
  OSTREL_TRY_ASSIGN(sql, required(input.sql, "database query history SQL cannot be empty"));
  OSTREL_TRY_ASSIGN(connection_name,
                    required(input.connection_name, "database query history connection name cannot be empty"));
  OSTREL_TRY(core::text::single_line(connection_name, "database query history connection name"));
  status = std::string(core::text::trim(input.status));
  // The comparison is exact after trimming: " success " is accepted, "Success" is refused.
  if (status != "success" && status != "failed") {
    return fail(AppError::validation("database query history status must be success or failed"));
  }
  OSTREL_TRY_ASSIGN(executed_at, required(input.executed_at, "database query history timestamp cannot be empty"));
  // Parameters are bound by position. A blank classification or error becomes NULL, while a
  // non-blank one is stored untrimmed.
  OSTREL_TRY(db_.execute(
      kInsertSql, {Param(id), Param(input.workspace_id), Param(connection_config::empty_to_none(input.connection_id)),
                   Param(connection_name), Param(sql), Param(status), Param(unless_blank(input.classification)),
                   Param(input.row_count), Param(input.affected_rows), Param(input.duration_ms),
                   Param(unless_blank(input.error)), Param(executed_at), Param(catalog), Param(schema)}));
  return {};
}

// The number of deleted rows is not looked at, so clearing an empty history succeeds.
Status DatabaseService::clear_query_history(std::string_view workspace_id) const {
  OSTREL_TRY(connection_config::validate_workspace_id(workspace_id));
  OSTREL_TRY(db_.execute(kClearSql, {Param(workspace_id)}));
  return {};
}

}  // namespace ostrel::db
