#include "ostrel/ssh/connection_rules.hpp"

#include <fmt/format.h>

#include "engine_names.hpp"
#include "ostrel/core/line_text.hpp"
#include "ostrel/core/record_row.hpp"
#include "ostrel/core/sqlite.hpp"
#include "ostrel/core/text.hpp"

namespace ostrel::ssh {

namespace validation {
namespace {

Status require_not_blank(std::string_view id, const char* message) {
  if (core::text::is_blank(id)) return fail(AppError::validation(message));
  return {};
}

}  // namespace

Status validate_workspace_id(std::string_view id) { return require_not_blank(id, "workspace id cannot be empty"); }
Status validate_connection_id(std::string_view id) {
  return require_not_blank(id, "ssh connection id cannot be empty");
}
Status validate_session_id(std::string_view id) { return require_not_blank(id, "ssh session id cannot be empty"); }

Status validate_pty_size(std::uint16_t cols, std::uint16_t rows) {
  if (cols < 20 || cols > 300 || rows < 8 || rows > 100) {
    return fail(AppError::validation("ssh pty size must be between 20x8 and 300x100"));
  }
  return {};
}

std::optional<std::string> empty_to_none(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  auto trimmed = core::text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace validation

namespace storage {
namespace {

// The members a save takes as typed (one line of ssh_connection.def in the input and the
// storage); those with a rule of their own are set again by input_to_storage.
#define OSTREL_ENTITY_COPY input, core::models::SshConnectionInput, storage, SshConnectionStorageInput, copy_fields
#include "ostrel/core/entities/ssh_connection.def"

}  // namespace

Result<StoredSshConnection> StoredSshConnection::from_row(const core::sqlite::Row& row) {
  return core::record::read_row<StoredSshConnection>(row);
}

Result<std::string> normalize_name(std::string_view name) {
  auto trimmed = core::text::trim(name);
  if (trimmed.empty()) return fail(AppError::validation("ssh connection name cannot be empty"));
  if (core::text::char_count(trimmed) > 80) {
    return fail(AppError::validation("ssh connection name must be 80 characters or fewer"));
  }
  OSTREL_TRY(core::text::single_line(trimmed, "ssh connection name"));
  return std::string(trimmed);
}

Result<std::string> normalize_required(std::string_view value, std::string_view label) {
  auto trimmed = core::text::trim(value);
  if (trimmed.empty()) return fail(AppError::validation(fmt::format("{} cannot be empty", label)));
  OSTREL_TRY(core::text::single_line(trimmed, label));
  return std::string(trimmed);
}

Result<SshConnectionStorageInput> input_to_storage(const core::models::SshConnectionInput& input) {
  SshConnectionStorageInput out;
  copy_fields(input, out);
  OSTREL_TRY_ASSIGN(out.host, normalize_required(input.host, "ssh host"));
  OSTREL_TRY_ASSIGN(out.username, normalize_required(input.username, "ssh username"));
  out.auth_method = core::text::ascii_lower(core::text::trim(input.auth_kind));
  if (out.auth_method != "none" && out.auth_method != "private-key" && out.auth_method != "password") {
    return fail(AppError::validation(fmt::format("unsupported ssh auth kind: {}", input.auth_kind)));
  }
  if (input.port && *input.port == 0) return fail(AppError::validation("ssh port cannot be 0"));
  out.port = input.port.value_or(22);
  out.key_path = validation::empty_to_none(input.key_path);
  if (out.auth_method == "private-key" && !out.key_path) {
    return fail(AppError::validation("private-key ssh auth requires a key path"));
  }
  return out;
}

Result<core::models::SshConnectionConfig> parse_ssh_config(std::string_view connection_id,
                                                           std::string_view config_json) {
  auto config = core::models::ssh_connection_config_from_text(config_json);
  if (!config) {
    return fail(AppError::config(fmt::format("invalid ssh_connections.config_json for connection {}: {}", connection_id,
                                             config.error().message)));
  }
  return std::move(*config);
}

Result<std::string> ssh_config_to_json(const core::models::SshConnectionConfig& config) {
  return core::models::to_config_text(config);
}

Result<std::uint16_t> decode_ssh_port(std::int64_t port) {
  if (port < 1 || port > 65535)
    return fail(AppError::config(fmt::format("ssh connection port out of range: {}", port)));
  return static_cast<std::uint16_t>(port);
}

Result<core::models::SshConnection> stored_to_ssh_connection(const StoredSshConnection& stored) {
  OSTREL_TRY_ASSIGN(auto config, parse_ssh_config(stored.id, stored.config_json));
  OSTREL_TRY_ASSIGN(std::uint16_t port, decode_ssh_port(stored.port));
  core::models::SshConnection out{.port = port, .auth_kind = stored.auth_method};
  copy_fields(stored, out);
  copy_fields(std::move(config), out);
  return out;
}

Status validate_connection_ready_for_session(const core::models::SshConnection& connection) {
  if (connection.auth_kind == "private-key" && !connection.key_path) {
    return fail(AppError::validation("private-key ssh session requires a key path"));
  }
  if (connection.auth_kind == "password" && !connection.credential_ref) {
    return fail(AppError::validation("password ssh session requires a stored password"));
  }
  return {};
}

std::string sanitize_ssh_error(std::string_view client_error) {
  const std::string lower = core::text::ascii_lower(client_error);
  for (std::string_view word : {"password", "passphrase", "private key"}) {
    if (lower.find(word) != std::string::npos) return "ssh transport error";
  }
  return std::string(client_error);
}

}  // namespace storage
}  // namespace ostrel::ssh
