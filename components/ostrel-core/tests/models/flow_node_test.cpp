// Flow nodes: flat inside a step and alone.
#include <gtest/gtest.h>

#include "models/record_test_util.hpp"
#include "ostrel/core/models/flow.hpp"

namespace ostrel::core::models::flow {
namespace {

using namespace testing;

// Shortest action the reader takes. It leaves out `connectionId`, which an unset action still
// writes as null, so expected output below is longer than this text.
constexpr std::string_view kA = R"({"capability":"api","resourceId":"r","arguments":{}})";
constexpr std::string_view kP = R"({"left":1,"op":"eq","right":1})";
// Shared tail of the unknown-kind message. The names stand in index order, counted from 0: `poll`
// is 2 and `wait` is 4, which the cases with a numeric tag rely on.
constexpr std::string_view kKinds = "expected one of `action`, `condition`, `poll`, `waitUntil`, `wait`";

// A step object with the step's own keys and the given node keys (with A and P replaced
// by an action and a predicate).
std::string step_with(std::string_view node_keys) {
  // A string_view cannot be edited, so the replacements work on an owned copy.
  std::string keys(node_keys);
  // The search restarts at the front after each replacement and ends when no marker is left. That
  // holds only while the inserted text has no marker of its own: an `A!` inside kA would keep this
  // loop running forever.
  for (std::size_t at; (at = keys.find("A!")) != std::string::npos;) keys.replace(at, 2, kA);
  for (std::size_t at; (at = keys.find("P!")) != std::string::npos;) keys.replace(at, 2, kP);
  // The comma before the node keys is already here, so the caller passes at least one pair and no
  // leading comma. `next` is left out on purpose: it reads as unset and is written as null.
  return R"({"id":"s","name":"n","timeoutMs":1,)" + keys + "}";
}

TEST(FlowNodeTest, FlatReadOutcomes) {
  struct Case {
    // Only the node's part of the step, with `A!` and `P!` still in place. step_with expands them
    // inside the loop.
    std::string_view keys;
    // Owned, because some expected messages are joined at run time from kKinds.
    std::string outcome;
  };
  // Two cases share this message, one with the tag first and one with it last, to show that the
  // position of `kind` does not change the error.
  const std::string unknown_kind = "unknown variant `Poll`, " + std::string(kKinds);
  // Null and absent are different here. `failureWhen` and `maxAttempts` of waitUntil accept null,
  // while its two enumerations may be left out but refuse null. Whole numbers must be written as
  // integers: 1e3 is refused and reported as `1000.0`. The u32 limit is probed one past its end,
  // 4294967296, and the tag index likewise with 5, while a negative tag fails as a wrong type and
  // not as out of range.
  const Case cases[] = {
      {R"("kind":"waitUntil","probe":A!,"successWhen":P!,"intervalMs":5)", "ok"},
      {R"("kind":"waitUntil","probe":A!,"successWhen":P!,"intervalMs":5,"failureWhen":null,"maxAttempts":null)", "ok"},
      {R"("kind":"waitUntil","probe":A!,"successWhen":P!,"intervalMs":5,"probeErrorPolicy":null)",
       "invalid type: null, expected enum FlowProbeErrorPolicy"},
      {R"("kind":"waitUntil","probe":A!,"successWhen":P!,"intervalMs":5,"intervalStrategy":null)",
       "invalid type: null, expected enum FlowIntervalStrategy"},
      {R"("kind":"waitUntil","probe":A!,"successWhen":P!,"intervalMs":5,"intervalStrategy":"Fixed")",
       "unknown variant `Fixed`, expected `fixed`"},
      {R"("kind":"waitUntil","probe":A!,"successWhen":P!,"intervalMs":5,"probeErrorPolicy":"retry")",
       "unknown variant `retry`, expected `failImmediately` or `retryTransientErrors`"},
      {R"("kind":"waitUntil","probe":A!,"successWhen":P!,"intervalMs":5,"probeErrorPolicy":{"retryTransientErrors":null})",
       "ok"},
      {R"("kind":"waitUntil","probe":A!,"successWhen":P!)", "missing field `intervalMs`"},
      {R"("kind":"poll","probe":A!,"predicate":P!,"intervalMs":5)", "missing field `maxAttempts`"},
      {R"("kind":"poll","probe":A!,"predicate":P!,"intervalMs":5,"maxAttempts":null)",
       "invalid type: null, expected u32"},
      {R"("kind":"poll","probe":A!,"predicate":P!,"intervalMs":5,"maxAttempts":4294967296)",
       "invalid value: integer `4294967296`, expected u32"},
      {R"("kind":"poll","probe":A!,"predicate":P!,"intervalMs":5,"maxAttempts":0)", "ok"},
      {R"("kind":"poll","probe":A!,"predicate":P!,"intervalMs":1000.0,"maxAttempts":1)",
       "invalid type: floating point `1000.0`, expected u64"},
      {R"("kind":"poll","probe":A!,"predicate":P!,"intervalMs":1e3,"maxAttempts":1)",
       "invalid type: floating point `1000.0`, expected u64"},
      {R"("kind":"poll","probe":A!,"predicate":P!,"intervalMs":-5,"maxAttempts":1)",
       "invalid value: integer `-5`, expected u64"},
      {R"("kind":"poll","probe":A!,"predicate":P!,"intervalMs":"5","maxAttempts":1)",
       R"(invalid type: string "5", expected u64)"},
      // Member keys are exact: another spelling is skipped and the key is missing.
      {R"("kind":"poll","probe":A!,"predicate":P!,"IntervalMs":5,"maxAttempts":1)", "missing field `intervalMs`"},
      // Another member's key, even twice, is skipped; the member's own key twice is not.
      {R"("kind":"poll","probe":A!,"predicate":P!,"intervalMs":5,"maxAttempts":1,"durationMs":1,"durationMs":2)", "ok"},
      {R"("kind":"poll","probe":A!,"predicate":P!,"intervalMs":5,"intervalMs":5,"maxAttempts":1)",
       "duplicate field `intervalMs`"},
      {R"("kind":"wait","durationMs":1,"kind":"wait")", "duplicate field `kind`"},
      {R"("kind":"wait","durationMs":1,"kind":"bogus")", "duplicate field `kind`"},
      {R"("kind":"Poll","probe":A!)", unknown_kind},
      {R"("kind":"poll ","probe":A!)", "unknown variant `poll `, " + std::string(kKinds)},
      {R"("kind":5,"durationMs":1)", "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {R"("kind":-1,"durationMs":1)", "invalid type: integer `-1`, expected variant identifier"},
      {R"("kind":4.0,"durationMs":1)", "invalid type: floating point `4.0`, expected variant identifier"},
      {R"("kind":null,"durationMs":1)", "invalid type: null, expected variant identifier"},
      {R"("kind":{"wait":null},"durationMs":1)", "invalid type: map, expected variant identifier"},
      {R"("kind":["wait"],"durationMs":1)", "invalid type: sequence, expected variant identifier"},
      {R"("durationMs":1)", "missing field `kind`"},
      // The tag is read before the member's keys, wherever it stands.
      {R"("durationMs":"x","kind":"Poll")", unknown_kind},
      {R"("durationMs":"x","probe":1)", "missing field `kind`"},
      // Member keys in the order met; missing ones only after the last pair.
      {R"("kind":"poll","maxAttempts":-1,"intervalMs":"x")", "invalid value: integer `-1`, expected u32"},
      {R"("kind":"poll","intervalMs":"x","maxAttempts":-1)", R"(invalid type: string "x", expected u64)"},
      {R"("kind":"condition","predicate":P!,"ifTrue":"","ifFalse":"$end")", "ok"},
      {R"("kind":"condition","predicate":P!,"ifTrue":null,"ifFalse":"$end")", "invalid type: null, expected a string"},
      {R"("kind":"condition","predicate":{"left":1,"op":"eq"},"ifTrue":"a","ifFalse":"b")", "missing field `right`"},
      {R"("kind":"action","action":{"capability":"api","resourceId":"r","arguments":{},"extra":1})",
       "unknown field `extra`, expected one of `capability`, `resourceId`, `connectionId`, `arguments`"},
      {R"("kind":"action")", "missing field `action`"},
  };
  for (const auto& c : cases) {
    const std::string text = step_with(c.keys);
    // The whole message is compared, so a change in wording or in the order of the listed names
    // fails here. The expanded step is printed because the case alone does not show the text that
    // was read.
    EXPECT_EQ(read_outcome<FlowStep>(text), c.outcome) << text;
  }
}

TEST(FlowNodeTest, WaitUntilFallbacksAreWrittenInFull) {
  // The node keys come in reverse, tag last, so the declared order in the output below cannot be
  // an echo of the input.
  auto step = read_ok<FlowStep>(step_with(R"("intervalMs":5,"successWhen":P!,"probe":A!,"kind":"waitUntil")"));
  // std::get throws if another kind was read, which fails the test before any field is looked at.
  const auto& node = std::get<FlowNode::WaitUntil>(step.node.member);
  EXPECT_FALSE(node.failure_when.has_value());
  EXPECT_FALSE(node.max_attempts.has_value());
  // Absent enumerations take these values on reading. The step then holds a plain value, and
  // nothing records that the key was missing.
  EXPECT_EQ(node.probe_error_policy, FlowProbeErrorPolicy::FailImmediately);
  EXPECT_EQ(node.interval_strategy, FlowIntervalStrategy::Fixed);
  // Writing fills in what the input left out: `next`, `connectionId`, `failureWhen` and
  // `maxAttempts` as null, and the two enumerations by name. Readers of this output can count on
  // the keys being there.
  EXPECT_EQ(step.serialize(),
            R"({"id":"s","name":"n","timeoutMs":1,"next":null,"kind":"waitUntil",)"
            R"("probe":{"capability":"api","resourceId":"r","connectionId":null,"arguments":{}},)"
            R"("successWhen":{"left":1,"op":"eq","right":1},"failureWhen":null,"intervalMs":5,"maxAttempts":null,)"
            R"("probeErrorPolicy":"failImmediately","intervalStrategy":"fixed"})");
}

TEST(FlowNodeTest, UnknownKeysAreDroppedAndKindIsWrittenAsName) {
  // "kind" last reads like "kind" first; keys of other kinds are dropped.
  auto last = read_ok<FlowStep>(step_with(R"("probe":A!,"intervalMs":9,"durationMs":7,"comment":"x","kind":"wait")"));
  // The same wait node without the stray keys. Equality with `last` shows that the action, the 9
  // and the comment left no trace in the step.
  auto first = read_ok<FlowStep>(step_with(R"("kind":"wait","durationMs":7)"));
  EXPECT_EQ(last, first);
  EXPECT_EQ(last.serialize(), R"({"id":"s","name":"n","timeoutMs":1,"next":null,"kind":"wait","durationMs":7})");

  // Tag 2 selects poll, counting from 0. Both numbers are the largest their types hold; a detour
  // through a double would turn 18446744073709551615 into 18446744073709551616 and break the text
  // compared below.
  auto by_index = read_ok<FlowStep>(
      step_with(R"("kind":2,"probe":A!,"predicate":P!,"intervalMs":18446744073709551615,"maxAttempts":4294967295)"));
  EXPECT_EQ(by_index.node.kind(), FlowNodeKind::Poll);
  EXPECT_EQ(
      by_index.serialize(),
      R"({"id":"s","name":"n","timeoutMs":1,"next":null,"kind":"poll",)"
      R"("probe":{"capability":"api","resourceId":"r","connectionId":null,"arguments":{}},)"
      R"("predicate":{"left":1,"op":"eq","right":1},"intervalMs":18446744073709551615,"maxAttempts":4294967295})");
}

// One node of each kind, with optional parts both set and unset.
std::vector<FlowNode> sample_nodes() {
  // An action with its connection set and nested arguments, including an empty array and a number
  // with a trailing zero, so the round trip covers more than plain strings.
  const FlowAction action{FlowCapability::Ssh, "task", std::string("conn"),
                          value_of(R"({"inputs":{"b":1.50,"a":[]}})")};
  // The counterpart with no connection, used as the probe of the poll and waitUntil nodes.
  const FlowAction probe{FlowCapability::Database, "db", std::nullopt, value_of(R"({"sql":"select 1"})")};
  // Either side of a predicate can be any JSON value: here a number in exponent form on the left,
  // and a list holding a null on the right.
  const FlowPredicate pred{value_of("1e3"), FlowOperator::In, value_of("[1e3,null]")};
  // waitUntil appears twice, once with its optional parts unset and once with them set. Limits are
  // mixed in: the largest u64 interval with 0 attempts, and the largest u32 attempt count. A kind
  // added to FlowNode is covered by the round trip only once it is listed here.
  return {
      FlowNode{FlowNode::Action{action}},
      FlowNode{FlowNode::Condition{pred, "", "$end"}},
      FlowNode{FlowNode::Poll{probe, pred, 18446744073709551615ULL, 0}},
      FlowNode{FlowNode::WaitUntil{probe, pred, std::nullopt, 0, std::nullopt, FlowProbeErrorPolicy::FailImmediately,
                                   FlowIntervalStrategy::Fixed}},
      FlowNode{FlowNode::WaitUntil{probe, pred, pred, 250, 4294967295U, FlowProbeErrorPolicy::RetryTransientErrors,
                                   FlowIntervalStrategy::Fixed}},
      FlowNode{FlowNode::Wait{1500}},
  };
}

TEST(FlowNodeTest, EveryMemberRoundTripsFlatAndAlone) {
  for (const FlowNode& node : sample_nodes()) {
    // Each node is wrapped in the same small step, so a failed comparison points at the node.
    const FlowStep step{"s", "n", 10, std::nullopt, node};
    // Flat, through compact and indented text.
    EXPECT_EQ(read_ok<FlowStep>(step.serialize()), step) << step.serialize();
    // Indentation must not change what is read back.
    EXPECT_EQ(read_ok<FlowStep>(step.serialize_indented()), step) << step.serialize_indented();
    // Alone, as an in-memory value (keys in key order) and as text.
    const json::Value alone = to_json_value(node);
    // This path never goes through text, so it checks the reader against the value tree itself.
    auto back = json::read_as<FlowNode>(alone);
    // Must be an ASSERT: `back` is dereferenced next, and it holds no node after an error.
    ASSERT_TRUE(back.has_value()) << json::to_string(alone) << ": " << back.error().message;
    EXPECT_EQ(*back, node);
    EXPECT_EQ(read_ok<FlowNode>(to_json_text(node)), node);
    // The reader also takes the array form, so the round trip alone would not notice a node
    // written as an array. The first character settles it.
    EXPECT_EQ(json::to_string(alone).substr(0, 1), "{");
  }
}

TEST(FlowNodeTest, AloneForms) {
  // In the array form the tag comes first and is not counted: `["wait"]` has length 0 and
  // `["wait",3,4]` has length 2. Nested actions and predicates may be arrays too, so `[1,"eq",1]`
  // is left, op, right.
  const models::testing::ReadCase cases[] = {
      // The step's own keys are nothing special here: skipped.
      {R"({"id":"x","next":1,"kind":"wait","durationMs":3})", "ok"},
      {R"(["wait",3])", "ok"},
      {R"([4,3])", "ok"},
      {R"([])", "missing field `kind`"},
      {R"(["wait"])", "invalid length 0, expected struct variant FlowNode::Wait with 1 elements"},
      {R"(["wait",3,4])", "invalid length 2, expected fewer elements in array"},
      {R"(["Wait",3])", "unknown variant `Wait`, expected one of `action`, `condition`, `poll`, `waitUntil`, `wait`"},
      // waitUntil may leave off its two enumerations; its optional parts must be given.
      {R"(["waitUntil",{"capability":"api","resourceId":"r","arguments":{}},[1,"eq",1],null,5,null])", "ok"},
      {R"(["waitUntil",{"capability":"api","resourceId":"r","arguments":{}},[1,"eq",1],null,5])",
       "invalid length 4, expected struct variant FlowNode::WaitUntil with 7 elements"},
      {R"(["poll",["api","r",null,{}],[1,"eq",1],5])",
       "invalid length 3, expected struct variant FlowNode::Poll with 4 elements"},
      {R"("wait")", R"(invalid type: string "wait", expected internally tagged enum FlowNode)"},
      {R"(null)", "invalid type: null, expected internally tagged enum FlowNode"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome<FlowNode>(c.input), c.outcome) << c.input;

  // The first null fills the optional failure predicate, so the 5 must land in the interval. A
  // slip by one position would show up here.
  auto w = read_ok<FlowNode>(R"(["waitUntil",["api","r",null,{}],[1,"eq",1],null,5,null])");
  EXPECT_EQ(std::get<FlowNode::WaitUntil>(w.member).interval_ms, 5U);
  // Read alone, a node skips the step's `id` and does not write it back.
  EXPECT_EQ(to_json_text(read_ok<FlowNode>(R"({"id":"x","kind":"wait","durationMs":3})")),
            R"({"kind":"wait","durationMs":3})");
}

}  // namespace
}  // namespace ostrel::core::models::flow
