/*
 * Feeds JSON text to the multipart definition parser and to the readers of single part records,
 * and compares the part count, the validation message or the reader's error with literals.
 * Malformed parts are seen at two levels: parse_multipart_definition folds the bad shapes tried
 * here into one general message, while read_outcome on a single part shows the precise reason.
 * Written text is compared whole, so key order and explicit nulls are part of what is fixed here.
 */
#include <gtest/gtest.h>

#include "ostrel/core/models/multipart.hpp"
#include "record_test_util.hpp"

namespace ostrel::core::models {
namespace {

using namespace testing;

// These are compared with error().text(), so they leave out the "validation error: " prefix that
// error().message() puts in front.
constexpr std::string_view kInvalid = "Invalid multipart definition";
constexpr std::string_view kIds = "Multipart part ids must be unique and non-empty";
constexpr std::string_view kBasename = "Multipart filename must be a basename";

// "ok:<n>" with the number of parts, or the validation message.
std::string outcome(std::optional<std::string_view> definition) {
  // Code and prefix are checked here, so a table row that expects a message tests them too. The
  // checks must be EXPECT: the fatal ASSERT forms return without a value and do not compile in a
  // function that returns a string.
  auto r = parse_multipart_definition(definition);
  if (r) return "ok:" + std::to_string(r->size());
  EXPECT_EQ(r.error().code(), "VALIDATION_ERROR");
  EXPECT_EQ(r.error().message(), "validation error: " + r.error().text());
  return r.error().text();
}

TEST(MultipartDefinition, ParseAndCheckCases) {
  // The optional keeps an absent definition apart from an empty one: nullopt counts as no parts
  // and gives "ok:0", while "" is not a JSON array and gives kInvalid.
  struct Case {
    std::optional<std::string_view> text;
    std::string_view expected;
  };
  // A part needs all of its keys, except that a file part may omit fileName or set it to null. The
  // tag may stand anywhere in the object. Trimming serves only the blank test: ids "a" and " a"
  // differ, so that pair gives "ok:2". U+00A0 and U+3000 are white space and make a blank id, but
  // U+200B is not and passes. The basename rule looks at slash, backslash, colon, LF and CR in
  // fileName alone, so ".." and "" pass, and so does a text value holding those characters.
  const Case cases[] = {
      {std::nullopt, "ok:0"},
      {"[]", "ok:0"},
      {" \n[ \t]\r\n ", "ok:0"},
      {"null", kInvalid},
      {"{}", kInvalid},
      {"", kInvalid},
      {"[] []", kInvalid},
      {"[]x", kInvalid},
      {"[1]", kInvalid},
      {R"([[ "text", "a", true, "k", "v" ]])", kInvalid},  // a part has no array form
      {R"([{"type":"text","id":"a","enabled":true,"key":"k"}])", kInvalid},
      {R"([{"type":"text","id":"a","key":"k","value":"v"}])", kInvalid},
      {R"([{"type":"file","id":"a","key":"k"}])", kInvalid},
      {R"([{"type":"Text","id":"a","enabled":true,"key":"k","value":"v"}])", kInvalid},
      {R"([{"type":"blob","id":"a","enabled":true,"key":"k","value":"v"}])", kInvalid},
      {R"([{"id":"a","enabled":true,"key":"k","value":"v"}])", kInvalid},
      {R"([{"type":"text","id":"a","enabled":true,"key":"k","value":"v","fileName":"x"}])", kInvalid},
      {R"([{"type":"file","id":"a","enabled":true,"key":"k","value":"v"}])", kInvalid},
      {R"([{"type":"text","id":"a","enabled":"yes","key":"k","value":"v"}])", kInvalid},
      {R"([{"type":"text","id":1,"enabled":true,"key":"k","value":"v"}])", kInvalid},
      {R"([{"type":"text","type":"text","id":"a","enabled":true,"key":"k","value":"v"}])", kInvalid},
      {R"([{"type":"text","id":"a","id":"b","enabled":true,"key":"k","value":"v"}])", kInvalid},
      // Accepted shapes.
      {R"([{"type":"file","id":"a","enabled":false,"key":"k"}])", "ok:1"},
      {R"([{"type":"file","id":"a","enabled":false,"key":"k","fileName":null}])", "ok:1"},
      {R"([{"id":"a","enabled":true,"key":"k","value":"v","type":"text"}])", "ok:1"},
      {R"([{"type":"file","id":"a","enabled":true,"key":"k","fileName":"report.final.pdf"}])", "ok:1"},
      {R"([{"type":"file","id":"a","enabled":true,"key":"k","fileName":""}])", "ok:1"},
      {R"([{"type":"file","id":"a","enabled":true,"key":"k","fileName":".."}])", "ok:1"},
      {R"([{"type":"text","id":"a","enabled":true,"key":"","value":"a/b:c\\d\r\n"}])", "ok:1"},
      // Ids: blank after trimming Unicode white space, or repeated byte for byte.
      {R"([{"type":"text","id":"a","enabled":true,"key":"k","value":"v"},)"
       R"({"type":"text","id":" a","enabled":true,"key":"k","value":"v"}])",
       "ok:2"},
      {R"([{"type":"text","id":"a","enabled":true,"key":"k","value":"v"},)"
       R"({"type":"file","id":"a","enabled":false,"key":"k"}])",
       kIds},
      {R"([{"type":"text","id":"","enabled":true,"key":"k","value":"v"}])", kIds},
      {R"([{"type":"text","id":"   ","enabled":false,"key":"k","value":"v"}])", kIds},
      {"[{\"type\":\"text\",\"id\":\"\\u00a0\\u3000\\t\",\"enabled\":true,\"key\":\"k\",\"value\":\"v\"}]", kIds},
      {"[{\"type\":\"text\",\"id\":\"\\u200b\",\"enabled\":true,\"key\":\"k\",\"value\":\"v\"}]", "ok:1"},
      // File names: the five refused characters, also in disabled parts.
      {R"([{"type":"file","id":"a","enabled":true,"key":"k","fileName":"dir/a.txt"}])", kBasename},
      {R"([{"type":"file","id":"a","enabled":false,"key":"k","fileName":"C:a.txt"}])", kBasename},
      {R"([{"type":"file","id":"a","enabled":true,"key":"k","fileName":"dir\\a.txt"}])", kBasename},
      {R"([{"type":"file","id":"a","enabled":true,"key":"k","fileName":"a\nb"}])", kBasename},
      {R"([{"type":"file","id":"a","enabled":true,"key":"k","fileName":"a\rb"}])", kBasename},
      // List order decides which failure is reported.
      {R"([{"type":"file","id":"a","enabled":true,"key":"k","fileName":"x/y"},)"
       R"({"type":"text","id":" ","enabled":true,"key":"k","value":"v"}])",
       kBasename},
      {R"([{"type":"text","id":" ","enabled":true,"key":"k","value":"v"},)"
       R"({"type":"file","id":"a","enabled":true,"key":"k","fileName":"x/y"}])",
       kIds},
  };
  // A failed EXPECT does not end the loop, so one run shows all the rows that break. value_or
  // gives the row without a definition something to print.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.text.value_or("<none>");
}

// Covers what the "ok:<n>" outcomes above cannot show: that the parsed fields hold the right
// values, in list order, and how they are written again.
TEST(MultipartDefinition, KeepsOrderAndWritesBack) {
  // The keys are shuffled differently in each part and there is space around the array, so the
  // text expected below can only come from a fixed writing order and not from echoing the input.
  constexpr std::string_view text = R"( [{"key":"name","value":"Ann","enabled":true,"id":"p1","type":"text"},)"
                                    R"({"type":"file","id":"p2 ","enabled":false,"key":"doc"},)"
                                    R"({"type":"file","fileName":"a.png","id":"p3","enabled":true,"key":"img"}] )";
  auto parts = parse_multipart_definition(text);
  // Must stay fatal: the lines below dereference parts. The streamed error is evaluated only when
  // the assertion fails, so calling error() here does not touch a successful result.
  ASSERT_TRUE(parts.has_value()) << parts.error().message();
  // Also fatal, because the indexes 0 to 2 below would run past the end of a shorter list.
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_EQ((*parts)[0], ApiMultipartPart(ApiMultipartPart::Text{"p1", true, "name", "Ann"}));
  // The id keeps its trailing space, since trimming decides only whether an id is blank. The
  // missing fileName key arrives as nullopt.
  EXPECT_EQ((*parts)[1], ApiMultipartPart(ApiMultipartPart::File{"p2 ", false, "doc", std::nullopt}));
  EXPECT_EQ((*parts)[2].id(), "p3");
  EXPECT_TRUE((*parts)[2].is_file());
  // Parts are written with type first, then id, enabled and key, and last value or fileName. The
  // absent file name of "p2 " becomes an explicit null, which the parser takes as well, so written
  // text can be parsed again.
  EXPECT_EQ(multipart_definition_text(*parts),
            R"([{"type":"text","id":"p1","enabled":true,"key":"name","value":"Ann"},)"
            R"({"type":"file","id":"p2 ","enabled":false,"key":"doc","fileName":null},)"
            R"({"type":"file","id":"p3","enabled":true,"key":"img","fileName":"a.png"}])");
  // An empty list gives a real array, which the parser reads back as zero parts. Empty text would
  // be refused.
  EXPECT_EQ(multipart_definition_text({}), "[]");
}

TEST(MultipartParts, ReaderErrorTexts) {
  // The tag is matched by case, so "Text" is an unknown variant. It also picks the set of allowed
  // keys: fileName is unknown to a text part even when its value is null, and value is unknown to
  // a file part. The listed alternatives leave out type, which is used up as the tag.
  const ReadCase cases[] = {
      {R"("text")", "invalid type: string \"text\", expected internally tagged enum ApiMultipartPart"},
      {R"({"id":"a"})", "missing field `type`"},
      {R"({"type":"Text"})", "unknown variant `Text`, expected `text` or `file`"},
      {R"({"type":"text","id":"a","enabled":true,"key":"k"})", "missing field `value`"},
      {R"({"type":"text","id":"a","enabled":true,"key":"k","value":"v","fileName":null})",
       "unknown field `fileName`, expected one of `id`, `enabled`, `key`, `value`"},
      {R"({"type":"file","id":"a","enabled":true,"key":"k","value":"v"})",
       "unknown field `value`, expected one of `id`, `enabled`, `key`, `fileName`"},
      {R"({"type":"text","type":"file"})", "duplicate field `type`"},
      {R"({"type":"file","id":"a","enabled":true,"key":"k","key":"k2"})", "duplicate field `key`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome<ApiMultipartPart>(c.input), c.outcome) << c.input;
}

TEST(MultipartRuntimePart, AcceptsExactlyItsTwoKeys) {
  // These cases go through value_of and json::read_as, whereas the repeated key at the end of the
  // test is read straight from text by read_outcome.
  auto read = [](std::string_view text) {
    auto r = json::read_as<ApiMultipartRuntimePart>(value_of(text));
    return r ? std::string("ok") : r.error().message;
  };
  EXPECT_EQ(read(R"({"id":"p1","filePath":"/home/u/a.txt"})"), "ok");
  EXPECT_EQ(read(R"({"id":"p1"})"), "missing field `filePath`");
  // An extra key is refused even though both required keys are present and good.
  EXPECT_EQ(read(R"({"id":"p1","filePath":"/a","fileName":"a"})"),
            "unknown field `fileName`, expected `id` or `filePath`");
  EXPECT_EQ(read(R"({"id":"p1","filePath":7})"), "invalid type: integer `7`, expected a string");
  EXPECT_EQ(read("null"), "invalid type: null, expected struct ApiMultipartRuntimePart");
  EXPECT_EQ(read_outcome<ApiMultipartRuntimePart>(R"({"id":"a","id":"b","filePath":"/a"})"), "duplicate field `id`");
}

TEST(MultipartPickedFile, ReplyIsTheFileOrNull) {
  EXPECT_EQ(json::to_string(picked_file_reply(ApiPickedFile{"/home/u/My File.txt", "My File.txt"})),
            R"({"path":"/home/u/My File.txt","name":"My File.txt"})");
  // Having no file gives a bare null, not an object whose path and name are null.
  EXPECT_EQ(json::to_string(picked_file_reply(std::nullopt)), "null");
}

}  // namespace
}  // namespace ostrel::core::models
