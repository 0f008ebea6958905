// LocalDb: the handle of the local SQLite file that both programs share, a pool of SQLite
// connections. Copies of a LocalDb share one pool, which lives until its last holder (a
// copy, a pooled connection or a transaction) is gone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/sqlite.hpp"

namespace ostrel::storage {

// The database file in the data directory.
inline constexpr std::string_view kDatabaseFileName = "ostrel.sqlite";

struct PoolOptions {
  std::size_t max_connections = 8;
  // How long acquire() waits for a free connection.
  std::chrono::milliseconds acquire_timeout{std::chrono::seconds(30)};
  // An idle connection is closed after this long; none: never.
  std::optional<std::chrono::milliseconds> idle_timeout{std::chrono::seconds(600)};
  // A connection is replaced once it is this old; none: never.
  std::optional<std::chrono::milliseconds> max_lifetime{std::chrono::seconds(1800)};
  // Check an idle connection with a trivial statement before handing it out.
  bool test_before_acquire = true;
  // For benchmarks that compare against it only: the former write policy, with SQLite's
  // default rollback journal, no writer gate and a deferred BEGIN in begin().
  bool legacy_write_policy = false;
};

struct ConnectOptions {
  // A file path (used as is, never as a URI) or ":memory:".
  std::string filename;
  bool create_if_missing = false;
  bool foreign_keys = true;
  // How long a statement waits for another connection's lock.
  std::chrono::milliseconds busy_timeout{5000};
};

namespace detail {
class PoolState;
class PoolOwner;
class WriterGate;
class WriteLockWait;
struct Slot;
}  // namespace detail

// The process's turn to write to a database file. Writers of one file (through any pool
// of this process) hold it one at a time, in the order they asked, so that SQLite's busy
// handler only arbitrates between processes. Held from LocalDb::write_turn() (or a write
// method) until release() or destruction. A thread that holds a turn must not ask for
// another on the same file: that is a Database error (an assertion in debug builds).
class WriteTurn {
 public:
  WriteTurn() = default;  // holds nothing
  WriteTurn(WriteTurn&&) noexcept;
  WriteTurn& operator=(WriteTurn&&) noexcept;
  ~WriteTurn();

  void release() noexcept;
  bool held() const noexcept { return gate_ != nullptr; }

 private:
  friend class detail::PoolState;
  friend class detail::WriteLockWait;
  explicit WriteTurn(std::shared_ptr<detail::WriterGate> gate) : gate_(std::move(gate)) {}
  std::shared_ptr<detail::WriterGate> gate_;
};

// A connection taken from the pool; returned to it on destruction. An open transaction
// left on it is rolled back first (the connection is closed if that fails).
class PooledConnection {
 public:
  PooledConnection(PooledConnection&&) noexcept;
  PooledConnection& operator=(PooledConnection&&) noexcept;
  ~PooledConnection();

  core::sqlite::Connection& connection() const;
  core::sqlite::Connection& operator*() const { return connection(); }
  core::sqlite::Connection* operator->() const { return &connection(); }

 private:
  friend class detail::PoolState;
  PooledConnection(std::shared_ptr<detail::PoolState> pool, std::unique_ptr<detail::Slot> slot);
  void release() noexcept;
  std::shared_ptr<detail::PoolState> pool_;
  std::unique_ptr<detail::Slot> slot_;
};

// A transaction on a pooled connection. Destroying it while open rolls it back. A write
// transaction holds the write turn until it is committed or rolled back.
class Transaction {
 public:
  Transaction(Transaction&&) noexcept;
  Transaction& operator=(Transaction&&) noexcept;
  ~Transaction();

  core::sqlite::Connection& connection() const { return conn_.connection(); }
  core::sqlite::Connection& operator*() const { return connection(); }
  core::sqlite::Connection* operator->() const { return &connection(); }

  // Commits; on failure the transaction stays open (and is rolled back on destruction).
  core::Status commit();
  core::Status rollback();
  bool is_open() const noexcept { return open_; }

 private:
  friend class LocalDb;
  Transaction(WriteTurn turn, PooledConnection conn) : turn_(std::move(turn)), conn_(std::move(conn)), open_(true) {}
  // Declared first: released after the connection, whose open transaction is rolled
  // back when it goes back to the pool.
  WriteTurn turn_;
  PooledConnection conn_;
  bool open_ = false;
};

class LocalDb {
 public:
  // File databases are opened in WAL mode (readers do not block writers, also across
  // processes), their write transactions start with BEGIN IMMEDIATE and wait for the
  // write turn first. A new database file is created with mode 0600; an existing one that
  // is open to the group or others is narrowed to 0600 (with its journal, WAL and
  // shared-memory files) and one "database_permissions_tightened" event is logged.

  // The desktop program's database: creates the missing folders and the file.
  // Io when the folder cannot be created, Database when SQLite cannot open the file.
  static core::Result<LocalDb> connect_path(const std::filesystem::path& path);

  // The MCP server's database: the existing file ostrel.sqlite in the data directory,
  // never created. The data directory is created when missing (Io on failure); a
  // missing or unreadable database file is Database. Logs no events but the narrowing of
  // the file's permissions.
  static core::Result<LocalDb> connect_existing_default(const std::filesystem::path& data_dir);

  // A private in-memory database on one connection that lives as long as the pool.
  static core::Result<LocalDb> connect_ephemeral();

  // Opens a pool with the given settings; the first connection is opened at once, so a
  // file that cannot be opened fails here. Logs no events but the narrowing of the file's
  // permissions.
  static core::Result<LocalDb> connect_with(ConnectOptions connect, PoolOptions pool);

  // Reconciles line-ending checksums, applies the core migrations, then tends the change
  // journal (ostrel/storage/record_journal.hpp: its triggers made, its old rows pruned).
  core::Status migrate() const;

  // A connection of the pool, waiting up to the pool's acquire timeout.
  core::Result<PooledConnection> acquire() const;
  // A write transaction: waits for the write turn (up to the pool's acquire timeout;
  // Database error after it), then takes a connection and runs BEGIN IMMEDIATE, which
  // takes SQLite's write lock at once. begin_immediate() is the same.
  core::Result<Transaction> begin() const;
  core::Result<Transaction> begin_immediate() const;
  // A read transaction (deferred BEGIN) that never waits for the write turn: a consistent
  // snapshot for several reads. Never write in it.
  core::Result<Transaction> begin_read() const;

  // The write turn alone, for writes on a connection taken with acquire() (see
  // WriteTurn). Waits like begin().
  core::Result<WriteTurn> write_turn() const;

  // One statement (or a script) on a pooled connection, in its own implicit transaction.
  // execute() and exec_script() are writes: they hold the write turn while they run.
  core::Result<std::int64_t> execute(std::string_view sql, const std::vector<core::sqlite::Param>& params = {}) const;
  core::Result<std::vector<core::sqlite::Row>> query(std::string_view sql,
                                                     const std::vector<core::sqlite::Param>& params = {}) const;
  core::Result<std::optional<core::sqlite::Row>> query_one(std::string_view sql,
                                                           const std::vector<core::sqlite::Param>& params = {}) const;
  core::Status exec_script(std::string_view sql) const;

  // Open connections (idle and in use) and idle connections of the pool.
  std::size_t size() const;
  std::size_t num_idle() const;
  const PoolOptions& pool_options() const;
  const ConnectOptions& connect_options() const;

 private:
  explicit LocalDb(std::shared_ptr<detail::PoolOwner> pool) : pool_(std::move(pool)) {}
  core::Result<Transaction> begin_write(std::string_view begin_sql) const;
  std::shared_ptr<detail::PoolOwner> pool_;
};

}  // namespace ostrel::storage
