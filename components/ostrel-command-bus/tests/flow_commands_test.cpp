// Flow commands: every action of a saved flow is checked against the workspace's database
// connections and SSH tasks; deletes; stored runs read, cancelled and listed through the bus.
#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "database_support.hpp"
#include "ostrel/bus/database_commands.hpp"
#include "ostrel/bus/flow_commands.hpp"
#include "ostrel/bus/ssh_commands.hpp"
#include "ostrel/core/id.hpp"
#include "ostrel/core/models/ssh_task.hpp"
#include "ostrel/core/time.hpp"
#include "ostrel/flow/flow_service.hpp"

namespace ostrel::bus::testing {
namespace {

class FlowCommandsTest : public DatabaseBusTest {
 protected:
  FlowDefinition definition(const std::string& steps_json, std::string_view inputs_json = "[]") {
    const std::string text = fmt::format(R"({{"id": "", "workspaceId": "{}", "name": "F", "revision": 0,
        "inputs": {}, "steps": {}}})",
                                         main_id, inputs_json, steps_json);
    auto parsed = FlowDefinition::deserialize(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : FlowDefinition{};
  }
  // One step running `action_json` as an action step, or as the probe of a poll.
  static std::string action_step(const std::string& action_json, bool as_probe = false) {
    if (as_probe) {
      return R"([{"id": "p", "name": "P", "timeoutMs": 1000, "kind": "poll", "probe": )" + action_json +
             R"(, "predicate": {"left": 1, "op": "eq", "right": 1}, "intervalMs": 10, "maxAttempts": 2}])";
    }
    return R"([{"id": "a", "name": "A", "timeoutMs": 1000, "kind": "action", "action": )" + action_json + "}]";
  }
  static std::string database_action(const std::string& connection_id, const std::string& sql) {
    return fmt::format(R"({{"capability": "database", "resourceId": "{}", "arguments": {{"sql": "{}"}}}})",
                       connection_id, sql);
  }
  static std::string ssh_action(const std::string& task_id, const std::string& connection_id,
                                const std::string& arguments) {
    return fmt::format(R"({{"capability": "ssh", "resourceId": "{}", "connectionId": "{}", "arguments": {}}})", task_id,
                       connection_id, arguments);
  }
  static std::string api_action(const std::string& arguments) {
    return R"({"capability": "api", "resourceId": "req", "arguments": )" + arguments + "}";
  }
  // A task whose one command uses the input "who".
  std::string ssh_task() {
    core::models::SshTaskStepInput step;
    step.step_type = "command";
    auto config = core::json::Value::object();
    config.insert("command", core::json::Value("echo {{who}}"));
    step.config_json = std::move(config);
    core::models::SshTaskSaveInput in;
    in.workspace_id = main_id;
    in.name = "Greet";
    in.steps = {step};
    auto saved = bus::SshCommands(*bus).save_ssh_task(in);
    EXPECT_TRUE(saved) << saved.error().message();
    return saved ? saved->task.id : "";
  }
  // A run of `flow_id` stored through the bus's own service.
  void store_run(const std::string& id, const std::string& flow_id) {
    FlowRun run;
    run.id = id;
    run.workspace_id = main_id;
    run.flow_id = flow_id;
    run.definition = definition(action_step(api_action("{}")));
    run.context.workspace_id = main_id;
    run.context.flow_id = flow_id;
    run.context.inputs = core::json::Value::object();
    run.resources = core::json::Value::object();
    run.started_at = core::time::now_rfc3339();
    auto inserted = bus::FlowCommands(*bus).flow_service().insert_run(run);
    ASSERT_TRUE(inserted) << inserted.error().message();
  }
};

TEST_F(FlowCommandsTest, SaveChecksEveryActionAgainstTheWorkspace) {
  const std::string live = save(sqlite_input("live"));
  const std::string removed = save(sqlite_input("removed"));
  ASSERT_OK(bus::DatabaseCommands(*bus).delete_database_connection(main_id, removed));
  const std::string task = ssh_task();
  constexpr std::string_view kToken = R"([{"name": "token", "type": "string", "required": true, "secret": true}])";

  struct Case {
    std::string name;
    std::string steps;
    std::string expected;  // "" when saved, else the error's text
    std::string_view inputs = "[]";
  };
  const Case cases[] = {
      {"database", action_step(database_action(live, "SELECT 1")), ""},
      {"database two statements", action_step(database_action(live, "SELECT 1; SELECT 2")),
       "FLOW_SQL_SINGLE_STATEMENT_REQUIRED"},
      {"deleted connection", action_step(database_action(removed, "SELECT 1")), "FLOW_RESOURCE_MISSING"},
      {"deleted connection in a probe", action_step(database_action(removed, "SELECT 1"), true),
       "FLOW_RESOURCE_MISSING"},
      {"unknown connection", action_step(database_action("made-up", "SELECT 1")), "FLOW_RESOURCE_MISSING"},
      {"ssh with inputs", action_step(ssh_action(task, "srv", R"({"inputs": {"who": "me"}})")), ""},
      {"ssh with workspace defaults", action_step(ssh_action(task, "srv", R"({"workspaceDefaults": true})")), ""},
      {"ssh missing input", action_step(ssh_action(task, "srv", "{}")), "FLOW_SSH_INPUT_REQUIRED"},
      {"ssh defaults off", action_step(ssh_action(task, "srv", R"({"workspaceDefaults": false})")),
       "FLOW_SSH_INPUT_REQUIRED"},
      {"ssh blank connection", action_step(ssh_action(task, "   ", R"({"inputs": {"who": "me"}})")),
       "FLOW_RESOURCE_MISSING"},
      {"ssh missing task", action_step(ssh_action(core::id::new_id(), "srv", "{}")), "SSH task"},
      {"api unknown argument", action_step(api_action(R"({"verb": "GET"})")), "FLOW_UNKNOWN_ARGUMENT"},
      {"api literal secret",
       action_step(api_action(R"({"headers": [{"key": "Authorization", "value": "Bearer abc", "enabled": true}]})")),
       "FLOW_INLINE_SECRET_NOT_ALLOWED", kToken},
      {"api referenced secret",
       action_step(api_action(
           R"({"headers": [{"key": "Authorization", "value": "Bearer ${/inputs/token}", "enabled": true}]})")),
       "", kToken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto saved = bus::FlowCommands(*bus).save_flow(definition(c.steps, c.inputs));
    if (c.expected.empty()) {
      ASSERT_TRUE(saved) << saved.error().message();
      EXPECT_EQ(saved->revision, 1);
      ASSERT_OK_AND_ASSIGN(FlowDefinition read, bus::FlowCommands(*bus).get_flow(main_id, saved->id));
      EXPECT_EQ(read, *saved);
    } else {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().text(), c.expected);
    }
  }
  ASSERT_OK_AND_ASSIGN(auto summaries, bus::FlowCommands(*bus).list_flow_summaries(main_id));
  EXPECT_EQ(summaries.size(), 4u);
  ASSERT_OK_AND_ASSIGN(auto flows, bus::FlowCommands(*bus).list_flows(main_id));
  EXPECT_EQ(flows.size(), 4u);
}

TEST_F(FlowCommandsTest, DeletesAndRunsThatOutliveTheirFlow) {
  ASSERT_OK(bus::FlowCommands(*bus).delete_flow(main_id, "no-such-flow"));
  auto conflict = bus::FlowCommands(*bus).delete_flow_at_revision(main_id, "no-such-flow", 1);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().code(), "FLOW_REVISION_CONFLICT");

  ASSERT_OK_AND_ASSIGN(FlowDefinition first,
                       bus::FlowCommands(*bus).save_flow(definition(action_step(api_action("{}")))));
  ASSERT_OK_AND_ASSIGN(FlowDefinition second,
                       bus::FlowCommands(*bus).save_flow(definition(action_step(api_action("{}")))));
  ASSERT_NO_FATAL_FAILURE(store_run("run-1", first.id));
  ASSERT_NO_FATAL_FAILURE(store_run("run-2", first.id));
  ASSERT_OK(bus::FlowCommands(*bus).delete_flow(main_id, first.id));
  ASSERT_FALSE(bus::FlowCommands(*bus).delete_flow_at_revision(main_id, second.id, 2));
  ASSERT_OK(bus::FlowCommands(*bus).delete_flow_at_revision(main_id, second.id, 1));
  ASSERT_OK_AND_ASSIGN(auto flows, bus::FlowCommands(*bus).list_flows(main_id));
  EXPECT_TRUE(flows.empty());

  ASSERT_OK_AND_ASSIGN(auto runs, bus::FlowCommands(*bus).list_flow_runs(main_id, first.id));
  ASSERT_EQ(runs.size(), 2u);
  ASSERT_OK_AND_ASSIGN(auto page, bus::FlowCommands(*bus).list_flow_runs_page(main_id, first.id, std::nullopt, 1));
  ASSERT_EQ(page.runs.size(), 1u);
  ASSERT_OK_AND_ASSIGN(auto rest, bus::FlowCommands(*bus).list_flow_runs_page(main_id, first.id, page.next_cursor, 1));
  ASSERT_EQ(rest.runs.size(), 1u);
  EXPECT_NE(rest.runs[0].id, page.runs[0].id);
  EXPECT_EQ(rest.next_cursor, std::nullopt);
  EXPECT_EQ(bus::FlowCommands(*bus).list_flow_runs_page(main_id, first.id, std::nullopt, 0).error().text(),
            "FLOW_INVALID_PAGE_LIMIT");

  ASSERT_OK_AND_ASSIGN(FlowRun cancelled, bus::FlowCommands(*bus).cancel_flow_run(main_id, "run-1"));
  EXPECT_EQ(cancelled.status, FlowRunStatus::Running);
  // A row with no task in this process gets its flag written on a thread of the cancel's own.
  std::int64_t flag = 0;
  for (int i = 0; i < 1000 && (flag = scalar("SELECT cancel_requested FROM flow_runs WHERE id = 'run-1'")) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(flag, 1);
  ASSERT_OK_AND_ASSIGN(FlowRun read, bus::FlowCommands(*bus).get_flow_run(main_id, "run-2"));
  EXPECT_EQ(read.flow_id, first.id);
  EXPECT_EQ(bus::FlowCommands(*bus).get_flow_run(main_id, "run-3").error().text(), "flow run");
}

}  // namespace
}  // namespace ostrel::bus::testing
