/*
 * Turns connection settings as typed into the form that is stored, and checks the values that
 * saves and external changes depend on. The path runs through input_to_storage: fields are copied
 * as typed, then the driver decides which of them are trimmed, checked or left out. The other
 * functions each apply one rule, so a local save, an external change and a connection test can use
 * the same ones. No state is kept, and a rejected value comes back as a failed Status or Result.
 */
#include "ostrel/db/connection_config.hpp"
#include "ostrel/core/line_text.hpp"

#include <array>

#include "core_names.hpp"
#include "ostrel/core/text.hpp"

namespace ostrel::db::connection_config {
namespace {

// The members a save takes as typed (one line of database_connection.def in the input and the
// storage, or the endpoint); those with a rule of their own are set again by input_to_storage.
#define OSTREL_ENTITY_COPY input, DatabaseConnectionInput, storage, DatabaseConnectionStorageInput, copy_fields
#include "ostrel/core/entities/database_connection.def"
#define OSTREL_ENTITY_COPY input, DatabaseConnectionInput, endpoint, DatabaseEndpoint, copy_endpoint_fields
#include "ostrel/core/entities/database_connection.def"

}  // namespace

core::Status validate_workspace_id(std::string_view workspace_id) {
  if (core::text::is_blank(workspace_id)) return fail(AppError::validation("workspace id cannot be empty"));
  return {};
}

core::Status validate_connection_id(std::string_view connection_id) {
  if (core::text::is_blank(connection_id)) return fail(AppError::validation("database connection id cannot be empty"));
  return {};
}

// Absent and blank text end up the same: "  db " gives "db" and "   " gives no value. The result
// is a new string because trimmed only points into the parameter, which ends with the call.
std::optional<std::string> empty_to_none(std::optional<std::string> value) {
  if (!value) return std::nullopt;
  std::string_view trimmed = core::text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

core::Result<std::string> normalize_name(std::string_view name) {
  std::string_view trimmed = core::text::trim(name);
  if (trimmed.empty()) return fail(AppError::validation("database connection name cannot be empty"));
  // Counted after trimming, so 80 characters with spaces around them pass and 81 fail.
  if (core::text::char_count(trimmed) > 80) {
    return fail(AppError::validation("database connection name must be 80 characters or fewer"));
  }
  OSTREL_TRY(core::text::single_line(trimmed, "database connection name"));
  return std::string(trimmed);
}

// An absent or blank mode succeeds with no value, so failure here means a mode outside the list. "
// Require " is stored as "require".
core::Result<std::optional<std::string>> normalize_ssl_mode(std::optional<std::string> mode) {
  auto trimmed = empty_to_none(std::move(mode));
  if (!trimmed) return std::optional<std::string>();
  std::string lowered = core::text::ascii_lower(*trimmed);
  constexpr std::array<std::string_view, 5> modes = {"disable", "prefer", "require", "verify-ca", "verify-full"};
  for (auto m : modes) {
    if (lowered == m) return std::optional<std::string>(std::move(lowered));
  }
  return fail(AppError::validation("unsupported database ssl mode: " + *trimmed));
}

// Does not check the name or the credential reference; save_connection_on does that itself.
core::Result<DatabaseConnectionStorageInput> input_to_storage(const DatabaseConnectionInput& input) {
  DatabaseConnectionStorageInput out;
  copy_fields(input, out);
  std::string driver = core::text::ascii_lower(core::text::trim(input.driver));
  if (driver == "postgres" || driver == "mysql") {
    // Has to come before the assignments below, which replace the raw host, database, user and ssl
    // mode with their cleaned forms.
    copy_endpoint_fields(input, out);
    out.driver = std::move(driver);
    out.host = empty_to_none(input.host);
    out.database_name = empty_to_none(input.database);
    out.username = empty_to_none(input.username);
    OSTREL_TRY_ASSIGN(out.ssl_mode, normalize_ssl_mode(input.ssl_mode));
    return out;
  }
  if (driver == "sqlite") {
    // A file has no endpoint besides its driver.
    out.driver = std::move(driver);
    auto path = empty_to_none(input.sqlite_path);
    if (!path) return fail(AppError::validation("SQLite path is required"));
    out.config.sqlite_path = std::move(path);
    return out;
  }
  return fail(AppError::validation("unsupported database driver: " + input.driver));
}

// The range check must precede the cast: 65537 would otherwise wrap to port 1. An absent port is
// passed on as absent.
core::Result<std::optional<std::uint16_t>> decode_port(std::optional<std::int64_t> port, std::string_view label) {
  if (!port) return std::optional<std::uint16_t>();
  if (*port < 1 || *port > 65535) {
    return fail(AppError::config(std::string(label) + " out of range: " + std::to_string(*port)));
  }
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(*port));
}

// The connection id serves only to name the row in the error.
core::Result<DatabaseConnectionConfig> parse_database_config(std::string_view connection_id,
                                                             std::string_view config_json) {
  auto config = core::models::database_connection_config_from_text(config_json);
  if (!config) {
    return fail(AppError::config("invalid database_connections.config_json for connection " +
                                 std::string(connection_id) + ": " + config.error().message));
  }
  return std::move(*config);
}

core::Result<std::string> database_config_to_json(const DatabaseConnectionConfig& config) {
  return core::models::to_config_text(config);
}

// No reference is valid. Otherwise the text must have four non-empty parts, the second being the
// workspace id. Only the first three colons split, so "a:ws1:b:c:d" gives "a", "ws1", "b" and
// "c:d", while "a:ws1:b" fails for lack of a third colon.
core::Status validate_credential_ref_for_workspace(const std::optional<std::string>& credential_ref,
                                                   std::string_view workspace_id) {
  if (!credential_ref) return {};
  std::string_view ref = *credential_ref;
  std::array<std::string_view, 4> parts;
  for (std::size_t i = 0; i < 3; ++i) {
    auto colon = ref.find(':');
    if (colon == std::string_view::npos) return fail(AppError::validation("credential reference is invalid"));
    parts[i] = ref.substr(0, colon);
    ref.remove_prefix(colon + 1);
  }
  parts[3] = ref;
  for (auto part : parts) {
    if (part.empty()) return fail(AppError::validation("credential reference is invalid"));
  }
  // An exact comparison: the workspace id is not trimmed here or in validate_workspace_id.
  if (parts[1] != workspace_id) {
    return fail(AppError::validation("credential reference does not belong to the workspace"));
  }
  return {};
}

}  // namespace ostrel::db::connection_config
