/*
 * Packs terminal output into a compact binary frame and reads it back, either raw or as base64
 * inside a JSON message. Writing starts with the header, to which the data bytes are appended;
 * terminal_frame_message joins such pieces and wraps them. Reading goes the other way: the message
 * form decodes the base64 and hands the bytes to the raw reader.
 */
#include "ostrel/app/terminal_frame.hpp"

#include <vector>

#include "ostrel/core/base64.hpp"

namespace ostrel::app {

// Each text is preceded by its length in one byte, so one longer than 255 bytes gives no header.
// Session "ab" without a status at attempt 3 becomes the five bytes 2, 'a', 'b', 0, 3.
std::optional<std::string> terminal_frame_header(const core::TerminalOutput& output) {
  const std::string_view status = output.status.value_or(std::string_view());
  if (output.session_id.size() > 255 || status.size() > 255) return std::nullopt;
  std::string header;
  // The 3 counts the two length bytes and the attempt byte.
  header.reserve(3 + output.session_id.size() + status.size());
  header.push_back(static_cast<char>(output.session_id.size()));
  header.append(output.session_id);
  header.push_back(static_cast<char>(status.size()));
  header.append(status);
  header.push_back(static_cast<char>(output.reconnect_attempt));
  return header;
}

// The pieces are joined before encoding, since base64 pads per call and separately encoded pieces
// could not simply be strung together.
core::json::Value terminal_frame_message(std::span<const std::string_view> frame) {
  std::string joined;
  for (std::string_view piece : frame) joined.append(piece);
  auto message = core::json::Value::object();
  message["frame"] = core::base64::encode(std::string_view(joined));
  return message;
}

std::optional<TerminalFrame> read_terminal_frame(std::string_view frame) {
  TerminalFrame out;
  // Takes one length-prefixed text off the front of `frame`, so successive calls read successive
  // fields. A length byte of 5 followed by only two bytes fails without moving on.
  auto text = [&](std::string& into) {
    if (frame.empty() || frame.size() < std::size_t{1} + static_cast<unsigned char>(frame[0])) return false;
    const std::size_t n = static_cast<unsigned char>(frame[0]);
    into.assign(frame.substr(1, n));
    frame.remove_prefix(1 + n);
    return true;
  };
  std::string status;
  // After both texts at least the attempt byte must remain; the data behind it may be empty.
  if (!text(out.session_id) || !text(status) || frame.empty()) return std::nullopt;
  // Length 0 reads back as no status, so an absent and an empty status are the same on the wire.
  if (!status.empty()) out.status = std::move(status);
  out.reconnect_attempt = static_cast<std::uint8_t>(frame[0]);
  out.data.assign(frame.substr(1));
  return out;
}

std::optional<TerminalFrame> read_terminal_frame_message(const core::json::Value& message) {
  const core::json::Value* frame = message.is_object() ? message.find("frame") : nullptr;
  if (frame == nullptr || !frame->is_string()) return std::nullopt;
  const auto size = core::base64::decoded_size(frame->as_string());
  if (!size) return std::nullopt;
  std::vector<std::uint8_t> bytes(*size);
  if (!core::base64::decode(frame->as_string(), bytes)) return std::nullopt;
  // The view into the local buffer only has to last for this call: the reader copies what it
  // keeps.
  return read_terminal_frame(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace ostrel::app
