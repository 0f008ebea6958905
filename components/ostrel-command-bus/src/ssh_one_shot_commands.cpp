// One-shot SSH commands and diagnostics: one command over a fresh connection, with its
// activity recorded after it ran.
#include "bus_impl.hpp"
#include "bus_names.hpp"
#include "ostrel/bus/ssh_commands.hpp"
#include "ostrel/ssh/connection_rules.hpp"
#include "ostrel/ssh/one_shot.hpp"
#include "ostrel/ssh/ssh_service.hpp"

namespace ostrel::bus {

namespace {

// Null stands for a run that gave no exit status, which keeps it distinct from the 0 of a
// successful command.
Value exit_status_value(const std::optional<std::int32_t>& status) {
  return status ? Value(static_cast<std::int64_t>(*status)) : Value(nullptr);
}

// The connection read here is the one the command runs on: a caller's confirmation holds
// only while it still reaches the host the caller confirmed.
Status check_expected_target(const core::models::SshDiagnosticInput& input,
                             const core::models::SshConnection& connection) {
  // Without an expected target there is nothing to compare and the check passes. With one, the
  // whole value must be equal, so a difference in any part of it refuses the run.
  if (input.expected_target && *input.expected_target != core::models::connection_target(connection))
    return core::fail(
        core::AppError::row_conflict("the connection no longer reaches the host the command was confirmed for"));
  return {};
}

}  // namespace

// All checks come before the run, so a refused command neither opens a connection nor leaves an
// activity. The activity tells the kind of command and whether it was redacted, but not its text,
// which for a free-form command may hold a secret.
Result<core::models::SshDiagnosticResult> SshCommands::run_ssh_command(const core::models::SshDiagnosticInput& input,
                                                                       const core::CancelToken& cancel) const {
  // Classified from the input as given; the validated copy is moved into the run below and could
  // not be read afterwards.
  const auto [kind, redacted] = ssh::one_shot::command_activity_kind(input.command);
  OSTREL_TRY(ssh::validation::validate_workspace_id(input.workspace_id));
  OSTREL_TRY(ssh::validation::validate_connection_id(input.connection_id));
  OSTREL_TRY_ASSIGN(std::string command, ssh::one_shot::validate_one_shot_command(input.command));
  // The same limit handling serves the diagnostic below, so both calls treat timeout_ms alike.
  const auto limit = ssh::one_shot::read_limit(input.timeout_ms);
  OSTREL_TRY_ASSIGN(auto connection, impl_->ssh->get_connection(input.workspace_id, input.connection_id));
  OSTREL_TRY(check_expected_target(input, connection));
  OSTREL_TRY(ssh::storage::validate_connection_ready_for_session(connection));
  // A run the time limit stopped ran: it is recorded without an exit status, its output cut.
  auto result = ssh::one_shot::run(*impl_->ssh, connection, std::move(command), limit, cancel);
  // A run that returns an error leaves no activity. A command that ran and exited with, say, 1 is
  // not an error here: it is recorded and returned with that status.
  if (!result) return result;
  Value details = Value::ordered_object();
  details.insert("commandKind", kind);
  details.insert("commandRedacted", redacted);
  details.insert("exitStatus", exit_status_value(result->exit_status));
  details.insert("truncated", result->truncated);
  OSTREL_TRY(impl_->activity_log.record(input.workspace_id, "ssh.command", input.connection_id, details));
  return result;
}

// Follows the same order as run_ssh_command, but accepts only what validate_diagnostic_command
// lets through. That is why the activity can hold the command's text in full; widening the
// accepted commands would also widen what is written to the activity log.
Result<core::models::SshDiagnosticResult> SshCommands::run_ssh_diagnostic(const core::models::SshDiagnosticInput& input,
                                                                          const core::CancelToken& cancel) const {
  OSTREL_TRY(ssh::validation::validate_workspace_id(input.workspace_id));
  OSTREL_TRY(ssh::validation::validate_connection_id(input.connection_id));
  OSTREL_TRY_ASSIGN(std::string command, ssh::one_shot::validate_diagnostic_command(input.command));
  const auto limit = ssh::one_shot::read_limit(input.timeout_ms);
  OSTREL_TRY_ASSIGN(auto connection, impl_->ssh->get_connection(input.workspace_id, input.connection_id));
  OSTREL_TRY(check_expected_target(input, connection));
  OSTREL_TRY(ssh::storage::validate_connection_ready_for_session(connection));
  // Not moved, unlike in run_ssh_command, because the text is needed again for the activity.
  auto result = ssh::one_shot::run(*impl_->ssh, connection, command, limit, cancel);
  if (!result) return result;
  Value details = Value::ordered_object();
  details.insert("command", command);
  details.insert("exitStatus", exit_status_value(result->exit_status));
  details.insert("truncated", result->truncated);
  OSTREL_TRY(impl_->activity_log.record(input.workspace_id, "ssh.diagnostic", connection.id, details));
  return result;
}

}  // namespace ostrel::bus
