// DatabaseService::browse_table: one page of a table with an optional total, the filter only
// ever bound as a parameter and the sort column only after it matched a real column.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <utility>

#include "core_names.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/db/connection_config.hpp"
#include "ostrel/db/database_service.hpp"
#include "ostrel/db/errors.hpp"
#include "ostrel/db/sql.hpp"
#include "ostrel/db/table_columns.hpp"
#include "schema/catalog.hpp"
#include "sql/bound_rows.hpp"

namespace ostrel::db {

using core::models::DatabaseBrowseResult;

namespace {

// Blank text counts as absent, which lets callers move on to a fallback with value_or or a further
// try.
std::optional<std::string> trimmed_text(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view trimmed = core::text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// What differs between the drivers once the pool is open.
struct BrowseTarget {
  DriverKind driver;
  std::string quoted_table;
  sql::QuoteFn quote;
  // Builds the condition over the given column names; browse_page has to bind as many parameters
  // as that condition uses.
  std::string (*filter_where)(const std::vector<std::string>&);
  // The table's columns (the reader of the driver).
  std::function<core::Result<std::vector<DatabaseTableColumn>>()> columns;
};

// The caller's input after trimming, defaults and limits; browse_page relies on the limit being at
// most 1000.
struct BrowseRequest {
  std::string table;
  std::optional<std::string> filter;
  std::optional<std::string> order_by;
  bool descending = false;
  std::uint32_t limit = 100;
  std::uint32_t offset = 0;
  bool count = true;
};

core::Result<DatabaseBrowseResult> browse_page(const RuntimePool& pool, const BrowseTarget& target,
                                               const BrowseRequest& request, const core::CancelToken& cancel) {
  const auto map = bound::error_map_for(target.driver);
  // A page without filter or sort needs no column list up front, which saves a lookup.
  const bool need_columns = request.filter.has_value() || request.order_by.has_value();
  std::vector<std::string> names;
  if (need_columns) {
    OSTREL_TRY_ASSIGN(auto columns, target.columns());
    for (auto& c : columns) names.push_back(std::move(c.name));
  }
  OSTREL_TRY_ASSIGN(auto order, sql::order_by_clause(request.order_by, request.descending, names, target.quote));
  std::string filter;
  std::vector<SqlParam> params;
  if (request.filter && !names.empty()) {
    filter = " WHERE " + target.filter_where(names);
    const std::string pattern = "%" + *request.filter + "%";
    // The PostgreSQL condition shares one parameter, the others take one for each column: filter
    // ab over three columns binds "%ab%" once on PostgreSQL and three times on MySQL and SQLite.
    const std::size_t times = target.driver == DriverKind::Postgres ? 1 : names.size();
    params.assign(times, SqlParam::text(pattern));
  }
  // Without a total, one row beyond the page is asked for, which can tell whether more follow:
  // limit 100 fetches 101. The limit is clamped to 1000, so the sum cannot overflow.
  const std::uint32_t fetch = request.count ? request.limit : request.limit + 1;
  std::optional<std::uint64_t> total;
  if (request.count) {
    // Uses the same condition and parameters as the page, so the total counts the filtered rows.
    // It is a statement of its own, and rows changed between the two can make them disagree.
    OSTREL_TRY_ASSIGN(auto counted,
                      bound::fetch(pool.pool,
                                   std::string(target.driver == DriverKind::Postgres ? "SELECT pg_catalog.count(*)"
                                                                                     : "SELECT COUNT(*)") +
                                       " AS total_rows FROM " + target.quoted_table + filter,
                                   params, cancel, map));
    // Guards the dereference below against a missing row, a missing cell and NULL.
    if (counted.rows.empty() || counted.rows.front().empty() || !counted.rows.front().front()) {
      return fail(to_app_error(DriverError{DriverError::Kind::Protocol, "total_rows is not an integer", {}, 0}));
    }
    const std::string& text = *counted.rows.front().front();
    std::int64_t value = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be a number: "12a" parses to 12 but stops before the end, and a value
    // beyond 64 bits sets the error code.
    if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) {
      return fail(
          to_app_error(DriverError{DriverError::Kind::Protocol, "total_rows is not an integer: " + text, {}, 0}));
    }
    // A negative count would wrap to a huge unsigned value, so it becomes 0.
    total = value < 1 ? 0 : static_cast<std::uint64_t>(value);
  }
  std::string statement =
      fmt::format("SELECT * FROM {}{}{} LIMIT {} OFFSET {}", target.quoted_table, filter, order, fetch, request.offset);
  // Taken after the count, so the start passed on excludes the count and the first column lookup.
  const auto start = std::chrono::steady_clock::now();
  OSTREL_TRY_ASSIGN(auto page, bound::fetch(pool.pool, statement, params, cancel, map));
  std::vector<core::models::DatabaseResultColumn> columns;
  if (!page.rows.empty()) {
    columns = result_columns(page.columns);
  } else {
    // An empty page gets its columns from the table itself, so the caller can still show headers.
    // They are read anew because the first lookup, if there was one, kept just the names.
    OSTREL_TRY_ASSIGN(auto table_columns, target.columns());
    for (auto& c : table_columns) columns.push_back({std::move(c.name), std::move(c.data_type)});
  }
  return sql::browse_result(request.table, std::move(statement), request.limit, request.offset, total,
                            std::move(columns), std::move(page.rows), start);
}

}  // namespace

Result<DatabaseBrowseResult> DatabaseService::browse_table(core::models::DatabaseBrowseInput input,
                                                           const core::CancelToken& cancel) const {
  OSTREL_TRY(connection_config::validate_workspace_id(input.workspace_id));
  OSTREL_TRY(connection_config::validate_connection_id(input.connection_id));
  BrowseRequest request;
  request.table = std::string(core::text::trim(input.table_name));
  if (request.table.empty()) return fail(AppError::validation("table name cannot be empty"));
  request.filter = sql::normalize_filter(input.filter);
  request.order_by = trimmed_text(input.order_by);
  request.descending = input.order_descending;
  // Absent gives 100, 0 becomes 1 and 5000 becomes 1000.
  request.limit = input.limit ? std::clamp<std::uint32_t>(*input.limit, 1, 1000) : 100;
  request.offset = input.offset.value_or(0);
  request.count = input.include_total.value_or(true);
  const std::chrono::milliseconds timeout = sql::resolve_timeout(input.timeout_ms);
  OSTREL_TRY_ASSIGN(auto connection, get_connection(input.workspace_id, input.connection_id));

  // One deadline covers opening the pool, the existence check, column lookups, count and page
  // together; validation and the lookup of the connection come before it.
  const core::CancelToken timed = cancel.child(std::chrono::steady_clock::now() + timeout);
  // Wrapped so that each early return, including those of the macros, reaches the timeout check at
  // the end.
  auto outcome = [&]() -> Result<DatabaseBrowseResult> {
    if (connection.driver == "sqlite") {
      OSTREL_TRY_ASSIGN(auto pool, sqlite::sqlite_pool(connection, timed));
      OSTREL_TRY(catalog::ensure_sqlite_table_exists(pool.pool, request.table, timed));
      // The lambda borrows pool, request and timed; that holds because browse_page is done with
      // target before they go out of scope.
      BrowseTarget target{DriverKind::Sqlite, sql::quote_identifier(request.table), sql::quote_identifier,
                          sql::sqlite_filter_where,
                          [&] { return sqlite::sqlite_columns(pool.pool, request.table, timed); }};
      return browse_page(pool, target, request, timed);
    }
    if (connection.driver == "postgres") {
      OSTREL_TRY_ASSIGN(auto pool, postgres_pool(effective_connection(connection, input.catalog), timed));
      const std::string schema = trimmed_text(input.schema).value_or("public");
      // The inner lambda collects the errors that arise once the pool is open, so they all pass
      // the sanitizer below.
      auto page = [&]() -> Result<DatabaseBrowseResult> {
        OSTREL_TRY(catalog::ensure_postgres_table_exists(pool.pool, schema, request.table, timed));
        BrowseTarget target{DriverKind::Postgres, sql::quote_qualified_identifier(schema, request.table),
                            sql::quote_identifier, sql::postgres_filter_where,
                            [&] { return catalog::postgres_columns(pool, schema, request.table, timed); }};
        return browse_page(pool, target, request, timed);
      }();
      if (!page) return fail(postgres::sanitize_pg_app_error(std::move(page.error())));
      return page;
    }
    if (connection.driver == "mysql") {
      OSTREL_TRY_ASSIGN(auto pool, mysql_pool(effective_connection(connection, input.catalog), timed));
      // Tried in turn: catalog, schema, stored database. A blank catalog with schema shop gives
      // shop.
      std::optional<std::string> database = trimmed_text(input.catalog);
      if (!database) database = trimmed_text(input.schema);
      if (!database) database = connection.database;
      if (!database) return fail(AppError::validation("MySQL database name is required"));
      auto page = [&]() -> Result<DatabaseBrowseResult> {
        OSTREL_TRY(catalog::ensure_mysql_table_exists(pool.pool, *database, request.table, timed));
        BrowseTarget target{DriverKind::Mysql, sql::quote_mysql_qualified_identifier(*database, request.table),
                            sql::quote_mysql_identifier, sql::mysql_filter_where,
                            [&] { return catalog::mysql_columns(pool.pool, *database, request.table, timed); }};
        return browse_page(pool, target, request, timed);
      }();
      if (!page) return fail(mysql::sanitize_mysql_app_error(std::move(page.error())));
      return page;
    }
    return fail(AppError::unsupported(std::string(sql::display_driver(connection.driver)) +
                                      " table browsing is not yet supported"));
  }();
  // After the deadline, whatever error came back is replaced by the timeout, unless the caller
  // asked to stop. A page that did arrive is returned even if the deadline has passed since.
  if (!outcome && timed.expired() && !cancel.stop_requested()) {
    return fail(AppError::timeout(fmt::format("table browse exceeded the {} ms timeout", timeout.count())));
  }
  return outcome;
}

}  // namespace ostrel::db
