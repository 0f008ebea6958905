// The connection test: open a pool of the connection's driver, report what the server is,
// close it again.
#include <chrono>

#include "ostrel/core/text.hpp"

#include "core_names.hpp"
#include "ostrel/db/connection_config.hpp"
#include "ostrel/db/database_service.hpp"
#include "ostrel/diag/diag.hpp"

namespace ostrel::db {

using core::models::DatabaseTestResult;

namespace {

// Where a password would go: driver, host (blank means the loopback address), port (absent
// means the driver's) and user, each trimmed.
struct Endpoint {
  std::string driver;
  std::string host;
  std::uint16_t port = 0;
  std::string user;
  // Compares all members, so a member added to the struct automatically becomes part of the stored
  // password check in test_connection_input.
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

Endpoint endpoint_of(const DatabaseConnection& c) {
  auto trimmed = [](const std::optional<std::string>& v) {
    return v ? std::string(core::text::trim(*v)) : std::string();
  };
  Endpoint e{c.driver, trimmed(c.host), c.port.value_or(c.driver == "postgres" ? 5432 : 3306), trimmed(c.username)};
  if (e.host.empty()) e.host = "127.0.0.1";
  return e;
}

}  // namespace

// Writes a started event and then either a completed or a failed one, with the elapsed time. A
// failed connection is returned as an error, not as a result with ok set to false.
Result<DatabaseTestResult> DatabaseService::test_connection_inner(DatabaseConnection connection,
                                                                  std::optional<std::string> password,
                                                                  const core::CancelToken& cancel) const {
  const auto started = std::chrono::steady_clock::now();
  // The driver is the only connection detail placed in the log fields; host, user and password
  // stay out of them.
  core::json::Value fields = core::json::Value::object();
  fields.insert("driver", connection.driver);
  diag::log_operation_event("database_connect_started", "database", "test_connection", "started", std::nullopt,
                            std::nullopt, fields);

  // Wrapped in a lambda so that each early return still reaches the logging below. The pool is
  // local to it and is destroyed before the elapsed time is taken, so the result must own what it
  // reports.
  auto outcome = [&]() -> Result<DatabaseTestResult> {
    // Starts out as the unsupported driver error, which remains if none of the branches replaces
    // it.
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
    // Logs the kind of the error and leaves its message to the returned result.
    diag::log_operation_event("database_connect_failed", "database", "test_connection", "error", elapsed,
                              diag::app_error_kind(outcome.error()), fields);
  }
  return outcome;
}

Result<DatabaseTestResult> DatabaseService::test_connection(std::string_view workspace_id,
                                                            std::string_view connection_id,
                                                            const core::CancelToken& cancel) const {
  DatabaseConnection connection;
  OSTREL_TRY_ASSIGN(connection, get_connection(workspace_id, connection_id));
  // No typed password is passed, so the pool functions have only the saved connection to go by.
  return test_connection_inner(std::move(connection), std::nullopt, cancel);
}

// Tests settings that may not be saved yet. They pass through input_to_storage as in a save, so
// unsupported drivers and ssl modes fail before a connection is tried. The name is only trimmed,
// and nothing is written.
Result<DatabaseTestResult> DatabaseService::test_connection_input(const DatabaseConnectionInput& input,
                                                                  std::optional<std::string> password,
                                                                  const core::CancelToken& cancel) const {
  OSTREL_TRY(connection_config::validate_workspace_id(input.workspace_id));
  DatabaseConnectionStorageInput normalized;
  OSTREL_TRY_ASSIGN(normalized, connection_config::input_to_storage(input));
  DatabaseConnection connection;
  connection.id = input.id.value_or("");
  connection.workspace_id = input.workspace_id;
  connection.name = std::string(core::text::trim(input.name));
  // Needs its own line because the field has a different name on the two types.
  connection.database = std::move(normalized.database_name);
  // The three copies each take a separate part of normalized: its config, its endpoint and what is
  // left. The casts choose which copy is meant.
  connection_config::copy_fields(std::move(normalized.config), connection);
  connection_config::copy_fields(static_cast<DatabaseEndpoint&&>(normalized), connection);
  connection_config::copy_fields(std::move(normalized), connection);
  connection.credential_ref = connection_config::empty_to_none(input.credential_ref);
  connection.sync_status = "new";
  // An empty password counts as not typed, so it cannot skip the check below. Spaces are kept as a
  // real password.
  if (password && password->empty()) password.reset();
  // A stored password goes only where it was saved for: to the saved connection's own
  // driver, host, port and user. Any other endpoint needs the password typed again.
  if (!password && connection.credential_ref && connection.driver != "sqlite") {
    // Built once because several exits share it: no id, a saved connection that is gone, and
    // settings that do not match.
    const core::AppError retype = core::AppError::validation(
        "the stored password is used only with the saved connection's host, port and user; enter the password "
        "to test these settings");
    if (connection.id.empty()) return core::fail(retype);
    auto saved = get_connection(input.workspace_id, connection.id);
    if (!saved) {
      // A missing saved connection leads to the request to retype; other read errors are passed on
      // as they are.
      if (saved.error().code() == "NOT_FOUND") return core::fail(retype);
      return core::fail(std::move(saved.error()));
    }
    // Both the reference and the endpoint must match. If the saved postgres port is absent and the
    // input says 5432, the stored password may be used; with 5433 it must be typed again.
    const bool same_ref = saved->credential_ref &&
                          core::text::trim(*saved->credential_ref) == core::text::trim(*connection.credential_ref);
    if (!same_ref || endpoint_of(*saved) != endpoint_of(connection)) return core::fail(retype);
  }
  return test_connection_inner(std::move(connection), std::move(password), cancel);
}

}  // namespace ostrel::db
