/*
 * Runs statements either directly on the connection or through the cache. On the cached path,
 * prepared finds or creates the statement and binds it, and the calling method steps it and resets
 * it before returning, after a failed step too, so that the next call can bind it again.
 */
#include "api_client/sql.hpp"

#include <sqlite3.h>

namespace ostrel::http::detail {

using core::fail;
using core::sqlite::Param;
using core::sqlite::Row;
using core::sqlite::Statement;

core::Result<Statement*> Sql::prepared(std::string_view sql, const std::vector<Param>& params) {
  auto it = statements_.find(sql);
  if (it == statements_.end()) {
    OSTREL_TRY_ASSIGN(Statement stmt, conn_.prepare(sql));
    it = statements_.emplace(std::string(sql), std::move(stmt)).first;
  } else {
    // SQLite keeps bindings across a reset, so values of the previous run are dropped first.
    sqlite3_clear_bindings(it->second.handle());
  }
  OSTREL_TRY(it->second.bind_all(params));
  // The pointer stays valid as the cache grows, because unordered_map does not move its elements
  // on a rehash.
  return &it->second;
}

core::Result<std::optional<Row>> Sql::query_one(std::string_view sql, const std::vector<Param>& params) {
  if (!cache_) return conn_.query_one(sql, params);
  OSTREL_TRY_ASSIGN(Statement * stmt, prepared(sql, params));
  auto row = stmt->next();
  sqlite3_reset(stmt->handle());
  return row;
}

core::Result<std::vector<Row>> Sql::query(std::string_view sql, const std::vector<Param>& params) {
  if (!cache_) return conn_.query(sql, params);
  OSTREL_TRY_ASSIGN(Statement * stmt, prepared(sql, params));
  std::vector<Row> rows;
  while (true) {
    auto row = stmt->next();
    if (!row) {
      sqlite3_reset(stmt->handle());
      return fail(std::move(row).error());
    }
    if (!*row) break;
    rows.push_back(std::move(**row));
  }
  sqlite3_reset(stmt->handle());
  return rows;
}

core::Status Sql::execute(std::string_view sql, const std::vector<Param>& params) {
  if (!cache_) {
    OSTREL_TRY(conn_.execute(sql, params));
    return {};
  }
  OSTREL_TRY_ASSIGN(Statement * stmt, prepared(sql, params));
  // One step completes a statement that returns no rows.
  auto row = stmt->next();
  sqlite3_reset(stmt->handle());
  if (!row) return fail(std::move(row).error());
  return {};
}

}  // namespace ostrel::http::detail
