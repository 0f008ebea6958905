#include <cstdint>
#include <string>

#include "flows/handlers.hpp"
#include "ostrel/bus/flow_commands.hpp"
#include "ostrel/core/models/flow.hpp"
#include "support.hpp"

namespace ostrel::desktop::flow_commands {

namespace flow = core::models::flow;

flow_list_reply flow_list(const CommandCall& call, std::string workspace_id) {
  return reply(bus::FlowCommands(command_bus(call)).list_flows(workspace_id));
}

flow_get_reply flow_get(const CommandCall& call, std::string workspace_id, std::string flow_id) {
  return reply(bus::FlowCommands(command_bus(call)).get_flow(workspace_id, flow_id));
}

flow_save_reply flow_save(const CommandCall& call, flow::FlowDefinition input) {
  return reply(bus::FlowCommands(command_bus(call)).save_flow(std::move(input)));
}

flow_delete_reply flow_delete(const CommandCall& call, std::string workspace_id, std::string flow_id) {
  return reply(bus::FlowCommands(command_bus(call)).delete_flow(workspace_id, flow_id));
}

flow_run_reply flow_run(const CommandCall& call, flow::FlowRunInput input, std::int64_t expected_revision) {
  // A run started from the window is a person's, whatever the page says.
  input.initiator = flow::FlowInitiator::Human;
  return reply(bus::FlowCommands(command_bus(call)).run_flow_at_revision(std::move(input), expected_revision));
}

flow_runs_of_reply flow_runs_of(const CommandCall& call, std::string workspace_id, std::string flow_id,
                                std::vector<std::string> run_ids) {
  return reply(bus::FlowCommands(command_bus(call)).flow_runs_of(workspace_id, flow_id, run_ids));
}

flow_runs_list_reply flow_runs_list(const CommandCall& call, std::string workspace_id, std::string flow_id) {
  return reply(bus::FlowCommands(command_bus(call)).list_flow_runs(workspace_id, flow_id));
}

flow_run_get_reply flow_run_get(const CommandCall& call, std::string workspace_id, std::string run_id) {
  return reply(bus::FlowCommands(command_bus(call)).get_flow_run(workspace_id, run_id));
}

flow_run_cancel_reply flow_run_cancel(const CommandCall& call, std::string workspace_id, std::string run_id) {
  return reply(bus::FlowCommands(command_bus(call)).cancel_flow_run(workspace_id, run_id));
}

}  // namespace ostrel::desktop::flow_commands
