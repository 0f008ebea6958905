// Script runs: a whole SQL script, or the one statement under the editor's cursor, run
// statement after statement on one pinned connection, with the read-only and confirmation
// rules applied to the script as a whole before anything runs, MySQL USE tracking, a time
// limit per statement, and a stop flag in a process-wide registry of running scripts.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/cancel.hpp"
#include "ostrel/core/models/database.hpp"
#include "ostrel/db/database_service.hpp"
#include "ostrel/db/runtime_profile.hpp"
#include "ostrel/db/script_parser.hpp"

namespace ostrel::db::scripts {

// Longest run id accepted, in bytes.
inline constexpr std::size_t kMaxRunIdBytes = 128;

// The statements to run: split_script's failures as they are; no statement: Validation
// "SQL cannot be empty" (with or without a cursor). Without a cursor every statement; with
// one, only the first statement whose end (UTF-16 code units) is past the cursor, or the
// last statement when none is. A cursor at a statement's end therefore picks the next one.
core::Result<std::vector<script_parser::ScriptStatement>> select_statements(std::string_view sql,
                                                                            DatabaseDialect dialect,
                                                                            std::optional<std::uint64_t> cursor_offset);

// Runs the script. In this order; a failure here refuses the whole run and nothing has
// run unless said otherwise:
//  1. workspace and connection ids checked; run id blank or over kMaxRunIdBytes bytes:
//     Validation "invalid SQL run id";
//  2. the run registered under (workspace id, run id) exactly as given, with a stop flag;
//     an active key: Validation "SQL run is already active". Every later way out removes
//     the key again;
//  3. the connection loaded; the statements selected with the driver's dialect; explain
//     with anything but one statement: Validation "EXPLAIN requires one statement", else
//     that statement's text becomes "EXPLAIN " + text; every statement classified;
//  4. a stop flag already set ends the run here: every statement "skipped", stopped true;
//  5. a read-only connection and a statement not classified "read": ReadOnly "statement
//     <index> is not allowed on this read-only connection" (the first such statement);
//  6. without confirmMutation true, statements whose verdict needs confirmation:
//     ConfirmationRequired "This script may modify data, schema or session state. Confirm
//     the entire script before execution." with details {confirmed: false, statementCount,
//     statementIndices: [index...], statementRanges: [{end, start}...] of every selected
//     statement};
//  7. the pinned connection opened under the time limit (sql::resolve_timeout): its errors
//     as they are; the limit passed first: Timeout "database connection setup timed out";
//     explain needs the profile's explain capability; the starting catalog is none on
//     SQLite, else the input's cleaned catalog or the connection's cleaned database;
//  8. the statements in order, each under its own time limit and with the row limit
//     (sql::resolve_row_limit). Before each one the stop flag is read: once set, this and
//     the later statements stay "skipped". A statement already running is not interrupted
//     by the flag. A statement that outlasts its limit is cancelled on the server and
//     fails with Timeout "statement <index> exceeded <ms> ms; completion may be
//     uncertain". A failed statement gets status "failed" and its error's JSON form, and
//     ends the loop (the call itself succeeds); a successful one "success" and its result,
//     and a MySQL USE of a database makes that database the catalog of the statements
//     after it. Each statement's outcome is logged (script_connection::log_query_outcome);
//     each statement whose rows continued into a further result adds the warning
//     "database.batch.additionalResults".
// `stopped` is the stop flag as read at the end. Cancelling `cancel` stops the statement
// in flight on the server; it fails with the driver's cancellation and the run ends.
core::Result<core::models::DatabaseScriptResult> execute_script(const DatabaseService& service,
                                                                const core::models::DatabaseScriptInput& input,
                                                                const core::CancelToken& cancel = {});

// Sets the stop flag of the run registered under exactly these texts and returns true;
// false when no such run is registered. A blank workspace id: Validation "workspace id
// cannot be empty"; the run id is not checked. Does not wait for the run.
core::Result<bool> stop_script(std::string_view workspace_id, std::string_view run_id);

}  // namespace ostrel::db::scripts
