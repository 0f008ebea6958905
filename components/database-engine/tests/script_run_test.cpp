// Script runs on SQLite files and on the loopback PostgreSQL and MariaDB servers: statement
// selection, the run id and registry, confirmation and read-only refusals before anything
// runs, stop on error, stop requests while a statement runs, time limits and caller
// cancellation that stop the statement on the server, and MySQL USE tracking.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "server_support.hpp"
#include "test_support.hpp"

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "ostrel/db/queries.hpp"
#include "ostrel/db/script_connection.hpp"
#include "ostrel/db/script_run.hpp"
#include "ostrel/db/sql.hpp"

namespace ostrel::db {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Stores connections in the fixture's database, sends whole scripts through them and compares the
// status, error, catalog and rows reported for the statements. Tests first add a connection, then
// build an input with script(), adjust its fields and pass it to run(), which blocks until the
// script ends. first_cell() goes round the script runner with a single confirmed query, so it can
// prepare tables and look at what a run left behind. Stopping goes by workspace and run id alone,
// without a service, so a run started through one service() can be stopped from another thread
// while it is still registered.
class ScriptRun : public testing::StoredConnectionsTest<ScriptRun> {
 protected:
  // A stored connection `id`: a server's (password in the in-memory keychain) or a SQLite
  // file's.
  void add(const std::string& id, const std::string& driver, const testing::ServerEnv* server, bool read_only,
           const std::string& config_json = "{}") {
    testing::add_stored_connection(*db_, store_, id, driver, server, read_only, config_json);
  }

  // Ids added in one test share a single user.db, so "lite" and "lite-ro" are two connections to
  // the same tables, one of them read-only. sqlite3_open creates the file when it is missing and
  // leaves the content of an existing one alone. The ASSERT ends only this helper, not the test
  // that called it.
  void add_sqlite_file(const std::string& id, bool read_only = false) {
    const std::string file = (dir_ / "user.db").string();
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &handle), SQLITE_OK);
    sqlite3_close(handle);
    add(id, "sqlite", nullptr, read_only, "{\"sqlitePath\":\"" + file + "\"}");
  }

  // Made anew on each call, over the same database and secret store, so connections added earlier
  // are visible to each service.
  DatabaseService service() const { return DatabaseService(*db_).with_secret_store(store_); }

  // Without `confirm` the flag stays unset rather than being set to false. The default run id can
  // serve several runs in one test because they follow one another; two runs at the same time need
  // different ids.
  static DatabaseScriptInput script(const std::string& connection, const std::string& sql, bool confirm = false,
                                    const std::string& run_id = "run-1") {
    DatabaseScriptInput in;
    in.query.workspace_id = "ws";
    in.query.connection_id = connection;
    in.query.sql = sql;
    if (confirm) in.query.confirm_mutation = true;
    in.run_id = run_id;
    return in;
  }

  // The default token is one that nobody cancels, so such a run ends by itself, by its time limit
  // or through stop_script.
  core::Result<DatabaseScriptResult> run(const DatabaseScriptInput& in, const core::CancelToken& cancel = {}) {
    return scripts::execute_script(service(), in, cancel);
  }

  // The first cell of a single query's first row.
  std::string first_cell(const std::string& connection, const std::string& sql) {
    DatabaseQueryInput in;
    in.workspace_id = "ws";
    in.connection_id = connection;
    in.sql = sql;
    // Confirmed in every case, so that the same helper can create, fill and drop tables as well as
    // read them.
    in.confirm_mutation = true;
    auto r = queries::execute_query(service(), in);
    // A failure comes back as its message, so a comparison with the expected cell fails and shows
    // the reason.
    if (!r) return r.error().message();
    // Statements such as CREATE or DROP give no rows, so the tests compare with this text to see
    // that their setup succeeded.
    if (r->rows.empty()) return "<no rows>";
    return r->rows.at(0).at(0).value_or("null");
  }

  // Waits until PostgreSQL shows a statement starting with `sql` running in another session.
  bool wait_until_active(const std::string& connection, const std::string& sql) {
    // The state test matters because pg_stat_activity also shows the last query of idle sessions.
    // The probe does not count itself, since its own text starts with "SELECT count(*)" and not
    // with `sql`. `sql` goes into a quoted literal, so it must hold no single quote.
    const std::string probe =
        "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE '" + sql + "%'";
    // 200 rounds of 25 ms give about 5 s, plus the time of the probes. The match is on exactly one
    // session: with two sessions running the same text the count is "2" and the wait goes on.
    for (int i = 0; i < 200; ++i) {
      if (first_cell(connection, probe) == "1") return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  // Sessions still running `sql` on the server, after the server had up to 5 s to end them.
  std::string active_after_grace(const std::string& connection, const std::string& sql) {
    const std::string probe =
        "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE '" + sql + "%'";
    std::string count = first_cell(connection, probe);
    // An error text from first_cell is not "0" either, so it is retried like a running session and
    // returned if it persists.
    for (int i = 0; i < 200 && count != "0"; ++i) {
      std::this_thread::sleep_for(25ms);
      count = first_cell(connection, probe);
    }
    // The last count is returned instead of a bool, so a failed comparison shows how many sessions
    // were left or why the probe failed.
    return count;
  }

  static std::vector<std::string> statuses(const DatabaseScriptResult& result) {
    std::vector<std::string> out;
    for (const auto& s : result.statements) out.push_back(s.status);
    return out;
  }
};

// ---------------------------------------------------------------- selection and refusals

TEST(ScriptSelection, CursorPicksOneStatement) {
  struct Case {
    std::optional<std::uint64_t> cursor;
    std::vector<std::uint64_t> indices;
  };
  // The statements cover the offsets 0 to 9 and 10 to 18, with the end not included. Cursor 9 is
  // therefore no longer in the first statement and picks the second, as does 10, and 1000, past
  // the end of the text, picks the last one. Without a cursor both are selected.
  for (const Case& c :
       {Case{std::nullopt, {1, 2}}, Case{0, {1}}, Case{3, {1}}, Case{9, {2}}, Case{10, {2}}, Case{1000, {2}}}) {
    auto picked = scripts::select_statements("SELECT 1; SELECT 2", DatabaseDialect::Postgres, c.cursor);
    ASSERT_TRUE(picked);
    std::vector<std::uint64_t> indices;
    for (const auto& s : *picked) indices.push_back(s.index);
    EXPECT_EQ(indices, c.indices) << (c.cursor ? std::to_string(*c.cursor) : "none");
  }
  auto picked = scripts::select_statements("SELECT 1; SELECT 2", DatabaseDialect::Postgres, 3);
  EXPECT_EQ(picked->front().start, 0u);
  EXPECT_EQ(picked->front().end, 9u);
  // A comment and a lone semicolon make no statement, and a cursor placed in such a text does not
  // change the refusal.
  for (const auto cursor : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(4)}) {
    auto empty = scripts::select_statements("-- nothing\n/* here */ ;", DatabaseDialect::Sqlite, cursor);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "validation error: SQL cannot be empty");
  }
}

// The table is created through the writable connection first, so the refusals concern the input
// and not a missing table. Every refused run must also leave its id unregistered, or a later run
// with that id would be turned away as already active.
TEST_F(ScriptRun, RefusalsBeforeAnythingRuns) {
  add_sqlite_file("lite");
  add_sqlite_file("lite-ro", true);
  ASSERT_TRUE(run(script("lite", "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)", true)));

  struct Case {
    const char* name;
    DatabaseScriptInput input;
    std::string error;
  };
  // Takes the input by value and hands back the changed copy, so a case can set a field that
  // script() has no parameter for.
  auto with = [](DatabaseScriptInput in, auto change) {
    change(in);
    return in;
  };
  // Each case differs from a valid script in one respect. The 129-byte id is one over the limit,
  // and the read-only case is confirmed to show that confirmation does not lift the read-only
  // rule.
  const std::vector<Case> cases = {
      {"blank workspace", with(script("lite", "SELECT 1"), [](auto& in) { in.query.workspace_id = " "; }),
       "validation error: workspace id cannot be empty"},
      {"blank connection", script(" ", "SELECT 1"), "validation error: database connection id cannot be empty"},
      {"blank run id", script("lite", "SELECT 1", false, "   "), "validation error: invalid SQL run id"},
      {"run id of 129 bytes", script("lite", "SELECT 1", false, std::string(129, 'r')),
       "validation error: invalid SQL run id"},
      {"unknown connection", script("nope", "SELECT 1"), "not found: database connection"},
      {"comments only", script("lite", "-- nothing"), "validation error: SQL cannot be empty"},
      {"explain of two", with(script("lite", "SELECT 1; SELECT 2"), [](auto& in) { in.explain = true; }),
       "validation error: EXPLAIN requires one statement"},
      {"read-only, confirmed", script("lite-ro", "SELECT 1; DELETE FROM t", true),
       "read-only: statement 2 is not allowed on this read-only connection"},
      {"control character in the catalog",
       with(script("lite", "SELECT 1"), [](auto& in) { in.query.catalog = "a\tb"; }),
       "validation error: database or schema name contains invalid characters"},
  };
  for (const auto& c : cases) {
    auto r = run(c.input);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    // Nothing stays registered, whatever the refusal.
    EXPECT_EQ(scripts::stop_script("ws", c.input.run_id), false) << c.name;
  }
  // The other side of the length limit: 128 bytes are still accepted.
  EXPECT_TRUE(run(script("lite", "SELECT 1", false, std::string(128, 'r'))));
  EXPECT_EQ(first_cell("lite", "SELECT count(*) FROM t"), "0");

  // The script is confirmed as a whole: the details name the statements that need it.
  const std::string four = "SELECT 1; INSERT INTO t(v) VALUES ('a'); SELECT 2; DELETE FROM t";
  auto held = run(script("lite", four));
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().code(), "CONFIRMATION_REQUIRED");
  EXPECT_EQ(held.error().text(),
            "This script may modify data, schema or session state. Confirm the entire script before execution.");
  // The indices name only the statements that need confirmation, 2 and 4, while the ranges cover
  // all four selected ones. The INSERT starts at 10, after the blank, and its 30 characters end at
  // 40. The comparison is of the JSON text, so the order of the keys counts too.
  EXPECT_EQ(core::json::to_string(*held.error().details()),
            R"({"confirmed":false,"statementCount":4,"statementIndices":[2,4],)"
            R"("statementRanges":[{"end":9,"start":0},{"end":40,"start":10},{"end":50,"start":41},)"
            R"({"end":64,"start":51}]})");
  auto at_cursor = script("lite", four);
  // Offset 55 lies in the DELETE, which covers 51 to 64. The count drops to 1, but the statement
  // keeps its index 4 and its offsets in the whole script.
  at_cursor.cursor_offset = 55;
  auto one = run(at_cursor);
  ASSERT_FALSE(one);
  EXPECT_EQ(
      core::json::to_string(*one.error().details()),
      R"({"confirmed":false,"statementCount":1,"statementIndices":[4],"statementRanges":[{"end":64,"start":51}]})");
  EXPECT_EQ(first_cell("lite", "SELECT count(*) FROM t"), "0") << "nothing ran";

  // A blank workspace is an error, unlike an unknown run id, which gives a plain false.
  EXPECT_EQ(scripts::stop_script("  ", "run-1").error().message(), "validation error: workspace id cannot be empty");
}

// ---------------------------------------------------------------- SQLite runs

TEST_F(ScriptRun, SqliteRunStopsAtTheFirstFailure) {
  add_sqlite_file("lite");
  auto in = script("lite",
                   "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);\n"
                   "INSERT INTO t(v) VALUES ('a'), ('b'), ('c');\n"
                   "SELECT v FROM t ORDER BY id;\n"
                   "INSERT INTO missing VALUES (1);\n"
                   "INSERT INTO t(v) VALUES ('never');",
                   true);
  // Raised to 1, so the SELECT over three rows returns only "a"; the INSERT still reports all
  // three affected rows.
  in.query.limit = 0;
  auto r = run(in);
  // A failing statement does not make the run itself an error: the failure is found in that
  // statement's entry, and the result still lists all five.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(statuses(*r), (std::vector<std::string>{"success", "success", "success", "failed", "skipped"}));
  // `stopped` stands for a stop request, not for a run that ended early because of a failure.
  EXPECT_FALSE(r->stopped);
  EXPECT_TRUE(r->warnings.empty());
  const auto& insert = r->statements[1];
  EXPECT_EQ(insert.result->affected_rows, 3u);
  EXPECT_EQ(insert.result->safety.classification, "mutation");
  EXPECT_TRUE(insert.result->safety.confirmed);
  EXPECT_EQ(r->statements[2].result->rows, (std::vector<core::models::DatabaseRow>{{"a"}})) << "limit 0 gives 1 row";
  const auto& failed = r->statements[3];
  EXPECT_FALSE(failed.result);
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(core::json::to_string(*failed.error),
            R"({"code":"DATABASE_ERROR","message":"database error: error returned from database: no such table: )"
            R"(missing"})");
  EXPECT_EQ(failed.sql, "INSERT INTO missing VALUES (1);");
  for (const auto& s : r->statements) EXPECT_FALSE(s.catalog) << "SQLite has no catalog";
  EXPECT_FALSE(r->statements[4].result);
  // The three rows of statement 2 survive the failure of statement 4, so the run is not one
  // transaction. A count of 4 would mean that the last INSERT had run although it is reported as
  // skipped.
  EXPECT_EQ(first_cell("lite", "SELECT count(*) FROM t"), "3") << "statements before the failure keep their effects";

  // A statement past its time limit is interrupted; the rest is skipped.
  auto endless = script("lite", "SELECT 1; WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                                "SELECT count(*) FROM c; SELECT 3");
  // The recursion has no end and count(*) gives no row before it finishes, so a row limit could
  // not cut it short; only the interruption can.
  endless.query.timeout_ms = 1;
  auto interrupted = run(endless);
  ASSERT_TRUE(interrupted) << interrupted.error().message();
  EXPECT_EQ(statuses(*interrupted), (std::vector<std::string>{"success", "failed", "skipped"}));

  // EXPLAIN of the statement under the cursor.
  auto explain = script("lite", "SELECT 1; SELECT v FROM t WHERE id = 2");
  explain.explain = true;
  // The second statement starts at offset 10, so 12 selects it alone. This is what makes EXPLAIN
  // acceptable here, as it is refused for two statements.
  explain.cursor_offset = 12;
  auto plan = run(explain);
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_EQ(plan->statements.size(), 1u);
  EXPECT_EQ(plan->statements[0].sql, "EXPLAIN SELECT v FROM t WHERE id = 2");
  // The added EXPLAIN changes the reported SQL but not the index, which still counts from the
  // start of the script.
  EXPECT_EQ(plan->statements[0].index, 2u);
  EXPECT_EQ(plan->statements[0].status, "success");
  EXPECT_FALSE(plan->statements[0].result->rows.empty());
}

// ---------------------------------------------------------------- PostgreSQL

TEST_F(ScriptRun, PostgresStopWhileAStatementRunsSkipsTheRest) {
  OSTREL_REQUIRE_SERVER(pg, "PG");
  add("pg", "postgres", &pg, false);
  // The alias keeps other tests' sleeps on the shared server out of the probe.
  const std::string sleep = "SELECT pg_sleep(3) AS script_run_stop_probe";
  // run() blocks, so it needs a thread of its own while this one probes and stops it. The lambda
  // holds references; if an ASSERT returns early, the future is destroyed before the variables
  // declared above it, and its destructor waits for the run to finish.
  auto running = std::async(std::launch::async, [&] {
    return run(script("pg", "SELECT 1; " + sleep + "; SELECT 3; SELECT 4", false, "stop-me"));
  });
  // Without this wait the stop could arrive before the run is registered, or before statement 2
  // has begun. The 3 s of sleep must outlast the probe, the refused second run and the stop
  // request.
  ASSERT_TRUE(wait_until_active("pg", sleep));
  // The same key cannot start twice while the first run is registered.
  auto twice = run(script("pg", "SELECT 1", false, "stop-me"));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "validation error: SQL run is already active");
  EXPECT_EQ(scripts::stop_script("ws", "stop-me"), true);
  EXPECT_EQ(scripts::stop_script("ws", "stop-me "), false) << "the key is compared exactly";
  auto r = running.get();
  ASSERT_TRUE(r) << r.error().message();
  // The stop request lets the running statement finish: the sleep counts as a success, and only
  // statements 3 and 4 are skipped.
  EXPECT_EQ(statuses(*r), (std::vector<std::string>{"success", "success", "skipped", "skipped"}));
  EXPECT_TRUE(r->stopped);
  EXPECT_EQ(r->statements[1].catalog, pg.database);
  // A statement that never ran has no catalog.
  EXPECT_FALSE(r->statements[2].catalog);
  // Ended: the key is free again.
  EXPECT_EQ(scripts::stop_script("ws", "stop-me"), false);
  EXPECT_TRUE(run(script("pg", "SELECT 1", false, "stop-me")));
}

TEST_F(ScriptRun, PostgresTimeLimitAndCancelStopTheStatementOnTheServer) {
  OSTREL_REQUIRE_SERVER(pg, "PG");
  add("pg", "postgres", &pg, false);

  auto in = script("pg", "SELECT 1; SELECT 2; SELECT pg_sleep(30.2); SELECT 4");
  in.query.timeout_ms = 10;  // raised to 1000
  auto started = Clock::now();
  auto timed = run(in);
  ASSERT_TRUE(timed) << timed.error().message();
  // Far below the 30.2 s of the sleep, so the run cannot have waited for the statement to end by
  // itself.
  EXPECT_LT(Clock::now() - started, 10s);
  EXPECT_EQ(statuses(*timed), (std::vector<std::string>{"success", "success", "failed", "skipped"}));
  // Running out of time is a failure of the statement, not a stop request.
  EXPECT_FALSE(timed->stopped);
  EXPECT_EQ(
      core::json::to_string(*timed->statements[2].error),
      R"({"code":"QUERY_TIMEOUT","message":"timeout: statement 3 exceeded 1000 ms; completion may be uncertain"})");
  // The run's return does not prove that the server has ended the statement, so the server is
  // asked. The next part also depends on it: it waits for exactly one session with this same text,
  // and a leftover would be mistaken for the new run or push the count to 2.
  EXPECT_EQ(active_after_grace("pg", "SELECT pg_sleep(30.2)"), "0");

  // The caller gives up while statement 2 sleeps.
  core::CancelToken cancel;
  auto running = std::async(std::launch::async, [&] {
    return run(script("pg", "SELECT 1; SELECT pg_sleep(30.2); SELECT 3", false, "cancelled"), cancel);
  });
  ASSERT_TRUE(wait_until_active("pg", "SELECT pg_sleep(30.2)"));
  // Restarted here so that only the time from the cancellation to the end of the run is measured.
  started = Clock::now();
  cancel.cancel();
  auto r = running.get();
  // Cancelling still gives a result, so the caller can see that statement 1 succeeded and
  // statement 2 was cut off.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_LT(Clock::now() - started, 10s);
  EXPECT_EQ(statuses(*r), (std::vector<std::string>{"success", "failed", "skipped"}));
  EXPECT_EQ(active_after_grace("pg", "SELECT pg_sleep(30.2)"), "0");
}

// ---------------------------------------------------------------- MySQL / MariaDB

// Statements that classify as reads but switch the session's read-only default off or
// call a function that writes: on a read-only connection nothing they do stays.
TEST_F(ScriptRun, PostgresReadOnlyConnectionKeepsNothingAStatementDoes) {
  OSTREL_REQUIRE_SERVER(pg, "PG");
  add("pg", "postgres", &pg, false);
  add("pg-ro", "postgres", &pg, true);
  ASSERT_EQ(first_cell("pg", "DROP TABLE IF EXISTS ro_rows CASCADE"), "<no rows>");
  ASSERT_EQ(first_cell("pg", "CREATE TABLE ro_rows (v int)"), "<no rows>");
  ASSERT_EQ(first_cell("pg", "INSERT INTO ro_rows VALUES (1), (2)"), "<no rows>");
  ASSERT_EQ(first_cell("pg", "CREATE OR REPLACE FUNCTION ro_purge() RETURNS int LANGUAGE plpgsql AS "
                             "$$ BEGIN DELETE FROM ro_rows; RETURN 1; END $$"),
            "<no rows>");
  // This catalog has one row per large object. The count is compared before and after, so nothing
  // else may create or remove large objects in this database meanwhile.
  const std::string large_objects = "SELECT count(*) FROM pg_largeobject_metadata";
  const std::string objects_before = first_cell("pg", large_objects);
  // The last argument, false, makes the setting last for the session instead of the current
  // transaction, unless that transaction is rolled back.
  const std::string off = "SELECT set_config('default_transaction_read_only', 'off', false);";

  auto r = run(script("pg-ro", off + " SELECT current_setting('default_transaction_read_only'); SELECT ro_purge(); " +
                                   "SELECT lo_from_bytea(0, '\\x41'::bytea)"));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->statements.size(), 4u);
  EXPECT_EQ(r->statements[0].status, "success");
  ASSERT_TRUE(r->statements[1].result);
  EXPECT_EQ(r->statements[1].result->rows.at(0).at(0), "on") << "the setting went with its transaction";
  // The DELETE inside the function is refused, as the connection is still read-only. The failure
  // also keeps statement 4 from running, so the large object gets a script of its own below.
  EXPECT_EQ(r->statements[2].status, "failed");
  // The server lets a large object be made even in a read-only transaction: the rollback
  // takes it back.
  r = run(script("pg-ro", off + " SELECT lo_from_bytea(0, '\\x41'::bytea)"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(statuses(*r), (std::vector<std::string>{"success", "success"}));

  // Read through the writable connection; the aggregate is ordered so that the text does not
  // depend on the order of the rows.
  EXPECT_EQ(first_cell("pg", "SELECT string_agg(v::text, ',' ORDER BY v) FROM ro_rows"), "1,2");
  EXPECT_EQ(first_cell("pg", large_objects), objects_before);
  ASSERT_EQ(first_cell("pg", "DROP TABLE ro_rows CASCADE"), "<no rows>");
  ASSERT_EQ(first_cell("pg", "DROP FUNCTION ro_purge()"), "<no rows>");
}

TEST_F(ScriptRun, MysqlUseMovesTheCatalogAndExtraResultsWarn) {
  OSTREL_REQUIRE_SERVER(my, "MYSQL");
  add("my", "mysql", &my, false);
  ASSERT_EQ(first_cell("my", "DROP PROCEDURE IF EXISTS script_two_sets"), "<no rows>");
  {
    // One statement for the server; the splitter would cut the body apart.
    auto pinned = script_connection::open(service(), *service().get_connection("ws", "my"), DatabaseQueryInput{},
                                          core::CancelToken::with_timeout(20s));
    ASSERT_TRUE(pinned) << pinned.error().message();
    const std::string create = "CREATE PROCEDURE script_two_sets() BEGIN SELECT 1 AS a; SELECT 2 AS b; END";
    ASSERT_TRUE(pinned->execute(create, sql::classify_query_for_dialect(create, DatabaseDialect::Mysql), 10, {}));
  }

  // The procedure is named with its database because the USE before it has moved the session to
  // information_schema.
  auto r = run(script("my",
                      "USE information_schema; SELECT DATABASE(); CALL " + my.database + ".script_two_sets(); USE `" +
                          my.database + "`; SELECT DATABASE()",
                      true));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(statuses(*r), (std::vector<std::string>{"success", "success", "success", "success", "success"}));
  std::vector<std::optional<std::string>> catalogs;
  for (const auto& s : r->statements) catalogs.push_back(s.catalog);
  // The catalog reported is the one a statement started in, so each USE shows the old one: the
  // first still has the configured database, and the fourth has information_schema although it
  // switches back. Only the statement after a USE shows the change.
  EXPECT_EQ(catalogs, (std::vector<std::optional<std::string>>{my.database, "information_schema", "information_schema",
                                                               "information_schema", my.database}));
  EXPECT_EQ(r->statements[1].result->rows.at(0).at(0), "information_schema");
  // The procedure returns two result sets. Only the first, with the value 1, is kept, and the
  // second shows up as the single warning below.
  EXPECT_EQ(r->statements[2].result->rows, (std::vector<core::models::DatabaseRow>{{"1"}}));
  EXPECT_EQ(r->warnings, (std::vector<std::string>{"database.batch.additionalResults"}));

  // A requested catalog is where the run starts.
  auto in = script("my", "SELECT DATABASE()");
  // The blanks around the name are trimmed: both the reported catalog and the server's own answer
  // are the bare name.
  in.query.catalog = " information_schema ";
  auto started = run(in);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->statements[0].catalog, "information_schema");
  EXPECT_EQ(started->statements[0].result->rows.at(0).at(0), "information_schema");
  ASSERT_EQ(first_cell("my", "DROP PROCEDURE script_two_sets"), "<no rows>");

  auto slow = script("my", "SELECT 1; SELECT SLEEP(30); SELECT 3");
  slow.query.timeout_ms = 1000;
  const auto begun = Clock::now();
  auto timed = run(slow);
  ASSERT_TRUE(timed) << timed.error().message();
  // The sleep alone would take 30 s, so a run ending within 10 s was cut off by its 1000 ms limit.
  EXPECT_LT(Clock::now() - begun, 10s);
  EXPECT_EQ(statuses(*timed), (std::vector<std::string>{"success", "failed", "skipped"}));
  EXPECT_EQ(timed->statements[1].error->find("code")->as_string(), "QUERY_TIMEOUT");
}

}  // namespace
}  // namespace ostrel::db
