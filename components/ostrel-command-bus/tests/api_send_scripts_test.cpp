// The send with scripts against a loopback server: environment commits around the send,
// failures of either script, cancellation by execution id in each phase, and the commit
// rules of the script environment.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "api_script_commands.hpp"
#include "http_support.hpp"
#include "ostrel/bus/api_commands.hpp"
#include "ostrel/bus/api_execution.hpp"
#include "ostrel/bus/workspace_commands.hpp"
#include "support.hpp"

namespace ostrel::bus::testing {
namespace {

using namespace std::chrono_literals;
using Status = ScriptExecutionStatus;

class ScriptSends : public BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    http.server.Get("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      ++received;
      res.set_header("Set-Cookie", "session=c00kie-value");
      res.set_content(R"({"path":")" + req.path + R"(","trace":")" + req.get_header_value("X-Trace") + R"("})",
                      "application/json");
    });
    http.slow_route("/slow", 3s, [this] { ++received; });
    ASSERT_GT(http.start(), 0);

    auto env = bus::WorkspaceCommands(*bus).workspace_environment_create(main_id, "Prod");
    ASSERT_TRUE(env) << env.error().message();
    env_id = env->id;
    ASSERT_TRUE(bus::WorkspaceCommands(*bus).workspace_environment_update(
        main_id, env_id, "Prod", {input("path", "echo"), input("host", "h1"), input("gone", "x")}));
    ASSERT_TRUE(bus::WorkspaceCommands(*bus).workspace_environment_set_active(main_id, env_id));
  }
  void TearDown() override { http.stop(); }

  ApiRequestInput request(const std::string& path, std::string pre = "", std::string post = "") {
    ApiRequestInput in;
    in.workspace_id = main_id;
    in.method = "GET";
    in.url = http.url(path);
    in.body_kind = "none";
    in.pre_request_script = std::move(pre);
    in.post_response_script = std::move(post);
    return in;
  }

  // "key=value" of the stored environment's variables, in order, with "(secret)" marks.
  std::vector<std::string> stored_environment() {
    std::vector<std::string> out;
    auto envs = bus->workspaces().list_environments(main_id);
    EXPECT_TRUE(envs);
    for (const auto& e : *envs) {
      if (e.id != env_id) continue;
      for (const auto& v : e.variables) out.push_back(v.key + "=" + v.value + (v.is_secret ? " (secret)" : ""));
    }
    return out;
  }

  // Runs the send on this thread and cancels the id from another once `ready` turns true.
  RequestExecutionResult send_and_cancel(ApiRequestInput in, const std::function<bool()>& ready) {
    std::thread canceller([&] {
      for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end && !ready();)
        std::this_thread::sleep_for(2ms);
      std::this_thread::sleep_for(50ms);
      EXPECT_TRUE(bus::ApiCommands(bus->clone()).cancel_api_request("run-1"));
    });
    auto r = bus::ApiCommands(*bus).send_api_request_with_scripts_controlled(std::move(in), "run-1");
    canceller.join();
    EXPECT_TRUE(r) << r.error().message();
    EXPECT_EQ(bus->api_executions().running_count(), 0u);
    return r ? std::move(*r) : RequestExecutionResult{};
  }

  std::int64_t history_rows() { return scalar("SELECT COUNT(*) FROM api_history"); }

  LoopbackHttpServer http;
  std::atomic<int> received{0};
  std::string env_id;
};

TEST_F(ScriptSends, WithoutScriptsBothAreSkipped) {
  auto r = bus::ApiCommands(*bus).send_api_request_with_scripts_controlled(request("/{{path}}"), "run-1");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->response);
  EXPECT_EQ(r->response->status, 200);
  EXPECT_EQ(r->pre_request.status, Status::Skipped);
  EXPECT_EQ(r->post_response.status, Status::Skipped);
  EXPECT_FALSE(r->http_error);
  EXPECT_EQ(text("SELECT details_json FROM activity_events WHERE action = 'api.send_request'"),
            R"({"method":"GET","postScriptStatus":"skipped","preScriptStatus":"skipped","status":200})");
}

TEST_F(ScriptSends, PreRequestChangesAreCommittedBeforeTheSendAndSeenAfterIt) {
  const std::string pre = "pm.environment.set('region', 'eu');\n"
                          "pm.environment.set('api_key', 'k-1');\n"
                          "pm.environment.unset('gone');\n"
                          "pm.request.headers.upsert({key: 'X-Trace', value: pm.environment.get('host')});\n"
                          "pm.request.method = 'get';\n"
                          "pm.variables.set('temp', 'from-pre');\n";
  const std::string post =
      "pm.test('region committed', () => pm.expect(pm.environment.get('region')).to.equal('eu'));\n"
      "pm.test('resolved url', () => pm.expect(pm.request.url.endsWith('/echo')).to.be.ok);\n"
      "pm.test('temp', () => pm.expect(pm.variables.get('temp')).to.equal('from-pre'));\n"
      "console.log(pm.response.headers.get('set-cookie'));\n"
      "pm.environment.set('trace', pm.response.json().trace);\n";
  auto in = request("/{{path}}", pre, post);
  in.method = "POST";
  auto r = bus::ApiCommands(*bus).send_api_request_with_scripts_controlled(in, "run-1");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->response) << r->http_error.value_or("");
  EXPECT_EQ(received.load(), 1);
  EXPECT_EQ(r->pre_request.status, Status::Success);
  ASSERT_EQ(r->post_response.status, Status::Success);
  ASSERT_EQ(r->post_response.tests.size(), 3u);
  for (const auto& t : r->post_response.tests) EXPECT_TRUE(t.passed) << t.name << ": " << t.error_message.value_or("");
  ASSERT_EQ(r->post_response.console.size(), 1u);
  EXPECT_EQ(r->post_response.console[0].message, "[REDACTED]");
  EXPECT_EQ(stored_environment(),
            (std::vector<std::string>{"path=echo", "host=h1", "region=eu", "api_key=k-1 (secret)", "trace=h1"}));
  EXPECT_EQ(activity_count("workspace.environment_variables.replace"), 2);
  EXPECT_EQ(text("SELECT details_json FROM activity_events WHERE action = 'api.send_request'"),
            R"({"method":"POST","postScriptStatus":"success","preScriptStatus":"success","status":200})");
}

TEST_F(ScriptSends, ScriptFailures) {
  // A failing pre-request script sends nothing and records nothing.
  auto pre_failed = bus::ApiCommands(*bus).send_api_request_with_scripts_controlled(
      request("/echo", "pm.environment.set('region', 'eu'); throw new Error('stop');"), "run-1");
  ASSERT_TRUE(pre_failed) << pre_failed.error().message();
  EXPECT_EQ(pre_failed->pre_request.status, Status::Failed);
  EXPECT_EQ(pre_failed->post_response.status, Status::Skipped);
  EXPECT_FALSE(pre_failed->response);
  EXPECT_FALSE(pre_failed->http_error);
  EXPECT_EQ(received.load(), 0);
  EXPECT_EQ(history_rows(), 0);
  EXPECT_EQ(activity_count("api.send_request"), 0);
  EXPECT_EQ(stored_environment(), (std::vector<std::string>{"path=echo", "host=h1", "gone=x"}));

  // A failing post-response script keeps the response and commits nothing.
  auto post_failed = bus::ApiCommands(*bus).send_api_request_with_scripts_controlled(
      request("/echo", "", "pm.environment.set('region', 'eu'); throw new Error('late');"), "run-1");
  ASSERT_TRUE(post_failed) << post_failed.error().message();
  ASSERT_TRUE(post_failed->response);
  EXPECT_EQ(post_failed->post_response.status, Status::Failed);
  EXPECT_EQ(stored_environment(), (std::vector<std::string>{"path=echo", "host=h1", "gone=x"}));
  EXPECT_EQ(text("SELECT details_json FROM activity_events WHERE action = 'api.send_request'"),
            R"({"method":"GET","postScriptStatus":"failed","preScriptStatus":"skipped","status":200})");

  // A multipart body changed by the pre-request script is refused before the send.
  auto multipart = request("/echo", "pm.request.body = {raw: '[]'};");
  multipart.body_kind = "multipart-form-data";
  multipart.body = "[ ]";
  auto refused = bus::ApiCommands(*bus).send_api_request_with_scripts_controlled(multipart, "run-1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Multipart body mutation from pre-request scripts is not supported yet.");
  EXPECT_EQ(received.load(), 1);
}

TEST_F(ScriptSends, RefusalsComeInTheSameOrderWithAndWithoutAPreRequestScript) {
  struct Case {
    const char* name;
    std::function<void(ApiRequestInput&)> change;
    std::optional<std::string> environment_id;
    std::string error;
  };
  const Case cases[] = {
      {"unknown workspace and an unsupported schema version",
       [](ApiRequestInput& in) {
         in.workspace_id = "missing";
         in.script_schema_version = 9;
       },
       std::nullopt, "unsupported API request script schema version: 9"},
      {"unknown workspace", [](ApiRequestInput& in) { in.workspace_id = "missing"; }, std::nullopt, "workspace"},
      {"blank environment id for an unknown workspace", [](ApiRequestInput& in) { in.workspace_id = "missing"; },
       std::string("  "), "environment id cannot be empty"},
      {"unknown environment", [](ApiRequestInput&) {}, std::string("nope"), "workspace environment"},
      {"unresolved variable", [](ApiRequestInput& in) { in.url += "?q={{nope}}"; }, std::nullopt,
       "unresolved variable: nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* pre : {"", "pm.variables.set('x', '1');"}) {
      SCOPED_TRACE(*pre == '\0' ? "without a pre-request script" : "with a pre-request script");
      auto in = request("/echo", pre);
      c.change(in);
      std::optional<std::string_view> environment_id;
      if (c.environment_id) environment_id = *c.environment_id;
      auto r =
          bus::ApiCommands(*bus).send_api_request_with_scripts_controlled_in_environment(in, "run-1", environment_id);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  // A stored preference that does not read is refused before anything else.
  exec("INSERT INTO app_settings (key, value, updated_at) VALUES ('api_request_timeout_ms', 'x', '')");
  for (const char* pre : {"", "pm.variables.set('x', '1');"}) {
    auto in = request("/echo", pre);
    in.workspace_id = "missing";
    in.script_schema_version = 9;
    auto r = bus::ApiCommands(*bus).send_api_request_with_scripts_controlled(in, "run-1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "API request timeout preference is invalid");
  }
  EXPECT_EQ(received.load(), 0);
  EXPECT_EQ(history_rows(), 0);
}

TEST_F(ScriptSends, ResolvedSecretsNeverReachTheScriptsReport) {
  auto secret = input("wsecret", "w0rk-s3cret");
  secret.is_secret = true;
  ASSERT_TRUE(bus::WorkspaceCommands(*bus).workspace_variable_create(main_id, secret));
  const std::string post = "console.log(pm.request.url);\n"
                           "pm.test('url', () => pm.expect(pm.request.url).to.equal('nothing'));\n"
                           "throw new Error('at ' + pm.request.url);\n";
  auto r = bus::ApiCommands(*bus).send_api_request_with_scripts_controlled(request("/echo?k={{wsecret}}", "", post),
                                                                           "run-1");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->response) << r->http_error.value_or("");
  EXPECT_EQ(r->post_response.status, Status::Failed);
  std::string reported = core::json::to_string(core::models::to_json(r->post_response));
  EXPECT_NE(reported.find("/echo?k="), std::string::npos) << reported;
  EXPECT_EQ(reported.find("w0rk-s3cret"), std::string::npos) << reported;
}

TEST_F(ScriptSends, CancelledDuringThePreRequestScript) {
  auto r = send_and_cancel(request("/echo", "pm.environment.set('region', 'eu'); for (;;) {}"),
                           [&] { return bus->api_executions().running_count() == 1; });
  EXPECT_EQ(r.http_error, "API request cancelled: cancelled by user");
  EXPECT_EQ(r.http_error_code, "API_CANCELLED");
  EXPECT_EQ(r.pre_request.status, Status::Skipped);
  EXPECT_EQ(r.post_response.status, Status::Skipped);
  EXPECT_FALSE(r.response);
  EXPECT_EQ(received.load(), 0);
  EXPECT_EQ(activity_count("workspace.environment_variables.replace"), 0);
  EXPECT_EQ(activity_count("api.send_request"), 0);
}

TEST_F(ScriptSends, CancelledDuringTheSend) {
  std::thread second;
  auto r = send_and_cancel(request("/slow", "pm.environment.set('region', 'eu');"), [&] {
    if (received.load() == 0) return false;
    // The id is taken while the first run goes on.
    auto again = bus::ApiCommands(*bus).send_api_request_with_scripts_controlled(request("/echo"), "run-1");
    if (again) {
      ADD_FAILURE() << "a second run took the active id";
    } else {
      EXPECT_EQ(again.error().text(), "API execution id is already active");
    }
    return true;
  });
  EXPECT_EQ(r.http_error, "API request cancelled: cancelled by user");
  EXPECT_EQ(r.http_error_code, "API_CANCELLED");
  EXPECT_FALSE(r.response);
  EXPECT_EQ(r.pre_request.status, Status::Success);
  EXPECT_EQ(r.post_response.status, Status::Skipped);
  // The pre-request commit came before the cancellation point and stays.
  EXPECT_EQ(stored_environment(), (std::vector<std::string>{"path=echo", "host=h1", "gone=x", "region=eu"}));
  EXPECT_EQ(activity_count("api.send_request"), 0);

  // The id is free again.
  auto next = bus::ApiCommands(*bus).send_api_request_with_scripts_controlled(request("/echo"), "run-1");
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_TRUE(next->response);
}

TEST_F(ScriptSends, CancelledDuringThePostResponseScript) {
  // The history row is written once the response is in, just before the script starts: the
  // server having answered is not enough, as a cancel while the response is still being read
  // cancels the send.
  auto r = send_and_cancel(request("/echo", "", "pm.environment.set('region', 'eu'); for (;;) {}"),
                           [&] { return history_rows() == 1; });
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->status, 200);
  EXPECT_EQ(r.http_error, "API request cancelled: cancelled by user");
  EXPECT_EQ(r.http_error_code, "API_CANCELLED");
  EXPECT_EQ(r.post_response.status, Status::Skipped);
  EXPECT_EQ(stored_environment(), (std::vector<std::string>{"path=echo", "host=h1", "gone=x"}));
  EXPECT_EQ(activity_count("api.send_request"), 0);
  EXPECT_EQ(history_rows(), 1);
}

TEST_F(ScriptSends, CommitKeepsValuesStoredSinceAndMarksNewSensitiveKeys) {
  auto seen = bus::ApiCommands(*bus).script_environment(main_id, env_id);
  ASSERT_TRUE(seen && *seen) << (seen ? "" : seen.error().message());
  // Another command changes "host" after the script saw it.
  auto host = std::ranges::find_if((*seen)->variables, [](const auto& v) { return v.key == "host"; });
  ASSERT_TRUE(bus::WorkspaceCommands(*bus).workspace_environment_variable_update(main_id, env_id, host->id,
                                                                                 input("host", "h2", host->id)));

  std::vector<core::models::ScriptVariable> script_env = {
      {"host", "h1", true}, {"path", "changed", false}, {"region", "eu", true}, {"access_token", "s", true}};
  auto committed = bus::ApiCommands(*bus).commit_script_environment(main_id, *seen, script_env);
  ASSERT_TRUE(committed) << committed.error().message();
  EXPECT_EQ(stored_environment(),
            (std::vector<std::string>{"host=h2", "path=changed", "region=eu", "access_token=s (secret)"}));
  EXPECT_EQ(text("SELECT details_json FROM activity_events WHERE action = 'workspace.environment_variables.replace'"),
            R"({"variableCount":4})");

  auto none = bus::ApiCommands(*bus).commit_script_environment(main_id, std::nullopt, script_env);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no active workspace environment is selected");
  auto missing = bus::ApiCommands(*bus).script_environment(main_id, std::string_view("no-such-environment"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "workspace environment");
}

TEST(ScriptSendHelpers, ScriptInputGathersRedactions) {
  ApiRequestInput in;
  in.method = "GET";
  in.url = "u";
  in.headers = {{"Authorization", "Bearer abc", false}, {"SET-COOKIE", "c=1", true}, {"Accept", "*/*", true}};
  in.body = "b";
  core::models::WorkspaceEnvironment env;
  auto variable = [](std::string key, std::string value, bool secret = false, bool enabled = true) {
    core::models::WorkspaceEnvironmentVariable v;
    v.key = std::move(key);
    v.value = std::move(value);
    v.is_secret = secret;
    v.is_enabled = enabled;
    return v;
  };
  env.variables = {variable("plain", "p", true), variable("password", "pw"), variable("host", "h"),
                   variable("token", ""), variable("password2", "pw", false, false)};
  auto response = http::script_runtime::ScriptResponseContext::create(200, "OK", 1, {{"x-api-key", "r", true}}, "");
  auto out = api_script_commands::script_input(http::script_runtime::ScriptPhase::PostResponse, in, env,
                                               {{"api_key", "t", true}, {"other", "o", true}}, response, {});
  EXPECT_TRUE(out.has_environment);
  EXPECT_EQ(out.environment.size(), 5u);
  EXPECT_FALSE(out.environment[4].enabled);
  EXPECT_EQ(out.request.body_raw, "b");
  EXPECT_EQ(out.request.headers.size(), 3u);
  EXPECT_EQ(out.redactions, (std::vector<std::string>{"p", "pw", "t", "Bearer abc", "c=1", "r"}));

  auto without = api_script_commands::script_input(http::script_runtime::ScriptPhase::PreRequest, in, std::nullopt, {},
                                                   std::nullopt, {});
  EXPECT_FALSE(without.has_environment);
  EXPECT_TRUE(without.environment.empty());

  // The request's own secrets and the resolved secret values come last.
  in.auth_json = R"({"type":"basic","username":"me","password":"bpw"})";
  in.url = "https://u:upw@h.example/?token=qv";
  auto resolved = api_script_commands::script_input(http::script_runtime::ScriptPhase::PostResponse, in, std::nullopt,
                                                    {}, std::nullopt, {"resolved", "bpw"});
  EXPECT_EQ(resolved.redactions, (std::vector<std::string>{"Bearer abc", "c=1", "bpw", "upw", "qv", "resolved"}));
}

}  // namespace
}  // namespace ostrel::bus::testing
