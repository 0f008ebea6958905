/*
 * Lends driver connections from a pool of limited size in order of arrival and takes them back
 * when the borrowing handle is destroyed. DriverPool passes its calls to a shared DriverPoolState,
 * which hands out an idle connection or opens a new one. Lent handles hold that state too, so it
 * lives until the last of them is returned. One mutex guards the idle queue, the waiters and the
 * count of open connections, and it is released while a connection is opened, tested or closed.
 */
#include "ostrel/db/pool.hpp"

#include <deque>
#include <mutex>
#include <thread>

#include "ostrel/core/mutex.hpp"
#include "ostrel/diag/diag.hpp"

namespace ostrel::db {
namespace detail {

using Clock = std::chrono::steady_clock;

struct DriverSlot {
  std::unique_ptr<DriverConnection> conn;
  Clock::time_point created;
  Clock::time_point idle_since;
};

class DriverPoolState : public std::enable_shared_from_this<DriverPoolState> {
 public:
  DriverPoolState(DriverKind driver, DriverConnector connector, DriverRetryRule retry, DriverPoolOptions options)
      : driver_(driver), connector_(std::move(connector)), retry_(std::move(retry)), options_(options) {}

  DriverKind driver() const noexcept { return driver_; }

  DriverResult<PooledDriverConnection> acquire(const core::CancelToken& cancel) {
    const auto started = Clock::now();
    auto deadline = started + options_.acquire_timeout;
    // Remembers whose limit ends the wait, as that decides the error. With a 30 s acquire_timeout
    // and a caller token that has 2 s left, the wait ends after 2 s as Cancelled, not
    // PoolTimedOut.
    const bool caller_deadline_first = cancel.deadline() && *cancel.deadline() < deadline;
    if (caller_deadline_first) deadline = *cancel.deadline();
    auto result = acquire_until(deadline, caller_deadline_first, cancel);
    if (Clock::now() - started > options_.slow_acquire_warning) {
      diag::log_warning("database pool: acquiring a connection was slow");
    }
    return result;
  }

  void release(std::unique_ptr<DriverSlot> slot) noexcept {
    const auto now = Clock::now();
    // Declared outside the locked block so that the connection is closed after mu_ is released.
    std::unique_ptr<DriverSlot> to_close;
    {
      core::MutexLock lock(mu_);
      if (closed_ || !slot->conn->usable() || now - slot->created >= options_.max_lifetime) {
        to_close = std::move(slot);
        --open_;
      } else {
        slot->idle_since = now;
        idle_.push_back(std::move(slot));
      }
    }
    cv_.notify_all();
  }

  void discard(std::unique_ptr<DriverSlot> slot) noexcept {
    slot.reset();
    {
      core::MutexLock lock(mu_);
      --open_;
    }
    cv_.notify_all();
  }

  void close() noexcept {
    std::deque<std::unique_ptr<DriverSlot>> idle;
    {
      core::MutexLock lock(mu_);
      closed_ = true;
      idle.swap(idle_);
      // Lent connections stay counted until they return, when release() sees closed_ and closes
      // them. With 5 open and 3 idle, open_ drops to 2 here.
      open_ -= idle.size();
    }
    cv_.notify_all();
  }

  std::size_t size() const {
    core::MutexLock lock(mu_);
    return open_;
  }
  std::size_t num_idle() const {
    core::MutexLock lock(mu_);
    return idle_.size();
  }

 private:
  static DriverError stopped(bool caller_deadline, const core::CancelToken& cancel) {
    if (cancel.is_cancelled() || caller_deadline) {
      return DriverError{DriverError::Kind::Cancelled, "acquiring a connection was stopped", {}, 0};
    }
    return DriverError{DriverError::Kind::PoolTimedOut, {}, {}, 0};
  }

  DriverResult<PooledDriverConnection> acquire_until(Clock::time_point deadline, bool caller_deadline,
                                                     const core::CancelToken& cancel) {
    // The callback locks mu_ so that its wake-up can't fall between a waiter's cancel check and
    // its wait and be lost. The registration is declared before the lock, so it is made before mu_
    // is taken and ends after mu_ is released.
    auto registration = cancel.on_cancel([this] {
      core::MutexLock lock(mu_);
      cv_.notify_all();
    });
    // The ticket only identifies the waiter. Its place in the queue is set by who locks mu_ first.
    const std::uint64_t ticket = next_ticket_++;
    core::MutexLock lock(mu_);
    waiters_.push_back(ticket);
    for (;;) {
      if (closed_) {
        leave(ticket);
        return std::unexpected(DriverError{DriverError::Kind::PoolClosed, {}, {}, 0});
      }
      if (cancel.is_cancelled() || Clock::now() >= deadline) {
        leave(ticket);
        return std::unexpected(stopped(caller_deadline, cancel));
      }
      // Only the front waiter may take a connection; the others keep waiting even if one is idle.
      if (waiters_.front() == ticket) {
        if (!idle_.empty()) {
          // Returned connections go to the back, so this takes the one that has been idle longest.
          auto slot = std::move(idle_.front());
          idle_.pop_front();
          lock.unlock();
          const auto now = Clock::now();
          // The age limits come first, so alive() is not called on a connection that is too old
          // anyway.
          const bool fresh = now - slot->idle_since < options_.idle_timeout &&
                             now - slot->created < options_.max_lifetime &&
                             (!options_.test_before_acquire || slot->conn->alive());
          if (fresh) {
            lock.lock();
            leave(ticket);
            return PooledDriverConnection(shared_from_this(), std::move(slot));
          }
          slot.reset();
          lock.lock();
          --open_;
          // The ticket is still queued, so this waiter keeps its turn and tries the next idle
          // connection or opens one.
          continue;
        }
        if (open_ < options_.max_connections) {
          // The place is reserved before unlocking, so that concurrent callers can't exceed
          // max_connections. Leaving the queue now lets the next waiter proceed during a slow
          // connect; a failure gives the place back below.
          ++open_;
          leave(ticket);
          lock.unlock();
          auto opened = open_slot(deadline, caller_deadline, cancel);
          if (!opened) {
            lock.lock();
            --open_;
            cv_.notify_all();
            return std::unexpected(std::move(opened.error()));
          }
          return PooledDriverConnection(shared_from_this(), std::move(*opened));
        }
      }
      (void)cv_.wait_until(mu_, deadline);
    }
  }

  // Takes the ticket out of the queue and lets the next waiter look.
  void leave(std::uint64_t ticket) OSTREL_REQUIRES(mu_) {
    std::erase(waiters_, ticket);
    cv_.notify_all();
  }

  // Connects, retrying transient failures with a growing pause until the deadline.
  DriverResult<std::unique_ptr<DriverSlot>> open_slot(Clock::time_point deadline, bool caller_deadline,
                                                      const core::CancelToken& cancel) {
    auto pause = std::chrono::milliseconds(50);
    for (;;) {
      auto attempt_token = cancel.child(deadline);
      auto conn = connector_(attempt_token);
      if (conn) {
        auto slot = std::make_unique<DriverSlot>();
        slot->conn = std::move(*conn);
        slot->created = slot->idle_since = Clock::now();
        return slot;
      }
      if (cancel.is_cancelled() || Clock::now() >= deadline) return std::unexpected(stopped(caller_deadline, cancel));
      // The attempt token also ends at the deadline, so a cancelled attempt is reported as the
      // stop it came from.
      if (conn.error().kind == DriverError::Kind::Cancelled) return std::unexpected(stopped(caller_deadline, cancel));
      // Without a retry rule the first connect error is final.
      if (!retry_ || !retry_(conn.error())) return std::unexpected(std::move(conn.error()));
      if (cancel.wait_until(std::min(deadline, Clock::now() + pause))) {
        return std::unexpected(stopped(caller_deadline, cancel));
      }
      if (Clock::now() >= deadline) return std::unexpected(stopped(caller_deadline, cancel));
      // The pauses run 50, 100, 200, 400, 800 and then 1000 ms, since doubling 800 would pass the
      // cap.
      pause = std::min(pause * 2, std::chrono::milliseconds(1000));
    }
  }

  const DriverKind driver_;
  const DriverConnector connector_;
  const DriverRetryRule retry_;
  const DriverPoolOptions options_;

  mutable core::Mutex mu_;
  core::CondVar cv_;
  std::deque<std::unique_ptr<DriverSlot>> idle_ OSTREL_GUARDED_BY(mu_);
  std::deque<std::uint64_t> waiters_ OSTREL_GUARDED_BY(mu_);
  // Atomic because it is incremented before mu_ is locked.
  std::atomic<std::uint64_t> next_ticket_{0};
  // Counts idle and lent connections and those still being opened.
  std::size_t open_ OSTREL_GUARDED_BY(mu_) = 0;
  bool closed_ OSTREL_GUARDED_BY(mu_) = false;
};

}  // namespace detail

// Closes the state when the last owner reference goes. The state's own destructor would come too
// late for this, because lent connections keep the state alive.
class DriverPool::Owner {
 public:
  explicit Owner(std::shared_ptr<detail::DriverPoolState> state) : state(std::move(state)) {}
  ~Owner() { state->close(); }
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  std::shared_ptr<detail::DriverPoolState> state;
};

PooledDriverConnection::PooledDriverConnection(std::shared_ptr<detail::DriverPoolState> pool,
                                               std::unique_ptr<detail::DriverSlot> slot)
    : pool_(std::move(pool)), slot_(std::move(slot)) {}
// Moving leaves the source's pointers null, so its destructor returns nothing.
PooledDriverConnection::PooledDriverConnection(PooledDriverConnection&&) noexcept = default;
PooledDriverConnection& PooledDriverConnection::operator=(PooledDriverConnection&& other) noexcept {
  if (this != &other) {
    // The connection held so far goes back to its own pool before the new one replaces it.
    release();
    pool_ = std::move(other.pool_);
    slot_ = std::move(other.slot_);
  }
  return *this;
}
PooledDriverConnection::~PooledDriverConnection() { release(); }
DriverConnection& PooledDriverConnection::connection() const { return *slot_->conn; }
// Closes the connection instead of returning it for reuse. The handle is empty afterwards, so its
// destructor does nothing and connection() must not be called.
void PooledDriverConnection::discard() noexcept {
  if (pool_ && slot_) pool_->discard(std::move(slot_));
  pool_.reset();
}
void PooledDriverConnection::release() noexcept {
  if (pool_ && slot_) pool_->release(std::move(slot_));
  pool_.reset();
}

DriverResult<DriverPool> DriverPool::open(DriverKind driver, DriverConnector connector, DriverRetryRule retry,
                                          DriverPoolOptions options, const core::CancelToken& cancel) {
  auto state = std::make_shared<detail::DriverPoolState>(driver, std::move(connector), std::move(retry), options);
  DriverPool pool(std::make_shared<Owner>(state));
  // Connects once up front so that a bad configuration fails here. On success the connection
  // returns to the pool as this function ends, ready for the first caller.
  auto first = state->acquire(cancel);
  if (!first) return std::unexpected(std::move(first.error()));
  return pool;
}

DriverResult<PooledDriverConnection> DriverPool::acquire(const core::CancelToken& cancel) const {
  return owner_->state->acquire(cancel);
}
DriverKind DriverPool::driver() const noexcept { return owner_->state->driver(); }
std::size_t DriverPool::size() const { return owner_->state->size(); }
std::size_t DriverPool::num_idle() const { return owner_->state->num_idle(); }

}  // namespace ostrel::db
