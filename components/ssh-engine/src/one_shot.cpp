#include "ostrel/ssh/one_shot.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "engine_names.hpp"
#include "ostrel/core/redaction.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/ssh/connection_rules.hpp"
#include "ostrel/ssh/native_transport.hpp"
#include "ostrel/ssh/ssh_service.hpp"
#include "remote_run.hpp"

namespace ostrel::ssh::one_shot {

namespace {

bool is_control(char32_t ch) { return ch < 0x20 || (ch >= 0x7f && ch <= 0x9f); }

bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto d = core::text::decode_front(text.substr(i));
    if (d.valid && is_control(d.ch)) return true;
    i += std::max<std::size_t>(d.length, 1);
  }
  return false;
}

// Words split on Unicode white space.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < text.size()) {
    const auto d = core::text::decode_front(text.substr(i));
    const std::size_t len = std::max<std::size_t>(d.length, 1);
    if (d.valid && core::text::is_white_space(d.ch)) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

constexpr std::array<std::string_view, 29> kAllowlist{
    "df",  "du",      "free", "uptime",   "uname",     "hostname",   "whoami", "id",     "date",   "ps",
    "ss",  "netstat", "ip",   "ifconfig", "vmstat",    "iostat",     "mount",  "stat",   "wc",     "ls",
    "cat", "tail",    "head", "grep",     "systemctl", "journalctl", "docker", "podman", "kubectl"};
constexpr std::array<std::string_view, 10> kContainerSubcommands{"ps",   "top",   "logs",   "info",    "port",
                                                                 "diff", "stats", "images", "inspect", "version"};
constexpr std::array<std::string_view, 8> kKubectlSubcommands{"get",     "top",      "logs",         "version",
                                                              "explain", "describe", "cluster-info", "api-resources"};
constexpr std::array<std::string_view, 11> kSystemctlSubcommands{
    "cat",        "show",        "status",      "is-active",    "is-failed",      "is-enabled",
    "list-units", "list-timers", "get-default", "list-sockets", "list-unit-files"};
constexpr std::string_view kMetacharacters = "!\"#$&'()*;<>?\\`{|}~";

std::string time_limit_message(std::chrono::milliseconds limit) {
  return fmt::format(
      "The command ran past its time limit of {} ms and was stopped with its process group; processes started in a "
      "new session may still run (setsid, daemons, background jobs of a csh or tcsh login).",
      limit.count());
}

}  // namespace

std::chrono::milliseconds read_limit(std::optional<std::uint64_t> timeout_ms) {
  if (!timeout_ms) return kDefaultReadLimit;
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(*timeout_ms, 1000, 60000));
}

Result<std::string> validate_one_shot_command(std::string_view command) {
  const std::string_view trimmed = core::text::trim(command);
  if (trimmed.empty()) return fail(AppError::validation("ssh command cannot be empty"));
  if (core::text::char_count(trimmed) > kCommandMaxChars)
    return fail(AppError::validation("ssh command must be 4096 characters or fewer"));
  if (has_control(trimmed)) return fail(AppError::validation("ssh command cannot contain control characters"));
  return std::string(trimmed);
}

Result<std::string> validate_diagnostic_command(std::string_view command) {
  const std::string_view trimmed = core::text::trim(command);
  if (trimmed.empty()) return fail(AppError::validation("ssh diagnostic command cannot be empty"));
  if (core::text::char_count(trimmed) > kDiagnosticMaxChars)
    return fail(AppError::validation("ssh diagnostic command must be 512 characters or fewer"));
  if (has_control(trimmed))
    return fail(AppError::validation("ssh diagnostic command cannot contain control characters"));
  for (char c : trimmed)
    if (kMetacharacters.find(c) != std::string_view::npos)
      return fail(AppError::validation(
          fmt::format("ssh diagnostic command cannot contain the shell metacharacter `{}`", std::string(1, c))));
  const auto words = words_of(trimmed);
  const std::string_view program = words.front();
  if (program.find('/') != std::string_view::npos)
    return fail(AppError::validation("ssh diagnostic command must be a bare allowlisted utility (no path)"));
  if (!one_of(program, kAllowlist))
    return fail(AppError::validation(fmt::format("`{}` is not an allowed read-only diagnostic command", program)));
  const std::string_view second = words.size() > 1 ? words[1] : std::string_view();
  if (program == "docker" || program == "podman") {
    if (!one_of(second, kContainerSubcommands))
      return fail(AppError::validation("docker/podman diagnostics are limited to read-only subcommands placed first "
                                       "(ps, logs, inspect, images, stats, ...)"));
  } else if (program == "kubectl") {
    if (!one_of(second, kKubectlSubcommands))
      return fail(AppError::validation(
          "kubectl diagnostics are limited to read-only subcommands placed first (get, describe, logs, top, ...)"));
  } else if (program == "systemctl") {
    auto sub = std::find_if(words.begin() + 1, words.end(), [](std::string_view w) { return !w.starts_with('-'); });
    if (sub == words.end() || !one_of(*sub, kSystemctlSubcommands))
      return fail(AppError::validation(
          "systemctl diagnostics are limited to read-only subcommands (status, is-active, show, list-units, ...)"));
  } else if (program == "journalctl") {
    for (std::size_t i = 1; i < words.size(); ++i) {
      const std::string_view w = words[i];
      if (w.starts_with("--vacuum") || w == "--sync" || w == "--flush" || w == "--rotate" || w == "--relinquish-var")
        return fail(AppError::validation("journalctl diagnostics cannot use log-management flags"));
    }
  }
  return std::string(trimmed);
}

void append_capped(std::string& buffer, std::string_view chunk, bool& truncated) {
  if (buffer.size() >= kOutputCap) {
    if (!chunk.empty()) truncated = true;
    return;
  }
  const std::size_t room = kOutputCap - buffer.size();
  if (chunk.size() <= room) {
    buffer.append(chunk);
    return;
  }
  buffer.append(chunk.substr(0, room));
  truncated = true;
}

std::pair<std::string, bool> command_activity_kind(std::string_view command) {
  const auto words = words_of(command);
  std::string kind;
  if (!words.empty())
    for (char c : words.front())
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == '_')
        kind.push_back(c);
  if (kind.empty()) kind = "unknown";
  return {std::move(kind), core::redaction::redact_sensitive_lines(command).second};
}

Result<core::models::SshDiagnosticResult> run(const SshService& service, const core::models::SshConnection& connection,
                                              std::string command, std::chrono::milliseconds limit,
                                              const core::CancelToken& cancel) {
  const auto cancelled = [] { return fail(AppError::timeout("ssh command cancelled")); };
  if (cancel.stop_requested()) return cancelled();
  auto client = service.connect_native_or_config(connection);
  if (!client) return fail(std::move(client).error());
  // From here on, any failure drops the client, which ends the connection.
  // Until the command is sent, a cancel ends the connection, which ends every blocking call
  // on it; once it runs, the run sees the cancel and stops the command first.
  std::weak_ptr<SshClient> weak = *client;
  auto registration = cancel.on_cancel([weak] {
    if (auto c = weak.lock()) c->disconnect("cancelled");
  });
  OSTREL_TRY(service.authenticate_native(**client, connection, std::nullopt));
  auto channel = (*client)->open_session_channel();
  if (!channel) return fail(AppError::config(fmt::format("failed to open ssh channel: {}", channel.error().text())));
  registration.reset();
  if (cancel.is_cancelled()) {
    (*client)->disconnect("cancelled");
    return cancelled();
  }
  std::string out;
  std::string err;
  bool truncated = false;
  auto outcome = remote_run::run(
      **client, **channel, command, limit, cancel,
      [&](bool is_stderr, std::string_view data) { append_capped(is_stderr ? err : out, data, truncated); });
  if (!outcome) return fail(AppError::config(fmt::format("failed to run ssh diagnostic command: {}", outcome.error())));
  core::models::SshDiagnosticResult result;
  switch (outcome->end) {
    case remote_run::End::Cancelled:
      (*client)->disconnect("cancelled");
      return cancelled();
    case remote_run::End::TimedOut:
      (*client)->disconnect("time limit");
      result.stopped_at_limit = time_limit_message(limit);
      truncated = true;
      break;
    case remote_run::End::Closed:
      // The disconnect closes the channel too (closing it first would drop the message).
      (*client)->disconnect("diagnostic complete");
      if (auto reason = remote_run::not_started_reason(*outcome)) return fail(AppError::unsupported(*reason + "."));
      result.exit_status = outcome->exit_status;
      break;
  }
  result.connection_id = connection.id;
  result.command = std::move(command);
  result.stdout_text = core::redaction::redact_sensitive_lines(core::text::to_utf8_lossy(out)).first;
  result.stderr_text = core::redaction::redact_sensitive_lines(core::text::to_utf8_lossy(err)).first;
  result.truncated = truncated;
  return result;
}

}  // namespace ostrel::ssh::one_shot
