// The stdio transport: newline-delimited JSON-RPC on standard input and output, tool calls
// one at a time on a thread each with a queue of waiting calls, a watchdog, client
// cancellation, and the end-of-input and idle rules.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/core/cancel.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/mcp/server.hpp"

namespace ostrel::mcp::stdio_transport {

// Where the loop writes its messages; it is the only writer.
class Output {
 public:
  virtual ~Output() = default;
  // Writes one line (the text and a line feed) and flushes. true: go on; false: the reader
  // went away (broken pipe); an error text for any other failure.
  virtual std::expected<bool, std::string> write_line(std::string_view text) = 0;
};

// Writes to a file descriptor; EPIPE is the reader going away.
class FdOutput final : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  std::expected<bool, std::string> write_line(std::string_view text) override;

 private:
  int fd_;
};

struct Options {
  std::size_t channel_capacity = 64;
  std::size_t queue_limit = 16;
  std::chrono::milliseconds poll{20};
  std::chrono::steady_clock::duration call_watchdog = std::chrono::seconds(120);
  std::chrono::steady_clock::duration end_of_input_grace = std::chrono::seconds(2);
  // Cancelled when the process is told to stop (SIGINT, SIGTERM).
  core::CancelToken stop;
  // How long a stop waits for the cancelled call to end.
  std::chrono::steady_clock::duration stop_wait = std::chrono::seconds(2);
};

// The read error of a line that is not UTF-8.
inline constexpr const char* kInvalidUtf8 = "stream did not contain valid UTF-8";

// Runs the loop until the input ends (and the calls are done, or the grace has passed),
// the idle limit passes, the stop token is cancelled, or the output goes away. Reads from a
// duplicate of `input_fd`, on a thread of its own that may outlive the call until the input
// ends. Returns the read error or the write error that ended the loop.
//
// Ending with a call still running (the stop, or the grace after the end of input passed)
// drops the waiting calls, cancels the running one as a client's cancellation does (its
// statements and remote commands are stopped) and returns once it has ended, or after
// `stop_wait`; nothing more is written.
//
// The watchdog's MCP_CALL_TIMEOUT answers every call that runs for `call_watchdog` or
// longer, also when the call's own answer arrives at that moment.
std::expected<void, std::string> run(std::shared_ptr<const McpServer> server, int input_fd, Output& output,
                                     std::optional<std::chrono::steady_clock::duration> idle_limit,
                                     const Options& options = {});

}  // namespace ostrel::mcp::stdio_transport
