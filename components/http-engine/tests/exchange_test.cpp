// The normalised collection tree, the native document, YAML reading and import decoding.
#include "ostrel/http/exchange.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <string>
#include <vector>

#include "exchange/yaml_reader.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/models/multipart.hpp"
#include "support.hpp"

namespace ostrel::http::exchange {
namespace {

// The parent defaults to nullopt, which places the request at the top level. Tests that need a
// request inside a folder pass that folder's source id.
NormalizedRequest items_request(std::string name, std::optional<std::string> parent = std::nullopt) {
  return testing::normalized_get(std::move(name), std::move(parent), "{{base}}/items");
}

// Combines a non-ASCII name, a nested folder, a negative sort order, a disabled query pair and one
// script, so a round trip that drops one of them shows up as inequality. The YAML test spells the
// same tree out by hand and the preview test pins its counts, so a change here must be made there
// too.
NormalizedCollection sample() {
  NormalizedCollection c;
  c.name = "Shop ü";
  c.folders = {{"f1", std::nullopt, "Orders", 0}, {"f2", "f1", "Refunds", -5}};
  NormalizedRequest r = items_request("List", "f2");
  r.headers = {{"Accept", "application/json", true}};
  r.query = {{"page", "1", false}};
  r.body = "{\"a\":1}";
  r.body_kind = "json";
  r.pre_request_script = "pm.environment.set('x', 1);";
  c.requests = {r, items_request("Top")};
  return c;
}

// EXPECT is used because ASSERT returns from a void function and cannot be used here. A failed
// write is recorded and the caller goes on with an empty string.
std::string native_text(const NormalizedCollection& c) {
  auto text = write_native_document(c);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// The document with its collection object replaced through `edit`.
std::string edited(const std::function<void(json::Value&)>& edit) {
  // The sample is written and parsed again on each call, so an edit made for one table row cannot
  // leak into the next. The edit receives the whole document, so it can also change format and
  // version.
  json::Value doc = *json::parse(native_text(sample()));
  edit(doc);
  return json::to_string(doc);
}

// Success becomes the word "<ok>", so a table can hold accepted and refused inputs side by side
// and compare both with one EXPECT_EQ.
std::string error_of(std::string_view text) {
  auto r = decode(text);
  return r ? std::string("<ok>") : r.error().text();
}

// Compares the exact text: keys in alphabetical order, two-space indentation, unset optionals
// written as null, empty lists as [], and no newline at the end. Any change to the writer's layout
// fails here even if the JSON means the same.
TEST(NativeDocument, WritesEveryMemberInKeyOrderAsIndentedJson) {
  NormalizedCollection c;
  c.name = "Ünï";
  c.folders = {{"f", std::nullopt, "F", 3}};
  c.requests = {items_request("R")};
  const std::string expected = R"({
  "collection": {
    "description": null,
    "folders": [
      {
        "name": "F",
        "parentSourceId": null,
        "sortOrder": 3,
        "sourceId": "f"
      }
    ],
    "name": "Ünï",
    "requests": [
      {
        "authJson": "{\"type\":\"none\"}",
        "body": null,
        "bodyKind": "none",
        "headers": [],
        "method": "GET",
        "name": "R",
        "parentSourceId": null,
        "postResponseScript": null,
        "preRequestScript": null,
        "query": [],
        "scriptSchemaVersion": 1,
        "settingsJson": "{\"timeoutMs\":null}",
        "sortOrder": 0,
        "url": "{{base}}/items"
      }
    ]
  },
  "format": "ostrel.collection",
  "version": 1
})";
  EXPECT_EQ(native_text(c), expected);
}

// Besides equality of the tree, this pins what the preview reports. Of the two requests only
// "List" carries a script, so the script count is 1 and that script alone brings the
// scriptCompatibility warning.
TEST(NativeDocument, ReadsBackWhatItWrites) {
  const NormalizedCollection c = sample();
  auto decoded = decode(native_text(c));
  // ASSERT stops the test here, since the lines below dereference the result.
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  EXPECT_EQ(decoded->collection, c);
  const auto& p = decoded->preview;
  EXPECT_EQ(p.format, "ostrel");
  EXPECT_EQ(p.name, c.name);
  EXPECT_EQ(p.target_name, c.name);
  EXPECT_FALSE(p.conflict);
  EXPECT_EQ(p.folder_count, 2U);
  EXPECT_EQ(p.request_count, 2U);
  EXPECT_EQ(p.script_count, 1U);
  EXPECT_TRUE(p.variables.empty());
  EXPECT_EQ(p.warnings, std::vector<std::string>{"scriptCompatibility"});
}

// Pins how strict the reader is at each level. Members that may be null may also be left out,
// required ones may not, and a request refuses unknown keys while a header pair accepts them.
TEST(NativeDocument, RecordReaderRules) {
  // The written-out return type matters: without it the lambda would return a copy, and the edits
  // would not reach the document. It picks the first request, which is "List".
  auto req = [](json::Value& d) -> json::Value& { return d["collection"]["requests"].as_array()[0]; };
  struct Case {
    const char* what;
    std::function<void(json::Value&)> edit;
    const char* error;
  };
  // Integers must be written as integers, so 1.0 and "1" are refused for both sortOrder and
  // version. 2^63 is one more than the largest signed 64-bit value. A wrong format or version has
  // its own error text, apart from the one for a malformed record. The added "openapi" member does
  // not turn the document into an OpenAPI import; it is reported as an unknown field.
  const Case cases[] = {
      {"request with an extra key", [&](json::Value& d) { req(d).insert("id", "x"); }, "invalid Ostrel Collection v1"},
      {"pair with an extra key", [&](json::Value& d) { req(d)["headers"].as_array()[0].insert("id", "x"); }, "<ok>"},
      {"missing description", [](json::Value& d) { d["collection"].as_object().erase("description"); }, "<ok>"},
      {"missing parentSourceId", [&](json::Value& d) { req(d).as_object().erase("parentSourceId"); }, "<ok>"},
      {"missing url", [&](json::Value& d) { req(d).as_object().erase("url"); }, "invalid Ostrel Collection v1"},
      {"sortOrder 1.0", [&](json::Value& d) { req(d).insert("sortOrder", *json::Value::number_from_text("1.0")); },
       "invalid Ostrel Collection v1"},
      {"sortOrder \"1\"", [&](json::Value& d) { req(d).insert("sortOrder", "1"); }, "invalid Ostrel Collection v1"},
      {"sortOrder 2^63", [&](json::Value& d) { req(d).insert("sortOrder", 9223372036854775808ULL); },
       "invalid Ostrel Collection v1"},
      {"folders not an array", [](json::Value& d) { d["collection"].insert("folders", json::Value::object()); },
       "invalid Ostrel Collection v1"},
      {"authJson as an object", [&](json::Value& d) { req(d).insert("authJson", json::Value::object()); },
       "invalid Ostrel Collection v1"},
      {"no collection", [](json::Value& d) { d.as_object().erase("collection"); }, "invalid Ostrel Collection v1"},
      {"fourth member", [](json::Value& d) { d.insert("openapi", "3.0.0"); }, "unknown Ostrel Collection v1 fields"},
      {"version 2", [](json::Value& d) { d.insert("version", 2); }, "unsupported collection format or version"},
      {"version 1.0", [](json::Value& d) { d.insert("version", *json::Value::number_from_text("1.0")); },
       "unsupported collection format or version"},
      {"version \"1\"", [](json::Value& d) { d.insert("version", "1"); }, "unsupported collection format or version"},
      {"other format word", [](json::Value& d) { d.insert("format", "Ostrel.collection"); },
       "unsupported collection format or version"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(edited(c.edit)), c.error) << c.what;
}

// The repeated member has the same value as the first, so the refusal is about the key and not
// about a conflict. The key is added to the text because a parsed tree would not show the
// repetition.
TEST(NativeDocument, RefusesARepeatedKey) {
  std::string text = native_text(sample());
  const std::string key = "\"name\": \"Shop ü\",";
  // If the writer's spacing changed, find would return npos and the insert below would throw; this
  // check stops the test with a clear failure instead.
  ASSERT_NE(text.find(key), std::string::npos);
  text.insert(text.find(key), key);
  EXPECT_EQ(error_of(text), "invalid Ostrel Collection v1");
}

// The limit is inclusive: a text of exactly kMaxImportBytes is read and one byte more is refused.
// Trailing spaces are legal JSON whitespace, so the two texts differ in length alone.
TEST(Decode, SizeLimitComesFirst) {
  std::string text = native_text(sample());
  text.resize(kMaxImportBytes, ' ');
  EXPECT_EQ(error_of(text), "<ok>");
  text.push_back(' ');
  EXPECT_EQ(error_of(text), "collection import file is too large");
}

// Two tests compare against this full message, one reaching the limit by the number of nodes and
// the other by the bytes of text.
constexpr std::string_view kAliasLimit =
    "collection import YAML is refused: its aliases would copy more than 1000000 nodes or 32 MiB of text (the alias "
    "expansion limit)";

TEST(Decode, RefusesTextThatIsNeitherJsonNorYaml) {
  // At 100000 levels these inputs lie far past the limit of 256, so the parser has to stop at the
  // limit instead of recursing to the bottom.
  const std::string deep_json = std::string(100000, '[') + std::string(100000, ']');
  const std::string deep_flow = "a: " + std::string(100000, '[') + std::string(100000, ']');
  std::string deep_block;
  // Line i is indented by i spaces, so each key is nested in the one before and the block form
  // reaches 300 levels.
  for (int i = 0; i < 300; ++i) deep_block += std::string(static_cast<std::size_t>(i), ' ') + "k:\n";
  // Anchor a holds 9 strings, and each later letter lists nine aliases of the letter before it.
  // Expanded, b holds 81 strings, c 729 and g already 9^7 = 4782969, well over 1000000 nodes,
  // while the text itself stays short.
  std::string laughs = "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    laughs += std::string(1, c) + ": &" + c + " [";
    // Subtracting from a char gives an int, so the cast back to char is needed to append the
    // previous letter.
    for (int i = 0; i < 9; ++i) laughs += std::string(i ? ",*" : "*") + static_cast<char>(c - 1);
    laughs += "]\n";
  }
  // In order: an unclosed object, an unclosed list, two documents in one stream, empty text, a
  // list used as a mapping key, and an alias without an anchor. They share the general message
  // with no further detail.
  for (const std::string& text : {std::string("{"), std::string("a: [1, 2"), std::string("---\na: 1\n---\nb: 2\n"),
                                  std::string(""), std::string("? [a]\n: 1\n"), std::string("a: *nowhere\n")}) {
    EXPECT_EQ(error_of(text), "collection import must be valid JSON or YAML") << text.substr(0, 60);
  }
  // Aliases that would copy too much are named as the cause.
  EXPECT_EQ(error_of(laughs), kAliasLimit);
  // Too deep a nesting is named as the cause, with the operation or the members it is under,
  // and in JSON text the line and column.
  const std::string deep =
      "collection import must be valid JSON or YAML: arrays and objects nest deeper than 256 levels";
  // The root, paths, "/a" and "get" take four levels, so the 253rd bracket opens level 257. The
  // text before the brackets is 71 characters long, which puts that bracket at column 71 + 253 =
  // 324.
  const std::string deep_openapi = R"({"openapi":"3.1.0","info":{"title":"T"},"paths":{"/a":{"get":{"x-deep":)" +
                                   std::string(5000, '[') + std::string(5000, ']') + "}}}}";
  // Here the depth lies outside paths, so the message gives the member path, cut after four steps.
  // The brackets start after 81 characters and again the 253rd is one too many: 81 + 253 = 334.
  const std::string deep_schema =
      R"({"openapi":"3.1.0","info":{"title":"T"},"components":{"schemas":{"Deep":{"items":)" + std::string(5000, '[') +
      std::string(5000, ']') + "}}},\"paths\":{}}";
  // Four mappings plus 300 brackets make 304 levels. The operation is still named with its method
  // in upper case, but text read as YAML gets no line and column.
  const std::string deep_yaml_openapi = "openapi: 3.1.0\ninfo: {title: T}\npaths:\n  /pets/{id}:\n    post:\n      "
                                        "x-deep: " +
                                        std::string(300, '[') + std::string(300, ']') + "\n";
  EXPECT_EQ(error_of(deep_json), deep + " (line 1 column 257)");
  EXPECT_EQ(error_of(deep_openapi), deep + " (operation \"GET /a\", line 1 column 324)");
  EXPECT_EQ(error_of(deep_schema), deep + " (at \"components / schemas / Deep / items / \u2026\", line 1 column 334)");
  // List elements appear in the path by their index, hence the zeros after "a".
  EXPECT_EQ(error_of(deep_flow), deep + " (at \"a / 0 / 0 / 0 / \u2026\")");
  EXPECT_EQ(error_of(deep_block), deep + " (at \"k / k / k / k / \u2026\")");
  EXPECT_EQ(error_of(deep_yaml_openapi), deep + " (operation \"POST /pets/{id}\")");
}

// Formats that are recognised but not read say which formats are.
TEST(Decode, SwaggerAndOtherPostmanVersionsNameTheFormatsRead) {
  // This tail is expected for formats that are recognised but not read. The last two rows below go
  // without it.
  const std::string read =
      "Ostrel reads Ostrel Collection v1, Postman Collection v2.1 and OpenAPI 3.x files, as JSON or YAML.";
  struct Case {
    std::string text;
    std::string error;
  };
  // Postman files are recognised by the host together with the path: both Postman hosts get the
  // advice to export again, while the same path on another host gets the plain error. The Swagger
  // rows show that JSON and YAML input lead to the same message.
  const std::vector<Case> cases = {
      {R"({"swagger":"2.0","info":{"title":"T","version":"1"},"paths":{}})",
       "unsupported collection format or version: Swagger 2.0 files are not read. " + read},
      {"swagger: '2.0'\ninfo: {title: T, version: '1'}\npaths: {}\n",
       "unsupported collection format or version: Swagger 2.0 files are not read. " + read},
      {R"({"info":{"name":"P","schema":"https://schema.getpostman.com/json/collection/v2.0.0/collection.json"},"item":[]})",
       "unsupported collection format or version: Postman Collection v2.0.0 files are not read; export the "
       "collection again as v2.1. " +
           read},
      {R"({"info":{"name":"P","schema":"https://schema.postman.com/json/collection/v2.0.0/"},"item":[]})",
       "unsupported collection format or version: Postman Collection v2.0.0 files are not read; export the "
       "collection again as v2.1. " +
           read},
      {R"({"info":{"name":"P","schema":"https://example.test/json/collection/v2.0.0/collection.json"},"item":[]})",
       "unsupported collection format or version"},
      {R"({"hello":1})", "unsupported collection format or version"},
  };
  for (const Case& c : cases) {
    auto r = decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
    EXPECT_EQ(r.error().code(), "VALIDATION_ERROR");
  }
}

// Every form of the v2.1.0 identifier names v2.1 documents; other versions stay refused.
TEST(Decode, PostmanV210IdentifiersAreRead) {
  // Both hosts are accepted, with or without the file name, and a trailing slash or an empty
  // fragment makes no difference.
  for (const char* schema :
       {"https://schema.getpostman.com/json/collection/v2.1.0/collection.json",
        "https://schema.postman.com/json/collection/v2.1.0/collection.json",
        "https://schema.getpostman.com/json/collection/v2.1.0/collection.json#",
        "https://schema.postman.com/json/collection/v2.1.0/", "https://schema.getpostman.com/json/collection/v2.1.0/#",
        "https://schema.postman.com/json/collection/v2.1.0"}) {
    // The first raw string ends with the opening quote of the schema value and the next one starts
    // with its closing quote, so the identifier lands between them.
    auto r = decode(R"({"info":{"name":"P","schema":")" + std::string(schema) +
                    R"("},"item":[{"name":"one","request":{"method":"GET","url":"https://a.test/"}}]})");
    ASSERT_TRUE(r) << schema << ": " << r.error().text();
    EXPECT_EQ(r->preview.format, "postman");
    EXPECT_EQ(r->preview.request_count, 1u);
  }
  // Each of these starts like an accepted identifier, so matching by prefix alone would let them
  // through.
  for (const char* schema : {"https://schema.postman.com/json/collection/v2.1.0/other.json",
                             "https://schema.postman.com/json/collection/v2.1.0.1/collection.json",
                             "https://schema.postman.com/json/collection/v2.1.0/collection.json#/x"}) {
    auto r = decode(R"({"info":{"name":"P","schema":")" + std::string(schema) + R"("},"item":[]})");
    ASSERT_FALSE(r) << schema;
  }
}

TEST(Decode, YamlNativeDocumentReadsLikeItsJsonForm) {
  // Mixes YAML spellings that must give the same tree as sample(): ~ and an empty value for null,
  // flow and block lists, an anchor that no alias uses, and 0x1 for the integer 1. The query value
  // is quoted because a bare 1 would be a number, and the URL because a leading brace would open a
  // mapping.
  const std::string yaml = R"(# exported
format: ostrel.collection
version: 1
collection:
  name: "Shop ü"
  description: ~
  folders:
    - {sourceId: f1, parentSourceId: null, name: Orders, sortOrder: 0}
    - sourceId: f2
      parentSourceId: f1
      name: Refunds
      sortOrder: -5
  requests:
    - &list
      parentSourceId: f2
      name: List
      method: GET
      url: "{{base}}/items"
      headers: [{key: Accept, value: application/json, enabled: true}]
      query:
        - key: page
          value: "1"
          enabled: false
      body: '{"a":1}'
      bodyKind: json
      authJson: '{"type":"none"}'
      settingsJson: '{"timeoutMs":null}'
      preRequestScript: "pm.environment.set('x', 1);"
      postResponseScript:
      scriptSchemaVersion: 1
      sortOrder: 0
    - parentSourceId: null
      name: Top
      method: GET
      url: "{{base}}/items"
      headers: []
      query: []
      body: null
      bodyKind: none
      authJson: '{"type":"none"}'
      settingsJson: '{"timeoutMs":null}'
      preRequestScript: null
      postResponseScript: null
      scriptSchemaVersion: 0x1
      sortOrder: 0
)";
  auto decoded = decode(yaml);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  EXPECT_EQ(decoded->collection, sample());
}

TEST(YamlReader, ResolvesScalarsByTheCoreSchema) {
  // Plain scalars are resolved by their spelling, while quotes, !!str and a lone ! keep them
  // strings. 007 is decimal 7, and octal needs 0o. Mixed case such as tRUE, words such as yes, and
  // digits with underscores stay strings.
  const std::string yaml = R"(
nulls: [~, null, Null, NULL, !!str null, "null"]
empty:
bools: [true, True, TRUE, false, FALSE, tRUE, 'true']
ints: [0, -12, +7, 007, 0x1F, 0o17, 0b101, 0xFFFFFFFFFFFFFFFFF, 123456789012345678901234567890]
floats: [1.5, -.5, 1., 1e3, +2.5E-3, .inf, -.Inf, .nan, 1.2.3, 0x]
strings: [abc, "1", '2.0', ! 3, yes, 1_000]
1: one
"quoted": |
  block
)";
  auto v = parse_yaml(yaml);
  ASSERT_TRUE(v.has_value());
  // JSON has no infinity or NaN, so .inf, -.Inf and .nan become null. The long hexadecimal number
  // stays a string while the long decimal one is kept as a number. The key 1 becomes the string
  // "1", and the block scalar keeps its final newline.
  const auto expected = json::parse(R"({
    "nulls": [null, null, null, null, "null", "null"],
    "empty": null,
    "bools": [true, true, true, false, false, "tRUE", "true"],
    "ints": [0, -12, 7, 7, 31, 15, 5, "0xFFFFFFFFFFFFFFFFF", 123456789012345678901234567890],
    "floats": [1.5, -0.5, 1.0, 1e3, 2.5E-3, null, null, null, "1.2.3", "0x"],
    "strings": ["abc", "1", "2.0", "3", "yes", "1_000"],
    "1": "one",
    "quoted": "block\n"
  })");
  EXPECT_EQ(*v, *expected) << json::to_string(*v);
  // Key order in the source is kept beside the object. In sorted order "1" would come first, so
  // finding "nulls" at the front proves that the order comes from the text.
  const auto* order = v->as_object().source_order();
  ASSERT_NE(order, nullptr);
  EXPECT_EQ(order->front(), "nulls");
}

TEST(YamlReader, ExpandsAliasesWithinTheBudget) {
  // An alias may stand for a whole mapping or for a key. The space in "*k :" separates the alias
  // name from the colon.
  auto v = parse_yaml("base: &b {x: 1, y: [2, 3]}\ncopy: *b\nkey: &k name\n*k : 4\n");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, *json::parse(R"({"base":{"x":1,"y":[2,3]},"copy":{"x":1,"y":[2,3]},"key":"name","name":4})"));
  // The alias lies inside the node it refers to, so expanding it would have no end; the text is
  // refused.
  EXPECT_FALSE(parse_yaml("a: &a [1, *a]\n").has_value());
}

TEST(YamlReader, AliasBudgetCountsTheBytesOfEachCopy) {
  // One anchored scalar of `size` bytes, then `aliases` aliases of it, in a list or as keys.
  auto document = [](std::size_t size, std::size_t aliases, bool as_keys) {
    std::string text = "big: &a " + std::string(size, 'x') + "\n";
    text += as_keys ? "copies:\n" : "copies: [";
    // In the list form every alias leaves a trailing comma, and the 0 added below closes the list.
    // In the key form the aliased text is the mapping key, which shows that copies made as keys
    // count towards the budget too.
    for (std::size_t i = 0; i < aliases; ++i) text += as_keys ? "  ? *a\n  : " + std::to_string(i) + "\n" : "*a, ";
    if (!as_keys) text += "0]\n";
    return text;
  };
  struct Case {
    std::size_t size;
    std::size_t aliases;
    bool as_keys;
    bool reads;
  };
  // The byte limit is 32 MiB, or 33554432 bytes. Twenty copies of 1 MiB fit, while forty copies,
  // or 1000 copies of 100000 bytes, do not. With at most 1000 aliases the node limit is far away,
  // so the bytes alone decide.
  for (const auto& c : std::vector<Case>{{1 << 20, 20, false, true},
                                         {100'000, 1'000, false, false},
                                         {1 << 20, 40, false, false},
                                         {100'000, 1'000, true, false}}) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, " + std::to_string(c.aliases) + " aliases");
    const std::string text = document(c.size, c.aliases, c.as_keys);
    EXPECT_EQ(parse_yaml(text).has_value(), c.reads);
    if (!c.reads) {
      // The text goes through decode as well, to check that the cause reaches the caller as the
      // full limit message and not as the general one.
      auto r = decode(text);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), kAliasLimit);
    }
  }
}

TEST(Validate, LimitsAndRules) {
  // The body comes from the library's own writer, so it starts out well formed; the "bad
  // multipart" row then replaces it with text that is not a definition.
  auto multipart = [](std::vector<ApiMultipartPart> parts) {
    NormalizedRequest r = items_request("M");
    r.body_kind = "multipart-form-data";
    r.body = core::models::multipart_definition_text(parts);
    return r;
  };
  using Edit = std::function<void(NormalizedCollection&)>;
  // Builds a chain: f0 is at the top and each later folder has the one before it as parent, so n
  // folders give a depth of n. 64 is accepted and 65 refused, and the error then shows just the
  // last six names behind an ellipsis.
  auto folders = [](std::size_t n) {
    std::vector<NormalizedFolder> out;
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back({"f" + std::to_string(i), i ? std::optional("f" + std::to_string(i - 1)) : std::nullopt, "F", 0});
    }
    return out;
  };
  struct Case {
    const char* what;
    Edit edit;
    std::string error;
  };
  const std::string name120(120, 'n');
  // Outer blanks do not count towards the 120 characters of a name, and a name of blanks alone is
  // refused. Error texts cut a long name to 40 characters and an ellipsis. The timeout limit is
  // 2^53 - 1, the largest integer up to which a double holds every integer exactly.
  const Case cases[] = {
      {"name of 120", [&](auto& c) { c.name = name120; }, "<ok>"},
      {"name of 121", [&](auto& c) { c.name = name120 + "n"; },
       "invalid collection name or item count (collection \"" + std::string(40, 'n') + "\u2026\")"},
      {"name of 120 and a blank", [&](auto& c) { c.name = " " + name120; }, "<ok>"},
      {"blank name", [](auto& c) { c.name = "   "; }, "invalid collection name or item count (collection \"   \")"},
      {"10000 items", [](auto& c) { c.requests.assign(10000, items_request("R")); }, "<ok>"},
      {"10001 items",
       [](auto& c) {
         // One folder and 10000 requests make 10001, which shows that the limit applies to the sum
         // and not to each list.
         c.folders = {{"a", std::nullopt, "A", 0}};
         c.requests.assign(10000, items_request("R"));
       },
       "invalid collection name or item count (10001 folders and requests, at most 10000)"},
      {"own parent",
       [](auto& c) {
         c.folders = {{"a", "a", "A", 0}};
       },
       "cyclic or excessively deep folder hierarchy (folder \"A / A\")"},
      {"two-folder cycle",
       [](auto& c) {
         // The path starts at A, goes to its parent B and ends where A comes up again, giving "A /
         // B / A".
         c.folders = {{"a", "b", "A", 0}, {"b", "a", "B", 0}};
       },
       "cyclic or excessively deep folder hierarchy (folder \"A / B / A\")"},
      {"chain of 64", [&](auto& c) { c.folders = folders(64); }, "<ok>"},
      {"chain of 65", [&](auto& c) { c.folders = folders(65); },
       "cyclic or excessively deep folder hierarchy (folder \"\u2026 / F / F / F / F / F / F\")"},
      {"unknown parent",
       [](auto& c) {
         c.folders = {{"a", "zz", "A", 0}};
       },
       "unknown parent folder (folder \"A\")"},
      {"unknown parent after a repeated id",
       [](auto& c) {
         // The unknown parent stands first in the list, yet the repeated id is what gets reported,
         // so ids are checked for all folders before parents are looked up.
         c.folders = {{"a", "zz", "A", 0}, {"b", std::nullopt, "B", 0}, {"b", std::nullopt, "B", 0}};
       },
       "invalid or duplicate folder (folder \"B\")"},
      {"empty folder id",
       [](auto& c) {
         c.folders = {{"", std::nullopt, "A", 0}};
       },
       "invalid or duplicate folder (folder \"A\")"},
      {"blank folder id",
       [](auto& c) {
         // Ids are not trimmed: a single space is a usable id although an empty one is refused.
         // Folder names differ, as the next row shows.
         c.folders = {{" ", std::nullopt, "A", 0}};
       },
       "<ok>"},
      {"blank folder name",
       [](auto& c) {
         c.folders = {{"a", std::nullopt, " ", 0}};
       },
       "invalid or duplicate folder (folder \" \")"},
      {"request parent empty", [](auto& c) { c.requests = {items_request("R", "")}; },
       "invalid request name or parent (request \"R\")"},
      {"request name blank", [](auto& c) { c.requests = {items_request("\t")}; },
       "invalid request name or parent (request \"\t\")"},
      {"request in folders",
       [](auto& c) {
         // The request's path lists its folders from the top down, with each name shortened on its
         // own. The request's empty name leaves the text ending in " / ".
         c.folders = {{"a", std::nullopt, "Users", 0}, {"b", "a", std::string(50, 'x'), 0}};
         c.requests = {items_request("", "b")};
       },
       "invalid request name or parent (request \"Users / " + std::string(40, 'x') + "\u2026 / \")"},
      {"bad method", [](auto& c) { c.requests[0].method = "GE T"; }, "invalid HTTP method: GE T (request \"R\")"},
      {"timeout at 2^53-1", [](auto& c) { c.requests[0].settings_json = R"({"timeoutMs":9007199254740991})"; }, "<ok>"},
      {"timeout at 2^53", [](auto& c) { c.requests[0].settings_json = R"({"timeoutMs":9007199254740992})"; },
       "invalid request timeout (request \"R\")"},
      {"auth not JSON", [](auto& c) { c.requests[0].auth_json = "{"; }, "serialization"},
      {"settings not JSON", [](auto& c) { c.requests[0].settings_json = "x"; }, "serialization"},
      {"schema version 2", [](auto& c) { c.requests[0].script_schema_version = 2; },
       "unsupported API request script schema version: 2 (request \"R\")"},
      {"bad multipart", [&](auto& c) { c.requests = {multipart({})}, c.requests[0].body = "{}"; },
       "Invalid multipart definition (request \"M\")"},
  };
  for (const Case& tc : cases) {
    // Each row starts from a fresh, valid collection with one request, so the edit is the sole
    // cause of an error.
    NormalizedCollection c;
    c.name = "C";
    c.requests = {items_request("R")};
    tc.edit(c);
    std::vector<std::string> warnings;
    auto r = validate(c, warnings);
    std::string got = "<ok>";
    // Serialization errors are compared by kind, so the wording of a JSON parse error is not
    // pinned by this table.
    if (!r) got = r.error().kind() == core::ErrorKind::Serialization ? "serialization" : r.error().text();
    EXPECT_EQ(got, tc.error) << tc.what;
  }
}

TEST(Validate, CollectsWarnings) {
  using core::models::ApiMultipartFilePart;
  using core::models::ApiMultipartTextPart;
  NormalizedCollection c;
  c.name = "C";
  NormalizedRequest scripted = items_request("S");
  // This call and the setTimeout below lead to the unsupportedScriptApi warning, which is listed
  // once although two requests are involved.
  scripted.pre_request_script = "pm.sendRequest('x')";
  // An empty script still counts as a script, unlike a null one: two here and one in the next
  // request make the count of 3.
  scripted.post_response_script = "";
  NormalizedRequest other = items_request("T");
  other.post_response_script = "setTimeout(() => {}, 1)";
  NormalizedRequest form = items_request("F");
  form.body_kind = "multipart-form-data";
  // File parts bring the reselectFiles warning, again listed once for two parts. The second one is
  // disabled and has no file name, so both shapes pass through the native document.
  form.body = core::models::multipart_definition_text({ApiMultipartTextPart{"t", true, "a", "b"},
                                                       ApiMultipartFilePart{"f1", true, "file", "a.txt"},
                                                       ApiMultipartFilePart{"f2", false, "file", std::nullopt}});
  c.requests = {scripted, other, form};
  // The tree is written and decoded instead of validated directly, so the difference between an
  // empty and a null script must survive the round trip for the count to hold.
  auto decoded = decode(native_text(c));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  EXPECT_EQ(decoded->preview.warnings,
            (std::vector<std::string>{"reselectFiles", "scriptCompatibility", "unsupportedScriptApi"}));
  EXPECT_EQ(decoded->preview.script_count, 3U);
}

}  // namespace
}  // namespace ostrel::http::exchange
