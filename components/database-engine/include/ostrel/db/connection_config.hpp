// The rules every saved database connection passes on its way into the local store and
// back: id checks, normalised names, ssl modes and drivers, the stored settings text and
// the stored port. Pure functions: no database, keychain or log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/models/database.hpp"

namespace ostrel::db {

// The endpoint of one connection after its driver's rules, as it is stored.
struct DatabaseEndpoint {
#define OSTREL_ENTITY_MEMBERS endpoint
#include "ostrel/core/entities/database_connection.def"

  friend bool operator==(const DatabaseEndpoint&, const DatabaseEndpoint&) = default;
};

// The normalised values of one connection, as they are stored.
struct DatabaseConnectionStorageInput : DatabaseEndpoint {
#define OSTREL_ENTITY_MEMBERS storage
#include "ostrel/core/entities/database_connection.def"

  friend bool operator==(const DatabaseConnectionStorageInput&, const DatabaseConnectionStorageInput&) = default;
};

namespace connection_config {

// Validation "workspace id cannot be empty" / "database connection id cannot be empty"
// when the id is blank.
core::Status validate_workspace_id(std::string_view workspace_id);
core::Status validate_connection_id(std::string_view connection_id);

// The trimmed text, or nullopt when absent or blank.
std::optional<std::string> empty_to_none(std::optional<std::string> value);

// The trimmed name: not blank, at most 80 characters.
core::Result<std::string> normalize_name(std::string_view name);

// One of "disable", "prefer", "require", "verify-ca", "verify-full" (trimmed, ASCII case
// ignored), nullopt for a blank or absent mode; else Validation
// "unsupported database ssl mode: " + the trimmed text.
core::Result<std::optional<std::string>> normalize_ssl_mode(std::optional<std::string> mode);

// The stored values of a connection input (see DatabaseConnectionStorageInput): the driver's
// rules, and as typed any other member the input shares with the storage (one line of
// database_connection.def) or, for a server, with the endpoint.
core::Result<DatabaseConnectionStorageInput> input_to_storage(const core::models::DatabaseConnectionInput& input);

// A stored port: 1..65535 or absent; else Config "{label} out of range: {value}".
core::Result<std::optional<std::uint16_t>> decode_port(std::optional<std::int64_t> port, std::string_view label);

// copy_fields(from, to): the fields two views share (one line of database_connection.def
// each). The record names the database `database`, the stored values `database_name`.
#define OSTREL_ENTITY_COPY endpoint, DatabaseEndpoint, reply, core::models::DatabaseConnection, copy_fields
#include "ostrel/core/entities/database_connection.def"
#define OSTREL_ENTITY_COPY storage, DatabaseConnectionStorageInput, reply, core::models::DatabaseConnection, copy_fields
#include "ostrel/core/entities/database_connection.def"
#define OSTREL_ENTITY_COPY \
  config, core::models::DatabaseConnectionConfig, reply, core::models::DatabaseConnection, copy_fields
#include "ostrel/core/entities/database_connection.def"

// Reads the settings text; Config "invalid database_connections.config_json for connection
// {id}: {reason}" on failure.
core::Result<core::models::DatabaseConnectionConfig> parse_database_config(std::string_view connection_id,
                                                                           std::string_view config_json);
core::Result<std::string> database_config_to_json(const core::models::DatabaseConnectionConfig& config);

// An absent reference passes; otherwise four colon-separated non-empty parts whose second
// is the workspace id exactly.
core::Status validate_credential_ref_for_workspace(const std::optional<std::string>& credential_ref,
                                                   std::string_view workspace_id);

}  // namespace connection_config
}  // namespace ostrel::db
