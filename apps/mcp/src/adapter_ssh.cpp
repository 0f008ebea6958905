// The adapter's SSH operations: saved connections and one-shot commands.
#include "adapter_results.hpp"
#include "ostrel/bus/ssh_commands.hpp"
#include "ostrel/mcp/adapter.hpp"
#include "ostrel/mcp/call_control.hpp"
#include "ostrel/mcp/read_model.hpp"

namespace ostrel::mcp {

using adapter_results::shut_down;

namespace {

// Fixed sentences for the connection and one-shot operations. They are string literals, so the
// views stay valid for the whole run. They carry none of the bus's error text; two failures of one
// operation that share a sentence differ only in the code that plain puts beside it.
constexpr std::string_view kSaveFailed = "The command-bus SSH connection save operation failed.";
constexpr std::string_view kListFailed = "The command-bus SSH connection list operation failed.";
constexpr std::string_view kCommandFailed = "The command-bus SSH command failed.";
constexpr std::string_view kDiagnosticFailed = "The command-bus SSH diagnostic failed.";

// Pairs a sentence chosen by the caller with the bus's own error code. Both are copied into
// strings, so the result outlives the error and whatever the message view points into. The error's
// own text is lost unless the caller passes it as the message.
CommandBusAdapterError plain(std::string_view message, const core::AppError& error) {
  return CommandBusAdapterError{.code = std::string(error.code()), .message = std::string(message)};
}

// The message of a failed command run: the validation reason class, the incomplete remote
// state, or the operation's own sentence.
CommandBusAdapterError command_error(std::string_view fallback, const core::AppError& error) {
  // Points at fallback or at a string literal, never into the local text below, which is destroyed
  // before plain copies the message.
  std::string_view message = fallback;
  // The kind is tested before the code, so a Validation error gets one of the three validation
  // sentences whatever its code is. Only the sentence changes; the code stays as the bus gave it.
  if (error.kind() == core::ErrorKind::Validation) {
    const std::string text = error.message();
    // The reason is recognised by words inside the error's message, so these fragments must match
    // the wording used where the error is raised. For "command exceeds 4096 characters" the first
    // search finds nothing and the second matches, which selects the 4096 sentence. A text holding
    // both fragments gets the control-character sentence, and any other wording falls through to
    // the general one.
    if (text.find("control characters") != std::string::npos)
      message = "SSH command validation failed: control characters/newlines are not allowed.";
    else if (text.find("4096 characters") != std::string::npos)
      message = "SSH command validation failed: command exceeds 4096 characters.";
    else
      message = "SSH command validation failed before execution.";
  } else if (error.code() == "SSH_TASK_INCOMPLETE_REMOTE_STATE") {
    message = "The SSH task cannot run because its latest remote state requires a newer compatible client.";
  }
  return plain(message, error);
}

// The message of a failed one-shot run: the engine's own sentence when the run was
// cancelled or the account's login shell did not run it, else as command_error. (A command
// the time limit stopped is no failure: its result says so.)
CommandBusAdapterError run_error(std::string_view fallback, const core::AppError& error) {
  // For these two kinds the error's text, passed through safe_error_text, becomes the message and
  // fallback goes unused. Every other kind gets a fixed sentence from command_error.
  if (error.kind() == core::ErrorKind::Timeout || error.kind() == core::ErrorKind::Unsupported)
    return plain(safe_error_text(error.text()), error);
  return command_error(fallback, error);
}

// A refused login or host key is the connection's own sentence, as a task step reports it
// (the host it quotes as a connection summary shows it).
CommandBusAdapterError connect_or_run_error(std::string_view fallback, const core::AppError& error) {
  // Config is taken out first, then run_error handles Timeout and Unsupported, and command_error
  // gets the rest. With kCommandFailed as fallback, a Config error shows its own text, a
  // Validation error one of the validation sentences, and any remaining kind shows kCommandFailed
  // unless its code is the incomplete-state one.
  if (error.kind() == core::ErrorKind::Config) return plain(safe_error_text(error.text()), error);
  return run_error(fallback, error);
}

// Takes the result by value so that the payload can be moved out instead of copied. Of an error
// only the code survives, beside the fixed message: callers get no validation reason in the
// sentence, which command_error would give them.
template <class T>
AdapterResult<T> mapped_plain(core::Result<T> result, std::string_view message) {
  if (!result) return std::unexpected(plain(message, result.error()));
  return std::move(*result);
}

// Success has no value here, so there is nothing to dereference and move as the template does. A
// non-template is preferred when both overloads match equally, which is how delete_ssh_task
// arrives here with its Status.
AdapterResult<void> mapped_plain(core::Status status, std::string_view message) {
  if (!status) return std::unexpected(plain(message, status.error()));
  return {};
}

}  // namespace

// CommandBusAdapter's own versions of the SSH operations, from here to get_ssh_host_key, leave
// their parameters unnamed and give the shut-down error for any input. LocalCommandBusAdapter
// gives the same error once it has stopped, so code and message do not tell a caller which of the
// two answered.
AdapterResult<core::models::SshConnection> CommandBusAdapter::save_ssh_connection(core::models::SshConnectionInput) {
  return std::unexpected(shut_down());
}
AdapterResult<std::vector<core::models::SshConnection>> CommandBusAdapter::list_ssh_connections(std::string_view) {
  return std::unexpected(shut_down());
}
AdapterResult<core::models::SshDiagnosticResult> CommandBusAdapter::run_ssh_command(
    const core::models::SshDiagnosticInput&) {
  return std::unexpected(shut_down());
}
AdapterResult<core::models::SshDiagnosticResult> CommandBusAdapter::run_ssh_diagnostic(
    const core::models::SshDiagnosticInput&) {
  return std::unexpected(shut_down());
}

AdapterResult<std::vector<core::models::SshCommandHistoryEntry>> CommandBusAdapter::list_ssh_command_history(
    core::models::SshCommandHistoryQuery) {
  return std::unexpected(shut_down());
}

AdapterResult<void> CommandBusAdapter::delete_ssh_connection(std::string_view, std::string_view) {
  return std::unexpected(shut_down());
}

// An error rather than an empty vector, which a caller would read as a workspace without tasks.
AdapterResult<std::vector<core::models::SshTask>> CommandBusAdapter::list_ssh_tasks(std::string_view) {
  return std::unexpected(shut_down());
}
AdapterResult<core::models::SshTaskDetail> CommandBusAdapter::get_ssh_task(std::string_view, std::string_view) {
  return std::unexpected(shut_down());
}
AdapterResult<core::models::SshTaskDetail> CommandBusAdapter::save_ssh_task(core::models::SshTaskSaveInput) {
  return std::unexpected(shut_down());
}
AdapterResult<core::models::SshTaskDetail> CommandBusAdapter::duplicate_ssh_task(std::string_view, std::string_view) {
  return std::unexpected(shut_down());
}
AdapterResult<std::vector<core::models::SshTask>> CommandBusAdapter::reorder_ssh_tasks(
    core::models::SshTasksReorderInput) {
  return std::unexpected(shut_down());
}
AdapterResult<void> CommandBusAdapter::delete_ssh_task(std::string_view, std::string_view) {
  return std::unexpected(shut_down());
}
AdapterResult<core::models::SshTaskRun> CommandBusAdapter::run_ssh_task(const core::models::SshTaskRunInput&) {
  return std::unexpected(shut_down());
}
AdapterResult<core::models::SshTaskRun> CommandBusAdapter::cancel_ssh_task_run(std::string_view, std::string_view) {
  return std::unexpected(shut_down());
}
AdapterResult<std::vector<core::models::SshTaskRun>> CommandBusAdapter::list_ssh_task_runs(std::string_view,
                                                                                           std::string_view) {
  return std::unexpected(shut_down());
}
AdapterResult<std::string> CommandBusAdapter::read_ssh_task_run_log(std::string_view, std::string_view) {
  return std::unexpected(shut_down());
}
AdapterResult<core::models::SshTaskCleanupResult> CommandBusAdapter::clear_ssh_task_runs(
    core::models::SshTaskCleanupInput) {
  return std::unexpected(shut_down());
}

AdapterResult<core::models::SshTestResult> CommandBusAdapter::test_ssh_connection(core::models::SshConnectionInput) {
  return std::unexpected(shut_down());
}
// Fails outright; an empty optional would count as a successful answer that there is no key.
AdapterResult<std::optional<core::models::SshHostFingerprintInfo>> CommandBusAdapter::get_ssh_host_key(std::string_view,
                                                                                                       std::string_view,
                                                                                                       std::uint16_t) {
  return std::unexpected(shut_down());
}

// Shows the steps that the other Local operations follow too: refuse when stopped, build a
// short-lived SshCommands over bus_ for one call, then turn the outcome into an AdapterResult.
AdapterResult<core::models::SshConnection> LocalCommandBusAdapter::save_ssh_connection(
    core::models::SshConnectionInput input) {
  // Tested before SshCommands is built, so a stopped adapter starts no work on bus_; the input,
  // taken by value, is simply dropped.
  if (stopped()) return std::unexpected(shut_down());
  auto saved = bus::SshCommands(bus_).save_ssh_connection(std::move(input));
  // Uses plain, so a rejected input is reported with its code but always with kSaveFailed as the
  // message.
  if (!saved) return std::unexpected(plain(kSaveFailed, saved.error()));
  // *saved is an lvalue, so without the move the connection would be copied into the result.
  return std::move(*saved);
}

AdapterResult<std::vector<core::models::SshConnection>> LocalCommandBusAdapter::list_ssh_connections(
    std::string_view workspace_id) {
  if (stopped()) return std::unexpected(shut_down());
  auto list = bus::SshCommands(bus_).list_ssh_connections(workspace_id);
  // Only a bus error gives kListFailed; an empty list is a success and is returned as such.
  if (!list) return std::unexpected(plain(kListFailed, list.error()));
  return std::move(*list);
}

// The token that bounded hands to the lambda goes on into the bus call, which is how the bound
// reaches the running command. The lambda captures input by reference, so it is valid only while
// this call is running.
AdapterResult<core::models::SshDiagnosticResult> LocalCommandBusAdapter::run_ssh_command(
    const core::models::SshDiagnosticInput& input) {
  if (stopped()) return std::unexpected(shut_down());
  // Bounded by the call: a cancelled call or the safety deadline ends the connection.
  auto result = call_control::bounded<core::models::SshDiagnosticResult>(
      [&](const core::CancelToken& cancel) { return bus::SshCommands(bus_).run_ssh_command(input, cancel); });
  if (!result) return std::unexpected(connect_or_run_error(kCommandFailed, result.error()));
  return std::move(*result);
}

// Takes the same input type and the same error path as run_ssh_command; only the bus call and the
// fallback sentence differ. A change to the bounding or the error mapping of one usually concerns
// the other.
AdapterResult<core::models::SshDiagnosticResult> LocalCommandBusAdapter::run_ssh_diagnostic(
    const core::models::SshDiagnosticInput& input) {
  if (stopped()) return std::unexpected(shut_down());
  // Bounded by the call: a cancelled call or the safety deadline ends the connection.
  auto result = call_control::bounded<core::models::SshDiagnosticResult>(
      [&](const core::CancelToken& cancel) { return bus::SshCommands(bus_).run_ssh_diagnostic(input, cancel); });
  if (!result) return std::unexpected(connect_or_run_error(kDiagnosticFailed, result.error()));
  return std::move(*result);
}

AdapterResult<std::vector<core::models::SshCommandHistoryEntry>> LocalCommandBusAdapter::list_ssh_command_history(
    core::models::SshCommandHistoryQuery query) {
  if (stopped()) return std::unexpected(shut_down());
  // The query is passed on as it came; this layer applies no limits or defaults of its own.
  auto list = bus::SshCommands(bus_).list_ssh_command_history(query);
  if (!list) return std::unexpected(plain("The command-bus SSH command history list operation failed.", list.error()));
  return std::move(*list);
}

AdapterResult<std::vector<core::models::SshTask>> LocalCommandBusAdapter::list_ssh_tasks(
    std::string_view workspace_id) {
  if (stopped()) return std::unexpected(shut_down());
  return mapped_plain(bus::SshCommands(bus_).list_ssh_tasks(workspace_id),
                      "The command-bus SSH task list operation failed.");
}

// Both ids are string views and go to the bus workspace first, so the compiler would not notice if
// they were swapped.
AdapterResult<core::models::SshTaskDetail> LocalCommandBusAdapter::get_ssh_task(std::string_view workspace_id,
                                                                                std::string_view task_id) {
  if (stopped()) return std::unexpected(shut_down());
  return mapped_plain(bus::SshCommands(bus_).get_ssh_task(workspace_id, task_id),
                      "The command-bus SSH task detail operation failed.");
}

// The input is moved into the bus call and must not be read afterwards; the detail returned is the
// bus's answer, not an echo of the input.
AdapterResult<core::models::SshTaskDetail> LocalCommandBusAdapter::save_ssh_task(core::models::SshTaskSaveInput input) {
  if (stopped()) return std::unexpected(shut_down());
  return mapped_plain(bus::SshCommands(bus_).save_ssh_task(std::move(input)),
                      "The command-bus SSH task save operation failed.");
}

AdapterResult<core::models::SshTaskDetail> LocalCommandBusAdapter::duplicate_ssh_task(std::string_view workspace_id,
                                                                                      std::string_view task_id) {
  if (stopped()) return std::unexpected(shut_down());
  return mapped_plain(bus::SshCommands(bus_).duplicate_ssh_task(workspace_id, task_id),
                      "The command-bus SSH task duplicate operation failed.");
}

AdapterResult<std::vector<core::models::SshTask>> LocalCommandBusAdapter::reorder_ssh_tasks(
    core::models::SshTasksReorderInput input) {
  if (stopped()) return std::unexpected(shut_down());
  return mapped_plain(bus::SshCommands(bus_).reorder_ssh_tasks(std::move(input)),
                      "The command-bus SSH task reorder operation failed.");
}

// The bus answers with a Status, so success is an empty result and a failure keeps the bus's code.
AdapterResult<void> LocalCommandBusAdapter::delete_ssh_task(std::string_view workspace_id, std::string_view task_id) {
  if (stopped()) return std::unexpected(shut_down());
  return mapped_plain(bus::SshCommands(bus_).delete_ssh_task(workspace_id, task_id),
                      "The command-bus SSH task delete operation failed.");
}

AdapterResult<std::vector<core::models::SshTaskRun>> LocalCommandBusAdapter::list_ssh_task_runs(
    std::string_view workspace_id, std::string_view task_id) {
  if (stopped()) return std::unexpected(shut_down());
  return mapped_plain(bus::SshCommands(bus_).list_ssh_task_runs(workspace_id, task_id),
                      "The command-bus SSH task run list operation failed.");
}

// The log passes through as one string, moved rather than copied, and is not shortened here.
AdapterResult<std::string> LocalCommandBusAdapter::read_ssh_task_run_log(std::string_view workspace_id,
                                                                         std::string_view run_id) {
  if (stopped()) return std::unexpected(shut_down());
  return mapped_plain(bus::SshCommands(bus_).read_ssh_task_run_log(workspace_id, run_id),
                      "The command-bus SSH task log read operation failed.");
}

AdapterResult<core::models::SshTaskCleanupResult> LocalCommandBusAdapter::clear_ssh_task_runs(
    core::models::SshTaskCleanupInput input) {
  if (stopped()) return std::unexpected(shut_down());
  return mapped_plain(bus::SshCommands(bus_).clear_ssh_task_runs(std::move(input)),
                      "The command-bus SSH task run cleanup failed.");
}

// Unlike the one-shot commands, this is not wrapped in call_control::bounded and hands the bus no
// cancel token. A run is cancelled separately, by its run id, through cancel_ssh_task_run.
AdapterResult<core::models::SshTaskRun> LocalCommandBusAdapter::run_ssh_task(
    const core::models::SshTaskRunInput& input) {
  if (stopped()) return std::unexpected(shut_down());
  auto reply = bus::SshCommands(bus_).run_ssh_task(input, bus::SshTaskRunStarter::Automation);
  // With command_error, a non-Validation error coded SSH_TASK_INCOMPLETE_REMOTE_STATE gets its own
  // sentence here. Timeout and Config errors have no special text on this path and otherwise show
  // the fallback.
  if (!reply) return std::unexpected(command_error("The command-bus SSH task execution failed.", reply.error()));
  // Must come before the return below, which moves reply->run away: the three ids are read from it
  // here. A run that the bus refused has already returned, so it is never remembered.
  remember_run(
      {.flow = false, .workspace_id = reply->run.workspace_id, .task_id = reply->run.task_id, .run_id = reply->run.id});
  return std::move(reply->run);
}

AdapterResult<core::models::SshTaskRun> LocalCommandBusAdapter::cancel_ssh_task_run(std::string_view workspace_id,
                                                                                    std::string_view run_id) {
  if (stopped()) return std::unexpected(shut_down());
  auto reply = bus::SshCommands(bus_).cancel_ssh_task_run(workspace_id, run_id);
  // The sentence is the same for every failure, so the code alone tells the reasons apart.
  if (!reply) return std::unexpected(plain("The command-bus SSH task cancellation failed.", reply.error()));
  return std::move(reply->run);
}

AdapterResult<core::models::SshTestResult> LocalCommandBusAdapter::test_ssh_connection(
    core::models::SshConnectionInput input) {
  if (stopped()) return std::unexpected(shut_down());
  auto tested = bus::SshCommands(bus_).test_ssh_connection(std::move(input));
  // Goes straight to command_error, so a Timeout or Config error is not quoted as run_ssh_command
  // would quote it; it shows the fixed test sentence with its code.
  if (!tested) return std::unexpected(command_error("SSH connection test failed.", tested.error()));
  return std::move(*tested);
}

AdapterResult<std::optional<core::models::SshHostFingerprintInfo>> LocalCommandBusAdapter::get_ssh_host_key(
    std::string_view workspace_id, std::string_view host, std::uint16_t port) {
  if (stopped()) return std::unexpected(shut_down());
  auto info = bus::SshCommands(bus_).get_ssh_host_fingerprint(workspace_id, host, port);
  // Tests the outer result, not the optional inside it: an empty optional is a success and is
  // handed on by the return below.
  if (!info) return std::unexpected(command_error("SSH host fingerprint read failed.", info.error()));
  return std::move(*info);
}

AdapterResult<void> LocalCommandBusAdapter::delete_ssh_connection(std::string_view workspace_id,
                                                                  std::string_view connection_id) {
  if (stopped()) return std::unexpected(shut_down());
  auto remaining = bus::SshCommands(bus_).delete_ssh_connection(workspace_id, connection_id);
  // Only success or failure matters from here on; the value the bus returns on success is dropped
  // because the operation reports void.
  if (!remaining) return std::unexpected(command_error(kSshDeleteFailedMessage, remaining.error()));
  return {};
}

}  // namespace ostrel::mcp
