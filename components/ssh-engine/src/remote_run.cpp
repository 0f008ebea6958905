#include "remote_run.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "ostrel/core/id.hpp"

namespace ostrel::ssh::remote_run {

namespace {

constexpr std::chrono::milliseconds kPollInterval{50};
// How long a stop waits for the group report, and for the stop command to finish.
constexpr std::chrono::milliseconds kMarkerWait{1000};
constexpr std::chrono::milliseconds kStopCommandWait{5000};
// Standard output is read in pieces of this size (libssh keeps the window at least as wide).
constexpr std::uint32_t kReadSize = 65536;

// TERM to the group, up to the grace for it to empty, then KILL to whatever is left; exits
// with 3 when there is no such group. Run by `sh` whatever the login shell: the script holds
// no single quote, backslash or exclamation mark, so it is one quoted word for all of them.
// dash's kill wants "--" before a negative id, busybox's refuses it: k tries both.
std::string stop_request(std::int64_t group) {
  const auto tenths = std::max<std::int64_t>(1, kSignalGrace / std::chrono::milliseconds(100));
  return fmt::format(
      "sh -c 'k() {{ kill -s \"$1\" -- -{0} 2>/dev/null || kill -s \"$1\" -{0} 2>/dev/null; }}; k TERM || exit 3; "
      "i=0; while [ $i -lt {1} ] && k 0; do sleep 0.1 2>/dev/null || sleep 1; i=$((i + 1)); done; k KILL; exit 0'",
      group, tenths);
}

// Runs the stop command for the group in a channel of its own; true when it found the
// group and finished.
bool stop_group(SshClient& client, std::int64_t group) {
  auto opened = client.open_session_channel();
  if (!opened) return false;
  SshChannel& channel = **opened;
  if (!channel.request_exec(stop_request(group))) return false;
  (void)channel.send_eof();
  const auto until = std::chrono::steady_clock::now() + kStopCommandWait;
  std::optional<std::uint32_t> status;
  while (std::chrono::steady_clock::now() < until) {
    auto msg = channel.next_message(kPollInterval);
    if (!msg) break;
    if (!*msg) continue;
    if ((*msg)->kind == ChannelMessage::Kind::ExitStatus) status = (*msg)->code;
    if ((*msg)->kind == ChannelMessage::Kind::Close) break;
  }
  channel.close();
  return status == 0u;
}

}  // namespace

std::string exec_request(std::string_view line, std::string_view token) {
  return fmt::format("sh -c 'echo {} $PPID >&2'\n{}", token, line);
}

std::string GroupMarker::take(std::string_view data) {
  if (done_) return std::string(data);
  held_.append(data);
  std::string out;
  while (!done_) {
    const std::size_t at = held_.find(token_);
    if (at == std::string::npos) {
      const std::size_t keep = token_prefix_at_end();
      out.append(held_, 0, held_.size() - keep);
      held_.erase(0, held_.size() - keep);
      break;
    }
    out.append(held_, 0, at);
    held_.erase(0, at);
    const std::size_t nl = held_.find('\n');
    if (nl == std::string::npos && held_.size() <= token_.size() + 1 + kMaxPidDigits) break;
    if (nl != std::string::npos) {
      if (auto pid = parse(std::string_view(held_).substr(0, nl))) {
        group_ = *pid;
        done_ = true;
        held_.erase(0, nl + 1);
        out += std::exchange(held_, {});
        break;
      }
    }
    // The token with something else after it: the command's text.
    out += held_[0];
    held_.erase(0, 1);
  }
  return out;
}

// The length of the longest end of the held text that begins the token.
std::size_t GroupMarker::token_prefix_at_end() const {
  for (std::size_t k = std::min(held_.size(), token_.size() - 1); k > 0; --k) {
    if (std::string_view(held_).substr(held_.size() - k) == std::string_view(token_).substr(0, k)) return k;
  }
  return 0;
}

std::optional<std::int64_t> GroupMarker::parse(std::string_view line) const {
  if (!line.starts_with(token_) || line.size() <= token_.size() + 1 || line[token_.size()] != ' ') {
    return std::nullopt;
  }
  const std::string_view digits = line.substr(token_.size() + 1);
  if (digits.size() > kMaxPidDigits) return std::nullopt;
  std::int64_t pid = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  if (pid <= 1) return std::nullopt;
  return pid;
}

void stop_command(SshClient& client, SshChannel& channel, GroupMarker& marker) {
  const auto marker_until = std::chrono::steady_clock::now() + kMarkerWait;
  bool ended = false;
  while (marker.waiting() && !ended && std::chrono::steady_clock::now() < marker_until) {
    auto msg = channel.next_message(kPollInterval);
    if (!msg) break;
    if (!*msg) continue;
    if ((*msg)->kind == ChannelMessage::Kind::ExtendedData) (void)marker.take((*msg)->data);
    ended = (*msg)->kind == ChannelMessage::Kind::Close;
  }
  if (marker.group() && stop_group(client, *marker.group())) {
    channel.close();
    return;
  }
  (void)channel.send_signal("TERM");
  const auto grace_end = std::chrono::steady_clock::now() + kSignalGrace;
  while (!ended && std::chrono::steady_clock::now() < grace_end) {
    auto msg = channel.next_message(kPollInterval);
    if (!msg) break;
    ended = *msg && (*msg)->kind == ChannelMessage::Kind::Close;
  }
  if (!ended) (void)channel.send_signal("KILL");
  channel.close();
}

std::expected<Outcome, std::string> run(SshClient& client, SshChannel& channel, std::string_view line,
                                        std::chrono::milliseconds limit, const core::CancelToken& cancel,
                                        const OutputSink& on_output) {
  const std::string token = "ostrel-run-" + core::id::new_uuid_v4();
  GroupMarker marker(token);
  if (auto sent = channel.request_exec(exec_request(line, token)); !sent) return std::unexpected(sent.error().text());
  (void)channel.send_eof();
  channel.set_read_size(kReadSize);
  const auto deadline = std::chrono::steady_clock::now() + limit;

  Outcome outcome;
  for (bool reading = true; reading;) {
    if (cancel.is_cancelled() || std::chrono::steady_clock::now() >= deadline) {
      outcome.end = cancel.is_cancelled() ? End::Cancelled : End::TimedOut;
      stop_command(client, channel, marker);
      outcome.started = marker.group().has_value();
      return outcome;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Short waits, so that a cancel is seen even if the wake-up were missed.
    auto batch = channel.next_messages(std::clamp(left, std::chrono::milliseconds(1), kPollInterval));
    if (!batch) break;  // the channel or the connection ended
    for (ChannelMessage& m : *batch) {
      switch (m.kind) {
        case ChannelMessage::Kind::Data:
          on_output(false, m.data);
          break;
        case ChannelMessage::Kind::ExtendedData:
          if (auto text = marker.take(m.data); !text.empty()) on_output(true, text);
          break;
        case ChannelMessage::Kind::ExitStatus:
          outcome.exit_status = static_cast<std::int32_t>(m.code);
          break;
        case ChannelMessage::Kind::ExitSignal:
          outcome.exit_signal = std::move(m.data);
          outcome.signal_message = std::move(m.message);
          break;
        case ChannelMessage::Kind::Close:
          reading = false;
          break;
        default:
          break;
      }
    }
  }
  outcome.started = marker.group().has_value();
  if (auto rest = marker.rest(); !rest.empty()) on_output(true, rest);
  return outcome;
}

std::optional<std::string> not_started_reason(const Outcome& outcome) {
  if (outcome.started || outcome.end != End::Closed || !outcome.exit_status || *outcome.exit_status == 0)
    return std::nullopt;
  return fmt::format(
      "The command did not start: the account's login shell ended with status {} before running it (the account "
      "cannot run commands, or a shell start-up file failed)",
      *outcome.exit_status);
}

}  // namespace ostrel::ssh::remote_run
