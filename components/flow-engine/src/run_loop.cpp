// The run loop: steps in order, each on a worker thread watched by its timer and the
// heartbeat; branches; the statuses that errors turn into.
//
// A step runs on a detached worker thread that shares its StepJob with the loop. The loop
// thread waits on the job's condition variable for the step, its timer and the next
// heartbeat. When the timer or a cancellation wins, the loop cancels the step token, waits
// at most the grace period and then takes the run back and marks the job abandoned: a
// step that is still running can no longer change the run, and what it returns is dropped.
#include <algorithm>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "core_names.hpp"
#include "ostrel/flow/expression.hpp"
#include "ostrel/flow/flow_service.hpp"
#include "runner_internal.hpp"

namespace ostrel::flow {

using namespace core::models::flow;

namespace {

using runner::SteadyClock;
using runner::StepJob;
using runner::StepOutcome;

// What the watch of one step ends with.
struct Watched {
  core::Result<StepOutcome> result;
  SteadyClock::time_point started;
};

void run_worker(const std::shared_ptr<StepJob>& job) {
  core::Result<StepOutcome> result = runner::execute_step(*job);
  core::MutexLock lock(job->mu);
  job->result = std::move(result);
  job->cv.notify_all();
}

// Runs step `index` on its worker while watching its timer and the row's heartbeat; the
// run and the run context are handed to the job and taken back when the watch ends.
Watched watch_step(const FlowService& service, const FlowExecutorHandle& executor, FlowRun& run, std::size_t index,
                   json::Value& context) {
  const std::string workspace_id = run.workspace_id;
  const std::string run_id = run.id;
  const std::uint64_t timeout_ms = run.definition.steps[index].timeout_ms;
  core::CancelToken token;
  const auto started = SteadyClock::now();
  auto job = std::make_shared<StepJob>(service, executor, std::move(run), index, std::move(context), token);

  try {
    std::thread([job]() { run_worker(job); }).detach();
  } catch (const std::system_error& e) {
    core::MutexLock lock(job->mu);
    job->result = core::fail(AppError::io(e.what()));
  }

  const auto deadline = started + std::chrono::milliseconds(timeout_ms);
  auto next_heartbeat = started + runner::kHeartbeatInterval;
  enum class Winner { Timer, Watcher, Step } winner = Winner::Step;
  std::optional<AppError> watcher_error;
  for (;;) {
    bool step_done = false;
    {
      core::MutexLock lock(job->mu);
      const auto wake = std::min(deadline, next_heartbeat);
      while (!job->result && SteadyClock::now() < wake) (void)job->cv.wait_until(job->mu, wake);
      step_done = job->result.has_value();
    }
    // Whatever has finished decides, in the order timer, heartbeat watcher, step.
    if (SteadyClock::now() >= deadline) {
      winner = Winner::Timer;
      break;
    }
    if (!step_done && SteadyClock::now() >= next_heartbeat) {
      auto beat = service.heartbeat(workspace_id, run_id);
      if (!beat) {
        watcher_error = std::move(beat.error());
      } else if (!*beat || **beat != 0) {
        watcher_error = expression::invalid("FLOW_CANCELLED");
      }
      next_heartbeat = SteadyClock::now() + runner::kHeartbeatInterval;
      if (SteadyClock::now() >= deadline) {
        winner = Winner::Timer;
        break;
      }
      if (watcher_error) {
        winner = Winner::Watcher;
        break;
      }
    }
    if (step_done) {
      winner = Winner::Step;
      break;
    }
  }

  core::MutexLock lock(job->mu);
  if (winner != Winner::Step) {
    token.cancel();
    const auto give_up = SteadyClock::now() + runner::kAbandonGrace;
    while (!job->result && SteadyClock::now() < give_up) (void)job->cv.wait_until(job->mu, give_up);
  }
  job->abandoned = true;
  run = std::move(job->run);
  if (winner == Winner::Step) {
    // The worker has posted its result and no longer reads the context.
    context = std::move(job->context);
    return Watched{std::move(*job->result), started};
  }
  if (winner == Winner::Timer) return Watched{core::fail(expression::invalid("FLOW_TIMEOUT")), started};
  return Watched{core::fail(std::move(*watcher_error)), started};
}

// The index the loop goes on with after step i; "FLOW_INVALID_BRANCH" for a target that
// names no step.
core::Result<std::size_t> next_index(const FlowRun& run, std::size_t i, const std::optional<std::string>& branch) {
  const FlowStep& step = run.definition.steps[i];
  const std::optional<std::string>& target = branch ? branch : step.next;
  if (!target) return i + 1;
  const auto& steps = run.definition.steps;
  if (*target == "$end") return steps.size();
  const auto found = std::find_if(steps.begin(), steps.end(), [&](const FlowStep& s) { return s.id == *target; });
  if (found == steps.end()) return core::fail(expression::invalid("FLOW_INVALID_BRANCH"));
  return static_cast<std::size_t>(found - steps.begin());
}

FlowStepRunStatus step_status_for(const std::string& code) {
  if (code == "FLOW_TIMEOUT") return FlowStepRunStatus::TimedOut;
  if (code == "FLOW_CANCELLED") return FlowStepRunStatus::Cancelled;
  return FlowStepRunStatus::Failed;
}

FlowRunStatus run_status_for(const std::string& code) {
  if (code == "FLOW_TIMEOUT") return FlowRunStatus::TimedOut;
  if (code == "FLOW_CANCELLED") return FlowRunStatus::Cancelled;
  return FlowRunStatus::Failed;
}

// Ends the run at a failed step.
void fail_step(FlowRun& run, std::size_t i, const AppError& error, SteadyClock::time_point started) {
  const std::string code = runner::error_code(error);
  FlowStepRun& step_run = run.steps[i];
  step_run.status = step_status_for(code);
  step_run.error = code;
  if (!step_run.attempts.empty() && step_run.attempts.back().output) {
    step_run.output = step_run.attempts.back().output;
    if (runner::history_bytes(run.steps) > runner::kMaxHistoryBytes) step_run.output.reset();
  }
  if (!step_run.attempts.empty()) {
    FlowAttempt& last = step_run.attempts.back();
    if (!last.output && !last.error) {
      last.error = code;
      last.duration_ms = runner::elapsed_ms(started);
    }
  }
  run.status = run_status_for(code);
  run.error = code;
}

}  // namespace

core::Status FlowService::execute_run(FlowRun& run, const FlowExecutorHandle& executor) const {
  json::Value context = json::Value::object();
  context.insert("inputs", run.context.inputs);
  context.insert("steps", json::Value::object());
  std::size_t i = 0;
  for (;;) {
    if (i >= run.steps.size()) {
      run.status = FlowRunStatus::Succeeded;
      return {};
    }
    OSTREL_TRY_ASSIGN(const std::optional<std::int64_t> cancel_flag, heartbeat(run.workspace_id, run.id));
    if (!cancel_flag || *cancel_flag != 0) {
      run.status = FlowRunStatus::Cancelled;
      return {};
    }
    run.steps[i].status = FlowStepRunStatus::Running;
    run.steps[i].started_at = runner::now_text(*this);
    OSTREL_TRY(persist_run(run));

    Watched watched = watch_step(*this, executor, run, i, context);
    FlowStepRun& step_run = run.steps[i];
    step_run.duration_ms = runner::elapsed_ms(watched.started);
    step_run.next_check_at.reset();
    if (!watched.result) {
      fail_step(run, i, watched.result.error(), watched.started);
      return {};
    }

    StepOutcome& outcome = *watched.result;
    step_run.output = outcome.output;
    if (runner::history_bytes(run.steps) > runner::kMaxHistoryBytes) {
      step_run.output.reset();
      fail_step(run, i, expression::invalid("FLOW_HISTORY_LIMIT"), watched.started);
      return {};
    }
    step_run.status = FlowStepRunStatus::Succeeded;
    context.as_object()["steps"].as_object()[step_run.step_id] = std::move(outcome.output);
    OSTREL_TRY(persist_run(run));

    OSTREL_TRY_ASSIGN(const std::size_t next, next_index(run, i, outcome.branch));
    for (std::size_t skipped = i + 1; skipped < next && skipped < run.steps.size(); ++skipped) {
      run.steps[skipped].status = FlowStepRunStatus::Skipped;
    }
    i = next;
  }
}

}  // namespace ostrel::flow
