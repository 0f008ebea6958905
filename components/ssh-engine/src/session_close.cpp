// Closing terminal sessions: by the user, and with a deleted connection.
#include <chrono>
#include <thread>

#include "engine_names.hpp"
#include "ostrel/core/time.hpp"
#include "ostrel/diag/diag.hpp"
#include "ostrel/ssh/connection_rules.hpp"
#include "ostrel/ssh/session_helpers.hpp"
#include "ostrel/ssh/ssh_service.hpp"
#include "ostrel/storage/terminal_history.hpp"
#include "service_shared.hpp"
#include "session_stop.hpp"

namespace ostrel::ssh {

namespace {

constexpr std::string_view kClosedText = "SSH session closed.\r\n";
// How long a closing session gives its cancelled transfers to clean up on the server.
constexpr std::chrono::milliseconds kTransferCleanupLimit{5000};
constexpr std::string_view kConnectionDeletedText = "SSH session closed because the connection was deleted.\r\n";

void raise_generation(std::uint64_t& generation) {
  if (generation != std::numeric_limits<std::uint64_t>::max()) ++generation;
}

// Sends the disconnect (reason 11, by application); it also closes the channels, which
// makes the server see the disconnect message rather than a bare channel close first.
void disconnect(const NativeSshHandle& handle, std::string_view description) {
  if (handle.client) handle.client->disconnect(description);
}

// "disconnected" with the closing text, unless the session is disconnected already (a
// cancelled reconnect): then it is closed without a second text.
void mark_closed(SshSessionState& session, std::string now) {
  if (session.summary.status == SshService::kDisconnected) return;
  session.summary.status = std::string(SshService::kDisconnected);
  session.summary.updated_at = std::move(now);
  session.summary.reconnect_attempt = 0;
  session_helpers::append_pending_output(session.pending_output, kClosedText);
}

}  // namespace

Status SshService::flush_closing_session_history(std::string_view session_id) const {
  return flush_session_history(session_id);
}

Result<SshSessionSummary> SshService::close_session(std::string_view workspace_id, std::string_view session_id) const {
  OSTREL_TRY(session_helpers::validate_session_key(workspace_id, session_id));
  const auto started = std::chrono::steady_clock::now();
  diag::log_operation_event("ssh_disconnect_started", "ssh", "close_session", "started", std::nullopt, std::nullopt,
                            core::json::Value::ordered_object());

  std::optional<NativeSshHandle> native;
  std::shared_ptr<SupervisorStopSender> stop;
  bool owned = false;
  {
    core::MutexLock lock(shared_->sessions_mutex);
    auto it = shared_->sessions.find(session_id);
    if (it != shared_->sessions.end() && it->second.summary.workspace_id == workspace_id) {
      owned = true;
      SshSessionState& session = it->second;
      session.closed = true;
      // The closing status and text are written together with the stop signal: a supervisor
      // woken in a reconnect delay then finds the session disconnected and writes nothing.
      mark_closed(session, core::time::now_rfc3339());
      stop = std::exchange(session.supervisor_stop, nullptr);
      if (stop) stop->send(true);
      raise_generation(session.sftp_generation);
      native = std::exchange(session.native, std::nullopt);
    }
  }
  stop.reset();
  // The SFTP channel and transfers are looked up by session id alone: only a session of
  // this workspace may lose them.
  if (owned) {
    discard_sftp_channel(session_id);
    cancel_sftp_transfers_for_session(session_id);
  }
  if (owned && native && sftp_transfers_active_for_session(session_id)) {
    // A cancelled upload removes its remote temporary file; the connection waits for it, but
    // the close does not (the server may have stopped answering).
    std::thread([service = *this, id = std::string(session_id), handle = std::move(*native)] {
      service.wait_sftp_transfers_for_session(id, kTransferCleanupLimit);
      disconnect(handle, "session closed");
    }).detach();
  } else if (native) {
    disconnect(*native, "session closed");
  }
  native.reset();

  std::optional<SshSessionSummary> summary;
  {
    core::MutexLock lock(shared_->sessions_mutex);
    auto it = shared_->sessions.find(session_id);
    if (it != shared_->sessions.end() && it->second.summary.workspace_id == workspace_id) {
      SshSessionState& session = it->second;
      session.closed = true;
      mark_closed(session, core::time::now_rfc3339());
      summary = session.summary;
    }
  }
  if (!summary) return persisted_disconnected_summary(workspace_id, session_id);

  Status flushed = flush_closing_session_history(session_id);
  Status updated = ostrel::storage::TerminalHistoryService(db_).update_session(*summary);
  (void)remove_session(session_id);
  OSTREL_TRY(flushed);
  OSTREL_TRY(updated);
  core::json::Value fields = core::json::Value::ordered_object();
  fields.insert("status", summary->status);
  diag::log_operation_event("ssh_disconnected", "ssh", "close_session", "ok",
                            diag::elapsed_ms(started, std::chrono::steady_clock::now()), std::nullopt, fields);
  return *summary;
}

Result<SshSessionSummary> SshService::persisted_disconnected_summary(std::string_view workspace_id,
                                                                     std::string_view session_id) const {
  OSTREL_TRY(ostrel::storage::terminal_history::validate_workspace_id(workspace_id));
  OSTREL_TRY(ostrel::storage::terminal_history::validate_session_id(session_id));
  OSTREL_TRY_ASSIGN(auto summary, ostrel::storage::TerminalHistoryService(db_).get_session(workspace_id, session_id));
  summary.status = std::string(kDisconnected);
  summary.reconnect_attempt = 0;
  return summary;
}

Status SshService::close_sessions_for_connection(std::string_view workspace_id, std::string_view connection_id) const {
  const std::string now = core::time::now_rfc3339();
  std::vector<NativeSshHandle> handles;
  std::vector<std::shared_ptr<SupervisorStopSender>> stops;
  std::vector<std::string> closed;
  {
    core::MutexLock lock(shared_->sessions_mutex);
    for (auto& [id, session] : shared_->sessions) {
      const auto& s = session.summary;
      if (s.workspace_id != workspace_id || s.connection_id != connection_id) continue;
      if (s.status != kConnected && s.status != kDegraded && s.status != kReconnecting) continue;
      session.closed = true;
      if (session.supervisor_stop) session.supervisor_stop->send(true);
      stops.push_back(std::exchange(session.supervisor_stop, nullptr));
      if (session.native) handles.push_back(*std::exchange(session.native, std::nullopt));
      session.summary.status = std::string(kDisconnected);
      session.summary.reconnect_attempt = 0;
      session.summary.updated_at = now;
      session_helpers::append_pending_output(session.pending_output, kConnectionDeletedText);
      closed.push_back(id);
    }
  }
  stops.clear();
  for (const auto& id : closed) {
    discard_sftp_channel(id);
    cancel_sftp_transfers_for_session(id);
  }
  for (const auto& id : closed) wait_sftp_transfers_for_session(id, kTransferCleanupLimit);
  for (const auto& id : closed) (void)flush_closing_session_history(id);
  for (const auto& id : closed) (void)remove_session(id);
  for (const auto& handle : handles) disconnect(handle, "connection deleted");
  return {};
}

}  // namespace ostrel::ssh
