// One remote command line run on an exec channel of a connection: the one way task command
// steps, one-shot commands, diagnostics and the MCP file tools run anything on a host.
//
// The exec request is the line behind one line of its own, "sh -c 'echo {token} $PPID >&2'",
// that reports the process group: the server runs the request with the account's login
// shell in a session and process group of its own (OpenSSH calls setsid for every session
// without a terminal), whose id is that shell's pid, the parent of that `sh`. The text is
// the same in a POSIX shell, fish, csh and tcsh, and the line that follows runs in that very
// shell as if it had been the request itself: the login shell, with its start-up files,
// starts once per line, as with OpenSSH's client, and its exit status, or the signal that
// ended it, is the line's. Whatever the line leaves running in the group is stopped with it.
//
// Standard input is ended as soon as the line is sent: a line (or a start-up file) that
// reads it ends at once instead of waiting for the limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ostrel/core/cancel.hpp"
#include "ostrel/ssh/native_transport.hpp"

namespace ostrel::ssh::remote_run {

// The exec request of `line`: the group report with `token`, a line feed, then the line.
std::string exec_request(std::string_view line, std::string_view token);

// Takes the "{token} {pid}" line out of standard error; everything else is the command's.
// What comes before it (a shell start-up file's noise, however long, with or without a line
// feed) passes through; only a tail that could begin the token is held back. An empty token
// takes nothing out.
class GroupMarker {
 public:
  explicit GroupMarker(std::string token) : token_(std::move(token)), done_(token_.empty()) {}

  // The part of `data` that belongs to the command.
  std::string take(std::string_view data);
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
  std::size_t token_prefix_at_end() const;
  std::optional<std::int64_t> parse(std::string_view line) const;

  std::string token_;
  std::string held_;
  std::optional<std::int64_t> group_;
  bool done_;
};

// Grace between TERM and KILL when a stop ends a remote command.
inline constexpr std::chrono::milliseconds kSignalGrace{500};

// Ends the remote command and everything it started: TERM to its process group, then KILL
// once the grace has passed. The signals come from a second exec channel (whose standard
// input is ended too), since the server takes signal requests on the command's channel
// only while its shell runs, and children that outlive it (a "sleep 60 &") keep the group
// alive. Without the group's id (a login shell that did not run the report, or no group of
// that id), they go as signal requests on the command's channel. The channel is closed at
// the end; messages that arrive meanwhile are dropped.
void stop_command(SshClient& client, SshChannel& channel, GroupMarker& marker);

// How a run ended.
enum class End : std::uint8_t {
  Closed,  // the channel closed, or the channel or the connection ended
  TimedOut,  // the limit passed: the command was stopped
  Cancelled,  // the token was cancelled: the command was stopped
};

struct Outcome {
  End end = End::Closed;
  std::optional<std::int32_t> exit_status;
  // The name of the signal that ended the line (without "SIG") and the server's text.
  std::optional<std::string> exit_signal;
  std::string signal_message;
  // Whether the login shell reported the group, so ran the line.
  bool started = false;
};

// Receives the command's output as it arrives: standard output, or standard error (true).
using OutputSink = std::function<void(bool is_stderr, std::string_view data)>;

// Runs `line` on `channel`, a new session channel of `client`, and reads until the channel
// closes, the channel or the connection ends, `limit` passes (counted from the request) or
// `cancel` is cancelled; in the last two cases the command is stopped (stop_command, which
// closes the channel); otherwise the channel is left to the caller. Each stream gets its
// bytes in order, the group report taken out; what the marker held back reaches the sink
// only when the channel closed. Fails with the transport's text when the exec request
// cannot be made.
std::expected<Outcome, std::string> run(SshClient& client, SshChannel& channel, std::string_view line,
                                        std::chrono::milliseconds limit, const core::CancelToken& cancel,
                                        const OutputSink& on_output);

// The sentence of a run whose login shell ended with a failure status before it ran the
// line (no group report): the account cannot run commands (its shell is nologin or false,
// say) or a start-up file failed. None for every other outcome.
std::optional<std::string> not_started_reason(const Outcome& outcome);

}  // namespace ostrel::ssh::remote_run
