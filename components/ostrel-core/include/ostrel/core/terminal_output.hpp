// What a terminal session hands its consumer: one piece of output or a status change.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace ostrel::core {

// The channel's bytes as they came (output: no status), or a change of the session's status
// with its notice line as data. The views live for the call only.
struct TerminalOutput {
  std::string_view session_id;
  std::string_view data;
  std::optional<std::string_view> status;
  std::uint8_t reconnect_attempt = 0;
};

// A thread-safe callable that receives terminal output; each session's pieces come in the
// session's order, from its supervisor.
using TerminalOutputCallback = std::function<void(const TerminalOutput&)>;

}  // namespace ostrel::core
