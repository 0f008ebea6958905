// Saved flows run through the bus on real peers: an API step, a SQL step, a poll, a
// condition and an SSH task step; the stored run keeps no secret; a cancelled run stops
// its running query and its running task.
#include <chrono>
#include <thread>

#include "flow_support.hpp"
#include "ostrel/bus/database_commands.hpp"
#include "ostrel/bus/flow_commands.hpp"
#include "ostrel/core/models/database.hpp"
#include "ostrel/flow/flow_service.hpp"

namespace ostrel::bus::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kInputCanary = "input-canary-4242";

class FlowEndToEndTest : public FlowExecutorTest {
 protected:
  // Saves a definition given as JSON text (without id, workspace and revision).
  FlowDefinition save_flow(const std::string& inputs, const std::string& steps) {
    auto definition = FlowDefinition::from_value(parse(R"({"id":"","workspaceId":")" + main_id +
                                                       R"(","name":"Deploy","revision":0,"inputs":)" + inputs +
                                                       R"(,"steps":)" + steps + "}"));
    if (!definition) throw std::runtime_error(definition.error().message());
    auto saved = bus::FlowCommands(*bus).save_flow(*definition);
    if (!saved) throw std::runtime_error("save_flow: " + saved.error().message());
    return *saved;
  }

  FlowRun start(const FlowDefinition& flow, Value inputs) {
    FlowRunInput in;
    in.workspace_id = main_id;
    in.flow_id = flow.id;
    in.inputs = std::move(inputs);
    in.confirm_effects = true;
    auto started = bus::FlowCommands(*bus).run_flow_at_revision(in, flow.revision);
    if (!started) throw std::runtime_error("run_flow_at_revision: " + started.error().message());
    return *started;
  }

  // The run once it is no longer running (or as it stands after 60 s).
  FlowRun finished(const std::string& run_id) {
    for (int i = 0; i < 1200; ++i) {
      auto run = bus::FlowCommands(*bus).get_flow_run(main_id, run_id);
      if (!run) throw std::runtime_error("get_flow_run: " + run.error().message());
      if (run->status != FlowRunStatus::Running) return *run;
      std::this_thread::sleep_for(50ms);
    }
    return *bus::FlowCommands(*bus).get_flow_run(main_id, run_id);
  }

  std::string stored_run_json(const std::string& run_id) {
    return text("SELECT run_json FROM flow_runs WHERE id = ?1", {Param(run_id)}).value_or("");
  }

  static std::string action_step(const std::string& id, const std::string& capability, const std::string& resource,
                                 const std::string& connection, const std::string& arguments) {
    return R"({"id":")" + id + R"(","name":")" + id + R"(","timeoutMs":30000,"next":null,"kind":"action",)" +
           R"("action":{"capability":")" + capability + R"(","resourceId":")" + resource + R"(","connectionId":)" +
           (connection.empty() ? "null" : "\"" + connection + "\"") + R"(,"arguments":)" + arguments + "}}";
  }
};

TEST_F(FlowEndToEndTest, ApiSqlPollConditionAndSshStepsRunAndTheStoredRunHoldsNoSecret) {
  OSTREL_BUS_REQUIRE_SERVER(pg, "PG");
  OSTREL_REQUIRE_SSH_SERVER();
  add_secret_variable("apiToken", std::string(kCanary));
  const std::string fetch = saved_request("GET", "/items", R"({"type":"bearer","token":"{{apiToken}}"})");
  const std::string poll = saved_request("GET", "/poll");
  const std::string database = save(server_input(main_id, "postgres", pg), pg.password);
  const std::string conn = server_connection();
  const std::string task = ssh_task("echo deploy {{target}} {{password}}");

  const std::string steps =
      "[" +
      action_step("fetch", "api", fetch, "",
                  R"({"headersPatch":[{"key":"X-Flow","value":"${/inputs/mode}","enabled":true}]})") +
      "," + action_step("query", "database", database, "", R"({"sql":"SELECT '${/inputs/pin}' AS echo, 2 AS n"})") +
      "," +
      R"({"id":"ready","name":"ready","timeoutMs":30000,"next":null,"kind":"poll",
          "probe":{"capability":"api","resourceId":")" +
      poll + R"(","connectionId":null,"arguments":{}},
          "predicate":{"left":{"$ref":"/probe/body/count"},"op":"ge","right":2},"intervalMs":50,"maxAttempts":10},
        {"id":"check","name":"check","timeoutMs":1000,"next":null,"kind":"condition",
          "predicate":{"left":{"$ref":"/steps/query/rows/0/1"},"op":"eq","right":"2"},"ifTrue":"deploy","ifFalse":"$end"},
        {"id":"never","name":"never","timeoutMs":1000,"next":null,"kind":"wait","durationMs":1},)" +
      action_step("deploy", "ssh", task, conn,
                  R"({"inputs":{"target":"${/inputs/mode}","password":{"$ref":"/inputs/pin"}}})") +
      "]";
  const FlowDefinition flow = save_flow(
      R"([{"name":"mode","type":"string","required":true},{"name":"pin","type":"string","required":true,"secret":true}])",
      steps);
  Value inputs = Value::object();
  inputs.insert("mode", Value("blue"));
  inputs.insert("pin", Value(std::string(kInputCanary)));
  const FlowRun started = start(flow, std::move(inputs));
  EXPECT_EQ(started.status, FlowRunStatus::Running);

  const FlowRun run = finished(started.id);
  ASSERT_EQ(run.status, FlowRunStatus::Succeeded) << core::json::to_string(core::models::flow::to_json(run));
  const std::vector<FlowStepRunStatus> expected = {FlowStepRunStatus::Succeeded, FlowStepRunStatus::Succeeded,
                                                   FlowStepRunStatus::Succeeded, FlowStepRunStatus::Succeeded,
                                                   FlowStepRunStatus::Skipped,   FlowStepRunStatus::Succeeded};
  ASSERT_EQ(run.steps.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(run.steps[i].status, expected[i]) << run.steps[i].step_id;
  EXPECT_EQ(run.steps[2].attempts.size(), 2u);
  EXPECT_EQ(run.steps[0].output->find("body")->find("flow")->as_string(), "blue");
  EXPECT_NE(run.steps[5].output->find("log")->as_string().find("deploy blue"), std::string::npos);

  const std::string stored = stored_run_json(run.id);
  ASSERT_FALSE(stored.empty());
  for (const std::string& secret : {std::string(kCanary), std::string(kInputCanary), pg.password}) {
    EXPECT_EQ(stored.find(secret), std::string::npos) << "a secret is stored in the run: " << stored;
  }
  EXPECT_NE(stored.find("<redacted>"), std::string::npos);
}

TEST_F(FlowEndToEndTest, CancellingARunStopsItsRunningQuery) {
  OSTREL_BUS_REQUIRE_SERVER(pg, "PG");
  const std::string database = save(server_input(main_id, "postgres", pg), pg.password);
  const FlowDefinition flow = save_flow(
      "[]",
      "[" +
          action_step("sleep", "database", database, "", R"({"sql":"SELECT pg_sleep(30) AS flow_end_to_end_cancel"})") +
          "]");
  auto active = [&] {
    auto seen = bus::DatabaseCommands(*bus).execute_database_query(query(
        database, "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE 'SELECT pg_sleep(30) AS "
                  "flow_end_to_end_cancel%'"));
    return seen ? seen->rows.at(0).at(0).value_or("?") : "error: " + seen.error().message();
  };
  const FlowRun started = start(flow, Value::object());
  std::string seen;
  for (int i = 0; i < 400 && (seen = active()) != "1"; ++i) std::this_thread::sleep_for(25ms);
  ASSERT_EQ(seen, "1");
  ASSERT_TRUE(bus::FlowCommands(*bus).cancel_flow_run(main_id, started.id));
  const FlowRun run = finished(started.id);
  EXPECT_EQ(run.status, FlowRunStatus::Cancelled);
  EXPECT_EQ(run.steps[0].status, FlowStepRunStatus::Cancelled);
  for (int i = 0; i < 200 && (seen = active()) != "0"; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(seen, "0") << "the query still runs on the server";
}

TEST_F(FlowEndToEndTest, CancellingARunStopsItsRunningTask) {
  OSTREL_REQUIRE_SSH_SERVER();
  const std::string conn = server_connection();
  const std::string task = ssh_task("sleep 30");
  const FlowDefinition flow = save_flow("[]", "[" + action_step("task", "ssh", task, conn, "{}") + "]");
  const FlowRun started = start(flow, Value::object());
  const std::optional<std::string> task_run = wait_running_task_run(task);
  ASSERT_TRUE(task_run);
  ASSERT_TRUE(bus::FlowCommands(*bus).cancel_flow_run(main_id, started.id));
  const FlowRun run = finished(started.id);
  EXPECT_EQ(run.status, FlowRunStatus::Cancelled);
  EXPECT_EQ(wait_task_status(*task_run), "cancelled");
}

}  // namespace
}  // namespace ostrel::bus::testing
