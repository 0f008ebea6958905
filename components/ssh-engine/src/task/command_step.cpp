// Command steps: one remote command line in an exec channel, its output as redacted
// line events, its deadline and cancellation, and its exit status.
#include <fmt/format.h>

#include <array>
#include <utility>

#include "ostrel/core/redaction.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/ssh/ssh_task.hpp"
#include "ostrel/ssh/ssh_task_runner.hpp"
#include "remote_run.hpp"

namespace ostrel::ssh::task {

namespace {

constexpr std::string_view kOutputTruncated = "\n[command output truncated]\n";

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
                            const DriverEventSink& on_event) {
  auto config = parse_command_config(step.config_version, step.config_json);
  if (!config) return std::unexpected(TaskStepError::failed(config.error().message()));
  auto line = validate_task_command(command_line(*config));
  if (!line) return std::unexpected(TaskStepError::failed(line.error().message()));
  emit_redacted("command", "$ " + *line + "\n", on_event);

  // A run cancelled meanwhile sends nothing.
  if (cancel.is_cancelled()) return std::unexpected(TaskStepError::cancel());
  auto opened = client.open_session_channel();
  if (!opened) {
    return std::unexpected(
        TaskStepError::failed(fmt::format("open command channel failed: {}", opened.error().text())));
  }
  const std::uint64_t seconds = std::clamp<std::uint64_t>(config->timeout_seconds, 1, 3600);
  StreamBuffer out;
  StreamBuffer err;
  auto outcome = remote_run::run(client, **opened, *line, std::chrono::seconds(seconds), cancel,
                                 [&](bool is_stderr, std::string_view data) {
                                   if (is_stderr)
                                     err.push(data, "stderr", on_event);
                                   else
                                     out.push(data, "stdout", on_event);
                                 });
  if (!outcome)
    return std::unexpected(TaskStepError::failed(fmt::format("execute command failed: {}", outcome.error())));
  switch (outcome->end) {
    case remote_run::End::Cancelled:
      return std::unexpected(TaskStepError::cancel());
    case remote_run::End::TimedOut:
      return std::unexpected(
          TaskStepError::failed(fmt::format("Command timed out after {} seconds", seconds), outcome->exit_status));
    case remote_run::End::Closed:
      break;
  }
  (*opened)->close();
  out.flush("stdout", on_event);
  err.flush("stderr", on_event);
  if (out.truncated() || err.truncated()) {
    on_event(DriverEvent{DriverEvent::Output{"stderr", std::string(kOutputTruncated)}});
  }
  if (auto reason = remote_run::not_started_reason(*outcome))
    return std::unexpected(TaskStepError::failed(std::move(*reason), outcome->exit_status));
  std::optional<std::string> signal;
  if (outcome->exit_signal) signal = signal_description(*outcome->exit_signal, outcome->signal_message);
  return command_step_outcome(outcome->exit_status, std::move(signal));
}

}  // namespace ostrel::ssh::task
