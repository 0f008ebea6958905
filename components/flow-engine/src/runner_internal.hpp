// The run task, the run loop and step execution share these: the limits of a running run,
// the record a step works on from its own thread, and the step functions.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/cancel.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/models/flow.hpp"
#include "ostrel/core/mutex.hpp"
#include "ostrel/core/thread_annotations.hpp"
#include "ostrel/flow/executor.hpp"
#include "ostrel/flow/flow_service.hpp"

namespace ostrel::flow::runner {

// Compact JSON text bounds.
inline constexpr std::size_t kMaxInputsBytes = 262'144;
inline constexpr std::size_t kMaxResourcesBytes = 2'097'152;
inline constexpr std::size_t kMaxOutputBytes = 262'144;
inline constexpr std::size_t kMaxHistoryBytes = 4'194'304;

inline constexpr std::chrono::milliseconds kHeartbeatInterval{100};
inline constexpr std::chrono::seconds kAbandonGrace{2};

using SteadyClock = std::chrono::steady_clock;

// Whole milliseconds since `start` on the steady clock.
std::uint64_t elapsed_ms(SteadyClock::time_point start);

// Length of the compact JSON text of a run's step list.
std::size_t history_bytes(const std::vector<core::models::flow::FlowStepRun>& steps);

// The current time of a service's clock as stored timestamp text.
std::string now_text(const FlowService& service);

// What a step that ends well returns: its output and, for a condition, the branch taken.
struct StepOutcome {
  core::json::Value output;
  std::optional<std::string> branch;
};

// One step handed to its worker thread. The worker reads the constant members freely and
// the run only under `mu`; the run loop moves the run back once the step has finished or
// been given up, and sets `abandoned`, after which the worker never touches the run again.
// Shared by the loop and the worker, so whichever outlives the other keeps it alive.
struct StepJob {
  StepJob(FlowService service, FlowExecutorHandle executor, core::models::flow::FlowRun run, std::size_t index,
          core::json::Value context, core::CancelToken token);

  const FlowService service;  // the run's service (its persistence context)
  const FlowExecutorHandle executor;
  const std::size_t index;
  const core::models::flow::FlowStep step;
  const core::models::flow::FlowRunInput input;  // the run's context
  const core::json::Value snapshot;  // the step's resource snapshot, or null
  const core::CancelToken token;  // the step token
  // The run context: read by the worker until it posts its result, taken back by the loop
  // only after that.
  core::json::Value context;

  mutable core::Mutex mu;
  core::CondVar cv;
  core::models::flow::FlowRun run OSTREL_GUARDED_BY(mu);
  bool abandoned OSTREL_GUARDED_BY(mu) = false;
  std::optional<core::Result<StepOutcome>> result OSTREL_GUARDED_BY(mu);

  // Changes the run under the lock; "FLOW_CANCELLED" once the loop has taken it back.
  template <class F>
  core::Status update(F&& change) {
    core::MutexLock lock(mu);
    if (abandoned) return core::fail(cancelled());
    return change(run);
  }
  static core::AppError cancelled();
};

// The executor's own result inside the result of an attempt: the outer error is the
// attempt's own failure, which always fails the step.
using AttemptResult = core::Result<core::Result<core::json::Value>>;

// Records and performs one executor call of the step with `action`. The run's lease is
// checked before the call; the run is not written here: the caller writes it once the step
// goes on (a poll before its pause, a waitUntil with its next check time) or ends (the run
// loop), so each attempt costs one write of the record.
AttemptResult attempt(StepJob& job, const core::models::flow::FlowAction& action);

// The step context with `probe` set to the probe's output.
core::json::Value with_probe(const core::json::Value& context, const core::json::Value& probe);

// Sleeps on the step token; "FLOW_CANCELLED" when it is cancelled first.
core::Status pause(const StepJob& job, std::uint64_t ms);

// Carries out the step's node; never sets the step run's status, output or error.
core::Result<StepOutcome> execute_step(StepJob& job);

// The body of a waitUntil step.
core::Result<StepOutcome> wait_until(StepJob& job, const core::models::flow::FlowNode::WaitUntil& node);

// Starts the detached run task of a stored running run; nobody waits for it.
void start_run_task(core::models::flow::FlowRun run, FlowService service, FlowExecutorHandle executor);

// The runs whose task runs in this process, with the cancellation asked of each. A cancel
// marks the run here and returns; the run reads the mark at its next heartbeat and writes
// its own row as it ends.
void add_live_run(std::string_view workspace_id, std::string_view run_id);
void remove_live_run(std::string_view workspace_id, std::string_view run_id);
// True when the run is live here; it is then marked as to be cancelled.
bool mark_live_run_cancelled(std::string_view workspace_id, std::string_view run_id);
// True when the run is live here and marked as to be cancelled.
bool live_run_cancelled(std::string_view workspace_id, std::string_view run_id);

}  // namespace ostrel::flow::runner

namespace ostrel::flow::wait_until {

// Whether a probe error is worth another attempt.
bool transient(const core::AppError& error);

}  // namespace ostrel::flow::wait_until
