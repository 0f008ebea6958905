// Flow commands: stored definitions (with the checks of every action against the
// workspace's resources) and the stored runs. Each call builds a fresh FlowService.
#include <utility>

#include "bus_impl.hpp"
#include "bus_names.hpp"
#include "flow/flow_authoring.hpp"
#include "ostrel/bus/database_commands.hpp"
#include "ostrel/bus/flow_commands.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/flow/expression.hpp"
#include "ostrel/flow/flow_service.hpp"
#include "ostrel/flow/validation.hpp"
#include "ostrel/ssh/ssh_service.hpp"
#include "ostrel/ssh/ssh_task.hpp"

namespace ostrel::bus {

using core::models::flow::FlowNode;
using core::models::flow::FlowRunPage;

namespace {

// Matches on the workspace as well as the id, so a flow id from another workspace deletes nothing.
constexpr std::string_view kDeleteFlowSql = "DELETE FROM flow_definitions WHERE workspace_id = ? AND id = ?";
constexpr std::uint32_t kRunListLimit = 100;

// The action a step runs: an action step's action, a poll's or wait-until's probe.
const FlowAction* step_action(const FlowNode& node) {
  // The pointer refers into node, so it is valid only while the node lives and keeps the same kind
  // of member. Other kinds of step give null, which callers have to test.
  if (const auto* action = std::get_if<FlowNode::Action>(&node.member)) return &action->action;
  if (const auto* poll = std::get_if<FlowNode::Poll>(&node.member)) return &poll->probe;
  if (const auto* wait_until = std::get_if<FlowNode::WaitUntil>(&node.member)) return &wait_until->probe;
  return nullptr;
}

}  // namespace

// The service is returned by value and lasts for one expression in the methods below; what they
// share between calls is the pool.
flow::FlowService FlowCommands::flow_service() const { return flow::FlowService(impl_->pool); }

Result<std::vector<FlowDefinition>> FlowCommands::list_flows(std::string_view workspace_id) const {
  return flow_service().list(workspace_id);
}

Result<std::vector<core::models::flow::FlowSummary>> FlowCommands::list_flow_summaries(
    std::string_view workspace_id) const {
  return flow_service().list_summaries(workspace_id);
}

Result<FlowDefinition> FlowCommands::get_flow(std::string_view workspace_id, std::string_view flow_id) const {
  return flow_service().get(workspace_id, flow_id);
}

Result<FlowDefinition> FlowCommands::save_flow(FlowDefinition definition) const {
  // The definition's own rules come first, so the resource checks below, which may read the
  // database, run only on a definition that passed them.
  OSTREL_TRY(flow::validation::validate(definition));
  // Read once, on the first database action.
  std::optional<std::vector<core::models::DatabaseConnection>> connections;
  for (const auto& step : definition.steps) {
    const FlowAction* action = step_action(step.node);
    if (action == nullptr) continue;
    switch (action->capability) {
      case FlowCapability::Api:
        // References are allowed because a stored flow gets their values only when it runs.
        OSTREL_TRY(flow_authoring::validate_api_arguments(action->arguments, true));
        break;
      case FlowCapability::Database: {
        // The optional marks whether the list has been read. Two database steps cause one read and
        // a flow without any causes none; an empty list also counts as read.
        if (!connections) {
          OSTREL_TRY_ASSIGN(connections, DatabaseCommands(*this).list_database_connections(definition.workspace_id));
        }
        const core::models::DatabaseConnection* found = nullptr;
        for (const auto& connection : *connections) {
          if (connection.id == action->resource_id) {
            // Points into the list held by connections, which is not changed again once filled, so
            // it stays valid for the check below.
            found = &connection;
            break;
          }
        }
        if (found == nullptr) return fail(flow::expression::invalid("FLOW_RESOURCE_MISSING"));
        // The connection has to be found first, because its driver selects the SQL dialect the
        // statement is checked against.
        OSTREL_TRY(flow_authoring::validate_sql_argument(action->arguments, found->driver));
        break;
      }
      case FlowCapability::Ssh: {
        // The connection id only has to be present and not blank; this branch does not look it up.
        // The task is loaded, and a failure to do so ends the save.
        if (!action->connection_id || core::text::trim(*action->connection_id).empty()) {
          return fail(flow::expression::invalid("FLOW_RESOURCE_MISSING"));
        }
        OSTREL_TRY_ASSIGN(auto task, impl_->ssh->get_task(definition.workspace_id, action->resource_id));
        OSTREL_TRY_ASSIGN(auto declared, ssh::task::detected_task_inputs(task.steps));
        // With workspace defaults in use, a missing input may still be filled from them, so its
        // absence is no error yet. Otherwise the empty defaults map makes the arguments supply
        // each declared input. The resulting map is dropped; only the verdict counts.
        if (!flow_authoring::uses_workspace_defaults(action->arguments)) {
          OSTREL_TRY(flow_authoring::ssh_inputs(action->arguments, declared, FlowTextMap{}, true));
        }
        break;
      }
    }
  }
  // Reached only when no step has failed, so a rejected flow is never stored. The move has to come
  // last, since the loop holds pointers into definition.
  return flow_service().save(std::move(definition));
}

Status FlowCommands::delete_flow(std::string_view workspace_id, std::string_view flow_id) const {
  // Runs one statement on the pool without the flow service and without a revision check. Nothing
  // here looks at how many rows were removed, so the caller is not told whether the flow existed.
  OSTREL_TRY(impl_->pool.execute(kDeleteFlowSql, {core::sqlite::Param(workspace_id), core::sqlite::Param(flow_id)}));
  return {};
}

// Unlike delete_flow, this takes the revision the caller expects and leaves the comparison to the
// service.
Status FlowCommands::delete_flow_at_revision(std::string_view workspace_id, std::string_view flow_id,
                                             std::int64_t expected_revision) const {
  return flow_service().delete_at_revision(workspace_id, flow_id, expected_revision);
}

Result<FlowRun> FlowCommands::get_flow_run(std::string_view workspace_id, std::string_view run_id) const {
  return flow_service().get_run(workspace_id, run_id);
}

Result<FlowRun> FlowCommands::cancel_flow_run(std::string_view workspace_id, std::string_view run_id) const {
  return flow_service().cancel(workspace_id, run_id);
}

Result<std::vector<core::models::flow::FlowRunSummary>> FlowCommands::list_flow_runs(std::string_view workspace_id,
                                                                                     std::string_view flow_id) const {
  // Takes the first page only, since no cursor is passed, and drops the rest of the page record.
  // With 250 runs the caller gets at most 100; list_flow_runs_page is the way to reach the others.
  OSTREL_TRY_ASSIGN(FlowRunPage page,
                    flow_service().list_runs_page(workspace_id, flow_id, std::nullopt, kRunListLimit));
  return std::move(page.runs);
}

Result<std::vector<core::models::flow::FlowRunSummary>> FlowCommands::flow_runs_of(
    std::string_view workspace_id, std::string_view flow_id, const std::vector<std::string>& run_ids) const {
  return flow_service().runs_of(workspace_id, flow_id, run_ids);
}

// Cursor and limit go to the service unchanged; the limit of 100 used by list_flow_runs is not
// applied here.
Result<FlowRunPage> FlowCommands::list_flow_runs_page(std::string_view workspace_id, std::string_view flow_id,
                                                      std::optional<std::string_view> cursor,
                                                      std::uint32_t limit) const {
  return flow_service().list_runs_page(workspace_id, flow_id, cursor, limit);
}

}  // namespace ostrel::bus
