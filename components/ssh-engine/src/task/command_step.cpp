// Command steps: one remote command line in an exec channel, its output as redacted
// line events, its deadline and cancellation, and its exit status.
#include <fmt/format.h>

#include <array>
#include <utility>

#include "ostrel/core/id.hpp"
#include "ostrel/core/redaction.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/ssh/ssh_task.hpp"
#include "ostrel/ssh/ssh_task_runner.hpp"

namespace ostrel::ssh::task {

namespace {

constexpr std::chrono::milliseconds kPollInterval{50};
constexpr std::string_view kOutputTruncated = "\n[command output truncated]\n";
// How long a stop waits for the group id line that the payload writes first, and for the
// stop command to finish.
constexpr std::chrono::milliseconds kMarkerWait{1000};
constexpr std::chrono::milliseconds kStopCommandWait{5000};
// How long the probe of a connection's login shell may take, start-up files included.
constexpr std::chrono::milliseconds kProbeWait{15000};
// Standard output the probe keeps while it looks for its line.
constexpr std::size_t kProbeOutputLimit = 65536;

// The payload of the exec request. The server runs it with the login shell in a session
// and process group of its own (OpenSSH calls setsid for every session without a
// terminal), whose id is that shell's pid. The payload writes "{token} {pid}" as its first
// line on standard error, then replaces itself with "$SHELL -c {line}": the line runs as if
// it had been the exec request itself, and the server reports its exit status, or the
// signal that ended it, as it is (an "exit 130" stays a status). Whatever the line leaves
// running stays in the group, so a stop reaches it too. It is POSIX shell text: sent only
// on a connection whose probe saw it run (probe_step_launch).
std::string step_payload(std::string_view line, std::string_view token) {
  return fmt::format("printf '%s %s\\n' {} \"$$\" >&2; exec \"${{SHELL:-/bin/sh}}\" -c {}", shell_quote(token),
                     shell_quote(line));
}

// TERM to the group, up to the grace for it to empty, then KILL to whatever is left. Exits
// with 3 when there is no such group.
std::string stop_payload(std::int64_t group) {
  const auto tenths = std::max<std::int64_t>(1, kSignalGrace / std::chrono::milliseconds(100));
  return fmt::format(
      "kill -TERM -- -{0} 2>/dev/null || exit 3; i=0; "
      "while [ $i -lt {1} ] && kill -0 -- -{0} 2>/dev/null; do sleep 0.1 2>/dev/null || sleep 1; i=$((i + 1)); done; "
      "kill -KILL -- -{0} 2>/dev/null; exit 0",
      group, tenths);
}

// Takes the payload's "{token} {pid}" line out of standard error; everything else is the
// command's. What comes before it (a shell start-up file's noise, however long, with or
// without a line feed) passes through; only a tail that could begin the token is held
// back. An empty token takes nothing out.
class GroupMarker {
 public:
  explicit GroupMarker(std::string token) : token_(std::move(token)), done_(token_.empty()) {}

  // The part of `data` that belongs to the command.
  std::string take(std::string_view data) {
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
  // What is held back at the end of the stream.
  std::string rest() {
    done_ = true;
    return std::exchange(held_, {});
  }
  std::optional<std::int64_t> group() const { return group_; }
  // Whether the group id line may still come.
  bool waiting() const { return !done_; }

 private:
  static constexpr std::size_t kMaxPidDigits = 10;

  // The length of the longest end of the held text that begins the token.
  std::size_t token_prefix_at_end() const {
    for (std::size_t k = std::min(held_.size(), token_.size() - 1); k > 0; --k) {
      if (std::string_view(held_).substr(held_.size() - k) == std::string_view(token_).substr(0, k)) return k;
    }
    return 0;
  }

  std::optional<std::int64_t> parse(std::string_view line) const {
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

  std::string token_;
  std::string held_;
  std::optional<std::int64_t> group_;
  bool done_;
};

// Runs the stop command for the group in a channel of its own; true when it found the
// group and finished.
bool stop_group(SshClient& client, std::int64_t group) {
  auto opened = client.open_session_channel();
  if (!opened) return false;
  SshChannel& channel = **opened;
  if (!channel.request_exec(stop_payload(group))) return false;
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

// Ends the step's remote command and everything it started: TERM to its process group,
// then KILL once the grace has passed. The signals come from a second exec channel, since
// the server takes signal requests on the step's channel only while the step's shell runs,
// and children that outlive it (a "sleep 60 &") keep the group alive. Without the group's
// id (a server that did not run the payload's first line, or no group of that id), they go
// as signal requests on the step's channel. The step's channel is closed at the end;
// messages that arrive meanwhile are dropped.
void stop_remote_command(SshClient& client, SshChannel& channel, GroupMarker& marker) {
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

std::string new_step_token() { return "ostrel-step-" + core::id::new_uuid_v4(); }

}  // namespace

StepLaunch probe_step_launch(SshClient& client, const core::CancelToken& cancel) {
  auto opened = client.open_session_channel();
  if (!opened) return StepLaunch::Unknown;
  SshChannel& channel = **opened;
  const std::string token = new_step_token();
  const std::string expected = token + "-ok\n";
  if (!channel.request_exec(step_payload("echo " + token + "-ok", token))) return StepLaunch::Unknown;
  (void)channel.send_eof();
  GroupMarker marker(token);
  std::string out;
  std::optional<std::uint32_t> status;
  bool ended = false;
  const auto until = std::chrono::steady_clock::now() + kProbeWait;
  while (!ended && std::chrono::steady_clock::now() < until) {
    if (cancel.is_cancelled()) {
      channel.close();
      return StepLaunch::Unknown;
    }
    auto msg = channel.next_message(kPollInterval);
    if (!msg) break;
    if (!*msg) continue;
    const ChannelMessage& m = **msg;
    switch (m.kind) {
      case ChannelMessage::Kind::Data:
        if (out.size() < kProbeOutputLimit) out += m.data;
        break;
      case ChannelMessage::Kind::ExtendedData:
        (void)marker.take(m.data);
        break;
      case ChannelMessage::Kind::ExitStatus:
        status = m.code;
        break;
      case ChannelMessage::Kind::Close:
        ended = true;
        break;
      default:
        break;
    }
  }
  channel.close();
  // The random token cannot come from anything but the line.
  const bool ran = out.find(expected) != std::string::npos;
  return marker.group() && status == 0u && ran ? StepLaunch::GroupPayload : StepLaunch::PlainExec;
}

namespace {

std::string quote_custom_signal(std::string_view name) {
  std::string out = "Custom(\"";
  for (char c : name) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\")";
  return out;
}

}  // namespace

void emit_redacted(std::string_view stream, std::string_view text, const DriverEventSink& sink) {
  if (text.empty()) return;
  auto [redacted, changed] = core::redaction::redact_sensitive_lines(text);
  (void)changed;
  if (redacted.empty()) return;
  sink(DriverEvent{DriverEvent::Output{std::string(stream), std::move(redacted)}});
}

void StreamBuffer::push(std::string_view data, std::string_view stream, const DriverEventSink& sink) {
  if (data.empty() || truncated_) return;
  if (accepted_ >= kLimit) {
    truncated_ = true;
    return;
  }
  const std::uint64_t room = kLimit - accepted_;
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), room));
  if (data.size() > room) truncated_ = true;
  accepted_ += take;
  pending_ += core::text::to_utf8_lossy(data.substr(0, take));
  std::size_t nl;
  while ((nl = pending_.find('\n')) != std::string::npos) {
    std::string line = pending_.substr(0, nl + 1);
    pending_.erase(0, nl + 1);
    emit_redacted(stream, line, sink);
  }
}

void StreamBuffer::flush(std::string_view stream, const DriverEventSink& sink) {
  if (pending_.empty()) return;
  std::string rest = std::move(pending_);
  pending_.clear();
  emit_redacted(stream, rest, sink);
}

std::string signal_description(std::string_view name, std::string_view message) {
  static constexpr std::array<std::string_view, 12> kKnown = {"ABRT", "ALRM", "FPE",  "HUP",  "ILL",  "INT",
                                                              "KILL", "PIPE", "QUIT", "SEGV", "TERM", "USR1"};
  const bool known = std::find(kKnown.begin(), kKnown.end(), name) != kKnown.end();
  std::string out = "signal " + (known ? std::string(name) : quote_custom_signal(name));
  if (!core::text::trim(message).empty()) out += fmt::format(": {}", message);
  return out;
}

StepResult command_step_outcome(std::optional<std::int32_t> exit_status, std::optional<std::string> signal) {
  if (signal)
    return std::unexpected(TaskStepError::failed(fmt::format("Command terminated by {}", *signal), exit_status));
  if (exit_status) {
    if (*exit_status == 0) return std::optional<std::int32_t>(0);
    return std::unexpected(
        TaskStepError::failed(fmt::format("Command exited with status {}", *exit_status), exit_status));
  }
  return std::unexpected(TaskStepError::failed("Command finished without an exit status"));
}

std::string command_line(const core::models::SshTaskCommandConfig& config) {
  const std::string_view dir = core::text::trim(config.working_directory);
  if (dir.empty()) return config.command;
  return fmt::format("cd -- {} && {}", shell_quote(dir), config.command);
}

StepResult run_command_step(SshClient& client, const SshTaskStep& step, const core::CancelToken& cancel,
                            const DriverEventSink& on_event, StepLaunch& launch) {
  auto config = parse_command_config(step.config_version, step.config_json);
  if (!config) return std::unexpected(TaskStepError::failed(config.error().message()));
  auto line = validate_task_command(command_line(*config));
  if (!line) return std::unexpected(TaskStepError::failed(line.error().message()));
  emit_redacted("command", "$ " + *line + "\n", on_event);

  // A probe that could not even start leaves the choice to the next step; this one runs its
  // line as it is. A run cancelled meanwhile sends nothing.
  if (launch == StepLaunch::Unknown) launch = probe_step_launch(client, cancel);
  if (cancel.is_cancelled()) return std::unexpected(TaskStepError::cancel());
  auto opened = client.open_session_channel();
  if (!opened) {
    return std::unexpected(
        TaskStepError::failed(fmt::format("open command channel failed: {}", opened.error().text())));
  }
  SshChannel& channel = **opened;
  const std::string token = launch == StepLaunch::GroupPayload ? new_step_token() : std::string();
  GroupMarker marker(token);
  if (auto exec = channel.request_exec(token.empty() ? *line : step_payload(*line, token)); !exec) {
    return std::unexpected(TaskStepError::failed(fmt::format("execute command failed: {}", exec.error().text())));
  }
  // The line reads an empty standard input: "cat" or "read x" end at once.
  (void)channel.send_eof();
  const std::uint64_t seconds = std::clamp<std::uint64_t>(config->timeout_seconds, 1, 3600);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);

  StreamBuffer out;
  StreamBuffer err;
  std::optional<std::int32_t> exit_status;
  std::optional<std::string> signal;
  for (;;) {
    if (cancel.is_cancelled()) {
      stop_remote_command(client, channel, marker);
      return std::unexpected(TaskStepError::cancel());
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      stop_remote_command(client, channel, marker);
      return std::unexpected(
          TaskStepError::failed(fmt::format("Command timed out after {} seconds", seconds), exit_status));
    }
    const auto wait = std::min<std::chrono::steady_clock::duration>(kPollInterval, deadline - now);
    auto msg = channel.next_message(std::chrono::duration_cast<std::chrono::milliseconds>(wait) +
                                    std::chrono::milliseconds(1));
    if (!msg) break;  // the channel or the connection is gone
    if (!*msg) continue;
    const ChannelMessage& m = **msg;
    if (m.kind == ChannelMessage::Kind::Close) break;
    switch (m.kind) {
      case ChannelMessage::Kind::Data:
        out.push(m.data, "stdout", on_event);
        break;
      case ChannelMessage::Kind::ExtendedData:
        err.push(marker.take(m.data), "stderr", on_event);
        break;
      case ChannelMessage::Kind::ExitStatus:
        exit_status = static_cast<std::int32_t>(m.code);
        break;
      case ChannelMessage::Kind::ExitSignal:
        signal = signal_description(m.data, m.message);
        break;
      default:
        break;
    }
  }
  channel.close();
  err.push(marker.rest(), "stderr", on_event);
  out.flush("stdout", on_event);
  err.flush("stderr", on_event);
  if (out.truncated() || err.truncated()) {
    on_event(DriverEvent{DriverEvent::Output{"stderr", std::string(kOutputTruncated)}});
  }
  return command_step_outcome(exit_status, std::move(signal));
}

}  // namespace ostrel::ssh::task
