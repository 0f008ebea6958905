/*
 * Pins down how JSON values are read into C++ types, and the exact text of the errors. The table
 * tests hand their rows to run, which parses the text, reads it through sample::read_entry and
 * compares the whole message. In that reader the field calls fill out-parameters and finish()
 * gives the verdict, so it has to come last. Later tests drive RecordReader, read_as and read_enum
 * directly, covering nested records, leftover members, number ranges and enum names.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/core/json.hpp"

namespace json = ostrel::core::json;

namespace sample {

struct Entry {
  std::string key;
  std::int64_t count = 0;
  std::optional<std::string> note;
  // The initial value doubles as the default: an object without "enabled" leaves it true.
  bool enabled = true;
};

// No field call is checked on its own; an error surfaces through finish(). The name list passed to
// the constructor sets the array positions, so ["k",1,"n",false] fills key, count, note and
// enabled, and it also sets the order of names in the unknown-field message.
json::ReadStatus read_entry(const json::Value& v, Entry& out, json::RecordOptions options) {
  json::RecordReader r(v, "Entry", {"key", "count", "note", "enabled"}, options);
  // Read in an order unlike the declaration order: the reported error must not depend on it.
  r.defaulted("enabled", out.enabled);
  // Null is accepted here and leaves no note, whereas null for the defaulted "enabled" is an
  // error.
  r.optional("note", out.note);
  r.required("count", out.count);
  r.required("key", out.key);
  return r.finish();
}

// Lives beside Entry in namespace sample so that argument-dependent lookup can find it when a
// vector of entries is read.
json::ReadStatus from_json(const json::Value& v, Entry& out) { return read_entry(v, out, {}); }

enum class Color { Red, Green };

}  // namespace sample

namespace {

// The flags come last and have defaults, so a row usually gives just text and error. They are
// positional: the row that turns allow_array off must spell out the two flags before it.
struct Case {
  const char* text;
  const char* error;  // nullptr: reads fine
  bool keep_source_order = true;
  bool deny_unknown = false;
  bool allow_array = true;
};

// A failed ASSERT in here returns from this helper alone, so the caller's loop still goes on to
// the next row; the trace names the text that failed.
void run(const Case& c) {
  SCOPED_TRACE(c.text);
  json::ParseOptions po;
  po.keep_source_order = c.keep_source_order;
  auto v = json::parse(c.text, po);
  // Has to stop the case here, because *v below needs a parsed value.
  ASSERT_TRUE(v.has_value()) << v.error().to_string();
  json::RecordOptions ro;
  ro.deny_unknown = c.deny_unknown;
  ro.allow_array = c.allow_array;
  sample::Entry e;
  auto r = sample::read_entry(*v, e, ro);
  if (c.error == nullptr) {
    EXPECT_TRUE(r.has_value()) << r.error().message;
  } else {
    // Guards the next line: error() may be called only on a result that holds an error.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.error);
  }
}

// Missing fields are reported in the order of the name list: {} names `key`, although read_entry
// asks for `count` first. A number with a fraction or exponent is a wrong type for i64 even when
// its value is whole (2.0, 1e3), while 9223372036854775808, one above the i64 maximum, is an
// integer with an invalid value. A plain -0 still reads as an integer.
TEST(JsonRecord, ObjectForm) {
  const Case cases[] = {
      {R"({"key":"k","count":1})", nullptr},
      {R"({"key":"k","count":1,"note":null,"enabled":false})", nullptr},
      {R"({"key":"k","count":1,"extra":[1]})", nullptr},
      {R"({"count":1})", "missing field `key`"},
      {R"({})", "missing field `key`"},
      {R"({"key":"k"})", "missing field `count`"},
      {R"({"key":"k","count":1,"enabled":null})", "invalid type: null, expected a boolean"},
      {R"({"key":null,"count":1})", "invalid type: null, expected a string"},
      {R"({"key":"k","count":2.0})", "invalid type: floating point `2.0`, expected i64"},
      {R"({"key":"k","count":1e3})", "invalid type: floating point `1000.0`, expected i64"},
      {R"({"key":"k","count":1.5e300})", "invalid type: floating point `1.5e300`, expected i64"},
      {R"({"key":"k","count":"1"})", "invalid type: string \"1\", expected i64"},
      {R"({"key":"k","count":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"key":"k","count":-0})", nullptr},
      {R"({"key":"k","count":1,"note":5})", "invalid type: integer `5`, expected a string"},
      {R"({"key":{},"count":1})", "invalid type: map, expected a string"},
      {R"({"key":[],"count":1})", "invalid type: sequence, expected a string"},
      {R"({"key":true,"count":1})", "invalid type: boolean `true`, expected a string"},
      // Not a record at all.
      {R"("x\"y\\z")", "invalid type: string \"x\\\"y\\\\z\", expected struct Entry"},
      {"null", "invalid type: null, expected struct Entry"},
      {"5", "invalid type: integer `5`, expected struct Entry"},
      {"-5", "invalid type: integer `-5`, expected struct Entry"},
      {"false", "invalid type: boolean `false`, expected struct Entry"},
      {"[\"k\",1]", "invalid type: sequence, expected struct Entry", true, false, false},
  };
  for (const auto& c : cases) run(c);
}

// Repeats and unknown names are found in one walk over the members, so whichever stands first in
// the text is reported: the second "key" before "bogus" in one row, "bogus" before the second
// "key" in the last.
TEST(JsonRecord, DuplicateAndUnknownFields) {
  const Case cases[] = {
      // Repeated keys are seen only when the text order was kept.
      {R"({"key":"k","count":1,"key":"j"})", "duplicate field `key`"},
      {R"({"key":"k","count":1,"key":"j"})", nullptr, false},
      // The duplicate is met before a bad later value of the same key.
      {R"({"key":"k","count":1,"count":"x"})", "duplicate field `count`"},
      {R"({"key":"k","count":1,"zzz":1})", "unknown field `zzz`, expected one of `key`, `count`, `note`, `enabled`",
       true, true},
      {R"({"key":"k","count":1,"key":"x","bogus":1})", "duplicate field `key`", true, true},
      {R"({"bogus":1,"key":"k","count":1,"key":"x"})",
       "unknown field `bogus`, expected one of `key`, `count`, `note`, `enabled`", true, true},
  };
  for (const auto& c : cases) run(c);
}

// With the text order kept, members are visited as written; without it, by sorted key. In
// {"zzz":1,"key":5,"count":1} that means "zzz" fails first in the one case. In the other, "count"
// passes and "key" fails before "zzz" is reached.
TEST(JsonRecord, FirstErrorInVisitOrderWins) {
  const Case cases[] = {
      // Text order: "key" is visited first. Key order: "count" < "key".
      {R"({"key":5,"count":"x"})", "invalid type: integer `5`, expected a string", true},
      {R"({"key":5,"count":"x"})", "invalid type: string \"x\", expected i64", false},
      // An unknown key before a bad value, and after it.
      {R"({"zzz":1,"key":5,"count":1})", "unknown field `zzz`, expected one of `key`, `count`, `note`, `enabled`", true,
       true},
      {R"({"zzz":1,"key":5,"count":1})", "invalid type: integer `5`, expected a string", false, true},
      // A bad value beats a missing field, whatever the order of declaration.
      {R"({"note":1})", "invalid type: integer `1`, expected a string"},
      {R"({"count":1,"enabled":"yes"})", "invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& c : cases) run(c);
}

// In array form an optional field still needs its slot: ["k",1] is too short, while ["k",1,null]
// passes because just the defaulted "enabled" is absent. Elements are judged before the length, so
// [5] complains about the 5 and ["k","x",null,true,5] about the "x", not about their sizes.
TEST(JsonRecord, ArrayForm) {
  const Case cases[] = {
      {R"(["k",1,"n",false])", nullptr},
      {R"(["k",1,null])", nullptr},  // a defaulted field may be left out
      {R"(["k",1])", "invalid length 2, expected struct Entry with 4 elements"},
      {R"(["k"])", "invalid length 1, expected struct Entry with 4 elements"},
      {R"([])", "invalid length 0, expected struct Entry with 4 elements"},
      {R"(["k",1,null,true,5])", "invalid length 5, expected fewer elements in array"},
      {R"([5])", "invalid type: integer `5`, expected a string"},
      {R"(["k","x",null,true,5])", "invalid type: string \"x\", expected i64"},
  };
  for (const auto& c : cases) run(c);

  // Looks up by name in an array: "count" is second in the list, so get returns the element 7, and
  // a name outside the list gives null.
  auto v = json::parse(R"(["k",7,"n",false])");
  sample::Entry e;
  json::RecordReader r(*v, "Entry", {"key", "count", "note", "enabled"});
  EXPECT_TRUE(r.is_array_form());
  ASSERT_NE(r.get("count"), nullptr);
  EXPECT_EQ(*r.get("count"), json::Value(7));
  EXPECT_EQ(r.get("other"), nullptr);
  r.required("key", e.key);
  r.required("count", e.count);
  r.optional("note", e.note);
  r.defaulted("enabled", e.enabled);
  ASSERT_TRUE(r.finish().has_value());
  EXPECT_EQ(e.key, "k");
  EXPECT_EQ(e.count, 7);
  EXPECT_EQ(e.note, "n");
  EXPECT_FALSE(e.enabled);
}

TEST(JsonRecord, ValuesAndNesting) {
  auto v = json::parse(R"([{"key":"a","count":1,"note":"x"},{"key":"b","count":-2,"enabled":false}])");
  auto entries = json::read_as<std::vector<sample::Entry>>(*v);
  ASSERT_TRUE(entries.has_value()) << entries.error().message;
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].note, "x");
  EXPECT_TRUE((*entries)[0].enabled);
  EXPECT_EQ((*entries)[1].count, -2);
  EXPECT_EQ((*entries)[1].note, std::nullopt);
  EXPECT_FALSE((*entries)[1].enabled);

  // A nested failure keeps its own text.
  auto bad = json::parse(R"([{"key":"a","count":1},{"key":"b"}])");
  // The second entry lacks its count; the message carries no index or path to say which entry
  // failed.
  EXPECT_EQ(json::read_as<std::vector<sample::Entry>>(*bad).error().message, "missing field `count`");
  EXPECT_EQ(json::read_as<std::vector<sample::Entry>>(json::Value::object()).error().message,
            "invalid type: map, expected a sequence");

  // Custom field readers run only for present fields.
  auto obj = json::parse(R"({"key":"k","count":3})");
  json::RecordReader r(*obj, "Entry", {"key", "count", "extra"});
  // Captured by reference and compared after finish(), so the total is right whether a reader runs
  // at once or during finish().
  int calls = 0;
  r.custom("extra", json::RecordReader::Presence::Optional, [&](const json::Value&) {
    ++calls;
    return json::ReadStatus{};
  });
  r.custom("count", json::RecordReader::Presence::Required, [&](const json::Value& c) -> json::ReadStatus {
    ++calls;
    // A custom reader may refuse a value with an error of its own.
    if (c.as_i64() != 3) return std::unexpected(json::invalid_value(c, "three"));
    return {};
  });
  std::string key;
  r.required("key", key);
  EXPECT_TRUE(r.present("key"));
  EXPECT_FALSE(r.present("extra"));
  EXPECT_FALSE(r.is_array_form());
  EXPECT_TRUE(r.finish().has_value());
  // "count" ran its reader and "extra", listed but absent from the object, did not.
  EXPECT_EQ(calls, 1);
}

// A flattened record shares one object with its outer record, so the outer reader passes on what
// its own name list does not claim.
TEST(JsonRecord, RemainingMembersForFlattenedRecords) {
  json::ParseOptions keep;
  keep.keep_source_order = true;
  auto v = json::parse(R"({"z":1,"key":"k","a":2,"count":1,"z":3})", keep);
  json::RecordReader r(*v, "Outer", {"key", "count"});
  // No field has been read yet: the name list, not the reads made so far, decides what is left
  // over.
  json::Value rest = r.remaining();
  EXPECT_EQ(json::to_string(rest), R"({"a":2,"z":3})");
  ASSERT_NE(rest.as_object().source_order(), nullptr);
  // The value holds "z" once, with the last number 3, but the order list keeps both mentions.
  // Without it the inner reader could not notice the repeat.
  EXPECT_EQ(*rest.as_object().source_order(), (std::vector<std::string>{"z", "a", "z"}));
  // The inner record then sees the repeat.
  json::RecordReader inner(rest, "Inner", {"a", "z"});
  std::int64_t a = 0;
  std::int64_t z = 0;
  inner.required("a", a);
  inner.required("z", z);
  EXPECT_EQ(inner.finish().error().message, "duplicate field `z`");

  auto arr = json::parse(R"(["k",1])");
  // Array elements have no names to pass on, so the rest is an empty object.
  EXPECT_EQ(json::RecordReader(*arr, "Outer", {"key", "count"}).remaining(), json::Value::object());
}

// An integer outside the target's range is an invalid value, a number of another kind an invalid
// type. 18446744073709551616 is one above the u64 maximum and fits no 64-bit integer, so its
// message shows it as floating point and calls the type invalid.
TEST(JsonRecord, PrimitiveReaders) {
  // Dereferences without a check, so pass it valid number text only.
  auto num = [](const char* text) { return *json::Value::number_from_text(text); };
  EXPECT_EQ(json::read_as<std::uint8_t>(num("255")).value(), 255);
  EXPECT_EQ(json::read_as<std::uint8_t>(num("300")).error().message, "invalid value: integer `300`, expected u8");
  EXPECT_EQ(json::read_as<std::uint8_t>(num("-1")).error().message, "invalid value: integer `-1`, expected u8");
  EXPECT_EQ(json::read_as<std::int8_t>(num("-128")).value(), -128);
  EXPECT_EQ(json::read_as<std::int8_t>(num("-129")).error().message, "invalid value: integer `-129`, expected i8");
  EXPECT_EQ(json::read_as<std::int16_t>(num("32768")).error().message, "invalid value: integer `32768`, expected i16");
  EXPECT_EQ(json::read_as<std::int32_t>(num("1.5")).error().message,
            "invalid type: floating point `1.5`, expected i32");
  EXPECT_EQ(json::read_as<std::uint32_t>(num("4294967296")).error().message,
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(json::read_as<std::uint64_t>(num("18446744073709551615")).value(), 18446744073709551615u);
  EXPECT_EQ(json::read_as<std::uint64_t>(num("18446744073709551616")).error().message,
            "invalid type: floating point `1.8446744073709552e19`, expected u64");
  EXPECT_EQ(json::read_as<std::int64_t>(num("-9223372036854775808")).value(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(json::read_as<std::int64_t>(num("1e-7")).error().message,
            "invalid type: floating point `1e-7`, expected i64");
  EXPECT_EQ(json::read_as<double>(num("3")).value(), 3.0);
  EXPECT_EQ(json::read_as<double>(num("1.50")).value(), 1.5);
  // Too large for a double, hence `inf` in the message; the type is right, so the value is blamed.
  EXPECT_EQ(json::read_as<double>(num("1e400")).error().message, "invalid value: floating point `inf`, expected f64");
  EXPECT_EQ(json::read_as<double>(json::Value("1")).error().message, "invalid type: string \"1\", expected f64");
  EXPECT_EQ(json::read_as<bool>(num("1")).error().message, "invalid type: integer `1`, expected a boolean");
  // The length 9 is given because the string ends in a NUL byte that a plain C string would lose;
  // change it along with the text.
  EXPECT_EQ(json::read_as<std::int64_t>(json::Value(std::string("a\tb\n\x01\x7f\"\\\0", 9))).error().message,
            "invalid type: string \"a\\tb\\n\\u{1}\\u{7f}\\\"\\\\\\0\", expected i64");
  EXPECT_EQ(json::read_as<std::optional<int>>(json::Value()).value(), std::nullopt);
  EXPECT_EQ(json::read_as<std::optional<int>>(num("4")).value(), 4);
  EXPECT_EQ(json::read_as<std::vector<int>>(json::Array{1, "x"}).error().message,
            "invalid type: string \"x\", expected i32");
  EXPECT_EQ(json::read_as<json::Value>(json::Array{1}).value(), json::Value(json::Array{1}));
}

TEST(JsonRecord, ErrorHelpers) {
  // The wording depends on the count: one name stands alone, two are joined by "or", three or more
  // become a list.
  EXPECT_EQ(json::one_of({}), "");
  EXPECT_EQ(json::one_of({"a"}), "`a`");
  EXPECT_EQ(json::one_of({"a", "b"}), "`a` or `b`");
  EXPECT_EQ(json::one_of({"a", "b", "c"}), "one of `a`, `b`, `c`");
  EXPECT_EQ(json::unknown_variant("x", {}).message, "unknown variant `x`, there are no variants");
  EXPECT_EQ(json::unknown_variant("x", {"a"}).message, "unknown variant `x`, expected `a`");
  EXPECT_EQ(json::unknown_variant("x", {"a", "b"}).message, "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(json::unknown_field("x", {}).message, "unknown field `x`, there are no fields");
  EXPECT_EQ(json::unknown_field("x", {"a", "b", "c"}).message, "unknown field `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(json::invalid_length(3, "a tuple of size 2").message, "invalid length 3, expected a tuple of size 2");

  using sample::Color;
  // Starts as Red so that reading "green" visibly changes it.
  Color c = Color::Red;
  EXPECT_TRUE(json::read_enum<Color>(json::Value("green"), "Color", {{Color::Red, "red"}, {Color::Green, "green"}}, c));
  EXPECT_EQ(c, Color::Green);
  EXPECT_EQ(json::read_enum<Color>(json::Value("blue"), "Color", {{Color::Red, "red"}, {Color::Green, "green"}}, c)
                .error()
                .message,
            "unknown variant `blue`, expected `red` or `green`");
  EXPECT_EQ(json::read_enum<Color>(json::Value(1), "Color", {{Color::Red, "red"}, {Color::Green, "green"}}, c)
                .error()
                .message,
            "invalid type: integer `1`, expected enum Color");
  // The one-key object form of a unit variant.
  struct EnumCase {
    const char* text;
    const char* error;
  };
  // The variant name is checked before its content, so {"blue":1} reports the unknown name and
  // {"red":1} the content. Names must match exactly, including case and spaces. An object needs
  // exactly one key, and a value that is neither string nor object is a wrong type.
  const EnumCase enum_cases[] = {
      {R"({"red":null})", nullptr},
      {R"({"green":null})", nullptr},
      {R"({"blue":null})", "unknown variant `blue`, expected `green` or `red`"},
      {R"({"blue":1})", "unknown variant `blue`, expected `green` or `red`"},
      {R"({"red":1})", "invalid type: integer `1`, expected unit"},
      {R"({"red":{}})", "invalid type: map, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"red":null,"green":null})", "invalid value: map, expected map with a single key"},
      {R"("Red")", "unknown variant `Red`, expected `green` or `red`"},
      {R"(" red")", "unknown variant ` red`, expected `green` or `red`"},
      {R"(["red"])", "invalid type: sequence, expected enum Color"},
      {R"(null)", "invalid type: null, expected enum Color"},
  };
  for (const auto& ec : enum_cases) {
    SCOPED_TRACE(ec.text);
    Color got = Color::Red;
    auto r =
        json::read_enum<Color>(*json::parse(ec.text), "Color", {{Color::Green, "green"}, {Color::Red, "red"}}, got);
    if (ec.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error().message;
    } else {
      // Unlike in run, a failure here ends the whole test and skips the remaining rows.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, ec.error);  // variants listed in the order given
    }
  }
  EXPECT_EQ(json::enum_wire_name<Color>({{Color::Red, "red"}, {Color::Green, "green"}}, Color::Green), "green");
}

}  // namespace
