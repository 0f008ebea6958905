/*
 * Checks how a run becomes its stored text: secret values are gathered from it, replaced by a
 * marker, and values nested too deeply for the reader are kept as text. make_run builds a run from
 * small JSON texts, stored passes it through safe_run and parses the result, and at walks to the
 * place a test compares. The collecting and scrubbing functions are also driven directly with
 * tables of cases, and decode_run shows that deep runs can be read again. The runs live in memory
 * and no database is opened.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ostrel/core/json.hpp"
#include "ostrel/flow/storage.hpp"

namespace {

namespace json = ostrel::core::json;
namespace models = ostrel::core::models::flow;
using ostrel::flow::FlowPersistenceContext;
using namespace ostrel::flow::storage;

// A text that does not parse fails the test but still yields a default Value, so the comparison
// that follows runs and reports too.
json::Value parse_stored(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

// The parts of a run that tests vary, as JSON texts. Each text default parses by itself, so a test
// sets only the places it looks at.
struct RunParts {
  std::string inputs = "{}";
  std::vector<std::string> secret_input_names;
  std::string resources = "{}";
  std::string step_output = "null";
  std::string attempt_input = "null";
  std::string attempt_output = "null";
};

// Builds a run with one step and one attempt, so the tests can address both by index 0. The ids
// and texts outside `parts` are fixed.
models::FlowRun make_run(const RunParts& parts) {
  models::FlowRun run;
  run.id = "run-1";
  run.workspace_id = "ws-1";
  run.flow_id = "flow-1";
  run.definition.id = "flow-1";
  run.definition.workspace_id = "ws-1";
  run.definition.name = "deploy";
  run.definition.revision = 3;
  // The default and the description contain secret-looking words, which a test below expects back
  // unchanged.
  run.definition.inputs.push_back({.name = "apiPass",
                                   .type = models::FlowInputType::String,
                                   .required = true,
                                   .default_value = json::Value("password: change-me"),
                                   .secret = true,
                                   .description = "the token password"});
  models::FlowStep step;
  step.id = "s1";
  step.name = "pause";
  step.timeout_ms = 1000;
  step.node.member = models::FlowNode::Wait{.duration_ms = 5};
  run.definition.steps.push_back(step);
  run.context.workspace_id = "ws-1";
  run.context.flow_id = "flow-1";
  run.context.inputs = parse_stored(parts.inputs);
  // These names, not the definition's `secret` flag, choose the inputs to redact: a test below
  // lists "n", which the definition does not declare, and expects it redacted.
  run.context.secret_input_names = parts.secret_input_names;
  run.resources = parse_stored(parts.resources);
  run.started_at = "2026-01-01T00:00:00+00:00";
  models::FlowStepRun step_run;
  step_run.step_id = "s1";
  step_run.status = models::FlowStepRunStatus::Succeeded;
  step_run.output = parse_stored(parts.step_output);
  step_run.attempts.push_back({.number = 1,
                               .input = parse_stored(parts.attempt_input),
                               .output = parse_stored(parts.attempt_output),
                               .error = std::nullopt,
                               .duration_ms = 4});
  run.steps.push_back(step_run);
  return run;
}

// `extra` holds secrets known from outside the run, applied along with those found in it. A run
// that cannot be encoded fails the test and yields a default Value.
json::Value stored(const models::FlowRun& run, const std::vector<std::string>& extra = {}) {
  auto text = safe_run(run, extra);
  EXPECT_TRUE(text) << text.error().debug();
  return text ? parse_stored(*text) : json::Value();
}

// Follows `path` from `value`. Inside an array the key must be a decimal index, because std::stoul
// throws on other text. The result points into `value`, so callers keep that value in a variable
// while they use it.
const json::Value& at(const json::Value& value, std::initializer_list<std::string_view> path) {
  // Static because it is returned by reference; a place that does not exist then compares as a
  // default Value instead of ending the test.
  static const json::Value missing;
  const json::Value* current = &value;
  for (std::string_view key : path) {
    if (current->is_array()) {
      std::size_t index = std::stoul(std::string(key));
      if (index >= current->size()) return missing;
      current = &current->as_array()[index];
    } else {
      current = current->find(key);
      if (current == nullptr) return missing;
    }
  }
  return *current;
}

// Copies share one list, so an extend through either shows in both. The first call adds "b" and
// "a", dropping the empty text and the second "b"; the second call adds only "c", and first-seen
// order is kept.
TEST(FlowPersistenceContext, KeepsDistinctNonEmptyValuesSharedByCopies) {
  FlowPersistenceContext context;
  FlowPersistenceContext copy = context;
  std::vector<std::string> first = {"b", "", "a", "b"};
  context.extend(first);
  std::vector<std::string> second = {"a", "c"};
  copy.extend(second);
  EXPECT_EQ(context.values(), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(FlowPersistenceContext().values(), std::vector<std::string>{});

  // Each thread writes "0" to "24" twice plus its own number, which is already among them. However
  // the threads interleave, 25 new values join the three from above, and a lost or doubled one
  // changes the count.
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([copy, t] {
      for (int i = 0; i < 50; ++i) copy.extend(std::vector<std::string>{std::to_string(i % 25), std::to_string(t)});
    });
  }
  // The joins come before the count, which needs every write to be finished.
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(context.values().size(), 3u + 25u);  // "a", "b", "c" and "0".."24"
}

TEST(FlowRunScrubbing, CollectSecretsFindsSecretBearingPlaces) {
  struct Case {
    const char* value;
    std::vector<std::string> expected;
  };
  // A value counts as secret through its member name, through the "key" beside it, or through the
  // type "api-key", whose key "X-Id" gives no hint itself. Under a secret name each leaf is taken,
  // in key order: {"b":[true,null,"x"],"a":1.50} gives "1.50", "true", "x", with null left out and
  // the number as written. Strings that hold JSON are searched as JSON, and strings that do not
  // parse add nothing.
  const std::vector<Case> cases = {
      {R"({"headers":[{"key":"Authorization","value":"Bearer abc","enabled":true}]})", {"Bearer abc"}},
      {R"({"type":"api-key","key":"X-Id","value":"k1"})", {"k1"}},
      {R"({"type":"api-key","key":"X-Id"})", {}},
      {R"({"token":{"b":[true,null,"x"],"a":1.50}})", {"1.50", "true", "x"}},
      {R"({"body":"{\"password\":\"p1\",\"n\":[1]}"})", {"p1"}},
      {R"("[{\"secret\":5}]")", {"5"}},
      {R"("{not json")", {}},
      {R"({"name":"plain","count":3,"flag":true,"key":"region","value":"eu"})", {}},
      {R"([{"key":"X-Api-Key","value":{"n":7}}])", {"7"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> found;
    collect_secrets(parse_stored(c.value), found);
    EXPECT_EQ(found, c.expected) << c.value;
  }
}

// Leaves are appended after what the list already holds. Object members come in key order, so "a"
// is walked before "z", and numbers keep their spelling: 1e3 stays "1e3" and does not become
// "1000". Null adds nothing.
TEST(FlowRunScrubbing, CollectSecretLeavesTakesEveryLeafText) {
  std::vector<std::string> found = {"kept"};
  collect_secret_leaves(parse_stored(R"({"z":"s","a":[1e3,false,null,{"k":"v"}]})"), found);
  EXPECT_EQ(found, (std::vector<std::string>{"kept", "1e3", "false", "v", "s"}));
}

TEST(FlowRunScrubbing, ScrubValuesReplacesInOrderAndNeverRenamesKeys) {
  struct Case {
    const char* value;
    std::vector<std::string> secrets;
    const char* expected;
  };
  // In a string each occurrence is replaced, but a number or boolean only when its whole text
  // equals the secret: 1234 goes, 12345 and 1234.0 stay. Secrets apply in the order given, so
  // "abc" before "abcdef" would leave "<redacted>def". The empty text and the marker itself are
  // passed over.
  const std::vector<Case> cases = {
      {R"({"hunter2":"x hunter2 y","n":[1234,12345,1234.0,true]})",
       {"hunter2", "1234", "true"},
       R"({"hunter2":"x <redacted> y","n":["<redacted>",12345,1234.0,"<redacted>"]})"},
      {R"("abcdef abc")", {"abcdef", "abc"}, R"("<redacted> <redacted>")"},
      {R"("z-zz")", {"z"}, R"("<redacted>-<redacted><redacted>")"},
      {R"(["keep", null, 5])", {"", "<redacted>"}, R"(["keep", null, 5])"},
      {R"("<redacted>")", {"<redacted>"}, R"("<redacted>")"},
  };
  for (const Case& c : cases) {
    json::Value value = parse_stored(c.value);
    scrub_values(value, c.secrets);
    EXPECT_EQ(value, parse_stored(c.expected)) << c.value;
  }
}

// The values of the inputs named secret, "hunter2" and 1234, must vanish from each place a value
// of the run is stored, while ids, member names and declarations stay.
TEST(FlowRunScrubbing, SecretInputsAreRedactedEverywhereTheRunIsStored) {
  RunParts parts;
  parts.inputs = R"({"apiPass":"hunter2","n":1234,"region":"eu"})";
  parts.secret_input_names = {"apiPass", "n"};
  parts.resources = R"({"s1":{"url":"https://h/?p=hunter2","note":"id 1234","count":1234,"hunter2":1}})";
  parts.step_output = R"({"echo":"hunter2 and 12345","n":12345,"m":1234})";
  parts.attempt_input = R"({"args":["hunter2"]})";
  parts.attempt_output = R"("xhunter2x")";
  json::Value run = stored(make_run(parts));

  EXPECT_EQ(at(run, {"context", "inputs"}), parse_stored(R"({"apiPass":"<redacted>","n":"<redacted>","region":"eu"})"));
  EXPECT_EQ(at(run, {"context", "secretInputNames"}), parse_stored(R"(["apiPass","n"])"));
  // The member name "hunter2" survives although it equals a secret, since only values are
  // scrubbed. The number 1234 becomes the marker as a string.
  EXPECT_EQ(at(run, {"resources"}),
            parse_stored(
                R"({"s1":{"url":"https://h/?p=<redacted>","note":"id <redacted>","count":"<redacted>","hunter2":1}})"));
  // The same digits differ by type: inside the string, "12345" contains "1234" and becomes
  // "<redacted>5", while the number 12345 is not equal to the secret and stays.
  EXPECT_EQ(at(run, {"steps", "0", "output"}),
            parse_stored(R"({"echo":"<redacted> and <redacted>5","n":12345,"m":"<redacted>"})"));
  EXPECT_EQ(at(run, {"steps", "0", "attempts", "0", "input"}), parse_stored(R"({"args":["<redacted>"]})"));
  EXPECT_EQ(at(run, {"steps", "0", "attempts", "0", "output"}), json::Value("x<redacted>x"));
  // Declarations keep names, flags, defaults and descriptions as written.
  EXPECT_EQ(at(run, {"definition", "inputs"}),
            parse_stored(R"([{"name":"apiPass","type":"string","required":true,"default":"password: change-me",
                       "secret":true,"description":"the token password"}])"));
  EXPECT_EQ(at(run, {"id"}), json::Value("run-1"));
}

// The input supplies "abcdef" and the caller supplies "abc", so safe_run has to put the longer one
// first itself. Otherwise the output would read "<redacted>def <redacted>".
TEST(FlowRunScrubbing, LongerSecretsWinAndEachSecretAppliesOnce) {
  RunParts parts;
  parts.inputs = R"({"phrase":"abcdef"})";
  parts.secret_input_names = {"phrase"};
  parts.step_output = R"(["abcdef abc","q-q"])";
  // "abc" inside "abcdef", a one-character secret, and values that change nothing.
  json::Value run = stored(make_run(parts), {"abc", "", "<redacted>", "q"});
  EXPECT_EQ(at(run, {"steps", "0", "output"}), parse_stored(R"(["<redacted> <redacted>","<redacted>-<redacted>"])"));

  // "red" lies inside "<redacted>": a second pass of it would show.
  parts.inputs = R"({"pin":"red"})";
  // "red" now comes both from the input and from the caller. Applied twice it would turn
  // "x<redacted>x" into "x<<redacted>acted>x", so duplicates have to be dropped before scrubbing.
  parts.secret_input_names = {"pin"};
  parts.step_output = R"("xredx")";
  run = stored(make_run(parts), {"red"});
  EXPECT_EQ(at(run, {"steps", "0", "output"}), json::Value("x<redacted>x"));
}

// An array has no member names to match with the secret names, so the whole value becomes one
// marker. The name "0" does not act as an index.
TEST(FlowRunScrubbing, InputsThatAreNotAnObjectAreStoredRedacted) {
  RunParts parts;
  parts.inputs = R"(["hunter2", 5])";
  parts.secret_input_names = {"0"};
  parts.step_output = R"("hunter2")";
  json::Value run = stored(make_run(parts));
  EXPECT_EQ(at(run, {"context", "inputs"}), json::Value("<redacted>"));
  EXPECT_EQ(at(run, {"context", "secretInputNames"}), parse_stored(R"(["0"])"));
  // The array's values were never gathered as secrets.
  EXPECT_EQ(at(run, {"steps", "0", "output"}), json::Value("hunter2"));
}

// Secrets are found by the one rule of every export: a secret word with words after it is a
// secret, a word that counts or names a property of it is not.
TEST(FlowRunScrubbing, SecretsFoundInResourcesAreScrubbedFromOutputs) {
  // Five values count as secret here: one by its "api-key" type, two by header names and two by
  // member names inside the body's JSON text. "max_tokens" and "token_type" contain a secret word
  // too, but their values must stay.
  RunParts parts;
  parts.resources = R"({"s1":{"request":{
      "authJson":"{\"type\":\"api-key\",\"key\":\"X-Id\",\"value\":\"k-123\"}",
      "headers":[{"key":"X-Auth-Token","value":"tok-9","enabled":true},{"key":"X_AUTH","value":"hx-77","enabled":true},
                 {"key":"max_tokens","value":"4096","enabled":true}],
      "body":"{\"client\":{\"apiKey\":\"ak-7\",\"client_secret_prod\":\"csp-8\",\"token_type\":\"bearer\"}}"}}})";
  // The output has a secret of its own, "sid-5", found by the name "session_id", while
  // "tokens_used" keeps its number. The member name "k-123" stays although it equals a secret
  // value.
  parts.step_output = R"({"seen":"k-123 tok-9 ak-7 hx-77 csp-8 4096 bearer","k-123":true,"session_id":"sid-5",)"
                      R"("tokens_used":12})";
  json::Value run = stored(make_run(parts));
  EXPECT_EQ(at(run, {"steps", "0", "output"}),
            parse_stored(R"({"seen":"<redacted> <redacted> <redacted> <redacted> <redacted> 4096 bearer",)"
                         R"("k-123":true,"session_id":"<redacted>","tokens_used":12})"));
  const json::Value& request = at(run, {"resources", "s1", "request"});
  EXPECT_EQ(at(request, {"headers", "0", "key"}), json::Value("X-Auth-Token"));
  EXPECT_EQ(at(request, {"headers", "0", "value"}), json::Value("<redacted>"));
  // The scrubbed member is still a string of valid JSON. Comparing the parsed forms keeps spacing
  // and member order out of the test.
  EXPECT_EQ(parse_stored(at(request, {"authJson"}).as_string()),
            parse_stored(R"({"type":"api-key","key":"X-Id","value":"<redacted>"})"));
  EXPECT_EQ(at(request, {"headers", "1", "value"}), json::Value("<redacted>"));
  EXPECT_EQ(at(request, {"headers", "2", "value"}), json::Value("4096"));
  EXPECT_EQ(
      parse_stored(at(request, {"body"}).as_string()),
      parse_stored(R"({"client":{"apiKey":"<redacted>","client_secret_prod":"<redacted>","token_type":"bearer"}})"));
}

// `levels` arrays, one inside the other, around `leaf`.
json::Value nested(std::size_t levels, json::Value leaf = json::Value("core")) {
  // Wraps from the inside out: two levels give [["core"]], and zero levels return the leaf itself.
  for (std::size_t i = 0; i < levels; ++i) {
    json::Value outer = json::Value::array();
    outer.push_back(std::move(leaf));
    leaf = std::move(outer);
  }
  return leaf;
}

// Where an output, input or resource sits in a run.
json::Value& slot(models::FlowRun& run, std::string_view place) {
  // A name that matches none of these falls through to the attempt's output. The run must have a
  // step with an attempt, and the output asked for must be set, because it is dereferenced.
  if (place == "input") return run.context.inputs;
  if (place == "resource") return run.resources["s1"];
  if (place == "step output") return *run.steps[0].output;
  if (place == "attempt input") return run.steps[0].attempts[0].input;
  return *run.steps[0].attempts[0].output;
}

TEST(FlowRunScrubbing, EveryStoredRunReadsBackHoweverDeepItsValues) {
  // The reader takes 127 levels, the run object being the first. Each place holds an object
  // whose "body" keeps its JSON form up to the deepest nesting that fits there; one level
  // more and it is stored as its text, while its neighbour stays as it was. 127 levels is
  // the deepest body a response can parse to.
  struct Case {
    std::string place;
    std::size_t deepest;
  };
  // Each depth is 127 less the levels around the body. An input sits under the run, its context
  // and the holder, so 127 - 3 = 124. A step output sits under the run, the steps, the step and
  // the holder, which leaves 123. An attempt adds its list and its own object, which leaves 121.
  const std::vector<Case> cases = {
      {"input", 124}, {"resource", 124}, {"step output", 123}, {"attempt input", 121}, {"attempt output", 121}};
  for (const auto& c : cases) {
    // The last depth that fits, the first that does not, and the deepest that parses on its own.
    for (std::size_t levels : {c.deepest, c.deepest + 1, std::size_t{127}}) {
      const std::string name = c.place + " " + std::to_string(levels);
      models::FlowRun run = make_run({.resources = R"({"s1":{}})", .step_output = "{}", .attempt_output = "{}"});
      json::Value holder = json::Value::object();
      holder.insert("status", 200);
      holder.insert("body", nested(levels));
      slot(run, c.place) = holder;

      auto text = safe_run(run, {});
      ASSERT_TRUE(text) << name;
      // decode_run is the reader used for stored runs, so its success shows that the text stays
      // within the depth limit.
      auto read = decode_run(*text);
      ASSERT_TRUE(read) << name << ": " << read.error().debug();
      const json::Value& body = *slot(*read, c.place).find("body");
      if (levels <= c.deepest) {
        EXPECT_EQ(body, nested(levels)) << name;
      } else {
        EXPECT_EQ(body, json::Value(json::to_string(nested(levels)))) << name;
      }
      EXPECT_EQ(*slot(*read, c.place).find("status"), json::Value(200)) << name;
    }
  }

  // A place of the run's own, an action's arguments in the definition, is cut at the
  // deepest level the reader takes.
  for (std::size_t levels : {121, 122}) {
    models::FlowRun run = make_run({});
    json::Value arguments = json::Value::object();
    arguments.insert("deep", nested(levels));
    run.definition.steps[0].node.member = models::FlowNode::Action{
        .action = {.capability = models::FlowCapability::Api, .resource_id = "r", .arguments = arguments}};
    auto text = safe_run(run, {});
    ASSERT_TRUE(text) << levels;
    auto read = decode_run(*text);
    ASSERT_TRUE(read) << levels << ": " << read.error().debug();
    const auto& action = std::get<models::FlowNode::Action>(read->definition.steps[0].node.member).action;
    // Here only the part below the limit turns into text, not the whole value. With 122 levels the
    // outer 121 arrays remain and the innermost becomes the string of ["core"].
    EXPECT_EQ(*action.arguments.find("deep"),
              levels == 121 ? nested(121) : nested(121, json::Value(json::to_string(nested(1)))))
        << levels;
  }
}

}  // namespace
