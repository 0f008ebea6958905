// The SSH task action of a flow: starts the task run as automation, reads its row every
// 100 ms and reports its log; a step that ends before the run does asks the run to stop.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "bus_names.hpp"
#include "flow/flow_authoring.hpp"
#include "flow/flow_executor.hpp"
#include "ostrel/bus/flow_commands.hpp"
#include "ostrel/bus/ssh_commands.hpp"
#include "ostrel/core/json_result.hpp"
#include "ostrel/flow/expression.hpp"
#include "ostrel/ssh/ssh_service.hpp"
#include "ostrel/ssh/ssh_task.hpp"

namespace ostrel::bus {

namespace {

// Also the longest a finished run goes unnoticed between two reads, apart from the time the read
// itself takes.
constexpr auto kPollInterval = std::chrono::milliseconds(100);
// Counted in bytes, not characters, and applied to the log only after the whole of it has been
// read.
constexpr std::size_t kMaxLogBytes = 65536;

// Asks a started task run to stop when the action leaves before the run reached a final
// status (cancellation, timeout, an error while following it). Best effort: the reply is
// not needed, and a run that already ended is simply not found.
class RunStopGuard {
 public:
  // The guard keeps its own copies of both ids but only a reference to the bus, so the bus must
  // outlive it.
  RunStopGuard(const CommandBus& bus, std::string workspace_id, std::string run_id)
      : bus_(bus), workspace_id_(std::move(workspace_id)), run_id_(std::move(run_id)) {}
  // Not copyable, since each armed copy would send its own stop request for the same run.
  RunStopGuard(const RunStopGuard&) = delete;
  RunStopGuard& operator=(const RunStopGuard&) = delete;
  ~RunStopGuard() {
    if (armed_) (void)SshCommands(bus_).cancel_ssh_task_run(workspace_id_, run_id_);
  }
  void release() noexcept { armed_ = false; }

 private:
  const CommandBus& bus_;
  std::string workspace_id_;
  std::string run_id_;
  bool armed_ = true;
};

Value optional_text(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }

}  // namespace

// Runs the steps held in the snapshot: it resolves their inputs, starts the run, polls it to its
// end and returns an object with the run's id, status and log. A run that ended without success is
// returned as an error whose details are built from that same object, so the log is not lost.
Result<Value> execute_flow_ssh_action(const CommandBus& bus, const FlowAction& action, const Value& snapshot,
                                      const FlowRunInput& input, const Result<FlowVariables>& variables,
                                      const core::CancelToken& token, std::optional<Value> expected_target) {
  const Value& resource = flow_authoring::member_or_null(snapshot, "resource");
  OSTREL_TRY_ASSIGN(auto steps, core::from_value<std::vector<core::models::SshTaskStep>>(
                                    flow_authoring::member_or_null(resource, "steps")));
  OSTREL_TRY_ASSIGN(auto declared, ssh::task::detected_task_inputs(steps));
  FlowTextMap defaults;
  // Workspace defaults are looked up only when the arguments ask for them; otherwise `defaults`
  // stays empty and failed variables are not reported until the inputs have been checked.
  if (flow_authoring::uses_workspace_defaults(action.arguments)) {
    if (!variables) return core::fail(variables.error());
    defaults = ssh_defaults_from(action, *variables);
  }
  OSTREL_TRY_ASSIGN(auto inputs, flow_authoring::ssh_inputs(action.arguments, declared, defaults, false));
  OSTREL_TRY_ASSIGN(auto unresolved, core::from_value<core::models::flow::FlowAction>(
                                         flow_authoring::member_or_null(snapshot, "unresolvedAction")));
  if (!variables) return core::fail(variables.error());
  // Computed while `inputs` is complete and before the start, because the run has to be told at
  // its start which of its inputs are secret.
  std::vector<std::string> secret_names = ssh_secret_names_from(*variables, input, unresolved, inputs);

  core::models::SshTaskRunInput run_input;
  run_input.workspace_id = input.workspace_id;
  run_input.task_id = action.resource_id;
  run_input.connection_id = action.connection_id;
  run_input.inputs.insert(inputs.begin(), inputs.end());
  run_input.secret_input_names = std::move(secret_names);
  run_input.expected_target = std::move(expected_target);
  OSTREL_TRY_ASSIGN(auto started, SshCommands(bus).run_ssh_task(run_input, SshTaskRunStarter::Automation));
  const std::string run_id = started.run.id;
  // Armed only once a run exists; from here each early return, including a failed read, sends the
  // stop request through the destructor.
  RunStopGuard stop(bus, input.workspace_id, run_id);

  core::models::SshTaskRun run;
  for (;;) {
    // The wait comes before the read, so even a very short run is first read after one interval,
    // and cancellation is looked at before each read.
    if (token.wait_for(kPollInterval)) return core::fail(flow::expression::invalid("FLOW_CANCELLED"));
    auto current = bus.ssh().get_task_run(input.workspace_id, run_id);
    // Must come before the general error check below, which would otherwise return the plain
    // not-found error instead of the flow's own code.
    if (!current && current.error().kind() == core::ErrorKind::NotFound) {
      return core::fail(flow::expression::invalid("FLOW_SSH_RUN_MISSING"));
    }
    if (!current) return core::fail(std::move(current).error());
    // Whatever is not "running" counts as final, so a newly added in-progress status would end the
    // loop early unless it is added here.
    if (current->status != "running") {
      run = std::move(*current);
      break;
    }
  }
  // Released before the log is read: the run has ended, so a failed log read must not ask it to
  // stop.
  stop.release();

  OSTREL_TRY_ASSIGN(std::string log, SshCommands(bus).read_ssh_task_run_log(input.workspace_id, run_id));
  // Taken before the cut, because afterwards the size no longer exceeds the limit. A log of 65536
  // bytes is returned whole with false; one of 70000 bytes is cut and gives true.
  const bool log_truncated = log.size() > kMaxLogBytes;
  if (log_truncated) log.resize(utf8_prefix(log, kMaxLogBytes).size());

  Value output = Value::object();
  output.insert("runId", Value(run.id));
  output.insert("status", Value(run.status));
  output.insert("log", Value(std::move(log)));
  output.insert("logTruncated", Value(log_truncated));
  // Both spellings count as success; each other final status falls through to the failure below,
  // which carries errorMessage instead of the two times.
  if (run.status == "success" || run.status == "succeeded") {
    output.insert("startedAt", Value(run.started_at));
    output.insert("finishedAt", optional_text(run.finished_at));
    return output;
  }
  output.insert("errorMessage", optional_text(run.error_message));
  // If building the diagnostics fails, that error is returned in place of FLOW_SSH_FAILED.
  OSTREL_TRY_ASSIGN(Value details, FlowCommands(bus).flow_diagnostics(input, std::move(output)));
  return core::fail(AppError::flow_action_failed(flow::expression::invalid("FLOW_SSH_FAILED"), std::move(details)));
}

}  // namespace ostrel::bus
