// Text helpers over UTF-8: Unicode white space, counting in scalar values and UTF-16 code
// units, ASCII case folding (the NOCASE rule), lossy decoding and safe truncation.
//
// Functions that walk characters decode the way lossy decoding does: each maximal
// ill-formed subpart of the input counts as one U+FFFD. On valid UTF-8 this is plain
// decoding.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::core::text {

inline constexpr char32_t kReplacementChar = U'\uFFFD';

// One decoded step: the scalar value (U+FFFD for an ill-formed subpart) and the number of
// input bytes it used (at least 1 for non-empty input).
struct Decoded {
  char32_t ch = 0;
  std::size_t length = 0;
  bool valid = false;
};

// Decodes the character at the front of `s` (s must not be empty).
Decoded decode_front(std::string_view s) noexcept;
// Appends the UTF-8 form of `ch` (surrogates and values beyond U+10FFFF become U+FFFD).
void append_utf8(std::string& out, char32_t ch);

// The Unicode White_Space property (25 code points), not the C locale's isspace.
bool is_white_space(char32_t ch) noexcept;

// Removes White_Space characters from both ends / the start / the end.
std::string_view trim(std::string_view s) noexcept;
std::string_view trim_start(std::string_view s) noexcept;
std::string_view trim_end(std::string_view s) noexcept;
// Empty or made only of White_Space characters.
bool is_blank(std::string_view s) noexcept;

bool is_valid_utf8(std::string_view s) noexcept;
// Replaces every maximal ill-formed subpart with U+FFFD.
std::string to_utf8_lossy(std::string_view s);

// Length in Unicode scalar values.
std::size_t char_count(std::string_view s) noexcept;
// Length in UTF-16 code units (2 for characters beyond U+FFFF).
std::size_t utf16_length(std::string_view s) noexcept;

// The first `max_chars` characters of `s` (all of it when shorter); never splits a character.
std::string_view truncate_chars(std::string_view s, std::size_t max_chars) noexcept;
// Byte offset of the character with index `char_index`; s.size() for the index just past
// the end; nullopt beyond that.
std::optional<std::size_t> char_to_byte_offset(std::string_view s, std::size_t char_index) noexcept;

// Byte offset of a UTF-16 offset; nullopt when it falls inside a surrogate pair or
// beyond the end (the end itself maps to s.size()).
std::optional<std::size_t> utf16_to_byte_offset(std::string_view s, std::size_t utf16_offset) noexcept;
// UTF-16 offset of a byte offset; nullopt when it is not on a character boundary or beyond
// the end.
std::optional<std::size_t> byte_to_utf16_offset(std::string_view s, std::size_t byte_offset) noexcept;

// The short backslash escape of a character that quoted text writes as two characters
// (\" \\ \n \t \r), or nullopt for any other character.
std::optional<std::string_view> short_escape(char32_t ch) noexcept;

// ASCII-only case mapping: letters A-Z/a-z change, every other byte stays.
constexpr char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
constexpr char ascii_upper(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
// Equal under SQLite's NOCASE: same length, ASCII letters without case, other bytes exact.
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;
// Three-way NOCASE comparison (<0, 0, >0), as the NOCASE collation orders.
int ascii_icompare(std::string_view a, std::string_view b) noexcept;

// Full Unicode lower-casing (root locale). Ill-formed input is decoded lossily first.
std::string to_lower_unicode(std::string_view s);
// Full Unicode upper-casing (ICU), same rules as to_lower_unicode.
std::string to_upper_unicode(std::string_view s);

}  // namespace ostrel::core::text
