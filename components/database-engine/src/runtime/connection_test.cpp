// The connection test: open a pool of the connection's driver, report what the server is,
// close it again.
#include <chrono>

#include "ostrel/db/database_service.hpp"
#include "ostrel/diag/diag.hpp"

namespace ostrel::db {

Result<DatabaseTestResult> DatabaseService::test_connection_inner(DatabaseConnection connection,
                                                                  std::optional<std::string> password,
                                                                  const core::CancelToken& cancel) const {
  const auto started = std::chrono::steady_clock::now();
  core::json::Value fields = core::json::Value::object();
  fields.insert("driver", connection.driver);
  diag::log_operation_event("database_connect_started", "database", "test_connection", "started", std::nullopt,
                            std::nullopt, fields);

  auto outcome = [&]() -> Result<DatabaseTestResult> {
    Result<RuntimePool> pool =
        core::fail(core::AppError::unsupported("database driver is not supported: " + connection.driver));
    if (connection.driver == "sqlite") {
      pool = sqlite::sqlite_pool(connection, cancel);
    } else if (connection.driver == "postgres") {
      pool = postgres_pool_with_secret(connection, std::move(password), cancel);
    } else if (connection.driver == "mysql") {
      pool = mysql_pool_with_secret(connection, std::move(password), cancel);
    }
    if (!pool) return core::fail(std::move(pool.error()));
    DatabaseTestResult result;
    result.ok = true;
    const std::string label(flavor_display_name(pool->profile.flavor));
    result.message = label + " connection OK";
    result.server_version = pool->profile.server_version;
    result.protocol = connection.driver;
    result.detected_server = label;
    return result;
  }();

  const auto elapsed = diag::elapsed_ms(started, std::chrono::steady_clock::now());
  if (outcome) {
    diag::log_operation_event("database_connect_completed", "database", "test_connection", "ok", elapsed, std::nullopt,
                              fields);
  } else {
    diag::log_operation_event("database_connect_failed", "database", "test_connection", "error", elapsed,
                              diag::app_error_kind(outcome.error()), fields);
  }
  return outcome;
}

}  // namespace ostrel::db
