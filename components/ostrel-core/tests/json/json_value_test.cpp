/*
 * Exercises json::Value and json::Key as data types, and then the writers that turn them into
 * text. The first half covers how numbers are stored and viewed, what copies, moves and edits do
 * to shared or in-place storage, and how objects order and compare their members. The second half
 * checks escaping, the size count, pretty output and canonical output. Many cases parse a text and
 * expect the same text back, which ties parser and writer together, so such inputs must already be
 * in the form the writer produces.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "ostrel/core/json.hpp"

namespace json = ostrel::core::json;

namespace {

// Uses EXPECT because ASSERT needs a function returning void. After a failed parse the caller gets
// a null value and carries on.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

TEST(JsonValue, DoublesUseShortestRoundTripText) {
  struct Case {
    double d;
    const char* text;
  };
  // The rows sit around the switches in notation: 1e15 is written out with ".0" but 1e16 takes an
  // exponent, and 0.00001 is written out but 1e-6 is not. 9007199254740993 is 2^53 + 1, which a
  // double cannot hold, so the literal is already 9007199254740992 before the value sees it.
  const Case cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e21, "1e21"},
      {1.5e300, "1.5e300"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {2.5e-5, "0.000025"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {1.25e-7, "1.25e-7"},
      {5e-324, "5e-324"},
      {9007199254740993.0, "9007199254740992.0"},
      {12345678.9, "12345678.9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    json::Value v(c.d);
    ASSERT_TRUE(v.is_number());
    EXPECT_EQ(v.number_text(), c.text);
    // Equality treats 0.0 and -0.0 as the same, so the text check above is what catches a lost
    // sign.
    EXPECT_EQ(v.as_f64(), c.d);
  }
  // JSON has no notation for NaN or the infinities; they become null.
  EXPECT_TRUE(json::Value(std::nan("")).is_null());
  EXPECT_TRUE(json::Value(std::numeric_limits<double>::infinity()).is_null());
  EXPECT_TRUE(json::Value(-std::numeric_limits<double>::infinity()).is_null());
}

TEST(JsonValue, IntegersAndNumberViews) {
  EXPECT_EQ(json::Value(-5).number_text(), "-5");
  EXPECT_EQ(json::Value(std::numeric_limits<std::int64_t>::min()).number_text(), "-9223372036854775808");
  EXPECT_EQ(json::Value(std::numeric_limits<std::uint64_t>::max()).number_text(), "18446744073709551615");
  EXPECT_EQ(json::Value(7u).as_i64(), 7);

  // An empty optional means that the view must refuse the number.
  struct Case {
    const char* text;
    std::optional<std::int64_t> i64;
    std::optional<std::uint64_t> u64;
    std::optional<double> f64;
  };
  // The views are independent. "-0" is 0 as i64, has no u64 and keeps its sign as a double;
  // 9223372036854775808 fits u64 but not i64. "1.0" and "1e3" have no integer view although they
  // are whole. Overflow and underflow differ: 1e400 has no double, while 1e-400 becomes zero. The
  // long row has an exponent in range, but its leading zeros push the value below the smallest
  // double.
  const Case cases[] = {
      {"0", 0, 0u, 0.0},
      {"-0", 0, std::nullopt, -0.0},
      {"42", 42, 42u, 42.0},
      {"-42", -42, std::nullopt, -42.0},
      {"1.0", std::nullopt, std::nullopt, 1.0},
      {"1e3", std::nullopt, std::nullopt, 1000.0},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max(), 9223372036854775807u, 9223372036854775807.0},
      {"9223372036854775808", std::nullopt, 9223372036854775808u, 9223372036854775808.0},
      {"18446744073709551616", std::nullopt, std::nullopt, 18446744073709551616.0},
      {"1e400", std::nullopt, std::nullopt, std::nullopt},
      {"-1e400", std::nullopt, std::nullopt, std::nullopt},
      {"1e-400", std::nullopt, std::nullopt, 0.0},
      {"-0.000001e-400", std::nullopt, std::nullopt, -0.0},
      {"0.0000000000000000000000000000000000000000000000000000000000000001e-300", std::nullopt, std::nullopt, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = json::Value::number_from_text(c.text);
    ASSERT_TRUE(v.has_value());
    // 18446744073709551616 is written as an integer yet fits neither 64-bit view, so the views
    // cannot vouch for it and the condition names it.
    EXPECT_EQ(v->is_integer(),
              c.i64.has_value() || c.u64.has_value() || std::string_view(c.text) == "18446744073709551616");
    EXPECT_EQ(v->as_i64(), c.i64);
    EXPECT_EQ(v->as_u64(), c.u64);
    EXPECT_EQ(v->as_f64(), c.f64);
    if (c.f64) {
      // The comparison above cannot tell -0.0 from 0.0; the sign bit can.
      EXPECT_EQ(std::signbit(*v->as_f64()), std::signbit(*c.f64));
    }
  }
  for (const char* bad : {"", "01", "1.", ".5", "+1", " 1", "1 ", "NaN", "Infinity", "1e", "0x10", "--1", "1.5.3"}) {
    EXPECT_FALSE(json::Value::number_from_text(bad).has_value()) << bad;
  }
}

// Short number text is held in the value itself, long text on the heap: copies, moves,
// assignment over the other form and parsing must keep the text on both sides of the limit.
TEST(JsonValue, NumberTextSurvivesCopiesAndMovesAtEveryLength) {
  // The minus sign adds a character, so 30 to 33 digits give texts of 31 to 34 characters.
  for (const std::size_t digits : {1u, 30u, 31u, 32u, 33u, 200u}) {
    SCOPED_TRACE(digits);
    const std::string text = "-" + std::string(digits - 1, '7') + "1";
    auto parsed = json::parse("[" + text + "," + text + "]");
    ASSERT_TRUE(parsed.has_value());
    json::Value source = parsed->as_array()[0];
    EXPECT_EQ(source.number_text(), text);
    EXPECT_EQ(json::to_string(*parsed), "[" + text + "," + text + "]");

    json::Value copy = source;
    json::Value moved = std::move(source);
    EXPECT_EQ(copy, moved);
    EXPECT_EQ(moved.number_text(), text);
    EXPECT_TRUE(source.is_null());

    // One target begins with a one-character text and the other with 40 digits, so each new text
    // replaces both a short and a long one.
    json::Value short_number = 5;
    json::Value long_number = *json::Value::number_from_text(std::string(40, '9'));
    short_number = copy;
    long_number = moved;
    EXPECT_EQ(short_number.number_text(), text);
    EXPECT_EQ(long_number.number_text(), text);
    copy = json::Value("now a string");
    // The value changes kind: the old digits must be gone, and number_text on a string gives an
    // empty text.
    EXPECT_EQ(copy.as_string(), "now a string");
    EXPECT_EQ(copy.number_text(), "");
  }
}

// The parser cuts the storage of many containers out of shared blocks: parts moved out of a
// document must outlive it, and editing a part must not touch its neighbours.
TEST(JsonValue, ParsedContainersOutliveTheirDocumentAndStayEditable) {
  std::string text = "[";
  for (int i = 0; i < 300; ++i)
    text += std::string(i > 0 ? "," : "") + R"({"a":[1,2],"b":{"c":"x"},"n":)" + std::to_string(i) + "}";
  text += "]";
  auto doc = json::parse(text);
  ASSERT_TRUE(doc.has_value());
  // Element 150 is moved out and element 3 copied, so both ways of leaving the document are tried.
  json::Value kept = std::move(doc->as_array()[150]);
  const json::Value copy = doc->as_array()[3];
  // A reference into the document: its checks must come before the document is replaced below,
  // after which it dangles.
  json::Value& neighbour = doc->as_array()[151];
  neighbour["b"].as_object().erase("c");
  neighbour["b"].insert("z", 1);  // in place, in the room the erase left
  neighbour["a"].push_back(3);  // outgrows its part
  EXPECT_EQ(json::to_string(neighbour), R"({"a":[1,2,3],"b":{"z":1},"n":151})");
  EXPECT_EQ(json::to_string(doc->as_array()[152]), R"({"a":[1,2],"b":{"c":"x"},"n":152})");
  // Drops the document while kept and copy live on; the edits that follow would touch freed memory
  // if they still relied on it.
  doc = json::Value();

  kept["b"].insert("a", true);
  kept["a"].as_array().clear();
  kept["a"].push_back("y");
  EXPECT_EQ(json::to_string(kept), R"({"a":["y"],"b":{"a":true,"c":"x"},"n":150})");
  EXPECT_EQ(json::to_string(copy), R"({"a":[1,2],"b":{"c":"x"},"n":3})");
}

// Keys up to 7 bytes are held in place; longer ones share one text per distinct key within a
// parse. Copies, moves and the keys of a destroyed document must keep their text.
TEST(JsonValue, KeysKeepTheirTextAtEveryLength) {
  for (const std::size_t size : {0u, 1u, 7u, 8u, 9u, 40u}) {
    SCOPED_TRACE(size);
    std::string text(size, 'k');
    // Ends the key in a NUL byte, so code that measures up to the terminator would cut it short.
    if (size > 0) text[size - 1] = '\0';
    json::Key key(text);
    json::Key copy = key;
    json::Key moved = std::move(key);
    EXPECT_TRUE(key.empty());
    EXPECT_EQ(copy.view(), text);
    EXPECT_EQ(moved, copy);
    EXPECT_EQ(std::string(moved), text);
    // Begins with a long key so that the assignment has to let go of a shared text. Reassigning
    // copy afterwards must leave other and moved as they were.
    json::Key other("other key, long enough to be shared");
    other = copy;
    copy = json::Key("x");
    EXPECT_EQ(other.view(), text);
    EXPECT_EQ(moved.view(), text);
  }

  json::Value kept;
  json::Key kept_key;
  {
    auto doc = json::parse(R"([{"description":1,"sh":2},{"description":3,"\u00e9scaped_key":4},{"description":5}])");
    ASSERT_TRUE(doc.has_value());
    kept = doc->as_array()[1];
    kept_key = doc->as_array()[2].as_object().begin()->key;
    doc->as_array()[0].as_object().erase("description");
  }
  EXPECT_EQ(kept_key, "description");
  EXPECT_EQ(json::to_string(kept), "{\"description\":3,\"\u00e9scaped_key\":4}");

  // More distinct long keys than one parse shares.
  std::string many = "{";
  // Counting from 100000 keeps all numbers at six digits, so text order and sorted order agree and
  // the output can be compared with the input.
  for (int i = 0; i < 40000; ++i)
    many += (i > 0 ? ",\"key_" : "\"key_") + std::to_string(100000 + i) + "\":" + std::to_string(i);
  many += "}";
  auto doc = json::parse(many);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->size(), 40000u);
  EXPECT_EQ(*doc->find("key_139999"), json::Value(39999));
  EXPECT_EQ(*doc->find("key_100000"), json::Value(0));
  EXPECT_EQ(json::to_string(*doc), many);
}

TEST(JsonValue, SortedAndOrderedObjects) {
  json::Value sorted = json::Value::object();
  sorted.insert("b", 1);
  sorted.insert("a", 2);
  sorted.insert("\xc3\xa9", 3);  // non-ASCII sorts after ASCII (unsigned bytes)
  sorted.insert("Z", 4);
  sorted.insert("", 5);
  sorted.insert("b", 6);  // replaces
  EXPECT_EQ(json::to_string(sorted), "{\"\":5,\"Z\":4,\"a\":2,\"b\":6,\"\xc3\xa9\":3}");

  json::Value ordered = json::Value::ordered_object();
  ordered.insert("b", 1);
  ordered.insert("a", 2);
  ordered.insert("\xc3\xa9", 3);
  ordered.insert("Z", 4);
  ordered.insert("", 5);
  ordered.insert("b", 6);  // replaces in place
  EXPECT_EQ(json::to_string(ordered), "{\"b\":6,\"a\":2,\"\xc3\xa9\":3,\"Z\":4,\"\":5}");
  EXPECT_TRUE(ordered.as_object().ordered());

  EXPECT_EQ(sorted, ordered);  // member order does not matter
  EXPECT_EQ(json::to_string(ordered.sorted()), json::to_string(sorted));
  EXPECT_FALSE(ordered.sorted().as_object().ordered());

  ASSERT_NE(ordered.find("a"), nullptr);
  EXPECT_EQ(*ordered.find("a"), json::Value(2));
  EXPECT_EQ(ordered.find("missing"), nullptr);
  EXPECT_TRUE(ordered.as_object().erase("a"));
  EXPECT_FALSE(ordered.as_object().erase("a"));
  // Six inserts made five members, since "b" came twice, and the erase left four.
  EXPECT_EQ(ordered.size(), 4u);
  // In an ordered object a new key goes to the end, even through operator[].
  ordered["new"] = "x";
  EXPECT_EQ(json::to_string(ordered), "{\"b\":6,\"\xc3\xa9\":3,\"Z\":4,\"\":5,\"new\":\"x\"}");
}

TEST(JsonValue, NullTurnsIntoContainersAndEqualityIsDeep) {
  json::Value v;
  // Indexing a null value by key makes it an object and adds the member; push_back makes a null
  // value an array.
  v["b"]["c"] = true;
  v["a"].push_back(1);
  v["a"].push_back("two");
  EXPECT_EQ(json::to_string(v), R"({"a":[1,"two"],"b":{"c":true}})");

  EXPECT_EQ(parsed("1.0"), parsed("1.0"));
  EXPECT_NE(parsed("1.0"), parsed("1"));  // numbers compare by text
  EXPECT_NE(parsed("[1,2]"), parsed("[2,1]"));  // arrays keep order
  EXPECT_NE(parsed(R"({"a":1})"), parsed(R"({"a":1,"b":2})"));
  EXPECT_NE(parsed(R"({"a":1})"), parsed(R"({"b":1})"));
  EXPECT_NE(parsed("null"), parsed("false"));
  // The characters are the same, but a string never equals a number.
  EXPECT_NE(json::Value("1"), parsed("1"));

  // Copies are deep; moved-from values are null.
  json::Value copy = v;
  copy["b"]["c"] = false;
  EXPECT_EQ(json::to_string(v["b"]), R"({"c":true})");
  json::Value moved = std::move(copy);
  EXPECT_TRUE(copy.is_null());  // NOLINT(bugprone-use-after-move)
  // Assigning a value its own child.
  moved = std::move(moved["b"]);
  EXPECT_EQ(json::to_string(moved), R"({"c":false})");

  // Accessors of another type are harmless.
  const json::Value number(5);
  EXPECT_EQ(number.as_string(), "");
  EXPECT_TRUE(number.as_array().empty());
  EXPECT_EQ(number.find("x"), nullptr);
  EXPECT_EQ(number.size(), 0u);
}

TEST(JsonWrite, StringEscaping) {
  struct Case {
    // A std::string, because one row contains a NUL byte and states its length of 4.
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"\"\\", "\"\\\"\\\\\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\0\x01\x0b\x1f", 4), "\"\\u0000\\u0001\\u000b\\u001f\""},
      {"\x7f/", "\"\x7f/\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8", "\"\xe2\x80\xa8\""},  // U+2028 raw
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(json::to_string(json::Value(c.in)), c.out);
    // The leading "x" shows that the writer appends and does not clear what is there.
    std::string appended = "x";
    json::write_string(appended, c.in);
    EXPECT_EQ(appended, std::string("x") + c.out);
    // Keys are escaped the same way.
    json::Value o = json::Value::object();
    o.insert(c.in, 1);
    EXPECT_EQ(json::to_string(o), std::string("{") + c.out + ":1}");
    std::string written = "x";
    json::write(written, o);
    EXPECT_EQ(written, std::string("x{") + c.out + ":1}");
    EXPECT_EQ(json::compact_text_size(json::Value(c.in)), std::string_view(c.out).size());
    // Subtracts the leading "x", which is not part of the JSON text.
    EXPECT_EQ(json::compact_text_size(o), written.size() - 1);
  }

  // Escapes that grow the text many times past its unescaped size, inside a document.
  std::string escaped;
  // Each round is 8 characters of JSON for 2 bytes of content, so the text is four times as long
  // as the string it stands for.
  for (int i = 0; i < 1000; ++i) escaped += "\\u001f\\n";
  const std::string text = "[\"" + escaped + "\",{\"" + escaped + "\":\"" + escaped + "\"},1]";
  auto doc = json::parse(text);
  ASSERT_TRUE(doc.has_value()) << doc.error().to_string();
  EXPECT_EQ(json::to_string(*doc), text);

  // A text of many pieces: strings and escapes of every length land on the pieces' ends,
  // and one string is longer than any piece.
  std::string large = "[";
  // Lengths run from 0 to 96 and every third string ends in an escape. As 97 and 3 share no
  // factor, each length occurs both with and without one.
  for (int i = 0; i < 3000; ++i) large += "\"" + std::string(i % 97, 'a') + (i % 3 == 0 ? "\\u0001" : "") + "\",";
  large += "{\"" + std::string(70000, 'k') + "\":\"" + escaped + std::string(100000, 'v') + "\"},[true,null]]";
  auto many = json::parse(large);
  ASSERT_TRUE(many.has_value()) << many.error().to_string();
  std::string appended = "x";
  json::write(appended, *many);
  EXPECT_EQ(appended, "x" + large);
}

// compact_text_size counts what to_string writes, for every kind of value and container.
TEST(JsonWrite, CompactSizeIsTheWrittenLength) {
  // Numbers such as -1.50e3 are counted as they were written, with no reformatting.
  for (const char* text : {"null", "true", "false", "-1.50e3", "\"\"", "[]", "{}", "[[]]", "[{}]", "[1]",
                           "[1,\"a\",null]", R"({"a":{"b":[1,2,{"c":"\n\u0001"}]},"":false,"k\"":[]})"}) {
    SCOPED_TRACE(text);
    auto doc = json::parse(text);
    ASSERT_TRUE(doc.has_value()) << doc.error().to_string();
    EXPECT_EQ(json::compact_text_size(*doc), json::to_string(*doc).size());
  }
}

// Empty containers stay on one line at any depth, while filled ones put each member on its own
// line, two spaces deeper. The outer object keeps insertion order; the inner one is a sorting
// object, so its "a" comes out before the "b" inserted first.
TEST(JsonWrite, PrettyOutput) {
  json::Value v = json::Value::ordered_object();
  v.insert("name", "x");
  v.insert("empty_list", json::Value::array());
  v.insert("empty_map", json::Value::object());
  v.insert("list", json::Array{1, json::Array{}, json::Array{true, nullptr}});
  json::Value inner = json::Value::object();
  inner.insert("b", 1.5);
  inner.insert("a", json::Array{json::Value::object()});
  v.insert("nested", inner);
  EXPECT_EQ(json::to_pretty_string(v), "{\n"
                                       "  \"name\": \"x\",\n"
                                       "  \"empty_list\": [],\n"
                                       "  \"empty_map\": {},\n"
                                       "  \"list\": [\n"
                                       "    1,\n"
                                       "    [],\n"
                                       "    [\n"
                                       "      true,\n"
                                       "      null\n"
                                       "    ]\n"
                                       "  ],\n"
                                       "  \"nested\": {\n"
                                       "    \"a\": [\n"
                                       "      {}\n"
                                       "    ],\n"
                                       "    \"b\": 1.5\n"
                                       "  }\n"
                                       "}");
  EXPECT_EQ(json::to_pretty_string(json::Value("a\n")), "\"a\\n\"");
  EXPECT_EQ(json::to_pretty_string(json::Value::array()), "[]");
}

// Plain output follows insertion order; canonical output sorts objects even inside arrays, but
// leaves the array [3,2,1] alone.
TEST(JsonWrite, CanonicalSortsEveryLevel) {
  json::Value v = json::Value::ordered_object();
  v.insert("z", 1);
  json::Value inner = json::Value::ordered_object();
  inner.insert("b", "\t");
  inner.insert("a", json::Array{json::Value::ordered_object()});
  json::Value deep = json::Value::ordered_object();
  // A double literal, so its text is 1.5; the parsed 1.50 at the end keeps its zero.
  deep.insert("y", 1.50);
  deep.insert("x", nullptr);
  // Must happen before inner goes into v: copies are deep, so a later change to inner would not
  // show there.
  inner["a"].as_array()[0] = deep;
  v.insert("m", inner);
  v.insert("a", json::Array{3, 2, 1});
  EXPECT_EQ(json::to_string(v), R"({"z":1,"m":{"b":"\t","a":[{"y":1.5,"x":null}]},"a":[3,2,1]})");
  EXPECT_EQ(json::to_canonical_string(v), R"({"a":[3,2,1],"m":{"a":[{"x":null,"y":1.5}],"b":"\t"},"z":1})");
  // Number text is never rewritten.
  EXPECT_EQ(json::to_canonical_string(parsed(R"({"b":1.50,"a":-0,"c":1E3})")), R"({"a":-0,"b":1.50,"c":1E3})");
}

}  // namespace
