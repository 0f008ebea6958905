// The connection pool behind LocalDb.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "ostrel/core/mutex.hpp"
#include "ostrel/storage/local_db.hpp"
#include "writer_gate.hpp"

namespace ostrel::storage::detail {

using Clock = std::chrono::steady_clock;

struct Slot {
  core::sqlite::Connection conn;
  Clock::time_point created;
  Clock::time_point idle_since;
};

class PoolState : public std::enable_shared_from_this<PoolState> {
 public:
  PoolState(ConnectOptions connect, PoolOptions options);
  ~PoolState();

  core::Result<PooledConnection> acquire();
  // Takes a connection back (from a PooledConnection).
  void release(std::unique_ptr<Slot> slot) noexcept;
  // Closes the idle connections, fails the waiters and every later acquire; connections
  // in use are closed when they come back.
  void close() noexcept;
  // Starts the thread that closes idle and expired connections (when limits are set).
  void start_reaper();
  // Once, on the first connection, before the pool is shared: narrows the file's modes,
  // joins the file's writer gate and switches the file to WAL mode (file databases), or
  // gives an in-memory database a gate of its own. The legacy policy gets no gate and
  // keeps the journal mode.
  void set_up_database(core::sqlite::Connection& first);
  // Waits for the write turn up to the acquire timeout; an empty turn without a gate.
  core::Result<WriteTurn> write_turn() const;
  bool legacy() const noexcept { return options_.legacy_write_policy; }
  // See WriterGate::before_write_lock; nothing without a gate.
  void before_write_lock() const noexcept {
    if (gate_) gate_->before_write_lock();
  }
  void after_write_lock() const noexcept {
    if (gate_) gate_->after_write_lock();
  }

  std::size_t size() const;
  std::size_t num_idle() const;
  const ConnectOptions& connect_options() const noexcept { return connect_; }
  const PoolOptions& options() const noexcept { return options_; }

 private:
  // Its fields are written under mu_.
  struct Waiter {
    core::CondVar cv;
    std::unique_ptr<Slot> slot;  // handed over by release()
    bool may_open = false;  // a free place to open a new connection
    bool closed = false;
  };

  core::Result<std::unique_ptr<Slot>> open_slot();
  bool ping(Slot& slot);
  bool expired(const Slot& slot, Clock::time_point now) const;
  // A place became free: lets the first waiter open a connection.
  void hand_free_place_locked() OSTREL_REQUIRES(mu_);
  void reaper_loop();

  const ConnectOptions connect_;
  const PoolOptions options_;

  mutable core::Mutex mu_;
  std::deque<std::unique_ptr<Slot>> idle_ OSTREL_GUARDED_BY(mu_);
  std::deque<Waiter*> waiters_ OSTREL_GUARDED_BY(mu_);
  std::size_t open_ OSTREL_GUARDED_BY(mu_) = 0;  // idle, in use and being opened
  bool closed_ OSTREL_GUARDED_BY(mu_) = false;

  std::shared_ptr<WriterGate> gate_;  // set before the pool is shared, then constant

  std::thread reaper_;
  core::CondVar reaper_cv_;
  // When the waiting reaper looks next (max: only when woken); a connection given back wakes
  // it only when that connection is due sooner.
  Clock::time_point reaper_wakes_at_ OSTREL_GUARDED_BY(mu_) = Clock::time_point::min();
};

// Held by the turn's holder around a statement that takes SQLite's write lock: from the
// pool for the writes of LocalDb, or from the turn itself for a writer that took the turn
// and a connection on its own (the migration runner).
class WriteLockWait {
 public:
  explicit WriteLockWait(const PoolState& pool) : pool_(&pool) { pool_->before_write_lock(); }
  explicit WriteLockWait(const WriteTurn& turn) : gate_(turn.gate_.get()) {
    if (gate_) gate_->before_write_lock();
  }
  ~WriteLockWait() {
    if (pool_) pool_->after_write_lock();
    if (gate_) gate_->after_write_lock();
  }
  WriteLockWait(const WriteLockWait&) = delete;
  WriteLockWait& operator=(const WriteLockWait&) = delete;

 private:
  const PoolState* pool_ = nullptr;
  WriterGate* gate_ = nullptr;
};

// What LocalDb copies share: closes the pool when the last copy goes.
class PoolOwner {
 public:
  explicit PoolOwner(std::shared_ptr<PoolState> state) : state_(std::move(state)) {}
  ~PoolOwner() { state_->close(); }
  PoolOwner(const PoolOwner&) = delete;
  PoolOwner& operator=(const PoolOwner&) = delete;
  PoolState& state() const { return *state_; }

 private:
  std::shared_ptr<PoolState> state_;
};

}  // namespace ostrel::storage::detail
