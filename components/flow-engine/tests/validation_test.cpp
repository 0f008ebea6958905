/*
 * Checks which flow definitions, step references and run inputs the validation code accepts and
 * which error code it gives for the rest. Small builders make valid actions, predicates, steps and
 * definitions, and each table row then spoils or stretches one thing, so the expected code points
 * at a single rule. Rows run through validation::validate, reference_graph::validate_references or
 * validation::resolve_inputs, and outcome turns the status into text, where "" means accepted. The
 * builders' defaults must stay valid together, because the rows expecting "" rely on them and the
 * failing rows need no second fault to compete with the one they test.
 */
#include "ostrel/flow/validation.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace ostrel::flow {
namespace {

namespace json = core::json;
using namespace core::models::flow;

// A parse failure is recorded but does not stop the test: EXPECT_TRUE is non-fatal, so a null
// value is returned and the case goes on. The error text is streamed only on failure, which is why
// v.error() is not reached for a good parse.
json::Value parse_case(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text << ": " << v.error().to_string();
  return v ? std::move(*v) : json::Value();
}

// "" when the status is success, else the error's text.
std::string outcome(const core::Status& s) { return s ? "" : s.error().text(); }

// The arguments default to an empty object rather than null, and the capability to Api. Tests that
// need SSH change the capability afterwards through over_ssh.
FlowAction action(json::Value arguments = json::Value::object(), FlowCapability capability = FlowCapability::Api) {
  return FlowAction{capability, "res-1", std::nullopt, std::move(arguments)};
}

// Both sides are JSON text, not plain strings: "1" becomes the number 1, and a string operand
// needs its own quotes inside the text, as in R"("${/probe/x}")".
FlowPredicate pred(std::string_view left, std::string_view right = "1") {
  return FlowPredicate{parse_case(left), FlowOperator::Eq, parse_case(right)};
}

// The timeout is fixed at 1000 ms, and the wait cases depend on it: a wait of 1000 is refused and
// one of 999 passes. Without a next, control falls through to the following step in the list.
FlowStep step(std::string id, FlowNode::Action node = {action()}, std::optional<std::string> next = std::nullopt) {
  // The id is copied, not moved, because it is used twice, the second time to build the step's
  // name.
  return FlowStep{id, "Step " + id, 1000, std::move(next), FlowNode{std::move(node)}};
}

// The same step shell for the other node kinds (Condition, Poll, WaitUntil, Wait); the node type
// is deduced from the argument, and FlowNode wraps it.
template <class Node>
FlowStep node_step(std::string id, Node node, std::optional<std::string> next = std::nullopt) {
  return FlowStep{id, "Step " + id, 1000, std::move(next), FlowNode{std::move(node)}};
}

// An action step whose arguments hold the reference under test, either as "${/pointer}" inside a
// string or as an object {"$ref": "/pointer"}.
FlowStep reads(std::string id, std::string_view arguments) {
  return step(std::move(id), {action(parse_case(arguments))});
}

// The defaults lie inside the accepted bounds, 10 to 60000 ms and 1 to 1000 attempts, so a case
// can push one value out while the other stays good. The left text goes into the predicate, which
// may read /probe.
FlowNode::Poll poll(std::uint64_t interval_ms = 100, std::uint32_t attempts = 5, std::string_view left = "1") {
  return FlowNode::Poll{action(), pred(left), interval_ms, attempts};
}

// Unlike a poll, the attempt count may be absent: std::nullopt is accepted, while a given count
// must still be within bounds (0 and 1001 are refused). No failure predicate is set here;
// wait_until_with adds one where a case needs it.
FlowNode::WaitUntil wait_until(std::uint64_t interval_ms = 100, std::optional<std::uint32_t> attempts = 5) {
  FlowNode::WaitUntil w;
  w.probe = action();
  w.success_when = pred("1");
  w.interval_ms = interval_ms;
  w.max_attempts = attempts;
  return w;
}

// The node with its probe run over SSH.
template <class Node>
Node over_ssh(Node node) {
  // Works for both node kinds that carry a probe, but the outcomes differ: a poll over SSH is
  // accepted, a waitUntil is refused with FLOW_SSH_PROBE_UNSUPPORTED. With 0 attempts as well, the
  // waitUntil reports its bounds error, so bounds take precedence.
  node.probe.capability = FlowCapability::Ssh;
  return node;
}

// The valid starting point that the cases change. It is built anew on each call, so a caller may
// alter its copy freely.
FlowDefinition definition(std::vector<FlowStep> steps = {step("a"), step("b")}) {
  FlowDefinition d;
  d.id = "flow-1";
  d.workspace_id = "ws-1";
  d.name = "Deploy";
  d.revision = 1;
  // One declared input, required and without a default, which a definition may have; only a run
  // must then supply it.
  d.inputs = {FlowInputDefinition{"n", FlowInputType::Number, true, std::nullopt, false, std::nullopt}};
  d.steps = std::move(steps);
  return d;
}

// The default has three states that the cases tell apart: std::nullopt is no default,
// json::Value() is a default of null, anything else is a value. A null default suits a Json input,
// mismatches a String one, and still counts as a default on a secret input.
FlowInputDefinition input(std::string name, FlowInputType type = FlowInputType::Json,
                          std::optional<json::Value> default_value = std::nullopt, bool secret = false) {
  return FlowInputDefinition{std::move(name), type, false, std::move(default_value), secret, std::nullopt};
}

// ---------------------------------------------------------------- shape

TEST(FlowValidation, ChecksTheShapeOfDefinitions) {
  struct Case {
    const char* what;
    std::function<void(FlowDefinition&)> change;
    const char* expected;
  };
  // Ids are s0, s1 and so on, all distinct, so that the 101-step case fails on the count and not
  // on a duplicate id.
  const auto steps_of = [](std::size_t n) {
    std::vector<FlowStep> steps;
    for (std::size_t i = 0; i < n; ++i) steps.push_back(step("s" + std::to_string(i)));
    return steps;
  };
  // Name length is counted in bytes: "é" takes two in UTF-8, so 198 + 2 = 200 passes, while 199 +
  // 2 = 201 is refused although it is only 200 characters. The blank name mixes ASCII and Unicode
  // spaces, so a trim that knows only ASCII would let it through.
  const Case cases[] = {
      {"valid", [](FlowDefinition&) {}, ""},
      {"empty workspace", [](FlowDefinition& d) { d.workspace_id.clear(); }, "FLOW_INVALID_DEFINITION"},
      {"name of 200 bytes", [](FlowDefinition& d) { d.name = std::string(198, 'x') + "é"; }, ""},
      {"name of 201 bytes", [](FlowDefinition& d) { d.name = std::string(199, 'x') + "é"; }, "FLOW_INVALID_DEFINITION"},
      {"blank name", [](FlowDefinition& d) { d.name = " \t\u00a0\u3000"; }, "FLOW_INVALID_DEFINITION"},
      {"100 steps", [&](FlowDefinition& d) { d.steps = steps_of(100); }, ""},
      {"101 steps", [&](FlowDefinition& d) { d.steps = steps_of(101); }, "FLOW_INVALID_DEFINITION"},
      {"no steps", [](FlowDefinition& d) { d.steps.clear(); }, "FLOW_INVALID_DEFINITION"},
      // inputs
      {"token and Token",
       [](FlowDefinition& d) {
         // Input names are compared with case kept, so these two are different inputs.
         d.inputs = {input("token"), input("Token")};
       },
       ""},
      {"duplicate input",
       [](FlowDefinition& d) {
         d.inputs = {input("token"), input("token")};
       },
       "FLOW_INVALID_INPUT_DEFINITION"},
      {"blank input", [](FlowDefinition& d) { d.inputs = {input(" ")}; }, "FLOW_INVALID_INPUT_DEFINITION"},
      {"long input", [](FlowDefinition& d) { d.inputs = {input(std::string(201, 'i'))}; },
       "FLOW_INVALID_INPUT_DEFINITION"},
      {"sensitive name with default",
       [](FlowDefinition& d) { d.inputs = {input("apiToken", FlowInputType::String, json::Value("x"))}; },
       "FLOW_SECRET_DEFAULT_NOT_ALLOWED"},
      {"secret with null default",
       [](FlowDefinition& d) { d.inputs = {input("host", FlowInputType::Json, json::Value(), true)}; },
       "FLOW_SECRET_DEFAULT_NOT_ALLOWED"},
      {"string default null",
       [](FlowDefinition& d) { d.inputs = {input("host", FlowInputType::String, json::Value())}; },
       "FLOW_INPUT_TYPE_MISMATCH"},
      {"json default null", [](FlowDefinition& d) { d.inputs = {input("host", FlowInputType::Json, json::Value())}; },
       ""},
      {"number default text",
       [](FlowDefinition& d) { d.inputs = {input("count", FlowInputType::Number, json::Value("5"))}; },
       "FLOW_INPUT_TYPE_MISMATCH"},
      {"boolean default",
       [](FlowDefinition& d) { d.inputs = {input("dry", FlowInputType::Boolean, json::Value(true))}; }, ""},
      {"input named like a step", [](FlowDefinition& d) { d.inputs = {input("a")}; }, ""},
      // step ids and timeouts
      {"ids check-1 and Check_2",
       [](FlowDefinition& d) {
         // Letters of either case, digits, hyphens and underscores are all allowed in a step id.
         d.steps = {step("check-1"), step("Check_2")};
       },
       ""},
      {"id a.b", [](FlowDefinition& d) { d.steps[1].id = "a.b"; }, "FLOW_INVALID_STEP"},
      {"id with blank", [](FlowDefinition& d) { d.steps[1].id = "a b"; }, "FLOW_INVALID_STEP"},
      {"id non-ASCII", [](FlowDefinition& d) { d.steps[1].id = "stepé"; }, "FLOW_INVALID_STEP"},
      {"empty id", [](FlowDefinition& d) { d.steps[1].id = ""; }, "FLOW_INVALID_STEP"},
      {"id of 80 bytes", [](FlowDefinition& d) { d.steps[1].id = std::string(80, 'x'); }, ""},
      {"id of 81 bytes", [](FlowDefinition& d) { d.steps[1].id = std::string(81, 'x'); }, "FLOW_INVALID_STEP"},
      {"duplicate id", [](FlowDefinition& d) { d.steps[1].id = "a"; }, "FLOW_INVALID_STEP"},
      {"timeout 3600000", [](FlowDefinition& d) { d.steps[1].timeout_ms = 3'600'000; }, ""},
      {"timeout 0", [](FlowDefinition& d) { d.steps[1].timeout_ms = 0; }, "FLOW_INVALID_STEP"},
      {"timeout 3600001", [](FlowDefinition& d) { d.steps[1].timeout_ms = 3'600'001; }, "FLOW_INVALID_STEP"},
      {"bad id after a bad branch",
       [](FlowDefinition& d) {
         // Two faults at once: the first step branches to itself and the last has a bad id. The id
         // error is expected, so every step's id must be checked before any branch target.
         d.steps = {step("a", {action()}, "a"), step("b"), step("c!")};
       },
       "FLOW_INVALID_STEP"},
      // branch targets
      {"next to itself", [](FlowDefinition& d) { d.steps[0].next = "a"; }, "FLOW_BRANCH_MUST_POINT_FORWARD"},
      {"next backwards", [](FlowDefinition& d) { d.steps[1].next = "a"; }, "FLOW_BRANCH_MUST_POINT_FORWARD"},
      {"next to nothing", [](FlowDefinition& d) { d.steps[0].next = "zz"; }, "FLOW_BRANCH_MUST_POINT_FORWARD"},
      {"next $end", [](FlowDefinition& d) { d.steps[0].next = "$end"; }, ""},
      {"condition backwards",
       [](FlowDefinition& d) {
         // The true branch is fine and only the false one points back, so each target has to be
         // checked separately.
         d.steps[1] = node_step("b", FlowNode::Condition{pred("1"), "$end", "a"});
       },
       "FLOW_BRANCH_MUST_POINT_FORWARD"},
      {"condition forward",
       [](FlowDefinition& d) {
         d.steps[0] = node_step("a", FlowNode::Condition{pred("1"), "b", "$end"});
       },
       ""},
      // node bounds
      {"poll 10", [](FlowDefinition& d) { d.steps[1] = node_step("b", poll(10, 1)); }, ""},
      {"poll 60000", [](FlowDefinition& d) { d.steps[1] = node_step("b", poll(60'000, 1'000)); }, ""},
      {"poll 9", [](FlowDefinition& d) { d.steps[1] = node_step("b", poll(9)); }, "FLOW_INVALID_POLL_BOUNDS"},
      {"poll 60001", [](FlowDefinition& d) { d.steps[1] = node_step("b", poll(60'001)); }, "FLOW_INVALID_POLL_BOUNDS"},
      {"poll 0 attempts", [](FlowDefinition& d) { d.steps[1] = node_step("b", poll(100, 0)); },
       "FLOW_INVALID_POLL_BOUNDS"},
      {"poll 1001 attempts", [](FlowDefinition& d) { d.steps[1] = node_step("b", poll(100, 1'001)); },
       "FLOW_INVALID_POLL_BOUNDS"},
      {"poll with ssh probe", [](FlowDefinition& d) { d.steps[1] = node_step("b", over_ssh(poll())); }, ""},
      {"waitUntil without attempts",
       [](FlowDefinition& d) { d.steps[1] = node_step("b", wait_until(100, std::nullopt)); }, ""},
      {"waitUntil 9", [](FlowDefinition& d) { d.steps[1] = node_step("b", wait_until(9)); },
       "FLOW_INVALID_WAIT_UNTIL_BOUNDS"},
      {"waitUntil 1001 attempts", [](FlowDefinition& d) { d.steps[1] = node_step("b", wait_until(100, 1'001)); },
       "FLOW_INVALID_WAIT_UNTIL_BOUNDS"},
      {"waitUntil ssh probe", [](FlowDefinition& d) { d.steps[1] = node_step("b", over_ssh(wait_until())); },
       "FLOW_SSH_PROBE_UNSUPPORTED"},
      {"waitUntil ssh probe out of bounds",
       [](FlowDefinition& d) { d.steps[1] = node_step("b", over_ssh(wait_until(100, 0))); },
       "FLOW_INVALID_WAIT_UNTIL_BOUNDS"},
      {"wait equal to timeout", [](FlowDefinition& d) { d.steps[1] = node_step("b", FlowNode::Wait{1000}); },
       "FLOW_WAIT_EXCEEDS_TIMEOUT"},
      {"wait below timeout", [](FlowDefinition& d) { d.steps[1] = node_step("b", FlowNode::Wait{999}); }, ""},
  };
  // Each case changes a fresh definition, so nothing carries over from one row to the next.
  for (const Case& c : cases) {
    FlowDefinition d = definition();
    c.change(d);
    EXPECT_EQ(outcome(validation::validate(d)), c.expected) << c.what;
  }
}

// Pins the limit on the serialized text at 1,048,576 bytes: exactly that passes, one more is
// refused. The size is reached by measuring, so the test survives changes to the other fields'
// text.
TEST(FlowValidation, BoundsTheDefinitionText) {
  FlowDefinition d = definition({step("a")});
  const std::size_t base = d.serialize().size();
  // The filler's text adds its length plus the quotes around it.
  d.steps[0].node = FlowNode{FlowNode::Action{action(json::Value(std::string(1'048'576 - base - 2 - 2, 'x')))}};
  // Measured again instead of trusting the estimate above. With {} written as two bytes, the first
  // filler gives 1,048,576 - 4 = 1,048,572 bytes.
  const std::size_t with_filler = d.serialize().size();
  // Taken only after the node was replaced, since that assignment would leave an earlier reference
  // dangling. Later edits through it change d itself.
  auto& arguments = std::get<FlowNode::Action>(d.steps[0].node.member).action.arguments;
  // Adds exactly the shortfall, 4 bytes in the example above. An 'x' needs no JSON escape, so one
  // character is one byte.
  arguments = json::Value(std::string(arguments.as_string().size() + 1'048'576 - with_filler, 'x'));
  // Fatal on purpose: the two checks below mean nothing unless the text is exactly at the limit.
  ASSERT_EQ(d.serialize().size(), 1'048'576u);
  EXPECT_EQ(outcome(validation::validate(d)), "");
  arguments.as_string() += 'x';
  EXPECT_EQ(outcome(validation::validate(d)), "FLOW_INVALID_DEFINITION");
}

// ---------------------------------------------------------------- references

TEST(FlowValidation, ReferencesNameOnlyWhatExists) {
  // Two codes are kept apart. FLOW_INVALID_REFERENCE is for a malformed pointer or an unknown
  // root; FLOW_UNSAFE_REFERENCE is for a well-formed one naming something not certain to be there
  // at that point. An undeclared input is neither and passes.
  struct Case {
    const char* what;
    std::vector<FlowStep> steps;
    const char* expected;
  };
  const auto condition = [](std::string id, std::string if_true, std::string if_false, std::string_view left = "1") {
    return node_step(std::move(id), FlowNode::Condition{pred(left), std::move(if_true), std::move(if_false)});
  };
  // Puts a reference in one of three places of a waitUntil. The success and failure predicates may
  // read /probe, but the probe's own arguments may not, as they are needed before there is a
  // result.
  const auto wait_until_with = [](std::string_view success, std::optional<std::string_view> failure,
                                  std::string_view probe_arguments = "{}") {
    auto w = wait_until();
    w.probe.arguments = parse_case(probe_arguments);
    w.success_when = pred(success);
    if (failure) w.failure_when = pred(*failure);
    return node_step("w", w);
  };
  // A step may read only steps that lie on every path to it. In the join cases c goes to t or f, t
  // jumps over f to j, and f falls through to j. So j may read c but neither t nor f, as each is
  // skipped on one path. When both branches name t, every path runs a, c, t, j and all three are
  // readable. A step that no path reaches may read inputs but no steps.
  const Case cases[] = {
      {"later step reads earlier", {step("a"), reads("b", R"({"x": "${/steps/a/out}"})")}, ""},
      {"earlier step reads later", {reads("a", R"({"x": "${/steps/b}"})"), step("b")}, "FLOW_UNSAFE_REFERENCE"},
      {"step reads itself", {step("a"), reads("b", R"({"$ref": "/steps/b"})")}, "FLOW_UNSAFE_REFERENCE"},
      {"unknown step", {step("a"), reads("b", R"(["${/steps/zz}"])")}, "FLOW_UNSAFE_REFERENCE"},
      {"bare /steps", {step("a"), reads("b", R"("${/steps}")")}, "FLOW_UNSAFE_REFERENCE"},
      {"empty step id", {step("a"), reads("b", R"("${/steps/}")")}, "FLOW_UNSAFE_REFERENCE"},
      {"join reads condition",
       {condition("c", "t", "f"), step("t", {action()}, "j"), step("f"), reads("j", R"("${/steps/c/x}")")},
       ""},
      {"join reads bypassed true branch",
       {condition("c", "t", "f"), step("t", {action()}, "j"), step("f"), reads("j", R"("${/steps/t}")")},
       "FLOW_UNSAFE_REFERENCE"},
      {"join reads bypassed false branch",
       {condition("c", "t", "f"), step("t", {action()}, "j"), step("f"), reads("j", R"("${/steps/f}")")},
       "FLOW_UNSAFE_REFERENCE"},
      {"false branch reads true branch",
       {condition("c", "t", "f"), step("t", {action()}, "j"), reads("f", R"("${/steps/t}")"), step("j")},
       "FLOW_UNSAFE_REFERENCE"},
      {"both branches run before the join",
       {step("a"), condition("c", "t", "t"), step("t"), reads("j", R"("${/steps/t} ${/steps/a} ${/steps/c}")")},
       ""},
      {"unreachable step reads a step",
       {step("a", {action()}, "$end"), reads("u", R"("${/steps/a}")")},
       "FLOW_UNSAFE_REFERENCE"},
      {"unreachable step reads inputs", {step("a", {action()}, "$end"), reads("u", R"("${/inputs/n}")")}, ""},
      {"unreachable step passes nothing on",
       {step("a", {action()}, "c"), step("u"), reads("c", R"("${/steps/u}")")},
       "FLOW_UNSAFE_REFERENCE"},
      {"probe in a poll predicate", {step("a"), node_step("p", poll(100, 5, R"({"$ref": "/probe/x"})"))}, ""},
      {"probe in successWhen", {wait_until_with(R"("${/probe/x}")", std::nullopt)}, ""},
      {"probe in failureWhen", {wait_until_with("1", R"({"$ref": "/probe"})")}, ""},
      {"probe in probe arguments",
       {wait_until_with("1", std::nullopt, R"({"q": "${/probe/x}"})")},
       "FLOW_UNSAFE_REFERENCE"},
      {"probe in action arguments", {reads("a", R"("${/probe/x}")")}, "FLOW_UNSAFE_REFERENCE"},
      {"probe in a condition", {condition("c", "$end", "$end", R"("${/probe/x}")")}, "FLOW_UNSAFE_REFERENCE"},
      {"unknown root", {reads("a", R"("${/resources/x}")")}, "FLOW_INVALID_REFERENCE"},
      {"empty first token", {reads("a", R"("${//x}")")}, "FLOW_INVALID_REFERENCE"},
      {"undeclared input", {reads("a", R"("${/inputs/undeclared}")")}, ""},
      {"escape ~2", {reads("a", R"("${/inputs/a~2}")")}, "FLOW_INVALID_REFERENCE"},
      {"trailing ~", {reads("a", R"("${/inputs/a~}")")}, "FLOW_INVALID_REFERENCE"},
      {"escaped root", {reads("a", R"("${/input~0s}")")}, "FLOW_INVALID_REFERENCE"},
      {"pointer without slash", {reads("a", R"({"$ref": "inputs/n"})")}, "FLOW_INVALID_REFERENCE"},
      {"unclosed interpolation", {reads("a", R"("${/inputs/n")")}, "FLOW_INVALID_REFERENCE"},
      {"ref with company", {reads("a", R"({"$ref": "/inputs/n", "x": 1})")}, "FLOW_INVALID_REFERENCE"},
      {"keys are not searched", {reads("a", R"({"${/resources}": 1})")}, ""},
      {"first failure wins", {reads("a", R"(["${/steps/b}", "${/resources}"])"), step("b")}, "FLOW_UNSAFE_REFERENCE"},
  };
  for (const Case& c : cases) {
    // The same rows go through the graph check alone and through the full validation. A new row
    // must therefore be valid in every other respect (ids, forward branches, bounds), or the
    // second check reports a different code.
    EXPECT_EQ(outcome(reference_graph::validate_references(c.steps)), c.expected) << c.what;
    EXPECT_EQ(outcome(validation::validate(definition(c.steps))), c.expected) << c.what;
  }
}

// Both ids hold text that would be refused inside arguments, the first for its unknown root and
// the second for its unknown step. Success shows that these two fields are taken literally.
TEST(FlowValidation, ResourceIdsAreNotSearched) {
  FlowStep s = step("a");
  auto& a = std::get<FlowNode::Action>(s.node.member).action;
  a.resource_id = "${/resources/x}";
  a.connection_id = "${/steps/zz}";
  EXPECT_EQ(outcome(reference_graph::validate_references({s})), "");
}

// ---------------------------------------------------------------- run inputs

TEST(FlowValidation, ResolvesRunInputs) {
  FlowDefinition d = definition();
  // Replaces the base input n, which is required and would otherwise be demanded of every case.
  // The four cover required without default, required with default, optional with a null default,
  // and optional without one.
  d.inputs = {
      FlowInputDefinition{"count", FlowInputType::Number, true, std::nullopt, false, std::nullopt},
      FlowInputDefinition{"region", FlowInputType::String, true, json::Value("eu"), false, std::nullopt},
      FlowInputDefinition{"extra", FlowInputType::Json, false, json::Value(), false, std::nullopt},
      FlowInputDefinition{"dry", FlowInputType::Boolean, false, std::nullopt, false, std::nullopt},
  };
  struct Case {
    const char* inputs;
    const char* expected;  // the completed inputs, or the error code
  };
  // Missing inputs take their default, even a null one: {"count": 1.50, "other": "x"} gains region
  // "eu" and extra null, while dry, with no default, stays out. Undeclared inputs are kept, and
  // 1.50 keeps its spelling. An explicit null for region is a mismatch, not a request for the
  // default, and the text "5" is not converted to a number.
  const Case cases[] = {
      {R"({"count": 1.50, "other": "x"})", R"({"count":1.50,"extra":null,"other":"x","region":"eu"})"},
      {R"({"count": 2, "region": "us", "extra": [1], "dry": false})",
       R"({"count":2,"dry":false,"extra":[1],"region":"us"})"},
      {R"({"region": "us"})", "FLOW_REQUIRED_INPUT_MISSING"},
      {R"({"count": "5"})", "FLOW_INPUT_TYPE_MISMATCH"},
      {R"({"count": 1, "region": null})", "FLOW_INPUT_TYPE_MISMATCH"},
      {R"({"count": 1, "dry": "true"})", "FLOW_INPUT_TYPE_MISMATCH"},
      {R"([1])", "FLOW_INPUTS_OBJECT_REQUIRED"},
      {"null", "FLOW_INPUTS_OBJECT_REQUIRED"},
  };
  for (const Case& c : cases) {
    // Must be a mutable local, because resolve_inputs completes the object in place and its result
    // tells only whether that succeeded.
    json::Value inputs = parse_case(c.inputs);
    const auto r = validation::resolve_inputs(d, inputs);
    // The canonical text has sorted keys and no spaces, so the expected strings must be written
    // that way too.
    EXPECT_EQ(r ? json::to_canonical_string(inputs) : r.error().text(), c.expected) << c.inputs;
  }
}

}  // namespace
}  // namespace ostrel::flow
