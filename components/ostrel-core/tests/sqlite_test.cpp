// The thin SQLite layer: statements, parameters and typed row reads.
#include "ostrel/core/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <thread>

namespace ostrel::core::sqlite {
namespace {

Connection memory() {
  auto c = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(c) << c.error().message();
  return std::move(*c);
}

TEST(SqliteTest, ParametersRoundTripWithTheirStorageTypes) {
  Connection db = memory();
  ASSERT_TRUE(db.exec_script("CREATE TABLE t(a, b, c, d, e, f, g)"));
  const std::string with_nul("x\0y", 3);
  const std::string bytes("\x00\xff\x01", 3);
  auto n = db.execute("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                      {Param(std::numeric_limits<long long>::min()), Param(2.5), Param(with_nul), Param::blob(bytes),
                       Param(nullptr), Param(true), Param::blob("")});
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1);

  auto row = db.query_one("SELECT * FROM t");
  ASSERT_TRUE(row && *row);
  const Row& r = **row;
  EXPECT_EQ(r.column_count(), 7u);
  EXPECT_EQ(*r.i64("a"), std::numeric_limits<long long>::min());
  EXPECT_EQ(*r.real("b"), 2.5);
  EXPECT_EQ(*r.text("c"), with_nul);
  EXPECT_EQ(*r.blob("d"), bytes);
  EXPECT_EQ(*r.type_of("e"), StorageType::Null);
  EXPECT_EQ(*r.opt_text("e"), std::nullopt);
  EXPECT_EQ(*r.opt_i64("e"), std::nullopt);
  EXPECT_EQ(*r.opt_boolean("e"), std::nullopt);
  EXPECT_EQ(*r.opt_real("e"), std::nullopt);
  EXPECT_TRUE(*r.boolean("f"));
  // An empty blob stays a blob, not NULL.
  EXPECT_EQ(*r.type_of("g"), StorageType::Blob);
  EXPECT_EQ(*r.blob("g"), "");
  // By index.
  EXPECT_EQ(*r.text(std::size_t{2}), with_nul);
  EXPECT_EQ(*r.i64(std::size_t{0}), std::numeric_limits<long long>::min());
}

// The outcome of a read without its value.
template <class T>
Status error_of(Result<T> read) {
  if (!read) return fail(std::move(read.error()));
  return {};
}

TEST(SqliteTest, ReadsCheckTheStorageTypeAndNameTheColumn) {
  Connection db = memory();
  auto row = db.query_one("SELECT 1 AS x, 'one' AS y, NULL AS z, 2.5 AS w, x'00' AS v, 7 AS flag");
  ASSERT_TRUE(row && *row);
  const Row& r = **row;
  struct Case {
    const char* name;
    Status (*read)(const Row&);  // only the error of the read matters
    const char* message;
  };
  const Case cases[] = {
      {"text of INTEGER", [](const Row& r) { return error_of(r.text("x")); },
       "error occurred while decoding column \"x\": mismatched types; expected TEXT, found INTEGER"},
      {"text of NULL", [](const Row& r) { return error_of(r.text("z")); },
       "error occurred while decoding column \"z\": unexpected null; try decoding as an `Option`"},
      {"text of BLOB", [](const Row& r) { return error_of(r.text("v")); },
       "error occurred while decoding column \"v\": mismatched types; expected TEXT, found BLOB"},
      {"opt_text of REAL", [](const Row& r) { return error_of(r.opt_text("w")); },
       "error occurred while decoding column \"w\": mismatched types; expected TEXT, found REAL"},
      {"i64 of TEXT", [](const Row& r) { return error_of(r.i64("y")); },
       "error occurred while decoding column \"y\": mismatched types; expected INTEGER, found TEXT"},
      {"i64 of REAL", [](const Row& r) { return error_of(r.i64("w")); },
       "error occurred while decoding column \"w\": mismatched types; expected INTEGER, found REAL"},
      {"boolean of TEXT", [](const Row& r) { return error_of(r.boolean("y")); },
       "error occurred while decoding column \"y\": mismatched types; expected BOOLEAN, found TEXT"},
      {"blob of TEXT", [](const Row& r) { return error_of(r.blob("y")); },
       "error occurred while decoding column \"y\": mismatched types; expected BLOB, found TEXT"},
      {"missing column", [](const Row& r) { return error_of(r.text("nope")); }, "no column found for name: nope"},
      {"text by index of INTEGER", [](const Row& r) { return error_of(r.text(std::size_t{0})); },
       "error occurred while decoding column 0: mismatched types; expected TEXT, found INTEGER"},
      {"index out of range", [](const Row& r) { return error_of(r.text(std::size_t{6})); },
       "column index out of bounds: the len is 6, but the index is 6"},
  };
  for (const auto& c : cases) {
    auto v = c.read(r);
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(v.error().kind(), ErrorKind::Database) << c.name;
    EXPECT_EQ(v.error().text(), c.message) << c.name;
  }
  // Widening an INTEGER to REAL is allowed; any non-zero INTEGER is true.
  EXPECT_EQ(*r.real("x"), 1.0);
  EXPECT_TRUE(*r.boolean("flag"));
  EXPECT_FALSE(r.type_of("nope"));
}

TEST(SqliteTest, ScriptsStatementsAndErrors) {
  Connection db = memory();
  // A script runs every statement; comments and a trailing blank are fine.
  ASSERT_TRUE(db.exec_script("-- set up\nCREATE TABLE t(x INTEGER NOT NULL);\nINSERT INTO t VALUES (1), (2);\n"
                             "SELECT * FROM t;\n-- done\n"));
  auto rows = db.query("SELECT x FROM t WHERE x >= ?1 ORDER BY x", {1});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(*(*rows)[1].i64("x"), 2);
  EXPECT_EQ(db.last_insert_rowid(), 2);

  // The script stops at the first failing statement, with SQLite's message.
  auto failed = db.exec_script("INSERT INTO t VALUES (3); INSERT INTO t VALUES (NULL); INSERT INTO t VALUES (4);");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "database error: NOT NULL constraint failed: t.x");
  auto count = db.query_one("SELECT count(*) AS n FROM t");
  EXPECT_EQ(*(*count)->i64("n"), 3);

  // Single-statement calls refuse a second statement rather than skip it.
  auto two = db.execute("INSERT INTO t VALUES (7); INSERT INTO t VALUES (8)");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().text(), "more than one statement given; run scripts with exec_script");
  EXPECT_TRUE(db.execute("SELECT 1; -- trailing comment\n"));

  auto syntax = db.execute("SELEC 1");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().text(), "near \"SELEC\": syntax error");

  // RAISE(ABORT) messages arrive as they are written.
  ASSERT_TRUE(db.exec_script("CREATE TRIGGER no_fives BEFORE INSERT ON t WHEN NEW.x = 5 "
                             "BEGIN SELECT RAISE(ABORT, 'fives are not allowed'); END;"));
  auto raised = db.execute("INSERT INTO t VALUES (5)");
  ASSERT_FALSE(raised);
  EXPECT_EQ(raised.error().text(), "fives are not allowed");

  // A statement can be stepped and reset.
  auto stmt = db.prepare("SELECT x FROM t ORDER BY x");
  ASSERT_TRUE(stmt);
  auto first = stmt->next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(*(*first)->i64("x"), 1);
  ASSERT_TRUE(stmt->reset());
  first = stmt->next();
  EXPECT_EQ(*(*first)->i64("x"), 1);

  EXPECT_FALSE(db.in_transaction());
  ASSERT_TRUE(db.exec_script("BEGIN"));
  EXPECT_TRUE(db.in_transaction());
  ASSERT_TRUE(db.exec_script("ROLLBACK"));
}

TEST(SqliteTest, OpenFailuresAndInterrupt) {
  auto missing = Connection::open("/nonexistent-folder/x.sqlite", SQLITE_OPEN_READWRITE);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "database error: unable to open database file");

  Connection db = memory();
  // A long query stops once interrupted from another thread.
  std::atomic<bool> done{false};
  std::thread stopper([&] {
    // Repeated, since an interrupt before the statement starts has no effect.
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      db.interrupt();
    }
  });
  auto r = db.query_one("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n");
  done = true;
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "interrupted");
}

TEST(SqliteTest, StatementCacheRunsTheSameWithAndWithoutCaching) {
  for (bool enabled : {false, true}) {
    SCOPED_TRACE(enabled ? "cached" : "direct");
    Connection db = memory();
    ASSERT_TRUE(db.exec_script("CREATE TABLE t(x INTEGER PRIMARY KEY, y)"));
    StatementCache cache(db, enabled);
    EXPECT_EQ(&cache.connection(), &db);
    constexpr std::string_view kInsert = "INSERT INTO t VALUES (?1, ?2)";
    ASSERT_TRUE(cache.execute(kInsert, {1, "a"}));
    // Bindings of an earlier run do not carry over to a run that binds fewer.
    ASSERT_TRUE(cache.execute(kInsert, {2}));
    auto dup = cache.execute(kInsert, {1, "b"});
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().text(), "UNIQUE constraint failed: t.x");
    // A failed run leaves the statement usable.
    ASSERT_TRUE(cache.execute(kInsert, {3, "c"}));

    auto rows = cache.query("SELECT x, y FROM t WHERE x >= ?1 ORDER BY x", {2});
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ(*(*rows)[0].opt_text("y"), std::nullopt);
    EXPECT_EQ(*(*rows)[1].text("y"), "c");
    // A query stopped after its first row starts over on the next run.
    for (int i = 0; i < 2; ++i) {
      auto first = cache.query_one("SELECT x FROM t ORDER BY x", {});
      ASSERT_TRUE(first && *first);
      EXPECT_EQ(*(*first)->i64("x"), 1);
    }
    EXPECT_FALSE(cache.query("SELEC 1", {}));
  }
}

// A fresh directory under the system's temporary one (empty when none could be made), removed
// with what it holds.
struct ScratchDir {
  std::string path = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "ostrel-sqlite-XXXXXX").string();
    return ::mkdtemp(dir.data()) != nullptr ? dir : std::string();
  }();
  ScratchDir() = default;
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
};

// What SQLite allocates at once while `run` runs, over what it held before.
template <class F>
std::int64_t sqlite_peak_of(F run) {
  const sqlite3_int64 before = sqlite3_memory_used();
  sqlite3_memory_highwater(1);
  run();
  return sqlite3_memory_highwater(0) - before;
}

// A large text goes into its row in one copy, SQLite's record: every way of binding it reads
// it where it stands, and a CHECK that reads it as text does not copy it to end it. Tables
// in a file, so that the written pages are not held in memory.
TEST(SqliteTest, ALargeTextIsBoundInPlaceByEveryWayOfRunningAStatement) {
  const std::int64_t size = 4 << 20;
  const std::string text(size, 'x');
  const std::string json = "\"" + std::string(size, 'j') + "\"";
  ScratchDir dir;
  ASSERT_FALSE(dir.path.empty());
  auto opened = Connection::open(dir.path + "/t.sqlite", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(opened);
  Connection& db = *opened;
  ASSERT_TRUE(db.exec_script("PRAGMA journal_mode = WAL; CREATE TABLE t(id INTEGER PRIMARY KEY, y TEXT"
                             " CHECK (length(y) > 0)); CREATE TABLE j(id INTEGER PRIMARY KEY, y TEXT"
                             " CHECK (json_valid(y)))"));
  StatementCache cache(db, true);
  constexpr std::string_view kInsert = "INSERT INTO t (y) VALUES (?1)";
  const struct {
    std::string_view name;
    std::function<bool()> run;
  } ways[] = {
      {"execute", [&] { return db.execute(kInsert, {text}).has_value(); }},
      {"execute borrowed", [&] { return db.execute(kInsert, {Param::borrowed(text)}).has_value(); }},
      {"kept", [&] { return db.execute_cached(kInsert, {Param::borrowed(text)}).has_value(); }},
      {"cache", [&] { return cache.execute(kInsert, {Param::borrowed(text)}).has_value(); }},
      {"cache returning",
       [&] {
         return cache.query_one("INSERT INTO t (y) VALUES (?1) RETURNING id", {Param::borrowed(text)}).has_value();
       }},
      {"without checks",
       [&] { return db.execute_without_checks("INSERT INTO j (y) VALUES (?1)", {Param::borrowed(json)}).has_value(); }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    bool ran = false;
    const std::int64_t peak = sqlite_peak_of([&] { ran = way.run(); });
    EXPECT_TRUE(ran);
    EXPECT_LT(peak, size + size / 2);
  }
  EXPECT_EQ(*(*db.query_one("SELECT count(*) AS n FROM t WHERE y = ?1", {Param::borrowed(text)}))->i64("n"), 5);
  EXPECT_EQ(*(*db.query_one("SELECT count(*) AS n FROM j WHERE y = ?1", {json}))->i64("n"), 1);

  // The CHECKs hold again after a statement run without them, on a statement kept from before
  // as on a new one, and a text with a NUL inside is still bound whole.
  ASSERT_TRUE(db.execute_cached("INSERT INTO j (y) VALUES (?1)", {"1"}));
  ASSERT_TRUE(db.execute_without_checks("INSERT INTO j (y) VALUES (?1)", {"{not json"}));
  EXPECT_FALSE(db.execute_cached("INSERT INTO j (y) VALUES (?1)", {"{not json"}));
  EXPECT_FALSE(db.execute("INSERT INTO j (y) VALUES (?1)", {"{not json"}));
  EXPECT_FALSE(cache.execute(kInsert, {""}));
  std::string with_nul = text;
  with_nul[size / 2] = '\0';
  ASSERT_TRUE(cache.execute(kInsert, {Param::borrowed(with_nul)}));
  EXPECT_EQ(*(*db.query_one("SELECT length(CAST(y AS BLOB)) AS n FROM t ORDER BY id DESC LIMIT 1", {}))->i64("n"),
            size);
}

// A connection whose CHECKs cannot be turned on again after a statement run without them is
// closed: nothing more is written through it unchecked.
TEST(SqliteTest, AConnectionThatCannotHoldItsChecksAgainIsClosed) {
  Connection db = memory();
  ASSERT_TRUE(db.exec_script("CREATE TABLE j(id INTEGER PRIMARY KEY, y TEXT CHECK (json_valid(y)))"));
  // Refuses to compile the statement that turns the CHECKs back on.
  auto refuse_checks_on = [](void*, int action, const char* name, const char* value, const char*, const char*) {
    const bool on = action == SQLITE_PRAGMA && name != nullptr && value != nullptr &&
                    std::string_view(name) == "ignore_check_constraints" && std::string_view(value) == "OFF";
    return on ? SQLITE_DENY : SQLITE_OK;
  };
  ASSERT_EQ(sqlite3_set_authorizer(db.handle(), refuse_checks_on, nullptr), SQLITE_OK);
  EXPECT_FALSE(db.execute_without_checks("INSERT INTO j (y) VALUES (?1)", {"{}"}));
  EXPECT_FALSE(db.execute("INSERT INTO j (y) VALUES (?1)", {"{not json"}));
  EXPECT_FALSE(db.query_one("SELECT count(*) AS n FROM j", {}));
}

// A statement kept on its connection runs again with fresh bindings, is prepared again after
// another connection changed the schema, and holds no lock between runs, even after a failure.
TEST(SqliteTest, KeptStatementsFollowSchemaChangesAndHoldNoLock) {
  const ScratchDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string file = dir.path + "/kept.sqlite";
  auto opened = Connection::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(opened) << opened.error().message();
  Connection a = std::move(*opened);
  auto other = Connection::open(file, SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(other) << other.error().message();
  Connection& b = *other;
  ASSERT_TRUE(a.exec_script("CREATE TABLE t(x INTEGER PRIMARY KEY, y)"));

  constexpr std::string_view kInsert = "INSERT INTO t (x, y) VALUES (?1, ?2)";
  auto count = [&](Connection& c) { return *(*c.query_one("SELECT COUNT(*) AS n FROM t"))->i64("n"); };
  auto inserted = a.execute_cached(kInsert, {1, "a"});
  ASSERT_TRUE(inserted) << inserted.error().message();
  EXPECT_EQ(*inserted, 1);
  auto dup = a.execute_cached(kInsert, {1, "b"});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "UNIQUE constraint failed: t.x");
  EXPECT_FALSE(a.in_transaction());
  // The other connection can write at once: nothing is left locked.
  ASSERT_TRUE(b.exec_script("BEGIN IMMEDIATE; INSERT INTO t VALUES (5, 'e'); COMMIT"));
  EXPECT_EQ(count(a), 2);

  // The table is made again with another shape by the other connection.
  ASSERT_TRUE(b.exec_script("DROP TABLE t; CREATE TABLE t(z DEFAULT 'z', x INTEGER PRIMARY KEY, y NOT NULL)"));
  ASSERT_TRUE(a.execute_cached(kInsert, {2, "b"}));
  // The first run's second value is not bound again: y is NULL and the new rule refuses it.
  auto unbound = a.execute_cached(kInsert, {3});
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().text(), "NOT NULL constraint failed: t.y");
  auto row = b.query_one("SELECT z, x, y FROM t");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(*(*row)->text("z"), "z");
  EXPECT_EQ(*(*row)->i64("x"), 2);
  EXPECT_EQ(count(b), 1);

  // The kept statements move with their connection.
  Connection moved = std::move(a);
  ASSERT_TRUE(moved.execute_cached(kInsert, {4, "d"}));
  EXPECT_EQ(count(b), 2);
  EXPECT_FALSE(moved.execute_cached("INSERT INTO missing VALUES (1)"));
}

// Kept reads see every change made since their last run (rows and a new shape), clear their
// bindings, and leave no read lock behind, even when only the first of several rows was read.
TEST(SqliteTest, KeptReadsSeeChangesAndHoldNoLock) {
  const ScratchDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string file = dir.path + "/kept-reads.sqlite";
  auto opened = Connection::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(opened) << opened.error().message();
  Connection& a = *opened;
  auto other = Connection::open(file, SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(other) << other.error().message();
  Connection& b = *other;
  ASSERT_TRUE(a.exec_script("CREATE TABLE t(x INTEGER PRIMARY KEY, y); INSERT INTO t VALUES (1, 'a'), (2, 'b')"));

  constexpr std::string_view kFirst = "SELECT * FROM t WHERE ?1 IS NULL OR y = ?1 ORDER BY x";
  auto first = a.query_one_cached(kFirst, {"b"});
  ASSERT_TRUE(first && *first) << (first ? "" : first.error().message());
  EXPECT_EQ(*(*first)->i64("x"), 2);
  // Only the first of two rows was read; a writer on another connection commits at once.
  auto all = a.query_one_cached(kFirst);
  ASSERT_TRUE(all && *all);
  EXPECT_EQ(*(*all)->i64("x"), 1);
  EXPECT_FALSE(a.in_transaction());
  ASSERT_TRUE(b.exec_script("BEGIN IMMEDIATE; UPDATE t SET y = 'c' WHERE x = 2; COMMIT"));
  auto changed = a.query_one_cached(kFirst, {"b"});
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);

  // A new shape of the table is read with its new columns.
  ASSERT_TRUE(
      b.exec_script("DROP TABLE t; CREATE TABLE t(x INTEGER PRIMARY KEY, y, z); INSERT INTO t VALUES (7, 'c', 'z')"));
  auto rows = a.query_cached(kFirst, {"c"});
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].column_count(), 3u);
  EXPECT_EQ(*(*rows)[0].text("z"), "z");
  ASSERT_TRUE(b.exec_script("BEGIN IMMEDIATE; DELETE FROM t; COMMIT"));
  EXPECT_TRUE(a.query_cached(kFirst)->empty());

  auto missing = a.query_cached("SELECT * FROM missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "no such table: missing");
}

TEST(SqliteTest, RevisionsOfReturningStatements) {
  Connection db = memory();
  ASSERT_TRUE(db.exec_script("CREATE TABLE t(id TEXT PRIMARY KEY, revision INTEGER NOT NULL);"
                             "INSERT INTO t VALUES ('a', 1)"));
  constexpr std::string_view kBump = "UPDATE t SET revision = revision + 1 WHERE id = ?1 RETURNING revision";
  auto bumped = required_revision(db.query_one(kBump, {"a"}));
  ASSERT_TRUE(bumped);
  EXPECT_EQ(*bumped, 2);
  auto none = required_revision(db.query_one(kBump, {"b"}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), "DATABASE_ERROR");
  EXPECT_EQ(none.error().text(), "no rows returned by a query that expected to return at least one row");
  EXPECT_EQ(none.error().text(), row_not_found().text());

  auto optional = optional_revision(db.query_one(kBump, {"a"}));
  ASSERT_TRUE(optional);
  EXPECT_EQ(*optional, 3);
  auto absent = optional_revision(db.query_one(kBump, {"b"}));
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, std::nullopt);

  // Statement failures pass through both.
  EXPECT_EQ(required_revision(db.query_one("SELEC 1")).error().text(), "near \"SELEC\": syntax error");
  EXPECT_EQ(optional_revision(db.query_one("SELEC 1")).error().text(), "near \"SELEC\": syntax error");
}

TEST(SqliteTest, RowsBuiltByHand) {
  Row r;
  r.push("id", Param("a"));
  r.push("n", Param(3));
  EXPECT_EQ(*r.text("id"), "a");
  EXPECT_EQ(*r.i64("n"), 3);
  EXPECT_EQ(r.column_name(1), "n");
}

}  // namespace
}  // namespace ostrel::core::sqlite
