// DriverPool: a pool of connections to one user database, opened for one operation.
//
//  - At most `max_connections` connections, none kept open by force.
//  - acquire() hands out an idle connection (oldest released first) after checking it is
//    still alive, else opens a new one while below the maximum, else waits. Waiters are
//    served in arrival order. The wait ends at the acquire time limit (PoolTimedOut), at
//    the caller's deadline or on its cancel (Cancelled).
//  - Opening a connection is retried, until the same time limit, when the error is one the
//    pool's retry rule calls transient (a server still starting); any other failure, a refused
//    connect among them, ends the wait at once with that error.
//  - Idle connections older than the idle limit and connections past their lifetime are
//    closed instead of handed out; a connection that broke is closed when it comes back.
//  - An acquire slower than the warning limit is logged as a warning.
//  - Copies share one pool. When the last copy goes, idle connections close at once and
//    connections in use close when they come back.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "ostrel/core/cancel.hpp"
#include "ostrel/db/driver.hpp"
#include "ostrel/db/runtime_profile.hpp"

namespace ostrel::db {

struct DriverPoolOptions {
  std::size_t max_connections = 4;
  std::chrono::milliseconds acquire_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(600)};
  std::chrono::milliseconds max_lifetime{std::chrono::seconds(1800)};
  bool test_before_acquire = true;
  std::chrono::milliseconds slow_acquire_warning{std::chrono::seconds(2)};
};

using DriverConnector = std::function<DriverResult<std::unique_ptr<DriverConnection>>(const core::CancelToken&)>;
// Whether a failed connect is worth another attempt before the time limit.
using DriverRetryRule = std::function<bool(const DriverError&)>;

namespace detail {
class DriverPoolState;
struct DriverSlot;
}  // namespace detail

// A connection taken from a pool; it goes back (or is closed) on destruction.
class PooledDriverConnection {
 public:
  PooledDriverConnection(PooledDriverConnection&&) noexcept;
  PooledDriverConnection& operator=(PooledDriverConnection&&) noexcept;
  ~PooledDriverConnection();

  DriverConnection& connection() const;
  DriverConnection& operator*() const { return connection(); }
  DriverConnection* operator->() const { return &connection(); }
  // Closes the connection instead of giving it back (a call that was stopped on it).
  void discard() noexcept;

 private:
  friend class detail::DriverPoolState;
  PooledDriverConnection(std::shared_ptr<detail::DriverPoolState> pool, std::unique_ptr<detail::DriverSlot> slot);
  void release() noexcept;
  std::shared_ptr<detail::DriverPoolState> pool_;
  std::unique_ptr<detail::DriverSlot> slot_;
};

class DriverPool {
 public:
  // Creates the pool and takes (and gives back) its first connection, all within the
  // acquire time limit and the caller's token.
  static DriverResult<DriverPool> open(DriverKind driver, DriverConnector connector, DriverRetryRule retry,
                                       DriverPoolOptions options, const core::CancelToken& cancel);

  DriverResult<PooledDriverConnection> acquire(const core::CancelToken& cancel) const;

  DriverKind driver() const noexcept;
  // Open connections (idle and in use) and idle ones.
  std::size_t size() const;
  std::size_t num_idle() const;

 private:
  class Owner;
  explicit DriverPool(std::shared_ptr<Owner> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<Owner> owner_;
};

// A pool of one operation together with what its server is.
struct RuntimePool {
  RuntimeDatabaseProfile profile;
  DriverPool pool;
};

}  // namespace ostrel::db
