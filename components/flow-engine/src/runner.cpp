// Starting a run: the checks, the resource snapshots, the stored row and the detached run
// task; and the error codes stored in runs and steps.
#include <algorithm>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "core_names.hpp"
#include "ostrel/core/id.hpp"
#include "ostrel/core/time.hpp"
#include "ostrel/flow/expression.hpp"
#include "ostrel/flow/flow_service.hpp"
#include "ostrel/flow/validation.hpp"
#include "runner_internal.hpp"

namespace ostrel::flow {

using namespace core::models::flow;

namespace runner {

std::string error_code(const AppError& error) {
  const AppError* e = &error;
  while (e->kind() == ErrorKind::FlowActionFailed && e->source() != nullptr) e = e->source();
  if (e->kind() == ErrorKind::HttpStatus) return "FLOW_HTTP_STATUS_" + std::to_string(e->http_status());
  if (e->kind() == ErrorKind::Validation && e->text().starts_with("FLOW_")) return e->text();
  return std::string(e->code());
}

std::uint64_t elapsed_ms(SteadyClock::time_point start) {
  const auto elapsed = SteadyClock::now() - start;
  if (elapsed.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

std::size_t history_bytes(const std::vector<FlowStepRun>& steps) { return core::models::to_json_text(steps).size(); }

std::string now_text(const FlowService& service) { return core::time::format_rfc3339_utc(service.now()); }

namespace {

// What the run task owns: the run, the run's service and the executor.
struct RunTask {
  FlowRun run;
  FlowService service;
  FlowExecutorHandle executor;
};

void run_to_end(RunTask& task) {
  FlowRun& run = task.run;
  if (auto looped = task.service.execute_run(run, task.executor); !looped) {
    run.status = FlowRunStatus::Failed;
    run.error = error_code(looped.error());
  }
  for (FlowStepRun& step : run.steps) {
    if (step.status == FlowStepRunStatus::Pending) step.status = FlowStepRunStatus::Skipped;
  }
  run.finished_at = now_text(task.service);
  // A row that is no longer running (recovered as interrupted) keeps its state.
  (void)task.service.persist_run(run);
  remove_live_run(run.workspace_id, run.id);
}

}  // namespace

void start_run_task(FlowRun run, FlowService service, FlowExecutorHandle executor) {
  add_live_run(run.workspace_id, run.id);
  auto task = std::make_shared<RunTask>(RunTask{std::move(run), std::move(service), std::move(executor)});
  try {
    std::thread([task]() mutable {
      run_to_end(*task);
      task.reset();
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the row stays running without heartbeats and is recovered as interrupted.
    remove_live_run(task->run.workspace_id, task->run.id);
  }
}

}  // namespace runner

namespace {

// The checks of the run inputs; `names` is the caller's list of secret input names.
core::Status check_inputs(const FlowDefinition& definition, json::Value& inputs,
                          const std::vector<std::string>& names) {
  OSTREL_TRY(validation::resolve_inputs(definition, inputs));
  for (const std::string& name : names) {
    if (!inputs.as_object().contains(name)) return core::fail(expression::invalid("FLOW_UNKNOWN_SECRET_INPUT"));
  }
  if (json::to_string(inputs).size() > runner::kMaxInputsBytes) {
    return core::fail(expression::invalid("FLOW_INVALID_INPUTS"));
  }
  return {};
}

// The action whose resource a step uses: its action, or the probe of a poll or waitUntil.
struct PreparedAction {
  const FlowAction* action = nullptr;
  bool probe = false;
};

PreparedAction prepared_action(const FlowStep& step) {
  return std::visit(
      [](const auto& node) -> PreparedAction {
        using Node = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<Node, FlowNode::Action>) {
          return {&node.action, false};
        } else if constexpr (std::is_same_v<Node, FlowNode::Poll> || std::is_same_v<Node, FlowNode::WaitUntil>) {
          return {&node.probe, true};
        } else {
          return {};
        }
      },
      step.node.member);
}

// Takes the snapshot of every action's resource into the run's resources; snapshots taken
// before a failure stay.
core::Status take_snapshots(FlowRun& run, const FlowExecutor& executor, const FlowPersistenceContext& persistence) {
  for (const FlowStep& step : run.definition.steps) {
    const PreparedAction prepared = prepared_action(step);
    if (prepared.action == nullptr) continue;
    OSTREL_TRY_ASSIGN(json::Value snapshot, executor.prepare(*prepared.action, run.context, prepared.probe));
    OSTREL_TRY_ASSIGN(const std::vector<std::string> secrets, executor.snapshot_secret_values(snapshot));
    persistence.extend(secrets);
    run.resources.as_object()[step.id] = std::move(snapshot);
    if (json::to_string(run.resources).size() > runner::kMaxResourcesBytes) {
      return core::fail(expression::invalid("FLOW_RESOURCE_SNAPSHOT_TOO_LARGE"));
    }
  }
  return {};
}

}  // namespace

core::Result<FlowRun> FlowService::run_at_revision(FlowRunInput input, std::optional<std::int64_t> expected_revision,
                                                   FlowExecutorHandle executor) const {
  // The initiator is not policed here: the MCP server's tools check the workspace's policy
  // for runs they start ("mcp") before they call this.
  if (!input.confirm_effects) {
    json::Value details = json::Value::object();
    details.insert("flowId", input.flow_id);
    return core::fail(AppError::confirmation_required(
        "Flow may perform remote side effects; cancellation does not undo them", std::move(details)));
  }
  OSTREL_TRY_ASSIGN(FlowDefinition definition, get(input.workspace_id, input.flow_id));
  if (expected_revision && *expected_revision != definition.revision) {
    return core::fail(expression::invalid("FLOW_CONFIRMATION_STALE"));
  }
  OSTREL_TRY(validation::validate(definition));

  FlowRun run;
  run.id = core::id::new_id();
  run.workspace_id = input.workspace_id;
  run.flow_id = input.flow_id;
  run.definition = std::move(definition);
  run.context = std::move(input);
  run.resources = json::Value::object();
  run.status = FlowRunStatus::Running;
  run.started_at = runner::now_text(*this);
  run.steps.reserve(run.definition.steps.size());
  for (const FlowStep& step : run.definition.steps) {
    FlowStepRun step_run;
    step_run.step_id = step.id;
    run.steps.push_back(std::move(step_run));
  }

  std::optional<AppError> rejected;
  if (auto checked = check_inputs(run.definition, run.context.inputs, run.context.secret_input_names); !checked) {
    rejected = std::move(checked.error());
    run.context.inputs = json::Value::object();
  }
  for (const FlowInputDefinition& declared : run.definition.inputs) {
    auto& names = run.context.secret_input_names;
    if (declared.secret && std::find(names.begin(), names.end(), declared.name) == names.end()) {
      names.push_back(declared.name);
    }
  }

  // The run's own service collects the secret values its stored snapshots are scrubbed of.
  FlowService run_service(pool_, clock_);
  if (!rejected) {
    if (auto taken = take_snapshots(run, *executor, run_service.persistence()); !taken) {
      rejected = std::move(taken.error());
    }
  }
  if (rejected) {
    for (FlowStepRun& step : run.steps) step.status = FlowStepRunStatus::Skipped;
    run.status = FlowRunStatus::ValidationFailed;
    run.error = runner::error_code(*rejected);
    run.finished_at = runner::now_text(*this);
  }

  OSTREL_TRY(run_service.insert_run(run));
  OSTREL_TRY_ASSIGN(FlowRun stored, run_service.get_run(run.workspace_id, run.id));
  if (run.status == FlowRunStatus::Running) {
    runner::start_run_task(std::move(run), std::move(run_service), std::move(executor));
  }
  return stored;
}

}  // namespace ostrel::flow
