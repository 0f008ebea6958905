// Stopping a remote command with everything it started: the exec payload that reports the
// process group the server gave the command, the reader that takes that report out of
// standard error, and the stop itself. Task command steps and one-shot commands use them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ostrel/ssh/native_transport.hpp"

namespace ostrel::ssh::task {

// A group id line is short: a standard error line longer than this is the command's.
inline constexpr std::size_t kMaxMarkerLine = 256;

// The payload of the exec request. The server runs it with the login shell in a session
// and process group of its own (OpenSSH calls setsid for every session without a
// terminal), whose id is that shell's pid. The payload writes "{token} {pid}" as its first
// line on standard error, then replaces itself with "$SHELL -c {line}": the line runs as if
// it had been the exec request itself, and the server reports its exit status, or the
// signal that ended it, as it is (an "exit 130" stays a status). Whatever the line leaves
// running stays in the group, so a stop reaches it too.
std::string step_payload(std::string_view line, std::string_view token);

// Takes the payload's "{token} {pid}" line out of standard error; everything else is the
// command's. Lines before it (a shell start-up file's noise) pass through.
class GroupMarker {
 public:
  explicit GroupMarker(std::string token) : token_(std::move(token)) {}

  // The part of `data` that belongs to the command.
  std::string take(std::string_view data) {
    if (done_) return std::string(data);
    held_.append(data);
    std::string out;
    std::size_t nl;
    while (!done_ && (nl = held_.find('\n')) != std::string::npos) {
      if (auto pid = parse(std::string_view(held_).substr(0, nl))) {
        group_ = *pid;
        done_ = true;
      } else {
        out.append(held_, 0, nl + 1);
      }
      held_.erase(0, nl + 1);
    }
    if (done_ || held_.size() > kMaxMarkerLine) {
      done_ = true;
      out += std::exchange(held_, {});
    }
    return out;
  }
  // What is held back at the end of the stream.
  std::string rest() {
    done_ = true;
    return std::exchange(held_, {});
  }
  std::optional<std::int64_t> group() const { return group_; }

 private:
  std::optional<std::int64_t> parse(std::string_view line) const {
    if (!line.starts_with(token_) || line.size() <= token_.size() + 1 || line[token_.size()] != ' ') {
      return std::nullopt;
    }
    const std::string_view digits = line.substr(token_.size() + 1);
    if (digits.size() > 10) return std::nullopt;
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
  bool done_ = false;
};

// Ends the remote command and everything it started: TERM to its process group, then KILL
// once the grace has passed. The signals come from a second exec channel, since the server
// takes signal requests on the command's channel only while its shell runs, and children
// that outlive it (a "sleep 60 &") keep the group alive. Without the group's id (a server
// that did not run the payload's first line, or no group of that id), they go as signal
// requests on the command's channel. The channel is closed at the end; messages that arrive
// meanwhile are dropped.
void stop_remote_command(SshClient& client, SshChannel& channel, GroupMarker& marker);

}  // namespace ostrel::ssh::task
