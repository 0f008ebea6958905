// Starting a flow run: the run's executor is a shared handle on a clone of the bus.
#include <utility>

#include "bus_impl.hpp"
#include "flow/flow_executor.hpp"
#include "ostrel/bus/flow_commands.hpp"
#include "ostrel/flow/flow_service.hpp"

namespace ostrel::bus {

Result<core::models::flow::FlowRun> FlowCommands::run_flow_at_revision(core::models::flow::FlowRunInput input,
                                                                       std::int64_t expected_revision) const {
  // Only the failure matters: an unknown workspace or environment ends the start here.
  OSTREL_TRY(impl_->workspaces.resolve_variables(input.workspace_id, input.environment_id, ""));
  const flow::FlowService service = flow_service();
  return service.run_at_revision(std::move(input), expected_revision, make_flow_executor(*this));
}

}  // namespace ostrel::bus
