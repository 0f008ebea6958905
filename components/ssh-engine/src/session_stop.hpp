// The stop signal of a session supervisor: a watched boolean that starts false. Its receiver
// waits for a new value or for the loss of the sender; other events (a finished connection
// attempt) can wake the same wait through wake().
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "ostrel/core/mutex.hpp"
#include "ostrel/ssh/ssh_service.hpp"

namespace ostrel::ssh {

class SupervisorStop {
 public:
  // What the receiver saw: the value and whether the sender is gone, plus a count of the
  // values sent so far.
  struct Seen {
    bool value = false;
    bool sender_gone = false;
    std::uint64_t version = 0;
    // True, or no sender left.
    bool fired() const noexcept { return value || sender_gone; }
  };

  Seen seen() {
    core::MutexLock lock(mu_);
    return {value_, sender_gone_, version_};
  }

  // Waits until `deadline`, a change after `since` (a new value or the sender's loss), or
  // `woken()` turns true (checked after every wake()). Returns what was seen last.
  template <class Pred>
  Seen wait_until(std::chrono::steady_clock::time_point deadline, const Seen& since, Pred woken) {
    core::MutexLock lock(mu_);
    while (version_ == since.version && sender_gone_ == since.sender_gone && !woken()) {
      if (!cv_.wait_until(mu_, deadline)) break;
    }
    return {value_, sender_gone_, version_};
  }

  void send(bool value) {
    core::MutexLock lock(mu_);
    value_ = value;
    ++version_;
    cv_.notify_all();
  }

  void drop_sender() {
    core::MutexLock lock(mu_);
    sender_gone_ = true;
    cv_.notify_all();
  }

  void wake() {
    core::MutexLock lock(mu_);
    cv_.notify_all();
  }

 private:
  core::Mutex mu_;
  core::CondVar cv_;
  bool value_ OSTREL_GUARDED_BY(mu_) = false;
  bool sender_gone_ OSTREL_GUARDED_BY(mu_) = false;
  std::uint64_t version_ OSTREL_GUARDED_BY(mu_) = 0;
};

// The sending side; the receiver sees it gone once this is destroyed.
class SupervisorStopSender {
 public:
  explicit SupervisorStopSender(std::shared_ptr<SupervisorStop> stop) : stop_(std::move(stop)) {}
  ~SupervisorStopSender() { stop_->drop_sender(); }
  SupervisorStopSender(const SupervisorStopSender&) = delete;
  SupervisorStopSender& operator=(const SupervisorStopSender&) = delete;

  void send(bool value) const { stop_->send(value); }
  // Wakes the receiver's wait without a new value.
  void wake() const { stop_->wake(); }

 private:
  std::shared_ptr<SupervisorStop> stop_;
};

}  // namespace ostrel::ssh
