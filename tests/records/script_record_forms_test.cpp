// The JSON forms of the script runner's records (what the host hands the sandbox and what it
// reads back from it), rich and sparse, with their readers' answers, compared with a golden file.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "golden.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/models/record_io.hpp"
#include "ostrel/http/script_runtime.hpp"

namespace ostrel::records_golden {
namespace {

namespace sr = http::script_runtime;
using core::models::KeyValue;
using core::models::ScriptVariable;

std::string read_request(std::string_view text) {
  auto r = json::read_as<sr::ScriptRequestContext>(parsed(text));
  if (!r) return "error: " + r.error().message;
  return json::to_string(sr::to_json(*r));
}

// The output as the host reads it, each part in its own written form.
std::string read_output(std::string_view text) {
  auto r = sr::read_raw_script_output(text);
  if (!r) return "error: " + r.error().message();
  using core::models::to_json_array;
  return json::to_string(sr::to_json(r->request)) + "\n" + json::to_string(to_json_array(r->environment)) + "\n" +
         json::to_string(to_json_array(r->variables)) + "\n" + (r->environment_changed ? "changed" : "unchanged") +
         "\n" + json::to_string(to_json_array(r->console)) + "\n" + json::to_string(to_json_array(r->tests));
}

TEST(ScriptRecordForms, SandboxRecords) {
  GoldenText g;

  sr::ScriptRequestContext rich_request{"POST",
                                        "https://api.example.test/orders?dry=1",
                                        {KeyValue{"Accept", "application/json", true}, KeyValue{"X-Off", "1", false}},
                                        std::string(R"({"a":1})")};
  sr::ScriptRequestContext bare_request{"GET", "u", {}, std::nullopt};
  g.add_json("ScriptRequestContext rich", sr::to_json(rich_request));
  g.add_json("ScriptRequestContext bare", sr::to_json(bare_request));
  const std::string rich_request_text = json::to_string(sr::to_json(rich_request));
  g.add("ScriptRequestContext read rich", read_request(rich_request_text));
  g.add("ScriptRequestContext read without bodyRaw", read_request(R"({"method":"GET","url":"u","headers":[]})"));
  g.add("ScriptRequestContext read array", read_request(values_as_array(sr::to_json(rich_request))));
  add_key_probes(g, "ScriptRequestContext", rich_request_text, sr::to_json(rich_request), read_request);

  const auto response =
      sr::ScriptResponseContext::create(201, "Created", 12, {KeyValue{"content-type", "text/plain", true}}, "made");
  const auto withheld = sr::ScriptResponseContext::create(200, "OK", 3, {}, std::string(1048577, 'x'));
  const auto empty = sr::ScriptResponseContext::create(204, "", 0, {}, "");
  g.add_json("ScriptResponseContext rich", sr::to_json(response));
  g.add_json("ScriptResponseContext withheld body", sr::to_json(withheld));
  g.add_json("ScriptResponseContext empty", sr::to_json(empty));

  sr::ScriptRunInput pre;
  pre.request = bare_request;
  g.add_json("ScriptRunInput pre-request bare", sr::to_json(pre));
  sr::ScriptRunInput post;
  post.phase = sr::ScriptPhase::PostResponse;
  post.request = rich_request;
  post.response = response;
  post.environment = {ScriptVariable{"host", "api.example.test", true}, ScriptVariable{"off", "", false}};
  post.variables = {ScriptVariable{"token", "s3cret", true}};
  post.has_environment = true;
  post.redactions = {"s3cret", ""};
  g.add_json("ScriptRunInput post-response rich", sr::to_json(post));

  const std::string output =
      R"({"request":{"method":"PUT","url":"https://x.test/a","headers":[{"key":"A","value":"1","enabled":true}],)"
      R"("bodyRaw":"b"},"environment":[{"key":"k","value":"v","enabled":true}],)"
      R"("variables":[{"key":"t","value":"","enabled":false}],"environmentChanged":true,)"
      R"("console":[{"level":"warn","message":"m","sequence":0},{"level":"log","message":"n","sequence":1}],)"
      R"("tests":[{"name":"t","passed":false,"errorMessage":"no","durationMs":3},)"
      R"({"name":"u","passed":true,"errorMessage":null,"durationMs":0}]})";
  g.add("RawScriptOutput read rich", read_output(output));
  g.add("RawScriptOutput read bare",
        read_output(R"({"request":{"method":"GET","url":"u","headers":[]},"environment":[],"variables":[],)"
                    R"("environmentChanged":false,"console":[],"tests":[]})"));
  g.add("RawScriptOutput read array", read_output(values_as_array(parsed(output))));
  g.add("RawScriptOutput read not JSON", read_output("{"));
  add_key_probes(g, "RawScriptOutput", output, parsed(output), read_output);

  expect_golden("script_forms.txt", g.text());
}

}  // namespace
}  // namespace ostrel::records_golden
