// The flow tools' schemas where a client's reading of them depends on the detail: the
// required names of each step kind, the nullable forms, the per-tool properties and the
// fallback for names that are not a flow tool's.
#include <gtest/gtest.h>

#include "ostrel/core/json.hpp"
#include "tools/flow_schemas.hpp"

namespace ostrel::mcp::testing {
namespace {

namespace json = core::json;
namespace schemas = tools::flow_schemas;

// Sorting the keys makes the comparison independent of the order in which a schema was built, so
// expected literals must list object keys alphabetically. Arrays keep their order, which is why
// the required lists can be checked name by name in sequence.
std::string text(const json::Value& v) { return json::to_string(v.sorted()); }

TEST(FlowSchemas, StepKindsRequireTheCommonNamesFirstAndNullableFieldsKeepTheirForms) {
  json::Value defs = schemas::definitions();
  std::vector<std::string> names;
  // The names are gathered without sorting, so this pins the iteration order of the definitions as
  // well as the set.
  for (const auto& m : defs.as_object()) names.emplace_back(m.key.view());
  EXPECT_EQ(names, (std::vector<std::string>{"action", "definition", "input", "predicate", "run", "summary"}));

  json::Value& steps = defs["definition"]["properties"]["steps"]["items"]["oneOf"];
  ASSERT_EQ(steps.size(), 5u);
  // Cases are matched to the oneOf entries by index, so the rows must stay in the schema's order.
  // The checks after the loop rely on it too: index 2 is poll and index 3 is waitUntil.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"action", R"(["id","name","timeoutMs","kind","action"])"},
      {"condition", R"(["id","name","timeoutMs","kind","predicate","ifTrue","ifFalse"])"},
      {"poll", R"(["id","name","timeoutMs","kind","probe","predicate","intervalMs","maxAttempts"])"},
      {"waitUntil", R"(["id","name","timeoutMs","kind","probe","successWhen","intervalMs"])"},
      {"wait", R"(["id","name","timeoutMs","kind","durationMs"])"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    json::Value& step = steps.as_array()[i];
    EXPECT_EQ(text(step["properties"]["kind"]), R"({"const":")" + cases[i].first + R"("})");
    EXPECT_EQ(text(step["required"]), cases[i].second) << cases[i].first;
    EXPECT_EQ(text(step["properties"]["next"]), R"({"type":["string","null"]})");
  }
  // A nullable reference is written as anyOf with a null branch, while a nullable plain type lists
  // "null" in its type array.
  EXPECT_EQ(text(steps.as_array()[3]["properties"]["failureWhen"]),
            R"({"anyOf":[{"$ref":"#/$defs/predicate"},{"type":"null"}]})");
  // maxAttempts differs by kind: waitUntil accepts null and does not require it, whereas poll
  // requires an integer.
  EXPECT_EQ(text(steps.as_array()[3]["properties"]["maxAttempts"]), R"({"minimum":0,"type":["integer","null"]})");
  EXPECT_EQ(text(steps.as_array()[2]["properties"]["maxAttempts"]), R"({"minimum":0,"type":"integer"})");
  EXPECT_EQ(text(defs["definition"]["properties"]["revision"]), R"({"type":"integer"})");
  EXPECT_EQ(text(defs["definition"]["properties"]["inputs"]["items"]),
            R"({"anyOf":[{"type":"string"},{"$ref":"#/$defs/input"}]})");
}

TEST(FlowSchemas, EachToolGetsItsPropertiesAndOtherNamesFallBack) {
  // A tool that requires nothing still carries an empty required array.
  const std::vector<std::pair<std::string, std::string>> inputs = {
      {"ostrel.flow.list", R"([])"},
      {"ostrel.flow.get", R"(["flowId"])"},
      {"ostrel.flow.save", R"(["definition"])"},
      {"ostrel.flow.delete", R"(["flowId"])"},
      {"ostrel.flow.run", R"(["flowId"])"},
      {"ostrel.flow.cancel_run", R"(["runId"])"},
      {"ostrel.flow.list_runs", R"(["flowId"])"},
      {"ostrel.flow.get_run", R"(["runId"])"},
  };
  for (const auto& [tool, required] : inputs) {
    json::Value s = schemas::input(tool);
    EXPECT_EQ(text(s["required"]), required) << tool;
    EXPECT_EQ(s["additionalProperties"], json::Value(false)) << tool;
    EXPECT_EQ(text(s["$defs"]), text(schemas::definitions())) << tool;
    // The pattern refuses blanks at either end: "a" and "a b" match, " a" and "a " do not.
    EXPECT_EQ(text(s["properties"]["workspaceId"]), R"({"minLength":1,"pattern":"^\\S(?:.*\\S)?$","type":"string"})");
  }
  EXPECT_EQ(text(schemas::input("ostrel.flow.list_runs")["properties"]["limit"]),
            R"({"maximum":100,"minimum":1,"type":"integer"})");
  // Names are matched exactly, so a capital letter, a lost prefix or a trailing space each end in
  // the list tool's input schema.
  for (std::string_view other : {"ostrel.flow.Get", "flow.get", "ostrel.flow.get "})
    EXPECT_EQ(text(schemas::input(other)), text(schemas::input("ostrel.flow.list"))) << other;

  EXPECT_EQ(text(schemas::output("ostrel.flow.run")), text(schemas::output("ostrel.flow.get_run")));
  EXPECT_EQ(text(schemas::output("ostrel.flow.cancel_run")), text(schemas::output("ostrel.flow.run")));
  EXPECT_EQ(text(schemas::output("ostrel.flow.get")), text(schemas::output("ostrel.flow.save")));
  // Outputs fall back differently from inputs: an unknown name gets the run schema, not the list
  // one.
  EXPECT_EQ(text(schemas::output("ostrel.flow.unknown")), text(schemas::output("ostrel.flow.run")));
  EXPECT_EQ(text(schemas::output("ostrel.flow.delete")),
            R"({"additionalProperties":false,"properties":{"deleted":{"const":true,"type":"boolean"},)"
            R"("flowId":{"type":"string"}},"required":["deleted","flowId"],"type":"object"})");
  json::Value list = schemas::output("ostrel.flow.list");
  // Unlike the inputs, which carry the full set of definitions, this output carries just the one
  // it names.
  EXPECT_EQ(list["$defs"].size(), 1u);
  EXPECT_NE(list["$defs"].find("FlowSummary"), nullptr);
  EXPECT_EQ(text(schemas::output("ostrel.flow.list_runs")["required"]), R"(["runs","nextCursor"])");
}

}  // namespace
}  // namespace ostrel::mcp::testing
