// Driver errors on their way out of the engine: connection strings in their texts are
// redacted; errors with nothing to redact keep their text exactly.
#pragma once

#include "ostrel/core/app_error.hpp"
#include "ostrel/db/driver.hpp"

namespace ostrel::db {

namespace postgres {
// Database error "database error: " + the driver error's display text when the text holds
// no connection string secret; else "database error: encountered unexpected or invalid
// data: " + the redacted text. Serves PostgreSQL and MySQL errors.
core::AppError sanitize_pg_error(const DriverError& error);
// A Database error's text redacted the same way; any other error unchanged.
core::AppError sanitize_pg_app_error(core::AppError error);
}  // namespace postgres

namespace mysql {
core::AppError sanitize_mysql_app_error(core::AppError error);
}  // namespace mysql

namespace pools {
// The "database_server_detection_degraded" events of a failed or timed-out version probe;
// the driver text is "postgres" or "mysql". Only the sanitised error's code is logged.
void record_version_probe_failure(std::string_view driver, const DriverError& error);
void record_version_probe_timeout(std::string_view driver);
}  // namespace pools

}  // namespace ostrel::db
