// The transfer registry: admission, states and events, progress, cancel, pruning, listing.
#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "engine_names.hpp"
#include "ostrel/core/id.hpp"
#include "ostrel/core/local_path.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/core/time.hpp"
#include "ostrel/ssh/connection_rules.hpp"
#include "service_shared.hpp"
#include "transfer_task.hpp"

namespace ostrel::ssh {

using core::models::SftpTransferState;
using Clock = std::chrono::steady_clock;

namespace {

// Passed to the pruning step as its limit on finished transfers. Pending and running entries are
// left out of the list that goes with it, so they are never pruned.
constexpr std::size_t kKeptFinishedTransfers = 32;

// Admission, cancel, the waits and pruning all rest on this test. A status other than these two
// counts as finished, so a new in-between status has to be added here, or its entry could be
// pruned while its thread still runs.
bool is_active(const SftpTransferState& s) { return s.status == "pending" || s.status == "running"; }

}  // namespace

// Validates, registers the transfer as pending and hands the copying to a detached thread, so the
// returned state is only a snapshot. Every error return comes before the entry is inserted, so a
// refused start leaves no entry and emits no event.
Result<SftpTransferState> SshService::start_transfer(const core::models::SftpTransferInput& input,
                                                     std::string_view direction, SftpTransferOptions options) const {
  OSTREL_TRY_ASSIGN(auto remote_path, support::normalize_mutation_path(input.remote_path));
  // A NUL inside the path would cut it short wherever it is passed on as a C string, as
  // run_download does with stat, and another file would be looked at.
  if (core::text::is_blank(input.local_path) || input.local_path.find('\0') != std::string::npos) {
    return fail(AppError::validation("local transfer path is invalid"));
  }
  if (options.check_local_path) {
    if (auto status = core::local_path::check(input.local_path, direction == "download")) {
      return fail(AppError::validation(
          fmt::format("local transfer path is invalid: {}", core::local_path::wire_name(*status))));
    }
  }
  OSTREL_TRY_ASSIGN(auto context, sftp_context(input.workspace_id, input.session_id));

  SftpTransferState state;
  state.transfer_id = core::id::new_uuid_v4();
  state.workspace_id = input.workspace_id;
  state.session_id = input.session_id;
  state.connection_id = context.connection_id;
  state.direction = std::string(direction);
  state.local_path = input.local_path;
  state.remote_path = remote_path;
  state.status = "pending";
  state.started_at = core::time::now_rfc3339();
  // The registry entry and the task each get a copy of this token: cancel requests go through the
  // registry's copy, while the copy loops poll the task's.
  core::CancelToken cancel;
  {
    // The search and the insertion share one lock hold. Were it released in between, two
    // simultaneous starts on one connection could both find it free.
    core::MutexLock lock(shared_->transfers_mutex);
    for (const auto& [id, entry] : shared_->transfers) {
      // The limit is per connection, not per session: two sessions on the same connection block
      // each other.
      if (entry.state.connection_id == state.connection_id && is_active(entry.state)) {
        return fail(AppError::validation("only one SFTP transfer can run per SSH connection"));
      }
    }
    shared_->transfers.emplace(state.transfer_id, SftpTransferRuntime{state, cancel});
  }
  // Emitted before the thread exists, so the pending event comes ahead of the running one.
  emit_sftp_transfer(core::models::to_json(state));

  // Filled by position, in the order TransferTask declares its fields. The first six are all
  // strings, so a swapped pair would still compile.
  TransferTask task{state.transfer_id,  state.session_id, state.connection_id,  remote_path,
                    state.local_path,   state.direction,  context.sftp_session, cancel,
                    context.generation, input.overwrite};
  // The thread works on its own copy of the service and is never joined. Its end is visible only
  // through the registry, which the wait methods poll.
  std::thread([service = *this, task = std::move(task)]() mutable { service.run_transfer(std::move(task)); }).detach();
  return state;
}

Result<SftpTransferState> SshService::sftp_upload(const core::models::SftpTransferInput& input,
                                                  SftpTransferOptions options) const {
  return start_transfer(input, "upload", options);
}

Result<SftpTransferState> SshService::sftp_download(const core::models::SftpTransferInput& input,
                                                    SftpTransferOptions options) const {
  return start_transfer(input, "download", options);
}

// Both copy procedures report by return value, and finish_transfer turns that into the final
// status. Until it has run, the entry stays active and blocks further transfers on its connection.
void SshService::run_transfer(TransferTask task) const {
  set_transfer_status_running(task.transfer_id);
  const auto outcome = task.direction == "download" ? run_download(task) : run_upload(task);
  finish_transfer(task.transfer_id, outcome);
}

void SshService::set_transfer_status_running(std::string_view transfer_id) const {
  std::optional<SftpTransferState> copy;
  {
    core::MutexLock lock(shared_->transfers_mutex);
    auto it = shared_->transfers.find(transfer_id);
    if (it == shared_->transfers.end()) return;
    it->second.state.status = "running";
    copy = it->second.state;
  }
  emit_sftp_transfer(core::models::to_json(*copy));
}

// An upload calls this once with the local file's size. A download calls it with the remote size,
// or with 0 when the server gives none, and in that case again with the bytes written once the end
// is reached.
void SshService::set_transfer_total(std::string_view transfer_id, std::uint64_t total) const {
  std::optional<SftpTransferState> copy;
  {
    core::MutexLock lock(shared_->transfers_mutex);
    auto it = shared_->transfers.find(transfer_id);
    if (it == shared_->transfers.end()) return;
    it->second.state.total_bytes = total;
    copy = it->second.state;
  }
  emit_sftp_transfer(core::models::to_json(*copy));
}

// The rate is the average since copying began, not the current speed: 1048576 bytes after 0.5 s
// give 2097152 per second. The registry is updated on every call and the throttle only holds back
// events, so a listing can be ahead of the last event.
void SshService::report_transfer_progress(std::string_view transfer_id, std::uint64_t transferred, std::uint64_t total,
                                          Clock::time_point copy_started, ProgressThrottle& throttle) const {
  const auto now = Clock::now();
  const double elapsed = std::chrono::duration<double>(now - copy_started).count();
  const bool emit = throttle.should_emit(transferred, now);
  // The floor of one millisecond keeps a first report with almost no elapsed time from dividing by
  // zero: 262144 bytes at 0 s count as 262144000 per second.
  const double rate = static_cast<double>(transferred) / std::max(elapsed, 0.001);
  std::uint64_t per_second = 0;
  if (std::isfinite(rate) && rate > 0) {
    // The literal is 2^64, the first double too large for the integer type. Converting such a
    // value would be undefined behaviour, so it is capped instead.
    per_second =
        rate >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(rate);
  }
  std::optional<SftpTransferState> copy;
  {
    core::MutexLock lock(shared_->transfers_mutex);
    auto it = shared_->transfers.find(transfer_id);
    if (it == shared_->transfers.end()) return;
    auto& s = it->second.state;
    s.transferred_bytes = transferred;
    s.total_bytes = total;
    s.bytes_per_second = per_second;
    if (emit) copy = s;
  }
  if (copy) emit_sftp_transfer(core::models::to_json(*copy));
}

void SshService::finish_transfer(std::string_view transfer_id, const TransferOutcome& outcome) const {
  std::optional<SftpTransferState> copy;
  {
    core::MutexLock lock(shared_->transfers_mutex);
    auto it = shared_->transfers.find(transfer_id);
    if (it != shared_->transfers.end()) {
      auto& s = it->second.state;
      s.finished_at = core::time::now_rfc3339();
      if (outcome) {
        s.status = "success";
        s.error.reset();
        // An empty file succeeds without any progress report, so the final count is taken from the
        // total.
        s.transferred_bytes = s.total_bytes;
      } else if (outcome.error().is_cancelled() || it->second.cancel.is_cancelled()) {
        // A cancel can surface as the failure of the request it interrupted.
        s.status = "cancelled";
        s.error.reset();
      } else {
        // A cancelled outcome was handled by the branch above, so the error holds the Failed
        // alternative that std::get asks for; with another one it would throw.
        s.status = "failed";
        s.error = std::get<TransferRunError::Failed>(outcome.error().kind).message;
      }
      copy = s;
    }
  }
  if (copy) emit_sftp_transfer(core::models::to_json(*copy));
  // Called after the block above has released the mutex, because pruning locks it again.
  prune_finished_transfers();
}

void SshService::prune_finished_transfers() const {
  core::MutexLock lock(shared_->transfers_mutex);
  std::vector<std::pair<std::string, std::string>> finished;
  for (const auto& [id, entry] : shared_->transfers) {
    if (!is_active(entry.state)) finished.emplace_back(id, entry.state.started_at);
  }
  // The ids were copied out first, since erasing inside the loop over the map would invalidate its
  // iterator.
  for (const auto& id : support::finished_transfer_ids_to_prune(std::move(finished), kKeptFinishedTransfers)) {
    shared_->transfers.erase(id);
  }
}

// Only raises the signal. The returned state was copied before that and usually still says pending
// or running; the final status follows when the thread reaches finish_transfer. For a finished
// transfer the call succeeds and just returns its state.
Result<SftpTransferState> SshService::sftp_cancel_transfer(std::string_view workspace_id,
                                                           std::string_view transfer_id) const {
  OSTREL_TRY(validation::validate_workspace_id(workspace_id));
  std::optional<core::CancelToken> to_cancel;
  SftpTransferState copy;
  {
    core::MutexLock lock(shared_->transfers_mutex);
    auto it = shared_->transfers.find(transfer_id);
    // A transfer of another workspace gets the same answer as an unknown id.
    if (it == shared_->transfers.end() || it->second.state.workspace_id != workspace_id) {
      return fail(AppError::not_found("SFTP transfer"));
    }
    if (is_active(it->second.state)) to_cancel = it->second.cancel;
    copy = it->second.state;
  }
  // The token runs no callbacks of ours; raised outside the lock all the same.
  if (to_cancel) to_cancel->cancel();
  return copy;
}

// Does not wait for the threads to stop; wait_sftp_transfers_for_session does that.
void SshService::cancel_sftp_transfers_for_session(std::string_view session_id) const {
  std::vector<core::CancelToken> to_cancel;
  {
    core::MutexLock lock(shared_->transfers_mutex);
    for (const auto& [id, entry] : shared_->transfers) {
      if (entry.state.session_id == session_id && is_active(entry.state)) to_cancel.push_back(entry.cancel);
    }
  }
  for (const auto& token : to_cancel) token.cancel();
}

// Returns when the session has no active transfer or the limit has passed, without saying which;
// sftp_transfers_active_for_session tells them apart. It cancels nothing itself.
void SshService::wait_sftp_transfers_for_session(std::string_view session_id, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      // Locked anew each round and released before the sleep, because finish_transfer needs the
      // same mutex to end the wait.
      core::MutexLock lock(shared_->transfers_mutex);
      const bool active = std::any_of(shared_->transfers.begin(), shared_->transfers.end(), [&](const auto& item) {
        return item.second.state.session_id == session_id && is_active(item.second.state);
      });
      if (!active) return;
    }
    // Checked after the registry, so even a limit of zero gets one look.
    if (std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void SshService::cancel_all_sftp_transfers() const {
  std::vector<core::CancelToken> to_cancel;
  {
    core::MutexLock lock(shared_->transfers_mutex);
    for (const auto& [id, entry] : shared_->transfers) {
      if (is_active(entry.state)) to_cancel.push_back(entry.cancel);
    }
  }
  for (const auto& token : to_cancel) token.cancel();
}

// An empty registry returns at once. An entry turns inactive before its thread emits the last
// event and prunes, so a return here does not mean that the threads have exited.
void SshService::wait_all_sftp_transfers(std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      core::MutexLock lock(shared_->transfers_mutex);
      if (std::none_of(shared_->transfers.begin(), shared_->transfers.end(),
                       [](const auto& item) { return is_active(item.second.state); }))
        return;
    }
    if (std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool SshService::sftp_transfers_active_for_session(std::string_view session_id) const {
  core::MutexLock lock(shared_->transfers_mutex);
  return std::any_of(shared_->transfers.begin(), shared_->transfers.end(), [&](const auto& item) {
    return item.second.state.session_id == session_id && is_active(item.second.state);
  });
}

Result<std::vector<SftpTransferState>> SshService::sftp_list_transfers(std::string_view workspace_id,
                                                                       std::string_view session_id) const {
  OSTREL_TRY(validation::validate_workspace_id(workspace_id));
  std::vector<SftpTransferState> out;
  {
    core::MutexLock lock(shared_->transfers_mutex);
    for (const auto& [id, entry] : shared_->transfers) {
      if (entry.state.workspace_id == workspace_id && entry.state.session_id == session_id) {
        out.push_back(entry.state);
      }
    }
  }
  // Start times are compared as text, newest first; equal ones keep the registry's order.
  std::stable_sort(out.begin(), out.end(),
                   [](const SftpTransferState& a, const SftpTransferState& b) { return a.started_at > b.started_at; });
  return out;
}

}  // namespace ostrel::ssh
