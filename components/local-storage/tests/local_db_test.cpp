// Opening the database, the connection pool and transactions.
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "ostrel/storage/local_db.hpp"
#include "test_support.hpp"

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

  // Every connection: foreign keys on, 5 s busy timeout, SQLite's own defaults otherwise.
  ASSERT_OK_AND_ASSIGN(auto first, db.acquire());
  ASSERT_OK_AND_ASSIGN(auto second, db.acquire());
  for (auto* conn : {&first.connection(), &second.connection()}) {
    EXPECT_EQ(pragma_text(*conn, "foreign_keys"), "1");
    EXPECT_EQ(pragma_text(*conn, "busy_timeout"), "5000");
    EXPECT_EQ(pragma_text(*conn, "journal_mode"), "delete");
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
    // A new one opens on demand.
    EXPECT_TRUE(db.acquire());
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

TEST(LocalDbTransactionTest, BeginImmediateHoldsTheWriteLock) {
  TempDir dir;
  ConnectOptions connect;
  connect.filename = (dir / "lock.sqlite").string();
  connect.create_if_missing = true;
  connect.busy_timeout = 50ms;
  ASSERT_OK_AND_ASSIGN(auto db, LocalDb::connect_with(connect, PoolOptions{}));
  ASSERT_OK(db.exec_script("CREATE TABLE t(x)"));
  ASSERT_OK_AND_ASSIGN(auto writer, db.begin_immediate());
  auto second = db.begin_immediate();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "database error: database is locked");
  {
    // A deferred transaction may still read (and its read lock holds off the commit).
    ASSERT_OK_AND_ASSIGN(auto reader, db.begin());
    EXPECT_TRUE(reader->query("SELECT * FROM t"));
    EXPECT_FALSE(writer.commit());
    EXPECT_TRUE(writer.is_open());
  }
  ASSERT_OK(writer.commit());
}

}  // namespace
}  // namespace ostrel::storage
