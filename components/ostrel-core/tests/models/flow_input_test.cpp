// Flow input definitions: the three states of "default", bare names in "inputs".
#include <gtest/gtest.h>

#include "models/record_test_util.hpp"
#include "ostrel/core/json_tagged.hpp"
#include "ostrel/core/models/flow.hpp"

namespace ostrel::core::models::flow {
namespace {

using namespace testing;

// The single message for an entry of "inputs" that reads neither as a bare name nor as a full
// definition.
constexpr std::string_view kNeither = "data did not match any variant of untagged enum FlowInputSpec";

// The "inputs" of a flow definition read from text.
std::string inputs_outcome(std::string_view text) {
  // Parsing and reading are separate steps here. A repeated key must survive the parse, because
  // the row with two "name" keys expects the entry to be refused by the reader.
  auto v = json::tagged::parse_for_record(text);
  if (!v) return v.error().message;
  std::vector<FlowInputDefinition> out;
  // On success the list itself is dropped; callers see only "ok" or the reason.
  auto r = deserialize_inputs(*v, out);
  return r ? std::string("ok") : r.error().message;
}

// In the object form only name and type are required. A null is fine for default and description
// but not for required, which takes a boolean or nothing. In the array form slots 2 to 4 may be
// missing but the last may not: ["a"] fails at index 1, the type, giving length 1, while
// ["a","json"] gets through to index 5 and so reports length 5 rather than 2.
TEST(FlowInputTest, ReadOutcomes) {
  const ReadCase cases[] = {
      {R"({"name":"a","type":"string"})", "ok"},
      {R"({"name":"","type":{"string":null},"required":true,"default":null,"secret":true,"description":null})", "ok"},
      {R"({"type":"string"})", "missing field `name`"},
      {R"({"name":"a"})", "missing field `type`"},
      {R"({"name":"a","type":"String"})",
       "unknown variant `String`, expected one of `string`, `number`, `boolean`, `json`"},
      {R"({"name":"a","type":"STRING"})",
       "unknown variant `STRING`, expected one of `string`, `number`, `boolean`, `json`"},
      {R"({"name":"a","type":"json","required":null})", "invalid type: null, expected a boolean"},
      {R"({"name":"a","type":"json","secret":"false"})", R"(invalid type: string "false", expected a boolean)"},
      {R"({"name":"a","type":"json","description":1})", "invalid type: integer `1`, expected a string"},
      {R"({"name":1,"type":"json"})", "invalid type: integer `1`, expected a string"},
      {R"({"name":"a","type":"json","defaultValue":1})",
       "unknown field `defaultValue`, expected one of `name`, `type`, `required`, `default`, `secret`, `description`"},
      {R"({"name":"a","type":"json","default":1,"default":2})", "duplicate field `default`"},
      {R"(["a","json",true,null,false,null])", "ok"},
      {R"([])", "invalid length 0, expected struct FlowInputDefinition with 6 elements"},
      {R"(["a"])", "invalid length 1, expected struct FlowInputDefinition with 6 elements"},
      {R"(["a","json"])", "invalid length 5, expected struct FlowInputDefinition with 6 elements"},
      {R"(["a","json",true,null,false])", "invalid length 5, expected struct FlowInputDefinition with 6 elements"},
      {R"(["a","json",true,null,false,null,1])", "invalid length 7, expected fewer elements in array"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome<FlowInputDefinition>(c.input), c.outcome) << c.input;
}

// A default can be absent, null or a value, and the written text keeps these apart: an absent one
// has no key, a null one is written as null. A description has only two states, so a null
// description is dropped on writing.
TEST(FlowInputTest, DefaultKeepsItsThreeStates) {
  // The written text serves twice, as the expected output and as a new input that must read back
  // to an equal definition.
  struct Case {
    std::string_view input;
    std::string_view written;
  };
  const Case cases[] = {
      {R"({"name":"a","type":"json"})", R"({"name":"a","type":"json","required":false,"secret":false})"},
      {R"({"name":"a","type":"json","default":null})",
       R"({"name":"a","type":"json","required":false,"default":null,"secret":false})"},
      {R"({"name":"a","type":"number","default":1.50})",
       R"({"name":"a","type":"number","required":false,"default":1.50,"secret":false})"},
      {R"({"description":"","default":{"b":1e3,"a":[-0]},"name":"a","type":"json"})",
       R"({"name":"a","type":"json","required":false,"default":{"a":[-0],"b":1e3},"secret":false,"description":""})"},
      {R"({"name":"a","type":"boolean","description":null,"required":true,"secret":true})",
       R"({"name":"a","type":"boolean","required":true,"secret":true})"},
      {R"(["a","string",true,null,false,null])",
       R"({"name":"a","type":"string","required":true,"default":null,"secret":false})"},
  };
  for (const auto& c : cases) {
    auto d = read_ok<FlowInputDefinition>(c.input);
    EXPECT_EQ(to_json_text(d), c.written) << c.input;
    EXPECT_EQ(read_ok<FlowInputDefinition>(c.written), d) << c.input;
    EXPECT_EQ(to_json_text(read_ok<FlowInputDefinition>(c.written)), c.written);
  }
  auto absent = read_ok<FlowInputDefinition>(R"({"name":"a","type":"json"})");
  auto null = read_ok<FlowInputDefinition>(R"({"name":"a","type":"json","default":null})");
  EXPECT_FALSE(absent.default_value.has_value());
  // Without this check the next line could dereference an empty optional.
  ASSERT_TRUE(null.default_value.has_value());
  EXPECT_TRUE(null.default_value->is_null());
  // Equality must see the difference between an empty optional and one that holds a JSON null;
  // treating them as equal would hide a lost default.
  EXPECT_NE(absent, null);
}

TEST(FlowInputTest, InputsTakeBareNamesAndReportOneErrorForBadEntries) {
  // One entry of each accepted form: two bare names, one of them empty, then an object and an
  // array. The name "token" occurs twice and both entries stay, so names are not checked for
  // uniqueness here.
  json::Value v = value_of(R"(["", "token", {"name":"token","type":"string"}, ["n","number",false,1.50,false,"d"]])");
  std::vector<FlowInputDefinition> inputs;
  ASSERT_TRUE(deserialize_inputs(v, inputs));
  ASSERT_EQ(inputs.size(), 4U);
  // A bare name stands for a required json input with no default, not secret and without
  // description.
  EXPECT_EQ(inputs[0], (FlowInputDefinition{"", FlowInputType::Json, true, std::nullopt, false, std::nullopt}));
  // A bare name is written back as its full object; an object without "required" is not
  // required.
  EXPECT_EQ(to_json_text(inputs[1]), R"({"name":"token","type":"json","required":true,"secret":false})");
  EXPECT_FALSE(inputs[2].required);
  EXPECT_EQ(to_json_text(inputs[3]),
            R"({"name":"n","type":"number","required":false,"default":1.50,"secret":false,"description":"d"})");

  const ReadCase cases[] = {
      {"[]", "ok"},
      {"null", "invalid type: null, expected a sequence"},
      {R"({"a":"json"})", "invalid type: map, expected a sequence"},
      {"[1]", kNeither},
      {"[null]", kNeither},
      {R"(["a",true])", kNeither},
      // The entry's own fault is not told here.
      {R"([{"name":"a"}])", kNeither},
      {R"([{"name":"a","type":"json","extra":1}])", kNeither},
      {R"([{"name":"a","type":"json","name":"b"}])", kNeither},
      {R"(["a","a"])", "ok"},
  };
  // These rows go through deserialize_inputs, the reader that knows bare names; the plain list
  // reader below gives other answers for the same entries.
  for (const auto& c : cases) EXPECT_EQ(inputs_outcome(c.input), c.outcome) << c.input;
  // A plain list of definitions (the bundle's form) reports the entry's fault.
  EXPECT_EQ(read_outcome<std::vector<FlowInputDefinition>>(R"([{"name":"a"}])"), "missing field `type`");
  // The plain list refuses the bare name that the "inputs" reader accepts, so the two cannot
  // replace each other.
  EXPECT_EQ(read_outcome<std::vector<FlowInputDefinition>>(R"(["a"])"),
            R"(invalid type: string "a", expected struct FlowInputDefinition)");
}

}  // namespace
}  // namespace ostrel::core::models::flow
