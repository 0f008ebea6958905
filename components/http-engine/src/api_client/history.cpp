/*
 * Reads API history for lists and single views, and brings old rows up to the current redaction.
 * The read paths turn each row into a detail record and sanitize it before returning it, so they
 * do not depend on the stored row having been repaired. repair_legacy_history rewrites rows of
 * redaction version 0 in batches, and redact_legacy_history wraps it so that a read-only or locked
 * database does not count as a failure.
 */
#include <algorithm>

#include "core_names.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/http/api_client.hpp"
#include "ostrel/http/helpers.hpp"
#include "ostrel/http/history_redaction.hpp"

namespace ostrel::http {

using core::models::ApiHistoryItem;
namespace redaction = history_redaction;

namespace {

constexpr std::string_view kDetailColumns =
    "id, workspace_id, name, method, url, request_headers_json, request_query_json, request_body, "
    "request_body_kind, status, duration_ms, response_headers_json, response_body_preview, created_at, updated_at";

// Another connection kept the write lock past the busy timeout: the rows wait for the next
// repair, like those of a read-only file.
bool database_is_locked(const AppError& error) {
  // The kind is tested first, so an error from elsewhere that merely contains such words is not
  // mistaken for a lock.
  if (error.kind() != core::ErrorKind::Database) return false;
  std::string lower = core::text::ascii_lower(error.text());
  return lower.find("database is locked") != std::string::npos || lower.find("database is busy") != std::string::npos;
}

// A list's short form of a row, member by member as api_history.def's lines name them.
#define OSTREL_ENTITY_COPY row, core::models::ApiHistoryDetail, reply, ApiHistoryItem, to_item
#include "ostrel/core/entities/api_history.def"

// The list's items of the rows, each redacted again.
Result<std::vector<ApiHistoryItem>> items_of(const std::vector<core::sqlite::Row>& rows) {
  std::vector<ApiHistoryItem> items;
  items.reserve(rows.size());
  for (const auto& row : rows) {
    OSTREL_TRY_ASSIGN(ApiHistoryDetail detail, ApiHistoryDetail::from_row(row));
    // Sanitizing comes before the short form is made, so the list item is built from redacted
    // fields only. One row that fails fails the whole list.
    OSTREL_TRY(redaction::sanitize_detail(detail));
    ApiHistoryItem item;
    to_item(std::move(detail), item);
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace

Result<std::vector<ApiHistoryItem>> ApiClientService::list_history(std::string_view workspace_id,
                                                                   std::optional<std::int64_t> limit) const {
  OSTREL_TRY(helpers::validate_workspace_id(workspace_id));
  // Without a limit 50 rows are returned; otherwise the limit is held between 1 and 200, so 0
  // gives 1 and 500 gives 200.
  std::int64_t count = limit ? std::clamp<std::int64_t>(*limit, 1, 200) : 50;
  OSTREL_TRY_ASSIGN(auto rows, db_.query("SELECT * FROM api_history WHERE workspace_id = ?1 "
                                         "ORDER BY created_at DESC LIMIT ?2",
                                         {workspace_id, count}));
  return items_of(rows);
}

Result<std::vector<ApiHistoryItem>> ApiClientService::history_of(std::string_view workspace_id,
                                                                 const std::vector<std::string>& history_ids) const {
  OSTREL_TRY(helpers::validate_workspace_id(workspace_id));
  // The ids travel as one JSON array in a single parameter, so the statement stays the same for
  // any number of them. Repeated ids give one row, unknown ids and those of another workspace give
  // none, and the result follows created_at rather than the order of history_ids.
  core::json::Array ids;
  for (const std::string& id : history_ids) ids.push_back(core::json::Value(id));
  // Each id looked up by the primary key: never a pass over the workspace's history.
  OSTREL_TRY_ASSIGN(auto rows, db_.query("SELECT * FROM api_history WHERE id IN (SELECT value FROM json_each(?2)) "
                                         "AND workspace_id = ?1 ORDER BY created_at DESC",
                                         {workspace_id, core::json::to_string(core::json::Value(std::move(ids)))}));
  return items_of(rows);
}

Result<ApiHistoryDetail> ApiClientService::history_detail(std::string_view workspace_id,
                                                          std::string_view history_id) const {
  OSTREL_TRY(helpers::validate_workspace_id(workspace_id));
  if (core::text::is_blank(history_id)) return fail(AppError::validation("history id cannot be empty"));
  static const std::string sql =
      std::string("SELECT ") + std::string(kDetailColumns) + " FROM api_history WHERE workspace_id = ?1 AND id = ?2";
  OSTREL_TRY_ASSIGN(auto row, db_.query_one(sql, {workspace_id, history_id}));
  // An id that belongs to another workspace is also reported as not found.
  if (!row) return fail(AppError::not_found("api history"));
  OSTREL_TRY_ASSIGN(ApiHistoryDetail detail, ApiHistoryDetail::from_row(*row));
  OSTREL_TRY(redaction::sanitize_detail(detail));
  return detail;
}

Status ApiClientService::repair_legacy_history() const {
  // Each pass handles up to 100 rows in its own transaction, which frees the write lock between
  // batches. With 250 old rows the passes take 100, 100 and 50, and a fourth finds none and ends
  // the loop. An error stops the work, but batches already committed stay repaired.
  while (true) {
    OSTREL_TRY_ASSIGN(auto tx, db_.begin_immediate());
    OSTREL_TRY_ASSIGN(auto rows, tx->query("SELECT * FROM api_history WHERE redaction_version = 0 LIMIT 100"));
    if (rows.empty()) return tx.rollback();
    for (const auto& row : rows) {
      OSTREL_TRY_ASSIGN(ApiHistoryDetail detail, ApiHistoryDetail::from_row(row));
      OSTREL_TRY_ASSIGN(redaction::SafeHistory safe, redaction::safe_detail(detail));
      // Setting redaction_version to 1 is what ends the loop: an updated row no longer matches the
      // query above. Without it the same rows would be fetched again forever.
      OSTREL_TRY(
          tx->execute("UPDATE api_history SET name=?, url=?, request_headers_json=?, request_query_json=?, "
                      "request_body=?, response_headers_json=?, response_body_preview=?, redaction_version=1 "
                      "WHERE workspace_id=? AND id=? AND redaction_version=0",
                      {safe.name, safe.url, safe.request_headers_json, safe.request_query_json, safe.request_body,
                       safe.response_headers_json, safe.response_body_preview, detail.workspace_id, detail.id}));
    }
    OSTREL_TRY(tx.commit());
  }
}

Status ApiClientService::redact_legacy_history() const {
  auto repaired = repair_legacy_history();
  // These two cases count as success because the rows keep version 0, so a later call finds them
  // again, and reads sanitize them meanwhile. Other errors are passed on.
  if (repaired || redaction::database_is_readonly(repaired.error()) || database_is_locked(repaired.error())) return {};
  return repaired;
}

}  // namespace ostrel::http
