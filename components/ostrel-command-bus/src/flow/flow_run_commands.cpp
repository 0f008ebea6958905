// Starting a flow run: the run's executor is a shared handle on a clone of the bus.
#include <utility>

#include "bus_impl.hpp"
#include "bus_names.hpp"
#include "flow/flow_executor.hpp"
#include "ostrel/bus/flow_commands.hpp"
#include "ostrel/db/database_service.hpp"
#include "ostrel/flow/flow_service.hpp"
#include "ostrel/ssh/ssh_service.hpp"

namespace ostrel::bus {

namespace {

// What a saved connection of the workspace (SSH or database) reaches now; null when there is
// none of that id.
Result<Value> current_target(const CommandBus& bus, const storage::LocalDb& pool, std::string_view workspace_id,
                             std::string_view connection_id) {
  auto ssh = bus.ssh().get_connection(workspace_id, connection_id);
  if (ssh) return core::models::connection_target(*ssh);
  if (ssh.error().kind() != core::ErrorKind::NotFound) return core::fail(std::move(ssh).error());
  OSTREL_TRY_ASSIGN(auto conn, pool.acquire());
  auto database = db::DatabaseService::get_connection_on(*conn, workspace_id, connection_id);
  if (database) return core::models::connection_target(*database);
  if (database.error().kind() != core::ErrorKind::NotFound) return core::fail(std::move(database).error());
  return Value(nullptr);
}

}  // namespace

Result<core::models::flow::FlowRun> FlowCommands::run_flow_at_revision(
    core::models::flow::FlowRunInput input, std::int64_t expected_revision,
    std::optional<core::json::Value> confirmed_targets, std::optional<core::json::Value> confirmed_reads) const {
  // Only the failure matters: an unknown workspace or environment ends the start here.
  OSTREL_TRY(impl_->workspaces.resolve_variables(input.workspace_id, input.environment_id, ""));
  if (confirmed_targets) {
    if (!confirmed_targets->is_object()) return core::fail(AppError::validation("confirmed targets must be an object"));
    for (const auto& member : confirmed_targets->as_object()) {
      OSTREL_TRY_ASSIGN(Value now, current_target(*this, impl_->pool, input.workspace_id, member.key.view()));
      if (now != member.value)
        return core::fail(AppError::row_conflict(
            "a connection of the flow no longer reaches the host or database the run was confirmed for"));
    }
  }
  // (A definition saved since is the service's to refuse as stale.)
  if (confirmed_reads) {
    OSTREL_TRY_ASSIGN(auto definition, get_flow(input.workspace_id, input.flow_id));
    OSTREL_TRY_ASSIGN(Value now, flow_run_reads(input, definition));
    if (definition.revision == expected_revision && now != *confirmed_reads)
      return core::fail(AppError::row_conflict(
          "what the flow's steps read (their saved tasks and requests, the variables) changed after the run was "
          "confirmed"));
  }
  const flow::FlowService service = flow_service();
  return service.run_at_revision(std::move(input), expected_revision,
                                 make_flow_executor(*this, std::move(confirmed_targets), std::move(confirmed_reads)));
}

}  // namespace ostrel::bus
