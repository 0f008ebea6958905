#include "pool.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <vector>

#include "database_file.hpp"
#include "storage_names.hpp"

namespace ostrel::storage::detail {

namespace {

AppError pool_timed_out() { return AppError::database("pool timed out while waiting for an open connection"); }
AppError pool_closed() { return AppError::database("attempted to acquire a connection on a closed pool"); }
bool is_memory(const std::string& filename) { return filename == ":memory:"; }

}  // namespace

PoolState::PoolState(ConnectOptions connect, PoolOptions options)
    : connect_(std::move(connect)), options_(std::move(options)) {}

PoolState::~PoolState() { close(); }

void PoolState::start_reaper() {
  if (!options_.idle_timeout && !options_.max_lifetime) return;
  reaper_ = std::thread([this] { reaper_loop(); });
}

std::size_t PoolState::size() const {
  core::MutexLock lk(mu_);
  return open_;
}

std::size_t PoolState::num_idle() const {
  core::MutexLock lk(mu_);
  return idle_.size();
}

Result<std::unique_ptr<Slot>> PoolState::open_slot() {
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX;
  if (connect_.create_if_missing) flags |= SQLITE_OPEN_CREATE;
  OSTREL_TRY_ASSIGN(auto conn, core::sqlite::Connection::open(connect_.filename, flags));
  sqlite3_busy_timeout(conn.handle(), static_cast<int>(connect_.busy_timeout.count()));
  OSTREL_TRY(conn.exec_script(connect_.foreign_keys ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF"));
  // A write of a listed record fires the change journal's trigger, so SQLite keeps a statement
  // journal for it: in memory, not in a temporary file written page by page at every statement.
  OSTREL_TRY(conn.exec_script("PRAGMA temp_store = MEMORY"));
  // SQLite reads the file lazily; reading the schema here makes a file that is not a
  // database fail now rather than at the first query.
  OSTREL_TRY(conn.exec_script("SELECT 1 FROM sqlite_master LIMIT 1"));
  auto now = Clock::now();
  return std::make_unique<Slot>(Slot{std::move(conn), now, now});
}

void PoolState::set_up_database(core::sqlite::Connection& first) {
  if (is_memory(connect_.filename)) {
    if (!legacy()) gate_ = std::make_shared<WriterGate>();
    return;
  }
  tighten_file_modes(connect_.filename);
  if (legacy()) return;
  gate_ = writer_gate_for_file(connect_.filename);
  // WAL mode is stored in the file: once set, every later connection (of any process)
  // uses it. When it cannot be set (a read-only folder or file) the file keeps its mode
  // and fails later writes just as it did before.
  if (gate_->enter(Clock::now() + options_.acquire_timeout)) {
    (void)first.exec_script("PRAGMA journal_mode = WAL");
    gate_->leave();
  }
}

Result<WriteTurn> PoolState::write_turn() const {
  if (!gate_) return WriteTurn();
  OSTREL_TRY(gate_->enter(Clock::now() + options_.acquire_timeout));
  return WriteTurn(gate_);
}

// An idle connection given back less than this long ago is handed out without the check.
constexpr auto kRecentlyUsed = std::chrono::seconds(1);

bool PoolState::ping(Slot& slot) { return static_cast<bool>(slot.conn.exec_script("SELECT 1")); }

bool PoolState::expired(const Slot& slot, Clock::time_point now) const {
  if (options_.max_lifetime && now - slot.created >= *options_.max_lifetime) return true;
  if (options_.idle_timeout && now - slot.idle_since >= *options_.idle_timeout) return true;
  return false;
}

void PoolState::hand_free_place_locked() {
  if (closed_ || waiters_.empty() || open_ >= options_.max_connections) return;
  Waiter* w = waiters_.front();
  waiters_.pop_front();
  ++open_;
  w->may_open = true;
  w->cv.notify_one();
}

Result<PooledConnection> PoolState::acquire() {
  const auto deadline = Clock::now() + options_.acquire_timeout;
  std::vector<std::unique_ptr<Slot>> to_close;  // closed outside the lock
  core::MutexLock lk(mu_);
  while (true) {
    if (closed_) return fail(pool_closed());

    std::unique_ptr<Slot> slot;
    bool may_open = false;
    if (waiters_.empty() && !idle_.empty()) {
      slot = std::move(idle_.back());
      idle_.pop_back();
      if (expired(*slot, Clock::now())) {
        to_close.push_back(std::move(slot));
        --open_;
        continue;
      }
    } else if (waiters_.empty() && open_ < options_.max_connections) {
      ++open_;
      may_open = true;
    } else {
      // Wait in arrival order for a connection or a free place.
      Waiter w;
      waiters_.push_back(&w);
      while (!w.slot && !w.may_open && !w.closed && w.cv.wait_until(mu_, deadline)) {}
      if (w.closed) return fail(pool_closed());
      if (!w.slot && !w.may_open) {
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &w));
        return fail(pool_timed_out());
      }
      slot = std::move(w.slot);
      may_open = w.may_open;
    }

    lk.unlock();
    to_close.clear();
    if (may_open) {
      auto opened = open_slot();
      if (!opened) {
        lk.lock();
        --open_;
        hand_free_place_locked();
        return fail(std::move(opened).error());
      }
      return PooledConnection(shared_from_this(), std::move(*opened));
    }
    // A connection given back moments ago answered its last statement then: the check would
    // tell nothing more.
    if (!options_.test_before_acquire || Clock::now() - slot->idle_since < kRecentlyUsed || ping(*slot)) {
      return PooledConnection(shared_from_this(), std::move(slot));
    }
    slot.reset();
    lk.lock();
    --open_;
    hand_free_place_locked();
  }
}

void PoolState::release(std::unique_ptr<Slot> slot) noexcept {
  if (!slot) return;
  // A transaction left open (a failed commit, a caller that gave up) must not leak into
  // the next user of the connection.
  if (slot->conn.in_transaction()) {
    (void)slot->conn.exec_script("ROLLBACK");
    if (slot->conn.in_transaction()) slot.reset();
  }
  auto now = Clock::now();
  core::MutexLock lk(mu_);
  if (!slot || closed_ || (options_.max_lifetime && now - slot->created >= *options_.max_lifetime)) {
    --open_;
    hand_free_place_locked();
    lk.unlock();
    return;  // slot closes here
  }
  if (!waiters_.empty()) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->slot = std::move(slot);
    w->cv.notify_one();
    return;
  }
  slot->idle_since = now;
  Clock::time_point due = Clock::time_point::max();
  if (options_.idle_timeout) due = std::min(due, now + *options_.idle_timeout);
  if (options_.max_lifetime) due = std::min(due, slot->created + *options_.max_lifetime);
  idle_.push_back(std::move(slot));
  if (due < reaper_wakes_at_) reaper_cv_.notify_one();
}

void PoolState::close() noexcept {
  std::deque<std::unique_ptr<Slot>> idle;
  {
    core::MutexLock lk(mu_);
    if (!closed_) {
      closed_ = true;
      idle.swap(idle_);
      open_ -= idle.size();
      for (Waiter* w : waiters_) {
        w->closed = true;
        w->cv.notify_one();
      }
      waiters_.clear();
    }
    reaper_cv_.notify_all();
  }
  if (reaper_.joinable() && reaper_.get_id() != std::this_thread::get_id()) reaper_.join();
}

void PoolState::reaper_loop() {
  core::MutexLock lk(mu_);
  while (!closed_) {
    auto now = Clock::now();
    std::vector<std::unique_ptr<Slot>> expired_slots;
    std::optional<Clock::time_point> next;
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (expired(**it, now)) {
        expired_slots.push_back(std::move(*it));
        it = idle_.erase(it);
        --open_;
        continue;
      }
      Clock::time_point due = Clock::time_point::max();
      if (options_.idle_timeout) due = std::min(due, (*it)->idle_since + *options_.idle_timeout);
      if (options_.max_lifetime) due = std::min(due, (*it)->created + *options_.max_lifetime);
      if (!next || due < *next) next = due;
      ++it;
    }
    if (!expired_slots.empty()) {
      lk.unlock();
      expired_slots.clear();
      lk.lock();
      continue;
    }
    reaper_wakes_at_ = next.value_or(Clock::time_point::max());
    if (next) {
      (void)reaper_cv_.wait_until(mu_, *next);
    } else {
      reaper_cv_.wait(mu_);
    }
  }
}

}  // namespace ostrel::storage::detail
