// Internals shared by the JSON sources.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/core/json.hpp"

namespace ostrel::core::json::detail {

struct Access {
  // Turns v (null, holding nothing) into the string of this text.
  static void set_string(Value& v, std::string_view text) {
    new (&v.text_) std::string(text);
    v.type_ = Type::String;
  }
  static void set_string(Value& v, std::string&& text) noexcept {
    new (&v.text_) std::string(std::move(text));
    v.type_ = Type::String;
  }
  // Turns v (null, holding nothing) into the number of exactly this text.
  static void set_number(Value& v, std::string_view text) { v.set_number_text(text); }
  // The parser's moves: dst is null; src is left null.
  static void move_into_empty(Value& dst, Value& src) noexcept { dst.take(src); }
  static void set_literal(Value& v, Type t, bool b) noexcept {
    v.type_ = t;
    v.bool_ = b;
  }
  // Turns v (null) into an empty array or object and returns it.
  static Array& make_array(Value& v) noexcept {
    new (&v.array_) Array();
    v.type_ = Type::Array;
    return v.array_;
  }
  static Object& make_object(Value& v) noexcept {
    new (&v.object_) Object(false);
    v.type_ = Type::Object;
    return v.object_;
  }
  // Unchecked reads of a value whose type the caller has checked.
  static const std::string& text(const Value& v) noexcept { return v.text_; }
  static const Array& array(const Value& v) noexcept { return v.array_; }
  static const Object& object(const Value& v) noexcept { return v.object_; }
  // Long key texts the parser shares among the keys it makes.
  static KeyText* new_key_text(std::string_view s) { return Key::new_text(s); }
  static void drop_key_text(KeyText* t) noexcept { Key::drop_text(t); }
  static Key share_key_text(KeyText* t) noexcept {
    t->refs.fetch_add(1, std::memory_order_relaxed);
    return Key::adopt(t);
  }
  // The key of the first n (at most Key::kInline) bytes of the little-endian word w.
  static Key short_key(std::uint64_t w, std::size_t n) noexcept { return Key::from_word(w, n); }
  // The key's first 8 bytes as a big-endian number, zeros past its end: ordered as the
  // bytes are.
  static std::uint64_t key_prefix(const Key& k) noexcept {
    std::uint64_t w;
    if (k.far())
      std::memcpy(&w, k.text()->chars(), 8);  // a key held apart has 8 bytes or more
    else
      w = k.bits_ >> 8;
    return __builtin_bswap64(w);
  }
  static Storage<Value>& items(Array& a) { return a.items_; }
  static Storage<Member>& members(Object& o) { return o.members_; }
};

struct Block {
  // One count for each part still in use, plus kOpen while the parser still cuts from it.
  std::atomic<std::size_t> parts;
};

// Cuts container storage for one parse out of blocks of growing size.
class BlockCutter {
 public:
  // Small texts get a small first block.
  explicit BlockCutter(std::size_t text_size)
      : next_block_(std::clamp<std::size_t>(text_size * 4, 256, kLargestBlock)) {}
  BlockCutter(const BlockCutter&) = delete;
  BlockCutter& operator=(const BlockCutter&) = delete;
  ~BlockCutter() { close(); }

  struct Part {
    void* data;
    Block* block;  // null: a buffer of its own
  };
  // Room for bytes (a multiple of 8, not 0).
  Part cut(std::size_t bytes) {
    if (bytes > kLargestPart) return {::operator new(bytes), nullptr};
    if (static_cast<std::size_t>(limit_ - next_) < bytes) open(bytes);
    void* p = next_;
    next_ += bytes;
    ++cuts_;
    return {p, block_};
  }

 private:
  static constexpr std::size_t kOpen = SIZE_MAX / 2;
  static constexpr std::size_t kLargestPart = 2048;
  // With its headers a block stays below 64 KiB: glibc consolidates and trims the heap on
  // every free of a larger chunk.
  static constexpr std::size_t kLargestBlock = 64 * 1024 - 64;
  static constexpr std::size_t kHeader = 16;

  void open(std::size_t bytes) {
    close();
    const std::size_t size = std::max(next_block_, bytes);
    next_block_ = std::min(next_block_ * 2, kLargestBlock);
    char* raw = static_cast<char*>(::operator new(kHeader + size));
    block_ = new (raw) Block{kOpen};
    next_ = raw + kHeader;
    limit_ = next_ + size;
    cuts_ = 0;
  }
  // Hands the block over to its parts: it is freed when the last one lets go (now, if all
  // have already).
  void close() noexcept {
    if (block_ == nullptr) return;
    const std::size_t drop = kOpen - cuts_;
    if (block_->parts.fetch_sub(drop, std::memory_order_acq_rel) == drop) ::operator delete(block_);
    block_ = nullptr;
    next_ = limit_ = nullptr;
  }

  Block* block_ = nullptr;
  char* next_ = nullptr;
  char* limit_ = nullptr;
  std::size_t cuts_ = 0;
  std::size_t next_block_;
};

// The bytes among the 8 at p that are '"', '\\' or a control character, or (when
// stop_non_ascii) 0x80 or above: the high bit of each such byte is set. A plain byte that
// follows one of those within the word may be marked too, so only the lowest mark is exact.
inline std::uint64_t word_care_mask(const void* p, bool stop_non_ascii) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  auto zero_byte = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  std::uint64_t hit = below_space | zero_byte(w ^ (kOnes * '"')) | zero_byte(w ^ (kOnes * '\\'));
  if (stop_non_ascii) hit |= w & kHigh;
  return hit;
}

// True when the word at p may hold a byte word_care_mask marks: callers only use it to skip
// words that are plain throughout.
inline bool word_needs_care(const void* p, bool stop_non_ascii) noexcept {
  return word_care_mask(p, stop_non_ascii) != 0;
}

// Shortest text that reads back to d: positional from 1e-5 up to 1e16 with ".0" on integral
// values, else exponent form ("1.0", "0.1", "1e21",
// "1e-7"). d must be finite.
std::string format_f64(double d);

// Length of the JSON number at the start of text, or 0 when there is none.
std::size_t scan_number(std::string_view text);

}  // namespace ostrel::core::json::detail
