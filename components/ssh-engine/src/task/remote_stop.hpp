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

// The payload of the exec request. The server runs it with the login shell in a session
// and process group of its own (OpenSSH calls setsid for every session without a
// terminal), whose id is that shell's pid. The payload writes "{token} {pid}" as its first
// line on standard error, then replaces itself with "$SHELL -c {line}": the line runs as if
// it had been the exec request itself, and the server reports its exit status, or the
// signal that ended it, as it is (an "exit 130" stays a status). Whatever the line leaves
// running stays in the group, so a stop reaches it too. It is POSIX shell text: sent only
// on a connection whose probe saw it run (probe_step_launch).
std::string step_payload(std::string_view line, std::string_view token);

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

// Ends the remote command and everything it started: TERM to its process group, then KILL
// once the grace has passed. The signals come from a second exec channel, since the server
// takes signal requests on the command's channel only while its shell runs, and children
// that outlive it (a "sleep 60 &") keep the group alive. Without the group's id (a server
// that did not run the payload's first line, or no group of that id), they go as signal
// requests on the command's channel. The channel is closed at the end; messages that arrive
// meanwhile are dropped.
void stop_remote_command(SshClient& client, SshChannel& channel, GroupMarker& marker);

}  // namespace ostrel::ssh::task
