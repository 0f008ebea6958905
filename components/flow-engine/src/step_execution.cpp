// One step of a run: attempts of executor calls, waits, polls and conditions.
#include <utility>
#include <variant>

#include "core_names.hpp"
#include "ostrel/flow/expression.hpp"
#include "runner_internal.hpp"

namespace ostrel::flow::runner {

using namespace core::models::flow;

namespace {

json::Value step_snapshot(const FlowRun& run, std::size_t index) {
  if (const json::Value* found = run.resources.is_object() ? run.resources.find(run.steps[index].step_id) : nullptr) {
    return *found;
  }
  return json::Value();
}

core::Result<StepOutcome> run_action(StepJob& job, const FlowNode::Action& node) {
  OSTREL_TRY_ASSIGN(core::Result<json::Value> executed, attempt(job, node.action));
  OSTREL_TRY_ASSIGN(json::Value output, std::move(executed));
  return StepOutcome{std::move(output), std::nullopt};
}

core::Result<StepOutcome> run_condition(StepJob& job, const FlowNode::Condition& node) {
  OSTREL_TRY_ASSIGN(const bool matched, expression::predicate(node.predicate, job.context));
  json::Value output = json::Value::object();
  output.insert("matched", matched);
  OSTREL_TRY_ASSIGN(json::Value input, expression::resolve(to_json(node.predicate), job.context));
  OSTREL_TRY(job.update([&](FlowRun& run) -> core::Status {
    FlowAttempt recorded;
    recorded.number = 1;
    recorded.input = std::move(input);
    recorded.output = output;
    run.steps[job.index].attempts.push_back(std::move(recorded));
    return {};
  }));
  return StepOutcome{std::move(output), matched ? node.if_true : node.if_false};
}

core::Result<StepOutcome> run_wait(StepJob& job, const FlowNode::Wait& node) {
  OSTREL_TRY(job.update([&](FlowRun& run) -> core::Status {
    FlowAttempt recorded;
    recorded.number = 1;
    recorded.input = json::Value::object();
    recorded.input.insert("durationMs", node.duration_ms);
    run.steps[job.index].attempts.push_back(std::move(recorded));
    return job.service.persist_run(run);
  }));
  OSTREL_TRY(pause(job, node.duration_ms));
  json::Value output = json::Value::object();
  output.insert("waitedMs", node.duration_ms);
  OSTREL_TRY(job.update([&](FlowRun& run) -> core::Status {
    FlowAttempt& first = run.steps[job.index].attempts.front();
    first.output = output;
    first.duration_ms = node.duration_ms;
    return {};
  }));
  return StepOutcome{std::move(output), std::nullopt};
}

core::Result<StepOutcome> run_poll(StepJob& job, const FlowNode::Poll& node) {
  for (std::uint32_t n = 1; n <= node.max_attempts; ++n) {
    if (job.token.is_cancelled()) return core::fail(StepJob::cancelled());
    OSTREL_TRY_ASSIGN(core::Result<json::Value> executed, attempt(job, node.probe));
    OSTREL_TRY_ASSIGN(json::Value output, std::move(executed));
    OSTREL_TRY_ASSIGN(const bool held, expression::predicate(node.predicate, with_probe(job.context, output)));
    if (held) return StepOutcome{std::move(output), std::nullopt};
    if (n == node.max_attempts) break;
    // The attempt is stored once, before the pause; the last one goes with the step's end.
    OSTREL_TRY(job.update([&](FlowRun& run) { return job.service.persist_run(run); }));
    OSTREL_TRY(pause(job, node.interval_ms));
  }
  return core::fail(expression::invalid("FLOW_MAX_ATTEMPTS"));
}

}  // namespace

json::Value with_probe(const json::Value& context, const json::Value& probe) {
  json::Value copy = context;
  copy.as_object()["probe"] = probe;
  return copy;
}

core::Status pause(const StepJob& job, std::uint64_t ms) {
  if (job.token.wait_for(std::chrono::milliseconds(ms))) return core::fail(StepJob::cancelled());
  return {};
}

StepJob::StepJob(FlowService service_in, FlowExecutorHandle executor_in, FlowRun run_in, std::size_t index_in,
                 json::Value context_in, core::CancelToken token_in)
    : service(std::move(service_in)),
      executor(std::move(executor_in)),
      index(index_in),
      step(run_in.definition.steps[index_in]),
      input(run_in.context),
      snapshot(step_snapshot(run_in, index_in)),
      token(std::move(token_in)),
      context(std::move(context_in)),
      run(std::move(run_in)) {}

AppError StepJob::cancelled() { return expression::invalid("FLOW_CANCELLED"); }

AttemptResult attempt(StepJob& job, const FlowAction& action) {
  FlowAction resolved = action;
  OSTREL_TRY_ASSIGN(resolved.arguments, expression::resolve(action.arguments, job.context));
  OSTREL_TRY(job.update([&](FlowRun& run) -> core::Status {
    auto& attempts = run.steps[job.index].attempts;
    FlowAttempt opened;
    opened.number = static_cast<std::uint32_t>(attempts.size() + 1);
    opened.input = resolved.arguments;
    attempts.push_back(std::move(opened));
    // The lease is checked before the executor acts; the record itself is written once the
    // attempt has its result.
    OSTREL_TRY_ASSIGN(const std::optional<std::int64_t> lease, job.service.heartbeat(run.workspace_id, run.id));
    if (!lease) return core::fail(expression::invalid("FLOW_RUN_LEASE_LOST"));
    return {};
  }));
  if (job.token.is_cancelled()) return core::fail(StepJob::cancelled());

  const auto started = SteadyClock::now();
  core::Result<json::Value> executed =
      job.executor->execute(resolved, job.snapshot, job.input, job.token, job.service.persistence());
  const std::uint64_t duration = elapsed_ms(started);

  OSTREL_TRY(job.update([&](FlowRun& run) -> core::Status {
    FlowStepRun& step_run = run.steps[job.index];
    FlowAttempt& last = step_run.attempts.back();
    last.duration_ms = duration;
    if (executed) {
      if (json::to_string(*executed).size() > kMaxOutputBytes) {
        return core::fail(expression::invalid("FLOW_OUTPUT_TOO_LARGE"));
      }
      last.output = *executed;
    } else {
      const AppError& error = executed.error();
      last.error = error_code(error);
      if (error.kind() == core::ErrorKind::FlowActionFailed && error.details() != nullptr &&
          json::to_string(*error.details()).size() <= kMaxOutputBytes) {
        last.output = *error.details();
      }
    }
    if (history_bytes(run.steps) > kMaxHistoryBytes) {
      step_run.attempts.back().output.reset();
      return core::fail(expression::invalid("FLOW_HISTORY_LIMIT"));
    }
    return {};
  }));
  return executed;
}

core::Result<StepOutcome> execute_step(StepJob& job) {
  return std::visit(
      [&](const auto& node) -> core::Result<StepOutcome> {
        using Node = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<Node, FlowNode::Action>) {
          return run_action(job, node);
        } else if constexpr (std::is_same_v<Node, FlowNode::Condition>) {
          return run_condition(job, node);
        } else if constexpr (std::is_same_v<Node, FlowNode::Poll>) {
          return run_poll(job, node);
        } else if constexpr (std::is_same_v<Node, FlowNode::WaitUntil>) {
          return wait_until(job, node);
        } else {
          return run_wait(job, node);
        }
      },
      job.step.node.member);
}

}  // namespace ostrel::flow::runner
