// Cancellation and deadlines for long, blocking operations.
//
// A CancelToken is a handle to shared state: copies observe and cancel the same operation.
// Cancelling runs the callbacks registered on the token (they stop blocking library calls:
// abort a transfer, interrupt a query, close a channel) and wakes every wait on it. A token
// may carry a deadline on the steady clock; reaching it does not run callbacks by itself,
// but wait_for/wait_until return at it and stop_requested() turns true.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace ostrel::core {

class CancelToken;

// Keeps a callback registered; destroying (or reset()) unregisters it. When the callback is
// running on another thread at that moment, unregistering waits until it has returned, so
// whatever the callback touches may be destroyed right after.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();

  void reset() noexcept;
  // True while the callback is registered and has not run.
  bool active() const noexcept;

 private:
  friend class CancelToken;
  struct State;
  CancelRegistration(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
  std::weak_ptr<State> state_;
  std::uint64_t id_ = 0;
};

class CancelToken {
 public:
  using Clock = std::chrono::steady_clock;

  // A new token that is not cancelled and has no deadline.
  CancelToken();
  // A new token with a deadline.
  static CancelToken with_deadline(Clock::time_point deadline);
  static CancelToken with_timeout(Clock::duration timeout) { return with_deadline(Clock::now() + timeout); }

  // A token cancelled whenever this one is (also when this one already is), which can also
  // be cancelled alone. Its deadline is the earlier of this token's and `deadline`.
  CancelToken child(std::optional<Clock::time_point> deadline = std::nullopt) const;
  CancelToken child_with_timeout(Clock::duration timeout) const { return child(Clock::now() + timeout); }

  // Cancels and runs the registered callbacks on this thread; later calls do nothing.
  void cancel() const;
  bool is_cancelled() const noexcept;

  std::optional<Clock::time_point> deadline() const noexcept;
  // The deadline has passed.
  bool expired() const noexcept;
  // Time left until the deadline (zero once passed); nullopt without a deadline.
  std::optional<Clock::duration> remaining() const noexcept;
  // Cancelled or expired: the operation should stop.
  bool stop_requested() const noexcept { return is_cancelled() || expired(); }

  // Registers `callback` to run once on cancel. On an already cancelled token it runs at
  // once on this thread and the returned registration is empty. Callbacks run outside the
  // token's lock and may call into the token.
  [[nodiscard]] CancelRegistration on_cancel(std::function<void()> callback) const;

  // Sleeps until the time passes, the deadline passes or the token is cancelled, whichever
  // comes first. Returns stop_requested().
  bool wait_for(Clock::duration duration) const;
  bool wait_until(Clock::time_point time) const;

  // Copies share the state.
  friend bool operator==(const CancelToken& a, const CancelToken& b) noexcept { return a.state_ == b.state_; }

 private:
  using State = CancelRegistration::State;
  explicit CancelToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace ostrel::core
