// The pinned script connection: one driver connection taken from a pool opened for one
// query or script run (or kept for judged reads, see open_for_judged_read), holding the session (catalog, search path,
// USE, SET, temporary tables, open transactions) for that query or run only; and statement execution on it. Dropping it
// gives the connection back to a pool nobody else holds, which closes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/cancel.hpp"
#include "ostrel/core/models/database.hpp"
#include "ostrel/db/database_service.hpp"
#include "ostrel/db/pool.hpp"
#include "ostrel/db/runtime_profile.hpp"

namespace ostrel::db {

struct ScriptStatementOutcome {
  core::models::DatabaseQueryResult result;
  // A result after the first one returned rows (for example a CALL with two result sets).
  bool more_results = false;
};

class ScriptConnection {
 public:
  ScriptConnection(RuntimeDatabaseProfile profile, PooledDriverConnection connection)
      : profile_(std::move(profile)), connection_(std::move(connection)) {}

  const RuntimeDatabaseProfile& profile() const noexcept { return profile_; }
  DriverConnection& connection() const { return *connection_; }
  // Closes the connection rather than give it back to its pool (a call stopped on it).
  void discard() noexcept { connection_.discard(); }

  // Runs one statement's text, which the server must read as exactly one statement (see
  // DriverConnection::execute_one), unchanged and without parameters. In order:
  // - the text is classified again with the profile's dialect; a class other than the
  //   caller's: Unsupported "runtime SQL dialect differs from preflight", nothing sent;
  // - columns come from the first row, rows from the first result up to `row_limit` (the
  //   rest is read and dropped), affected rows from the first completion (0 for a "read"),
  //   the safety is the caller's, durationMs the whole milliseconds of the execution;
  // - a call the connection judges unknown (DriverConnection::judge_calls): ConfirmationRequired
  //   with the driver's sentence and details {classification, requiresConfirmation: true,
  //   confirmed: false}; nothing of the statement ran;
  // - server errors: PostgreSQL and MySQL sanitised (postgres::sanitize_pg_error), SQLite
  //   the driver's error as a Database error; a row that does not convert fails the call.
  // The token bounds the statement: cancelling or its deadline stops it on the server.
  core::Result<ScriptStatementOutcome> execute(std::string_view sql, const core::models::DatabaseQuerySafety& safety,
                                               std::uint32_t row_limit, const core::CancelToken& cancel);

 private:
  RuntimeDatabaseProfile profile_;
  PooledDriverConnection connection_;
};

namespace script_connection {

// The pinned connection of a saved connection for a query input, in this order: the
// input's catalog and schema cleaned (sql::clean_identifier; Validation before anything
// opens); the pool opened on the effective connection (the catalog as its database) and
// one connection taken; on PostgreSQL a schema (which needs the schemas capability) becomes
// "SET search_path TO <quoted schema>". MySQL and SQLite ignore the schema; SQLite ignores
// the catalog. Driver texts other than "postgres", "mysql", "sqlite": Unsupported
// "unsupported database driver". Failures to take a connection or to set the search path
// are sanitised on PostgreSQL and MySQL; SQLite's come as the driver gives them.
core::Result<ScriptConnection> open(const DatabaseService& service, const core::models::DatabaseConnection& connection,
                                    const core::models::DatabaseQueryInput& input, const core::CancelToken& cancel);

// As open, for a judged read of a read-only connection: on PostgreSQL the connection comes
// from the pool the service keeps for such reads (DatabaseService::kept_read_pool) and
// carries nothing of an earlier call (DriverConnection::reset_call_state) but what it was
// told to judge; the caller discards it when its call was stopped.
core::Result<ScriptConnection> open_for_judged_read(const DatabaseService& service,
                                                    const core::models::DatabaseConnection& connection,
                                                    const core::models::DatabaseQueryInput& input,
                                                    const core::CancelToken& cancel);

// Logs "query_completed" (status "ok"; fields driver, sql_operation, row_count,
// affected_rows) or "query_failed" (status "error", the error's code; field driver) of the
// operation "execute_query", with the whole milliseconds since `start`. Never logs SQL or
// row values.
void log_query_outcome(std::string_view driver, std::chrono::steady_clock::time_point start,
                       const core::Result<core::models::DatabaseQueryResult>& outcome);

}  // namespace script_connection

}  // namespace ostrel::db
