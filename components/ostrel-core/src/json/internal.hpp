// Internals shared by the JSON sources.
#pragma once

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
  static Value number(std::string text) {
    Value v;
    v.type_ = Type::Number;
    v.text_ = std::move(text);
    return v;
  }
  static Value string(std::string text) {
    Value v;
    v.type_ = Type::String;
    v.text_ = std::move(text);
    return v;
  }
  // Turns v (null or moved from, so holding no array or object) into an empty string or
  // number whose text the caller fills in.
  static std::string& text_of(Value& v, Type t) {
    v.type_ = t;
    v.text_.clear();
    return v.text_;
  }
  // The parser's moves: dst and v are null or moved from (no array or object held).
  static void move_into_empty(Value& dst, Value& src) noexcept {
    dst.type_ = src.type_;
    dst.bool_ = src.bool_;
    dst.text_.swap(src.text_);
    dst.array_.swap(src.array_);
    dst.object_.swap(src.object_);
    src.type_ = Type::Null;
  }
  static void set_literal(Value& v, Type t, bool b) noexcept {
    v.type_ = t;
    v.bool_ = b;
  }
  static void set_array(Value& v, std::unique_ptr<Array> a) noexcept {
    v.type_ = Type::Array;
    v.array_ = std::move(a);
  }
  static void set_object(Value& v, std::unique_ptr<Object> o) noexcept {
    v.type_ = Type::Object;
    v.object_ = std::move(o);
  }
  static std::vector<Value>& items(Array& a) { return a.items_; }
  static std::vector<Member>& members(Object& o) { return o.members_; }
};

// True when any of the 8 bytes at p is '"', '\\' or a control character, or (when
// stop_non_ascii) is 0x80 or above. May also be true for a plain byte that follows one of
// those within the word: callers only use it to skip words that are plain throughout.
inline bool word_needs_care(const void* p, bool stop_non_ascii) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  auto zero_byte = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  std::uint64_t hit = below_space | zero_byte(w ^ (kOnes * '"')) | zero_byte(w ^ (kOnes * '\\'));
  if (stop_non_ascii) hit |= w & kHigh;
  return hit != 0;
}

// Shortest text that reads back to d: positional from 1e-5 up to 1e16 with ".0" on integral
// values, else exponent form ("1.0", "0.1", "1e21",
// "1e-7"). d must be finite.
std::string format_f64(double d);

// Length of the JSON number at the start of text, or 0 when there is none.
std::size_t scan_number(std::string_view text);

}  // namespace ostrel::core::json::detail
