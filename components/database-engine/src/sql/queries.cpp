/*
 * Runs a single SQL statement for a caller, either under the confirmation rules or strictly as a
 * read. Both entry points first go through checked_statement, which loads the connection, compares
 * the expected target, insists on one statement and classifies it. They then apply their own
 * policy, mark the verdict as confirmed and call run_statement, which handles the timeout, the
 * connection and logging. validate_single_statement applies just the one-statement rule, without a
 * connection.
 */
#include "ostrel/db/queries.hpp"

#include <fmt/format.h>

#include "core_names.hpp"
#include "ostrel/db/script_connection.hpp"
#include "ostrel/db/script_parser.hpp"
#include "ostrel/db/sql.hpp"

namespace ostrel::db::queries {

namespace {

core::json::Value confirmation_details(const core::models::DatabaseQuerySafety& safety) {
  core::json::Value details = core::json::Value::object();
  // The flags are constants because this is built only when a confirmation is needed and has not
  // been given.
  details.insert("classification", safety.classification);
  details.insert("requiresConfirmation", true);
  details.insert("confirmed", false);
  return details;
}

}  // namespace

namespace {

// Runs the classified statement on the connection (already checked) under the input's
// limits, and logs the outcome unless the caller gave up.
core::Result<core::models::DatabaseQueryResult> run_statement(const DatabaseService& service,
                                                              const core::models::DatabaseConnection& connection,
                                                              const core::models::DatabaseQueryInput& input,
                                                              const core::models::DatabaseQuerySafety& safety,
                                                              const core::CancelToken& cancel, bool judge_calls) {
  const std::chrono::milliseconds timeout = sql::resolve_timeout(input.timeout_ms);
  const auto start = std::chrono::steady_clock::now();
  // The child token stops at the deadline or when the caller cancels. Since `start` is taken
  // before the connection is opened, the time spent opening it counts against the timeout.
  const core::CancelToken timed = cancel.child(start + timeout);
  auto outcome = [&]() -> core::Result<core::models::DatabaseQueryResult> {
    // The lambda gathers every failure into one outcome, so the timeout and logging steps below
    // see errors from opening as well as from execution.
    auto pinned = judge_calls ? script_connection::open_for_judged_read(service, connection, input, timed)
                              : script_connection::open(service, connection, input, timed);
    if (!pinned) return fail(std::move(pinned.error()));
    // Must come before execute, so that the mode is already set when the statement runs.
    if (judge_calls) pinned->connection().judge_calls();
    auto done = pinned->execute(input.sql, safety, sql::resolve_row_limit(input.limit), timed);
    // A statement stopped on the server may leave its connection in any state.
    if (timed.stop_requested()) pinned->discard();
    if (!done) return fail(std::move(done.error()));
    return std::move(done->result);
  }();
  // The caller gave up: no outcome to report.
  if (cancel.stop_requested()) return outcome;
  // A failure after the deadline is replaced by a timeout error, whatever the driver reported. A
  // statement that succeeded keeps its result even if the deadline has passed meanwhile.
  if (!outcome && timed.expired()) {
    outcome = fail(AppError::timeout(
        fmt::format("query exceeded the {} ms timeout; completion may be uncertain", timeout.count())));
  }
  // Logs after the replacement above, so a timed-out statement is recorded as a timeout.
  script_connection::log_query_outcome(connection.driver, start, outcome);
  return outcome;
}

// The connection and the verdict on the input's one statement.
core::Result<std::pair<core::models::DatabaseConnection, core::models::DatabaseQuerySafety>> checked_statement(
    const DatabaseService& service, const core::models::DatabaseQueryInput& input) {
  core::models::DatabaseConnection connection;
  OSTREL_TRY_ASSIGN(connection, service.get_connection(input.workspace_id, input.connection_id));
  // The connection read here is the one the statement runs on: a caller's confirmation
  // holds only while it still reaches the database the caller confirmed.
  if (input.expected_target && *input.expected_target != core::models::connection_target(connection))
    return fail(
        AppError::row_conflict("the connection no longer reaches the database the statement was confirmed for"));
  const DatabaseDialect dialect = dialect_for_driver(connection.driver);
  std::vector<script_parser::ScriptStatement> statements;
  OSTREL_TRY_ASSIGN(statements, script_parser::split_script(input.sql, dialect));
  // Empty input is rejected as well as several statements. The classifier judges by the first
  // word, so a second statement could otherwise hide behind a leading SELECT.
  if (statements.size() != 1) return fail(AppError::validation("exactly one SQL statement is required"));
  core::models::DatabaseQuerySafety safety = sql::classify_query_for_dialect(input.sql, dialect);
  return std::pair{std::move(connection), std::move(safety)};
}

}  // namespace

// Runs any kind of statement, provided the connection permits it and a statement that needs
// confirmation has been confirmed in the input.
core::Result<core::models::DatabaseQueryResult> execute_query(const DatabaseService& service,
                                                              const core::models::DatabaseQueryInput& input,
                                                              const core::CancelToken& cancel) {
  auto checked = checked_statement(service, input);
  if (!checked) return fail(std::move(checked.error()));
  // The names refer into `checked`, so setting safety.confirmed below changes the stored verdict,
  // and `checked` must stay alive during the run.
  auto& [connection, safety] = *checked;
  // Comes before the confirmation check, so confirming a statement cannot get it past a read-only
  // connection. Unknown and transaction-control statements are refused here too.
  if (connection.read_only && safety.classification != "read") {
    return fail(AppError::read_only(
        fmt::format("this connection is read-only; {} statements are not allowed", safety.classification)));
  }
  // An absent confirm_mutation counts as false.
  if (safety.requires_confirmation && !input.confirm_mutation.value_or(false)) {
    std::string message = safety.message.value_or("SQL statement requires confirmation");
    return fail(AppError::confirmation_required(std::move(message), confirmation_details(safety)));
  }
  safety.confirmed = true;
  return run_statement(service, connection, input, safety, cancel, false);
}

core::Result<core::models::DatabaseQueryResult> execute_read_only_query(const DatabaseService& service,
                                                                        const core::models::DatabaseQueryInput& input,
                                                                        const core::CancelToken& cancel) {
  auto checked = checked_statement(service, input);
  if (!checked) return fail(std::move(checked.error()));
  auto& [connection, safety] = *checked;
  // confirm_mutation is not consulted here: a statement that is not classified as a read is
  // refused even if the caller confirmed it.
  if (safety.classification != "read") {
    return fail(AppError::read_only(
        fmt::format("only read statements may run here; {} statements are not allowed", safety.classification)));
  }
  // The flag reaches the session the pool opens (a pool kept for judged reads is one of
  // read-only sessions).
  connection.read_only = true;
  safety.confirmed = true;
  // The final true selects the judged-read way of opening and switches on call judging for the
  // connection.
  return run_statement(service, connection, input, safety, cancel, true);
}

core::Status validate_single_statement(std::string_view sql, std::string_view driver) {
  std::vector<script_parser::ScriptStatement> statements;
  OSTREL_TRY_ASSIGN(statements, script_parser::split_script(sql, dialect_for_driver(driver)));
  // The message is a fixed code and not prose as in checked_statement, so changing it affects any
  // caller that compares the text.
  if (statements.size() != 1) return fail(AppError::validation("FLOW_SQL_SINGLE_STATEMENT_REQUIRED"));
  return {};
}

}  // namespace ostrel::db::queries
