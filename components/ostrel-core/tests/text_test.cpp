#include "ostrel/core/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace ostrel::core::text {
namespace {

std::string u8(char32_t ch) {
  std::string s;
  append_utf8(s, ch);
  return s;
}

TEST(Text, WhiteSpaceIsTheUnicodePropertySet) {
  const std::vector<char32_t> white = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                       0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                       0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c = 0; c <= 0x3100; ++c) {
    bool expected = std::find(white.begin(), white.end(), c) != white.end();
    EXPECT_EQ(is_white_space(c), expected) << std::hex << static_cast<unsigned>(c);
  }
  // Not White_Space, although often treated as such.
  for (char32_t c : {0x1C, 0x1D, 0x1E, 0x1F, 0x180E, 0x200B, 0x200C, 0x200D, 0x2060, 0xFEFF})
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(Text, TrimAndBlank) {
  struct Case {
    std::string in;
    std::string trimmed;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"  abc\t\n", "abc"},
      {u8(0x3000) + "名前" + u8(0xA0) + u8(0x2029), "名前"},
      {u8(0x85) + "x y" + u8(0x205F), "x y"},
      {u8(0xFEFF) + "x", u8(0xFEFF) + "x"},  // BOM is not white space
      {"x" + u8(0x200B), "x" + u8(0x200B)},  // zero-width space is not either
      {std::string("\x1f") + "x", "\x1fx"},  // unit separator (isspace says no too)
      {" \xC2", "\xC2"},  // a broken sequence stops the trim
      {"\xA0 x", "\xA0 x"},  // lone continuation byte is not U+00A0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim(c.in), c.trimmed);
  }
  EXPECT_EQ(trim_start("  a  "), "a  ");
  EXPECT_EQ(trim_end("  a  "), "  a");
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t" + u8(0x3000) + u8(0x1680)));
  EXPECT_FALSE(is_blank(" ."));
  EXPECT_FALSE(is_blank(u8(0x200B)));
}

TEST(Text, CountsScalarValuesAndUtf16Units) {
  struct Case {
    std::string s;
    std::size_t chars;
    std::size_t utf16;
  };
  const std::vector<Case> cases = {
      {"", 0, 0},
      {"abc", 3, 3},
      {"é", 1, 1},
      {"日本語", 3, 3},
      {"😀", 1, 2},
      {"a😀b", 3, 4},
      {"\xF0\x9F\x98", 1, 1},  // truncated 4-byte sequence: one U+FFFD
      {"\xFF\xFE", 2, 2},  // two invalid bytes: two U+FFFD
      {"\xED\xA0\x80", 3, 3},  // encoded surrogate: three maximal subparts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(char_count(c.s), c.chars);
    EXPECT_EQ(utf16_length(c.s), c.utf16);
  }
}

TEST(Text, LossyDecodingReplacesMaximalSubparts) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string R = u8(0xFFFD);
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"ünï", "ünï"},
      {"\x80", R},
      {"a\xC3", "a" + R},
      {"\xC3(", R + "("},
      {"\xE2\x82", R},  // truncated 3-byte sequence
      {"\xE2\x82(", R + "("},
      {"\xF0\x9F\x98\x28", R + "("},
      {"\xC0\xAF", R + R},  // overlong lead bytes are never valid
      {"\xE0\x80\xAF", R + R + R},  // E0 needs A0..BF next
      {"\xED\xA0\x80", R + R + R},  // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // beyond U+10FFFF
      {"\xF5", R},
      {"\xF1\x80\x80\xE1\x80\xC2", R + R + R},  // the W3C sample: three subparts
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + R + R + R + "b" + R + "c" + R + R + "d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(to_utf8_lossy(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
    EXPECT_TRUE(is_valid_utf8(to_utf8_lossy(c.in)));
    EXPECT_EQ(char_count(c.in), char_count(c.out));
  }
}

TEST(Text, TruncatesOnCharacterBoundaries) {
  EXPECT_EQ(truncate_chars("abcdef", 3), "abc");
  EXPECT_EQ(truncate_chars("ab", 5), "ab");
  EXPECT_EQ(truncate_chars("日本語テキスト", 3), "日本語");
  EXPECT_EQ(truncate_chars("a😀b", 2), "a😀");
  EXPECT_EQ(truncate_chars("x", 0), "");
  EXPECT_EQ(char_to_byte_offset("a😀b", 2), 5u);
  EXPECT_EQ(char_to_byte_offset("a😀b", 3), 6u);
  EXPECT_EQ(char_to_byte_offset("a😀b", 4), std::nullopt);
}

TEST(Text, Utf16OffsetConversions) {
  const std::string s = "a😀é";  // bytes: 1 + 4 + 2; UTF-16: 1 + 2 + 1
  // Offsets that stand on a character boundary convert both ways.
  const std::pair<std::size_t, std::size_t> utf16_and_byte[] = {{0, 0}, {1, 1}, {3, 5}, {4, 7}};
  for (const auto& [utf16, byte] : utf16_and_byte) {
    EXPECT_EQ(utf16_to_byte_offset(s, utf16), byte) << utf16;
    EXPECT_EQ(byte_to_utf16_offset(s, byte), utf16) << byte;
  }
  EXPECT_EQ(utf16_to_byte_offset(s, 2), std::nullopt);  // between the surrogates
  EXPECT_EQ(utf16_to_byte_offset(s, 5), std::nullopt);
  EXPECT_EQ(byte_to_utf16_offset(s, 2), std::nullopt);  // inside the emoji
  EXPECT_EQ(byte_to_utf16_offset(s, 8), std::nullopt);
}

TEST(Text, AsciiCaseFoldingIsNocase) {
  EXPECT_EQ(ascii_lower("AbC-Ä-Ω"), "abc-Ä-Ω");
  EXPECT_EQ(ascii_upper("abc-ä"), "ABC-ä");
  EXPECT_TRUE(ascii_iequals("Demo", "dEMO"));
  EXPECT_FALSE(ascii_iequals("Ärger", "ärger"));  // non-ASCII letters compare exactly
  EXPECT_FALSE(ascii_iequals("demo", "demo "));
  EXPECT_FALSE(ascii_iequals("a[", "A{"));  // '[' and '{' are not letters
  EXPECT_EQ(ascii_icompare("abc", "ABD"), -1);
  EXPECT_EQ(ascii_icompare("ABC", "abc"), 0);
  EXPECT_EQ(ascii_icompare("ab", "ABC"), -1);
  EXPECT_EQ(ascii_icompare("_", "a"), -1);  // '_' (0x5F) sorts before 'a' once folded
  EXPECT_EQ(ascii_icompare("\xC3\xA9", "e"), 1);
}

TEST(Text, ShortEscapes) {
  const std::pair<char32_t, std::optional<std::string_view>> cases[] = {
      {U'"', "\\\""},
      {U'\\', "\\\\"},
      {U'\n', "\\n"},
      {U'\t', "\\t"},
      {U'\r', "\\r"},
      {U'\0', std::nullopt},
      {U'\x1f', std::nullopt},
      {U'\x7f', std::nullopt},
      {U'\'', std::nullopt},
      {U'a', std::nullopt},
      {U'\u2028', std::nullopt},
      {U'\u010A', std::nullopt},  // a character whose low byte is \n is not one
  };
  for (const auto& [ch, escape] : cases) EXPECT_EQ(short_escape(ch), escape) << static_cast<std::uint32_t>(ch);
}

TEST(Text, UnicodeLowerCasing) {
  EXPECT_EQ(to_lower_unicode("ÄÖÜ ΣΑΣ İ Straße"), "äöü σας i̇ straße");
  EXPECT_EQ(to_lower_unicode(""), "");
  EXPECT_EQ(to_lower_unicode("A\xFF"), "a" + u8(0xFFFD));
  EXPECT_EQ(to_upper_unicode("äöü straße ǆ"), "ÄÖÜ STRASSE Ǆ");
  EXPECT_EQ(to_upper_unicode("a\xFF"), "A" + u8(0xFFFD));
}

}  // namespace
}  // namespace ostrel::core::text
