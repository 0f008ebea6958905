// The bus's FlowExecutor: flow actions run on the same engines as the user's own commands.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/bus/command_bus.hpp"
#include "ostrel/bus/flow_commands.hpp"
#include "ostrel/flow/executor.hpp"
#include "ostrel/workspace/variable_resolver.hpp"

namespace ostrel::bus {

// Prepares and runs API, database and SSH actions over a bus handle. Every call reads the
// current state of the workspace; nothing is kept between calls.
// With confirmed targets (FlowCommands::run_flow_at_revision), an action runs its engine
// held to what its connection reached when the run was confirmed; with confirmed reads,
// only while the run's variables are still those of the confirmation, and then with the
// variables of that same read.
class BusFlowExecutor final : public flow::FlowExecutor {
 public:
  explicit BusFlowExecutor(CommandBus bus, std::optional<core::json::Value> confirmed_targets = std::nullopt,
                           std::optional<core::json::Value> confirmed_reads = std::nullopt)
      : bus_(std::move(bus)),
        confirmed_targets_(std::move(confirmed_targets)),
        confirmed_reads_(std::move(confirmed_reads)) {}

  core::Result<std::vector<std::string>> snapshot_secret_values(const core::json::Value& snapshot) const override;
  core::Result<core::json::Value> prepare(const core::models::flow::FlowAction& action,
                                          const core::models::flow::FlowRunInput& input, bool probe) const override;
  // A cancelled token stops the work where it runs: the HTTP transfer is aborted, the query
  // is cancelled on the server, the SSH task run is asked to stop.
  core::Result<core::json::Value> execute(const core::models::flow::FlowAction& action,
                                          const core::json::Value& snapshot,
                                          const core::models::flow::FlowRunInput& input, const core::CancelToken& token,
                                          const flow::FlowPersistenceContext& persistence) const override;

 private:
  core::Result<core::json::Value> execute_api(const core::models::flow::FlowAction& action,
                                              const core::json::Value& snapshot,
                                              const core::models::flow::FlowRunInput& input,
                                              const workspace::WorkspaceVariableResolver& resolver,
                                              const core::CancelToken& token,
                                              const flow::FlowPersistenceContext& persistence) const;
  core::Result<core::json::Value> execute_database(const core::models::flow::FlowAction& action,
                                                   const core::json::Value& snapshot,
                                                   const core::models::flow::FlowRunInput& input,
                                                   const core::CancelToken& token) const;

  // What the connection of that id reached when the run was confirmed; none when the run
  // was not confirmed for targets (null when the connection was not found then).
  std::optional<core::json::Value> confirmed_target(std::string_view connection_id) const;

  CommandBus bus_;
  std::optional<core::json::Value> confirmed_targets_;
  std::optional<core::json::Value> confirmed_reads_;
};

// A shared executor over a clone of the bus, for one run.
flow::FlowExecutorHandle make_flow_executor(const CommandBus& bus,
                                            std::optional<core::json::Value> confirmed_targets = std::nullopt,
                                            std::optional<core::json::Value> confirmed_reads = std::nullopt);

// The run's variables as its actions use them, read in one read transaction, each with the
// errors of the call it stands for.
struct FlowRunVariables {
  // What an API action expands {{name}} with: the resolver of
  // resolve_api_request_input_for_environment for the run's workspace and environment (a
  // flow's request has no temporary variables). Keys are exact: `port` and `PORT` are two.
  core::Result<workspace::WorkspaceVariableResolver> resolver;
  // FlowCommands::flow_variables: the SSH action's defaults and secret names.
  core::Result<FlowVariables> variables;
};
// Fails only when the read itself cannot be made.
core::Result<FlowRunVariables> read_flow_run_variables(const CommandBus& bus,
                                                       const core::models::flow::FlowRunInput& input);
// What a confirmed run binds of them (the "variables" of flow_run_reads): {"flow": the flow
// variables, "resolved": the resolver's values}, each key -> {"secret", "value"} or null when
// it could not be read.
core::json::Value flow_variables_binding(const FlowRunVariables& read);

// FlowCommands::flow_ssh_defaults and flow_ssh_secret_names over variables already read.
FlowTextMap ssh_defaults_from(const core::models::flow::FlowAction& action, const FlowVariables& variables);
std::vector<std::string> ssh_secret_names_from(const FlowVariables& variables,
                                               const core::models::flow::FlowRunInput& input,
                                               const core::models::flow::FlowAction& unresolved_action,
                                               const FlowTextMap& inputs);

// The SSH task action: starts the task run, follows its row every 100 ms until it ends and
// returns its output; a step that ends before the run does asks the run to stop.
// `variables`: the run's flow variables (FlowRunVariables::variables), read with the check of
// the confirmation. `expected_target`: what the connection must still reach
// (SshTaskRunInput::expected_target).
core::Result<core::json::Value> execute_flow_ssh_action(
    const CommandBus& bus, const core::models::flow::FlowAction& action, const core::json::Value& snapshot,
    const core::models::flow::FlowRunInput& input, const core::Result<FlowVariables>& variables,
    const core::CancelToken& token, std::optional<core::json::Value> expected_target);

// The longest prefix of UTF-8 text of at most max_bytes that ends on a character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) noexcept;

// The texts of the run inputs that are secret by the run's list or by their name.
std::vector<std::string> secret_run_texts(const core::models::flow::FlowRunInput& input);

// Variable keys as flow actions see them: trimmed and lower-cased.
std::string flow_variable_key(std::string_view key);

}  // namespace ostrel::bus
