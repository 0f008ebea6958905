// SQLite pools of user files, the pool's waiting rules and the stored connection reads.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>
#include <vector>

#include "ostrel/db/connections.hpp"
#include "ostrel/db/database_service.hpp"
#include "server_support.hpp"
#include "test_support.hpp"

namespace ostrel::db {
namespace {

using namespace std::chrono_literals;
using storage::testing::TempDir;
using testing::run;
using testing::sqlite_connection;

// Checks SQLite access from the file up: what a pool agrees to open, how its connections behave
// under locks, deadlines and read-only use, and how stored connection records are read back. The
// pool tests pass a connection description to sqlite_pool, acquire a connection from the result
// and run SQL on it, with files in a TempDir of their own. DriverPoolRules drives DriverPool
// directly with a counting factory, so its limits show without a file. The ConnectionReads tests
// share a seeded program database and change its rows as they go. SqliteConfined confines
// connections before it opens the one it tests.
TEST(SqlitePool, OpensExistingFilesOnly) {
  TempDir dir;
  const auto missing = (dir / "missing.db").string();
  // The blanks around the path are trimmed before the file is looked for, so the message below
  // names the bare path.
  auto failed = sqlite::sqlite_pool(sqlite_connection("  " + missing + " "));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "VALIDATION_ERROR");
  EXPECT_EQ(failed.error().text(), "SQLite file does not exist: " + missing);
  // SQLite creates a missing file when opened with its default flags, so the refusal must also
  // leave nothing on disk.
  EXPECT_FALSE(std::filesystem::exists(missing));
  // A path of blanks trims to nothing and gets its own message, not the one for a missing file.
  EXPECT_EQ(sqlite::sqlite_pool(sqlite_connection(" ")).error().text(), "SQLite path is required");

  const auto not_db = (dir / "notes.txt").string();
  // This file exists and is regular, so it passes the path checks and fails as a DATABASE_ERROR,
  // where a missing file gives a VALIDATION_ERROR.
  std::ofstream(not_db) << "this is not a database file, just some text that is long enough to matter\n";
  auto garbage = sqlite::sqlite_pool(sqlite_connection(not_db));
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().code(), "DATABASE_ERROR");

  // The in-memory name is trimmed too, and it is exempt from the check that the file exists.
  auto memory = sqlite::sqlite_pool(sqlite_connection("  :memory: "));
  ASSERT_TRUE(memory) << memory.error().message();
  EXPECT_EQ(memory->profile.flavor, DatabaseFlavor::Sqlite);
  EXPECT_FALSE(memory->profile.server_version.value_or("").empty());

  auto local = storage::LocalDb::connect_ephemeral();
  ASSERT_TRUE(local);
  DatabaseService svc(std::move(*local));
  // The connection to test is passed in whole, so the service's empty database needs no stored row
  // for it.
  auto test = svc.test_connection_inner(sqlite_connection(":memory:"), std::nullopt);
  ASSERT_TRUE(test);
  EXPECT_EQ(test->message, "SQLite connection OK");
  EXPECT_EQ(test->detected_server, "SQLite");
  EXPECT_EQ(test->protocol, "sqlite");
  auto test_missing = svc.test_connection_inner(sqlite_connection(missing), std::nullopt);
  ASSERT_FALSE(test_missing);
  EXPECT_EQ(test_missing.error().code(), "VALIDATION_ERROR");
}

// What is not a regular file is refused with the sentence of the program's other file readers,
// before SQLite reads from it (a FIFO would answer never, a device with nothing): by the pool,
// the connection test and the driver itself.
TEST(SqlitePool, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  const auto fifo = (dir / "db.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto folder = (dir / "folder").string();
  std::filesystem::create_directory(folder);
  auto local = storage::LocalDb::connect_ephemeral();
  ASSERT_TRUE(local);
  DatabaseService svc(std::move(*local));
  for (const std::string& path :
       {std::string("/dev/null"), std::string("/dev/zero"), std::string("/proc/self/fd/0"), fifo, folder}) {
    SCOPED_TRACE(path);
    const std::string sentence = "cannot open " + path + ": it is not a regular file";
    auto pool = sqlite::sqlite_pool(sqlite_connection(path));
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error().code(), "VALIDATION_ERROR");
    EXPECT_EQ(pool.error().text(), sentence);
    auto tested = svc.test_connection_inner(sqlite_connection(path), std::nullopt);
    ASSERT_FALSE(tested);
    EXPECT_EQ(tested.error().text(), sentence);
    // Called directly, the driver has no pool in front of it, so it has to make the same check
    // itself; it reports a Configuration error where the pool reports VALIDATION_ERROR.
    auto driver = connect_sqlite(SqliteConnectOptions{path, false}, core::CancelToken());
    ASSERT_FALSE(driver);
    EXPECT_EQ(driver.error().kind, DriverError::Kind::Configuration);
    EXPECT_EQ(driver.error().message, sentence);
  }
}

// Another connection's lock on the file is waited for, as on the program's own database: ten
// writers at once all write; a lock held past the wait fails "database is locked", and a
// cancelled statement stops waiting at once.
TEST(SqlitePool, WritersWaitForEachOthersLocks) {
  TempDir dir;
  const auto file = (dir / "shared.db").string();
  // The table is made by the sqlite3 command line tool, which must be installed; the path is
  // quoted because it goes through a shell.
  ASSERT_EQ(std::system(("sqlite3 " + storage::testing::quote(file) + " \"CREATE TABLE t (i INTEGER);\"").c_str()), 0);
  constexpr int kWriters = 10;
  std::vector<RuntimePool> pools;
  // Every writer gets a pool of its own. One pool hands out at most four connections, so ten
  // writers sharing it would queue for a connection instead of contending for the file's lock.
  for (int i = 0; i < kWriters; ++i) {
    auto pool = sqlite::sqlite_pool(sqlite_connection(file));
    ASSERT_TRUE(pool) << pool.error().message();
    pools.push_back(std::move(*pool));
  }
  // Sized before the threads start and written by index, so every thread touches just its own slot
  // and no mutex is needed. The main thread checks the slots after the joins.
  std::vector<std::string> failures(kWriters);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      auto conn = pools[static_cast<std::size_t>(i)].pool.acquire(core::CancelToken());
      if (!conn) {
        failures[static_cast<std::size_t>(i)] = conn.error().display();
        return;
      }
      // A plain BEGIN takes no lock; the INSERT is the first statement to need the write lock, so
      // that is where the writers meet.
      auto done =
          run(**conn, "BEGIN; INSERT INTO t VALUES (" + std::to_string(i) + "); SELECT count(*) FROM t; COMMIT");
      if (!done) failures[static_cast<std::size_t>(i)] = done.error().display();
    });
  }
  for (auto& w : writers) w.join();
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(failures[static_cast<std::size_t>(i)], "") << i;

  sqlite3* holder = nullptr;
  // A raw connection outside the pools holds the lock, so nothing in the pools can release it
  // early.
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once without changing a row, so the final count is not
  // affected.
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto conn = pools[0].pool.acquire(core::CancelToken());
  ASSERT_TRUE(conn);
  auto started = std::chrono::steady_clock::now();
  // The token expires after 200 ms, far below the lock wait of at least 4 s measured next. Ending
  // within 3 s therefore proves that the cancellation stopped the wait, not that the wait ran out.
  auto cancelled = run(**conn, "INSERT INTO t VALUES (100)", core::CancelToken::with_timeout(200ms));
  ASSERT_FALSE(cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  started = std::chrono::steady_clock::now();
  // No deadline is given here, so the statement fails when the lock wait itself runs out.
  auto locked = run(**conn, "INSERT INTO t VALUES (101)");
  ASSERT_FALSE(locked);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_EQ(locked.error().message, "database is locked");
  ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close_v2(holder);
  // The same connection still works after two failed statements, and the count is exactly 10:
  // neither 100 nor 101 was written.
  auto count = run(**conn, "SELECT count(*) FROM t");
  ASSERT_TRUE(count) << count.error().display();
  EXPECT_EQ(count->rows[0][0], std::to_string(kWriters));
}

TEST(SqlitePool, ValuesTypesAndReadOnlyFiles) {
  TempDir dir;
  const auto file = (dir / "user.db").string();
  // Column d is declared DATE and f BOOLEAN, names SQLite has no storage class for, so the test
  // can tell a declared type from the type of the stored value.
  ASSERT_EQ(std::system(("sqlite3 " + storage::testing::quote(file) +
                         " \"CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, d DATE, f BOOLEAN, n NUMERIC);"
                         " INSERT INTO t VALUES (7, 3.0, '', x'010203', '2024-01-02', 1, 1.5);\"")
                            .c_str()),
            0);
  auto pool = sqlite::sqlite_pool(sqlite_connection(file));
  ASSERT_TRUE(pool) << pool.error().message();
  auto conn = pool->pool.acquire(core::CancelToken());
  ASSERT_TRUE(conn);
  auto result = run(**conn, "SELECT i, r, s, b, d, f, n, NULL, 1 + 1, '5' + 0 FROM t");
  ASSERT_TRUE(result) << result.error().display();
  // A table column reports its declared type: the text '2024-01-02' is a DATE and the integer 1 a
  // BOOLEAN. An expression has no declared type and reports that of its value, so '5' + 0 is an
  // INTEGER. Values come back as text: 3.0 as "3", a blob as its byte count, and NULL as no value,
  // which differs from the empty string in s.
  const std::vector<std::pair<std::optional<std::string>, std::string>> expected = {
      {"7", "INTEGER"},       {"3", "REAL"},    {"", "TEXT"},       {"<binary 3 bytes>", "BLOB"},
      {"2024-01-02", "DATE"}, {"1", "BOOLEAN"}, {"1.5", "NUMERIC"}, {std::nullopt, "NULL"},
      {"2", "INTEGER"},       {"5", "INTEGER"},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(result->rows[0][i], expected[i].first) << i;
    EXPECT_EQ(result->columns[i].data_type, expected[i].second) << i;
  }
  // SQLite normally leaves foreign keys unenforced until a connection asks for them, so the 1
  // shows that opening the connection turned them on.
  auto foreign_keys = run(**conn, "PRAGMA foreign_keys");
  ASSERT_TRUE(foreign_keys);
  EXPECT_EQ(foreign_keys->rows[0][0], "1");

  auto ro = sqlite_connection(file);
  ro.read_only = true;
  auto ro_pool = sqlite::sqlite_pool(ro);
  ASSERT_TRUE(ro_pool);
  auto ro_conn = ro_pool->pool.acquire(core::CancelToken());
  // Opening a read-only pool succeeds; the write is refused when it runs, as a Database error, and
  // the connection can still read afterwards.
  auto refused = run(**ro_conn, "UPDATE t SET i = 8");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, DriverError::Kind::Database);
  EXPECT_TRUE(run(**ro_conn, "SELECT * FROM t"));
}

TEST(SqlitePool, LongStatementsStopAtTheDeadline) {
  auto pool = sqlite::sqlite_pool(sqlite_connection(":memory:"));
  ASSERT_TRUE(pool);
  auto conn = pool->pool.acquire(core::CancelToken());
  const auto started = std::chrono::steady_clock::now();
  // The recursion has no limit and count(*) yields no row until it ends, so the deadline has to
  // interrupt SQLite in the middle of a step; a check between rows would never be reached.
  auto endless = run(**conn, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c",
                     core::CancelToken::with_timeout(300ms));
  ASSERT_FALSE(endless);
  // The interrupted statement is reported as Cancelled, not as an ordinary Database error.
  EXPECT_EQ(endless.error().kind, DriverError::Kind::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(DriverPoolRules, AtMostFourConnectionsWaitersInOrderAndTimeout) {
  DriverPoolOptions options;
  // Shortened so that the refused fifth acquire takes about two seconds. The two waiters further
  // down wait for a few hundred milliseconds at most and stay well inside it.
  options.acquire_timeout = 2s;
  std::atomic<int> opened{0};
  auto pool = DriverPool::open(
      DriverKind::Sqlite,
      [&](const core::CancelToken& t) {
        // Counts the connections really made, which tells a reused connection from a new one.
        ++opened;
        return connect_sqlite({":memory:", false}, t);
      },
      nullptr, options, core::CancelToken());
  ASSERT_TRUE(pool);
  // Opening the pool already makes one connection and leaves it idle.
  EXPECT_EQ(pool->size(), 1u);
  EXPECT_EQ(pool->num_idle(), 1u);
  std::vector<PooledDriverConnection> held;
  // The first acquire takes the idle connection and the next three open new ones, which makes four
  // in total.
  for (int i = 0; i < 4; ++i) {
    auto c = pool->acquire(core::CancelToken());
    ASSERT_TRUE(c);
    held.push_back(std::move(*c));
  }
  EXPECT_EQ(opened.load(), 4);
  const auto started = std::chrono::steady_clock::now();
  auto fifth = pool->acquire(core::CancelToken());
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error().kind, DriverError::Kind::PoolTimedOut);
  // The bound sits 100 ms under the 2 s timeout to leave room for timer precision.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1900ms);

  // Two waiters: the one that came first gets the first connection given back.
  std::vector<int> order;
  std::mutex mu;
  auto waiter = [&](int id) {
    auto c = pool->acquire(core::CancelToken());
    ASSERT_TRUE(c);
    {
      std::lock_guard lock(mu);
      // The id is recorded while the connection is still held, so with a single connection going
      // round, the order of the ids is the order in which it was handed out.
      order.push_back(id);
    }
    // The connection goes back to the pool when the lambda returns, after this pause; that is what
    // serves the second waiter.
    std::this_thread::sleep_for(50ms);
  };
  std::thread first(waiter, 1);
  // The pause lets the first thread join the queue before the second one starts; without it their
  // order of arrival would be left to the scheduler.
  std::this_thread::sleep_for(100ms);
  std::thread second(waiter, 2);
  std::this_thread::sleep_for(100ms);
  // Gives back one of the four connections. Waiter 1 takes it, returns it, and waiter 2 takes the
  // same one, so the count of opened connections stays at 4.
  held.pop_back();
  first.join();
  second.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(opened.load(), 4);
  // Three connections were still held and the fourth came back from the waiters, so four are idle:
  // returned connections are kept open.
  held.clear();
  EXPECT_EQ(pool->num_idle(), 4u);
}

// Seeds two database connections and one ssh connection in workspace 'ws', and an empty workspace
// 'other'. Connection 'a' has its fields filled in, while 'b' leaves the nullable ones NULL and
// keeps its SQLite path in config_json. Their updated_at values differ so that the order of a list
// can be checked.
struct ConnectionReads : storage::testing::MigratedDbTest<ConnectionReads> {
  static constexpr std::string_view kSeedSql =
      "INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('ws', 'W', 't', 't'), ('other', 'O', 't', "
      "'t');"
      "INSERT INTO connections (id, workspace_id, connection_type, name, host, port, credential_ref, created_at, "
      "updated_at) VALUES ('a', 'ws', 'database', 'A', 'h', 5432, 'ostrel:ws:database:a', 't1', '2024-01-01'),"
      "('b', 'ws', 'database', 'B', NULL, NULL, NULL, 't1', '2024-02-01'),"
      "('s', 'ws', 'ssh', 'S', 'h', 22, NULL, 't1', '2024-03-01');"
      "INSERT INTO database_connections (connection_id, driver, database_name, username, ssl_mode, read_only, "
      "config_json) VALUES ('a', 'postgres', 'app', 'u', 'verify-full', 1, '{\"defaultSchema\":\"s\"}'),"
      "('b', 'sqlite', NULL, NULL, NULL, 0, '{\"sqlitePath\":\"/tmp/x.db\"}');";
};

TEST_F(ConnectionReads, GetAndList) {
  auto local = *db_;
  DatabaseService svc(local);
  auto a = svc.get_connection("ws", "a");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->driver, "postgres");
  EXPECT_EQ(a->port, std::optional<std::uint16_t>(5432));
  EXPECT_EQ(a->ssl_mode, "verify-full");
  EXPECT_TRUE(a->read_only);
  EXPECT_FALSE(a->sqlite_path);
  EXPECT_EQ(a->credential_ref, "ostrel:ws:database:a");
  // Three ways to miss: an id of another connection type, an id of another workspace, and an id
  // with a leading blank, which is looked up as given and not trimmed. They give the same
  // NOT_FOUND, so the answer does not tell that the id exists elsewhere.
  for (auto [ws, id] : {std::pair{"ws", "s"}, {"other", "a"}, {"ws", " a"}}) {
    auto missing = svc.get_connection(ws, id);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), "NOT_FOUND");
    EXPECT_EQ(missing.error().text(), "database connection");
  }
  // An id of blanks is refused as empty, before it could count as not found.
  EXPECT_EQ(svc.get_connection("ws", "  ").error().text(), "database connection id cannot be empty");
  auto conn = local.acquire();
  ASSERT_TRUE(conn);
  // The list is read on the caller's connection. It leaves out the ssh row and puts 'b', updated
  // last, before 'a'.
  auto list = DatabaseService::list_connections_on(**conn, "ws");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "b");
  EXPECT_EQ((*list)[0].sqlite_path, "/tmp/x.db");
  // One row with malformed JSON fails the whole list with CONFIG_ERROR; the row is not skipped.
  exec("UPDATE database_connections SET config_json = '{' WHERE connection_id = 'b'");
  auto broken = DatabaseService::list_connections_on(**conn, "ws");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code(), "CONFIG_ERROR");
}

// A confined connection attaches no file, however the statement spells its name: SQLite
// passes the name to the authorizer only for a plain literal. A plain VACUUM (which attaches
// its temporary database under the empty name) still runs.
TEST(SqliteConfined, AttachDeniedWhateverSpellsTheName) {
  TempDir dir;
  const auto file = (dir / "user.db").string();
  const auto other = (dir / "other.db").string();
  const auto copy = (dir / "copy.db").string();
  // The second file holds a table named secret, so a later SELECT from o.secret would succeed if
  // an ATTACH had slipped through.
  for (const auto& [path, table] : {std::pair{file, "t"}, std::pair{other, "secret"}}) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, (std::string("CREATE TABLE ") + table + " (x INT)").c_str(), nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  // Has to come before the connect, so that the connection under test is opened confined. Nothing
  // in this test undoes it.
  confine_sqlite_connections();
  auto conn = connect_sqlite(SqliteConnectOptions{file, false}, core::CancelToken::with_timeout(5s));
  ASSERT_TRUE(conn) << conn.error().display();
  // The name is spelled as a literal, a concatenation, a function call and a subquery. VACUUM INTO
  // is here because it attaches its target file too, so it must fail and leave no copy behind.
  for (const std::string& sql :
       {"ATTACH '" + other + "' AS o", "ATTACH '" + other + "' || '' AS o", "ATTACH printf('%s', '" + other + "') AS o",
        "ATTACH (SELECT '" + other + "') AS o", "VACUUM INTO '" + copy + "' || ''"}) {
    EXPECT_FALSE(run(**conn, sql)) << sql;
    EXPECT_FALSE(run(**conn, "SELECT x FROM o.secret")) << sql;
    EXPECT_FALSE(std::filesystem::exists(copy)) << sql;
  }
  testing::CollectSink sink;
  const std::vector<SqlParam> params{SqlParam::text(other)};
  // A bound name is not known while the statement is being prepared, which is when SQLite calls
  // the authorizer, so this form needs its own check.
  EXPECT_FALSE((*conn)->execute_params("ATTACH ? AS o", params, sink, core::CancelToken::with_timeout(5s)));
  EXPECT_FALSE(run(**conn, "SELECT x FROM o.secret"));
  EXPECT_TRUE(run(**conn, "VACUUM"));
}

}  // namespace
}  // namespace ostrel::db

namespace ostrel::db {
namespace {

TEST_F(ConnectionReads, RowReadersAndSubtypeWrites) {
  auto conn = db_->acquire();
  ASSERT_TRUE(conn);
  auto save_row = (*conn)->query_one(connections::kSelectCurrentSaveSql, {"a", "ws"});
  // The first test is for a failed query, the second for a query that found no row.
  ASSERT_TRUE(save_row && *save_row);
  auto save = CurrentDatabaseConnectionSave::from_row(**save_row);
  ASSERT_TRUE(save) << save.error().message();
  EXPECT_EQ(save->port, 5432);
  EXPECT_TRUE(save->read_only);

  // A connection marked deleted is still returned by this query, with its deletion time, so the
  // caller can tell it from one that never existed.
  exec("UPDATE connections SET deleted_at = 't2' WHERE id = 'b'");
  auto external_row = (*conn)->query_one(connections::kSelectCurrentExternalSql, {"b"});
  ASSERT_TRUE(external_row && *external_row);
  auto external = CurrentExternalDatabaseConnection::from_row(**external_row);
  ASSERT_TRUE(external);
  EXPECT_EQ(external->deleted_at, "t2");
  EXPECT_FALSE(external->host);

  // A row that lacks expected columns is an error; the reader does not fill in defaults for them.
  core::sqlite::Row partial;
  partial.push("name", "x");
  auto missing = CurrentDatabaseConnectionSave::from_row(partial);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "DATABASE_ERROR");

  // Username and read_only are left unset on purpose. The update writes the whole set of values
  // instead of merging it, so the 'u' and the read-only flag seeded for 'a' are gone in the checks
  // at the end.
  const SyncedDatabaseValues values{.name = "a", .driver = "mysql", .database_name = "shop", .ssl_mode = "require"};
  const auto& rows = connections::statements();
  auto updated = rows.update_kind_row_on(**conn, "a", values, "{}");
  ASSERT_TRUE(updated);
  EXPECT_EQ(*updated, 1);
  // An unknown id changes no row and is reported as a count of 0, not as an error, so callers have
  // to look at the count.
  EXPECT_EQ(*rows.update_kind_row_on(**conn, "nothing", values, "{}"), 0);
  SyncedDatabaseValues unknown = values;
  // An unknown driver name makes the insert fail as a database error, and the connection can still
  // be read from afterwards.
  unknown.driver = "other";
  auto refused = rows.insert_on(
      **conn, {.id = "n", .workspace_id = "ws", .created_at = "t", .updated_at = "t", .config_json = "{}"}, unknown);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "DATABASE_ERROR");
  auto a = DatabaseService::get_connection_on(**conn, "ws", "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->driver, "mysql");
  EXPECT_EQ(a->database, "shop");
  EXPECT_FALSE(a->username);
  EXPECT_FALSE(a->read_only);
}

TEST(EffectiveConnection, CatalogReplacesTheDatabaseOnACopy) {
  core::models::DatabaseConnection c;
  c.database = "app";
  EXPECT_EQ(DatabaseService::effective_connection(c, std::nullopt), c);
  EXPECT_EQ(DatabaseService::effective_connection(c, "app"), c);
  // Names are compared exactly: "app " with its trailing blank is another catalog than "app" and
  // is passed on untrimmed.
  EXPECT_EQ(DatabaseService::effective_connection(c, "app ").database, "app ");
  // With no database configured, the catalog supplies one.
  c.database.reset();
  EXPECT_EQ(DatabaseService::effective_connection(c, "other").database, "other");
}

}  // namespace
}  // namespace ostrel::db
