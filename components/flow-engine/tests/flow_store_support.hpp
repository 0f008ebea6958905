// Fixture of the flow storage tests: a migrated file with the workspaces "ws" and "other",
// a service whose clock the test sets, and definitions and runs built from small texts.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "ostrel/core/json.hpp"
#include "ostrel/core/time.hpp"
#include "ostrel/flow/flow_service.hpp"
#include "test_support.hpp"

namespace ostrel::flow::testing {

namespace json = core::json;
using core::models::flow::FlowDefinition;
using core::models::flow::FlowRun;
using core::models::flow::FlowRunStatus;
using core::models::flow::FlowStepRun;
using core::models::flow::FlowStepRunStatus;

inline json::Value parse_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

// A definition of workspace "ws" with the given steps (a JSON array text) and inputs.
inline FlowDefinition definition(std::string name, std::string_view steps_json = R"([{"id": "pause", "name": "Pause",
    "timeoutMs": 1000, "kind": "wait", "durationMs": 10}])",
                                 std::string_view inputs_json = "[]") {
  std::string text = R"({"id": "", "workspaceId": "ws", "name": )" + json::to_string(json::Value(std::move(name))) +
                     R"(, "revision": 0, "inputs": )" + std::string(inputs_json) + R"(, "steps": )" +
                     std::string(steps_json) + "}";
  auto parsed = FlowDefinition::deserialize(text);
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().message());
  return parsed ? std::move(*parsed) : FlowDefinition{};
}

class FlowStoreTest : public ostrel::storage::testing::MigratedDbTest<FlowStoreTest> {
 public:
  static constexpr std::string_view kSeedSql =
      "INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('ws', 'W', 't', 't'), "
      "('other', 'O', 't', 't');";

 protected:
  // Test time starts at the real time so that rows written by other processes compare.
  std::shared_ptr<std::chrono::system_clock::time_point> clock =
      std::make_shared<std::chrono::system_clock::time_point>(std::chrono::system_clock::now());

  FlowService service() const {
    auto now = clock;
    return FlowService(*db_, [now] { return *now; });
  }
  void advance(std::chrono::milliseconds by) { *clock += by; }
  std::string now_text() const { return core::time::format_rfc3339_utc(*clock); }

  // One text column of the first row of a query.
  std::optional<std::string> column(std::string_view sql) {
    auto row = db_->query_one(sql);
    EXPECT_TRUE(row) << row.error().message();
    if (!row || !*row) return std::nullopt;
    auto text = (*row)->opt_text((*row)->column_name(0));
    return text ? *text : std::nullopt;
  }

  // A run of flow `flow_id` in workspace "ws" with a pause step that is running and one
  // that is pending.
  FlowRun run(std::string id, std::string flow_id, std::string started_at) const {
    FlowRun r;
    r.id = std::move(id);
    r.workspace_id = "ws";
    r.flow_id = std::move(flow_id);
    r.definition = definition("F");
    r.definition.id = r.flow_id;
    r.context.workspace_id = "ws";
    r.context.flow_id = r.flow_id;
    r.context.inputs = json::Value::object();
    r.resources = json::Value::object();
    r.status = FlowRunStatus::Running;
    r.started_at = std::move(started_at);
    FlowStepRun first;
    first.step_id = "pause";
    first.status = FlowStepRunStatus::Running;
    first.started_at = r.started_at;
    first.next_check_at = r.started_at;
    FlowStepRun second;
    second.step_id = "later";
    r.steps = {first, second};
    return r;
  }
};

}  // namespace ostrel::flow::testing
