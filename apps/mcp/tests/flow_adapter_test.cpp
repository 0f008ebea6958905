// The adapter's flow operations over a real bus on an in-memory database: the revision
// guards of delete and run, and the flow mapping of their failures.
#include <gtest/gtest.h>

#include "ostrel/core/json.hpp"
#include "ostrel/mcp/adapter.hpp"

namespace ostrel::mcp::testing {
namespace {

namespace json = core::json;
namespace flow = core::models::flow;

// The order of calls matters here: the refused calls all run while the flow exists and has no
// runs, so the checks after the loop can show that they changed nothing. Only then do the accepted
// run and delete follow, both at the saved revision.
TEST(FlowAdapter, RevisionGuardsAndTheFlowMapping) {
  auto built = LocalCommandBusAdapter::from_storage_mode(StorageMode::Ephemeral);
  ASSERT_TRUE(built.has_value());
  auto& adapter = **built;
  auto current = adapter.execute_read(read::CurrentWorkspace{});
  ASSERT_TRUE(current.has_value());
  const std::string workspace_id = std::get<CurrentWorkspaceResult>(*current).workspace_id;
  // The definition goes in with an empty id and revision 0, and the later calls take both from
  // what save_flow returns. The workspace id is spliced in as raw text, so it must need no JSON
  // escaping.
  auto parsed = json::parse(R"({"id":"","workspaceId":")" + workspace_id +
                            R"(","name":"w","revision":0,"inputs":[],"steps":[{"id":"a","name":"a","timeoutMs":1000,)"
                            R"("next":null,"kind":"wait","durationMs":1}]})");
  ASSERT_TRUE(parsed.has_value());
  auto definition = json::read_as<flow::FlowDefinition>(*parsed);
  ASSERT_TRUE(definition.has_value());
  auto saved = adapter.save_flow(*definition);
  ASSERT_TRUE(saved.has_value()) << saved.error().code;

  struct Case {
    std::string name;
    AdapterResult<void> outcome;
    std::string code;
    std::string message;
  };
  // Drops the value and keeps the error, so that results of different types fit the one outcome
  // field. delete_flow already returns AdapterResult<void> and goes in directly.
  const auto status = [](auto result) -> AdapterResult<void> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  flow::FlowRunInput input{.workspace_id = workspace_id,
                           .flow_id = saved->id,
                           .environment_id = std::nullopt,
                           .inputs = json::Value::object(),
                           .secret_input_names = {},
                           .initiator = flow::FlowInitiator::Mcp,
                           .confirm_effects = true};
  std::vector<Case> cases;
  // Each adapter call runs as its case is pushed, not in the loop below. One less than the saved
  // revision is stale for run and delete alike, yet each reports its own code and message.
  cases.push_back({"run at an older revision", status(adapter.run_flow(input, saved->revision - 1)),
                   "FLOW_CONFIRMATION_STALE",
                   "Flow changed after confirmation. Read the Flow and request a new confirmation before retrying."});
  cases.push_back({"delete at an older revision", adapter.delete_flow(workspace_id, saved->id, saved->revision - 1),
                   "FLOW_REVISION_CONFLICT", "The Flow revision changed; reload before retrying."});
  // 0 and 101 lie just outside the accepted range; the limit of 100 further down is its upper
  // edge.
  cases.push_back({"page limit 0", status(adapter.list_flow_runs_page(workspace_id, saved->id, 0, std::nullopt)),
                   "VALIDATION_ERROR", "The command-bus Flow operation failed."});
  cases.push_back({"page limit 101", status(adapter.list_flow_runs_page(workspace_id, saved->id, 101, std::nullopt)),
                   "VALIDATION_ERROR", "The command-bus Flow operation failed."});
  cases.push_back({"unknown flow", status(adapter.get_flow(workspace_id, "nope")), "NOT_FOUND",
                   "The command-bus Flow operation failed."});
  for (const Case& c : cases) {
    // This has to stop the test, because error() may only be read on a result that holds no value.
    ASSERT_FALSE(c.outcome.has_value()) << c.name;
    EXPECT_EQ(c.outcome.error().code, c.code) << c.name;
    EXPECT_EQ(c.outcome.error().message, c.message) << c.name;
    EXPECT_EQ(json::to_string(c.outcome.error().details), "{}") << c.name;
  }
  EXPECT_TRUE(adapter.get_flow(workspace_id, saved->id).has_value()) << "the failed delete kept the flow";
  // The empty page also shows that the run refused for its stale revision left no run record.
  EXPECT_TRUE(adapter.list_flow_runs_page(workspace_id, saved->id, 100, std::nullopt)->runs.empty());

  // The input is the same as in the refused run and only the revision differs, which pins that
  // refusal on the revision.
  auto run = adapter.run_flow(input, saved->revision);
  ASSERT_TRUE(run.has_value()) << run.error().code;
  EXPECT_EQ(run->context.initiator, flow::FlowInitiator::Mcp);
  EXPECT_TRUE(adapter.delete_flow(workspace_id, saved->id, saved->revision).has_value());
  EXPECT_EQ(adapter.list_flow_runs(workspace_id, saved->id)->size(), 1u) << "the runs outlive the definition";
}

}  // namespace
}  // namespace ostrel::mcp::testing
