/*
 * Runs script statements one by one on a single connection taken from a pool, so session state
 * left by one statement is there for the next. open_pinned picks the pool by driver name, takes a
 * connection and, on PostgreSQL, sets the requested schema. ScriptConnection::execute then judges
 * the text again under the session's syntax, streams rows through StatementSink into the result
 * and turns driver errors into AppError. The syntax is refreshed after a statement that is not a
 * read, since the next judgement depends on it.
 */
#include "ostrel/db/script_connection.hpp"

#include <optional>
#include <string>

#include "core_names.hpp"
#include "ostrel/db/errors.hpp"
#include "ostrel/db/row_values.hpp"
#include "ostrel/db/sql.hpp"
#include "ostrel/diag/diag.hpp"

namespace ostrel::db {

namespace {

using core::models::DatabaseQueryResult;

// The error of a driver as it leaves the engine.
AppError driver_error(DriverKind driver, const DriverError& error) {
  return driver == DriverKind::Sqlite ? to_app_error(error) : postgres::sanitize_pg_error(error);
}

// Builds the result of one statement from the driver's stream.
class StatementSink final : public RowSink {
 public:
  StatementSink(DatabaseQueryResult& result, std::uint32_t row_limit) : result_(result), row_limit_(row_limit) {}

  // Columns are taken from the first row instead, so a result without rows leaves the column list
  // empty.
  void begin_result(const std::vector<ColumnInfo>&) override {}

  bool row(const FetchedRow& row) override {
    if (failure) return false;
    // A row that arrives after the first result has ended belongs to a later one: it sets the flag
    // and is dropped. A later result without rows does not set it.
    if (first_result_done_) {
      more_results = true;
      return false;
    }
    if (!columns_taken_) {
      result_.columns = result_columns(*row.columns);
      columns_taken_ = true;
    }
    // Accepting the row without storing it lets the stream run on to end_result, which brings the
    // affected count. With a limit of 2 and five rows, two are stored and three dropped; a limit
    // of 0 still fills the columns, taken just above.
    if (result_.rows.size() >= row_limit_) return true;
    auto cells = row_values(row);
    if (!cells) {
      failure = std::move(cells.error());
      return false;
    }
    result_.rows.push_back(std::move(*cells));
    return true;
  }

  void end_result(std::uint64_t affected_rows) override {
    // Counts of later results are left out, to match the rows, which also come from the first
    // result alone.
    if (!first_result_done_) result_.affected_rows += affected_rows;
    first_result_done_ = true;
  }

  std::optional<AppError> failure;
  bool more_results = false;

 private:
  DatabaseQueryResult& result_;
  std::uint32_t row_limit_;
  bool first_result_done_ = false;
  bool columns_taken_ = false;
};

std::optional<std::string> optional_text(const std::optional<std::string_view>& v) {
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

std::optional<std::string_view> optional_view(const std::optional<std::string>& v) {
  return v ? std::optional<std::string_view>(*v) : std::nullopt;
}

}  // namespace

core::Result<ScriptStatementOutcome> ScriptConnection::execute(std::string_view sql, const DatabaseQuerySafety& safety,
                                                               std::uint32_t row_limit,
                                                               const core::CancelToken& cancel) {
  // The session's own reading of the text decides: a MySQL sql_mode or a PostgreSQL
  // string setting can make it differ from the preflight's.
  SqlSyntax syntax = connection_->syntax();
  syntax.dialect = profile_.dialect;
  const DatabaseQuerySafety runtime = sql::classify_query_for_dialect(sql, syntax);
  // Refused before the statement is sent: the caller's decisions on read-only access and
  // confirmation rest on the preflight classification and would not hold for a different one.
  if (runtime.classification != safety.classification) {
    return fail(AppError::unsupported("runtime SQL dialect differs from preflight"));
  }
  const auto start = std::chrono::steady_clock::now();
  ScriptStatementOutcome out;
  out.result.safety = safety;
  StatementSink sink(out.result, row_limit);
  auto done = connection_->execute_one(sql, sink, cancel);
  // Only a statement that is not a read can have changed how the session reads text.
  if (safety.classification != "read") {
    // Runs after a failed statement too, but its own error counts only if the statement succeeded;
    // otherwise the statement's error is the one reported. The caller can thus get an error for a
    // statement that did run.
    auto refreshed = connection_->refresh_syntax(cancel);
    if (done && !refreshed) return fail(driver_error(connection_->driver(), refreshed.error()));
  }
  // The driver's unknown-call error becomes a request for confirmation that carries its message,
  // so the caller can ask the user instead of reporting a plain failure.
  if (!done && done.error().kind == DriverError::Kind::UnknownCall) {
    core::json::Value details = core::json::Value::object();
    details.insert("classification", safety.classification);
    details.insert("requiresConfirmation", true);
    details.insert("confirmed", false);
    return fail(AppError::confirmation_required(done.error().message, std::move(details)));
  }
  if (!done) return fail(driver_error(connection_->driver(), done.error()));
  if (sink.failure) return fail(std::move(*sink.failure));
  if (safety.classification == "read") out.result.affected_rows = 0;
  out.result.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  out.more_results = sink.more_results;
  return out;
}

namespace script_connection {

namespace {

core::Result<ScriptConnection> open_pinned(const DatabaseService& service,
                                           const core::models::DatabaseConnection& connection,
                                           const core::models::DatabaseQueryInput& input,
                                           const core::CancelToken& cancel, bool kept) {
  std::optional<std::string_view> catalog;
  OSTREL_TRY_ASSIGN(catalog, sql::clean_identifier(optional_view(input.catalog)));
  const core::models::DatabaseConnection effective =
      DatabaseService::effective_connection(connection, optional_text(catalog));
  std::optional<std::string_view> schema;
  OSTREL_TRY_ASSIGN(schema, sql::clean_identifier(optional_view(input.schema)));

  // Starts as the error for an unknown driver, so a name that matches no branch below fails
  // without a branch of its own.
  core::Result<RuntimePool> pool = fail(AppError::unsupported("unsupported database driver"));
  if (connection.driver == "postgres") {
    // PostgreSQL alone has a separate pool for kept reads; on the other drivers the flag changes
    // just the call-state reset below.
    pool = kept ? service.kept_read_pool(effective, cancel) : service.postgres_pool(effective, cancel);
  } else if (connection.driver == "mysql") {
    pool = service.mysql_pool(effective, cancel);
  } else if (connection.driver == "sqlite") {
    pool = sqlite::sqlite_pool(connection, cancel);
  }
  if (!pool) return fail(std::move(pool.error()));
  auto taken = pool->pool.acquire(cancel);
  if (!taken) return fail(driver_error(pool->pool.driver(), taken.error()));
  ScriptConnection pinned(std::move(pool->profile), std::move(*taken));
  if (kept) pinned.connection().reset_call_state();

  // Other drivers get the schema checked as an identifier but not applied. The name is quoted for
  // the dialect before it goes into the search path, so it is read as one identifier.
  if (connection.driver == "postgres" && schema) {
    OSTREL_TRY(require_capability(pinned.profile().capabilities.schemas, "schemas"));
    // Set inside each statement's own transaction where that transaction is rolled back.
    auto done = pinned.connection().set_search_path(quote_identifier(pinned.profile().dialect, *schema), cancel);
    if (!done) return fail(postgres::sanitize_pg_error(done.error()));
  }
  return pinned;
}

}  // namespace

core::Result<ScriptConnection> open(const DatabaseService& service, const core::models::DatabaseConnection& connection,
                                    const core::models::DatabaseQueryInput& input, const core::CancelToken& cancel) {
  return open_pinned(service, connection, input, cancel, false);
}

core::Result<ScriptConnection> open_for_judged_read(const DatabaseService& service,
                                                    const core::models::DatabaseConnection& connection,
                                                    const core::models::DatabaseQueryInput& input,
                                                    const core::CancelToken& cancel) {
  return open_pinned(service, connection, input, cancel, true);
}

// Both branches share driver and elapsed time; success adds the classification and counts, failure
// the kind of the error. Neither the SQL text nor the error message is put into the event.
void log_query_outcome(std::string_view driver, std::chrono::steady_clock::time_point start,
                       const core::Result<DatabaseQueryResult>& outcome) {
  const auto elapsed = diag::elapsed_ms(start, std::chrono::steady_clock::now());
  core::json::Value fields = core::json::Value::object();
  fields.insert("driver", std::string(driver));
  if (outcome) {
    fields.insert("sql_operation", outcome->safety.classification);
    fields.insert("row_count", static_cast<unsigned long long>(outcome->rows.size()));
    fields.insert("affected_rows", static_cast<unsigned long long>(outcome->affected_rows));
    diag::log_operation_event("query_completed", "database", "execute_query", "ok", elapsed, std::nullopt, fields);
  } else {
    diag::log_operation_event("query_failed", "database", "execute_query", "error", elapsed,
                              diag::app_error_kind(outcome.error()), fields);
  }
}

}  // namespace script_connection

}  // namespace ostrel::db
