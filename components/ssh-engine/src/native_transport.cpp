// Turning a stored connection into an authenticated SSH connection with a PTY shell.
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ostrel/ssh/connection_rules.hpp"
#include "ostrel/ssh/host_key.hpp"
#include "ostrel/ssh/ssh_service.hpp"

namespace ostrel::ssh {

using core::AppError;
using core::ErrorKind;
using core::fail;
using core::models::SshConnection;

namespace {

// Wipes a secret held in a std::string when it goes out of scope.
struct WipedString {
  std::string value;
  ~WipedString() { std::fill(value.begin(), value.end(), '\0'); }
};

Result<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(AppError::config(fmt::format("failed to read ssh private key file: {}", std::strerror(errno))));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) {
    return fail(AppError::config(fmt::format("failed to read ssh private key file: {}", std::strerror(errno))));
  }
  return std::move(out).str();
}

}  // namespace

Status SshService::authenticate_native(SshClient& client, const SshConnection& connection,
                                       std::optional<std::string_view> password) const {
  using Outcome = SshClient::AuthOutcome;
  const auto& user = connection.username;
  if (connection.auth_kind == "none") {
    switch (client.auth_none(user)) {
      case Outcome::Accepted:
        return {};
      case Outcome::Refused:
        return fail(AppError::config("ssh authentication failed: server rejected unauthenticated access"));
      case Outcome::Failed:
        return fail(AppError::config("ssh authentication failed"));
    }
  }
  if (connection.auth_kind == "password") {
    WipedString secret;
    if (password) {
      secret.value = std::string(*password);
    } else {
      if (!connection.credential_ref) {
        return fail(AppError::validation("password auth requires a credential reference"));
      }
      auto stored = secret_store_.read_secret(connection.workspace_id, *connection.credential_ref);
      if (!stored) {
        return fail(AppError::config(
            fmt::format("failed to read ssh credential from secret store (create the credential before "
                        "connecting): {}",
                        stored.error().message())));
      }
      secret.value = std::move(*stored);
    }
    switch (client.auth_password(user, secret.value)) {
      case Outcome::Accepted:
        return {};
      case Outcome::Refused:
        return fail(AppError::config("ssh authentication failed: invalid credentials"));
      case Outcome::Failed:
        return fail(AppError::config("ssh authentication failed"));
    }
  }
  if (connection.auth_kind == "private-key") {
    if (!connection.key_path) return fail(AppError::validation("private-key auth requires a key path"));
    const std::string& path = *connection.key_path;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
      return fail(AppError::config(fmt::format("ssh private key file not found: {}", path)));
    }
    auto key = load_private_key_file(path);
    if (!key) {
      const auto unreadable = [&] {
        return fail(AppError::config(
            fmt::format("failed to read ssh private key: {}. If the key is encrypted, save its passphrase as a "
                        "credential.",
                        key.error().text())));
      };
      if (!connection.credential_ref) return unreadable();
      auto passphrase = secret_store_.read_secret(connection.workspace_id, *connection.credential_ref);
      if (!passphrase) return unreadable();
      WipedString pass{std::move(*passphrase)};
      WipedString text;
      OSTREL_TRY_ASSIGN(text.value, read_file(path));
      auto decoded = decode_private_key(text.value, pass.value);
      if (!decoded) {
        return fail(AppError::config(
            fmt::format("failed to decrypt ssh private key (passphrase may be incorrect or format unsupported): {}",
                        decoded.error().text())));
      }
      key = std::move(decoded);
    }
    switch (client.auth_public_key(user, *key)) {
      case Outcome::Accepted:
        return {};
      case Outcome::Refused:
        return fail(AppError::config("ssh public key authentication failed: key rejected by server"));
      case Outcome::Failed:
        return fail(AppError::config("ssh public key authentication failed"));
    }
  }
  return fail(AppError::validation(fmt::format("unsupported ssh auth kind: {}", connection.auth_kind)));
}

Result<NativeSshHandle> SshService::open_native_transport(const SshConnection& connection,
                                                          std::optional<std::string_view> password, std::uint16_t cols,
                                                          std::uint16_t rows) const {
  SshClientHandler handler{connection.workspace_id, connection.host, db_, connection.port};
  const auto deadline = std::chrono::steady_clock::now() + SshClientConfig::kConnectTimeout;
  auto client =
      SshClient::connect(connection.host, connection.port, deadline,
                         [handler](std::span<const std::uint8_t> blob) { return handler.check_server_key(blob); });
  if (!client) {
    if (client.error().kind() == ErrorKind::Timeout) {
      return fail(AppError::config(
          fmt::format("ssh connection to {}:{} timed out after 15s", connection.host, connection.port)));
    }
    return fail(AppError::config(fmt::format("ssh connection to {}:{} failed: {}", connection.host, connection.port,
                                             storage::sanitize_ssh_error(client.error().text()))));
  }
  // On any later failure the client is dropped here, which ends the connection.
  OSTREL_TRY(authenticate_native(**client, connection, password));
  auto channel = (*client)->open_session_channel();
  if (!channel) return fail(AppError::config(fmt::format("failed to open ssh channel: {}", channel.error().text())));
  if (auto pty = (*channel)->request_pty("xterm-256color", cols, rows); !pty) {
    return fail(AppError::config(fmt::format("failed to request ssh pty: {}", pty.error().text())));
  }
  if (auto shell = (*channel)->request_shell(); !shell) {
    return fail(AppError::config(fmt::format("failed to start ssh shell: {}", shell.error().text())));
  }
  return NativeSshHandle{*client, *channel, *channel};
}

}  // namespace ostrel::ssh
