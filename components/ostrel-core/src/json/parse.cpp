// The JSON text parser: iterative, one pass, numbers kept as text.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "json/internal.hpp"
#include "ostrel/core/text.hpp"

namespace ostrel::core::json {

namespace {

enum class Code : std::uint8_t {
  EofValue,
  EofList,
  EofObject,
  EofString,
  ExpectedValue,
  ExpectedIdent,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedColon,
  KeyMustBeString,
  InvalidEscape,
  InvalidNumber,
  ControlCharacter,
  InvalidUnicode,
  LoneLeadingSurrogate,
  UnexpectedEndOfHexEscape,
  TrailingCharacters,
  TrailingComma,
  RecursionLimit,
};

const char* message(Code c) {
  switch (c) {
    case Code::EofValue:
      return "EOF while parsing a value";
    case Code::EofList:
      return "EOF while parsing a list";
    case Code::EofObject:
      return "EOF while parsing an object";
    case Code::EofString:
      return "EOF while parsing a string";
    case Code::ExpectedValue:
      return "expected value";
    case Code::ExpectedIdent:
      return "expected ident";
    case Code::ExpectedListCommaOrEnd:
      return "expected `,` or `]`";
    case Code::ExpectedObjectCommaOrEnd:
      return "expected `,` or `}`";
    case Code::ExpectedColon:
      return "expected `:`";
    case Code::KeyMustBeString:
      return "key must be a string";
    case Code::InvalidEscape:
      return "invalid escape";
    case Code::InvalidNumber:
      return "invalid number";
    case Code::ControlCharacter:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Code::InvalidUnicode:
      return "invalid unicode code point";
    case Code::LoneLeadingSurrogate:
      return "lone leading surrogate in hex escape";
    case Code::UnexpectedEndOfHexEscape:
      return "unexpected end of hex escape";
    case Code::TrailingCharacters:
      return "trailing characters";
    case Code::TrailingComma:
      return "trailing comma";
    case Code::RecursionLimit:
      return "recursion limit exceeded";
  }
  return "invalid JSON";
}

// String byte classes: 0 plain ASCII, 1 quote, 2 backslash, 3 control, 4 non-ASCII.
constexpr std::array<std::uint8_t, 256> make_string_table() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 3;
  for (int c = 0x80; c < 0x100; ++c) t[static_cast<std::size_t>(c)] = 4;
  t['"'] = 1;
  t['\\'] = 2;
  return t;
}
constexpr std::array<std::uint8_t, 256> kStringClass = make_string_table();

// From this size a decoded string moves into its value; a smaller one is copied, and the
// parser keeps its buffer for the next.
constexpr std::size_t kMovedStringBytes = std::size_t{64} << 10;

// What the letter of each one-letter escape stands for; 0 where a letter is none ("\u" is read
// apart).
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> t{};
  constexpr std::string_view kLetters = "\"\\/bfnrt";
  constexpr std::string_view kStandFor = "\"\\/\b\f\n\r\t";
  for (std::size_t i = 0; i < kLetters.size(); ++i) t[static_cast<unsigned char>(kLetters[i])] = kStandFor[i];
  return t;
}
constexpr std::array<char, 256> kEscaped = make_escape_table();

inline int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence at p (lead byte >= 0x80), or 0 when invalid.
inline std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  const std::size_t avail = static_cast<std::size_t>(end - p);
  auto cont = [&](std::size_t i) { return i < avail && (p[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 2) return 0;
    const unsigned char c1 = p[1];
    if (c == 0xE0 && (c1 < 0xA0 || c1 > 0xBF)) return 0;
    if (c == 0xED && (c1 < 0x80 || c1 > 0x9F)) return 0;
    return cont(1) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 2) return 0;
    const unsigned char c1 = p[1];
    if (c == 0xF0 && (c1 < 0x90 || c1 > 0xBF)) return 0;
    if (c == 0xF4 && (c1 < 0x80 || c1 > 0x8F)) return 0;
    return cont(1) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// A member's place in its object while the object is sorted: its key's first 8 bytes as a
// big-endian number (zeros past the end), which orders as the bytes do, and its index.
struct SortKey {
  std::uint64_t prefix;
  std::uint32_t index;
};

// The parse's long keys: each distinct text is allocated once and shared by the keys that
// repeat it. A text that finds no place within a few probes, or once the table is full, gets
// a buffer of its own, so keys made to collide cost no more than unshared ones.
class KeyTable {
 public:
  KeyTable() = default;
  KeyTable(const KeyTable&) = delete;
  KeyTable& operator=(const KeyTable&) = delete;
  ~KeyTable() {
    for (detail::KeyText* t : slots_)
      if (t != nullptr) detail::Access::drop_key_text(t);
  }

  Key make(std::string_view s) {
    if (s.size() <= Key::kInline) return Key(s);
    if (slots_.empty()) slots_.resize(kFirstSlots);
    if (used_ * 2 >= slots_.size()) {
      if (slots_.size() >= kMostSlots) return Key(s);
      grow();
    }
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash(s) & mask;
    for (std::size_t probe = 0; probe < kMostProbes; ++probe, i = (i + 1) & mask) {
      detail::KeyText* t = slots_[i];
      if (t == nullptr) {
        slots_[i] = detail::Access::new_key_text(s);
        ++used_;
        return detail::Access::share_key_text(slots_[i]);
      }
      if (t->size == s.size() && std::memcmp(t->chars(), s.data(), s.size()) == 0)
        return detail::Access::share_key_text(t);
    }
    return Key(s);
  }

 private:
  static constexpr std::size_t kFirstSlots = 64;
  static constexpr std::size_t kMostSlots = 1 << 16;
  static constexpr std::size_t kMostProbes = 8;

  void grow() {
    std::vector<detail::KeyText*> old(slots_.size() * 2, nullptr);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (detail::KeyText* t : old) {
      if (t == nullptr) continue;
      std::size_t i = hash(std::string_view(t->chars(), t->size)) & mask;
      while (slots_[i] != nullptr) i = (i + 1) & mask;
      slots_[i] = t;
    }
  }

  // Hash of a key of 8 bytes or more, a word at a time (the last word overlaps the one
  // before it).
  static std::size_t hash(std::string_view s) noexcept {
    constexpr std::uint64_t kMul = 0x9e3779b97f4a7c15ull;
    std::uint64_t h = s.size() * kMul;
    std::uint64_t w;
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      std::memcpy(&w, s.data() + i, 8);
      h = std::rotl((h ^ w) * kMul, 29);
    }
    if (i < s.size()) {
      std::memcpy(&w, s.data() + s.size() - 8, 8);
      h = std::rotl((h ^ w) * kMul, 29);
    }
    h ^= h >> 32;
    h *= 0xbf58476d1ce4e5b9ull;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }

  std::vector<detail::KeyText*> slots_;
  std::size_t used_ = 0;
};

struct Frame {
  bool object;
  std::size_t start;  // first index in the value or member stack
  std::size_t source_start;  // first index in the source-order key stack
};

class Parser {
 public:
  Parser(std::string_view text, const ParseOptions& options)
      : begin_(reinterpret_cast<const unsigned char*>(text.data())),
        p_(begin_),
        end_(begin_ + text.size()),
        options_(options),
        cutter_(text.size()) {}

  std::expected<Value, ParseError> run() {
    Value result;
    if (!parse(result)) return std::unexpected(error_);
    return result;
  }

 private:
  // ---- errors. `at` is the byte index just after the offending character (or the end).
  bool fail(Code code, std::size_t at) {
    error_.message = message(code);
    at = std::min(at, static_cast<std::size_t>(end_ - begin_));
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < at; ++i)
      if (begin_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    error_.line = line;
    error_.column = at - line_start;
    return false;
  }
  std::size_t index() const { return static_cast<std::size_t>(p_ - begin_); }
  // Error at the character about to be read (or at the end).
  bool fail_peek(Code code) { return fail(code, index() + 1); }
  // Error at the position reached (after the last character read).
  bool fail_here(Code code) { return fail(code, index()); }

  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Where a scalar starting now goes: the next element of the open array, the value of the
  // open object's last member, or the result.
  Value& slot(Value& result) {
    if (frames_.empty()) return result;
    if (!frames_.back().object) return values_.push_back(Value());
    return members_.back().value;
  }

  bool parse(Value& result) {
    skip_ws();
    Value cur;
    bool placed = false;
    for (;;) {
      // ---- a value starts at p_
      if (p_ == end_) return fail_peek(Code::EofValue);
      switch (*p_) {
        case '[':
        case '{': {
          if (frames_.size() + 1 > options_.max_depth) return fail_peek(Code::RecursionLimit);
          const bool object = *p_ == '{';
          ++p_;
          skip_ws();
          if (object) {
            frames_.push_back(Frame{true, members_.size(), source_keys_.size()});
            if (p_ != end_ && *p_ == '}') {
              ++p_;
              close_object(cur);
              break;
            }
            if (!object_key(Code::EofObject)) return false;
            continue;
          }
          frames_.push_back(Frame{false, values_.size(), 0});
          if (p_ != end_ && *p_ == ']') {
            ++p_;
            close_array(cur);
            break;
          }
          if (p_ == end_) return fail_peek(Code::EofList);
          continue;
        }
        case '"': {
          std::string_view text;
          if (!parse_string(text)) return false;
          if (escaped_ && text.size() >= kMovedStringBytes) {
            // A large decoded string is the value's own, not copied from scratch_.
            detail::Access::set_string(slot(result), std::move(scratch_));
            scratch_ = std::string();
          } else {
            detail::Access::set_string(slot(result), text);
          }
          placed = true;
          break;
        }
        case 't':
          if (!ident("true")) return false;
          detail::Access::set_literal(slot(result), Type::Bool, true);
          placed = true;
          break;
        case 'f':
          if (!ident("false")) return false;
          detail::Access::set_literal(slot(result), Type::Bool, false);
          placed = true;
          break;
        case 'n':
          if (!ident("null")) return false;
          slot(result);
          placed = true;
          break;
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9': {
          const unsigned char* start = p_;
          if (!parse_number()) return false;
          detail::Access::set_number(slot(result), std::string_view(reinterpret_cast<const char*>(start),
                                                                    static_cast<std::size_t>(p_ - start)));
          placed = true;
          break;
        }
        default:
          return fail_peek(Code::ExpectedValue);
      }

      // ---- a value is complete: a scalar is already in its place (`placed`), a container is
      // in cur and goes to the enclosing container
      for (;;) {
        if (frames_.empty()) {
          skip_ws();
          if (p_ != end_) return fail_peek(Code::TrailingCharacters);
          if (!placed) result = std::move(cur);
          return true;
        }
        Frame& f = frames_.back();
        skip_ws();
        if (!f.object) {
          if (!placed) detail::Access::move_into_empty(values_.push_back(Value()), cur);
          placed = false;
          if (p_ == end_) return fail_peek(Code::EofList);
          if (*p_ == ',') {
            ++p_;
            skip_ws();
            if (p_ == end_) return fail_peek(Code::EofValue);
            if (*p_ == ']') return fail_peek(Code::TrailingComma);
            break;  // next element
          }
          if (*p_ != ']') return fail_peek(Code::ExpectedListCommaOrEnd);
          ++p_;
          close_array(cur);
          continue;
        }
        if (!placed) detail::Access::move_into_empty(members_.back().value, cur);
        placed = false;
        if (p_ == end_) return fail_peek(Code::EofObject);
        if (*p_ == ',') {
          ++p_;
          skip_ws();
          if (p_ != end_ && *p_ == '}') return fail_peek(Code::TrailingComma);
          if (!object_key(Code::EofValue)) return false;
          break;  // next member value
        }
        if (*p_ != '}') return fail_peek(Code::ExpectedObjectCommaOrEnd);
        ++p_;
        close_object(cur);
      }
    }
  }

  // Reads `"key" :` and leaves p_ at the member value.
  bool object_key(Code eof_code) {
    if (p_ == end_) return fail_peek(eof_code);
    if (*p_ != '"') return fail_peek(Code::KeyMustBeString);
    std::string_view key;
    if (!parse_string(key)) return false;
    Member& m = members_.emplace_back();
    const auto* at = reinterpret_cast<const unsigned char*>(key.data());
    if (key.size() <= Key::kInline && !escaped_ && end_ - at >= 8) {
      // A short key straight from the text: one word read and masked.
      std::uint64_t w;
      std::memcpy(&w, at, 8);
      m.key = detail::Access::short_key(w, key.size());
    } else {
      m.key = keys_.make(key);
    }
    if (options_.keep_source_order) source_keys_.emplace_back(key);
    skip_ws();
    if (p_ == end_) return fail_peek(Code::EofObject);
    if (*p_ != ':') return fail_peek(Code::ExpectedColon);
    ++p_;
    skip_ws();
    return true;
  }

  // True when a closing array holds the whole stack and fills most of it: the stack's buffer
  // then becomes the array's instead of being copied (a large outermost array is not
  // allocated twice).
  static bool takes_whole_stack(const detail::Storage<Value>& stack, std::size_t start) {
    return start == 0 && stack.size() >= 256 && stack.size() * 2 >= stack.capacity();
  }

  // Moves the closed array's elements into `out` (null or moved from).
  void close_array(Value& out) {
    const Frame f = frames_.back();
    frames_.pop_back();
    Array& a = detail::Access::make_array(out);
    const std::size_t n = values_.size() - f.start;
    if (n == 0) return;
    if (takes_whole_stack(values_, f.start)) {
      detail::Access::items(a) = std::move(values_);
      return;
    }
    const auto part = cutter_.cut(n * sizeof(Value));
    auto* items = static_cast<Value*>(part.data);
    for (std::size_t i = 0; i < n; ++i) new (items + i) Value(std::move(values_[f.start + i]));
    detail::Access::items(a).adopt(items, n, n, part.block);
    values_.truncate(f.start);
  }

  // Moves the closed object's members into `out` (null or moved from), sorted by key with
  // the last of repeated keys kept.
  void close_object(Value& out) {
    const Frame f = frames_.back();
    frames_.pop_back();
    Object& o = detail::Access::make_object(out);
    Member* const first = members_.data() + f.start;
    const std::size_t n = members_.size() - f.start;
    if (n > 0) {
      const auto part = cutter_.cut(n * sizeof(Member));
      auto* members = static_cast<Member*>(part.data);
      std::size_t kept = 0;
      // Keys compare by their first 8 bytes first; only equal prefixes compare the rest.
      sort_.resize(n);
      for (std::uint32_t i = 0; i < n; ++i) sort_[i] = SortKey{detail::Access::key_prefix(first[i].key), i};
      auto less = [first](const SortKey& a, const SortKey& b) {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        return first[a.index].key.view() < first[b.index].key.view();
      };
      bool strictly_sorted = true;
      for (std::size_t i = 1; i < n; ++i)
        if (!less(sort_[i - 1], sort_[i])) {
          strictly_sorted = false;
          break;
        }
      if (strictly_sorted) {
        for (; kept < n; ++kept) new (members + kept) Member(std::move(first[kept]));
      } else {
        // Order positions rather than members, then move each member once into place,
        // keeping the last of each run of equal keys (the sort is stable).
        if (n <= 16) {
          for (std::size_t i = 1; i < n; ++i)
            for (std::size_t j = i; j > 0 && less(sort_[j], sort_[j - 1]); --j) std::swap(sort_[j], sort_[j - 1]);
        } else {
          std::stable_sort(sort_.begin(), sort_.end(), less);
        }
        for (std::size_t i = 0; i < n; ++i) {
          if (i + 1 < n && !less(sort_[i], sort_[i + 1])) continue;
          new (members + kept++) Member(std::move(first[sort_[i].index]));
        }
      }
      detail::Access::members(o).adopt(members, kept, n, part.block);
      members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(f.start), members_.end());
    }
    if (options_.keep_source_order) {
      const auto src = source_keys_.begin() + static_cast<std::ptrdiff_t>(f.source_start);
      o.set_source_order(
          std::vector<std::string>(std::make_move_iterator(src), std::make_move_iterator(source_keys_.end())));
      source_keys_.erase(src, source_keys_.end());
    }
  }

  bool ident(std::string_view word) {
    ++p_;
    for (std::size_t i = 1; i < word.size(); ++i) {
      if (p_ == end_) return fail_here(Code::EofValue);
      if (*p_++ != static_cast<unsigned char>(word[i])) return fail_here(Code::ExpectedIdent);
    }
    return true;
  }

  static bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

  bool parse_number() {
    if (*p_ == '-') ++p_;
    if (p_ == end_) return fail_here(Code::EofValue);
    const unsigned char c = *p_++;
    if (c == '0') {
      if (p_ != end_ && is_digit(*p_)) return fail_peek(Code::InvalidNumber);
    } else if (c >= '1' && c <= '9') {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    } else {
      return fail_here(Code::InvalidNumber);
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_) return fail_peek(Code::EofValue);
      if (!is_digit(*p_)) return fail_peek(Code::InvalidNumber);
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return fail_here(Code::EofValue);
      if (!is_digit(*p_++)) return fail_here(Code::InvalidNumber);
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    return true;
  }

  // Reads 4 hex digits after "\u".
  bool hex4(std::uint32_t& out) {
    if (end_ - p_ < 4) {
      p_ = end_;
      return fail_here(Code::EofString);
    }
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex_value(p_[i]);
      if (h < 0) {
        p_ += 4;
        return fail_here(Code::InvalidEscape);
      }
      v = (v << 4) | static_cast<std::uint32_t>(h);
    }
    p_ += 4;
    out = v;
    return true;
  }

  bool parse_escape(std::string& out) {
    // p_ is just after the backslash
    if (p_ == end_) return fail_here(Code::EofString);
    const unsigned char letter = *p_++;
    if (const char escaped = kEscaped[letter]; escaped != 0) {
      out.push_back(escaped);
      return true;
    }
    if (letter != 'u') return fail_here(Code::InvalidEscape);
    std::uint32_t n = 0;
    if (!hex4(n)) return false;
    if (n >= 0xDC00 && n <= 0xDFFF) return fail_here(Code::LoneLeadingSurrogate);
    if (n < 0xD800 || n > 0xDBFF) {
      text::append_utf8(out, n);
      return true;
    }
    // A leading surrogate must be followed by "\u" and a trailing one.
    if (p_ == end_) return fail_here(Code::EofString);
    if (*p_++ != '\\') return fail_here(Code::UnexpectedEndOfHexEscape);
    if (p_ == end_) return fail_here(Code::EofString);
    if (*p_++ != 'u') return fail_here(Code::UnexpectedEndOfHexEscape);
    std::uint32_t n2 = 0;
    if (!hex4(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here(Code::LoneLeadingSurrogate);
    text::append_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return true;
  }

  // p_ at the opening quote; leaves p_ after the closing one. `out` views the text itself
  // when the string has no escapes, else the decoded copy in scratch_.
  bool parse_string(std::string_view& out) {
    ++p_;
    bool bad_utf8 = false;
    escaped_ = false;
    const unsigned char* run = p_;
    for (;;) {
      // Fast scan over plain ASCII a word at a time, to the first byte that needs care;
      // the last few bytes of the text one by one.
      for (;;) {
        if (end_ - p_ < 8) {
          while (p_ != end_ && kStringClass[*p_] == 0) ++p_;
          break;
        }
        if (const std::uint64_t care = detail::word_care_mask(p_, true); care != 0) {
          p_ += std::countr_zero(care) / 8;
          break;
        }
        p_ += 8;
      }
      if (p_ == end_) return fail_here(Code::EofString);
      switch (kStringClass[*p_]) {
        case 1: {
          const auto* tail = reinterpret_cast<const char*>(run);
          const auto tail_size = static_cast<std::size_t>(p_ - run);
          if (escaped_) {
            scratch_.append(tail, tail_size);
            out = scratch_;
          } else {
            out = std::string_view(tail, tail_size);
          }
          ++p_;
          if (bad_utf8) return fail_here(Code::InvalidUnicode);
          return true;
        }
        case 2:
          if (!escaped_) {
            scratch_.clear();
            escaped_ = true;
            // The decoded text is no longer than the rest of the token: its room is made
            // once, so a large string is not copied as it grows.
            scratch_.reserve(static_cast<std::size_t>(token_end(p_) - run));
          }
          scratch_.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
          ++p_;
          if (!parse_escape(scratch_)) return false;
          run = p_;
          break;
        case 3:
          ++p_;
          return fail_here(Code::ControlCharacter);
        default: {
          const std::size_t n = utf8_sequence(p_, end_);
          if (n == 0) {
            bad_utf8 = true;
            ++p_;
          } else {
            p_ += n;
          }
          break;
        }
      }
    }
  }

  const unsigned char* begin_;
  const unsigned char* p_;
  const unsigned char* end_;
  const ParseOptions& options_;
  ParseError error_;
  detail::BlockCutter cutter_;
  KeyTable keys_;
  std::vector<Frame> frames_;
  detail::Storage<Value> values_;
  std::vector<Member> members_;
  std::vector<SortKey> sort_;  // scratch for sorting an object's members
  std::vector<std::string> source_keys_;
  // The end of the string token whose backslash or later byte `at` is: its closing quote,
  // or the end of the text.
  const unsigned char* token_end(const unsigned char* at) const noexcept {
    while (at != end_ && *at != '"') at += *at == '\\' && at + 1 != end_ ? 2 : 1;
    return at;
  }

  std::string scratch_;  // a string with escapes, decoded
  bool escaped_ = false;  // the last string read had escapes (and lies in scratch_)
};

}  // namespace

std::string ParseError::to_string() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::expected<Value, ParseError> parse(std::string_view text, const ParseOptions& options) {
  return Parser(text, options).run();
}

}  // namespace ostrel::core::json
