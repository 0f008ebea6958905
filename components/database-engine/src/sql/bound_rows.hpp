// One statement with bound parameters on a pooled connection, its rows converted to text
// cells as query results show them.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core_names.hpp"
#include "ostrel/core/app_error.hpp"
#include "ostrel/core/cancel.hpp"
#include "ostrel/db/driver.hpp"
#include "ostrel/db/pool.hpp"
#include "ostrel/db/row_values.hpp"

namespace ostrel::db::bound {

struct Rows {
  std::vector<ColumnInfo> columns;
  std::vector<DatabaseRow> rows;
  std::uint64_t affected = 0;
};

// How a driver error leaves: sanitised for the server drivers, as it is for SQLite.
using DriverErrorMap = core::AppError (*)(const DriverError&);
core::AppError plain_error(const DriverError& error);
DriverErrorMap error_map_for(DriverKind driver);

// Runs `sql` (exactly one statement) with `params` on a connection of the pool and
// collects the first result. Driver errors pass through `map`; the first row that does not
// convert fails the call with its conversion error.
core::Result<Rows> fetch(const DriverPool& pool, std::string_view sql, std::span<const SqlParam> params,
                         const core::CancelToken& cancel, DriverErrorMap map);

// The same on a connection the caller holds.
core::Result<Rows> fetch_on(DriverConnection& conn, std::string_view sql, std::span<const SqlParam> params,
                            const core::CancelToken& cancel, DriverErrorMap map);

}  // namespace ostrel::db::bound
