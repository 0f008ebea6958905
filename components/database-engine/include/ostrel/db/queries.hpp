// Single SQL queries on a saved connection: exactly one statement, with the read-only and
// confirmation rules, a time limit and a row limit, and the outcome logged.
#pragma once

#include <string_view>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/cancel.hpp"
#include "ostrel/core/models/database.hpp"
#include "ostrel/db/database_service.hpp"

namespace ostrel::db::queries {

// Runs one statement, in this order (the first failure ends the call):
// 1. ids checked and the connection loaded (DatabaseService::get_connection);
// 2. the text split with the driver's dialect: split errors as they are; anything but one
//    statement: Validation "exactly one SQL statement is required";
// 3. the whole text classified; a read-only connection refuses every class but "read":
//    ReadOnly "this connection is read-only; <class> statements are not allowed";
// 4. a verdict needing confirmation without confirmMutation true: ConfirmationRequired
//    with the verdict's message and details {classification, requiresConfirmation: true,
//    confirmed: false};
// 5. under the time limit (sql::resolve_timeout): the pinned connection opened with the
//    input's catalog and schema and the whole text executed with the row limit
//    (sql::resolve_row_limit). When the limit passes first the statement is cancelled on
//    the server and the call fails with Timeout "query exceeded the <ms> ms timeout;
//    completion may be uncertain". The outcome of this step is logged.
// Nothing reaches the server before step 5. Cancelling `cancel` stops the call as well
// (its error is returned and no outcome is logged).
core::Result<core::models::DatabaseQueryResult> execute_query(const DatabaseService& service,
                                                              const core::models::DatabaseQueryInput& input,
                                                              const core::CancelToken& cancel = {});

// Runs one statement that may only read, for callers that take SQL from elsewhere (tools):
// the ids checked and the connection loaded; the text split with the driver's dialect
// (split errors as they are; anything but one statement: Validation "exactly one SQL
// statement is required"); a class other than "read": ReadOnly "only read statements may
// run here; <class> statements are not allowed". The statement then runs as on a read-only
// connection, whatever the saved connection says: a read-only session that the server
// enforces, on PostgreSQL inside a read-only transaction that is always rolled back, and
// on SQLite a file opened read-only. On PostgreSQL what the statement calls is judged first
// (DriverConnection::judge_calls): a call not known to be free of effects outside the
// transaction fails with ConfirmationRequired naming it, and nothing runs. Limits,
// cancellation and logging as execute_query.
core::Result<core::models::DatabaseQueryResult> execute_read_only_query(const DatabaseService& service,
                                                                        const core::models::DatabaseQueryInput& input,
                                                                        const core::CancelToken& cancel = {});

// Nothing when the text splits into exactly one statement with the driver's dialect; split
// errors as they are; else Validation "FLOW_SQL_SINGLE_STATEMENT_REQUIRED".
core::Status validate_single_statement(std::string_view sql, std::string_view driver);

}  // namespace ostrel::db::queries
