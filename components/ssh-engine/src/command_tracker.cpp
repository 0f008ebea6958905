#include "ostrel/ssh/command_tracker.hpp"

#include <algorithm>
#include <utility>

#include "ostrel/core/text.hpp"

namespace ostrel::ssh {

namespace text = core::text;

namespace {

constexpr char kEsc = '\x1b';

bool ends_sequence(char32_t ch) { return (ch >= U'A' && ch <= U'Z') || (ch >= U'a' && ch <= U'z') || ch == U'~'; }

std::string to_utf8(std::u32string_view chars) {
  std::string out;
  for (char32_t ch : chars) text::append_utf8(out, ch);
  return out;
}

// Calls `take` with each character of the received text in turn, without escape sequences
// and control characters other than TAB, LF and CR, until it returns false. A sequence cut at
// the end of the text is dropped; its tail in the next text is not recognised.
template <class Take>
void for_each_shown(std::string_view input, Take take) {
  bool in_escape = false;
  std::size_t escape_bytes = 0;
  while (!input.empty()) {
    char32_t ch;
    std::size_t used = 1;
    if (const auto byte = static_cast<unsigned char>(input.front()); byte < 0x80) {
      ch = byte;  // most output is ASCII: no decoding
    } else {
      auto decoded = text::decode_front(input);
      ch = decoded.ch;
      used = decoded.length;
    }
    input.remove_prefix(used);
    if (in_escape) {
      // Both ESC "[" ... and ESC followed by anything else run to the first letter or "~".
      escape_bytes += used;
      if (ends_sequence(ch) || escape_bytes > SshCommandLineTracker::kMaxEscapeBytes) in_escape = false;
      continue;
    }
    if (ch == 0x1B) {
      in_escape = true;
      escape_bytes = 1;
      continue;
    }
    bool control = ch < 32 || (ch >= 127 && ch <= 159);
    if (control && ch != U'\t' && ch != U'\n' && ch != U'\r') continue;
    if (!take(ch)) return;
  }
}

// Where to start walking the text so that the character at `at` is seen as the whole text
// would show it: at an escape character shortly before it (whose sequence may hold it),
// else at `at` itself.
std::size_t escape_start_before(std::string_view input, std::size_t at) {
  const std::size_t earliest =
      at > SshCommandLineTracker::kMaxEscapeBytes ? at - SshCommandLineTracker::kMaxEscapeBytes : 0;
  for (std::size_t i = at; i > earliest; --i) {
    if (input[i - 1] == kEsc) return i - 1;
  }
  return at;
}

// How much of `line` the end of `shown` begins, when its echo is cut at the end of the text:
// the longest start of the line (not all of it) that `shown` ends with.
std::size_t echo_begun(std::string_view shown, std::string_view line) {
  for (std::size_t k = std::min(shown.size(), line.size() - 1); k > 0; --k) {
    if (shown.ends_with(line.substr(0, k))) return k;
  }
  return 0;
}

}  // namespace

void SshCommandLineTracker::reset() { *this = SshCommandLineTracker(); }

void SshCommandLineTracker::lower_echo_to_length() { echo_matched_ = std::min(echo_matched_, line_.size()); }

std::vector<std::string> SshCommandLineTracker::accept(std::string_view input) {
  std::vector<std::string> done;
  while (!input.empty()) {
    auto [ch, used, valid] = text::decode_front(input);
    (void)valid;
    std::string_view bytes = input.substr(0, used);
    input.remove_prefix(used);
    if (!pending_escape_.empty()) {
      pending_escape_.append(bytes);
      if (pending_escape_ == "\x1b[") continue;
      if (ends_sequence(ch)) {
        std::string sequence = std::exchange(pending_escape_, std::string());
        apply_escape(sequence);
      } else if (pending_escape_.size() > kMaxEscapeBytes) {
        pending_escape_.clear();
        line_reliable_ = false;
      }
      continue;
    }
    apply_key(ch, done);
  }
  return done;
}

void SshCommandLineTracker::apply_escape(std::string_view sequence) {
  if (sequence == "\x1b[D") {
    if (cursor_ > 0) --cursor_;
  } else if (sequence == "\x1b[C") {
    if (cursor_ < line_.size()) ++cursor_;
  } else if (sequence == "\x1b[H" || sequence == "\x1b[1~") {
    cursor_ = 0;
  } else if (sequence == "\x1b[F" || sequence == "\x1b[4~") {
    cursor_ = line_.size();
  } else if (sequence == "\x1b[3~") {
    if (cursor_ < line_.size()) {
      line_.erase(cursor_, 1);
      lower_echo_to_length();
    }
  } else if (sequence == "\x1b[200~") {
    in_bracketed_paste_ = true;
  } else if (sequence == "\x1b[201~") {
    in_bracketed_paste_ = false;
  } else {
    line_reliable_ = false;
  }
}

void SshCommandLineTracker::apply_key(char32_t ch, std::vector<std::string>& done) {
  switch (ch) {
    case 1:
      cursor_ = 0;
      return;
    case 3:
    case 21:
      line_.clear();
      cursor_ = 0;
      echo_matched_ = 0;
      line_reliable_ = true;
      return;
    case 5:
      cursor_ = line_.size();
      return;
    case 8:
    case 127:
      if (cursor_ > 0) {
        line_.erase(cursor_ - 1, 1);
        --cursor_;
        lower_echo_to_length();
      }
      return;
    case 9:
      line_reliable_ = false;
      return;
    case 10:
    case 13:
      submit(done);
      return;
    case 11:
      line_.resize(cursor_);
      lower_echo_to_length();
      return;
    case 23:
      while (cursor_ > 0 && text::is_white_space(line_[cursor_ - 1])) line_.erase(--cursor_, 1);
      while (cursor_ > 0 && !text::is_white_space(line_[cursor_ - 1])) line_.erase(--cursor_, 1);
      lower_echo_to_length();
      return;
    case 27:
      pending_escape_.assign(1, kEsc);
      return;
    default:
      break;
  }
  if (ch < 32 || (ch >= 128 && ch <= 159)) {
    line_reliable_ = false;
    return;
  }
  if (line_.size() >= kMaxLineChars) {
    line_reliable_ = false;
    return;
  }
  std::size_t old_cursor = cursor_;
  line_.insert(line_.begin() + static_cast<std::ptrdiff_t>(cursor_), ch);
  ++cursor_;
  if (old_cursor < echo_matched_) echo_matched_ = old_cursor;
}

void SshCommandLineTracker::submit(std::vector<std::string>& done) {
  if (in_bracketed_paste_) {
    line_reliable_ = false;
    return;
  }
  const std::string whole = to_utf8(line_);
  std::string command(text::trim(whole));
  if (!command.empty() && line_reliable_) {
    if (echo_matched_ >= line_.size()) {
      done.push_back(std::move(command));
    } else {
      // The part of the command echoed so far: the echoed start of the line past its leading
      // blanks, which the command does not hold.
      const std::size_t leading = whole.find(command);
      const std::size_t echoed = to_utf8(std::u32string_view(line_).substr(0, echo_matched_)).size();
      awaiting_echo_.push_back({std::move(command), echoed > leading ? echoed - leading : 0});
      if (awaiting_echo_.size() > kMaxAwaitingEcho) awaiting_echo_.erase(awaiting_echo_.begin());
    }
  }
  line_.clear();
  pending_escape_.clear();
  cursor_ = 0;
  echo_matched_ = 0;
  line_reliable_ = true;
}

std::vector<std::string> SshCommandLineTracker::observe_output(std::string_view received) {
  // With no echo to match and no line waiting for one, output changes nothing: the common case
  // of a flood, which is then not decoded at all.
  const bool matching = echo_matched_ < line_.size();
  if (!matching && awaiting_echo_.empty()) return {};
  if (matching) {
    // The echo continues from the first match on; the first other character ends it.
    std::size_t j = echo_matched_;
    std::string_view from = received;
    if (j == 0) {
      // Nothing echoed yet: only text from the line's first character on can begin the echo,
      // and a flood is searched for it rather than walked through character by character.
      std::string first;
      text::append_utf8(first, line_[0]);
      const std::size_t at = received.find(first);
      from = at == std::string_view::npos ? std::string_view() : received.substr(escape_start_before(received, at));
    }
    for_each_shown(from, [&](char32_t ch) {
      if (ch == U'\r' || ch == U'\n') return true;
      if (j < line_.size() && ch == line_[j]) {
        echo_matched_ = ++j;
        return true;
      }
      return j == 0;
    });
  }
  if (awaiting_echo_.empty()) return {};
  bool visible = false;
  std::string shown;
  for_each_shown(received, [&](char32_t ch) {
    if (ch != U'\r' && ch != U'\n') visible = true;
    text::append_utf8(shown, ch);
    return true;
  });
  std::vector<std::string> confirmed;
  std::vector<Awaiting> waiting;
  const auto keep = [&](std::string& entry, std::size_t bytes) { waiting.push_back({std::move(entry), bytes}); };
  for (std::size_t i = 0; i < awaiting_echo_.size(); ++i) {
    std::string& entry = awaiting_echo_[i].command;
    const std::size_t done = awaiting_echo_[i].echoed;
    const std::string_view rest = std::string_view(entry).substr(done);
    if (i == 0 && done > 0) {
      // The oldest line's echo goes on from where it stopped (its rest now, or more of it), or
      // the line is drawn again whole.
      if (shown.starts_with(rest) || shown.find(entry) != std::string::npos) {
        confirmed.push_back(std::move(entry));
      } else if (rest.starts_with(shown)) {
        keep(entry, done + shown.size());
      } else if (!visible) {
        keep(entry, done);
      }
    } else if (shown.find(rest) != std::string::npos) {
      confirmed.push_back(std::move(entry));
    } else if (const std::size_t begun = i == 0 ? echo_begun(shown, entry) : 0; begun > 0) {
      keep(entry, begun);
    } else if (!(visible && i == 0)) {
      keep(entry, done);
    }
  }
  awaiting_echo_ = std::move(waiting);
  return confirmed;
}

std::vector<std::string> SshCommandLineTracker::awaiting_echo() const {
  std::vector<std::string> out;
  out.reserve(awaiting_echo_.size());
  for (const Awaiting& a : awaiting_echo_) out.push_back(a.command);
  return out;
}

}  // namespace ostrel::ssh
