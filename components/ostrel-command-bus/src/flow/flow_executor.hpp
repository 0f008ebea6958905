// The bus's FlowExecutor: flow actions run on the same engines as the user's own commands.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/bus/command_bus.hpp"
#include "ostrel/flow/executor.hpp"

namespace ostrel::bus {

// Prepares and runs API, database and SSH actions over a bus handle. Every call reads the
// current state of the workspace; nothing is kept between calls.
// With confirmed targets (FlowCommands::run_flow_at_revision), an action runs its engine
// held to what its connection reached when the run was confirmed; with confirmed reads,
// only while the run's variables are still those of the confirmation.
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

// The SSH task action: starts the task run, follows its row every 100 ms until it ends and
// returns its output; a step that ends before the run does asks the run to stop.
// `expected_target`: what the connection must still reach (SshTaskRunInput::expected_target).
core::Result<core::json::Value> execute_flow_ssh_action(const CommandBus& bus,
                                                        const core::models::flow::FlowAction& action,
                                                        const core::json::Value& snapshot,
                                                        const core::models::flow::FlowRunInput& input,
                                                        const core::CancelToken& token,
                                                        std::optional<core::json::Value> expected_target);

// The longest prefix of UTF-8 text of at most max_bytes that ends on a character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) noexcept;

// The texts of the run inputs that are secret by the run's list or by their name.
std::vector<std::string> secret_run_texts(const core::models::flow::FlowRunInput& input);

// Variable keys as flow actions see them: trimmed and lower-cased.
std::string flow_variable_key(std::string_view key);

}  // namespace ostrel::bus
