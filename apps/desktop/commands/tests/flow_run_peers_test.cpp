// A flow run through the dispatcher across the real peers: an SQL step on the loopback
// PostgreSQL server, an SSH task on the loopback sshd fed by the SQL step's row, and a request
// to an HTTP server of the test carrying the run's inputs, a secret one among them. Then a run
// cancelled while its SSH step sleeps on the server, and the run list of both flows.
#include <mutex>
#include <vector>

#include "scripted_http_server.hpp"
#include "ssh_fixture.hpp"

namespace ostrel::desktop::testing {
namespace {

using core::json::Value;
using namespace std::chrono_literals;

constexpr std::string_view kPin = "pin-canary-8842";

struct Received {
  std::string who;
  std::string pin;
};

class FlowRunPeersTest : public SshCommandsTest {
 protected:
  void SetUp() override {
    for (const char* name : {"OSTREL_TEST_PG_HOST", "OSTREL_TEST_PG_PLAIN_PORT", "OSTREL_TEST_PG_USER",
                             "OSTREL_TEST_PG_PASSWORD", "OSTREL_TEST_PG_DB"}) {
      if (!env(name)) {
        if (env("CI") == std::optional<std::string>("true")) FAIL() << name << " is not set";
        GTEST_SKIP() << "needs the PostgreSQL server of scripts/with-services.sh";
      }
    }
    SshCommandsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    peer.script({{200, R"({"items":3})"}});
    peer.before_answer = [this](const httplib::Request& req) {
      std::lock_guard lock(mutex);
      received.push_back({req.get_header_value("X-Flow-Who"), req.get_header_value("X-Flow-Pin")});
    };
  }

  std::string save_request() {
    auto saved = call_with("api_request_save", object({{"input", object({{"workspaceId", ws},
                                                                         {"name", "Check items"},
                                                                         {"method", "GET"},
                                                                         {"url", peer.base() + "/items"},
                                                                         {"headers", Value::array()},
                                                                         {"query", Value::array()},
                                                                         {"bodyKind", "none"}})}}));
    EXPECT_TRUE(saved.ok) << saved.text();
    return saved["id"].as_string();
  }
  std::string save_database() {
    auto saved = call_with("database_connection_save",
                           object({{"input", object({{"workspaceId", ws},
                                                     {"name", "Local Postgres"},
                                                     {"driver", "postgres"},
                                                     {"host", *env("OSTREL_TEST_PG_HOST")},
                                                     {"port", std::stoi(*env("OSTREL_TEST_PG_PLAIN_PORT"))},
                                                     {"database", *env("OSTREL_TEST_PG_DB")},
                                                     {"username", *env("OSTREL_TEST_PG_USER")},
                                                     {"sslMode", "disable"},
                                                     {"readOnly", false}})},
                                   {"secret", *env("OSTREL_TEST_PG_PASSWORD")}}));
    EXPECT_TRUE(saved.ok) << saved.text();
    return saved["id"].as_string();
  }
  std::string save_task(const std::string& name, const std::string& command) {
    Value steps = Value::array();
    steps.push_back(object({{"name", ""},
                            {"stepType", "command"},
                            {"position", 0},
                            {"enabled", true},
                            {"configJson", object({{"command", command}})}}));
    auto saved = call_with("ssh_task_save",
                           object({{"input", object({{"workspaceId", ws}, {"name", name}, {"steps", steps}})}}));
    EXPECT_TRUE(saved.ok) << saved.text();
    return at(saved["task"], "id").as_string();
  }
  static Value action_step(const std::string& id, const std::string& capability, const std::string& resource,
                           const Value& connection, Value arguments) {
    return object({{"id", id},
                   {"name", id},
                   {"timeoutMs", 60000},
                   {"next", nullptr},
                   {"kind", "action"},
                   {"action", object({{"capability", capability},
                                      {"resourceId", resource},
                                      {"connectionId", connection},
                                      {"arguments", std::move(arguments)}})}});
  }
  Answer save_flow(const std::string& name, Value inputs, Value steps) {
    return call_with("flow_save", object({{"input", object({{"id", ""},
                                                            {"workspaceId", ws},
                                                            {"name", name},
                                                            {"revision", 0},
                                                            {"inputs", std::move(inputs)},
                                                            {"steps", std::move(steps)}})}}));
  }
  Answer start(const std::string& flow_id, Value inputs) {
    return call_with("flow_run", object({{"input", object({{"workspaceId", ws},
                                                           {"flowId", flow_id},
                                                           {"inputs", std::move(inputs)},
                                                           {"initiator", "human"},
                                                           {"confirmEffects", true}})},
                                         {"expectedRevision", 1}}));
  }
  Answer run_get(const std::string& run_id) {
    return call_with("flow_run_get", object({{"workspaceId", ws}, {"runId", run_id}}));
  }
  // The run once it has left "running".
  Answer finished(const std::string& run_id) {
    Answer got;
    wait_until(
        [&] {
          got = run_get(run_id);
          return !got.ok || got["status"].as_string() != "running";
        },
        90s);
    return got;
  }
  static std::vector<std::string> step_states(const Answer& run) {
    std::vector<std::string> out;
    for (const auto& s : run["steps"].as_array()) out.push_back(at(s, "status").as_string());
    return out;
  }

  ostrel::testing::ScriptedServer peer;
  std::mutex mutex;
  std::vector<Received> received;
};

TEST_F(FlowRunPeersTest, RunsAcrossHttpPostgresAndSsh) {
  connection_id = save_connection();
  const std::string request = save_request();
  const std::string database = save_database();
  const std::string greet = save_task("Greet", "echo flow-greets-{{who}}");
  const std::string sleeper = save_task("Sleeper", "echo napping; sleep 30");

  Value inputs = Value::array();
  inputs.push_back(object({{"name", "who"}, {"type", "string"}, {"required", true}}));
  inputs.push_back(object({{"name", "pin"}, {"type", "string"}, {"secret", true}}));
  Value headers = Value::array();
  headers.push_back(object({{"key", "X-Flow-Who"}, {"value", "${/steps/query/rows/0/0}"}, {"enabled", true}}));
  headers.push_back(object({{"key", "X-Flow-Pin"}, {"value", "${/inputs/pin}"}, {"enabled", true}}));
  Value steps = Value::array();
  steps.push_back(action_step("query", "database", database, nullptr,
                              object({{"sql", "SELECT upper('${/inputs/who}') AS who, 2 AS n"}})));
  steps.push_back(action_step("greet", "ssh", greet, Value(connection_id),
                              object({{"inputs", object({{"who", "${/steps/query/rows/0/0}"}})}})));
  steps.push_back(action_step("items", "api", request, nullptr, object({{"headersPatch", headers}})));
  auto flow = save_flow("Deploy check", inputs, steps);
  ASSERT_TRUE(flow.ok) << flow.text();
  const std::string flow_id = flow["id"].as_string();

  // A required input left out ends the run before any step reaches a peer.
  auto missing = start(flow_id, object({{"pin", std::string(kPin)}}));
  ASSERT_TRUE(missing.ok) << missing.text();
  EXPECT_EQ(missing["status"].as_string(), "validationFailed");
  EXPECT_EQ(missing["error"].as_string(), "FLOW_REQUIRED_INPUT_MISSING");
  EXPECT_EQ(step_states(missing), (std::vector<std::string>{"skipped", "skipped", "skipped"}));
  EXPECT_EQ(missing.text().find(kPin), std::string::npos);

  auto started = start(flow_id, object({{"who", "blue"}, {"pin", std::string(kPin)}}));
  ASSERT_TRUE(started.ok) << started.text();
  const std::string run_id = started["id"].as_string();
  auto done = finished(run_id);
  ASSERT_TRUE(done.ok) << done.text();
  EXPECT_EQ(done["status"].as_string(), "succeeded") << done.text();
  EXPECT_EQ(step_states(done), (std::vector<std::string>{"succeeded", "succeeded", "succeeded"})) << done.text();

  // The SQL row fed the SSH task and the request; the secret input reached the server only.
  const std::string shown = done.text();
  EXPECT_NE(shown.find("flow-greets-BLUE"), std::string::npos) << shown;
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(received.size(), 1U);
    EXPECT_EQ(received[0].who, "BLUE");
    EXPECT_EQ(received[0].pin, kPin);
  }
  EXPECT_EQ(shown.find(kPin), std::string::npos) << shown;
  const std::string stored = text("SELECT run_json FROM flow_runs WHERE id = '" + run_id + "'");
  EXPECT_EQ(stored.find(kPin), std::string::npos);
  EXPECT_NE(stored.find("<redacted>"), std::string::npos);
  EXPECT_EQ(scalar("SELECT count(*) FROM ssh_task_run WHERE task_id = '" + greet + "' AND status = 'success'"), 1);

  // A run whose SSH step sleeps on the server is cancelled there, and its task run ends.
  Value nap = Value::array();
  nap.push_back(action_step("nap", "ssh", sleeper, Value(connection_id), object({{"inputs", Value::object()}})));
  auto slow = save_flow("Slow task", Value::array(), nap);
  ASSERT_TRUE(slow.ok) << slow.text();
  auto long_run = start(slow["id"].as_string(), Value::object());
  ASSERT_TRUE(long_run.ok) << long_run.text();
  const std::string long_id = long_run["id"].as_string();
  ASSERT_TRUE(wait_until([&] {
    return scalar("SELECT count(*) FROM ssh_task_run WHERE task_id = '" + sleeper + "' AND status = 'running'") == 1;
  })) << run_get(long_id).text();
  auto asked = call_with("flow_run_cancel", object({{"workspaceId", ws}, {"runId", long_id}}));
  ASSERT_TRUE(asked.ok) << asked.text();
  auto cancelled = finished(long_id);
  EXPECT_EQ(cancelled["status"].as_string(), "cancelled") << cancelled.text();
  EXPECT_EQ(step_states(cancelled), std::vector<std::string>{"cancelled"}) << cancelled.text();
  EXPECT_TRUE(wait_until([&] {
    return scalar("SELECT count(*) FROM ssh_task_run WHERE task_id = '" + sleeper + "' AND status = 'running'") == 0;
  }));

  // Each flow lists its own runs, the latest first.
  struct Listed {
    std::string flow;
    std::vector<std::string> statuses;
  };
  for (const auto& [id, statuses] :
       {Listed{flow_id, {"succeeded", "validationFailed"}}, Listed{slow["id"].as_string(), {"cancelled"}}}) {
    auto runs = call_with("flow_runs_list", object({{"workspaceId", ws}, {"flowId", id}}));
    ASSERT_TRUE(runs.ok) << runs.text();
    std::vector<std::string> got;
    for (const auto& r : runs.value.as_array()) got.push_back(at(r, "status").as_string());
    EXPECT_EQ(got, statuses) << runs.text();
  }
}

}  // namespace
}  // namespace ostrel::desktop::testing
