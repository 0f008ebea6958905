// Terminal input and the executed-command history.
#include <thread>

#include "engine_names.hpp"
#include "ostrel/core/time.hpp"
#include "ostrel/diag/diag.hpp"
#include "ostrel/ssh/connection_rules.hpp"
#include "ostrel/ssh/session_helpers.hpp"
#include "ostrel/ssh/ssh_service.hpp"
#include "ostrel/storage/ssh_command_history.hpp"
#include "service_shared.hpp"

namespace ostrel::ssh {

namespace {

constexpr std::string_view kInputAccepted = "Input accepted by SSH PTY stream.\r\n";

// Typed text is journalled by size only: at a no-echo prompt it is a password.
std::string input_journal_text(std::string_view text) { return "<input " + std::to_string(text.size()) + " bytes>"; }

}  // namespace

Result<SshSessionEvent> SshService::send_input(std::string_view workspace_id, std::string_view session_id,
                                               std::string_view text) const {
  OSTREL_TRY(session_helpers::validate_session_key(workspace_id, session_id));
  // Zero bytes would reach no shell but still be journalled as input.
  if (text.empty()) return fail(AppError::validation("ssh input cannot be empty"));
  std::optional<NativeSshHandle> native;
  std::shared_ptr<SessionCommandLine> line;
  std::vector<std::string> commands;
  {
    core::MutexLock lock(shared_->sessions_mutex);
    OSTREL_TRY_ASSIGN(auto* session,
                      session_helpers::session_for_workspace_mut(shared_->sessions, workspace_id, session_id));
    OSTREL_TRY(session_helpers::ensure_session_active(*session));
    native = session->native;
    line = session->command_line;
  }
  {
    // The line model takes the keys before they are written: their echo can come back (and
    // be watched for) before the write call returns. A large paste is walked through outside
    // the session map's lock.
    core::MutexLock lock(line->mutex);
    commands = line->tracker.accept(text);
  }
  if (native && native->writer) {
    auto written = native->writer->write(text);
    if (!written) {
      // Keys that never reached the shell: the model of its line no longer holds.
      core::MutexLock lock(line->mutex);
      line->tracker.reset();
      return fail(AppError::config("failed to write to ssh channel: " + written.error().message()));
    }
  }
  std::string now = core::time::now_rfc3339();
  std::string connection_id;
  {
    // The keys are written: a connection lost (or a session closed) since then does not
    // undo them, so they are journalled while the session is still known.
    core::MutexLock lock(shared_->sessions_mutex);
    auto session = session_helpers::session_for_workspace_mut(shared_->sessions, workspace_id, session_id);
    if (!session) return SshSessionEvent{std::string(session_id), "output", std::string(kInputAccepted), now};
    session_helpers::record_session_event(
        **session, SshSessionEvent{std::string(session_id), "input", input_journal_text(text), now});
    (*session)->summary.updated_at = now;
    connection_id = (*session)->summary.connection_id;
  }
  // Written on a thread of their own, as the lines the output completes are: a key never waits
  // for the database's write lock.
  if (!commands.empty()) {
    spawn_record_executed_commands(std::string(workspace_id), std::move(connection_id), std::string(session_id),
                                   std::move(commands), now);
  }
  return SshSessionEvent{std::string(session_id), "output", std::string(kInputAccepted), now};
}

void SshService::record_executed_commands(std::string_view workspace_id, std::string_view connection_id,
                                          std::string_view session_id, const std::vector<std::string>& commands,
                                          std::string_view executed_at) const {
  ostrel::storage::SshCommandHistoryService history(db_);
  for (const auto& command : commands) {
    ostrel::storage::SshCommandRecordInput input;
    input.workspace_id = std::string(workspace_id);
    input.connection_id = std::string(connection_id);
    input.session_id = std::string(session_id);
    input.command = command;
    input.executed_at = std::string(executed_at);
    auto recorded = history.record(input);
    if (recorded) continue;
    core::json::Value fields = core::json::Value::ordered_object();
    fields.insert("connection_id", std::string(connection_id));
    diag::log_operation_event("ssh_command_history_record_failed", "ssh", "record_command_history", "error",
                              std::nullopt, diag::app_error_kind(recorded.error()), fields);
  }
}

void SshService::spawn_record_executed_commands(std::string workspace_id, std::string connection_id,
                                                std::string session_id, std::vector<std::string> commands,
                                                std::string executed_at) const {
  std::thread([service = *this, workspace_id = std::move(workspace_id), connection_id = std::move(connection_id),
               session_id = std::move(session_id), commands = std::move(commands),
               executed_at = std::move(executed_at)] {
    service.record_executed_commands(workspace_id, connection_id, session_id, commands, executed_at);
  }).detach();
}

Result<std::vector<core::models::SshCommandHistoryEntry>> SshService::list_command_history(
    const core::models::SshCommandHistoryQuery& query) const {
  return ostrel::storage::SshCommandHistoryService(db_).list(query);
}

Result<std::vector<core::models::SshCommandHistoryEntry>> SshService::command_history_of(
    const core::models::SshCommandHistoryQuery& query, const std::vector<std::string>& ids) const {
  return ostrel::storage::SshCommandHistoryService(db_).list_of(query, ids);
}

}  // namespace ostrel::ssh
