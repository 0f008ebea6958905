// The JSON forms of the flow run records (run requests, attempts, step runs, runs, their
// summaries and pages), rich and sparse, with their readers' answers, compared with a golden
// file.
#include <gtest/gtest.h>

#include "golden.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/models/flow.hpp"

namespace ostrel::records_golden {
namespace {

namespace flow = core::models::flow;
using json::Value;

// A refused read comes back as text starting with "error: ", so refusals are recorded in the
// golden file just as successful reads are. Text that is not JSON fails the test inside parsed,
// yet the reader still runs, on a default Value.
template <class T>
std::string read_back(std::string_view text) {
  auto r = json::read_as<T>(parsed(text));
  if (!r) return "error: " + r.error().message;
  return json::to_string(flow::to_json(*r));
}

// The reader of T on the rich record's text, on its values as an array (in the writer's order),
// on the array cut after each value, on {}, with an unknown key, with the first key repeated, on
// null and with each key set to null.
template <class T>
void reader_sections(GoldenText& g, std::string_view name, const T& record) {
  const std::string n(name);
  const Value object = flow::to_json(record);
  const std::string rich = json::to_string(object);
  g.add(n + " read rich", read_back<T>(rich));
  std::vector<std::string> values;
  // The values are gathered in the order the writer gave them. The arrays built below carry no
  // keys, so position alone says which value belongs to which field.
  for (const auto& [key, value] : object.as_object()) {
    (void)key;
    values.push_back(json::to_string(value));
  }
  // The test compares before it decrements, so the body sees the full length first and 0 last.
  // With three values the counter starts at 4 and the arrays hold 3, 2, 1 and 0 values, the last
  // being []. The unsigned counter wraps only after the loop has ended.
  for (std::size_t cut = values.size() + 1; cut-- > 0;) {
    std::string array = "[";
    for (std::size_t i = 0; i < cut; ++i) array += (i ? "," : "") + values[i];
    array += "]";
    g.add(n + " read array of " + std::to_string(cut), read_back<T>(array));
  }
  g.add(n + " read {}", read_back<T>("{}"));
  // The lambda fixes T, because add_key_probes knows just a callable that turns a text into an
  // answer.
  add_key_probes(g, n, rich, object, [](std::string_view text) { return read_back<T>(text); });
}

// T must be default constructible, since the sparse form is the written form of T{}.
template <class T>
void writer_sections(GoldenText& g, std::string_view name, const T& rich) {
  const std::string n(name);
  g.add_json(n + " rich", flow::to_json(rich));
  g.add_json(n + " sparse", flow::to_json(T{}));
}

TEST(FlowRecordForms, Runs) {
  GoldenText g;
  // The keys stand out of alphabetical order and one number ends in a zero, so the golden file
  // shows whether key order and number text survive writing and reading.
  const flow::FlowRunInput input{
      "w-1", "f-1", "e-1", parsed(R"({"b":1.50,"a":{"z":true,"c":null}})"), {"token", "pass"}, flow::FlowInitiator::Mcp,
      true};
  writer_sections(g, "FlowRunInput", input);
  reader_sections(g, "FlowRunInput", input);
  const flow::FlowAttempt attempt{3, parsed(R"({"y":2,"x":1})"), parsed(R"([{"b":1,"a":2}])"), "timed out", 250};
  writer_sections(g, "FlowAttempt", attempt);
  // JSON nulls are passed here on purpose; the sparse section covers an attempt left at its
  // defaults.
  g.add_json("FlowAttempt null input and output",
             flow::to_json(flow::FlowAttempt{1, Value(nullptr), Value(nullptr), std::nullopt, 0}));
  reader_sections(g, "FlowAttempt", attempt);
  const flow::FlowStepRun step{"s-1",
                               flow::FlowStepRunStatus::TimedOut,
                               900,
                               {attempt, flow::FlowAttempt{}},
                               "gave up",
                               "2024-05-01T10:00:00Z",
                               "2024-05-01T10:00:05Z",
                               parsed(R"({"d":[3,2],"c":"x"})")};
  writer_sections(g, "FlowStepRun", step);
  reader_sections(g, "FlowStepRun", step);
  // The run nests the input and the step from above, so a change to either inner form also alters
  // the FlowRun sections.
  const flow::FlowRun run{"r-1",
                          "w-1",
                          "f-1",
                          flow::FlowDefinition{"f-1", "w-1", "Deploy", 2, {}, {}},
                          input,
                          parsed(R"({"s-2":{"b":1},"s-1":{"a":2}})"),
                          flow::FlowRunStatus::ValidationFailed,
                          "bad input",
                          "2024-05-01T10:00:00Z",
                          "2024-05-01T10:00:09Z",
                          {step}};
  writer_sections(g, "FlowRun", run);
  g.add("FlowRun serialize", run.serialize());
  g.add_json("FlowRun value", run.to_value());
  reader_sections(g, "FlowRun", run);
  // A round trip that loses something writes "differs" into the text; the test fails on it through
  // the golden comparison.
  auto back = flow::FlowRun::deserialize(run.serialize());
  g.add("FlowRun deserialize", back ? (*back == run ? "equal" : "differs") : "error: " + back.error().message());
  auto bad = flow::FlowRun::deserialize(R"({"id":1})");
  g.add("FlowRun deserialize bad", bad ? "read" : "error: " + bad.error().message());
  const flow::FlowRunSummary summary{"r-1", "f-1", flow::FlowRunStatus::Interrupted, "2024-05-01T10:00:00Z",
                                     "2024-05-01T10:00:09Z"};
  writer_sections(g, "FlowRunSummary", summary);
  writer_sections(g, "FlowRunPage", flow::FlowRunPage{{summary, flow::FlowRunSummary{}}, "r-0"});
  writer_sections(g, "FlowSummary", flow::FlowSummary{"f-1", "w-1", "Deploy", -3});
  expect_golden("flow_forms_runs.txt", g.text());
}

}  // namespace
}  // namespace ostrel::records_golden
