// FlowCommands: flows, their runs, and the reads of the flow executor. A view of a bus, as cheap to
// make as a copy of it: bus::FlowCommands(bus).operation(...).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/bus/command_bus.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/models/flow.hpp"

namespace ostrel::bus {

// A variable as flow actions see it: its value text and whether it is secret.
struct FlowVariable {
  std::string value;
  bool secret = false;

  friend bool operator==(const FlowVariable&, const FlowVariable&) = default;
};

// By key, trimmed and lower-cased.
using FlowVariables = std::map<std::string, FlowVariable, std::less<>>;

// Input or variable name to value text, ordered by name.
using FlowTextMap = std::map<std::string, std::string, std::less<>>;

class FlowCommands : public CommandBus {
 public:
  explicit FlowCommands(const CommandBus& bus) : CommandBus(bus) {}

  // ================================================================ flows
  //
  // Flows are local to the device: these write directly on the pool, record no activity
  // and report no mutations. Runs started by the MCP server ("mcp" initiator) are not
  // checked here: the MCP tools apply the workspace's policy before they start one.

  // A new service over the bus's pool, with a new, empty persistence context.
  flow::FlowService flow_service() const;

  Result<std::vector<core::models::flow::FlowDefinition>> list_flows(std::string_view workspace_id) const;
  Result<std::vector<core::models::flow::FlowSummary>> list_flow_summaries(std::string_view workspace_id) const;
  Result<core::models::flow::FlowDefinition> get_flow(std::string_view workspace_id, std::string_view flow_id) const;
  // Validates the definition and checks every action against the workspace's resources.
  Result<core::models::flow::FlowDefinition> save_flow(core::models::flow::FlowDefinition definition) const;
  // Succeeds also when no such flow exists.
  Status delete_flow(std::string_view workspace_id, std::string_view flow_id) const;
  Status delete_flow_at_revision(std::string_view workspace_id, std::string_view flow_id,
                                 std::int64_t expected_revision) const;

  Result<core::models::flow::FlowRun> get_flow_run(std::string_view workspace_id, std::string_view run_id) const;
  Result<core::models::flow::FlowRun> cancel_flow_run(std::string_view workspace_id, std::string_view run_id) const;
  Result<std::vector<core::models::flow::FlowRunSummary>> list_flow_runs(std::string_view workspace_id,
                                                                         std::string_view flow_id) const;
  // Those of the flow's runs whose ids are among `run_ids`, in the list's order.
  Result<std::vector<core::models::flow::FlowRunSummary>> flow_runs_of(std::string_view workspace_id,
                                                                       std::string_view flow_id,
                                                                       const std::vector<std::string>& run_ids) const;
  Result<core::models::flow::FlowRunPage> list_flow_runs_page(std::string_view workspace_id, std::string_view flow_id,
                                                              std::optional<std::string_view> cursor,
                                                              std::uint32_t limit) const;

  // Starts a run of the flow at the revision the user confirmed; returns it as stored.
  // `confirmed_targets`, when given, is an object of what each saved connection the flow
  // reaches (SSH or database, by id) reached when the start was confirmed
  // (core::models::connection_target; null for one not found then): the run starts only
  // while every one still reaches that, else RowConflict, and each action holds its engine
  // to it when it runs. `confirmed_reads`, when given, is flow_run_reads when the start was
  // confirmed: the run starts only while they are still the same, else RowConflict, and an
  // action whose run's variables have changed since fails (FLOW_RESOURCE_CHANGED), as one
  // whose resource has.
  Result<core::models::flow::FlowRun> run_flow_at_revision(
      core::models::flow::FlowRunInput input, std::int64_t expected_revision,
      std::optional<core::json::Value> confirmed_targets = std::nullopt,
      std::optional<core::json::Value> confirmed_reads = std::nullopt) const;

  // What a run of `definition` with `input` reads when its actions run: {"resources": the
  // flow_resource of each action and probe in step order (a saved SSH task with its steps, a
  // saved request, a database connection; null for one not found), "variables": the run's
  // variables as its actions use them, from one read: {"flow": flow_variables, "resolved":
  // the values an API action's {{name}} resolves to, by exact key}, each key -> {"secret",
  // "value"} or null when it cannot be read (null as a whole when nothing can be read)}.
  Result<core::json::Value> flow_run_reads(const core::models::flow::FlowRunInput& input,
                                           const core::models::flow::FlowDefinition& definition) const;
  // The "variables" of flow_run_reads.
  core::json::Value flow_variables_value(const core::models::flow::FlowRunInput& input) const;

  // ---------------------------------------------------------------- the executor's reads

  // The JSON of the resource an action names.
  Result<core::json::Value> flow_resource(const core::models::flow::FlowRunInput& input,
                                          const core::models::flow::FlowAction& action) const;
  // The run's workspace and environment variables.
  Result<FlowVariables> flow_variables(const core::models::flow::FlowRunInput& input) const;
  // The workspace defaults of an SSH action (empty unless it asks for them).
  Result<FlowTextMap> flow_ssh_defaults(const core::models::flow::FlowRunInput& input,
                                        const core::models::flow::FlowAction& action) const;
  // The names of the SSH inputs that are secret, in name order.
  Result<std::vector<std::string>> flow_ssh_secret_names(const core::models::flow::FlowRunInput& input,
                                                         const core::models::flow::FlowAction& unresolved_action,
                                                         const FlowTextMap& inputs) const;
  // The bounded, scrubbed details of a failed action.
  Result<core::json::Value> flow_diagnostics(const core::models::flow::FlowRunInput& input,
                                             core::json::Value diagnostics) const;
};

}  // namespace ostrel::bus
