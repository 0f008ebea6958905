/*
 * Checks the JSON parser through its text interface: what it accepts, the value it builds, and the
 * exact message and position when it refuses. Valid input is mostly judged by parsing it and
 * writing it back in compact form, where object keys come out in byte order whatever order they
 * were read in. Separate tests cover UTF-8 in strings, the nesting limit and the optional record
 * of source key order. The last test mutates valid documents and compares acceptance with
 * nlohmann/json, then reads accepted values back from their own output.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "ostrel/core/json.hpp"

namespace json = ostrel::core::json;

namespace {

// Repeats the opening text, places the inner text once, then repeats the closing text: depth 2
// with "[", "1" and "]" gives [[1]]. Depth counts repeats, so an opening text with two brackets
// adds two levels each time.
std::string nested(std::size_t depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += open;
  s += inner;
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

// `text` parses and is written back as `compact`.
void expect_compact(std::string_view text, std::string_view compact) {
  SCOPED_TRACE(text);
  auto v = json::parse(text);
  // Must stop on failure, because the value is dereferenced below.
  ASSERT_TRUE(v.has_value()) << v.error().to_string();
  EXPECT_EQ(json::to_string(*v), compact);
}

// The numbers include ones outside the 64-bit integer range and an exponent of -999, so a parser
// that converted them to machine numbers could not give the same text back. Object keys are
// already in byte order here, since the writer would otherwise reorder them.
TEST(JsonParse, ValidTextRoundTripsByteForByte) {
  // Compact input comes back unchanged: number text, key order and raw UTF-8 are kept.
  const char* cases[] = {
      "null",
      "true",
      "false",
      "0",
      "-0",
      "1.50",
      "1e3",
      "1E+3",
      "-0.0e-0",
      "2.5E-10",
      "123456789012345678901234567890.123456789012345678901234567890e-999",
      "-18446744073709551616",
      "\"\"",
      "\"plain\"",
      "\"caf\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x82\xac\"",
      "\"a/b\x7f\"",
      "[]",
      "{}",
      "[[],{},[{}]]",
      "[1,\"two\",3.0,null,true]",
      "{\"a\":{\"b\":[1,{\"c\":null}]},\"b\":-1.0e+5}",
      "{\"\":0,\"A\":1,\"a\":2,\"ab\":3,\"z\":4}",
  };
  for (const char* text : cases) expect_compact(text, text);
}

TEST(JsonParse, NormalisesWhitespaceAndEscapes) {
  struct Case {
    const char* text;
    const char* compact;
  };
  const Case cases[] = {
      {" \t\r\n[ 1 , 2 ]\n ", "[1,2]"},
      {"{ \"b\" : 1 , \"a\" : 2 }", "{\"a\":2,\"b\":1}"},
      {"\"\\u0041\\/\\\"\\\\\"", "\"A/\\\"\\\\\""},
      {"\"\\b\\f\\n\\r\\t\"", "\"\\b\\f\\n\\r\\t\""},
      {"\"\\u0000\\u001F\\u007f\"", "\"\\u0000\\u001f\x7f\""},
      {"\"\\u00e9\\u20AC\"", "\"\xc3\xa9\xe2\x82\xac\""},
      {"\"\\ud83d\\ude00\"", "\"\xf0\x9f\x98\x80\""},  // surrogate pair
      {"\"\\uD800\\uDC00\"", "\"\xf0\x90\x80\x80\""},  // first supplementary code point
      {"\"\\uDBFF\\uDFFF\"", "\"\xf4\x8f\xbf\xbf\""},  // last code point
      {"{\"a\":1,\"a\":2,\"b\":0,\"a\":3}", "{\"a\":3,\"b\":0}"},  // last repeat wins
      // Keys that agree in their first 8 bytes, keys with NUL bytes, bytes above 0x7f.
      {"{\"abcdefghZ\":1,\"abcdefgh\":2,\"abcdefghA\":3,\"abcdefgh\":4}",
       "{\"abcdefgh\":4,\"abcdefghA\":3,\"abcdefghZ\":1}"},
      {"{\"a\\u0000\":1,\"a\":2,\"\\u0000\":3,\"\":4}", "{\"\":4,\"\\u0000\":3,\"a\":2,\"a\\u0000\":1}"},
      {"{\"\xc3\xa9\":1,\"z\":2}", "{\"z\":2,\"\xc3\xa9\":1}"},
  };
  for (const auto& c : cases) expect_compact(c.text, c.compact);

  // An object of more than 16 members, with a repeat, out of order.
  std::map<std::string, int> kept;
  std::string text = "{";
  // Counting down puts the keys out of order in the text. The map sorts them as strings, as the
  // writer must, so shared_prefix_10 comes before shared_prefix_2.
  for (int i = 19; i >= 0; --i) {
    const std::string key = "shared_prefix_" + std::to_string(i);
    text += "\"" + key + "\":" + std::to_string(i) + ",";
    kept[key] = i;
  }
  text += "\"shared_prefix_7\":99}";
  kept["shared_prefix_7"] = 99;
  std::string expected = "{";
  for (const auto& [key, value] : kept) expected += "\"" + key + "\":" + std::to_string(value) + ",";
  // Turns the comma left after the last member into the closing brace.
  expected.back() = '}';
  expect_compact(text, expected);

  // Strings with escapes past the size from which they move into their value, beside small
  // ones (as values and keys) read after them.
  const std::string big(100'000, 'x');
  // In JSON text this is an escaped quote, 100,000 letters, an escaped newline and the letters
  // again, which decodes to 200,002 bytes.
  const std::string escaped = "\\\"" + big + "\\n" + big;
  auto v = json::parse("[\"" + escaped + "\",\"a\\tb\",{\"k\\u0041\":\"" + escaped + "\"},\"\\u00e9\"]");
  ASSERT_TRUE(v.has_value()) << v.error().to_string();
  const auto& items = v->as_array();
  // Guards the indexing up to 3 below.
  ASSERT_EQ(items.size(), 4u);
  const std::string decoded = "\"" + big + "\n" + big;
  // A plain comparison inside EXPECT_TRUE keeps a failure from printing both huge strings.
  EXPECT_TRUE(items.begin()[0].as_string() == decoded);
  EXPECT_EQ(items.begin()[1].as_string(), "a\tb");
  ASSERT_NE(items.begin()[2].find("kA"), nullptr);
  EXPECT_TRUE(items.begin()[2].find("kA")->as_string() == decoded);
  EXPECT_EQ(items.begin()[3].as_string(), "\xc3\xa9");
}

TEST(JsonParse, ErrorTextsAndPositions) {
  struct Case {
    // A std::string rather than a char pointer, so that the case with a NUL byte inside keeps its
    // full length.
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\n", "EOF while parsing a value at line 2 column 0"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"ab\\", "EOF while parsing a string at line 1 column 4"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
      {"\"\\uD800\\", "EOF while parsing a string at line 1 column 8"},
      {"x", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"[1,,2]", "expected value at line 1 column 4"},
      {"+1", "expected value at line 1 column 1"},
      {"'a'", "expected value at line 1 column 1"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulL", "expected ident at line 1 column 4"},
      {"fals", "EOF while parsing a value at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1}", "expected `,` or `]` at line 1 column 3"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1]", "expected `,` or `}` at line 1 column 7"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2}", "key must be a string at line 1 column 8"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\U0041\"", "invalid escape at line 1 column 3"},
      {"\"\\u12x4\"", "invalid escape at line 1 column 7"},
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e-", "EOF while parsing a value at line 1 column 3"},
      {std::string("\"a\x01\""), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {std::string("\"a\0\"", 4),
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800\\uD800\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1,\n]", "trailing comma at line 2 column 1"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[]]", "trailing characters at line 1 column 3"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"nullx", "trailing characters at line 1 column 5"},
      {"[\n  1,\n  x\n]", "expected value at line 3 column 3"},
      {"{\n\"a\": trux\n}", "expected ident at line 2 column 9"},
      {"{\n\"a\": tru\n}", "expected ident at line 3 column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = json::parse(c.text);
    // The error may be read only when there is no value.
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().to_string(), c.error);
  }
}

TEST(JsonParse, InvalidUtf8InStringsIsRejectedAtTheClosingQuote) {
  const char* bad[] = {
      "\xc0\xaf",  // overlong '/'
      "\xc1\xbf",  // overlong
      "\xe0\x80\xaf",  // overlong three-byte
      "\xed\xa0\x80",  // encoded surrogate
      "\xf0\x80\x80\xaf",  // overlong four-byte
      "\xf4\x90\x80\x80",  // above U+10FFFF
      "\xf5\x80\x80\x80",  // invalid lead
      "\xff",  // never valid
      "\x80",  // lone continuation
      "\xe2\x82",  // truncated
      "\xc3",  // truncated before the quote
  };
  // Two good letters come first, so the error position differs from the start of the bad bytes.
  for (const char* b : bad) {
    std::string text = std::string("\"ab") + b + "\"";
    SCOPED_TRACE(text);
    auto v = json::parse(text);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message, "invalid unicode code point");
    EXPECT_EQ(v.error().line, 1u);
    // The closing quote is the last byte, and columns count bytes rather than characters: with the
    // single byte ff the text is 5 bytes long and the error is at column 5.
    EXPECT_EQ(v.error().column, text.size());
    // The same bytes in an object key fail the same way.
    auto k = json::parse("{" + text + ":1}");
    ASSERT_FALSE(k.has_value());
    EXPECT_EQ(k.error().message, "invalid unicode code point");
  }
  // A string that is cut off reports the missing end, even after bad bytes.
  auto eof = json::parse("\"\xff");
  // The missing end wins because the bytes are judged only once the closing quote is found.
  ASSERT_FALSE(eof.has_value());
  EXPECT_EQ(eof.error().message, "EOF while parsing a string");
}

TEST(JsonParse, DepthLimit) {
  struct Shape {
    const char* open;
    const char* close;
  };
  // Arrays alone, objects alone, and the two alternating, so that both kinds are shown to share
  // one depth count.
  const Shape shapes[] = {{"[", "]"}, {"{\"a\":", "}"}, {"[{\"k\":", "}]"}};
  for (const auto& s : shapes) {
    SCOPED_TRACE(s.open);
    // Levels added by one repeat of the opening text; the array and object pair adds two.
    const std::size_t per = std::string_view(s.open) == "[{\"k\":" ? 2 : 1;
    // The deepest nesting that is allowed is 127. For pairs the division rounds down to 63
    // repeats, or 126 levels, which is why the block below adds one more array.
    auto ok = json::parse(nested(127 / per, s.open, "1", s.close));
    EXPECT_TRUE(ok.has_value()) << ok.error().to_string();
    if (per == 2) {
      // 126 levels from pairs, one more array makes 127.
      EXPECT_TRUE(json::parse("[" + nested(63, s.open, "1", s.close) + "]").has_value());
    }
    // 128 divides evenly by both 1 and 2, so each shape is exactly one level too deep.
    auto bad = json::parse(nested(128 / per, s.open, "1", s.close));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message, "recursion limit exceeded");
    // Reported at the opening character of the 128th level.
    const std::size_t open_len = std::string_view(s.open).size();
    // For single shapes 127 openings come before the failing one: "[" gives column 128, and the
    // five-byte object opening gives 636. For pairs the 128th level is the brace of the 64th pair,
    // one byte after its bracket, so 63 * 6 + 2 = 380.
    const std::size_t column = per == 1 ? 127 * open_len + 1 : 63 * open_len + 2;
    EXPECT_EQ(bad.error().to_string(), "recursion limit exceeded at line 1 column " + std::to_string(column));
  }
  // Empty containers count too.
  EXPECT_TRUE(json::parse(nested(126, "[", "[]", "]")).has_value());
  // 127 arrays around an empty object make 128 levels, even though the object holds nothing.
  EXPECT_FALSE(json::parse(nested(127, "[", "{}", "]")).has_value());
  // A custom limit, and very deep input that only fails.
  json::ParseOptions two;
  two.max_depth = 2;
  EXPECT_TRUE(json::parse("[[1]]", two).has_value());
  EXPECT_EQ(json::parse("[[[1]]]", two).error().to_string(), "recursion limit exceeded at line 1 column 3");
  // The limit must stop the parser early; recursing a million levels could exhaust the stack.
  EXPECT_EQ(json::parse(std::string(1'000'000, '[')).error().message, "recursion limit exceeded");
}

TEST(JsonParse, KeepSourceOrderRecordsKeysInTextOrder) {
  const char* text = R"({"b":1,"a":{"z":0,"y":1},"b":3,"c":[{"q":1,"p":2}]})";
  json::ParseOptions keep;
  keep.keep_source_order = true;
  auto v = json::parse(text, keep);
  ASSERT_TRUE(v.has_value());
  const auto* order = v->as_object().source_order();
  ASSERT_NE(order, nullptr);
  // A repeated key is listed at each place it occurs, though the object keeps one member with the
  // last value, 3.
  EXPECT_EQ(*order, (std::vector<std::string>{"b", "a", "b", "c"}));
  // Each nested object carries its own order, inside arrays as well.
  EXPECT_EQ(*v->find("a")->as_object().source_order(), (std::vector<std::string>{"z", "y"}));
  EXPECT_EQ(*v->find("c")->as_array()[0].as_object().source_order(), (std::vector<std::string>{"q", "p"}));
  EXPECT_EQ(json::to_string(*v), R"({"a":{"y":1,"z":0},"b":3,"c":[{"p":2,"q":1}]})");

  auto plain = json::parse(text);
  ASSERT_TRUE(plain.has_value());
  // Null means the order was not recorded, which differs from the empty list an empty object gives
  // below.
  EXPECT_EQ(plain->as_object().source_order(), nullptr);
  EXPECT_EQ(*plain, *v);  // source order does not take part in equality

  auto empty = json::parse("{}", keep);
  ASSERT_NE(empty->as_object().source_order(), nullptr);
  EXPECT_TRUE(empty->as_object().source_order()->empty());
}

// Accept/reject agreement with nlohmann/json on mutations of valid documents (both follow
// RFC 8259; depth stays far below our limit).
TEST(JsonParse, AgreesWithNlohmannOnAcceptance) {
  const std::string seeds[] = {
      R"({"a":[1,2.5,-3e4,"x\ny\u00e9\ud83d\ude00"],"b":{"c":null,"d":true,"e":false}})",
      R"([0,-0,1E5,1.0e-5,"\\\"\/\b\f\n\r\t",{},[]])",
      "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"",
  };
  // Mixes structural characters, parts of numbers and literals, a control byte, a newline and
  // pieces of UTF-8 sequences, so edits reach the different branches of the grammar.
  const char alphabet[] = "{}[],:\"\\/ 0123456789.eE+-tfnulrsaxu\x7f\x80\xc3\xa9\xed\xf0\x01\n";
  // The fixed seed and the direct use of the generator's output, with no distribution object, make
  // the sequence of draws repeatable.
  std::mt19937 rng(20240611);
  int disagreements = 0;
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[static_cast<std::size_t>(round) % std::size(seeds)];
    // One to three edits keep the text close to valid, so that a fair share of it still parses.
    const int edits = 1 + static_cast<int>(rng() % 3);
    // The empty check keeps the modulus below from being zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t pos = rng() % text.size();
      // Leaves out the terminating NUL that the array size includes.
      const char c = alphabet[rng() % (sizeof alphabet - 1)];
      switch (rng() % 3) {
        case 0:
          text[pos] = c;
          break;
        case 1:
          // Inserts before an existing character, so this edit does not append to the end.
          text.insert(text.begin() + static_cast<std::ptrdiff_t>(pos), c);
          break;
        default:
          text.erase(pos, 1);
      }
    }
    const bool ours = json::parse(text).has_value();
    const bool theirs = nlohmann::json::accept(text);
    if (ours != theirs) {
      ADD_FAILURE() << "disagreement on: " << text << " ours=" << ours;
      // Stops at the sixth disagreement to keep the output readable.
      if (++disagreements > 5) return;
    }
    if (ours) {
      ++accepted;
      // Our compact output reads back to the same value.
      auto v = json::parse(text);
      // Compares values rather than text, because the mutated input may hold spaces, escapes or
      // key orders that the compact form does not keep.
      auto again = json::parse(json::to_string(*v));
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(*again, *v);
    }
  }
  // The mutations produce both kinds of input.
  EXPECT_GT(accepted, 100);
  // If nearly every text were accepted or rejected, the agreement above would say little about the
  // other kind.
  EXPECT_LT(accepted, 19900);
}

}  // namespace
