// The adapter's workspace-variable and flow operations. None is bounded: each runs to
// completion, and a flow run is only started here (it goes on in the background).
#include <array>
#include <utility>

#include "adapter_results.hpp"
#include "ostrel/bus/flow_commands.hpp"
#include "ostrel/bus/workspace_commands.hpp"
#include "ostrel/mcp/adapter.hpp"

namespace ostrel::mcp {

namespace models = core::models;
namespace flow = core::models::flow;
using adapter_results::mapped;
using adapter_results::shut_down;
using core::AppError;

namespace {

// These messages are for the variable operations alone. Flow operations have no text per
// operation: their failures all go through from_flow_error.
constexpr std::string_view kVariableListFailed = "The command-bus workspace variable list operation failed.";
constexpr std::string_view kVariableReplaceFailed = "The command-bus workspace variable replacement failed.";
constexpr std::string_view kWorkspaceVariableCreateFailed =
    "The command-bus workspace variable create operation failed.";
constexpr std::string_view kWorkspaceVariableUpdateFailed =
    "The command-bus workspace variable update operation failed.";
constexpr std::string_view kWorkspaceVariableDeleteFailed =
    "The command-bus workspace variable delete operation failed.";

// Serves both the variable and the flow defaults, which is why its message names the two together.
CommandBusAdapterError flows_unavailable() {
  return CommandBusAdapterError{.code = "INTERNAL_ERROR",
                                .message = "the flow and variable operations are not available"};
}

// Used for flow calls that return a value. The variable operations use mapped with their own
// message instead, so the fixed flow sentences never apply to them.
template <class T>
AdapterResult<T> flow_mapped(core::Result<T> result) {
  if (!result) return std::unexpected(from_flow_error(result.error()));
  return std::move(*result);
}

// Overload for calls that succeed without a value, where there is nothing to move out. Being a
// plain function, it is preferred over the template when both would fit a Status argument.
AdapterResult<void> flow_mapped(core::Status status) {
  if (!status) return std::unexpected(from_flow_error(status.error()));
  return {};
}

}  // namespace

// Turns a few known validation codes into a fixed code and sentence, and everything else into the
// general flow failure. For example, a Validation error whose text is FLOW_REVISION_CONFLICT comes
// out with that code and the advice to reload, whereas the same text under another kind takes the
// general route.
CommandBusAdapterError from_flow_error(const AppError& error) {
  // Each pair is the exact error text to match, which also becomes the outward code, and the
  // sentence shown with it. The size is written out, so it must grow with the list: an extra pair
  // fails to compile, while a missing one would leave a blank pair at the end that could match a
  // blank error text.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kFixed{{
      {"FLOW_INVALID_REFERENCE",
       "Invalid Flow reference. Use a JSON pointer rooted at inputs, steps or probe and an object containing only a "
       "string $ref."},
      {"FLOW_REVISION_CONFLICT", "The Flow revision changed; reload before retrying."},
      {"FLOW_CONFIRMATION_STALE",
       "Flow changed after confirmation. Read the Flow and request a new confirmation before retrying."},
      {"FLOW_UNSAFE_REFERENCE",
       "A referenced output is not guaranteed on every path to this step. Use a common upstream output or move the "
       "consumer into the matching branch."},
  }};
  // The kind is tested before the text, so the table is searched for validation errors only. The
  // match is exact: a code followed by further detail would not be found. The views are copied
  // into strings for the returned error.
  if (error.kind() == core::ErrorKind::Validation) {
    for (const auto& [code, sentence] : kFixed)
      if (error.text() == code)
        return CommandBusAdapterError{.code = std::string(code), .message = std::string(sentence)};
  }
  // Reached by other kinds and by validation errors whose text is not in the table. Unlike the
  // fixed cases, this one hands the error itself on to from_app_error.
  return CommandBusAdapterError::from_app_error("The command-bus Flow operation failed.", error);
}

// ---------------------------------------------------------------- defaults

AdapterResult<std::vector<models::WorkspaceVariable>> CommandBusAdapter::list_workspace_variables(std::string_view) {
  // None of these defaults looks at its arguments, so they give the same error for a valid and an
  // invalid id.
  return std::unexpected(flows_unavailable());
}
AdapterResult<std::vector<models::WorkspaceVariable>> CommandBusAdapter::replace_workspace_variables(
    std::string_view, std::vector<models::WorkspaceVariableInput>) {
  return std::unexpected(flows_unavailable());
}
AdapterResult<models::WorkspaceVariable> CommandBusAdapter::create_workspace_variable(std::string_view,
                                                                                      models::WorkspaceVariableInput) {
  return std::unexpected(flows_unavailable());
}
AdapterResult<models::WorkspaceVariable> CommandBusAdapter::update_workspace_variable(std::string_view,
                                                                                      std::string_view,
                                                                                      models::WorkspaceVariableInput) {
  return std::unexpected(flows_unavailable());
}
AdapterResult<std::vector<models::WorkspaceVariable>> CommandBusAdapter::delete_workspace_variable(std::string_view,
                                                                                                   std::string_view) {
  return std::unexpected(flows_unavailable());
}
AdapterResult<std::vector<flow::FlowSummary>> CommandBusAdapter::list_flows(std::string_view) {
  return std::unexpected(flows_unavailable());
}
AdapterResult<flow::FlowDefinition> CommandBusAdapter::get_flow(std::string_view, std::string_view) {
  return std::unexpected(flows_unavailable());
}
AdapterResult<flow::FlowDefinition> CommandBusAdapter::save_flow(flow::FlowDefinition) {
  return std::unexpected(flows_unavailable());
}
AdapterResult<void> CommandBusAdapter::delete_flow(std::string_view, std::string_view, std::int64_t) {
  return std::unexpected(flows_unavailable());
}
// The two optional JSON values are accepted and dropped here, as no run is started. The local
// override passes them on to the bus.
AdapterResult<flow::FlowRun> CommandBusAdapter::run_flow(flow::FlowRunInput, std::int64_t,
                                                         std::optional<core::json::Value>,
                                                         std::optional<core::json::Value>) {
  return std::unexpected(flows_unavailable());
}
AdapterResult<core::json::Value> CommandBusAdapter::flow_run_reads(const flow::FlowRunInput&,
                                                                   const flow::FlowDefinition&) {
  return std::unexpected(flows_unavailable());
}
AdapterResult<flow::FlowRun> CommandBusAdapter::cancel_flow_run(std::string_view, std::string_view) {
  return std::unexpected(flows_unavailable());
}
AdapterResult<std::vector<flow::FlowRunSummary>> CommandBusAdapter::list_flow_runs(std::string_view, std::string_view) {
  return std::unexpected(flows_unavailable());
}
AdapterResult<flow::FlowRunPage> CommandBusAdapter::list_flow_runs_page(std::string_view, std::string_view,
                                                                        std::uint32_t,
                                                                        std::optional<std::string_view>) {
  return std::unexpected(flows_unavailable());
}
AdapterResult<flow::FlowRun> CommandBusAdapter::get_flow_run(std::string_view, std::string_view) {
  return std::unexpected(flows_unavailable());
}

// ---------------------------------------------------------------- workspace variables

AdapterResult<std::vector<models::WorkspaceVariable>> LocalCommandBusAdapter::list_workspace_variables(
    std::string_view workspace_id) {
  if (stopped()) return std::unexpected(shut_down());
  // Workspace variables belong to the workspace as a whole, so these calls take no environment id.
  // The variables of one environment have their own operations, create_api_environment_variable
  // and its neighbours.
  return mapped(bus::WorkspaceCommands(bus_).workspace_variables_list(workspace_id), kVariableListFailed);
}

AdapterResult<std::vector<models::WorkspaceVariable>> LocalCommandBusAdapter::replace_workspace_variables(
    std::string_view workspace_id, std::vector<models::WorkspaceVariableInput> inputs) {
  if (stopped()) return std::unexpected(shut_down());
  // The whole list goes over in one call and is moved, as it is not needed afterwards. To change a
  // single variable, use the create, update and delete methods below, which do not require the
  // full list.
  return mapped(bus::WorkspaceCommands(bus_).workspace_variables_replace(workspace_id, std::move(inputs)),
                kVariableReplaceFailed);
}

AdapterResult<models::WorkspaceVariable> LocalCommandBusAdapter::create_workspace_variable(
    std::string_view workspace_id, models::WorkspaceVariableInput input) {
  if (stopped()) return std::unexpected(shut_down());
  return mapped(bus::WorkspaceCommands(bus_).workspace_variable_create(workspace_id, std::move(input)),
                kWorkspaceVariableCreateFailed);
}

AdapterResult<models::WorkspaceVariable> LocalCommandBusAdapter::update_workspace_variable(
    std::string_view workspace_id, std::string_view variable_id, models::WorkspaceVariableInput input) {
  if (stopped()) return std::unexpected(shut_down());
  // The variable is addressed by id, and the input carries the new content. The input is moved in
  // the same expression that reads the two ids, which are separate views and not affected by it.
  return mapped(bus::WorkspaceCommands(bus_).workspace_variable_update(workspace_id, variable_id, std::move(input)),
                kWorkspaceVariableUpdateFailed);
}

AdapterResult<std::vector<models::WorkspaceVariable>> LocalCommandBusAdapter::delete_workspace_variable(
    std::string_view workspace_id, std::string_view variable_id) {
  if (stopped()) return std::unexpected(shut_down());
  // The list the bus answers with is returned to the caller, unlike delete_db_connection, which
  // discards its list.
  return mapped(bus::WorkspaceCommands(bus_).workspace_variable_delete(workspace_id, variable_id),
                kWorkspaceVariableDeleteFailed);
}

// ---------------------------------------------------------------- flows

AdapterResult<std::vector<flow::FlowSummary>> LocalCommandBusAdapter::list_flows(std::string_view workspace_id) {
  if (stopped()) return std::unexpected(shut_down());
  // Gives summaries, not full definitions; a caller that needs the definition of one flow asks
  // get_flow for it.
  return flow_mapped(bus::FlowCommands(bus_).list_flow_summaries(workspace_id));
}

AdapterResult<flow::FlowDefinition> LocalCommandBusAdapter::get_flow(std::string_view workspace_id,
                                                                     std::string_view flow_id) {
  if (stopped()) return std::unexpected(shut_down());
  return flow_mapped(bus::FlowCommands(bus_).get_flow(workspace_id, flow_id));
}

AdapterResult<flow::FlowDefinition> LocalCommandBusAdapter::save_flow(flow::FlowDefinition definition) {
  if (stopped()) return std::unexpected(shut_down());
  // Takes no separate expected revision, in contrast to delete_flow and run_flow; whatever the bus
  // needs has to be in the definition. The returned definition is the one from the bus, so callers
  // should go on with that and not with what they sent.
  return flow_mapped(bus::FlowCommands(bus_).save_flow(std::move(definition)));
}

AdapterResult<void> LocalCommandBusAdapter::delete_flow(std::string_view workspace_id, std::string_view flow_id,
                                                        std::int64_t expected_revision) {
  if (stopped()) return std::unexpected(shut_down());
  // The revision the caller last saw goes along, so that the bus can refuse when the flow has
  // changed since. A refusal with the FLOW_REVISION_CONFLICT code gets its fixed sentence from
  // from_flow_error. This call yields no value and so uses the Status overload.
  return flow_mapped(bus::FlowCommands(bus_).delete_flow_at_revision(workspace_id, flow_id, expected_revision));
}

AdapterResult<flow::FlowRun> LocalCommandBusAdapter::run_flow(flow::FlowRunInput input, std::int64_t expected_revision,
                                                              std::optional<core::json::Value> confirmed_targets,
                                                              std::optional<core::json::Value> confirmed_reads) {
  if (stopped()) return std::unexpected(shut_down());
  // Success means that the run was started, not that it has finished; its progress is read through
  // get_flow_run. The revision and the two optional confirmations are passed on untouched, and
  // absent ones stay absent. A stale confirmation reported by the bus comes back as
  // FLOW_CONFIRMATION_STALE with its own sentence.
  auto started = flow_mapped(bus::FlowCommands(bus_).run_flow_at_revision(
      std::move(input), expected_revision, std::move(confirmed_targets), std::move(confirmed_reads)));
  // Only a run that really started is remembered; after a failure there is no run id to record.
  // The ids are read from the returned run because input has been moved from by now. The flow flag
  // is set and task_id is left empty, which marks the entry as a flow run.
  if (started)
    remember_run({.flow = true, .workspace_id = started->workspace_id, .task_id = {}, .run_id = started->id});
  return started;
}

AdapterResult<core::json::Value> LocalCommandBusAdapter::flow_run_reads(const flow::FlowRunInput& input,
                                                                        const flow::FlowDefinition& definition) {
  if (stopped()) return std::unexpected(shut_down());
  // Both arguments are taken by const reference and nothing is moved, so the caller can still use
  // the same input for run_flow afterwards. This method starts no run and remembers none.
  return flow_mapped(bus::FlowCommands(bus_).flow_run_reads(input, definition));
}

AdapterResult<flow::FlowRun> LocalCommandBusAdapter::cancel_flow_run(std::string_view workspace_id,
                                                                     std::string_view run_id) {
  if (stopped()) return std::unexpected(shut_down());
  // The answer is the run as the bus returns it, so its state should be read from there and not
  // assumed from the success of the call. The entry made by remember_run is not touched here.
  return flow_mapped(bus::FlowCommands(bus_).cancel_flow_run(workspace_id, run_id));
}

AdapterResult<std::vector<flow::FlowRunSummary>> LocalCommandBusAdapter::list_flow_runs(std::string_view workspace_id,
                                                                                        std::string_view flow_id) {
  if (stopped()) return std::unexpected(shut_down());
  // Has no limit or cursor to pass on; for a history that may be long, list_flow_runs_page takes
  // both.
  return flow_mapped(bus::FlowCommands(bus_).list_flow_runs(workspace_id, flow_id));
}

AdapterResult<flow::FlowRunPage> LocalCommandBusAdapter::list_flow_runs_page(std::string_view workspace_id,
                                                                             std::string_view flow_id,
                                                                             std::uint32_t limit,
                                                                             std::optional<std::string_view> cursor) {
  if (stopped()) return std::unexpected(shut_down());
  // The bus takes the cursor before the limit, the reverse of this method's own parameter order.
  // An absent cursor is passed on as absent, and the limit is not checked here.
  return flow_mapped(bus::FlowCommands(bus_).list_flow_runs_page(workspace_id, flow_id, cursor, limit));
}

AdapterResult<flow::FlowRun> LocalCommandBusAdapter::get_flow_run(std::string_view workspace_id,
                                                                  std::string_view run_id) {
  if (stopped()) return std::unexpected(shut_down());
  // The run is looked up by workspace and run id, without a flow id. It need not have been started
  // by this adapter, as the list kept by remember_run is not consulted.
  return flow_mapped(bus::FlowCommands(bus_).get_flow_run(workspace_id, run_id));
}

}  // namespace ostrel::mcp
