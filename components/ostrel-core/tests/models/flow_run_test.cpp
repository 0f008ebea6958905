// Flow run requests, runs, step runs and attempts: stored and reply forms, reading rules.
#include <gtest/gtest.h>

#include <algorithm>

#include "models/flow_test_util.hpp"
#include "models/record_test_util.hpp"
#include "ostrel/core/models/flow.hpp"

namespace ostrel::core::models::flow {
namespace {

using namespace ::ostrel::core::models::testing;
using namespace testing;

// ---------------------------------------------------------------- run requests

TEST(FlowRunInputTest, ReadOutcomes) {
  // Run requests refuse unknown keys, unlike the run itself, which drops them. The names are
  // listed in declared order, which is also the order of the array form.
  const std::string unknown =
      "unknown field `expectedRevision`, expected one of `workspaceId`, `flowId`, `environmentId`, `inputs`, "
      "`secretInputNames`, `initiator`, `confirmEffects`";
  // The length in an error is the position of the first missing element without a fallback,
  // counted from 0. `["w","f",null,{}]` reports 5 and not 4: position 4, `secretInputNames`, falls
  // back to an empty list, and position 5, `initiator`, has no fallback. With too many elements
  // the full count is given, here 8. `inputs` may be null but not absent, while `secretInputNames`
  // may be absent but not null.
  const ReadCase cases[] = {
      {R"({"workspaceId":"w","flowId":"f","inputs":{},"initiator":"human","confirmEffects":true})", "ok"},
      {R"({"workspaceId":"w","flowId":"f","inputs":{},"initiator":"human"})", "missing field `confirmEffects`"},
      {R"({"workspaceId":"w","flowId":"f","inputs":{},"confirmEffects":false})", "missing field `initiator`"},
      {R"({"workspaceId":"w","flowId":"f","initiator":"human","confirmEffects":true})", "missing field `inputs`"},
      {R"({"flowId":"f","inputs":{},"initiator":"human","confirmEffects":true})", "missing field `workspaceId`"},
      {R"({"workspaceId":"w","flowId":"f","inputs":null,"initiator":"human","confirmEffects":true})", "ok"},
      {R"({"workspaceId":"w","flowId":"f","inputs":{},"secretInputNames":null,"initiator":"human","confirmEffects":true})",
       "invalid type: null, expected a sequence"},
      {R"({"workspaceId":"w","flowId":"f","inputs":{},"secretInputNames":["a",1],"initiator":"human","confirmEffects":true})",
       "invalid type: integer `1`, expected a string"},
      {R"({"workspaceId":"w","flowId":"f","environmentId":1,"inputs":{},"initiator":"human","confirmEffects":true})",
       "invalid type: integer `1`, expected a string"},
      {R"({"workspaceId":null,"flowId":"f","inputs":{},"initiator":"human","confirmEffects":true})",
       "invalid type: null, expected a string"},
      {R"({"workspaceId":"w","flowId":"f","inputs":{},"initiator":"human","confirmEffects":true,"expectedRevision":1})",
       unknown},
      {R"({"workspaceId":"w","flowId":"f","inputs":{},"initiator":"human","confirmEffects":true,"flowId":"g"})",
       "duplicate field `flowId`"},
      {R"({"workspaceId":"w","flowId":"f","inputs":{},"initiator":"Human","confirmEffects":true})",
       "unknown variant `Human`, expected `human` or `mcp`"},
      {R"({"workspaceId":"w","flowId":"f","inputs":{},"initiator":"MCP","confirmEffects":true})",
       "unknown variant `MCP`, expected `human` or `mcp`"},
      {R"({"workspaceId":"w","flowId":"f","inputs":{},"initiator":{"mcp":null},"confirmEffects":true})", "ok"},
      {R"({"workspaceId":"w","flowId":"f","inputs":{},"initiator":null,"confirmEffects":true})",
       "invalid type: null, expected enum FlowInitiator"},
      {R"({"workspaceId":"w","flowId":"f","inputs":{},"initiator":"human","confirmEffects":"true"})",
       R"(invalid type: string "true", expected a boolean)"},
      {R"({"workspaceId":"w","flowId":"f","inputs":{},"initiator":"human","confirmEffects":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"(["w","f",null,{},[],"human",true])", "ok"},
      {R"([])", "invalid length 0, expected struct FlowRunInput with 7 elements"},
      {R"(["w"])", "invalid length 1, expected struct FlowRunInput with 7 elements"},
      {R"(["w","f"])", "invalid length 2, expected struct FlowRunInput with 7 elements"},
      {R"(["w","f",null])", "invalid length 3, expected struct FlowRunInput with 7 elements"},
      {R"(["w","f",null,{}])", "invalid length 5, expected struct FlowRunInput with 7 elements"},
      {R"(["w","f",null,{},[]])", "invalid length 5, expected struct FlowRunInput with 7 elements"},
      {R"(["w","f",null,{},[],"mcp"])", "invalid length 6, expected struct FlowRunInput with 7 elements"},
      {R"(["w","f",null,{},[],"mcp",true,1])", "invalid length 8, expected fewer elements in array"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome<FlowRunInput>(c.input), c.outcome) << c.input;
}

TEST(FlowRunInputTest, WritesEveryKey) {
  // Keys run against declared order, two are left out, and the initiator uses the object form
  // `{"mcp":null}`. The checks below show that none of this survives in the written text.
  auto in = read_ok<FlowRunInput>(
      R"({"confirmEffects":false,"initiator":{"mcp":null},"inputs":{"b":1.50,"a":null},"flowId":"f","workspaceId":"w"})");
  EXPECT_FALSE(in.environment_id.has_value());
  // An absent list reads as empty, not as unset, and is therefore written as `[]`.
  EXPECT_TRUE(in.secret_input_names.empty());
  EXPECT_EQ(in.initiator, FlowInitiator::Mcp);
  const std::string text = to_json_text(in);
  // The request's own keys come out in declared order, while the keys inside `inputs` come out
  // sorted, `a` before `b`. The number keeps its spelling 1.50, trailing zero included.
  EXPECT_EQ(text, R"({"workspaceId":"w","flowId":"f","environmentId":null,"inputs":{"a":null,"b":1.50},)"
                  R"("secretInputNames":[],"initiator":"mcp","confirmEffects":false})");
  // Reading the filled-in text gives the same request, so the added null and empty list mean the
  // same as the missing keys.
  EXPECT_EQ(read_ok<FlowRunInput>(text), in);

  auto null_inputs = read_ok<FlowRunInput>(
      R"({"workspaceId":"w","flowId":"f","environmentId":"e","inputs":null,"secretInputNames":["x"],"initiator":"human","confirmEffects":true})");
  // `inputs` holds a JSON value, so null is kept as a value of its own and not turned into an
  // empty object.
  EXPECT_TRUE(null_inputs.inputs.is_null());
  // The value tree puts the keys in sorted order, unlike to_json_text, which keeps the declared
  // one. Both forms carry the same data.
  EXPECT_EQ(json::to_string(to_json_value(null_inputs)),
            R"({"confirmEffects":true,"environmentId":"e","flowId":"f","initiator":"human","inputs":null,)"
            R"("secretInputNames":["x"],"workspaceId":"w"})");
}

// ---------------------------------------------------------------- runs

// A run object in declared key order with some members replaced (JSON text), added or
// removed (nullptr); "steps" holds one step run built the same way from `step_changes`.
struct Change {
  // A view, so the key text must live as long as the call. Literals do.
  std::string_view key;
  const char* json;  // nullptr removes the key
};

// Builds the object in two passes: first the base keys that stay, then the changes that carry a
// value. Removals are gathered up front, so listing a key once with nullptr and once with text
// drops the base entry and adds the new one after the others. The `context` case of the run tests
// uses this.
json::Value with_changes(std::string_view base, std::initializer_list<Change> changes) {
  auto parsed = json::parse(base);
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns one. The base must be a valid JSON object, since the code below reads from it
  // directly.
  EXPECT_TRUE(parsed.has_value());
  // An ordered object is needed so that the text made from it later follows the order of
  // insertion.
  json::Value out = json::Value::ordered_object();
  std::vector<std::string> removed;
  for (const Change& c : changes)
    if (c.json == nullptr) removed.emplace_back(c.key);
  // Base keys in declared (text) order.
  json::ParseOptions keep;
  // This second parse serves only to recover the order of the keys. The values are taken from the
  // first one.
  keep.keep_source_order = true;
  auto ordered = json::parse(base, keep);
  // Source order is there because the parse above asked for it; the result is dereferenced without
  // a test.
  for (const std::string& key : *ordered->as_object().source_order()) {
    if (std::find(removed.begin(), removed.end(), key) != removed.end()) continue;
    out.insert(key, *parsed->find(key));
  }
  // Runs after the base keys are in place, so a change to an existing key replaces its value and a
  // new key is added.
  for (const Change& c : changes)
    if (c.json != nullptr) out.insert(std::string(c.key), value_of(c.json));
  return out;
}

// Names the eight keys of a step run. The empty `attempts` array is a slot that run_text fills.
constexpr std::string_view kStepRun =
    R"({"stepId":"s","status":"running","durationMs":0,"attempts":[],"error":null,"startedAt":"t","nextCheckAt":"u","output":null})";
// `output` and `error` are null here and may also be missing, but `input` must be present even
// when it is null.
constexpr std::string_view kAttempt = R"({"number":1,"input":{},"output":null,"error":null,"durationMs":0})";

// Builds from the inside out: the attempt goes into the step, and the step into the run. Each list
// of changes touches its own level only, so a case can spoil one key deep inside an otherwise
// valid run. With no changes the result is a run with one step that has one attempt.
std::string run_text(std::initializer_list<Change> run_changes, std::initializer_list<Change> step_changes = {},
                     std::initializer_list<Change> attempt_changes = {}) {
  json::Value attempt = with_changes(kAttempt, attempt_changes);
  json::Value step = with_changes(kStepRun, step_changes);
  // Puts the attempt in only where `attempts` is still an array. A case that sets it to null keeps
  // its null. Any array given by a case is replaced by the single attempt, even one that is not
  // empty.
  if (!step.find("attempts") || step.find("attempts")->is_array()) {
    json::Value attempts = json::Value::array();
    attempts.push_back(attempt);
    // Without this test the insert would bring back a key that a case removed, and the missing
    // `attempts` case would read as ok.
    if (step.find("attempts")) step.insert("attempts", attempts);
  }
  // `steps` is the empty slot for the step built above. The context leaves out `environmentId` and
  // `secretInputNames`, so reading it also runs their fallbacks.
  const std::string base =
      R"({"id":"r","workspaceId":"w","flowId":"f","definition":{"id":"f","workspaceId":"w","name":"n","revision":1,)"
      R"("inputs":[],"steps":[]},"context":{"workspaceId":"w","flowId":"f","inputs":{},"initiator":"human",)"
      R"("confirmEffects":true},"resources":{},"status":"running","error":null,"startedAt":"t","finishedAt":null,)"
      R"("steps":[]})";
  json::Value run = with_changes(base, run_changes);
  // Only an empty array is filled. A case that removes `steps`, sets it to null or supplies its
  // own entries gets exactly what it asked for.
  if (run.find("steps") && run.find("steps")->is_array() && run.find("steps")->size() == 0) {
    json::Value steps = json::Value::array();
    steps.push_back(step);
    run.insert("steps", steps);
  }
  return json::to_string(run);
}

TEST(FlowRunTest, GoldenStoredAndReplyForms) {
  // One run in two spellings: the reply keeps the declared key order, while the stored form has
  // its keys sorted.
  const std::string reply = golden("run_reply.json");
  const std::string stored = golden("run_stored.json");
  auto run = FlowRun::deserialize(reply);
  // The test must stop here on an error, as `run` is dereferenced from here on.
  ASSERT_TRUE(run.has_value()) << run.error().message();
  // An exact text match, so the reply file must already be in the written form, with spacing, key
  // order and nulls as serialize produces them.
  EXPECT_EQ(run->serialize(), reply);
  EXPECT_EQ(json::to_string(run->to_value()), stored);
  auto from_stored = FlowRun::deserialize(stored);
  ASSERT_TRUE(from_stored.has_value()) << from_stored.error().message();
  // Key order does not matter to the reader: both spellings give equal runs.
  EXPECT_EQ(*from_stored, *run);
  // Checks the sample files themselves. Should both ever hold the same order, the comparisons
  // above would no longer tell the two forms apart.
  EXPECT_TRUE(stored.starts_with(R"({"context":{"confirmEffects":true,)"));
  EXPECT_TRUE(reply.starts_with(R"({"id":"run-1","workspaceId":"ws-1","flowId":"flow-1","definition":{"id":)"));

  // The run's definition is the stored definition.
  EXPECT_EQ(run->definition.serialize(), golden("definition.json"));
  EXPECT_EQ(run->status, FlowRunStatus::Failed);
  // Must pass before the indexing below, which does not check its range.
  ASSERT_EQ(run->steps.size(), 6U);
  // The largest u64, which a detour through a double would round up by one.
  EXPECT_EQ(run->steps[2].attempts[1].duration_ms, 18446744073709551615ULL);
  // Two kinds of nothing: `input` is a JSON value that holds null, while `output` is an optional
  // with no value in it.
  EXPECT_TRUE(run->steps[2].attempts[0].input.is_null());
  EXPECT_FALSE(run->steps[2].attempts[0].output.has_value());
}

TEST(FlowRunTest, ReadOutcomes) {
  // The two status sets overlap but differ. `validationFailed` belongs to runs only, and `pending`
  // and `skipped` to step runs only; the cases cross them over to show that each reader uses its
  // own set.
  const std::string run_statuses =
      "expected one of `running`, `succeeded`, `failed`, `timedOut`, `cancelled`, `interrupted`, `validationFailed`";
  const std::string step_statuses =
      "expected one of `pending`, `running`, `succeeded`, `failed`, `timedOut`, `cancelled`, `interrupted`, `skipped`";
  struct Case {
    // Owned, because run_text returns a new string for each case.
    std::string input;
    std::string outcome;
  };
  // The same key can follow different rules by level: `startedAt` may be null on a step run but
  // not on the run. Values are checked as they are met and missing keys only at the end, so a run
  // with `workspaceId` 1 and no `id` reports the integer. With `id` and `status` both missing,
  // `id` is named, being declared first. The duplicate key is written as raw text because run_text
  // replaces a repeated key.
  const Case cases[] = {
      {run_text({}), "ok"},
      {run_text({{"error", nullptr}, {"finishedAt", nullptr}}), "ok"},
      {run_text({{"extra", R"({"deep":[1,{"x":null}]})"}}, {{"extra", "1"}}, {{"extra", "[]"}}), "ok"},
      {run_text(
           {{"context", nullptr},
            {"context",
             R"({"workspaceId":"w","flowId":"f","inputs":{},"initiator":"human","confirmEffects":true,"extra":1})"}}),
       "unknown field `extra`, expected one of `workspaceId`, `flowId`, `environmentId`, `inputs`, "
       "`secretInputNames`, `initiator`, `confirmEffects`"},
      {run_text(
           {{"definition", R"({"id":"f","workspaceId":"w","name":"n","revision":1,"inputs":[],"steps":[],"x":1})"}}),
       "unknown field `x`, expected one of `id`, `workspaceId`, `name`, `revision`, `inputs`, `steps`"},
      {run_text({{"startedAt", "null"}}), "invalid type: null, expected a string"},
      {run_text({}, {{"startedAt", "null"}}), "ok"},
      {run_text({{"status", R"("pending")"}}), "unknown variant `pending`, " + run_statuses},
      {run_text({{"status", R"("Running")"}}), "unknown variant `Running`, " + run_statuses},
      {run_text({}, {{"status", R"("validationFailed")"}}), "unknown variant `validationFailed`, " + step_statuses},
      {run_text({}, {{"status", R"("Running")"}}), "unknown variant `Running`, " + step_statuses},
      {run_text({}, {{"status", R"({"skipped":null})"}}), "ok"},
      {run_text({}, {{"durationMs", "-1"}}), "invalid value: integer `-1`, expected u64"},
      {run_text({}, {{"durationMs", "1.5"}}), "invalid type: floating point `1.5`, expected u64"},
      {run_text({}, {{"durationMs", "1e3"}}), "invalid type: floating point `1000.0`, expected u64"},
      {run_text({}, {{"durationMs", "18446744073709551615"}}), "ok"},
      {run_text({}, {}, {{"number", "4294967296"}}), "invalid value: integer `4294967296`, expected u32"},
      {run_text({}, {}, {{"number", "4294967295"}}), "ok"},
      {run_text({}, {}, {{"input", nullptr}}), "missing field `input`"},
      {run_text({}, {}, {{"output", nullptr}, {"error", nullptr}}), "ok"},
      {run_text({}, {}, {{"error", R"({"code":"X"})"}}), "invalid type: map, expected a string"},
      {run_text({{"resources", nullptr}}), "missing field `resources`"},
      {run_text({{"resources", "null"}}), "ok"},
      {run_text({}, {{"attempts", "null"}}), "invalid type: null, expected a sequence"},
      {run_text({}, {{"attempts", nullptr}}), "missing field `attempts`"},
      {run_text({{"steps", "null"}}), "invalid type: null, expected a sequence"},
      {run_text({{"id", nullptr}, {"status", nullptr}}), "missing field `id`"},
      {run_text({{"workspaceId", "1"}, {"id", nullptr}}), "invalid type: integer `1`, expected a string"},
      {R"({"id":"r","status":"running","status":"failed"})", "duplicate field `status`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome<FlowRun>(c.input), c.outcome) << c.input;
}

TEST(FlowRunTest, OptionalKeysAreWrittenAsNullAndExtraKeysDropped) {
  // Stray keys are placed on the run, the step run and the attempt, and two optional keys of the
  // run are removed, so one read covers dropping and filling in at each level.
  auto run = read_ok<FlowRun>(run_text({{"error", nullptr}, {"finishedAt", nullptr}, {"extra", "1"}},
                                       {{"output", "null"}, {"note", R"("x")"}}, {{"input", "null"}, {"extra", "2"}}));
  EXPECT_FALSE(run.error.has_value());
  EXPECT_FALSE(run.finished_at.has_value());
  // Guards the indexing below, as does the matching check on the attempts.
  ASSERT_EQ(run.steps.size(), 1U);
  EXPECT_FALSE(run.steps[0].output.has_value());
  ASSERT_EQ(run.steps[0].attempts.size(), 1U);
  // The null given for `input` is kept as a value and written back as null.
  EXPECT_TRUE(run.steps[0].attempts[0].input.is_null());
  const std::string reply = run.serialize();
  // `extra` and `note` are gone, the removed `error` and `finishedAt` are back as null, and the
  // context has gained `environmentId` and an empty `secretInputNames`.
  EXPECT_EQ(reply,
            R"({"id":"r","workspaceId":"w","flowId":"f","definition":{"id":"f","workspaceId":"w","name":"n",)"
            R"("revision":1,"inputs":[],"steps":[]},"context":{"workspaceId":"w","flowId":"f","environmentId":null,)"
            R"("inputs":{},"secretInputNames":[],"initiator":"human","confirmEffects":true},"resources":{},)"
            R"("status":"running","error":null,"startedAt":"t","finishedAt":null,"steps":[{"stepId":"s",)"
            R"("status":"running","durationMs":0,"attempts":[{"number":1,"input":null,"output":null,"error":null,)"
            R"("durationMs":0}],"error":null,"startedAt":"t","nextCheckAt":"u","output":null}]})");
  // The filled-in reply reads back as the same run, so writing it again would change nothing.
  EXPECT_EQ(read_ok<FlowRun>(reply), run);

  // The object form of a status is accepted on reading but never kept: the check below finds the
  // plain name in the output.
  auto skipped = read_ok<FlowRun>(run_text({}, {{"status", R"({"skipped":null})"}}));
  EXPECT_EQ(skipped.steps[0].status, FlowStepRunStatus::Skipped);
  EXPECT_NE(skipped.serialize().find(R"("status":"skipped")"), std::string::npos);
}

TEST(FlowRunTest, PositionalForms) {
  // Elements follow the declared order of the eight keys. The last three, `startedAt`,
  // `nextCheckAt` and `output`, may be left off, so five elements are enough and four fail at
  // `error`, position 4. An attempt has no such tail: with four elements its `durationMs` is
  // missing.
  const ReadCase step_runs[] = {
      {R"(["s","pending",0,[],null])", "ok"},
      {R"(["s","running",0,[],null,"t","u",{"a":1}])", "ok"},
      {R"(["s","pending",0,[]])", "invalid length 4, expected struct FlowStepRun with 8 elements"},
      {R"(["s","pending",0,[],null,null,null,null,null])", "invalid length 9, expected fewer elements in array"},
      {R"(["s","pending",0,[[1,null,null,null,0]],null])", "ok"},
      {R"(["s","pending",0,[[1,null,null,null]],null])",
       "invalid length 4, expected struct FlowAttempt with 5 elements"},
  };
  for (const auto& c : step_runs) EXPECT_EQ(read_outcome<FlowStepRun>(c.input), c.outcome) << c.input;
  auto five = read_ok<FlowStepRun>(R"(["s","pending",0,[],null])");
  // Elements left off the end read as unset, just like null.
  EXPECT_FALSE(five.started_at || five.next_check_at || five.output);

  // Definition and context are given as arrays too, so the run is positional at each nested level.
  const std::string def = R"(["f","w","n",1,[],[]])";
  const std::string ctx = R"(["w","f",null,{},[],"human",true])";
  // Complete except for the last element, `steps`. It has no fallback, so the read fails at
  // position 10.
  const std::string ten = R"(["r","w","f",)" + def + "," + ctx + R"(,{},"running",null,"t",null])";
  EXPECT_EQ(read_outcome<FlowRun>(ten), "invalid length 10, expected struct FlowRun with 11 elements");
  // Stops after the status. The next element, `error`, is optional and still has to be written as
  // null in this form, although the object form may leave its key out.
  const std::string seven = R"(["r","w","f",)" + def + "," + ctx + R"(,{},"running"])";
  EXPECT_EQ(read_outcome<FlowRun>(seven), "invalid length 7, expected struct FlowRun with 11 elements");
  // The ten elements from above plus an empty `steps`, which is the shortest array a run accepts.
  const std::string eleven = R"(["r","w","f",)" + def + "," + ctx + R"(,{},"running",null,"t",null,[]])";
  auto run = read_ok<FlowRun>(eleven);
  // Checks that the nested arrays were matched to the right fields, since neighbouring strings
  // could be swapped without a type error.
  EXPECT_EQ(run.definition.id, "f");
  EXPECT_EQ(run.context.initiator, FlowInitiator::Human);
}

TEST(FlowRunTest, SummariesAndStatusColumn) {
  // No runs must give an empty array, not null.
  EXPECT_EQ(to_json_text(std::vector<FlowRunSummary>{}), "[]");
  // Filled by position: id, flow id, status, start, finish. Four of the five hold text, so the
  // compiler would not notice two of them swapped. The second run is unfinished and has no finish
  // time.
  const std::vector<FlowRunSummary> runs{{"r1", "f", FlowRunStatus::TimedOut, "t1", "t2"},
                                         {"r2", "f", FlowRunStatus::Running, "t3", std::nullopt}};
  // An unfinished run still writes `finishedAt`, as null.
  EXPECT_EQ(to_json_text(runs), R"([{"id":"r1","flowId":"f","status":"timedOut","startedAt":"t1","finishedAt":"t2"},)"
                                R"({"id":"r2","flowId":"f","status":"running","startedAt":"t3","finishedAt":null}])");
  // The value tree sorts the keys here as well, so `finishedAt` comes first.
  EXPECT_EQ(json::to_string(to_json_value(runs[0])),
            R"({"finishedAt":"t2","flowId":"f","id":"r1","startedAt":"t1","status":"timedOut"})");

  // Lists the seven run statuses by hand. A status added later is checked only once it is added
  // here.
  for (auto s : {FlowRunStatus::Running, FlowRunStatus::Succeeded, FlowRunStatus::Failed, FlowRunStatus::TimedOut,
                 FlowRunStatus::Cancelled, FlowRunStatus::Interrupted, FlowRunStatus::ValidationFailed}) {
    // A status must survive the trip to its written name and back, or a stored run could not be
    // matched to its status again.
    EXPECT_EQ(flow_run_status_from_wire(wire_name(s)), s);
  }
  // `pending` is a status of step runs only, and names must match in case. An unknown name gives
  // no value instead of falling back to some status, so callers have to handle the empty result.
  EXPECT_EQ(flow_run_status_from_wire("pending"), std::nullopt);
  EXPECT_EQ(flow_run_status_from_wire("Running"), std::nullopt);
}

}  // namespace
}  // namespace ostrel::core::models::flow
