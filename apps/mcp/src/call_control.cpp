#include "ostrel/mcp/call_control.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "worker_threads.hpp"

namespace ostrel::mcp::call_control {

namespace {

thread_local std::optional<core::CancelToken> slot;

using Clock = std::chrono::steady_clock;

Clock::time_point deadline_after(Clock::duration limit) {
  const Clock::time_point now = Clock::now();
  if (limit > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + limit;
}

// The watcher thread's view of one wrapped operation.
struct Watch {
  std::mutex mutex;
  std::condition_variable finished_changed;
  bool finished = false;
  detail::Stop stop = detail::Stop::None;
};

// Waits on `wake` (cancelled with the call's flag, or by the caller once the operation has
// returned) until the deadline; records and returns the trigger, None when the operation
// finished first.
detail::Stop await_trigger(Watch& watch, const core::CancelToken& wake, const std::optional<core::CancelToken>& flag,
                           Clock::time_point deadline) {
  (void)wake.wait_until(deadline);
  std::lock_guard lock(watch.mutex);
  if (watch.finished) return detail::Stop::None;
  if (flag && flag->is_cancelled())
    watch.stop = detail::Stop::Cancelled;
  else if (Clock::now() >= deadline)
    watch.stop = detail::Stop::Deadline;
  return watch.stop;
}

// The operation has returned: records it and returns the trigger, None when there was none.
// A call cancelled by then counts as cancelled, also when the operation returned because its
// token followed the flag before the watcher woke. Once `finished` is set the watcher leaves
// the trigger as it is.
detail::Stop finish(Watch& watch, const core::CancelToken& wake, const std::optional<core::CancelToken>& flag) {
  detail::Stop stop = detail::Stop::None;
  {
    std::lock_guard lock(watch.mutex);
    watch.finished = true;
    if (watch.stop == detail::Stop::None && flag && flag->is_cancelled()) watch.stop = detail::Stop::Cancelled;
    stop = watch.stop;
  }
  watch.finished_changed.notify_all();
  wake.cancel();
  return stop;
}

}  // namespace

std::optional<core::CancelToken> current() { return slot; }

bool is_cancelled() { return slot && slot->is_cancelled(); }

void with_cancellation(core::CancelToken flag, const std::function<void()>& work) {
  struct Reset {
    ~Reset() { slot.reset(); }
  } reset;
  slot = std::move(flag);
  work();
}

namespace detail {

// The watcher owns what it reads (the watch and copies of the tokens), so that an operation
// that returned with nothing triggered does not wait for the watcher to wake and end: it
// sees `finished` and ends by itself. A triggered watcher is waited for as before.
Stop run_bounded(Clock::duration limit, const std::function<void(const core::CancelToken&)>& op) {
  const std::optional<core::CancelToken> flag = slot;
  if (flag && flag->is_cancelled()) return Stop::Cancelled;
  const Clock::time_point deadline = deadline_after(limit);
  // The operation's token doubles as the watcher's wake-up: it follows the flag, and the
  // watcher cancels it on a trigger (stopping the operation) or is woken by it at the end.
  const core::CancelToken token = flag ? flag->child() : core::CancelToken();
  const auto watch = std::make_shared<Watch>();
  const auto watcher = worker_threads::start([watch, token, flag, deadline] {
    if (await_trigger(*watch, token, flag, deadline) != Stop::None) token.cancel();
  });
  op(token);
  const Stop stop = finish(*watch, token, flag);
  if (stop != Stop::None) watcher.wait();
  return stop;
}

Stop run_cooperative(const std::function<void(const core::CancelToken&)>& op,
                     const std::function<bool()>& cancel_request) {
  const std::optional<core::CancelToken> flag = slot;
  const Clock::time_point deadline = deadline_after(kSafetyDeadline);
  const core::CancelToken wake = flag ? flag->child() : core::CancelToken();
  // Stopped only after the cancel request and its grace, so that the operation can end itself.
  const core::CancelToken token;
  const auto watch = std::make_shared<Watch>();
  // cancel_request is the caller's: it is reached only after a trigger, and then the caller
  // waits for the watcher.
  const auto watcher = worker_threads::start([watch, wake, token, flag, deadline, &cancel_request] {
    if (await_trigger(*watch, wake, flag, deadline) == Stop::None) return;
    if (cancel_request()) {
      std::unique_lock lock(watch->mutex);
      (void)watch->finished_changed.wait_for(lock, kCooperativeGrace, [&] { return watch->finished; });
    }
    token.cancel();
  });
  // A flag set before the start: the watcher triggers at once and the operation never runs.
  if (!(flag && flag->is_cancelled())) op(token);
  const Stop stop = finish(*watch, wake, flag);
  if (stop != Stop::None) watcher.wait();
  return stop;
}

}  // namespace detail

}  // namespace ostrel::mcp::call_control
