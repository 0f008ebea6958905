// When a workspace sync runs: the single flight per account and workspace, the retry
// notification, and the background loop with its select.
#include <random>
#include <set>
#include <thread>
#include <utility>

#include "service_state.hpp"

namespace ostrel::sync {

// ---------------------------------------------------------------- single flight

std::string SyncService::flight_key(std::string_view account_id, std::string_view local_workspace_id) {
  std::string key;
  key.reserve(account_id.size() + 1 + local_workspace_id.size());
  key.append(account_id);
  // The NUL keeps pairs apart that would otherwise join to the same text: ("ab", "c") and ("a",
  // "bc") give different keys.
  key.push_back('\0');
  key.append(local_workspace_id);
  return key;
}

// Uses find, so asking about an idle key adds no entry. The answer can be out of date once the
// lock is released; only enter_flight claims a flight.
bool SyncService::is_running(std::string_view key) const {
  auto& map = *state_->flights;
  core::MutexLock lock(map.mu);
  auto it = map.flights.find(std::string(key));
  return it != map.flights.end() && it->second.running;
}

std::optional<FlightGuard> SyncService::enter_flight(std::string_view key) const {
  auto& map = *state_->flights;
  core::MutexLock lock(map.mu);
  auto& flight = map.flights[std::string(key)];
  if (flight.running) {
    // A second caller does not wait. However many arrive, they leave one mark, which the holder
    // collects with take_dirty or take_dirty_or_finish.
    flight.dirty = true;
    return std::nullopt;
  }
  flight.running = true;
  // The temporary guard is destroyed while the lock is still held, so a moved-from guard must have
  // an empty map_; otherwise release would lock the same mutex again.
  return FlightGuard(std::string(key), state_->flights);
}

FlightGuard& FlightGuard::operator=(FlightGuard&& other) noexcept {
  if (this != &other) {
    // Without this, the flight the guard already holds would stay marked as running.
    release();
    key_ = std::move(other.key_);
    map_ = std::move(other.map_);
  }
  return *this;
}

FlightGuard::~FlightGuard() { release(); }

void FlightGuard::release() noexcept {
  if (!map_) return;
  {
    core::MutexLock lock(map_->mu);
    // Erasing drops a pending dirty mark too. The lock ends with the inner block because
    // map_.reset() may free the map and its mutex.
    map_->flights.erase(key_);
  }
  map_.reset();
}

bool FlightGuard::take_dirty() {
  if (!map_) return false;
  core::MutexLock lock(map_->mu);
  auto it = map_->flights.find(key_);
  if (it == map_->flights.end() || !it->second.dirty) return false;
  it->second.dirty = false;
  return true;
}

// Checks the mark and ends the flight under one lock, so a concurrent enter_flight either leaves
// its mark in time for a true result or finds no entry and starts its own flight. After false the
// guard is empty.
bool FlightGuard::take_dirty_or_finish() {
  if (!map_) return false;
  {
    core::MutexLock lock(map_->mu);
    auto it = map_->flights.find(key_);
    if (it != map_->flights.end() && it->second.dirty) {
      it->second.dirty = false;
      return true;
    }
    map_->flights.erase(key_);
  }
  map_.reset();
  return false;
}

// ---------------------------------------------------------------- retry notification and time

void SyncService::wake_retry_scheduler() const { state_->signals->notify(); }

void SteadyLoopTimer::sleep_for(std::chrono::nanoseconds duration) { std::this_thread::sleep_for(duration); }

std::optional<std::chrono::nanoseconds> retry_delay(std::string_view retry_at, core::time::Instant now) {
  auto at = core::time::parse_rfc3339(retry_at);
  if (!at) return std::nullopt;
  const std::int64_t seconds = at->seconds - now.seconds;
  // Signed, because this part can be negative: from 9 s 700 ms to 10 s 200 ms is 1 s minus 500 ms,
  // so 500 ms.
  const std::int64_t nanos = static_cast<std::int64_t>(at->nanos) - static_cast<std::int64_t>(now.nanos);
  const auto difference = std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos);
  if (difference <= std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(difference);
}

// ---------------------------------------------------------------- the channel and the select

std::optional<std::string> DirtyWorkspaceReceiver::try_recv() {
  core::MutexLock lock(signals_->mu);
  if (signals_->queue.empty()) return std::nullopt;
  std::string id = std::move(signals_->queue.front());
  signals_->queue.pop_front();
  return id;
}

bool DirtyWorkspaceReceiver::closed() const {
  core::MutexLock lock(signals_->mu);
  // Ids still queued after the last sender has gone must be delivered first, so both conditions
  // count.
  return signals_->senders == 0 && signals_->queue.empty();
}

// Returns one event per call; other ready sources stay ready for the next call. The checks start
// at a varying index, for example 2, 3, 0, 1, so a busy source cannot keep starving the others.
// start_index must not be negative, or the remainder could match no case.
SelectOutcome select_background(const DirtyWorkspaceReceiver& channel, LoopTimer& timer, LoopInterval& interval,
                                LoopTimer::TimePoint retry_deadline, const std::function<int()>& start_index) {
  detail::SchedulerSignals& s = *channel.signals();
  core::MutexLock lock(s.mu);
  for (;;) {
    const LoopTimer::TimePoint now = timer.now();
    const int start = start_index();
    for (int i = 0; i < 4; ++i) {
      switch ((start + i) % 4) {
        case 0:
          if (!s.queue.empty()) {
            SelectOutcome out{BackgroundEvent::Workspace, std::move(s.queue.front())};
            s.queue.pop_front();
            return out;
          }
          if (s.senders == 0) return {BackgroundEvent::Closed, {}};
          break;
        case 1:
          if (interval.due(now)) {
            interval.take(now);
            return {BackgroundEvent::Tick, {}};
          }
          break;
        case 2:
          if (s.wakeup_stored) {
            s.wakeup_stored = false;
            return {BackgroundEvent::Wakeup, {}};
          }
          break;
        case 3:
          if (now >= retry_deadline) return {BackgroundEvent::RetrySleep, {}};
          break;
      }
    }
    // Nothing was ready. Waits for a signal or the nearer of the two deadlines, then checks
    // everything again, so a wake-up without cause does no harm.
    timer.wait_until(s.mu, s.cv, std::min(interval.next_due(), retry_deadline));
  }
}

// ---------------------------------------------------------------- the background loop

void SyncService::run_background(DirtyWorkspaceReceiver receiver) const {
  LoopTimer& timer = *state_->loop_timer;
  LoopInterval interval(timer.now(), kBackgroundInterval);
  std::minstd_rand random(std::random_device{}());
  std::uniform_int_distribution<int> pick(0, 3);
  const std::function<int()> start_index = [&] { return pick(random); };

  for (;;) {
    // 1-3: the earliest due retry (a store failure counts as none) and the sleep until it.
    std::optional<ScheduledRetry> retry;
    if (auto found = state_->repository.next_scheduled_retry()) retry = std::move(*found);
    const std::uint64_t generation = state_->transport->account_generation();
    std::chrono::nanoseconds sleep = kBackgroundInterval;
    if (retry && static_cast<std::uint64_t>(retry->generation) == generation) {
      // An unreadable next_attempt_at leaves the default interval in place.
      if (auto delay = retry_delay(retry->next_attempt_at, clock().now())) sleep = *delay;
      // A wait the service asked for (Retry-After) comes first.
      if (auto hold = retry_hold(retry->account_id)) {
        const auto held = retry_delay(core::time::format_rfc3339_utc(*hold), clock().now());
        // The hold can only lengthen the wait: a retry due in 5 s under a 60 s hold sleeps 60 s.
        if (held && *held > sleep) sleep = *held;
      }
    } else if (retry) {
      (void)account();
      // The retry belongs to another account generation; emptied, it cannot be run by the
      // RetrySleep branch below.
      retry.reset();
    }

    // 4-5: the wait; a wake-up stored since the last pass completes it at once.
    const SelectOutcome outcome = select_background(receiver, timer, interval, timer.now() + sleep, start_index);

    switch (outcome.event) {
      case BackgroundEvent::Workspace: {
        timer.sleep_for(kDirtyCollectPause);
        // The pause lets further ids arrive, and the set merges repeats: A, B, A syncs A and B
        // once each.
        std::set<std::string> workspaces{outcome.workspace_id};
        while (auto more = receiver.try_recv()) workspaces.insert(std::move(*more));
        for (const auto& workspace : workspaces) (void)sync_workspace_scheduled(workspace);
        break;
      }
      case BackgroundEvent::Closed:
        return;
      case BackgroundEvent::Tick:
        (void)sync_all();
        break;
      // Nothing to do here: the next pass reads the earliest retry again and works out a new
      // sleep.
      case BackgroundEvent::Wakeup:
        break;
      case BackgroundEvent::RetrySleep:
        // Read again because the account may have changed during the wait.
        if (state_->transport->account_generation() == generation) {
          // The sleep also ends here with no retry scheduled, and then nothing runs. After a sync
          // that reports false the due retries are deferred; one left due would give a zero delay
          // and make the loop spin.
          if (retry && !sync_workspace_scheduled(retry->local_workspace_id))
            (void)state_->repository.defer_due_retries(retry->account_id, retry->local_workspace_id, clock().now());
        } else {
          (void)account();
        }
        break;
    }
  }
}

}  // namespace ostrel::sync
