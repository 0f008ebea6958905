// SSH connection rules: identifier and PTY-size checks (`validation`), the normalisation of
// a connection save, the stored row and its conversion, readiness for a session and the
// scrubbing of transport error texts (`storage`).
//
// Blank means empty after trimming Unicode white space. Identifier checks only test; the
// caller goes on with the identifier text unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/models/ssh.hpp"
#include "ostrel/core/record.hpp"

namespace ostrel::core::sqlite {
class Row;
}

namespace ostrel::ssh {

using core::Result;
using core::Status;

namespace validation {

// Validation "workspace id cannot be empty" / "ssh connection id cannot be empty" /
// "ssh session id cannot be empty" for a blank id.
Status validate_workspace_id(std::string_view id);
Status validate_connection_id(std::string_view id);
Status validate_session_id(std::string_view id);
// 20 <= cols <= 300 and 8 <= rows <= 100, else Validation
// "ssh pty size must be between 20x8 and 300x100".
Status validate_pty_size(std::uint16_t cols, std::uint16_t rows);
// None stays none, blank becomes none, other text its trimmed copy.
std::optional<std::string> empty_to_none(const std::optional<std::string>& value);

}  // namespace validation

namespace storage {

// The normalised values of a connection save.
struct SshConnectionStorageInput {
#define OSTREL_ENTITY_MEMBERS storage
#include "ostrel/core/entities/ssh_connection.def"

  friend bool operator==(const SshConnectionStorageInput&, const SshConnectionStorageInput&) = default;
};

// One row of the connection select (connections joined with ssh_connections).
struct StoredSshConnection {
#define OSTREL_ENTITY_MEMBERS row
#include "ostrel/core/entities/ssh_connection.def"

  // Reads the columns by name; a missing column or a value of another type is Database.
  static Result<StoredSshConnection> from_row(const core::sqlite::Row& row);
};
#define OSTREL_ENTITY_DESCRIPTION row, StoredSshConnection, "StoredSshConnection", core::record::Forms::Row
#include "ostrel/core/entities/ssh_connection.def"

// copy_fields(from, to): the fields two views share (one line of ssh_connection.def each).
#define OSTREL_ENTITY_COPY row, StoredSshConnection, reply, core::models::SshConnection, copy_fields
#include "ostrel/core/entities/ssh_connection.def"
#define OSTREL_ENTITY_COPY storage, SshConnectionStorageInput, reply, core::models::SshConnection, copy_fields
#include "ostrel/core/entities/ssh_connection.def"
#define OSTREL_ENTITY_COPY storage, SshConnectionStorageInput, config, core::models::SshConnectionConfig, copy_fields
#include "ostrel/core/entities/ssh_connection.def"
#define OSTREL_ENTITY_COPY config, core::models::SshConnectionConfig, reply, core::models::SshConnection, copy_fields
#include "ostrel/core/entities/ssh_connection.def"

// Trimmed name: Validation "ssh connection name cannot be empty" or "ssh connection name
// must be 80 characters or fewer" (Unicode scalar values).
Result<std::string> normalize_name(std::string_view name);
// Trimmed value: Validation "{label} cannot be empty" or "{label} cannot contain control
// characters" (U+0000..U+001F, U+007F..U+009F left after the trim).
Result<std::string> normalize_required(std::string_view value, std::string_view label);
// Host ("ssh host"), user name ("ssh username"), kind (trimmed, ASCII-lower-cased; else
// "unsupported ssh auth kind: {kind as typed}"), port (absent: 22; 0: "ssh port cannot be
// 0"), key path (empty_to_none; kept for every kind), then "private-key ssh auth requires a
// key path". Name, workspace, secret and reference are not looked at; any other member the
// input and the storage share (one line of ssh_connection.def) is taken as typed.
Result<SshConnectionStorageInput> input_to_storage(const core::models::SshConnectionInput& input);
// Config "invalid ssh_connections.config_json for connection {id}: {error}".
Result<core::models::SshConnectionConfig> parse_ssh_config(std::string_view connection_id,
                                                           std::string_view config_json);
// Compact text, "{}" without a key path.
Result<std::string> ssh_config_to_json(const core::models::SshConnectionConfig& config);
// Config "ssh connection port out of range: {port}" outside 1..65535.
Result<std::uint16_t> decode_ssh_port(std::int64_t port);
Result<core::models::SshConnection> stored_to_ssh_connection(const StoredSshConnection& stored);
// Validation "private-key ssh session requires a key path" / "password ssh session
// requires a stored password"; kind "none" always passes.
Status validate_connection_ready_for_session(const core::models::SshConnection& connection);
// "ssh transport error" when the ASCII-lower-cased text names a password, a passphrase or a
// private key; otherwise the text unchanged.
std::string sanitize_ssh_error(std::string_view client_error);

}  // namespace storage
}  // namespace ostrel::ssh
