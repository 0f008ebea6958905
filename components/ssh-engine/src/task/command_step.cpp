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
#include "task/remote_stop.hpp"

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

std::string step_payload(std::string_view line, std::string_view token) {
  return fmt::format("printf '%s %s\\n' {} \"$$\" >&2; exec \"${{SHELL:-/bin/sh}}\" -c {}", shell_quote(token),
                     shell_quote(line));
}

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

namespace {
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
