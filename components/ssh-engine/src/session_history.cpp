// Terminal history persistence, the session journal, session listing and log export.
#include <algorithm>
#include <chrono>
#include <thread>

#include "engine_names.hpp"
#include "ostrel/core/redaction.hpp"
#include "ostrel/diag/diag.hpp"
#include "ostrel/ssh/connection_rules.hpp"
#include "ostrel/ssh/session_helpers.hpp"
#include "ostrel/ssh/ssh_service.hpp"
#include "ostrel/storage/terminal_history.hpp"
#include "service_shared.hpp"

namespace ostrel::ssh {

using core::models::SshLogExport;

namespace session_helpers {

namespace {

// Drops everything before the last `limit` bytes, moving forward to a character start.
void keep_utf8_tail(std::string& text, std::size_t limit) {
  if (text.size() <= limit) return;
  std::size_t start = text.size() - limit;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  text.erase(0, start);
}

}  // namespace

void append_pending_output(std::string& pending, std::string_view text) {
  if (text.empty()) return;
  pending.append(text);
  keep_utf8_tail(pending, kMaxPendingOutputBytes);
}

void record_session_event(SshSessionState& session, SshSessionEvent event) {
  auto& events = session.events;
  if (events.size() >= kMaxSessionEvents) {
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(events.size() - kMaxSessionEvents + 1));
  }
  events.push_back(std::move(event));
}

core::Status validate_session_key(std::string_view workspace_id, std::string_view session_id) {
  OSTREL_TRY(validation::validate_workspace_id(workspace_id));
  return validation::validate_session_id(session_id);
}

core::Result<SshSessionState*> session_for_workspace_mut(SessionMap& sessions, std::string_view workspace_id,
                                                         std::string_view session_id) {
  auto it = sessions.find(session_id);
  if (it == sessions.end() || it->second.summary.workspace_id != workspace_id) {
    return fail(AppError::not_found("ssh session"));
  }
  return &it->second;
}

core::Status ensure_session_active(const SshSessionState& session) {
  if (session.summary.status != "connected") return fail(AppError::validation("ssh session is not connected"));
  return {};
}

std::pair<std::string, bool> redact_ssh_log(std::string_view text) {
  return core::redaction::redact_sensitive_lines(text);
}

SshLogExport build_ssh_log_export(std::string_view session_id, const std::vector<SshSessionEvent>& events) {
  SshLogExport out;
  out.session_id = std::string(session_id);
  out.filename = "ssh-session-" + std::string(session_id) + ".log";
  out.line_count = events.size();
  bool first = true;
  for (const auto& event : events) {
    auto [text, changed] = redact_ssh_log(event.data);
    if (changed) out.redacted = true;
    if (!first) out.content.push_back('\n');
    first = false;
    out.content += "[" + event.created_at + "] " + event.kind + " " + text;
  }
  if (out.content.find("<redacted>") != std::string::npos) out.redacted = true;
  return out;
}

}  // namespace session_helpers

// ---------------------------------------------------------------- terminal history

namespace {

// How long an explicit flush waits for a running one.
constexpr std::chrono::seconds kFlushWaitLimit{10};
// How long the last write of a removed session waits for its running flush: longer than a
// write waits for the lock, so that what that flush fails to write is not left behind.
constexpr std::chrono::seconds kClosingFlushWaitLimit{60};

}  // namespace

Status SshService::flush_session_history(std::string_view session_id) const {
  bool claimed = false;
  {
    core::MutexLock lock(shared_->sessions_mutex);
    const auto until = std::chrono::steady_clock::now() + kFlushWaitLimit;
    auto it = shared_->sessions.find(session_id);
    while (it != shared_->sessions.end() && it->second.history_flush_in_flight) {
      ++it->second.history_flush_waiters;
      const bool woke = shared_->history_flush_ended.wait_until(shared_->sessions_mutex, until);
      it = shared_->sessions.find(session_id);
      if (it != shared_->sessions.end() && it->second.history_flush_waiters > 0) --it->second.history_flush_waiters;
      if (!woke) break;
    }
    if (it == shared_->sessions.end() || it->second.pending_output.empty()) return {};
    claimed = !it->second.history_flush_in_flight;
    if (claimed) it->second.history_flush_in_flight = true;
  }
  Status written = write_pending_history(session_id);
  if (claimed) end_history_flush(session_id);
  return written;
}

void SshService::end_history_flush(std::string_view session_id) const {
  core::MutexLock lock(shared_->sessions_mutex);
  if (auto it = shared_->sessions.find(session_id); it != shared_->sessions.end()) {
    it->second.history_flush_in_flight = false;
  } else if (auto closing = shared_->closing.find(session_id); closing != shared_->closing.end()) {
    closing->second.flush_running = false;
  }
  shared_->history_flush_ended.notify_all();
}

void SshService::write_removed_session(const SshSessionState& state) const {
  const SshSessionSummary& s = state.summary;
  std::string unwritten;
  {
    core::MutexLock lock(shared_->sessions_mutex);
    // Only this call erases the entry, so the iterator stays valid across the waits.
    auto closing = shared_->closing.find(s.session_id);
    if (closing != shared_->closing.end()) {
      const auto until = std::chrono::steady_clock::now() + kClosingFlushWaitLimit;
      while (closing->second.flush_running) {
        if (!shared_->history_flush_ended.wait_until(shared_->sessions_mutex, until)) break;
      }
      unwritten = std::move(closing->second.unwritten);
      shared_->closing.erase(closing);
    }
  }
  unwritten += state.pending_output;
  ostrel::storage::TerminalHistoryService history(db_);
  Status written = history.append_output(s.workspace_id, s.session_id, s.connection_id, unwritten);
  Status updated = history.update_session(s);
  for (const Status* status : {&written, &updated}) {
    if (*status) continue;
    diag::log_operation_event("ssh_session_unwritten", "ssh", "write_removed_session", "error", std::nullopt,
                              diag::app_error_kind(status->error()), core::json::Value::ordered_object());
  }
}

Status SshService::write_pending_history(std::string_view session_id) const {
  std::string workspace_id;
  std::string connection_id;
  std::string chunk;
  {
    core::MutexLock lock(shared_->sessions_mutex);
    auto it = shared_->sessions.find(session_id);
    if (it == shared_->sessions.end() || it->second.pending_output.empty()) return {};
    workspace_id = it->second.summary.workspace_id;
    connection_id = it->second.summary.connection_id;
    chunk = std::exchange(it->second.pending_output, std::string());
  }
  ostrel::storage::TerminalHistoryService history(db_);
  Status written = history.append_output(workspace_id, session_id, connection_id, chunk);
  if (written) return {};
  {
    core::MutexLock lock(shared_->sessions_mutex);
    auto it = shared_->sessions.find(session_id);
    if (it != shared_->sessions.end()) {
      std::string& pending = it->second.pending_output;
      chunk.append(pending);
      pending.clear();
      session_helpers::append_pending_output(pending, chunk);
    } else if (auto closing = shared_->closing.find(session_id); closing != shared_->closing.end()) {
      closing->second.unwritten += chunk;
    }
  }
  return written;
}

void SshService::spawn_flush_session_history(std::string_view session_id) const {
  {
    core::MutexLock lock(shared_->sessions_mutex);
    auto it = shared_->sessions.find(session_id);
    if (it == shared_->sessions.end() || it->second.history_flush_in_flight ||
        (it->second.pending_output.empty() && !it->second.summary_unsaved)) {
      return;
    }
    it->second.history_flush_in_flight = true;
  }
  // The task holds its own copy of the handle (and with it the engine state and database).
  std::thread([service = *this, id = std::string(session_id)] {
    for (;;) {
      bool ok = service.write_pending_history(id).has_value();
      if (ok) ok = service.write_unsaved_summary(id).has_value();
      {
        core::MutexLock lock(service.shared_->sessions_mutex);
        auto it = service.shared_->sessions.find(id);
        if (it != service.shared_->sessions.end() && ok &&
            (!it->second.pending_output.empty() || it->second.summary_unsaved))
          continue;
      }
      service.end_history_flush(id);
      return;
    }
  }).detach();
}

Status SshService::write_unsaved_summary(std::string_view session_id) const {
  SshSessionSummary summary;
  {
    core::MutexLock lock(shared_->sessions_mutex);
    auto it = shared_->sessions.find(session_id);
    if (it == shared_->sessions.end() || !it->second.summary_unsaved) return {};
    it->second.summary_unsaved = false;
    summary = it->second.summary;
  }
  Status written = ostrel::storage::TerminalHistoryService(db_).update_session(summary);
  if (!written) {
    core::MutexLock lock(shared_->sessions_mutex);
    if (auto it = shared_->sessions.find(session_id); it != shared_->sessions.end()) it->second.summary_unsaved = true;
  }
  return written;
}

Status SshService::persist_session_summary(std::string_view session_id) const {
  SshSessionSummary summary;
  {
    core::MutexLock lock(shared_->sessions_mutex);
    auto it = shared_->sessions.find(session_id);
    if (it == shared_->sessions.end()) return {};
    summary = it->second.summary;
  }
  return ostrel::storage::TerminalHistoryService(db_).update_session(summary);
}

// ---------------------------------------------------------------- listing and logs

Result<std::vector<SshSessionSummary>> SshService::list_sessions(std::string_view workspace_id) const {
  OSTREL_TRY(validation::validate_workspace_id(workspace_id));
  std::vector<SshSessionSummary> live;
  {
    core::MutexLock lock(shared_->sessions_mutex);
    for (const auto& [id, session] : shared_->sessions) {
      if (session.summary.workspace_id == workspace_id) live.push_back(session.summary);
    }
  }
  OSTREL_TRY_ASSIGN(auto merged, ostrel::storage::TerminalHistoryService(db_).list_sessions(workspace_id));
  for (auto& summary : live) {
    auto same = std::ranges::find(merged, summary.session_id, &SshSessionSummary::session_id);
    if (same != merged.end()) {
      *same = std::move(summary);
    } else {
      merged.push_back(std::move(summary));
    }
  }
  std::ranges::stable_sort(merged, std::greater<>{}, &SshSessionSummary::updated_at);
  return merged;
}

Result<std::vector<SshSessionEvent>> SshService::session_history(std::string_view workspace_id,
                                                                 std::string_view session_id) const {
  OSTREL_TRY(session_helpers::validate_session_key(workspace_id, session_id));
  OSTREL_TRY(flush_session_history(session_id));
  return ostrel::storage::TerminalHistoryService(db_).hydrate(workspace_id, session_id);
}

Result<SshLogExport> SshService::export_log(std::string_view workspace_id, std::string_view session_id) const {
  OSTREL_TRY(session_helpers::validate_session_key(workspace_id, session_id));
  {
    core::MutexLock lock(shared_->sessions_mutex);
    auto session = session_helpers::session_for_workspace_mut(shared_->sessions, workspace_id, session_id);
    if (session) return session_helpers::build_ssh_log_export(session_id, (*session)->events);
  }
  OSTREL_TRY_ASSIGN(auto stored, ostrel::storage::TerminalHistoryService(db_).hydrate(workspace_id, session_id));
  if (stored.empty()) return fail(AppError::not_found("ssh session"));
  return session_helpers::build_ssh_log_export(session_id, stored);
}

}  // namespace ostrel::ssh
