/*
 * Builds the SQL text for browsing a table page by page and packs the fetched page into a result.
 * The caller makes a filter condition and an ORDER BY clause, passes them as ready text to the
 * browse statement of its dialect, and then gives the rows to browse_result. Identifiers are
 * quoted into the text, whereas the filter pattern stays a bound parameter. The paging arithmetic
 * relies on the caller fetching more rows than the page limit when no total is known.
 */
#include <fmt/format.h>

#include "core_names.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/db/sql.hpp"

namespace ostrel::db::sql {

namespace {

std::string filter_where(const std::vector<std::string>& columns, QuoteFn quote, std::string_view cast_to,
                         std::string_view match) {
  // The parentheses keep the OR list together if another condition is joined with AND. `columns`
  // must not be empty, or the result is just "()". For id and name in SQLite it is (CAST("id" AS
  // TEXT) LIKE ? OR CAST("name" AS TEXT) LIKE ?).
  std::string out = "(";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out += " OR ";
    out += fmt::format("CAST({} AS {}) {}", quote(columns[i]), cast_to, match);
  }
  out += ")";
  return out;
}

}  // namespace

std::string sqlite_filter_where(const std::vector<std::string>& columns) {
  // Each "?" is a separate parameter, so the pattern has to be bound once per column.
  return filter_where(columns, quote_identifier, "TEXT", "LIKE ?");
}

// The server's own text type and ILIKE operator, whatever a role created elsewhere.
std::string postgres_filter_where(const std::vector<std::string>& columns) {
  // Every column refers to the same $1, so one bound pattern serves them all.
  return filter_where(columns, quote_identifier, "pg_catalog.text", "OPERATOR(pg_catalog.~~*) $1");
}

std::string mysql_filter_where(const std::vector<std::string>& columns) {
  // MySQL's CAST has no TEXT target, hence CHAR. As with SQLite, the pattern is bound once per
  // column.
  return filter_where(columns, quote_mysql_identifier, "CHAR", "LIKE ?");
}

Result<std::string> order_by_clause(std::optional<std::string_view> sort, bool descending,
                                    const std::vector<std::string>& columns, QuoteFn quote) {
  // No sort and a blank sort both mean no clause, not an error.
  if (!sort) return std::string();
  const std::string_view name = core::text::trim(*sort);
  if (name.empty()) return std::string();
  for (const std::string& column : columns) {
    // The sort name must equal a real column, case included, before it enters the SQL. The leading
    // space matters because the browse statements add no separator: "age" descending gives ` ORDER
    // BY "age" DESC`.
    if (column == name) return fmt::format(" ORDER BY {} {}", quote(name), descending ? "DESC" : "ASC");
  }
  return core::fail(core::AppError::validation(fmt::format("unknown sort column: {}", name)));
}

std::string postgres_browse_sql(std::string_view schema, std::string_view table, std::string_view filter,
                                std::string_view order, std::uint32_t fetch, std::uint32_t offset) {
  // `filter` and `order` follow the table name directly, so each must be empty or start with its
  // own space, and `filter` must bring its WHERE keyword.
  return fmt::format("SELECT * FROM {}{}{} LIMIT {} OFFSET {}", quote_qualified_identifier(schema, table), filter,
                     order, fetch, offset);
}

std::string mysql_browse_sql(std::string_view database, std::string_view table, std::string_view filter,
                             std::string_view order, std::uint32_t fetch, std::uint32_t offset) {
  return fmt::format("SELECT * FROM {}{}{} LIMIT {} OFFSET {}", quote_mysql_qualified_identifier(database, table),
                     filter, order, fetch, offset);
}

core::models::DatabaseBrowseResult browse_result(std::string_view table, std::string statement, std::uint32_t limit,
                                                 std::uint32_t offset, std::optional<std::uint64_t> total,
                                                 std::vector<DatabaseResultColumn> columns,
                                                 std::vector<DatabaseRow> rows,
                                                 std::chrono::steady_clock::time_point start) {
  const std::uint64_t fetched = rows.size();
  // Drops the rows fetched beyond the page. `fetched` keeps the count from before the cut, which
  // the code below needs to detect a further page.
  if (fetched >= limit) rows.resize(limit);
  const std::uint64_t shown = rows.size();
  core::models::DatabaseBrowseResult out;
  if (total) {
    out.total_rows = *total;
    out.total_rows_exact = true;
    // Widened to 64 bits so that a large offset plus the limit cannot wrap. With offset 40 and
    // limit 20 the page ends at 60, so a total of 61 means there is more and 60 means there is
    // not.
    out.has_more = std::uint64_t{offset} + limit < *total;
  } else {
    out.has_more = fetched > limit;
    // Without a count, the total is what has been seen. At offset 40 and limit 20, 21 fetched rows
    // give 40 + 20 + 1 = 61 as a lower bound, and 5 rows give exactly 45. An empty page past the
    // start gives 0 marked inexact, because the offset may lie beyond the end.
    out.total_rows = shown == 0 ? 0 : std::uint64_t{offset} + shown + (fetched > limit ? 1 : 0);
    out.total_rows_exact = fetched > limit ? false : (offset == 0 || shown > 0);
  }
  out.table_name = std::string(table);
  out.sql = std::move(statement);
  out.limit = limit;
  out.offset = offset;
  out.read_only = true;
  out.result.columns = std::move(columns);
  out.result.rows = std::move(rows);
  out.result.affected_rows = 0;
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // `start` comes from the caller, so the duration covers everything since that moment and not
  // just the work done here.
  out.result.duration_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  out.result.safety = read_safety();
  return out;
}

}  // namespace ostrel::db::sql
