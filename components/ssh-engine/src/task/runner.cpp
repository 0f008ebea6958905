// The task runner: starting a run, the step loop, the background run and cancellation.
#include <fmt/format.h>

#include <set>
#include <system_error>
#include <thread>

#include "engine_names.hpp"
#include "ostrel/core/id.hpp"
#include "ostrel/core/local_path.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/core/time.hpp"
#include "ostrel/ssh/connection_rules.hpp"
#include "ostrel/ssh/ssh_service.hpp"
#include "ostrel/ssh/ssh_task.hpp"
#include "ostrel/ssh/ssh_task_runner.hpp"
#include "service_shared.hpp"

namespace ostrel::ssh {

using core::models::SshTaskRun;
namespace fs = std::filesystem;

namespace task {

// A step that isn't a command, or a command whose stored config doesn't parse, counts as false, so
// a failure there ends the run.
bool step_continue_on_error(const SshTaskStep& step) {
  if (step.step_type != "command") return false;
  auto config = parse_command_config(step.config_version, step.config_json);
  return config && config->continue_on_error;
}

// Needed for errors that never pass through execute_serial, such as a failed connect. An error
// that execute_serial already redacted simply goes through the same replacement again.
TaskRunOutcome redact_task_run_outcome(TaskRunOutcome outcome, const std::vector<std::string>& secret_values) {
  if (outcome.error) outcome.error = redact_task_secret_values(*outcome.error, secret_values);
  return outcome;
}

// Runs the steps one after another on the calling thread and reports progress through on_event. A
// failed step ends the run unless its config says to continue. With steps A (fails, continue on
// error) and B (succeeds), the events show A as failed while the outcome is "success" with no
// error. An empty step list also gives "success".
TaskRunOutcome execute_serial(TaskStepDriver& driver, std::string_view run_id, std::string_view task_id,
                              const std::vector<SshTaskStep>& steps, const core::CancelToken& cancel,
                              const std::vector<std::string>& secret_values,
                              const std::function<void(core::models::SshTaskRunEvent)>& on_event) {
  for (const auto& step : steps) {
    // Checked before the "running" event, so a step that was not reached leaves no event.
    // Cancelling during a step is up to the driver, which gets the same token.
    if (cancel.is_cancelled()) return {"cancelled", std::nullopt};
    on_event(step_event(run_id, task_id, step, "running", std::nullopt, std::nullopt, std::nullopt));
    const auto started = std::chrono::steady_clock::now();
    // The sink captures the current step and the locals by reference, so it is valid only while
    // this iteration lasts.
    const DriverEventSink sink = [&](DriverEvent event) {
      if (auto* output = std::get_if<DriverEvent::Output>(&event.value)) {
        on_event(output_event(run_id, task_id, step, output->stream,
                              redact_task_secret_values(output->data, secret_values)));
      } else {
        on_event(transfer_event(run_id, task_id, step, std::get<TransferProgress>(event.value)));
      }
    };
    StepResult result = driver.execute_step(step, cancel, sink);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // The clamp comes before the unsigned cast, since a negative count would turn into a huge
    // duration.
    const auto duration = static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
    // On success the value in the result goes where error.exit_code goes for a failed step.
    if (result) {
      on_event(step_event(run_id, task_id, step, "success", duration, *result, std::nullopt));
      continue;
    }
    // A cancelled step is told apart from a failed one by this flag, and its message is not passed
    // on. This test must precede the continue-on-error check, or a cancelled step could let the
    // run go on.
    TaskStepError& error = result.error();
    if (error.cancelled) {
      on_event(step_event(run_id, task_id, step, "cancelled", duration, std::nullopt, std::nullopt));
      return {"cancelled", std::nullopt};
    }
    const bool continues = step_continue_on_error(step);
    // Redacted once here, because the same text goes into the step event and, if the run stops,
    // into the outcome.
    std::string message = redact_task_secret_values(error.message, secret_values);
    on_event(step_event(run_id, task_id, step, "failed", duration, error.exit_code, message));
    if (!continues) return {"failed", std::move(message)};
  }
  return {"success", std::nullopt};
}

}  // namespace task

namespace {

// The background half of a run: it owns everything it is handed.
struct BackgroundRun {
  // A copy of the service that started the run, so the thread holds no reference to the caller's
  // object.
  SshService service;
  SshTaskRun run;
  core::models::SshConnection connection;
  std::vector<core::models::SshTaskStep> steps;
  std::vector<std::string> secret_values;
  // Moved in by run_task after it has written the opening event, so from then on this thread is
  // the one that writes the log.
  task::TaskLogWriter log;
  // A copy of the token kept in the registry, which is the one cancel_task_run signals.
  core::CancelToken cancel;

  // Connects, runs the steps, then closes the run. The results of the closing database calls are
  // dropped because no caller is left to receive them.
  void operator()() {
    // Each event goes to the log first and to the listeners second. The lambda is built inside the
    // call, so its `this` is the object living on the new thread, not the one run_task moved from.
    auto emit = [this](core::models::SshTaskRunEvent event) {
      log.write_event(event);
      service.emit_task_run_event(event);
    };
    task::TaskRunOutcome outcome;
    auto driver = task::NativeTaskDriver::connect(service, connection);
    if (!driver) {
      outcome = {"failed", driver.error()};
    } else {
      outcome = task::execute_serial(*driver, run.id, run.task_id, steps, cancel, secret_values, emit);
      driver->disconnect();
    }
    outcome = task::redact_task_run_outcome(std::move(outcome), secret_values);
    // Built after the redaction, so the log, the row and the listeners get the same redacted
    // error.
    auto closing = task::run_event(run.id, run.task_id, outcome.status, outcome.error);
    log.write_event(closing);
    (void)service.finish_task_run(run.workspace_id, run.id, outcome.status, outcome.error);
    // Sent after finish_task_run, so a listener that reads the row on this event can find the
    // final status there. The retention cleanup below also needs that order: it skips rows that
    // are still "running", and this run should count as finished.
    service.emit_task_run_event(closing);
    (void)service.cleanup_task_retention(run.workspace_id, run.task_id);
    // Last: while the run is registered its thread may still use the service.
    service.unregister_task_run(run.id);
  }
};

}  // namespace

// Tells whether this process still has the run in its registry. fail_orphaned_task_runs_on uses it
// to leave live runs alone.
bool SshService::task_run_registered(std::string_view run_id) const {
  core::MutexLock lock(shared_->task_runs_mutex);
  return shared_->task_runs.contains(run_id);
}

// Does nothing if the id isn't registered, so failure paths can call it without checking first.
void SshService::unregister_task_run(std::string_view run_id) const {
  core::MutexLock lock(shared_->task_runs_mutex);
  if (auto it = shared_->task_runs.find(run_id); it != shared_->task_runs.end()) shared_->task_runs.erase(it);
}

// Asks a run of this process to stop and returns without waiting for it. The background thread
// writes the final status, so the row returned here can still say "running".
Result<SshTaskRun> SshService::cancel_task_run(std::string_view workspace_id, std::string_view run_id) const {
  OSTREL_TRY(validation::validate_workspace_id(workspace_id));
  std::optional<core::CancelToken> cancel;
  {
    core::MutexLock lock(shared_->task_runs_mutex);
    auto it = shared_->task_runs.find(run_id);
    // A run of another workspace is treated like an unknown one, so the caller gets the same
    // not-found error for both. The token is copied out so that cancel() is called after the lock
    // is released.
    if (it != shared_->task_runs.end() && it->second.workspace_id == workspace_id) cancel = it->second.cancel;
  }
  if (!cancel) return fail(AppError::not_found("running SSH task"));
  cancel->cancel();
  return get_task_run(workspace_id, run_id);
}

// Checks everything first, then creates the log, registers the run, inserts its row and starts the
// thread, in that order. The run it returns has status "running"; later progress arrives as events
// and in the row.
Result<SshTaskRun> SshService::run_task(const core::models::SshTaskRunInput& input, bool started_by_person) const {
  OSTREL_TRY(validation::validate_workspace_id(input.workspace_id));
  OSTREL_TRY_ASSIGN(auto detail, get_task(input.workspace_id, input.task_id));
  // The connection is the one in the input, else the task's default, else the one last used. With
  // no input, no default and a last used "c7", the run goes to "c7".
  std::optional<std::string> connection_id = input.connection_id;
  if (!connection_id && detail.local_binding) {
    connection_id = detail.local_binding->default_connection_id ? detail.local_binding->default_connection_id
                                                                : detail.local_binding->last_used_connection_id;
  }
  if (!connection_id) return fail(AppError::validation("SSH task run requires a connection"));
  OSTREL_TRY_ASSIGN(auto connection, get_connection(input.workspace_id, *connection_id));
  // The connection read here is the one the run uses: a caller's confirmation holds only
  // while it still reaches the host the caller confirmed.
  if (input.expected_target && *input.expected_target != core::models::connection_target(connection))
    return fail(AppError::row_conflict("the connection no longer reaches the host the task run was confirmed for"));
  // Inputs typed by a person are put into the steps as they stand, while inputs from any other
  // caller are shell-quoted.
  OSTREL_TRY_ASSIGN(auto steps, task::resolve_enabled_steps(detail.steps, input.inputs,
                                                            started_by_person ? task::InputSubstitution::Verbatim
                                                                              : task::InputSubstitution::ShellQuoted));
  OSTREL_TRY_ASSIGN(auto secret_values, task::task_secret_values(input.inputs, input.secret_input_names));
  if (steps.empty()) return fail(AppError::validation("SSH task has no enabled steps"));

  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return fail(AppError::io(ec.message()));
  // Local files that earlier download steps will have created by the time a later step runs.
  std::set<fs::path> planned;
  for (const auto& step : steps) {
    if (step.step_type != "upload" && step.step_type != "download") continue;
    const bool download = step.step_type == "download";
    const auto* local = step.config_json.as_object().find("localPath");
    // A localPath that is absent or not a string is checked as an empty path.
    const std::string p = local != nullptr && local->is_string() ? local->as_string() : std::string();
    // An absolute path replaces cwd in this join, so relative and absolute spellings of one file
    // can match in `planned`. The comparison is by text: "/tmp/x/../a" and "/tmp/a" count as
    // different.
    const fs::path joined = cwd / p;
    // Values chosen by another system must name an absolute path.
    auto issue =
        started_by_person ? core::local_path::check_runtime(p, download) : core::local_path::check(p, download);
    // Only "missing" is forgiven, and only for a planned file. If step 1 downloads to /tmp/a.txt
    // and step 2 uploads /tmp/a.txt, step 2 passes although the file isn't there yet; with the
    // steps swapped the run is refused.
    if (issue && !(*issue == core::local_path::PathStatus::Missing && planned.contains(joined))) {
      return fail(AppError::validation(
          fmt::format("LOCAL_PATH_UNAVAILABLE:{}:{}", core::local_path::wire_name(*issue), step.name)));
    }
    if (download) planned.insert(joined);
  }

  // A new binding gets no default connection, and an existing one keeps its default, since the
  // conflict branch sets just the last used connection and the time. This is stored before the run
  // starts, so it stays even if a later step here fails.
  OSTREL_TRY(db_.execute(
      "INSERT INTO ssh_task_local_binding (task_id, workspace_id, default_connection_id, last_used_connection_id, "
      "created_at, updated_at) VALUES (?1, ?2, NULL, ?3, ?4, ?4) ON CONFLICT(task_id) DO UPDATE SET "
      "last_used_connection_id = excluded.last_used_connection_id, updated_at = excluded.updated_at",
      {Param(detail.task.id), Param(input.workspace_id), Param(*connection_id), Param(core::time::now_rfc3339())}));

  SshTaskRun run;
  run.id = core::id::new_id();
  run.workspace_id = input.workspace_id;
  run.task_id = detail.task.id;
  run.connection_id = connection_id;
  run.status = "running";
  // The log file is named after the run id, so the id has to be assigned first.
  OSTREL_TRY_ASSIGN(auto log_path, task_log_path(run.id));
  run.log_path = core::text::to_utf8_lossy(log_path.string());
  OSTREL_TRY_ASSIGN(auto log, task::TaskLogWriter::create(log_path.string()));

  // Registered before the row is written: a row whose run is not registered here and whose
  // log is not held is an orphan, and a failure below leaves no such row behind.
  core::CancelToken cancel;
  {
    core::MutexLock lock(shared_->task_runs_mutex);
    shared_->task_runs.insert_or_assign(run.id, Shared::TaskRunRuntime{run.workspace_id, cancel});
  }
  run.started_at = core::time::now_rfc3339();
  auto inserted =
      db_.execute("INSERT INTO ssh_task_run (id, workspace_id, task_id, connection_id, status, started_at, "
                  "finished_at, error_message, log_path) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                  {Param(run.id), Param(run.workspace_id), Param(run.task_id), Param(run.connection_id),
                   Param(run.status), Param(run.started_at), Param(nullptr), Param(nullptr), Param(run.log_path)});
  // Without a row there is nothing to finish, so taking the run out of the registry is enough
  // here.
  if (!inserted) {
    unregister_task_run(run.id);
    return fail(std::move(inserted).error());
  }
  // Written before the thread exists, so the opening event comes ahead of any step event in the
  // log.
  auto opening = task::run_event(run.id, run.task_id, "running", std::nullopt);
  log.write_event(opening);
  emit_task_run_event(opening);

  // `run` is copied, not moved, because the failure branch and the return below still need it.
  BackgroundRun background{*this,          run,   std::move(connection), std::move(steps), std::move(secret_values),
                           std::move(log), cancel};
  try {
    // Detached, so nothing joins the thread; the end of the run shows in the registry, the row and
    // the closing event.
    std::thread(std::move(background)).detach();
  } catch (const std::system_error& e) {
    // std::thread throws when the system can't start a thread. The row already says "running", so
    // it is closed as failed here.
    unregister_task_run(run.id);
    (void)finish_task_run(run.workspace_id, run.id, "failed", std::string("failed to start SSH task run"));
    return fail(AppError::config(fmt::format("failed to start SSH task run: {}", e.what())));
  }
  return run;
}

}  // namespace ostrel::ssh
