/*
 * Redacts connection strings in database errors before they are passed on, and logs failed server
 * version probes as degraded detection. PostgreSQL and MySQL errors go through the same redaction,
 * and the probe log uses it too.
 */
#include "ostrel/db/errors.hpp"

#include "ostrel/core/redaction.hpp"
#include "ostrel/diag/diag.hpp"

namespace ostrel::db {

namespace {
constexpr std::string_view kProtocolPrefix = "encountered unexpected or invalid data: ";

core::AppError sanitized_text(std::string text, core::AppError original) {
  std::string redacted = core::redaction::redact_connection_string(text);
  // Unchanged text means there was nothing to redact, so the original error goes back with its own
  // kind. Otherwise a new database error carries the redacted text behind the prefix.
  if (redacted == text) return original;
  return core::AppError::database(std::string(kProtocolPrefix) + redacted);
}
}  // namespace

namespace postgres {

core::AppError sanitize_pg_error(const DriverError& error) {
  std::string text = error.display();
  return sanitized_text(text, to_app_error(error));
}

core::AppError sanitize_pg_app_error(core::AppError error) {
  // Errors of other kinds pass through with their text unexamined.
  if (error.kind() != core::ErrorKind::Database) return error;
  // The text is copied out first because the error itself is moved into the next call.
  std::string text = error.text();
  return sanitized_text(std::move(text), std::move(error));
}

}  // namespace postgres

namespace mysql {
core::AppError sanitize_mysql_app_error(core::AppError error) {
  return postgres::sanitize_pg_app_error(std::move(error));
}
}  // namespace mysql

namespace pools {

void record_version_probe_failure(std::string_view driver, const DriverError& error) {
  const core::AppError sanitized = postgres::sanitize_pg_error(error);
  core::json::Value fields = core::json::Value::object();
  fields.insert("driver", std::string(driver));
  // Only the kind of the sanitized error is logged, not its text.
  diag::log_operation_event("database_server_detection_degraded", "database", "detect_server_version", "degraded",
                            std::nullopt, diag::app_error_kind(sanitized), fields);
}

void record_version_probe_timeout(std::string_view driver) {
  core::json::Value fields = core::json::Value::object();
  fields.insert("driver", std::string(driver));
  fields.insert("reason", "timeout");
  diag::log_operation_event("database_server_detection_degraded", "database", "detect_server_version", "degraded",
                            std::nullopt, std::string_view("timeout"), fields);
}

}  // namespace pools
}  // namespace ostrel::db
