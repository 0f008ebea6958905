// Flow actions, predicates and the reading of their enumerations.
#include <gtest/gtest.h>

#include "models/record_test_util.hpp"
#include "ostrel/core/models/flow.hpp"

namespace ostrel::core::models::flow {
namespace {

using namespace testing;

// Tail of the message for an unknown key in a flow action, shared by the two tests that expect it.
// The key order is part of the compared text and matches the order in which an action is written.
constexpr std::string_view kActionKeys = "expected one of `capability`, `resourceId`, `connectionId`, `arguments`";

// Each row gives an input and either "ok" or the exact error message. The rows fix which keys may
// be left out: connectionId may be missing, while arguments must be present even if its value is
// null or a bare 1. An empty resourceId is accepted, a null one is not. In the array form a
// missing connection still needs its null slot, and elements are checked from left to right, so
// ["database","db",{}] fails on the type of its third element before its length counts.
TEST(FlowActionTest, ReadOutcomes) {
  const std::string unknown = std::string("unknown field `resource`, ") + std::string(kActionKeys);
  const ReadCase cases[] = {
      {R"({"capability":"ssh","resourceId":"t","connectionId":"c","arguments":{}})", "ok"},
      {R"({"capability":"api","resourceId":"","arguments":null})", "ok"},
      {R"({"capability":{"ssh":null},"resourceId":"t","arguments":1})", "ok"},
      {R"({"capability":"api","resourceId":"r","connectionId":5,"arguments":{}})",
       "invalid type: integer `5`, expected a string"},
      {R"({"capability":"api","resourceId":null,"arguments":{}})", "invalid type: null, expected a string"},
      {R"({"capability":"api","resourceId":"r"})", "missing field `arguments`"},
      {R"({"arguments":{}})", "missing field `capability`"},
      {R"({"capability":"api","resource":"r","resourceId":"r","arguments":{}})", unknown},
      {R"({"capability":"api","resourceId":"a","resourceId":"b","arguments":{}})", "duplicate field `resourceId`"},
      // The first fault in text order wins over later ones and over missing keys.
      {R"({"resourceId":7,"capability":"API"})", "invalid type: integer `7`, expected a string"},
      {R"({"capability":"API","resourceId":7})", "unknown variant `API`, expected one of `api`, `ssh`, `database`"},
      {R"({"capability":"Ssh","resourceId":"r","arguments":{}})",
       "unknown variant `Ssh`, expected one of `api`, `ssh`, `database`"},
      {R"({"capability":" api","resourceId":"r","arguments":{}})",
       "unknown variant ` api`, expected one of `api`, `ssh`, `database`"},
      {R"({"capability":1,"resourceId":"r","arguments":{}})",
       "invalid type: integer `1`, expected enum FlowCapability"},
      {R"({"capability":{"ssh":1},"resourceId":"r","arguments":{}})", "invalid type: integer `1`, expected unit"},
      {R"({"capability":{"ssh":null,"api":null},"resourceId":"r","arguments":{}})",
       "invalid value: map, expected map with a single key"},
      {R"({"capability":{"ssh":null,"ssh":null},"resourceId":"r","arguments":{}})",
       "invalid value: map, expected map with a single key"},
      {R"({"capability":{},"resourceId":"r","arguments":{}})", "invalid value: map, expected map with a single key"},
      {R"({"capability":{"sftp":null},"resourceId":"r","arguments":{}})",
       "unknown variant `sftp`, expected one of `api`, `ssh`, `database`"},
      {R"(["database","db",null,{"sql":"select 1"}])", "ok"},
      {R"(["database","db",null])", "invalid length 3, expected struct FlowAction with 4 elements"},
      {R"(["database","db",{}])", "invalid type: map, expected a string"},
      {R"(["database","db",null,{},1])", "invalid length 5, expected fewer elements in array"},
      {R"("api")", R"(invalid type: string "api", expected struct FlowAction)"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed input
  // tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(read_outcome<FlowAction>(c.input), c.outcome) << c.input;
}

// The input has its keys out of order at both levels, so the expected text shows two rules at
// once: fields come out in a fixed order, and keys inside arguments are sorted, "z","a" becoming
// "a","z". Array order stays, and so does the spelling of numbers: 1.50, 1e3 and -0 must not pass
// through a double.
TEST(FlowActionTest, WritesEveryKeyAndKeepsArgumentsAsRead) {
  // No connection: written as null, read back absent, written as null again.
  auto a = read_ok<FlowAction>(R"({"arguments":{"z":[1.50,1e3,-0],"a":{"y":true,"b":null}},"resourceId":"r",)"
                               R"("capability":{"database":null}})");
  // The object form {"database":null} reads as the same enumerator as the plain string "database",
  // which is the form used for writing.
  EXPECT_EQ(a.capability, FlowCapability::Database);
  EXPECT_FALSE(a.connection_id.has_value());
  const std::string text = to_json_text(a);
  EXPECT_EQ(text, R"({"capability":"database","resourceId":"r","connectionId":null,)"
                  R"("arguments":{"a":{"b":null,"y":true},"z":[1.50,1e3,-0]}})");
  // Written text is a fixed point: reading it and writing it again changes nothing, so storing an
  // action repeatedly cannot make its text drift.
  EXPECT_EQ(to_json_text(read_ok<FlowAction>(text)), text);
  EXPECT_EQ(read_ok<FlowAction>(text), a);

  // An explicit null connection reads like a missing one; null arguments stay null.
  auto b = read_ok<FlowAction>(R"({"capability":"ssh","resourceId":"","connectionId":null,"arguments":null})");
  EXPECT_FALSE(b.connection_id.has_value());
  // The two nulls in the output below have different sources: connection_id is an empty optional,
  // while arguments holds a JSON null as its actual value.
  EXPECT_TRUE(b.arguments.is_null());
  EXPECT_EQ(to_json_text(b), R"({"capability":"ssh","resourceId":"","connectionId":null,"arguments":null})");

  // Positional form: an action without connection.
  auto c = read_ok<FlowAction>(R"(["ssh","task",null,{"inputs":{}}])");
  // Slots map to fields by position: "ssh" is the capability, "task" the resource id, null the
  // empty connection and the object the arguments.
  EXPECT_EQ(c, (FlowAction{FlowCapability::Ssh, "task", std::nullopt, value_of(R"({"inputs":{}})")}));
}

// The arguments here never came from text, and "url" is inserted before "body" into an ordered
// object. The output still has "body" first, so key order in the written text does not depend on
// how the value was built.
TEST(FlowActionTest, ArgumentsBuiltInMemoryAreWrittenInKeyOrder) {
  json::Value args = json::Value::ordered_object();
  args.insert("url", "u");
  // The number is made from its text so that the trailing zero survives; a double would have no
  // way to tell 2.50 from 2.5.
  args.insert("body", json::Value::number_from_text("2.50").value());
  FlowAction a{FlowCapability::Api, "req", std::string("c"), args};
  EXPECT_EQ(to_json_text(a), R"({"capability":"api","resourceId":"req","connectionId":"c",)"
                             R"("arguments":{"body":2.50,"url":"u"}})");
}

TEST(FlowActionTest, ValueFormVisitsKeysInKeyOrder) {
  // In a parsed value without text order, "arguments" is met before "capability".
  const json::Value v = value_of(R"({"capability":"nope","resource":1})");
  // The value form meets "capability" before "resource", so the bad variant is reported. Neither
  // path mentions the absent resourceId and arguments, because a fault in a key that is present
  // stops the read before missing keys are looked for.
  auto r = json::read_as<FlowAction>(v);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "unknown variant `nope`, expected one of `api`, `ssh`, `database`");
  // The same two faults read from text with "resource" placed first: here the unknown key is met
  // first and decides the message.
  auto text = read_outcome<FlowAction>(R"({"resource":1,"capability":"nope"})");
  EXPECT_EQ(text, "unknown field `resource`, " + std::string(kActionKeys));
}

// All three keys are required, but null is a proper value for a side, so {"left":null} counts as
// present while an absent left is an error. The operator has no such freedom: a null op is a type
// fault. Operator names are matched with exact case, and "le" may also be given as {"le":null}.
TEST(FlowPredicateTest, ReadOutcomes) {
  const ReadCase cases[] = {
      {R"({"left":null,"op":"in","right":[null]})", "ok"},
      {R"({"left":{"a":1},"op":{"le":null},"right":false})", "ok"},
      {R"({"left":1,"op":"eq"})", "missing field `right`"},
      {R"({"right":1,"op":"eq"})", "missing field `left`"},
      {R"({"left":1,"right":1})", "missing field `op`"},
      {R"({"left":1,"op":"eq","right":2,"value":3})", "unknown field `value`, expected one of `left`, `op`, `right`"},
      {R"({"left":1,"left":2,"op":"eq","right":2})", "duplicate field `left`"},
      {R"({"left":1,"op":"EQ","right":2})",
       "unknown variant `EQ`, expected one of `eq`, `ne`, `gt`, `ge`, `lt`, `le`, `in`"},
      {R"({"left":1,"op":"contains","right":2})",
       "unknown variant `contains`, expected one of `eq`, `ne`, `gt`, `ge`, `lt`, `le`, `in`"},
      {R"({"left":1,"op":null,"right":2})", "invalid type: null, expected enum FlowOperator"},
      {R"([1,"gt",0])", "ok"},
      {R"([1,"gt"])", "invalid length 2, expected struct FlowPredicate with 3 elements"},
      {R"([])", "invalid length 0, expected struct FlowPredicate with 3 elements"},
      {R"(true)", "invalid type: boolean `true`, expected struct FlowPredicate"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome<FlowPredicate>(c.input), c.outcome) << c.input;
}

// Each sample is used as both the left and the right side. Strings such as ${/steps/a/output} and
// objects with a "$ref" key must come through as plain content, neither resolved nor rejected at
// this level.
TEST(FlowPredicateTest, SidesKeepTheirContent) {
  const std::string_view sides[] = {
      R"({"b":[1.50],"a":"x"})", "[1,[2,{}]]", "1.50", "-0", "1e3", "true", "null", R"("${/steps/a/output}")",
      R"({"$ref":"/inputs/x"})"};
  for (std::string_view side : sides) {
    const std::string text = R"({"left":)" + std::string(side) + R"(,"op":"ne","right":)" + std::string(side) + "}";
    auto p = read_ok<FlowPredicate>(text);
    const std::string written = to_json_text(p);
    // The expected side goes through the JSON value writer, which sorts object keys:
    // {"b":[1.50],"a":"x"} becomes {"a":"x","b":[1.50]}. Samples without objects stay as they are.
    const std::string sorted = json::to_string(value_of(side));
    EXPECT_EQ(written, R"({"left":)" + sorted + R"(,"op":"ne","right":)" + sorted + "}") << side;
    EXPECT_EQ(read_ok<FlowPredicate>(written), p);
  }
}

// The enumerators are listed by hand, so a new one has to be added here to be covered; the loops
// do not notice its absence.
TEST(FlowEnumTest, EveryWireNameRoundTrips) {
  for (auto op : {FlowOperator::Eq, FlowOperator::Ne, FlowOperator::Gt, FlowOperator::Ge, FlowOperator::Lt,
                  FlowOperator::Le, FlowOperator::In}) {
    FlowOperator back{};
    // A failed read ends the test, so the comparison after it works on a value that was really
    // read.
    ASSERT_TRUE(json::read(to_json(op), back));
    EXPECT_EQ(back, op);
    // The second accepted spelling is an object whose single key is the wire name and whose value
    // is null, such as {"eq":null}.
    json::Value one_key = json::Value::object();
    one_key.insert(std::string(wire_name(op)), nullptr);
    ASSERT_TRUE(json::read(one_key, back));
    EXPECT_EQ(back, op);
  }
  for (auto c : {FlowCapability::Api, FlowCapability::Ssh, FlowCapability::Database}) {
    FlowCapability back{};
    ASSERT_TRUE(json::read(to_json(c), back));
    EXPECT_EQ(back, c);
  }
}

}  // namespace
}  // namespace ostrel::core::models::flow
