// SSH task commands: save, delete, duplicate and reorder as domain commands; runs, their
// cancellation, logs and history.
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "bus_impl.hpp"
#include "bus_names.hpp"
#include "log.hpp"
#include "ostrel/bus/ssh_commands.hpp"
#include "ostrel/ssh/ssh_service.hpp"

namespace ostrel::bus {

using core::models::SshTask;
using core::models::SshTaskDetail;

namespace {

constexpr std::string_view kSaveAction = "ssh.task.save";
constexpr std::string_view kTaskDeleteAction = "ssh.task.delete";
constexpr std::string_view kDuplicateAction = "ssh.task.duplicate";
constexpr std::string_view kReorderAction = "ssh.task.reorder";
constexpr std::string_view kRunAction = "ssh.task.run";
constexpr std::string_view kCancelAction = "ssh.task.cancel";
constexpr std::string_view kClearAction = "ssh.task.history.clear";
constexpr std::string_view kTaskCommandsTarget = "ostrel_command_bus::ssh_task_commands";

}  // namespace

Result<SshTaskDetail> SshCommands::save_ssh_task(core::models::SshTaskSaveInput input,
                                                 std::optional<core::models::SshTaskSaveInput> base) const {
  return execute_domain_command_with_activity(
      CommandContext::local(kSaveAction),
      [&](core::sqlite::Connection& conn, const CommandContext& context) {
        return ssh::SshService::save_task_on(conn, context, std::move(input), base);
      },
      [](const SshTaskDetail& detail) {
        CommandActivity activity;
        activity.action = std::string(kSaveAction);
        activity.workspace_id = detail.task.workspace_id;
        activity.target_id = detail.task.id;
        activity.details.insert("name", Value(detail.task.name));
        activity.details.insert("stepCount", Value(static_cast<std::uint64_t>(detail.steps.size())));
        activity.details.insert("hasDefaultConnection",
                                Value(detail.local_binding && detail.local_binding->default_connection_id));
        return activity;
      });
}

Status SshCommands::delete_ssh_task(std::string_view workspace_id, std::string_view task_id) const {
  CommandActivity activity;
  activity.action = std::string(kTaskDeleteAction);
  activity.workspace_id = std::string(workspace_id);
  activity.target_id = std::string(task_id);
  activity.details.insert("softDelete", Value(true));
  activity.details.insert("cascade", Value(true));
  const ssh::SshService& service = *impl_->ssh;
  OSTREL_TRY_ASSIGN(auto paths,
                    execute_domain_command(CommandContext::local(kTaskDeleteAction), std::move(activity),
                                           [&](core::sqlite::Connection& conn, const CommandContext& context) {
                                             return service.delete_task_on(conn, context, workspace_id, task_id);
                                           }));
  service.remove_task_log_paths(paths);
  return {};
}

Result<SshTaskDetail> SshCommands::duplicate_ssh_task(std::string_view workspace_id, std::string_view task_id) const {
  return execute_domain_command_with_activity(
      CommandContext::local(kDuplicateAction),
      [&](core::sqlite::Connection& conn, const CommandContext& context) {
        return ssh::SshService::duplicate_task_on(conn, context, workspace_id, task_id);
      },
      [](const SshTaskDetail& detail) {
        CommandActivity activity;
        activity.action = std::string(kDuplicateAction);
        activity.workspace_id = detail.task.workspace_id;
        activity.target_id = detail.task.id;
        activity.details.insert("stepCount", Value(static_cast<std::uint64_t>(detail.steps.size())));
        return activity;
      });
}

Result<std::vector<SshTask>> SshCommands::reorder_ssh_tasks(core::models::SshTasksReorderInput input) const {
  CommandActivity activity;
  activity.action = std::string(kReorderAction);
  activity.workspace_id = input.workspace_id;
  activity.details.insert("taskCount", Value(static_cast<std::uint64_t>(input.task_ids.size())));
  return execute_domain_command(CommandContext::local(kReorderAction), std::move(activity),
                                [&](core::sqlite::Connection& conn, const CommandContext& context) {
                                  return ssh::SshService::reorder_tasks_on(conn, context, input.workspace_id,
                                                                           input.task_ids);
                                });
}

Result<std::vector<SshTask>> SshCommands::list_ssh_tasks(std::string_view workspace_id) const {
  return impl_->ssh->list_tasks(workspace_id);
}

Result<SshTaskDetail> SshCommands::get_ssh_task(std::string_view workspace_id, std::string_view task_id) const {
  return impl_->ssh->get_task(workspace_id, task_id);
}

Result<SshTaskRunReply> SshCommands::run_ssh_task(const core::models::SshTaskRunInput& input,
                                                  SshTaskRunStarter starter) const {
  for (const auto& guard : impl_->extensions.ssh_task_execution_guards()) {
    OSTREL_TRY(guard->validate(input.workspace_id, input.task_id));
  }
  OSTREL_TRY_ASSIGN(auto run, impl_->ssh->run_task(input, starter == SshTaskRunStarter::Person));
  auto details = Value::object();
  details.insert("connectionId", run.connection_id ? Value(*run.connection_id) : Value(nullptr));
  details.insert("taskId", Value(input.task_id));
  auto recorded = impl_->activity_log.record(input.workspace_id, kRunAction, run.id, details);
  return SshTaskRunReply{std::move(run), detail::log_unrecorded_activity(kTaskCommandsTarget, kRunAction, recorded)};
}

Result<SshTaskRunReply> SshCommands::cancel_ssh_task_run(std::string_view workspace_id, std::string_view run_id) const {
  OSTREL_TRY_ASSIGN(auto run, impl_->ssh->cancel_task_run(workspace_id, run_id));
  auto details = Value::object();
  details.insert("taskId", Value(run.task_id));
  // A stop waits for nothing: the activity is written on a thread of its own, since the write
  // may wait for the write lock, and a failure to write it is logged there.
  try {
    std::thread([log = impl_->activity_log, workspace = std::string(workspace_id), id = run.id,
                 details = std::move(details)] {
      (void)detail::log_unrecorded_activity(kTaskCommandsTarget, kCancelAction,
                                            log.record(workspace, kCancelAction, id, details));
    }).detach();
  } catch (const std::system_error& e) {
    const core::Status unstarted = core::fail(core::AppError::io(e.what()));
    return SshTaskRunReply{std::move(run),
                           detail::log_unrecorded_activity(kTaskCommandsTarget, kCancelAction, unstarted)};
  }
  return SshTaskRunReply{std::move(run), {}};
}

Result<std::vector<core::models::SshTaskRun>> SshCommands::list_ssh_task_runs(std::string_view workspace_id,
                                                                              std::string_view task_id) const {
  return impl_->ssh->list_task_runs(workspace_id, task_id);
}

Result<std::vector<core::models::SshTaskRun>> SshCommands::ssh_task_runs_of(
    std::string_view workspace_id, std::string_view task_id, const std::vector<std::string>& run_ids) const {
  return impl_->ssh->task_runs_of(workspace_id, task_id, run_ids);
}

Result<std::string> SshCommands::read_ssh_task_run_log(std::string_view workspace_id, std::string_view run_id) const {
  return impl_->ssh->read_task_run_log(workspace_id, run_id);
}

Result<core::models::SshTaskCleanupResult> SshCommands::clear_ssh_task_runs(
    core::models::SshTaskCleanupInput input) const {
  const std::optional<std::string_view> task_id =
      input.task_id ? std::optional<std::string_view>(*input.task_id) : std::nullopt;
  OSTREL_TRY_ASSIGN(auto result, impl_->ssh->clear_task_runs(input.workspace_id, task_id));
  auto details = Value::object();
  details.insert("deletedRuns", Value(result.deleted_runs));
  details.insert("deletedLogs", Value(result.deleted_logs));
  (void)detail::log_unrecorded_activity(kTaskCommandsTarget, kClearAction,
                                        impl_->activity_log.record(input.workspace_id, kClearAction, task_id, details));
  return result;
}

}  // namespace ostrel::bus
