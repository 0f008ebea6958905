/*
 * Forwards commands on saved SSH tasks and their runs to the SSH bus. Most results go through the
 * shared `reply`; starting and cancelling a run go through `run_reply` instead, because the bus
 * answers them with a wrapper from which the page gets only the run. Starting a run is the one
 * traced command here.
 */
#include "ostrel/bus/ssh_commands.hpp"
#include "ostrel/core/models/ssh_task.hpp"
#include "ssh/handlers.hpp"
#include "support.hpp"

namespace ostrel::desktop::ssh_commands {

using core::models::SshTaskCancelInput;
using core::models::SshTaskCleanupInput;
using core::models::SshTaskRunInput;
using core::models::SshTaskSaveInput;
using core::models::SshTasksReorderInput;

namespace {

// The run itself; what failed after it started (its activity record) was logged by the bus.
Reply run_reply(core::Result<bus::SshTaskRunReply> started) {
  // The error has to leave first, since `started->run` may only be read when a value is present.
  // It is moved out because this function owns the result.
  if (!started) return app::reject(std::move(started).error());
  // Other members of the bus reply are dropped here, so a problem carried beside the run does not
  // turn a started run into a failed command.
  return reply_json(started->run);
}

}  // namespace

ssh_tasks_list_reply ssh_tasks_list(const CommandCall& call, std::string workspace_id) {
  return reply(bus::SshCommands(command_bus(call)).list_ssh_tasks(workspace_id));
}

ssh_tasks_reorder_reply ssh_tasks_reorder(const CommandCall& call, SshTasksReorderInput input) {
  return reply(bus::SshCommands(command_bus(call)).reorder_ssh_tasks(std::move(input)));
}

ssh_task_get_reply ssh_task_get(const CommandCall& call, std::string workspace_id, std::string task_id) {
  return reply(bus::SshCommands(command_bus(call)).get_ssh_task(workspace_id, task_id));
}

// `base` is optional: without it the bus receives an empty optional, not a default record.
ssh_task_save_reply ssh_task_save(const CommandCall& call, SshTaskSaveInput input,
                                  std::optional<SshTaskSaveInput> base) {
  return reply(bus::SshCommands(command_bus(call)).save_ssh_task(std::move(input), std::move(base)));
}

ssh_task_delete_reply ssh_task_delete(const CommandCall& call, std::string workspace_id, std::string task_id) {
  return reply(bus::SshCommands(command_bus(call)).delete_ssh_task(workspace_id, task_id));
}

ssh_task_duplicate_reply ssh_task_duplicate(const CommandCall& call, std::string workspace_id, std::string task_id) {
  return reply(bus::SshCommands(command_bus(call)).duplicate_ssh_task(workspace_id, task_id));
}

// The starter is fixed to Person and cannot be set by the page's input. `traced` sees the whole
// bus result before `run_reply` reduces it, so the log records a refused start as failed.
ssh_task_run_reply ssh_task_run(const CommandCall& call, SshTaskRunInput input) {
  return run_reply(traced(call.command, [&] {
    return bus::SshCommands(command_bus(call)).run_ssh_task(input, bus::SshTaskRunStarter::Person);
  }));
}

// Shares `run_reply` with ssh_task_run, so the page reads the same run record after starting and
// after cancelling.
ssh_task_run_cancel_reply ssh_task_run_cancel(const CommandCall& call, SshTaskCancelInput input) {
  return run_reply(bus::SshCommands(command_bus(call)).cancel_ssh_task_run(input.workspace_id, input.run_id));
}

ssh_task_run_log_read_reply ssh_task_run_log_read(const CommandCall& call, std::string workspace_id,
                                                  std::string run_id) {
  return reply(bus::SshCommands(command_bus(call)).read_ssh_task_run_log(workspace_id, run_id));
}

ssh_task_runs_list_reply ssh_task_runs_list(const CommandCall& call, std::string workspace_id, std::string task_id) {
  return reply(bus::SshCommands(command_bus(call)).list_ssh_task_runs(workspace_id, task_id));
}

// Run ids are looked up within one task of one workspace, so all three arguments go to the bus.
ssh_task_runs_of_reply ssh_task_runs_of(const CommandCall& call, std::string workspace_id, std::string task_id,
                                        std::vector<std::string> run_ids) {
  return reply(bus::SshCommands(command_bus(call)).ssh_task_runs_of(workspace_id, task_id, run_ids));
}

ssh_task_runs_clear_reply ssh_task_runs_clear(const CommandCall& call, SshTaskCleanupInput input) {
  return reply(bus::SshCommands(command_bus(call)).clear_ssh_task_runs(std::move(input)));
}

}  // namespace ostrel::desktop::ssh_commands
