// Terminal output of a live session: the history buffer, the command tracker, UI payloads
// and the PTY size.
#include <chrono>
#include <string>

#include "engine_names.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/core/time.hpp"
#include "ostrel/diag/diag.hpp"
#include "ostrel/ssh/connection_rules.hpp"
#include "ostrel/ssh/session_helpers.hpp"
#include "ostrel/ssh/ssh_service.hpp"
#include "service_shared.hpp"
#include "session_stop.hpp"

namespace ostrel::ssh {

bool SshService::buffer_session_output(std::string_view session_id, std::string_view text) const {
  if (text.empty()) return false;
  std::vector<std::string> commands;
  std::string workspace_id;
  std::string connection_id;
  std::shared_ptr<SessionCommandLine> line;
  bool flush_due = false;
  {
    core::MutexLock lock(shared_->sessions_mutex);
    auto it = shared_->sessions.find(session_id);
    if (it == shared_->sessions.end()) return false;
    SshSessionState& session = it->second;
    // The closing line ends the transcript: what the server sends while the connection is
    // being taken down (a new prompt) is not kept after it.
    if (session.closed) return false;
    session_helpers::append_pending_output(session.pending_output, text);
    line = session.command_line;
    flush_due = session.pending_output.size() >= kHistoryFlushThreshold && !session.history_flush_in_flight;
    workspace_id = session.summary.workspace_id;
    connection_id = session.summary.connection_id;
  }
  {
    // One supervisor feeds a session's output, in order; the line model has a lock of its own.
    core::MutexLock line_lock(line->mutex);
    commands = line->tracker.observe_output(text);
  }
  if (!commands.empty()) {
    spawn_record_executed_commands(std::move(workspace_id), std::move(connection_id), std::string(session_id),
                                   std::move(commands), core::time::now_rfc3339());
  }
  return flush_due;
}

void SshService::emit_terminal_payload(std::string_view session_id, std::string_view data,
                                       std::optional<std::string_view> status, std::uint8_t reconnect_attempt) const {
  auto callback = terminal_output_callback();
  if (!callback) return;
  (*callback)(TerminalOutput{session_id, data, status, reconnect_attempt});
}

void SshService::hold_terminal_output_on(Shared& shared, bool held) {
  if (shared.terminal_held.exchange(held) == held || held) return;
  std::vector<std::shared_ptr<SupervisorStopSender>> waiting;
  {
    core::MutexLock lock(shared.sessions_mutex);
    for (auto& [id, session] : shared.sessions) {
      if (session.supervisor_stop) waiting.push_back(session.supervisor_stop);
    }
  }
  // A supervisor waits for the release under its stop signal's lock: woken after the flag
  // changed, it cannot miss it.
  for (const auto& stop : waiting) stop->wake();
}

void SshService::hold_terminal_output(bool held) const { hold_terminal_output_on(*shared_, held); }

std::function<void(bool held)> SshService::terminal_output_hold() const {
  return [weak = std::weak_ptr<Shared>(shared_)](bool held) {
    if (auto shared = weak.lock()) hold_terminal_output_on(*shared, held);
  };
}

bool SshService::terminal_output_held() const { return shared_->terminal_held.load(); }

std::pair<std::uint16_t, std::uint16_t> SshService::session_dimensions(std::string_view session_id) const {
  core::MutexLock lock(shared_->sessions_mutex);
  auto it = shared_->sessions.find(session_id);
  if (it == shared_->sessions.end()) return {kDefaultCols, kDefaultRows};
  return {it->second.summary.cols, it->second.summary.rows};
}

Result<SshSessionEvent> SshService::resize(std::string_view workspace_id, std::string_view session_id,
                                           std::uint16_t cols, std::uint16_t rows) const {
  OSTREL_TRY(session_helpers::validate_session_key(workspace_id, session_id));
  OSTREL_TRY(validation::validate_pty_size(cols, rows));
  const auto started = std::chrono::steady_clock::now();
  std::optional<NativeSshHandle> native;
  {
    core::MutexLock lock(shared_->sessions_mutex);
    OSTREL_TRY_ASSIGN(auto* session,
                      session_helpers::session_for_workspace_mut(shared_->sessions, workspace_id, session_id));
    OSTREL_TRY(session_helpers::ensure_session_active(*session));
    native = session->native;
  }
  if (native && native->writer) {
    // A refused or failed change leaves the terminal as it was; a server that does not answer
    // is said.
    auto changed = native->writer->window_change(cols, rows);
    if (!changed && changed.error().kind() == core::ErrorKind::Timeout) {
      return fail(AppError::timeout("failed to resize the ssh terminal: " + changed.error().text()));
    }
  }
  native.reset();
  SshSessionEvent event;
  {
    core::MutexLock lock(shared_->sessions_mutex);
    OSTREL_TRY_ASSIGN(auto* session,
                      session_helpers::session_for_workspace_mut(shared_->sessions, workspace_id, session_id));
    OSTREL_TRY(session_helpers::ensure_session_active(*session));
    std::string now = core::time::now_rfc3339();
    session->summary.cols = cols;
    session->summary.rows = rows;
    session->summary.updated_at = now;
    event = SshSessionEvent{std::string(session_id), "resize",
                            "PTY resized to " + std::to_string(cols) + "x" + std::to_string(rows) + ".\r\n", now};
    session_helpers::record_session_event(*session, event);
    session->summary_unsaved = true;
  }
  // The row follows in the background (the reads list the live summary meanwhile).
  spawn_flush_session_history(session_id);
  core::json::Value fields = core::json::Value::ordered_object();
  fields.insert("cols", static_cast<unsigned>(cols));
  fields.insert("rows", static_cast<unsigned>(rows));
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  diag::log_operation_event("ssh_pty_resize", "ssh", "resize", "ok", static_cast<std::uint64_t>(elapsed), std::nullopt,
                            fields);
  return event;
}

}  // namespace ostrel::ssh
