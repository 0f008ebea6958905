/*
 * Decodes, measures, trims and converts UTF-8 text held in string views. Most loops share one
 * step: decode_front reads the character at the front and returns its value, byte length and
 * validity, and the caller drops that many bytes. A malformed sequence still has a length of at
 * least one, so each loop moves forward and counts it as one replacement character. Functions that
 * return a view of their input point into the caller's bytes, which must outlive the result.
 */
#include "ostrel/core/text.hpp"

#include <cstdint>
#include <cstring>
#include <memory>

namespace ostrel::core::text {

namespace {

constexpr bool is_cont(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

// Valid continuation range of the second byte for a lead byte (Unicode Table 3-7);
// lo > hi when the byte cannot start a multi-byte sequence.
struct LeadInfo {
  int extra;  // continuation bytes that follow
  unsigned char lo;
  unsigned char hi;
};

// The narrowed second-byte ranges do the strict checks: 0xE0 and 0xF0 raise the lower bound to
// refuse overlong forms, 0xED stops at 0x9F to keep out surrogates, and 0xF4 stops at 0x8F to stay
// within U+10FFFF.
constexpr LeadInfo lead_info(unsigned char b) noexcept {
  if (b >= 0xC2 && b <= 0xDF) return {1, 0x80, 0xBF};
  if (b == 0xE0) return {2, 0xA0, 0xBF};
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return {2, 0x80, 0xBF};
  if (b == 0xED) return {2, 0x80, 0x9F};
  if (b == 0xF0) return {3, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {3, 0x80, 0xBF};
  if (b == 0xF4) return {3, 0x80, 0x8F};
  return {0, 1, 0};
}

// The last character of s when it is a well-formed sequence ending exactly at the end.
Decoded decode_back(std::string_view s) noexcept {
  // s must not be empty, or n - 1 wraps around; trim_end checks this before each call.
  std::size_t n = s.size();
  std::size_t start = n - 1;
  std::size_t steps = 0;
  // Three steps back are enough because the longest sequence has four bytes.
  while (start > 0 && steps < 3 && is_cont(static_cast<unsigned char>(s[start]))) {
    --start;
    ++steps;
  }
  Decoded d = decode_front(s.substr(start));
  // The length test catches stray continuation bytes. For 'A' followed by 0x80, start lands on
  // 'A', which decodes with length 1, but 0 + 1 is not 2, so the tail is reported as invalid.
  if (d.valid && start + d.length == n) return d;
  return {kReplacementChar, 1, false};
}

}  // namespace

// Reads p[0] unconditionally, so s must hold at least one byte.
Decoded decode_front(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};
  LeadInfo info = lead_info(b0);
  if (info.extra == 0) return {kReplacementChar, 1, false};
  // The shift leaves just the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or
  // three continuation bytes. E2 82 AC builds up as 0x2, 0x82, 0x20AC.
  char32_t ch = b0 & (0x3F >> info.extra);
  for (int i = 1; i <= info.extra; ++i) {
    if (static_cast<std::size_t>(i) >= n) return {kReplacementChar, static_cast<std::size_t>(i), false};
    unsigned char b = p[i];
    bool ok = i == 1 ? (b >= info.lo && b <= info.hi) : is_cont(b);
    // The length stops short of the offending byte, so that byte is decoded afresh next time: E2
    // 41 gives one replacement character and then 'A'.
    if (!ok) return {kReplacementChar, static_cast<std::size_t>(i), false};
    ch = (ch << 6) | (b & 0x3F);
  }
  return {ch, static_cast<std::size_t>(info.extra + 1), true};
}

void append_utf8(std::string& out, char32_t ch) {
  // Surrogates and values past U+10FFFF have no valid UTF-8 form, so they are replaced before
  // encoding.
  if ((ch >= 0xD800 && ch <= 0xDFFF) || ch > 0x10FFFF) ch = kReplacementChar;
  if (ch < 0x80) {
    out.push_back(static_cast<char>(ch));
  } else if (ch < 0x800) {
    // U+00E9 becomes C3 A9: the top bits 0x3 go in the lead byte and the low six bits 0x29 in the
    // continuation byte.
    out.push_back(static_cast<char>(0xC0 | (ch >> 6)));
    out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
  } else if (ch < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (ch >> 12)));
    out.push_back(static_cast<char>(0x80 | ((ch >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (ch >> 18)));
    out.push_back(static_cast<char>(0x80 | ((ch >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((ch >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
  }
}

bool is_white_space(char32_t ch) noexcept {
  switch (ch) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return ch >= 0x2000 && ch <= 0x200A;
  }
}

std::string_view trim_start(std::string_view s) noexcept {
  while (!s.empty()) {
    Decoded d = decode_front(s);
    // Malformed bytes count as content and stop the trimming.
    if (!d.valid || !is_white_space(d.ch)) break;
    s.remove_prefix(d.length);
  }
  return s;
}

std::string_view trim_end(std::string_view s) noexcept {
  while (!s.empty()) {
    Decoded d = decode_back(s);
    if (!d.valid || !is_white_space(d.ch)) break;
    s.remove_suffix(d.length);
  }
  return s;
}

std::string_view trim(std::string_view s) noexcept { return trim_end(trim_start(s)); }

// Empty input is blank too; malformed input is not.
bool is_blank(std::string_view s) noexcept { return trim_start(s).empty(); }

bool is_valid_utf8(std::string_view s) noexcept {
  while (!s.empty()) {
    // Eight ASCII bytes at a time: terminal output and JSON text are mostly ASCII.
    if (std::uint64_t word; s.size() >= sizeof word) {
      std::memcpy(&word, s.data(), sizeof word);
      // The mask tests the top bit of all eight bytes at once, so byte order does not matter. A
      // word with any non-ASCII byte falls through to the slower steps below.
      if ((word & 0x8080808080808080ULL) == 0) {
        s.remove_prefix(sizeof word);
        continue;
      }
    }
    if (static_cast<unsigned char>(s[0]) < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    Decoded d = decode_front(s);
    if (!d.valid) return false;
    s.remove_prefix(d.length);
  }
  return true;
}

std::string to_utf8_lossy(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  while (!s.empty()) {
    Decoded d = decode_front(s);
    if (d.valid) {
      // A valid sequence is copied as it stands, with no need to encode it again.
      out.append(s.data(), d.length);
    } else {
      append_utf8(out, kReplacementChar);
    }
    s.remove_prefix(d.length);
  }
  return out;
}

// Each malformed sequence counts as one, so the result matches the character count of
// to_utf8_lossy(s).
std::size_t char_count(std::string_view s) noexcept {
  std::size_t count = 0;
  while (!s.empty()) {
    s.remove_prefix(static_cast<unsigned char>(s[0]) < 0x80 ? 1 : decode_front(s).length);
    ++count;
  }
  return count;
}

std::size_t utf16_length(std::string_view s) noexcept {
  std::size_t units = 0;
  while (!s.empty()) {
    Decoded d = decode_front(s);
    // Characters above U+FFFF take a surrogate pair in UTF-16, hence two units.
    units += d.ch > 0xFFFF ? 2 : 1;
    s.remove_prefix(d.length);
  }
  return units;
}

std::optional<std::size_t> char_to_byte_offset(std::string_view s, std::size_t char_index) noexcept {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < char_index; ++i) {
    // An index equal to the character count yields s.size(); only a larger one fails.
    if (pos >= s.size()) return std::nullopt;
    pos += decode_front(s.substr(pos)).length;
  }
  return pos;
}

std::string_view truncate_chars(std::string_view s, std::size_t max_chars) noexcept {
  std::size_t pos = 0;
  // Cuts between decoded sequences, never inside a valid character, and returns all of s when it
  // is shorter than the limit.
  for (std::size_t i = 0; i < max_chars && pos < s.size(); ++i) pos += decode_front(s.substr(pos)).length;
  return s.substr(0, pos);
}

std::optional<std::size_t> utf16_to_byte_offset(std::string_view s, std::size_t utf16_offset) noexcept {
  std::size_t pos = 0;
  std::size_t units = 0;
  while (units < utf16_offset) {
    if (pos >= s.size()) return std::nullopt;
    Decoded d = decode_front(s.substr(pos));
    units += d.ch > 0xFFFF ? 2 : 1;
    pos += d.length;
  }
  // For U+1F600 and offset 1, units jumps from 0 to 2 and misses the target.
  if (units != utf16_offset) return std::nullopt;  // inside a surrogate pair
  return pos;
}

std::optional<std::size_t> byte_to_utf16_offset(std::string_view s, std::size_t byte_offset) noexcept {
  if (byte_offset > s.size()) return std::nullopt;
  std::size_t pos = 0;
  std::size_t units = 0;
  while (pos < byte_offset) {
    Decoded d = decode_front(s.substr(pos));
    units += d.ch > 0xFFFF ? 2 : 1;
    pos += d.length;
  }
  // A byte offset inside a character makes pos overshoot: offset 1 in a two-byte character ends at
  // pos 2.
  if (pos != byte_offset) return std::nullopt;
  return units;
}

// The views refer to string literals, so they stay valid for the whole run. Other control
// characters also give nullopt and are left to the caller.
std::optional<std::string_view> short_escape(char32_t ch) noexcept {
  switch (ch) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\t':
      return "\\t";
    case '\r':
      return "\\r";
    default:
      return std::nullopt;
  }
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

int ascii_icompare(std::string_view a, std::string_view b) noexcept {
  std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    // Comparing as unsigned keeps bytes from 0x80 up after ASCII, even where char is signed.
    auto ca = static_cast<unsigned char>(ascii_lower(a[i]));
    auto cb = static_cast<unsigned char>(ascii_lower(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  // With an equal common prefix the shorter string sorts first: "ab" before "abc".
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace ostrel::core::text
