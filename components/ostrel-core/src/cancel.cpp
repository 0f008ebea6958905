/*
 * Lets one party ask others to stop. A token refers to shared state; cancel() sets its flag, wakes
 * waiters and then runs the callbacks, while a registration refers to that state weakly and
 * removes its callback when reset or destroyed. A child token hangs on a callback of its parent,
 * so cancelling goes down and not up. A deadline is compared with the clock when asked about;
 * nothing here runs callbacks when it passes.
 */
#include "ostrel/core/cancel.hpp"

#include "ostrel/core/mutex.hpp"

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

namespace ostrel::core {

struct CancelRegistration::State {
  struct Callback {
    std::uint64_t id;
    std::function<void()> fn;
  };

  Mutex mutex;
  CondVar cv;  // cancel, and the end of each running callback
  // Atomic for is_cancelled(), which takes no lock; the mutex keeps a cancel from slipping between
  // a waiter's check and its sleep.
  std::atomic<bool> cancelled{false};  // written under the mutex
  std::optional<CancelToken::Clock::time_point> deadline;  // set before the token is shared
  // Starts at 1 because id 0 means no registration and, in running_id, no running callback.
  std::uint64_t next_id OSTREL_GUARDED_BY(mutex) = 1;
  std::vector<Callback> callbacks OSTREL_GUARDED_BY(mutex);
  std::uint64_t running_id OSTREL_GUARDED_BY(mutex) = 0;
  std::thread::id running_thread OSTREL_GUARDED_BY(mutex);
  // A child's link to its parent: removed when the child's state goes away.
  CancelRegistration parent_link;

  void cancel() {
    MutexLock lock(mutex);
    if (cancelled) return;
    cancelled.store(true, std::memory_order_release);
    cv.notify_all();
    // Callbacks in registration order; each runs unlocked so it may touch the token.
    std::size_t index = 0;
    // The indexes stay valid across the unlock: once cancelled, on_cancel() adds nothing and
    // unregister() empties entries without erasing them.
    while (index < callbacks.size()) {
      Callback cb = std::move(callbacks[index]);
      callbacks[index].fn = nullptr;
      ++index;
      running_id = cb.id;
      running_thread = std::this_thread::get_id();
      lock.unlock();
      if (cb.fn) cb.fn();
      // Destroys the captures unlocked and before running_id is cleared, so unregister() also
      // waits for their destruction.
      cb.fn = nullptr;
      lock.lock();
      running_id = 0;
      running_thread = {};
      cv.notify_all();
    }
    callbacks.clear();
  }

  void unregister(std::uint64_t id) {
    MutexLock lock(mutex);
    for (auto it = callbacks.begin(); it != callbacks.end(); ++it) {
      if (it->id == id && it->fn) {
        // Not run yet: when cancel() is under way it skips the emptied entry.
        if (cancelled) {
          it->fn = nullptr;
        } else {
          callbacks.erase(it);
        }
        return;
      }
    }
    // Waits out a callback on another thread, so that what it uses may be destroyed once reset()
    // returns. On the callback's own thread the wait would never end; that case arises when a
    // child's last reference drops inside the parent's callback.
    if (running_id == id && running_thread != std::this_thread::get_id())
      while (running_id == id) cv.wait(mutex);
  }

  bool registered(std::uint64_t id) {
    MutexLock lock(mutex);
    for (const auto& cb : callbacks)
      if (cb.id == id && cb.fn) return true;
    return false;
  }
};

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { reset(); }

void CancelRegistration::reset() noexcept {
  if (id_ != 0) {
    if (auto state = state_.lock()) state->unregister(id_);
  }
  state_.reset();
  id_ = 0;
}

bool CancelRegistration::active() const noexcept {
  if (id_ == 0) return false;
  auto state = state_.lock();
  return state && state->registered(id_);
}

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

CancelToken CancelToken::with_deadline(Clock::time_point deadline) {
  CancelToken token;
  token.state_->deadline = deadline;
  return token;
}

CancelToken CancelToken::child(std::optional<Clock::time_point> deadline) const {
  CancelToken token;
  std::optional<Clock::time_point> parent_deadline = this->deadline();
  // The earlier deadline wins: a parent with 5 s left caps a child that asks for 10 s.
  if (parent_deadline && (!deadline || *parent_deadline < *deadline)) deadline = parent_deadline;
  token.state_->deadline = deadline;
  // Weak, so the parent's callback list does not keep the child alive.
  std::weak_ptr<State> weak_child = token.state_;
  // Registered last: on an already cancelled parent this cancels the child at once.
  token.state_->parent_link = on_cancel([weak_child] {
    if (auto child_state = weak_child.lock()) child_state->cancel();
  });
  return token;
}

void CancelToken::cancel() const { state_->cancel(); }

bool CancelToken::is_cancelled() const noexcept { return state_->cancelled.load(std::memory_order_acquire); }

std::optional<CancelToken::Clock::time_point> CancelToken::deadline() const noexcept { return state_->deadline; }

bool CancelToken::expired() const noexcept { return state_->deadline && Clock::now() >= *state_->deadline; }

std::optional<CancelToken::Clock::duration> CancelToken::remaining() const noexcept {
  if (!state_->deadline) return std::nullopt;
  auto now = Clock::now();
  if (now >= *state_->deadline) return Clock::duration::zero();
  return *state_->deadline - now;
}

CancelRegistration CancelToken::on_cancel(std::function<void()> callback) const {
  MutexLock lock(state_->mutex);
  // Checked under the lock, so a callback is either queued before cancel() sets the flag or run
  // here at once on the caller's thread; in the second case the registration returned is empty.
  if (state_->cancelled) {
    lock.unlock();
    if (callback) callback();
    return {};
  }
  std::uint64_t id = state_->next_id++;
  state_->callbacks.push_back({id, std::move(callback)});
  return CancelRegistration(state_, id);
}

bool CancelToken::wait_for(Clock::duration duration) const { return wait_until(Clock::now() + duration); }

bool CancelToken::wait_until(Clock::time_point time) const {
  if (state_->deadline && *state_->deadline < time) time = *state_->deadline;
  {
    MutexLock lock(state_->mutex);
    // The loop is needed because cv is also notified when a callback ends, which is no reason to
    // stop waiting.
    while (!state_->cancelled.load() && state_->cv.wait_until(state_->mutex, time)) {}
  }
  return stop_requested();
}

}  // namespace ostrel::core
