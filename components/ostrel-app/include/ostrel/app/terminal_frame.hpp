// Terminal output as the page takes it: one binary frame per piece of output or status change,
//   1 byte   the length n of the session id, then its n bytes
//   1 byte   the length m of the status (0 for output), then its m bytes
//   1 byte   the reconnect attempt
//   the rest the data: the channel's bytes as they came, or the status change's notice line.
// On a channel's stream the frame travels as it is; elsewhere (a channel without a stream,
// the window event "ssh://terminal-data") as the JSON object {"frame": its base64}.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ostrel/core/json.hpp"
#include "ostrel/core/terminal_output.hpp"

namespace ostrel::app {

// The frame's bytes before the data; none when the session id or the status is longer than
// 255 bytes.
std::optional<std::string> terminal_frame_header(const core::TerminalOutput& output);
// {"frame": the base64 of the pieces joined}.
core::json::Value terminal_frame_message(std::span<const std::string_view> frame);

struct TerminalFrame {
  std::string session_id;
  std::optional<std::string> status;
  std::uint8_t reconnect_attempt = 0;
  std::string data;

  friend bool operator==(const TerminalFrame&, const TerminalFrame&) = default;
};
// None when the bytes are shorter than their header says.
std::optional<TerminalFrame> read_terminal_frame(std::string_view frame);
// The frame of a {"frame": base64} message; none for anything else.
std::optional<TerminalFrame> read_terminal_frame_message(const core::json::Value& message);

}  // namespace ostrel::app
