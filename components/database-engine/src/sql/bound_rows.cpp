/*
 * Runs a parameterised statement and gathers its first result into a Rows value. fetch borrows a
 * connection from the pool and delegates to fetch_on, which feeds a collecting sink. Driver errors
 * leave through the caller's map, while conversion errors are kept in the sink and returned as
 * they are.
 */
#include "sql/bound_rows.hpp"

#include <optional>
#include <utility>

#include "ostrel/db/errors.hpp"

namespace ostrel::db::bound {

namespace {

class CollectSink final : public RowSink {
 public:
  void begin_result(const std::vector<ColumnInfo>& columns) override {
    if (!done_) out.columns = columns;
  }
  bool row(const FetchedRow& row) override {
    // After a failed conversion no more rows are taken, so `failure` keeps the first error.
    if (done_ || failure) return false;
    auto values = row_values(row);
    if (!values) {
      failure = std::move(values.error());
      return false;
    }
    out.rows.push_back(std::move(*values));
    return true;
  }
  void end_result(std::uint64_t affected) override {
    // Only the first result's count is stored; later results cannot overwrite it.
    if (!done_) out.affected = affected;
    done_ = true;
  }
  Rows out;
  std::optional<core::AppError> failure;

 private:
  bool done_ = false;
};

}  // namespace

core::AppError plain_error(const DriverError& error) { return to_app_error(error); }

DriverErrorMap error_map_for(DriverKind driver) {
  // Every kind other than Sqlite gets the same sanitising map.
  return driver == DriverKind::Sqlite ? plain_error : postgres::sanitize_pg_error;
}

core::Result<Rows> fetch_on(DriverConnection& conn, std::string_view sql, std::span<const SqlParam> params,
                            const core::CancelToken& cancel, DriverErrorMap map) {
  CollectSink sink;
  auto done = conn.execute_params(sql, params, sink, cancel);
  if (!done) return core::fail(map(done.error()));
  // A refused row need not make the driver call fail, so this check is what stops a partial result
  // from being returned as a success.
  if (sink.failure) return core::fail(std::move(*sink.failure));
  return std::move(sink.out);
}

core::Result<Rows> fetch(const DriverPool& pool, std::string_view sql, std::span<const SqlParam> params,
                         const core::CancelToken& cancel, DriverErrorMap map) {
  auto conn = pool.acquire(cancel);
  if (!conn) return core::fail(map(conn.error()));
  // `conn` stays in scope until fetch_on returns, so the connection is held for the whole
  // statement.
  return fetch_on(**conn, sql, params, cancel, map);
}

}  // namespace ostrel::db::bound
