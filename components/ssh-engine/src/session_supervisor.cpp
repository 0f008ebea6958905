// The session supervisor: one detached thread per live session that reads its channel,
// frames terminal output, starts history flushes and reconnects a lost session.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "engine_names.hpp"
#include "ostrel/core/time.hpp"
#include "ostrel/ssh/connection_rules.hpp"
#include "ostrel/ssh/session_helpers.hpp"
#include "ostrel/ssh/ssh_service.hpp"
#include "ostrel/storage/terminal_history.hpp"
#include "service_shared.hpp"
#include "session_stop.hpp"

namespace ostrel::ssh {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Waited before each attempt; the list's length is the attempt limit.
constexpr std::array<std::chrono::seconds, 3> kReconnectDelays{1s, 2s, 4s};
constexpr auto kHistoryPeriod = 500ms;
// Output enough for a flush brings it forward, to this long after the last one at the soonest:
// each flush rewrites the stored tail of the transcript, which under a flood would otherwise
// be rewritten for every piece read.
constexpr auto kHistoryGap = 100ms;
constexpr auto kFramePeriod = 16ms;
// A frame this large is emitted at once.
constexpr std::size_t kFrameFlushBytes = 16384;

constexpr std::string_view kLostText = "SSH connection lost. Preparing to reconnect.\r\n";
constexpr std::string_view kReconnectedText = "SSH session reconnected.\r\n";
constexpr std::string_view kFailedText = "SSH reconnect failed after 3 attempts.\r\n";
constexpr std::string_view kCancelledText = "SSH reconnect cancelled.\r\n";
constexpr std::string_view kSessionClosedReason = "session closed";

std::string reconnecting_text(std::size_t attempt) {
  return fmt::format("Reconnecting SSH session (attempt {}/{}).\r\n", attempt, kReconnectDelays.size());
}

// An error's text as one line ending in a full stop.
std::string sentence_of(std::string text) {
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  while (!text.empty() && text.back() == ' ') text.pop_back();
  if (!text.empty() && text.back() != '.') text += '.';
  return text;
}

void raise_generation(std::uint64_t& generation) {
  if (generation != std::numeric_limits<std::uint64_t>::max()) ++generation;
}

// Gives up a connection nobody will use: the disconnect also closes its channels.
void disconnect_unused(const NativeSshHandle& handle) {
  if (handle.client) handle.client->disconnect(kSessionClosedReason);
}

// One connection attempt on a thread of its own, so that the supervisor can stop waiting
// for it. The result outlives an abandoned wait; a handle nobody takes is released (and its
// connection ended) with the last reference.
struct ConnectAttempt {
  core::Mutex mu;
  std::optional<Result<NativeSshHandle>> result OSTREL_GUARDED_BY(mu);
  std::atomic<bool> done = false;
};

class Supervisor {
 public:
  Supervisor(SshService service, std::string session_id, SshConnection connection, NativeSshHandle handle,
             std::shared_ptr<SupervisorStop> stop)
      : service_(std::move(service)),
        session_id_(std::move(session_id)),
        connection_(std::move(connection)),
        handle_(std::move(handle)),
        stop_(std::move(stop)) {}

  void run() {
    while (read_channel()) {
      if (!service_.session_should_reconnect(session_id_)) return;
      if (!reconnect()) return;
    }
  }

 private:
  // Until the stop signal fires (false) or the channel ends (true).
  bool read_channel() {
    next_history_ = Clock::now();
    auto next_frame = Clock::now();
    for (;;) {
      if (stop_->seen().fired()) {
        emit_frame();
        return false;
      }
      const auto now = Clock::now();
      if (now >= next_history_) {
        service_.spawn_flush_session_history(session_id_);
        last_history_ = now;
        next_history_ = now + kHistoryPeriod;
      }
      if (now >= next_frame) {
        emit_frame();
        next_frame = now + kFramePeriod;
      }
      const auto wake_at = frame_.empty() ? next_history_ : std::min(next_history_, next_frame);
      if (service_.terminal_output_held()) {
        // Nothing is read while the consumer is behind: the channel's queue fills, the
        // transport stops reading it and the server's window holds the rest of the output.
        const auto seen = stop_->seen();
        (void)stop_->wait_until(wake_at, seen, [this] { return !service_.terminal_output_held(); });
        continue;
      }
      const auto timeout = std::max(1ms, std::chrono::ceil<std::chrono::milliseconds>(wake_at - Clock::now()));
      auto message = handle_.reader->next_message(timeout);
      if (!message) {  // the message stream has ended
        end_of_stream();
        return true;
      }
      if (!*message) continue;
      switch ((*message)->kind) {
        case ChannelMessage::Kind::Data:
        case ChannelMessage::Kind::ExtendedData:
          take_output(std::move(**message));
          break;
        case ChannelMessage::Kind::Eof:
        case ChannelMessage::Kind::Close:
          end_of_stream();
          return true;
        default:
          break;
      }
    }
  }

  // The page is handed the channel's bytes as they came; history and the command tracker
  // take them as text.
  void take_output(ChannelMessage message) {
    if (message.data.empty()) return;
    if (auto text = decoder_.decode(message)) take_text(*text);
    if (frame_.empty()) {
      frame_.swap(message.data);
    } else {
      frame_ += message.data;
    }
    if (frame_.size() >= kFrameFlushBytes) emit_frame();
  }

  void take_text(std::string_view text) {
    if (text.empty()) return;
    if (service_.buffer_session_output(session_id_, text)) {
      next_history_ = std::min(next_history_, last_history_ + kHistoryGap);
    }
  }

  void end_of_stream() {
    take_text(decoder_.finish());
    emit_frame();
  }

  void emit_frame() {
    if (frame_.empty()) return;
    service_.emit_terminal_payload(session_id_, frame_, std::nullopt, 0);
    frame_.clear();
  }

  // True with a new handle installed; false when the supervisor ends.
  bool reconnect() {
    service_.set_session_health(session_id_, SshService::kDegraded, 0, kLostText);
    for (std::size_t i = 0; i < kReconnectDelays.size(); ++i) {
      const auto attempt = static_cast<std::uint8_t>(i + 1);
      service_.set_session_health(session_id_, SshService::kReconnecting, attempt, reconnecting_text(attempt));

      const auto before_delay = stop_->seen();
      const auto seen = stop_->wait_until(Clock::now() + kReconnectDelays[i], before_delay, [] { return false; });
      if (seen.fired()) {
        service_.set_session_health(session_id_, SshService::kDisconnected, 0, kCancelledText);
        (void)service_.flush_closing_session_history(session_id_);
        return false;
      }
      if (stop_->seen().value) return false;

      const auto [cols, rows] = service_.session_dimensions(session_id_);
      auto outcome = connect(cols, rows);
      if (!outcome) return false;  // stopped during the attempt
      if (!*outcome) continue;  // failed or abandoned
      if (!service_.install_reconnected_handle(session_id_, **outcome)) {
        disconnect_unused(**outcome);
        return false;
      }
      service_.set_session_health(session_id_, SshService::kConnected, 0, kReconnectedText);
      (void)service_.persist_session_summary(session_id_);
      handle_ = std::move(**outcome);
      decoder_ = {};
      return true;
    }
    // The person is told why: the last attempt's error follows the line that says it failed.
    std::string failed(kFailedText);
    if (!last_failure_.empty()) failed += fmt::format("The last attempt failed: {}\r\n", last_failure_);
    service_.set_session_health(session_id_, SshService::kFailed, static_cast<std::uint8_t>(kReconnectDelays.size()),
                                failed);
    (void)service_.flush_closing_session_history(session_id_);
    (void)service_.persist_session_summary(session_id_);
    service_.clear_native_session_resources(session_id_);
    (void)service_.remove_session(session_id_);
    return false;
  }

  // None: the stop signal fired. A present empty value: the attempt failed (its error is kept
  // for the failure line) or was abandoned because the stop value changed to false.
  std::optional<std::optional<NativeSshHandle>> connect(std::uint16_t cols, std::uint16_t rows) {
    auto attempt = std::make_shared<ConnectAttempt>();
    std::thread([service = service_, connection = connection_, cols, rows, attempt, stop = stop_] {
      auto opened = service.open_native_transport(connection, std::nullopt, cols, rows);
      {
        core::MutexLock lock(attempt->mu);
        attempt->result = std::move(opened);
      }
      attempt->done = true;
      stop->wake();
    }).detach();
    const auto before = stop_->seen();
    for (;;) {
      const auto seen = stop_->wait_until(Clock::now() + 60s, before, [&] { return attempt->done.load(); });
      if (seen.fired()) return std::nullopt;
      if (attempt->done) break;
      if (seen.version != before.version) return std::optional<NativeSshHandle>{};
    }
    core::MutexLock lock(attempt->mu);
    if (!attempt->result) return std::optional<NativeSshHandle>{};
    if (!*attempt->result) {
      last_failure_ = sentence_of((*attempt->result).error().text());
      return std::optional<NativeSshHandle>{};
    }
    return std::optional<NativeSshHandle>(std::move(**attempt->result));
  }

  SshService service_;
  std::string session_id_;
  SshConnection connection_;
  NativeSshHandle handle_;
  std::shared_ptr<SupervisorStop> stop_;
  native_transport::TerminalTextDecoder decoder_;
  std::string frame_;  // bytes received, not yet emitted
  Clock::time_point next_history_{};  // when the pending history is flushed
  Clock::time_point last_history_{};  // when the last flush was started
  std::string last_failure_;  // the last failed attempt's error, as one sentence
};

}  // namespace

void SshService::spawn_native_supervisor(std::string session_id, SshConnection connection, NativeSshHandle handle,
                                         std::shared_ptr<SupervisorStop> stop) const {
  std::thread([supervisor = std::make_shared<Supervisor>(*this, std::move(session_id), std::move(connection),
                                                         std::move(handle), std::move(stop))] {
    supervisor->run();
  }).detach();
}

void SshService::set_session_health(std::string_view session_id, std::string_view status,
                                    std::uint8_t reconnect_attempt, std::string_view message) const {
  const std::string now = core::time::now_rfc3339();
  {
    core::MutexLock lock(shared_->sessions_mutex);
    auto it = shared_->sessions.find(session_id);
    if (it == shared_->sessions.end()) return;
    SshSessionState& session = it->second;
    // A closed session takes "disconnected" only, and only once: close and reconnect cancel
    // write it together with their stop signal.
    if (session.closed && (status != kDisconnected || session.summary.status == kDisconnected)) return;
    session.summary.status = std::string(status);
    session.summary.reconnect_attempt = reconnect_attempt;
    session.summary.updated_at = now;
    const bool ends = status == kFailed || status == kDisconnected;
    session_helpers::record_session_event(
        session, SshSessionEvent{std::string(session_id), ends ? "close" : "output", std::string(message), now});
    if (!message.empty()) session_helpers::append_pending_output(session.pending_output, message);
  }
  emit_terminal_payload(session_id, message, status, reconnect_attempt);
}

bool SshService::session_should_reconnect(std::string_view session_id) const {
  core::MutexLock lock(shared_->sessions_mutex);
  auto it = shared_->sessions.find(session_id);
  if (it == shared_->sessions.end() || it->second.closed) return false;
  const auto& status = it->second.summary.status;
  return status == kConnected || status == kDegraded || status == kReconnecting;
}

bool SshService::install_reconnected_handle(std::string_view session_id, NativeSshHandle handle) const {
  std::optional<NativeSshHandle> previous;
  std::shared_ptr<SessionCommandLine> line;
  {
    core::MutexLock lock(shared_->sessions_mutex);
    auto it = shared_->sessions.find(session_id);
    if (it == shared_->sessions.end() || it->second.closed) return false;
    SshSessionState& session = it->second;
    raise_generation(session.sftp_generation);
    previous = std::exchange(session.native, std::move(handle));
    line = session.command_line;
  }
  {
    core::MutexLock line_lock(line->mutex);
    line->tracker.reset();
  }
  // The SFTP channel and its transfers belonged to the lost connection.
  discard_sftp_channel(session_id);
  cancel_sftp_transfers_for_session(session_id);
  // The lost connection is released here, outside the lock.
  return true;
}

void SshService::clear_native_session_resources(std::string_view session_id) const {
  std::optional<NativeSshHandle> native;
  std::shared_ptr<SupervisorStopSender> stop;
  {
    core::MutexLock lock(shared_->sessions_mutex);
    auto it = shared_->sessions.find(session_id);
    if (it == shared_->sessions.end()) return;
    native = std::exchange(it->second.native, std::nullopt);
    stop = std::exchange(it->second.supervisor_stop, nullptr);
    raise_generation(it->second.sftp_generation);
  }
  discard_sftp_channel(session_id);
  cancel_sftp_transfers_for_session(session_id);
}

Result<SshSessionSummary> SshService::cancel_reconnect(std::string_view workspace_id,
                                                       std::string_view session_id) const {
  OSTREL_TRY(session_helpers::validate_session_key(workspace_id, session_id));
  std::optional<SshSessionState> removed;
  std::shared_ptr<SupervisorStopSender> stop;
  {
    core::MutexLock lock(shared_->sessions_mutex);
    // Refused before anything stops: the SFTP transfers below are found by session id alone.
    OSTREL_TRY_ASSIGN(auto* found,
                      session_helpers::session_for_workspace_mut(shared_->sessions, workspace_id, session_id));
    SshSessionState& session = *found;
    session.closed = true;
    // Written together with the stop signal, so that a supervisor woken in its reconnect
    // delay finds the session disconnected and writes no second status or text.
    session.summary.status = std::string(kDisconnected);
    session.summary.reconnect_attempt = 0;
    session.summary.updated_at = core::time::now_rfc3339();
    session_helpers::append_pending_output(session.pending_output, kCancelledText);
    stop = std::exchange(session.supervisor_stop, nullptr);
    if (stop) stop->send(true);
    raise_generation(session.sftp_generation);
    // Out of the map at once, with its transport, SFTP channel and unwritten transcript,
    // which is written after a flush it has running.
    shared_->closing.insert_or_assign(std::string(session_id),
                                      Shared::ClosingSession{session.history_flush_in_flight, {}});
    auto it = shared_->sessions.find(session_id);
    removed.emplace(std::move(it->second));
    shared_->sessions.erase(it);
  }
  stop.reset();
  cancel_sftp_transfers_for_session(session_id);
  SshSessionSummary summary = removed->summary;

  // A stop waits for nothing: the disconnect may wait on the network and the rows on the
  // write lock, so both are done on a thread of their own (here only when none can be
  // started).
  auto finish = [service = *this, state = std::make_shared<SshSessionState>(std::move(*removed))] {
    if (state->native) disconnect_unused(*state->native);
    state->native.reset();
    state->sftp.reset();
    service.write_removed_session(*state);
  };
  try {
    std::thread(finish).detach();
  } catch (const std::system_error&) {
    finish();
  }
  return summary;
}

}  // namespace ostrel::ssh
