// The flow tools' answers over a real bus on an in-memory database: an API step's arguments
// are shown by the rules a saved request's answer uses, and a definition given back as it was
// shown keeps the stored values.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "harness.hpp"
#include "ostrel/bus/api_commands.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/models/flow.hpp"
#include "ostrel/core/sqlite.hpp"
#include "ostrel/mcp/masking.hpp"
#include "ostrel/mcp/read_model.hpp"
#include "ostrel/storage/local_db.hpp"

namespace ostrel::mcp::testing {
namespace {

class FlowTools : public LocalServerTest {
 protected:
  void SetUp() override {
    LocalServerTest::SetUp();
    if (HasFatalFailure()) return;
    ws = content("ostrel.workspace.current", "{}")["workspaceId"].as_string();
  }
  json::Value call(std::string_view tool, const std::string& args) {
    json::Value params = parse("{\"name\":\"" + std::string(tool) + "\",\"arguments\":" + args + "}");
    auto r = server->call_tool(&params);
    EXPECT_TRUE(r.has_value()) << tool << " " << args;
    return r ? *r : json::Value();
  }
  json::Value content(std::string_view tool, const std::string& args) {
    json::Value r = call(tool, args);
    EXPECT_EQ(r["isError"], json::Value(false)) << json::to_string(r);
    return r["structuredContent"];
  }
  std::string stored_definition(const std::string& id) {
    auto row = adapter->bus().pool().query_one("SELECT definition_json AS v FROM flow_definitions WHERE id = ?1",
                                               {core::sqlite::Param(id)});
    EXPECT_TRUE(row.has_value() && row->has_value());
    if (!row || !*row) return {};
    auto text = (*row)->text("v");
    return text ? *text : std::string();
  }

  std::string ws;
};

TEST_F(FlowTools, ApiStepArgumentsAreShownMaskedAndKeptWhenGivenBack) {
  core::models::ApiRequestInput in;
  in.workspace_id = ws;
  in.name = "target";
  in.method = "GET";
  in.url = "http://127.0.0.1:1/";
  in.body_kind = "json";
  auto request = bus::ApiCommands(adapter->bus()).save_api_request(in);
  ASSERT_TRUE(request.has_value());
  const auto flow_text = [&](std::string_view id, std::int64_t revision, const json::Value& arguments) {
    const std::string action = R"({"capability":"api","resourceId":")" + request->id +
                               R"(","connectionId":null,"arguments":)" + json::to_string(arguments) + "}";
    return R"({"id":")" + std::string(id) + R"(","workspaceId":")" + ws + R"(","name":"f","revision":)" +
           std::to_string(revision) + R"(,"inputs":["key"],"steps":[{"id":"a","name":"a","timeoutMs":1000,)" +
           R"("next":null,"kind":"action","action":)" + action +
           R"(},{"id":"b","name":"b","timeoutMs":1000,"next":null,"kind":"poll","probe":)" + action +
           R"(,"predicate":{"left":1,"op":"eq","right":1},"intervalMs":10,"maxAttempts":1}]})";
  };
  const json::Value plain_rows = parse(R"([{"key":"X-Token","value":"Bearer ${/inputs/key}","enabled":true},
    {"key":"X-Trace","value":"{{trace}}","enabled":true},
    {"key":"Accept","value":"application/json","enabled":true},
    {"key":"X-Api-Key","value":{"$ref":"/inputs/key"},"enabled":true}])");

  // A definition an earlier build stored with its secrets inline (saving one now is refused).
  const std::string url =
      "http://admin:hunter2@127.0.0.1:1/json?x=sk_live_51HxQ2aKf9Zr7Tq3Lm8Np4Vw6&api_key={{key}}&max_tokens=100";
  const std::string body = R"({"user": "bob", "password": "pw-secret-4455", "max_tokens": 100, "t": "{{token}}"})";
  json::Value secret = json::Value::object();
  secret.insert("url", url);
  json::Value headers = parse(R"([{"key":"Authorization","value":"Bearer sk_live_9Vb3Qw7Rt5Yu1Io","enabled":true}])");
  for (const json::Value& row : plain_rows.as_array()) headers.push_back(row);
  secret.insert("headers", headers);
  secret.insert("query", parse(R"([{"key":"api_key","value":"q-secret-998877","enabled":true},
    {"key":"max_tokens","value":"100","enabled":true}])"));
  secret.insert("body", body);
  const auto store_legacy = [&](std::string_view id, const json::Value& arguments) {
    auto legacy = json::read_as<core::models::flow::FlowDefinition>(parse(flow_text(id, 1, arguments)));
    EXPECT_TRUE(legacy.has_value());
    const std::string text = legacy ? legacy->serialize() : std::string();
    EXPECT_TRUE(adapter->bus().pool().execute(
        "INSERT INTO flow_definitions (id, workspace_id, revision, definition_json, updated_at) VALUES (?1, ?2, 1, ?3, "
        "'2026-01-01T00:00:00Z')",
        {core::sqlite::Param(std::string(id)), core::sqlite::Param(ws), core::sqlite::Param(text)}));
    return text;
  };
  const std::string stored = store_legacy("legacy", secret);

  const auto shows_no_secret = [](const json::Value& answer) {
    const std::string text = json::to_string(answer);
    for (std::string_view s : {"hunter2", "sk_live_51HxQ2aKf9Zr7Tq3Lm8Np4Vw6", "sk_live_9Vb3Qw7Rt5Yu1Io",
                               "q-secret-998877", "pw-secret-4455"})
      EXPECT_EQ(text.find(s), std::string::npos) << s << " in " << text;
  };
  json::Value got = content("ostrel.flow.get", R"({"flowId":"legacy"})");
  shows_no_secret(got);
  shows_no_secret(content("ostrel.flow.list", "{}"));
  json::Value steps = got["flow"]["steps"];
  ASSERT_EQ(steps.size(), 2U);
  json::Value shown = steps.as_array()[0]["action"]["arguments"];
  EXPECT_EQ(steps.as_array()[1]["probe"]["arguments"], shown) << "a probe is shown as an action";
  EXPECT_EQ(shown["url"], json::Value(safe_request_url(url)));
  EXPECT_NE(shown["url"].as_string().find("&api_key={{key}}&max_tokens=100"), std::string::npos);
  json::Value shown_headers = parse(R"([{"key":"Authorization","enabled":true}])");
  shown_headers.as_array()[0].insert("value", sanitize::mask_secret("Bearer sk_live_9Vb3Qw7Rt5Yu1Io"));
  for (const json::Value& row : plain_rows.as_array()) shown_headers.push_back(row);
  EXPECT_EQ(shown["headers"], shown_headers);
  EXPECT_EQ(shown["query"].as_array()[0]["value"], json::Value(sanitize::mask_secret("q-secret-998877")));
  EXPECT_EQ(shown["query"].as_array()[1], secret["query"].as_array()[1]);
  EXPECT_EQ(parse(shown["body"].as_string()),
            parse(R"({"user":"bob","password":")" + sanitize::mask_secret("pw-secret-4455") +
                  R"(","max_tokens":100,"t":"{{token}}"})"));

  // Given back as shown, the masks do not replace the secrets: the stored values are put
  // back, which the inline-secret rule then refuses, and the row stays as it was. (A mask in
  // the URL alone would pass that rule.)
  json::Value url_only = json::Value::object();
  url_only.insert("url", "http://127.0.0.1:1/json?x=sk_live_51HxQ2aKf9Zr7Tq3Lm8Np4Vw6&max_tokens=100");
  const std::string stored_url_only = store_legacy("legacy-url", url_only);
  for (auto [id, text] :
       {std::pair{std::string("legacy"), stored}, std::pair{std::string("legacy-url"), stored_url_only}}) {
    json::Value shown_flow = content("ostrel.flow.get", R"({"flowId":")" + id + R"("})")["flow"];
    shows_no_secret(shown_flow);
    json::Value back = call("ostrel.flow.save", R"({"definition":)" + json::to_string(shown_flow) + "}");
    EXPECT_EQ(back["isError"], json::Value(true)) << json::to_string(back);
    EXPECT_EQ(stored_definition(id), text) << id;
  }

  // References and plain values are shown as stored and saved again unchanged.
  json::Value plain = json::Value::object();
  plain.insert("url", "http://127.0.0.1:1/json?api_key=${/inputs/key}&q={{term}}&max_tokens=100");
  plain.insert("headers", plain_rows);
  plain.insert("body", R"({"b": 1, "a": "{{token}}", "max_tokens": 100})");
  json::Value first = content("ostrel.flow.save", R"({"definition":)" + flow_text("", 0, plain) + "}");
  const std::string id = first["flow"]["id"].as_string();
  const std::string kept = stored_definition(id);
  json::Value read = content("ostrel.flow.get", R"({"flowId":")" + id + R"("})");
  EXPECT_EQ(read["flow"]["steps"].as_array()[0]["action"]["arguments"], plain);
  json::Value again = content("ostrel.flow.save", R"({"definition":)" + json::to_string(read["flow"]) + "}");
  EXPECT_EQ(again["flow"]["revision"], json::Value(2));
  EXPECT_EQ(again["flow"]["steps"], read["flow"]["steps"]);
  EXPECT_EQ(parse(stored_definition(id))["steps"], parse(kept)["steps"]);
}

}  // namespace
}  // namespace ostrel::mcp::testing
