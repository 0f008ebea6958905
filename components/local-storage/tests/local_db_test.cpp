// Opening the database, the connection pool and transactions.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "ostrel/storage/local_db.hpp"
#include "test_support.hpp"
#include "writer_gate.hpp"

namespace ostrel::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::ErrorKind;
using testing::TempDir;

std::string pragma_text(core::sqlite::Connection& conn, const std::string& pragma) {
  auto row = conn.query_one("PRAGMA " + pragma);
  EXPECT_TRUE(row && *row) << pragma;
  if (!row || !*row) return {};
  auto type = (*row)->type_of((*row)->column_name(0));
  if (type && *type == core::sqlite::StorageType::Integer) return std::to_string(*(*row)->i64(std::size_t{0}));
  return (*row)->text(std::size_t{0}).value_or("?");
}

TEST(LocalDbOpenTest, ConnectPathCreatesFoldersAndFileWithTheConnectionSettings) {
  TempDir dir;
  const fs::path path = dir / "a/b/c/ostrel.sqlite";
  ASSERT_OK_AND_ASSIGN(auto db, LocalDb::connect_path(path));
  EXPECT_TRUE(fs::is_regular_file(path));
  // The first connection is opened at once and waits in the pool.
  EXPECT_EQ(db.size(), 1u);
  EXPECT_EQ(db.num_idle(), 1u);

  const auto& options = db.pool_options();
  EXPECT_EQ(options.max_connections, 8u);
  EXPECT_EQ(options.acquire_timeout, 30s);
  EXPECT_EQ(options.idle_timeout, std::optional<std::chrono::milliseconds>(600s));
  EXPECT_EQ(options.max_lifetime, std::optional<std::chrono::milliseconds>(1800s));
  EXPECT_TRUE(options.test_before_acquire);
  EXPECT_EQ(db.connect_options().filename, path.string());

  // Every connection: foreign keys on, 5 s busy timeout, WAL mode, SQLite's own defaults
  // otherwise.
  ASSERT_OK_AND_ASSIGN(auto first, db.acquire());
  ASSERT_OK_AND_ASSIGN(auto second, db.acquire());
  for (auto* conn : {&first.connection(), &second.connection()}) {
    EXPECT_EQ(pragma_text(*conn, "foreign_keys"), "1");
    EXPECT_EQ(pragma_text(*conn, "busy_timeout"), "5000");
    EXPECT_EQ(pragma_text(*conn, "journal_mode"), "wal");
    EXPECT_EQ(pragma_text(*conn, "synchronous"), "2");
  }
}

TEST(LocalDbOpenTest, ConnectPathWithABareFileNameCreatesNoFolder) {
  TempDir dir;
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir.path());
  auto db = LocalDb::connect_path("bare.sqlite");
  fs::current_path(old_cwd);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_TRUE(fs::is_regular_file(dir / "bare.sqlite"));
}

TEST(LocalDbOpenTest, BadInputFailsWithItsKindAndLeavesFilesAlone) {
  TempDir dir;

  // A file that is not a database: Database, and the file keeps its bytes.
  const fs::path not_db = dir / "notes.sqlite";
  const std::string junk(4096, 'x');
  std::ofstream(not_db) << junk;
  auto r1 = LocalDb::connect_path(not_db);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().kind(), ErrorKind::Database);
  EXPECT_EQ(r1.error().message(), "database error: file is not a database");
  EXPECT_EQ(fs::file_size(not_db), junk.size());
  EXPECT_FALSE(fs::exists(dir / "notes.sqlite-journal"));

  // The same file as the MCP server's database.
  const fs::path data = dir / "data";
  fs::create_directory(data);
  std::ofstream(data / "ostrel.sqlite") << junk;
  auto r2 = LocalDb::connect_existing_default(data);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().kind(), ErrorKind::Database);

  // A regular file where a folder must go: Io.
  std::ofstream(dir / "plain") << "x";
  auto r3 = LocalDb::connect_path(dir / "plain/sub/ostrel.sqlite");
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(fs::is_regular_file(dir / "plain"));

  // A folder where the file must go: Database.
  fs::create_directory(dir / "folder.sqlite");
  auto r4 = LocalDb::connect_path(dir / "folder.sqlite");
  ASSERT_FALSE(r4);
  EXPECT_EQ(r4.error().kind(), ErrorKind::Database);
}

TEST(LocalDbOpenTest, ConnectExistingDefaultNeverCreatesTheFile) {
  TempDir dir;
  const fs::path data = dir / "profile";
  auto missing = LocalDb::connect_existing_default(data);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Database);
  EXPECT_EQ(missing.error().message(), "database error: unable to open database file");
  EXPECT_FALSE(fs::exists(data / "ostrel.sqlite"));
  EXPECT_TRUE(fs::is_empty(data));

  // Once the desktop program has created it, the MCP side opens the same file.
  ASSERT_OK_AND_ASSIGN(auto desktop, LocalDb::connect_path(data / "ostrel.sqlite"));
  ASSERT_OK(desktop.exec_script("CREATE TABLE shared(x); INSERT INTO shared VALUES (42)"));
  ASSERT_OK_AND_ASSIGN(auto mcp, LocalDb::connect_existing_default(data));
  ASSERT_OK_AND_ASSIGN(auto row, mcp.query_one("SELECT x FROM shared"));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->i64("x").value_or(0), 42);
  EXPECT_EQ(mcp.pool_options().max_connections, 8u);
}

TEST(LocalDbOpenTest, EphemeralDatabaseKeepsItsOneConnectionForTheLifeOfThePool) {
  ASSERT_OK_AND_ASSIGN(auto db, LocalDb::connect_ephemeral());
  EXPECT_EQ(db.pool_options().max_connections, 1u);
  EXPECT_FALSE(db.pool_options().idle_timeout.has_value());
  EXPECT_FALSE(db.pool_options().max_lifetime.has_value());
  EXPECT_FALSE(db.pool_options().test_before_acquire);
  ASSERT_OK(db.migrate());
  LocalDb copy = db;
  ASSERT_OK(copy.execute("INSERT INTO app_settings (key, value, updated_at) VALUES ('k', 'v', 't')"));
  {
    ASSERT_OK_AND_ASSIGN(auto conn, db.acquire());
    EXPECT_EQ(pragma_text(*conn, "foreign_keys"), "1");
    EXPECT_EQ(pragma_text(*conn, "journal_mode"), "memory");
  }
  ASSERT_OK_AND_ASSIGN(auto row, db.query_one("SELECT value FROM app_settings WHERE key = 'k'"));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->text("value").value_or(""), "v");
  EXPECT_EQ(db.size(), 1u);
}

// A file pool with short limits, for the pool's own rules.
LocalDb small_pool(const TempDir& dir, std::size_t max, std::chrono::milliseconds acquire_timeout,
                   std::optional<std::chrono::milliseconds> idle = std::nullopt,
                   std::optional<std::chrono::milliseconds> lifetime = std::nullopt) {
  ConnectOptions connect;
  connect.filename = (dir / "pool.sqlite").string();
  connect.create_if_missing = true;
  PoolOptions pool;
  pool.max_connections = max;
  pool.acquire_timeout = acquire_timeout;
  pool.idle_timeout = idle;
  pool.max_lifetime = lifetime;
  auto db = LocalDb::connect_with(connect, pool);
  EXPECT_TRUE(db) << db.error().message();
  return std::move(*db);
}

TEST(LocalDbPoolTest, AtMostMaxConnectionsAndAWaiterTimesOut) {
  TempDir dir;
  LocalDb db = small_pool(dir, 3, 100ms);
  std::vector<PooledConnection> held;
  for (int i = 0; i < 3; ++i) {
    auto c = db.acquire();
    ASSERT_TRUE(c) << c.error().message();
    held.push_back(std::move(*c));
  }
  EXPECT_EQ(db.size(), 3u);
  auto start = std::chrono::steady_clock::now();
  auto timed_out = db.acquire();
  ASSERT_FALSE(timed_out);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_EQ(timed_out.error().message(), "database error: pool timed out while waiting for an open connection");
  held.pop_back();
  EXPECT_EQ(db.num_idle(), 1u);
  EXPECT_TRUE(db.acquire());
}

TEST(LocalDbPoolTest, WaitersAreServedInArrivalOrder) {
  TempDir dir;
  LocalDb db = small_pool(dir, 1, 10s);
  auto held = db.acquire();
  ASSERT_TRUE(held);
  std::mutex mu;
  std::vector<int> served;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto c = db.acquire();
      ASSERT_TRUE(c) << c.error().message();
      std::lock_guard lk(mu);
      served.push_back(i);
    });
    // Let thread i queue up before thread i+1 arrives.
    std::this_thread::sleep_for(50ms);
  }
  { PooledConnection release = std::move(*held); }
  for (auto& t : threads) t.join();
  EXPECT_EQ(served, (std::vector<int>{0, 1, 2, 3}));
}

TEST(LocalDbPoolTest, IdleAndOldConnectionsAreClosed) {
  TempDir dir;
  {
    LocalDb db = small_pool(dir, 4, 1s, 100ms, std::nullopt);
    EXPECT_EQ(db.size(), 1u);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (db.size() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(db.size(), 0u) << "the idle connection was not closed";
    // A new one opens on demand; given back while the reaper sleeps with nothing to watch,
    // it is closed in its turn.
    EXPECT_TRUE(db.acquire());
    EXPECT_EQ(db.num_idle(), 1u);
    deadline = std::chrono::steady_clock::now() + 5s;
    while (db.size() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(db.size(), 0u) << "the connection given back was not closed";
  }
  {
    LocalDb db = small_pool(dir, 4, 1s, std::nullopt, 100ms);
    ASSERT_OK_AND_ASSIGN(auto conn, db.acquire());
    std::this_thread::sleep_for(150ms);
    { PooledConnection gone = std::move(conn); }
    // Past its lifetime it is closed when it comes back, not kept.
    EXPECT_EQ(db.num_idle(), 0u);
    EXPECT_EQ(db.size(), 0u);
  }
}

// Counts the trivial checks run on connections opened while it lives.
class CheckCounter {
 public:
  CheckCounter() { sqlite3_auto_extension(reinterpret_cast<void (*)()>(&install)); }
  ~CheckCounter() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&install)); }
  CheckCounter(const CheckCounter&) = delete;
  CheckCounter& operator=(const CheckCounter&) = delete;
  static int take() { return checks.exchange(0); }

 private:
  static int traced(unsigned, void*, void* stmt, void*) {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    if (sql != nullptr && std::string_view(sql) == "SELECT 1") ++checks;
    return 0;
  }
  static int install(sqlite3* db, char**, const void*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &traced, nullptr);
    return SQLITE_OK;
  }
  static inline std::atomic<int> checks{0};
};

TEST(LocalDbPoolTest, OnlyAConnectionIdleForASecondIsCheckedBeforeUse) {
  TempDir dir;
  const CheckCounter counter;
  ASSERT_OK_AND_ASSIGN(auto db, LocalDb::connect_path(dir / "ostrel.sqlite"));
  ASSERT_TRUE(db.pool_options().test_before_acquire);
  (void)CheckCounter::take();
  for (int i = 0; i < 3; ++i) {
    ASSERT_OK_AND_ASSIGN(auto conn, db.acquire());
  }
  EXPECT_EQ(CheckCounter::take(), 0);
  std::this_thread::sleep_for(1100ms);
  { ASSERT_OK_AND_ASSIGN(auto conn, db.acquire()); }
  EXPECT_EQ(CheckCounter::take(), 1);
}

TEST(LocalDbPoolTest, APooledConnectionOutlivesItsLocalDb) {
  TempDir dir;
  std::optional<PooledConnection> conn;
  {
    LocalDb db = small_pool(dir, 2, 1s);
    auto c = db.acquire();
    ASSERT_TRUE(c);
    conn.emplace(std::move(*c));
  }
  ASSERT_OK((*conn)->exec_script("CREATE TABLE still_usable(x)"));
  conn.reset();
}

TEST(LocalDbTransactionTest, CommitRollbackAndRollbackOnDestruction) {
  TempDir dir;
  LocalDb db = small_pool(dir, 2, 1s);
  ASSERT_OK(db.exec_script("CREATE TABLE t(x INTEGER)"));
  {
    ASSERT_OK_AND_ASSIGN(auto tx, db.begin());
    ASSERT_OK(tx->execute("INSERT INTO t VALUES (1)"));
    ASSERT_OK(tx.commit());
    EXPECT_FALSE(tx.is_open());
  }
  {
    ASSERT_OK_AND_ASSIGN(auto tx, db.begin());
    ASSERT_OK(tx->execute("INSERT INTO t VALUES (2)"));
    ASSERT_OK(tx.rollback());
  }
  {
    ASSERT_OK_AND_ASSIGN(auto tx, db.begin_immediate());
    ASSERT_OK(tx->execute("INSERT INTO t VALUES (3)"));
  }  // dropped while open
  {
    // A transaction left open on a plain pooled connection is rolled back on release.
    ASSERT_OK_AND_ASSIGN(auto conn, db.acquire());
    ASSERT_OK(conn->exec_script("BEGIN; INSERT INTO t VALUES (4)"));
  }
  ASSERT_OK_AND_ASSIGN(auto rows, db.query("SELECT x FROM t ORDER BY x"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].i64("x").value_or(0), 1);
  for (int i = 0; i < 2; ++i) {
    ASSERT_OK_AND_ASSIGN(auto conn, db.acquire());
    EXPECT_FALSE(conn->in_transaction());
  }
}

// A new file's options with a busy timeout short enough for a test to meet it.
ConnectOptions short_busy_timeout(const fs::path& file) {
  ConnectOptions connect;
  connect.filename = file.string();
  connect.create_if_missing = true;
  connect.busy_timeout = 50ms;
  return connect;
}

// Another process's writer (a pool of the former policy stands in for it: it has no
// writer gate of this process) meets SQLite's write lock; readers never block the writer.
TEST(LocalDbTransactionTest, BeginImmediateHoldsTheWriteLockButReadersDoNotBlockTheCommit) {
  TempDir dir;
  const ConnectOptions connect = short_busy_timeout(dir / "lock.sqlite");
  ASSERT_OK_AND_ASSIGN(auto db, LocalDb::connect_with(connect, PoolOptions{}));
  PoolOptions other_process;
  other_process.legacy_write_policy = true;
  ASSERT_OK_AND_ASSIGN(auto other, LocalDb::connect_with(connect, other_process));
  ASSERT_OK(db.exec_script("CREATE TABLE t(x)"));

  ASSERT_OK_AND_ASSIGN(auto writer, db.begin());
  auto second = other.begin_immediate();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "database error: database is locked");

  // Reads of this thread, also in a transaction, do not wait for the write turn it holds.
  ASSERT_OK_AND_ASSIGN(auto reader, db.begin_read());
  ASSERT_OK_AND_ASSIGN(auto before, reader->query("SELECT * FROM t"));
  EXPECT_TRUE(before.empty());
  ASSERT_OK(writer->execute("INSERT INTO t VALUES (1)"));
  ASSERT_OK(writer.commit());
  // The reader keeps its snapshot until it ends.
  ASSERT_OK_AND_ASSIGN(auto still, reader->query("SELECT * FROM t"));
  EXPECT_TRUE(still.empty());
  ASSERT_OK(reader.rollback());
  ASSERT_OK_AND_ASSIGN(auto after, other.query("SELECT * FROM t"));
  EXPECT_EQ(after.size(), 1u);
}

// ---------------------------------------------------------------- write turns

template <class T>
core::Status status_of(const core::Result<T>& r) {
  return r ? core::Status() : core::fail(r.error());
}

// The gate hands the turn over in arrival order.
TEST(LocalDbWriteTurnTest, TheGateServesWritersInArrivalOrder) {
  detail::WriterGate gate;
  const auto deadline = [] { return std::chrono::steady_clock::now() + 30s; };
  ASSERT_OK(gate.enter(deadline()));
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> writers;
  for (int i = 0; i < 5; ++i) {
    writers.emplace_back([&, i] {
      ASSERT_OK(gate.enter(deadline()));
      {
        std::lock_guard lk(mu);
        order.push_back(i);
      }
      gate.leave();
    });
    // The next writer starts only once this one queues.
    while (gate.waiting() != static_cast<std::size_t>(i) + 1) std::this_thread::sleep_for(1ms);
  }
  gate.leave();
  for (auto& t : writers) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(gate.waiting(), 0u);
}

// Before it asks for SQLite's write lock, the holder lets a writer of another process that
// is waiting for it go first (for a bounded time), and marks itself as waiting.
TEST(LocalDbWriteTurnTest, TheHolderLetsAWaitingWriterOfAnotherProcessGoFirst) {
  TempDir dir;
  const std::string lock_file = detail::writer_lock_file((dir / "db.sqlite").string());
  detail::WriterGate gate(lock_file);
  // The other process, waiting: a shared lock on a file description of its own.
  const int other = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_SH), 0);
  EXPECT_EQ(fs::status(lock_file).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  using Clock = std::chrono::steady_clock;
  std::atomic<bool> started = false;
  Clock::time_point called;
  Clock::time_point returned;
  std::thread holder([&] {
    called = Clock::now();
    started = true;
    gate.before_write_lock();
    returned = Clock::now();
  });
  while (!started) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(100ms);
  const auto released = Clock::now();
  ASSERT_EQ(::flock(other, LOCK_UN), 0);
  holder.join();
  EXPECT_GE(returned, std::min(released, called + detail::WriterGate::kYieldLimit));

  // Now this process is the one waiting: the other process's probe fails until it is done.
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  gate.after_write_lock();
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
}

// Pools of one file in one process share the turn: a writer of the second pool waits for
// the first instead of failing on SQLite's busy timeout, however long that takes.
TEST(LocalDbWriteTurnTest, PoolsOfOneFileShareTheTurnAndWaitInsteadOfFailing) {
  TempDir dir;
  ConnectOptions connect = short_busy_timeout(dir / "shared.sqlite");
  ASSERT_OK_AND_ASSIGN(auto first, LocalDb::connect_with(connect, PoolOptions{}));
  ASSERT_OK(first.exec_script("CREATE TABLE t(x)"));
  // The same file under another name.
  fs::create_symlink(dir / "shared.sqlite", dir / "alias.sqlite");
  connect.filename = (dir / "alias.sqlite").string();
  ASSERT_OK_AND_ASSIGN(auto second, LocalDb::connect_with(connect, PoolOptions{}));

  ASSERT_OK_AND_ASSIGN(auto tx, first.begin());
  ASSERT_OK(tx->execute("INSERT INTO t VALUES (1)"));
  core::Status written;
  core::Status in_tx;
  std::thread other([&] {
    written = status_of(second.execute("INSERT INTO t VALUES (2)"));
    auto tx2 = second.begin();
    in_tx = tx2 ? status_of((*tx2)->execute("INSERT INTO t VALUES (3)")) : core::fail(tx2.error());
    if (in_tx) in_tx = tx2->commit();
  });
  std::this_thread::sleep_for(300ms);  // well past the busy timeout
  ASSERT_OK(tx.commit());
  other.join();
  ASSERT_OK(written);
  ASSERT_OK(in_tx);
  ASSERT_OK_AND_ASSIGN(auto rows, first.query("SELECT x FROM t ORDER BY x"));
  EXPECT_EQ(rows.size(), 3u);
}

TEST(LocalDbWriteTurnTest, TurnsEndWithTheTransactionAndTimeOutWithTheAcquireTimeout) {
  TempDir dir;
  LocalDb db = small_pool(dir, 3, 100ms);
  ASSERT_OK(db.exec_script("CREATE TABLE t(x)"));
  auto try_write_elsewhere = [&] {
    core::Status result;
    std::thread([&] { result = status_of(db.execute("INSERT INTO t VALUES (0)")); }).join();
    return result;
  };
  {
    ASSERT_OK_AND_ASSIGN(auto tx, db.begin_immediate());
    auto waited = try_write_elsewhere();
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().kind(), ErrorKind::Database);
    EXPECT_EQ(waited.error().message(),
              "database error: timed out while waiting for the turn to write to the database");
    ASSERT_OK(tx.commit());
    ASSERT_OK(try_write_elsewhere());  // committed: free again, the object still alive
  }
  {
    ASSERT_OK_AND_ASSIGN(auto tx, db.begin());
    ASSERT_OK(tx.rollback());
    ASSERT_OK(try_write_elsewhere());
  }
  {
    ASSERT_OK_AND_ASSIGN(auto tx, db.begin());
    ASSERT_OK(tx->execute("INSERT INTO t VALUES (9)"));
  }  // dropped while open: rolled back, then the turn is free
  ASSERT_OK(try_write_elsewhere());
  {
    ASSERT_OK_AND_ASSIGN(WriteTurn turn, db.write_turn());
    EXPECT_TRUE(turn.held());
    EXPECT_FALSE(try_write_elsewhere());
    turn.release();
    EXPECT_FALSE(turn.held());
    ASSERT_OK(try_write_elsewhere());
  }
  ASSERT_OK_AND_ASSIGN(auto rows, db.query("SELECT x FROM t WHERE x = 9"));
  EXPECT_TRUE(rows.empty());
}

// A thread that asks for the turn it holds would wait for itself: refused at once.
TEST(LocalDbWriteTurnDeathTest, ANestedWriteOfTheSameThreadIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  LocalDb db = small_pool(dir, 3, 30s);
  ASSERT_OK_AND_ASSIGN(auto tx, db.begin());
  EXPECT_DEBUG_DEATH(
      {
        auto nested = db.execute("CREATE TABLE t(x)");
        ASSERT_FALSE(nested);
        EXPECT_EQ(nested.error().message(),
                  "database error: a write to the database was started inside another write of the same thread");
      },
      "asked for it again");
}

// ---------------------------------------------------------------- file modes

struct ModeCase {
  const char* name;
  fs::perms before;  // none: a new file
  fs::perms after;
};

class LocalDbFileModeTest : public ::testing::TestWithParam<ModeCase> {};
using P = fs::perms;

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

TEST_P(LocalDbFileModeTest, TheFileAndItsCompanionsAreForTheOwnerOnly) {
  const auto& c = GetParam();
  const mode_t old_umask = ::umask(022);
  TempDir dir;
  const fs::path file = dir / "ostrel.sqlite";
  if (c.before != fs::perms::none) {
    { ASSERT_OK_AND_ASSIGN(auto made, LocalDb::connect_path(file)); }
    fs::permissions(file, c.before);
  }
  auto db = LocalDb::connect_path(file);
  ::umask(old_umask);
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_OK((*db).exec_script("CREATE TABLE t(x); INSERT INTO t VALUES (1)"));
  // SQLite gives the WAL and shared-memory files the database file's mode.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const fs::path f = dir / (std::string("ostrel.sqlite") + suffix);
    ASSERT_TRUE(fs::exists(f)) << f;
    EXPECT_EQ(fs::status(f).permissions(), c.after) << f;
  }
  EXPECT_EQ(fs::status(dir / "ostrel.sqlite-wlock").permissions(), P::owner_read | P::owner_write);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, LocalDbFileModeTest,
    ::testing::Values(ModeCase{"new_file", P::none, P::owner_read | P::owner_write},
                      ModeCase{"world_readable", P::owner_read | P::owner_write | P::group_read | P::others_read,
                               P::owner_read | P::owner_write},
                      ModeCase{"group_writable_and_executable", P::owner_all | P::group_all,
                               P::owner_read | P::owner_write},
                      ModeCase{"already_private", P::owner_read | P::owner_write, P::owner_read | P::owner_write},
                      // Never widened: a file the owner may not write stays so.
                      ModeCase{"read_only", P::owner_read | P::group_read | P::others_read, P::owner_read}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrel::storage
