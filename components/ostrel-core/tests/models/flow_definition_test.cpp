// Flow definitions and steps: stored text, value form, positional form, error order.
#include <gtest/gtest.h>

#include "models/flow_test_util.hpp"
#include "models/record_test_util.hpp"
#include "ostrel/core/json_result.hpp"
#include "ostrel/core/models/flow.hpp"

namespace ostrel::core::models::flow {
namespace {

using namespace ::ostrel::core::models::testing;
using namespace testing;

// Keys of the smallest wait node, without braces, because a step and its node share one flat JSON
// object. The tests join this fragment to the step's own keys.
constexpr std::string_view kWait = R"("kind":"wait","durationMs":1)";

// Adds only the braces, so a caller decides the order of the keys and can repeat or leave out any
// of them.
std::string step_text(std::string_view keys) { return "{" + std::string(keys) + "}"; }

// Takes one stored definition through each form in turn: stored text, value form with sorted keys,
// positional array and, for one step, indented text. The golden files have to agree with each
// other, since what is read from one is compared with what comes from another.
TEST(FlowDefinitionTest, StoredTextIsByteIdenticalAfterReadingBack) {
  const std::string stored = golden("definition.json");
  auto def = FlowDefinition::deserialize(stored);
  // ASSERT is needed here because the lines below dereference the result, which is not allowed
  // when it holds an error.
  ASSERT_TRUE(def.has_value()) << def.error().message();
  // Comparing bytes works only while the writer keeps its field order and number spelling; a
  // reordered field would break this even though the data stayed equal.
  EXPECT_EQ(def->serialize(), stored);
  // The exact count guards the indexing of steps[0] and steps[3] further down.
  ASSERT_EQ(def->steps.size(), 6U);
  EXPECT_EQ(def->revision, -3);
  // This is 2^64 - 1, the largest u64. It does not fit a signed 64-bit integer, and a double would
  // round it to 2^64, so it has to be read as an unsigned integer from start to end.
  EXPECT_EQ(def->steps[3].timeout_ms, 18446744073709551615ULL);
  // An empty string in "next" is a value of its own and differs from no next at all, which
  // steps[0] shows.
  ASSERT_TRUE(def->steps[3].next.has_value());
  EXPECT_EQ(*def->steps[3].next, "");
  EXPECT_FALSE(def->steps[0].next.has_value());

  // Through a JSON value every object is in key order; that text reads back equal.
  const std::string value_text = json::to_string(def->to_value());
  EXPECT_EQ(value_text, golden("definition_value.json"));
  auto from_value_text = FlowDefinition::deserialize(value_text);
  ASSERT_TRUE(from_value_text.has_value()) << from_value_text.error().message();
  EXPECT_EQ(*from_value_text, *def);
  // Although the value form is in key order, writing the definition read from it gives the stored
  // text again: the field order comes from the writer, not from the order in which the keys
  // arrived.
  auto from_value = FlowDefinition::from_value(def->to_value());
  ASSERT_TRUE(from_value.has_value());
  EXPECT_EQ(from_value->serialize(), stored);

  // The positional form reads like the object form.
  json::Value positional = json::Value::array();
  // An array carries no names, so this list must follow the slot order of the definition. Swapping
  // "id" and "name", both strings, would still read and would only show in the comparison below.
  for (std::string_view key : {"id", "workspaceId", "name", "revision", "inputs", "steps"})
    positional.push_back(*def->to_value().find(key));
  auto from_array = FlowDefinition::from_value(positional);
  ASSERT_TRUE(from_array.has_value()) << from_array.error().message();
  EXPECT_EQ(*from_array, *def);

  // The bundle's indented step.
  EXPECT_EQ(def->steps[3].serialize_indented(), golden("step_indented.json"));
  // The indented text is read back and compared with the step inside the definition, so the two
  // golden files must be changed together.
  EXPECT_EQ(read_ok<FlowStep>(golden("step_indented.json")), def->steps[3]);
}

// The two entries show opposite fallbacks for "required": the bare name "a" becomes a json input
// with required true, while the object "b", which leaves the key out, gets false. Writing spells
// out both results, so reading the text again cannot change them.
TEST(FlowDefinitionTest, BareInputNamesComeBackAsFullObjects) {
  const std::string text =
      R"({"id":"","workspaceId":"w","name":"n","revision":0,"inputs":["a",{"name":"b","type":"string"}],"steps":[]})";
  auto def = read_ok<FlowDefinition>(text);
  const std::string written = def.serialize();
  EXPECT_EQ(written, R"({"id":"","workspaceId":"w","name":"n","revision":0,"inputs":[)"
                     R"({"name":"a","type":"json","required":true,"secret":false},)"
                     R"({"name":"b","type":"string","required":false,"secret":false}],"steps":[]})");
  EXPECT_EQ(read_ok<FlowDefinition>(written), def);
}

// A definition refuses unknown keys and accepts an array of exactly six elements, whereas a step
// inside it must be an object. The revision is a signed 64-bit integer: -3 is fine, 2.0 is refused
// although it is whole, and 9223372036854775808 is 2^63, one above the largest i64. The truncated
// last input is 10 characters long, which gives the column in its message.
TEST(FlowDefinitionTest, ReadOutcomes) {
  const std::string unknown =
      "unknown field `comment`, expected one of `id`, `workspaceId`, `name`, `revision`, `inputs`, `steps`";
  const ReadCase cases[] = {
      {R"({"id":"a","workspaceId":"w","name":"n","revision":-3,"inputs":[],"steps":[]})", "ok"},
      {R"({"id":"a","workspaceId":"w","name":"n","revision":1,"inputs":[],"steps":[],"comment":"x"})", unknown},
      {R"({"id":"a","workspaceId":"w","name":"n","revision":1,"inputs":[],"Steps":[]})",
       "unknown field `Steps`, expected one of `id`, `workspaceId`, `name`, `revision`, `inputs`, `steps`"},
      {R"({})", "missing field `id`"},
      {R"({"steps":[],"inputs":[],"revision":1,"name":"n","id":"a"})", "missing field `workspaceId`"},
      {R"({"id":"a","workspaceId":"w","name":"n","revision":1,"inputs":[]})", "missing field `steps`"},
      {R"({"id":"a","workspaceId":"w","name":"n","name":"m","revision":1,"inputs":[],"steps":[]})",
       "duplicate field `name`"},
      {R"({"id":null,"workspaceId":"w","name":"n","revision":1,"inputs":[],"steps":[]})",
       "invalid type: null, expected a string"},
      {R"({"id":"a","workspaceId":"w","name":"n","revision":2.0,"inputs":[],"steps":[]})",
       "invalid type: floating point `2.0`, expected i64"},
      {R"({"id":"a","workspaceId":"w","name":"n","revision":"2","inputs":[],"steps":[]})",
       R"(invalid type: string "2", expected i64)"},
      {R"({"id":"a","workspaceId":"w","name":"n","revision":9223372036854775808,"inputs":[],"steps":[]})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"id":"a","workspaceId":"w","name":"n","revision":1,"inputs":null,"steps":[]})",
       "invalid type: null, expected a sequence"},
      {R"({"id":"a","workspaceId":"w","name":"n","revision":1,"inputs":[{"name":"x"}],"steps":[]})",
       "data did not match any variant of untagged enum FlowInputSpec"},
      {R"({"id":"a","workspaceId":"w","name":"n","revision":1,"inputs":[],"steps":null})",
       "invalid type: null, expected a sequence"},
      {R"({"id":"a","workspaceId":"w","name":"n","revision":1,"inputs":[],"steps":[["s","n",1,null,"wait",1]]})",
       "invalid type: sequence, expected struct FlowStep"},
      {R"({"id":"a","workspaceId":"w","name":"n","revision":1,"inputs":[],"steps":[{"id":"s","name":"n","timeoutMs":1}]})",
       "missing field `kind`"},
      // The first fault in text order, then the first missing key.
      {R"({"steps":null,"id":1})", "invalid type: null, expected a sequence"},
      {R"({"id":1,"steps":null})", "invalid type: integer `1`, expected a string"},
      {R"({"extra":1,"id":1})",
       "unknown field `extra`, expected one of `id`, `workspaceId`, `name`, `revision`, `inputs`, `steps`"},
      {R"(["a","w","n",1,[],[]])", "ok"},
      {R"(["a","w","n",1,["x"],[]])", "ok"},
      {R"(["a","w","n",1,[]])", "invalid length 5, expected struct FlowDefinition with 6 elements"},
      {R"(["a","w"])", "invalid length 2, expected struct FlowDefinition with 6 elements"},
      {R"(["a","w","n",1,[],[],null])", "invalid length 7, expected fewer elements in array"},
      {R"("a")", R"(invalid type: string "a", expected struct FlowDefinition)"},
      {R"({"id":"a",)", "EOF while parsing a value at line 1 column 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome<FlowDefinition>(c.input), c.outcome) << c.input;
}

TEST(FlowDefinitionTest, ValueFormReportsFaultsInKeyOrder) {
  // In text "steps" comes first; in a value "id" sorts before it.
  auto r = FlowDefinition::from_value(value_of(R"({"steps":null,"id":1})"));
  // The result has to be an error before error() may be used.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Serialization);
  // text() is the bare reason. message(), checked on a failed step further down, puts
  // "serialization error: " in front of it.
  EXPECT_EQ(r.error().text(), "invalid type: integer `1`, expected a string");
}

// Unlike a definition, a step accepts unknown keys, as the "comment" row shows. The timeout is a
// u64 with three kinds of refusal: -1 is an integer out of range, 1e3 counts as floating point and
// is reported as 1000.0, and 18446744073709551616 is 2^64, which fits no integer type and so is
// taken as floating point as well.
TEST(FlowStepTest, ReadOutcomes) {
  // The input is an owning string because step_text returns temporaries; a view of one would
  // dangle once the table has been initialised.
  struct Case {
    std::string input;
    std::string_view outcome;
  };
  // A string literal cannot be joined to a string_view with +, so the fragment is copied into a
  // string once.
  const std::string w(kWait);
  const Case cases[] = {
      {step_text(R"("id":"s","name":"n","timeoutMs":0,)" + w), "ok"},
      {step_text(R"("id":"s","name":"n","timeoutMs":18446744073709551615,"next":"",)" + w), "ok"},
      {step_text(R"("id":"s","name":"n","timeoutMs":1,"comment":"x",)" + w), "ok"},
      {step_text(R"("id":"s","name":"n","timeoutMs":2.0,)" + w), "invalid type: floating point `2.0`, expected u64"},
      {step_text(R"("id":"s","name":"n","timeoutMs":1e3,)" + w), "invalid type: floating point `1000.0`, expected u64"},
      {step_text(R"("id":"s","name":"n","timeoutMs":-1,)" + w), "invalid value: integer `-1`, expected u64"},
      {step_text(R"("id":"s","name":"n","timeoutMs":"10",)" + w), R"(invalid type: string "10", expected u64)"},
      {step_text(R"("id":"s","name":"n","timeoutMs":null,)" + w), "invalid type: null, expected u64"},
      {step_text(R"("id":"s","name":"n","timeoutMs":18446744073709551616,)" + w),
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {step_text(R"("id":"s","name":"n","timeoutMs":1,"next":5,)" + w), "invalid type: integer `5`, expected a string"},
      {step_text(R"("id":"s","name":null,"timeoutMs":1,)" + w), "invalid type: null, expected a string"},
      {step_text(R"("id":"s","id":"t","name":"n","timeoutMs":1,)" + w), "duplicate field `id`"},
      {step_text(R"("id":"s","name":"n","timeoutMs":1,"next":null,"next":"a",)" + w), "duplicate field `next`"},
      {step_text(R"("id":"s","name":"n","timeoutMs":1)"), "missing field `kind`"},
      // The step's own faults come before the node's, however the keys are placed.
      {step_text(R"("kind":"bogus","name":"n","timeoutMs":1)"), "missing field `id`"},
      {step_text(R"("kind":"bogus","id":"s","timeoutMs":1)"), "missing field `name`"},
      {step_text(R"("kind":"bogus","id":"s","name":"n")"), "missing field `timeoutMs`"},
      {step_text(R"("durationMs":"x","kind":"wait","name":1)"), "invalid type: integer `1`, expected a string"},
      {step_text(R"("kind":"bogus","id":"s","name":"n","timeoutMs":1)"),
       "unknown variant `bogus`, expected one of `action`, `condition`, `poll`, `waitUntil`, `wait`"},
      {R"(["s","n",1,null,"wait",1])", "invalid type: sequence, expected struct FlowStep"},
      {R"(null)", "invalid type: null, expected struct FlowStep"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome<FlowStep>(c.input), c.outcome) << c.input;
}

TEST(FlowStepTest, NextAndExtraKeys) {
  const std::string w(kWait);
  // The extra "comment" key is accepted but not kept: this step equals the one without it, and the
  // key is absent from the written text. Reading and rewriting a step therefore drops keys it does
  // not know.
  auto without = read_ok<FlowStep>(step_text(R"("id":"s","name":"n","timeoutMs":5,"comment":{"a":1},)" + w));
  auto with_null = read_ok<FlowStep>(step_text(R"("id":"s","name":"n","timeoutMs":5,"next":null,)" + w));
  EXPECT_EQ(without, with_null);
  // A step without a next is written with an explicit null, and the node's keys follow the step's
  // own in the same object.
  EXPECT_EQ(without.serialize(), R"({"id":"s","name":"n","timeoutMs":5,"next":null,"kind":"wait","durationMs":1})");

  auto empty = read_ok<FlowStep>(step_text(R"("next":"","id":"s","name":"n","timeoutMs":5,)" + w));
  ASSERT_TRUE(empty.next.has_value());
  EXPECT_EQ(empty.serialize(), R"({"id":"s","name":"n","timeoutMs":5,"next":"","kind":"wait","durationMs":1})");
  // The value form and the parsed text form must be equal, so a field added to one writer has to
  // be added to the other.
  EXPECT_EQ(to_json_value(empty), value_of(empty.serialize()));
  EXPECT_EQ(json::to_string(to_json_value(empty)),
            R"({"durationMs":1,"id":"s","kind":"wait","name":"n","next":"","timeoutMs":5})");

  auto failed = FlowStep::deserialize("[]");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "serialization error: invalid type: sequence, expected struct FlowStep");
}

// Covers three limits: nesting depth, total size and the magnitude of a number. Each must end in a
// successful read or an ordinary error result.
TEST(FlowDefinitionTest, DeepAndLargeDefinitionsFailOrReadCleanly) {
  // Inserts the given JSON text unquoted as the arguments of a single action step, so its nesting
  // adds to that of the surrounding definition.
  auto with_arguments = [](const std::string& arguments) {
    return R"({"id":"f","workspaceId":"w","name":"n","revision":1,"inputs":[],"steps":[{"id":"s","name":"n",)"
           R"("timeoutMs":1,"kind":"action","action":{"capability":"api","resourceId":"r","arguments":)" +
           arguments + "}}]}";
  };
  // The definition, its steps array, the step and the action take four levels.
  auto deepest = FlowDefinition::deserialize(with_arguments(nested_arrays(123)));
  // With the four outer levels, 123 nested arrays make 127 levels, the deepest input that is
  // accepted.
  ASSERT_TRUE(deepest.has_value()) << deepest.error().message();
  // The written text is read again, so writing must not add a level that would push it over the
  // limit.
  EXPECT_EQ(FlowDefinition::deserialize(deepest->serialize())->serialize(), deepest->serialize());
  // 124 arrays make 128 levels, the first depth refused. The far larger depths must give the same
  // error instead of using up the call stack.
  for (std::size_t depth : {124U, 5000U, 200000U}) {
    auto too_deep = FlowDefinition::deserialize(with_arguments(nested_arrays(depth)));
    ASSERT_FALSE(too_deep.has_value());
    EXPECT_EQ(too_deep.error().kind(), ErrorKind::Serialization);
    // Only the start is compared, since a parse error can end with a position, as the truncated
    // definition in the table above shows.
    EXPECT_TRUE(too_deep.error().text().starts_with("recursion limit exceeded")) << too_deep.error().text();
  }

  // A large definition (more than the engine's 1 MiB limit, which is not the reader's)
  // reads and writes back unchanged; oversized numbers fail as values, not as crashes.
  std::string steps;
  for (int i = 0; i < 3000; ++i) {
    if (i > 0) steps += ",";
    // Each step is spelled exactly as the writer would do it, with the same key order and an
    // explicit null next; otherwise the byte comparison below could not hold.
    steps += R"({"id":"s)" + std::to_string(i) + R"(","name":"step","timeoutMs":1000,"next":null,"kind":"wait",)" +
             R"("durationMs":)" + std::to_string(i) + "}";
  }
  // The name alone is 1 << 20 = 1048576 characters, so the text passes 1 MiB whatever the steps
  // add.
  const std::string big = R"({"id":"f","workspaceId":"w","name":")" + std::string(1 << 20, 'x') +
                          R"(","revision":1,"inputs":[],"steps":[)" + steps + "]}";
  auto large = FlowDefinition::deserialize(big);
  ASSERT_TRUE(large.has_value()) << large.error().message();
  EXPECT_EQ(large->steps.size(), 3000U);
  EXPECT_EQ(large->serialize(), big);

  // A number of 400 digits is beyond the range of a double, which ends near 1.8e308, so it becomes
  // infinity. The fault is then reported by the u64 field as a wrong type and not as a syntax
  // error.
  const std::string huge_number(400, '9');
  EXPECT_EQ(
      read_outcome<FlowStep>(R"({"id":"s","name":"n","kind":"wait","durationMs":1,"timeoutMs":)" + huge_number + "}"),
      "invalid type: floating point `inf`, expected u64");
}

}  // namespace
}  // namespace ostrel::core::models::flow
