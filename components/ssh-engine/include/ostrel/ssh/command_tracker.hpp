// A model of the remote shell's input line: typed keys are replayed on a copy of the line
// and the terminal output is watched for its echo. A line counts as executed only when the
// model followed every key and the shell echoed it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::ssh {

class SshCommandLineTracker {
 public:
  // Completed lines kept waiting for their echo.
  static constexpr std::size_t kMaxAwaitingEcho = 16;
  // Longest escape sequence followed, in bytes.
  static constexpr std::size_t kMaxEscapeBytes = 16;
  // Longest line modelled, in characters: a longer one (a large paste) is no command to
  // record, and the model lets go of it.
  static constexpr std::size_t kMaxLineChars = 16384;

  // Applies typed text; returns the lines submitted by Enter whose echo was already seen
  // (trimmed, in order). Lines the model lost track of (Tab, history keys, unknown
  // controls, pastes of several lines) are dropped at Enter.
  std::vector<std::string> accept(std::string_view text);
  // Advances the echo match with received text; returns the waiting lines it shows. The
  // oldest waiting line's echo may come in pieces, from where it had got to before Enter; a
  // visible text that does not go on with it drops that line.
  std::vector<std::string> observe_output(std::string_view text);
  void reset();

  // The line as the model sees it, and how many of its leading characters were echoed.
  std::u32string_view line() const noexcept { return line_; }
  std::size_t cursor() const noexcept { return cursor_; }
  std::size_t echo_matched() const noexcept { return echo_matched_; }
  bool line_reliable() const noexcept { return line_reliable_; }
  // The commands run whose echo has not come whole yet, oldest first.
  std::vector<std::string> awaiting_echo() const;

 private:
  void apply_escape(std::string_view sequence);
  void apply_key(char32_t ch, std::vector<std::string>& done);
  void submit(std::vector<std::string>& done);
  void lower_echo_to_length();

  std::u32string line_;
  std::string pending_escape_;
  struct Awaiting {
    std::string command;
    std::size_t echoed = 0;  // how many of its bytes have been echoed
  };
  std::vector<Awaiting> awaiting_echo_;
  std::size_t cursor_ = 0;
  std::size_t echo_matched_ = 0;
  bool line_reliable_ = true;
  bool in_bracketed_paste_ = false;
};

}  // namespace ostrel::ssh
