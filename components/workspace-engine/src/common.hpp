// Small helpers shared by the workspace engine's modules.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/sqlite.hpp"

namespace ostrel::workspace::detail {

// The storage layer's error for a statement or read that needed exactly one row.
inline core::AppError row_not_found() {
  return core::AppError::database("no rows returned by a query that expected to return at least one row");
}

inline core::sqlite::Param opt_param(std::optional<std::string_view> v) {
  if (!v) return core::sqlite::Param();
  return core::sqlite::Param(*v);
}

// Runs a statement with RETURNING revision that must yield exactly one row.
inline core::Result<std::int64_t> returning_revision(core::sqlite::Connection& ex, std::string_view sql,
                                                     const std::vector<core::sqlite::Param>& params) {
  OSTREL_TRY_ASSIGN(auto rows, ex.query(sql, params));
  if (rows.size() != 1) return core::fail(row_not_found());
  return rows.front().i64("revision");
}

}  // namespace ostrel::workspace::detail
