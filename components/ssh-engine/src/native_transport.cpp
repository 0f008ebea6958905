// Turning a stored connection into an authenticated SSH connection with a PTY shell.
#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "engine_names.hpp"
#include "ostrel/core/regular_file.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/ssh/connection_rules.hpp"
#include "ostrel/ssh/host_key.hpp"
#include "ostrel/ssh/ssh_service.hpp"

namespace ostrel::ssh {

namespace {

// Wipes a secret held in a std::string when it goes out of scope.
struct WipedString {
  std::string value;
  ~WipedString() { std::fill(value.begin(), value.end(), '\0'); }
};

// An authentication attempt's answer: accepted, refused by the server, or failed on the way.
Status auth_answer(SshClient::AuthOutcome outcome, const char* refused, const char* failed) {
  if (outcome == SshClient::AuthOutcome::Accepted) return {};
  return fail(AppError::config(outcome == SshClient::AuthOutcome::Refused ? refused : failed));
}

// A key file is a few KiB; one of more than this is not a key.
constexpr std::size_t kMaxKeyFileBytes = 1 << 20;

// The key file's text: what is not a regular file (a FIFO at the key's path) is refused, not
// waited on.
Result<std::string> read_file(const std::string& path) {
  auto text = core::regular_file::read_up_to(path, kMaxKeyFileBytes);
  if (!text) return fail(AppError::config(fmt::format("failed to read ssh private key file: {}", text.error().text)));
  if (text->size() > kMaxKeyFileBytes) {
    return fail(AppError::config("failed to read ssh private key file: it is larger than 1 MiB"));
  }
  return std::move(*text);
}

}  // namespace

namespace native_transport {

namespace {

// Where an incomplete UTF-8 character starts at the end of `bytes` (bytes.size() when the
// text ends on a character boundary or on an ill-formed sequence).
std::size_t incomplete_tail_start(std::string_view bytes) {
  const std::size_t n = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto b = static_cast<unsigned char>(bytes[n - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t length = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
    }
    return length > back ? n - back : n;
  }
  return n;
}

}  // namespace

std::optional<std::string_view> TerminalTextDecoder::decode(const ChannelMessage& message) {
  if (message.kind != ChannelMessage::Kind::Data && message.kind != ChannelMessage::Kind::ExtendedData) {
    return std::nullopt;
  }
  std::string& held = held_[message.kind == ChannelMessage::Kind::Data ? 0 : 1];
  std::string_view whole = message.data;
  if (!held.empty()) {
    held.append(message.data);
    joined_ = std::exchange(held, std::string());
    whole = joined_;
  }
  const std::size_t cut = incomplete_tail_start(whole);
  held.assign(whole.substr(cut));
  const std::string_view text = whole.substr(0, cut);
  // Well-formed text (nearly all of it) is handed on as it is.
  if (core::text::is_valid_utf8(text)) return text;
  mended_ = core::text::to_utf8_lossy(text);
  return std::string_view(mended_);
}

std::string TerminalTextDecoder::finish() {
  std::string out;
  for (auto& held : held_) {
    out += core::text::to_utf8_lossy(held);
    held.clear();
  }
  return out;
}

}  // namespace native_transport

Status SshService::authenticate_native(SshClient& client, const SshConnection& connection,
                                       std::optional<std::string_view> password) const {
  const auto& user = connection.username;
  if (connection.auth_kind == "none") {
    return auth_answer(client.auth_none(user), "ssh authentication failed: server rejected unauthenticated access",
                       "ssh authentication failed");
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
    return auth_answer(client.auth_password(user, secret.value), "ssh authentication failed: invalid credentials",
                       "ssh authentication failed");
  }
  if (connection.auth_kind == "private-key") {
    if (!connection.key_path) return fail(AppError::validation("private-key auth requires a key path"));
    const std::string& path = *connection.key_path;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
      return fail(AppError::config(fmt::format("ssh private key file not found: {}", path)));
    }
    // Read here, not by libssh, whose open would wait on a FIFO at the path.
    WipedString text;
    OSTREL_TRY_ASSIGN(text.value, read_file(path));
    auto key = import_private_key(text.value);
    if (!key) {
      const auto unreadable = [&] {
        return fail(AppError::config(
            fmt::format("failed to read ssh private key: {}. If the key is encrypted, save its passphrase as a "
                        "credential.",
                        key.error().text())));
      };
      // A passphrase given with the call (typed, not yet saved) comes before the stored one.
      WipedString pass;
      if (password) {
        pass.value = std::string(*password);
      } else {
        if (!connection.credential_ref) return unreadable();
        auto passphrase = secret_store_.read_secret(connection.workspace_id, *connection.credential_ref);
        if (!passphrase) return unreadable();
        pass.value = std::move(*passphrase);
      }
      auto decoded = decode_private_key(text.value, pass.value);
      if (!decoded) {
        return fail(AppError::config(
            fmt::format("failed to decrypt ssh private key (passphrase may be incorrect or format unsupported): {}",
                        decoded.error().text())));
      }
      key = std::move(decoded);
    }
    return auth_answer(client.auth_public_key(user, *key),
                       "ssh public key authentication failed: key rejected by server",
                       "ssh public key authentication failed");
  }
  return fail(AppError::validation(fmt::format("unsupported ssh auth kind: {}", connection.auth_kind)));
}

Result<std::shared_ptr<SshClient>> SshService::connect_native(const SshConnection& connection) const {
  SshClientHandler handler{connection.workspace_id, connection.host, db_, connection.port};
  const auto deadline = std::chrono::steady_clock::now() + SshClientConfig::kConnectTimeout;
  return SshClient::connect(
      connection.host, connection.port, deadline,
      [handler](std::span<const std::uint8_t> blob) { return handler.check_server_key(blob); },
      handler.host_key_algorithms());
}

Result<std::shared_ptr<SshClient>> SshService::connect_native_or_config(const SshConnection& connection) const {
  auto client = connect_native(connection);
  if (!client) {
    if (client.error().kind() == core::ErrorKind::Timeout) {
      return fail(AppError::config(
          fmt::format("ssh connection to {}:{} timed out after 15s", connection.host, connection.port)));
    }
    return fail(AppError::config(fmt::format("ssh connection to {}:{} failed: {}", connection.host, connection.port,
                                             storage::sanitize_ssh_error(client.error().text()))));
  }
  return client;
}

Result<NativeSshHandle> SshService::open_native_transport(const SshConnection& connection,
                                                          std::optional<std::string_view> password, std::uint16_t cols,
                                                          std::uint16_t rows) const {
  OSTREL_TRY_ASSIGN(std::shared_ptr<SshClient> client, connect_native_or_config(connection));
  // On any later failure the client is dropped here, which ends the connection.
  OSTREL_TRY(authenticate_native(*client, connection, password));
  auto channel = client->open_session_channel();
  if (!channel) return fail(AppError::config(fmt::format("failed to open ssh channel: {}", channel.error().text())));
  if (auto pty = (*channel)->request_pty("xterm-256color", cols, rows); !pty) {
    return fail(AppError::config(fmt::format("failed to request ssh pty: {}", pty.error().text())));
  }
  if (auto shell = (*channel)->request_shell(); !shell) {
    return fail(AppError::config(fmt::format("failed to start ssh shell: {}", shell.error().text())));
  }
  // The supervisor paces the terminal's output to what the page has drawn: output the page
  // is behind on waits in the server's window, not in a long queue in front of the page.
  (*channel)->set_paced_reads();
  return NativeSshHandle{client, *channel, *channel};
}

}  // namespace ostrel::ssh
