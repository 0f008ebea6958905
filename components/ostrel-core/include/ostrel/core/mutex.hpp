// A mutex, its scoped lock and a condition variable that clang's thread-safety analysis
// understands (libstdc++'s std::mutex carries no annotations). Guarded state is declared
// `T field OSTREL_GUARDED_BY(mu_);`, helpers that expect the lock `OSTREL_REQUIRES(mu_)`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "ostrel/core/thread_annotations.hpp"

namespace ostrel::core {

class OSTREL_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() OSTREL_ACQUIRE() { mu_.lock(); }
  void unlock() OSTREL_RELEASE() { mu_.unlock(); }
  bool try_lock() OSTREL_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis that the caller holds the lock (no run-time check).
  void assert_held() const OSTREL_ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex for its scope; unlock()/lock() release and take it again within the scope.
class OSTREL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) OSTREL_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() OSTREL_RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() OSTREL_RELEASE() {
    held_ = false;
    mu_.unlock();
  }
  void lock() OSTREL_ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// A condition variable over a core::Mutex the caller holds.
class CondVar {
 public:
  void wait(Mutex& mu) OSTREL_REQUIRES(mu) {
    std::unique_lock lk(mu.mu_, std::adopt_lock);
    cv_.wait(lk);
    lk.release();
  }
  // False when the deadline passed.
  template <class Clock, class Duration>
  bool wait_until(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline) OSTREL_REQUIRES(mu) {
    std::unique_lock lk(mu.mu_, std::adopt_lock);
    const bool woke = cv_.wait_until(lk, deadline) == std::cv_status::no_timeout;
    lk.release();
    return woke;
  }
  template <class Rep, class Period>
  bool wait_for(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout) OSTREL_REQUIRES(mu) {
    return wait_until(mu, std::chrono::steady_clock::now() + timeout);
  }
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace ostrel::core
