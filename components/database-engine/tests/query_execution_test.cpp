// Single queries and pinned script connections on SQLite files and on the loopback
// PostgreSQL and MariaDB servers: results, limits, confirmation and read-only rules, time
// limits that stop the statement, session state, and texts that try to smuggle a second
// statement past the splitter (a marker table must stay empty).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "server_support.hpp"
#include "test_support.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "ostrel/db/queries.hpp"
#include "ostrel/db/script_connection.hpp"
#include "ostrel/db/script_parser.hpp"
#include "ostrel/db/sql.hpp"
#include "ostrel/secrets/keychain.hpp"

namespace ostrel::db {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An empty SQLite database file (the engine never creates one).
bool create_file(const std::string& path) {
  // sqlite3_open can hand back a handle even when it fails, so the close runs before the result
  // code is judged. Closing a null handle does nothing.
  sqlite3* handle = nullptr;
  const int rc = sqlite3_open(path.c_str(), &handle);
  sqlite3_close(handle);
  return rc == SQLITE_OK;
}

// Two ways to run SQL: query() sends a whole request through the rules, while pin() returns one
// open session whose state (a SET, a USE, a user variable) lasts from one execute() to the next.
// Tests about session state need the second.
class QueryExecution : public testing::StoredConnectionsTest<QueryExecution> {
 protected:
  // A stored connection `id` with its password in the in-memory keychain.
  void add(const std::string& id, const std::string& driver, const testing::ServerEnv* server, bool read_only,
           const std::string& config_json = "{}") {
    // SQLite connections pass a null `server` and name their file in `config_json`; the server
    // connections pass their environment and keep the empty JSON object.
    testing::add_stored_connection(*db_, store_, id, driver, server, read_only, config_json);
  }

  // Built anew on each call from the fixture's current `store_`, so a test that replaces `store_`
  // must do it before calling this. An empty `ca` leaves the CA file unset.
  DatabaseService service(const std::string& ca = {}) const {
    auto svc = DatabaseService(*db_).with_secret_store(store_);
    if (!ca.empty()) return std::move(svc).with_ca_file(ca);
    return svc;
  }

  // Without `confirm` the flag stays unset rather than false, as in a request that does not
  // mention it.
  static DatabaseQueryInput input(const std::string& connection, const std::string& sql, bool confirm = false) {
    DatabaseQueryInput in;
    in.workspace_id = "ws";
    in.connection_id = connection;
    in.sql = sql;
    if (confirm) in.confirm_mutation = true;
    return in;
  }

  // One connection of the stored connection `id` pinned for a script (opening waits 20 s at the most).
  core::Result<ScriptConnection> pin(const std::string& id, const std::string& ca = {}) const {
    // The request's SQL is empty because it only serves to open the session; the statements come
    // later through execute(). A failed lookup of the connection is returned as this function's
    // own error.
    auto svc = service(ca);
    OSTREL_TRY_ASSIGN(auto connection, svc.get_connection("ws", id));
    return script_connection::open(svc, connection, input(id, ""), core::CancelToken::with_timeout(20s));
  }

  core::Result<core::models::DatabaseQueryResult> query(const std::string& connection, const std::string& sql,
                                                        bool confirm = false, const std::string& ca = {}) {
    // This path applies the single-statement, confirmation and read-only rules itself. A pinned
    // execute() is instead handed its classification by the caller, which lets tests pass it text
    // or safety that this path would turn away.
    return queries::execute_query(service(ca), input(connection, sql, confirm));
  }

  // Every piece of the script, split with the dialect, runs on one pinned connection as
  // exactly one statement.
  void run_pieces(const std::string& id, DatabaseDialect dialect, std::string_view script, const std::string& ca) {
    // A fatal assertion here leaves only this helper: the calling loop still goes on to its next
    // script.
    auto pieces = script_parser::split_script(script, dialect);
    ASSERT_TRUE(pieces) << script << ": " << pieces.error().message();
    auto pinned = pin(id, ca);
    ASSERT_TRUE(pinned) << pinned.error().message();
    // The pieces share one session because later ones may depend on earlier ones, as in "SELECT @a
    // := 1; SELECT @a INTO @b; SELECT @b". A failing piece is reported without stopping the rest.
    for (const auto& piece : *pieces) {
      auto done = pinned->execute(piece.sql, sql::classify_query_for_dialect(piece.sql, dialect), 10,
                                  core::CancelToken::with_timeout(20s));
      EXPECT_TRUE(done) << piece.sql << ": " << done.error().message();
    }
  }

  // An error comes back as its message instead of a count, so a comparison with "0" fails and
  // shows the cause.
  std::string marker_count(const std::string& id, const std::string& ca = {}) {
    auto r = query(id, "SELECT count(*) FROM smuggle_marker", false, ca);
    if (!r) return r.error().message();
    return r->rows.at(0).at(0).value_or("null");
  }

  // On a fresh smuggle_marker table of the server, every script's pieces run one by one and
  // the table stays empty.
  void expect_pieces_smuggle_nothing(const std::string& id, DatabaseDialect dialect, const std::string& ca,
                                     std::initializer_list<std::string_view> scripts) {
    // The drop clears a table left by a run that stopped early. The table stays in place at the
    // end, since expect_other_session_reading_refused() counts its rows and then drops it; that
    // helper therefore has to run second.
    ASSERT_TRUE(query(id, "DROP TABLE IF EXISTS smuggle_marker", true, ca));
    ASSERT_TRUE(query(id, "CREATE TABLE smuggle_marker (x int)", true, ca));
    for (const std::string_view script : scripts) {
      SCOPED_TRACE(script);
      run_pieces(id, dialect, script, ca);
    }
    // Counted through query(), outside the pinned sessions that ran the pieces.
    EXPECT_EQ(marker_count(id, ca), "0");
  }

  // `sneaky` is one statement as the preflight reads it. Once `setting` makes the session read
  // it otherwise, it is refused before anything is sent: the marker table stays empty (and is
  // dropped). With `plain_cell`, it first runs as the harmless read it is, giving that cell.
  void expect_other_session_reading_refused(const std::string& id, DatabaseDialect dialect, const std::string& ca,
                                            const std::string& sneaky, const std::string& setting,
                                            std::optional<std::string> plain_cell = std::nullopt) {
    // The text has to be one piece for the splitter; otherwise the later refusal would prove
    // nothing about a difference between preflight and session.
    auto split = script_parser::split_script(sneaky, dialect);
    ASSERT_TRUE(split);
    ASSERT_EQ(split->size(), 1u);
    auto pinned = pin(id, ca);
    ASSERT_TRUE(pinned);
    // Judged once and handed to both runs below, so that the session's setting is the only thing
    // that differs between them.
    const auto safety = sql::classify_query_for_dialect(sneaky, dialect);
    // Take the PostgreSQL text SELECT '\''; INSERT INTO smuggle_marker VALUES (1); --' as an
    // example. With standard strings the backslash is plain and '' is a quote, so the string runs
    // to the last quote and the cell holds the INSERT as text. With backslash escapes, \' is the
    // quote and the next ' ends the string, which leaves the INSERT as a statement of its own.
    if (plain_cell) {
      EXPECT_EQ(safety.classification, "read");
      auto plain = pinned->execute(sneaky, safety, 10, {});
      ASSERT_TRUE(plain) << plain.error().message();
      EXPECT_EQ(plain->result.rows.at(0).at(0), *plain_cell);
    }
    // The setting changes this pinned session only, so it must go through `pinned`; through
    // query() it would not reach the session that runs the text next.
    ASSERT_TRUE(pinned->execute(setting, sql::classify_query_for_dialect("SET x", dialect), 10, {}));
    auto refused = pinned->execute(sneaky, safety, 10, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "UNSUPPORTED_OPERATION");
    // The exact message matters: a syntax error or a refusal from the server would also fail the
    // call, but only after the text had been sent.
    EXPECT_EQ(refused.error().message(), "unsupported operation: runtime SQL dialect differs from preflight");
    EXPECT_EQ(marker_count(id, ca), "0");
    ASSERT_TRUE(query(id, "DROP TABLE smuggle_marker", true, ca));
  }
};

// ---------------------------------------------------------------- SQLite

TEST_F(QueryExecution, SqliteQueriesWithTheirRules) {
  const std::string file = (dir_ / "user.db").string();
  add("lite", "sqlite", nullptr, false, "{\"sqlitePath\":\"" + file + "\"}");
  ASSERT_TRUE(create_file(file));

  // The closing semicolon does not make a second statement.
  auto create = query("lite", "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT);", true);
  ASSERT_TRUE(create) << create.error().message();
  EXPECT_EQ(create->safety.classification, "schema-change");
  EXPECT_TRUE(create->safety.confirmed);

  auto unconfirmed = query("lite", "DELETE FROM t");
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(unconfirmed.error().code(), "CONFIRMATION_REQUIRED");
  EXPECT_EQ(unconfirmed.error().text(), "This SQL statement may change data. Confirm to execute it.");
  ASSERT_NE(unconfirmed.error().details(), nullptr);
  // Compared as one string, so the names, order and values of the details are all fixed for
  // callers that read them.
  EXPECT_EQ(core::json::to_string(*unconfirmed.error().details()),
            R"({"classification":"mutation","confirmed":false,"requiresConfirmation":true})");

  // The ids become 1, 2 and 3, because the table is new and the refused DELETE changed nothing.
  auto insert = query("lite", "INSERT INTO t(name) VALUES ('a'), ('b'), (NULL)", true);
  ASSERT_TRUE(insert) << insert.error().message();
  EXPECT_EQ(insert->affected_rows, 3u);

  auto in = input("lite", "SELECT id, name FROM t ORDER BY id -- trailing");
  // Three rows exist and the limit keeps the first two, which also leaves out the row with the
  // NULL name. The comment at the end of the text has no newline after it and is still accepted.
  in.limit = 2;
  auto read = queries::execute_query(service(), in);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->columns.size(), 2u);
  EXPECT_EQ(read->columns[0].name, "id");
  EXPECT_EQ(read->rows, (std::vector<core::models::DatabaseRow>{{"1", "a"}, {"2", "b"}}));
  EXPECT_EQ(read->affected_rows, 0u);
  EXPECT_EQ(read->safety, sql::read_safety());

  // On SQLite a result without rows has no columns either, so a caller cannot learn the column
  // names from an empty result.
  auto empty = query("lite", "SELECT * FROM t WHERE 0");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->columns.empty());
  EXPECT_TRUE(empty->rows.empty());

  // Two statements and no statement at all give the same error; a text holding only a comment
  // counts as none.
  for (const std::string sql : {"SELECT 1; SELECT 2", "", "-- only a comment"}) {
    auto r = query("lite", sql);
    ASSERT_FALSE(r) << sql;
    EXPECT_EQ(r.error().message(), "validation error: exactly one SQL statement is required");
  }

  // A second stored connection on the same file, differing in its read-only flag. The confirmation
  // passed below does not lift that flag.
  add("lite-ro", "sqlite", nullptr, true, "{\"sqlitePath\":\"" + file + "\"}");
  auto refused = query("lite-ro", "DELETE FROM t", true);
  ASSERT_FALSE(refused);
  // message() carries the prefix of the error's kind, here "read-only: ", while text() gives the
  // sentence without it, as the BEGIN case below shows.
  EXPECT_EQ(refused.error().message(), "read-only: this connection is read-only; mutation statements are not allowed");
  auto begin = query("lite-ro", "BEGIN", true);
  ASSERT_FALSE(begin);
  EXPECT_EQ(begin.error().text(), "this connection is read-only; transaction-control statements are not allowed");
  EXPECT_TRUE(query("lite-ro", "SELECT 1"));
}

// A writable connection queried through the read-only path: one read statement only, even
// with the confirmation flag set.
TEST_F(QueryExecution, ReadOnlyQueriesOnAWritableConnection) {
  const std::string file = (dir_ / "ro.db").string();
  add("rw", "sqlite", nullptr, false, "{\"sqlitePath\":\"" + file + "\"}");
  ASSERT_TRUE(create_file(file));
  ASSERT_TRUE(query("rw", "CREATE TABLE t(id INTEGER)", true));
  ASSERT_TRUE(query("rw", "INSERT INTO t VALUES (1)", true));
  auto read = queries::execute_read_only_query(service(), input("rw", "SELECT count(*) FROM t"));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->rows.at(0).at(0), "1");
  // A read is reported as confirmed even though this request did not set the flag.
  EXPECT_TRUE(read->safety.confirmed);
  struct Case {
    std::string sql;
    std::string code;
  };
  const Case cases[] = {
      {"DELETE FROM t", "READ_ONLY_CONNECTION"},
      {"PRAGMA user_version = 3", "READ_ONLY_CONNECTION"},
      {"SELECT 1; DELETE FROM t", "VALIDATION_ERROR"},
  };
  for (const auto& c : cases) {
    auto r = queries::execute_read_only_query(service(), input("rw", c.sql, true));
    ASSERT_FALSE(r) << c.sql;
    EXPECT_EQ(r.error().code(), c.code) << c.sql;
  }
  // The row inserted above is still there, so neither DELETE ran.
  EXPECT_EQ(query("rw", "SELECT count(*) FROM t")->rows.at(0).at(0), "1");
  auto version = query("rw", "PRAGMA user_version", true);
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_EQ(version->rows.at(0).at(0), "0");
}

TEST_F(QueryExecution, SqliteTimeLimitInterruptsTheStatement) {
  add("lite", "sqlite", nullptr, false, "{\"sqlitePath\":\":memory:\"}");
  // The recursion has no end condition, so the count cannot finish by itself and only an interrupt
  // ends the statement.
  auto in = input("lite", "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c");
  // Limits below one second are raised: 1 is asked for, and the error below names 1000 ms.
  in.timeout_ms = 1;
  const auto started = Clock::now();
  auto r = queries::execute_query(service(), in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "QUERY_TIMEOUT");
  EXPECT_EQ(r.error().text(), "query exceeded the 1000 ms timeout; completion may be uncertain");
  // The bound is far above the one-second limit to allow for a slow machine, yet finite, which an
  // uninterrupted statement would not be.
  EXPECT_LT(Clock::now() - started, 10s);
}

TEST_F(QueryExecution, SqliteRefusesASecondStatementBeforeRunningAnything) {
  // A file rather than :memory:, because one connection creates the table and others use and count
  // it, and a plain in-memory database belongs to a single connection.
  const std::string file = (dir_ / "user.db").string();
  ASSERT_TRUE(create_file(file));
  add("lite", "sqlite", nullptr, false, "{\"sqlitePath\":\"" + file + "\"}");
  ASSERT_TRUE(query("lite", "CREATE TABLE smuggle_marker(x)", true));
  auto pinned = script_connection::open(service(), *service().get_connection("ws", "lite"), input("lite", ""), {});
  ASSERT_TRUE(pinned);
  // Handed straight to the connection: the splitter would have cut it in two.
  const std::string two = "SELECT 1; INSERT INTO smuggle_marker VALUES (1)";
  auto refused = pinned->execute(two, sql::classify_query_for_dialect(two, DatabaseDialect::Sqlite), 10, {});
  ASSERT_FALSE(refused);
  // The refusal comes from the connection layer as DATABASE_ERROR, not as the VALIDATION_ERROR
  // that a whole request with two statements gets.
  EXPECT_EQ(refused.error().code(), "DATABASE_ERROR");
  EXPECT_NE(refused.error().text().find("more than one statement"), std::string::npos) << refused.error().text();
  // Comments and blanks after the semicolon are not a second statement, so the check has to look
  // at what follows and not just at whether something does.
  EXPECT_TRUE(pinned->execute("SELECT 1; -- done\n/* and a comment */", sql::read_safety(), 10, {}));
  // The INSERT was second in the text, and the name of this test also rules out a run of the first
  // half: the error has to come before any step.
  EXPECT_EQ(marker_count("lite"), "0");
}

TEST_F(QueryExecution, UnknownDriversAndBadNames) {
  core::models::DatabaseConnection odd;
  odd.id = "odd";
  odd.workspace_id = "ws";
  // Driver names are matched by case: "postgres" works in the other tests, "Postgres" is unknown.
  odd.driver = "Postgres";
  auto unsupported = script_connection::open(service(), odd, input("odd", "SELECT 1"), {});
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().message(), "unsupported operation: unsupported database driver");
  add("lite", "sqlite", nullptr, false, "{\"sqlitePath\":\":memory:\"}");
  // Both name fields go through the same check. The newline sits between two letters, so trimming
  // the outer blanks cannot remove it and the name is refused.
  for (const bool catalog : {true, false}) {
    auto in = input("lite", "SELECT 1");
    (catalog ? in.catalog : in.schema) = " a\nb ";
    auto bad = queries::execute_query(service(), in);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "database or schema name contains invalid characters");
    (catalog ? in.catalog : in.schema) = "  ";
    EXPECT_TRUE(queries::execute_query(service(), in)) << "a blank name counts as none";
  }
  // This entry point reports a second statement with a fixed identifier as its text instead of the
  // sentence that execute_query() gives.
  EXPECT_EQ(queries::validate_single_statement("SELECT 1; SELECT 2", "postgres").error().text(),
            "FLOW_SQL_SINGLE_STATEMENT_REQUIRED");
  // An unknown dialect name is no error here; the text is still checked and passes with its
  // closing semicolon.
  EXPECT_TRUE(queries::validate_single_statement("SELECT 1;", "whatever"));
  EXPECT_EQ(queries::validate_single_statement("SELECT '/*!'", "mysql").error().code(), "UNSUPPORTED_OPERATION");
}

// ---------------------------------------------------------------- PostgreSQL

TEST_F(QueryExecution, PostgresResultsLimitsAndSchemas) {
  OSTREL_REQUIRE_SERVER(pg, "PG");
  add("pg", "postgres", &pg, false);
  auto one = query("pg", "SELECT 1 AS a, NULL::text AS b;", false, pg.ca);
  ASSERT_TRUE(one) << one.error().message();
  // Column types are given by name and are known even where the value is NULL; the NULL itself
  // arrives as an empty optional, not as a text.
  EXPECT_EQ(one->columns, (std::vector<core::models::DatabaseResultColumn>{{"a", "INT4"}, {"b", "TEXT"}}));
  EXPECT_EQ(one->rows, (std::vector<core::models::DatabaseRow>{{"1", std::nullopt}}));
  EXPECT_EQ(one->affected_rows, 0u) << "a read reports no affected rows";

  auto in = input("pg", "SELECT g FROM generate_series(1, 500) g");
  in.limit = 1;
  auto limited = queries::execute_query(service(pg.ca), in);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->rows.size(), 1u);

  // The schema's real name is we"ird; inside a quoted SQL identifier the quote is doubled. CASCADE
  // also removes a table left by an earlier run.
  ASSERT_TRUE(query("pg", "DROP SCHEMA IF EXISTS \"we\"\"ird\" CASCADE", true, pg.ca));
  ASSERT_TRUE(query("pg", "CREATE SCHEMA \"we\"\"ird\"", true, pg.ca));
  ASSERT_TRUE(query("pg", "CREATE TABLE \"we\"\"ird\".t (id serial, v text)", true, pg.ca));
  in = input("pg", "INSERT INTO t (v) VALUES ('x'), ('y') RETURNING id, v", true);
  // The request gives the name raw, with blanks around it and a single quote inside: the engine
  // has to trim and quote it. Since the INSERT names plain t, it can only succeed if the schema
  // was really applied.
  in.schema = "  we\"ird ";
  auto returning = queries::execute_query(service(pg.ca), in);
  ASSERT_TRUE(returning) << returning.error().message();
  // The serial column starts at 1 because the table was created just above.
  EXPECT_EQ(returning->rows, (std::vector<core::models::DatabaseRow>{{"1", "x"}, {"2", "y"}}));
  // With RETURNING, a write gives both its rows and its count of affected rows.
  EXPECT_EQ(returning->affected_rows, 2u);
  EXPECT_EQ(returning->safety.classification, "mutation");
  in = input("pg", "SELECT current_schema()");
  in.schema = "we\"ird";
  EXPECT_EQ(queries::execute_query(service(pg.ca), in)->rows.at(0).at(0), "we\"ird");
  // The next query starts from the connection's own search path again.
  EXPECT_EQ(query("pg", "SELECT current_schema()", false, pg.ca)->rows.at(0).at(0), "public");
  ASSERT_TRUE(query("pg", "DROP SCHEMA \"we\"\"ird\" CASCADE", true, pg.ca));
}

TEST_F(QueryExecution, PostgresTimeLimitCancelsTheStatement) {
  OSTREL_REQUIRE_SERVER(pg, "PG");
  add("pg", "postgres", &pg, false);
  // A sleep text of this test's own: other tests sleep on the same server.
  auto in = input("pg", "SELECT pg_sleep(30.1)");
  // The sleep lasts about thirty times longer than the limit, so a return within ten seconds can
  // only come from the limit.
  in.timeout_ms = 1000;
  const auto started = Clock::now();
  auto r = queries::execute_query(service(pg.ca), in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "query exceeded the 1000 ms timeout; completion may be uncertain");
  EXPECT_LT(Clock::now() - started, 10s);
  // An idle session keeps showing its last text in pg_stat_activity, hence the test on state. The
  // comparison is for equality, so this query, which merely contains the sleep text, does not
  // count itself.
  auto still =
      query("pg", "SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(30.1)' AND state = 'active'",
            false, pg.ca);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->rows.at(0).at(0), "0") << "the sleeping statement was cancelled on the server";
}

TEST_F(QueryExecution, PostgresPiecesAreSingleStatementsAndSmugglingFails) {
  OSTREL_REQUIRE_SERVER(pg, "PG");
  add("pg", "postgres", &pg, false);
  ASSERT_NO_FATAL_FAILURE(expect_pieces_smuggle_nothing(
      "pg", DatabaseDialect::Postgres, pg.ca,
      {
          "SELECT 'a;INSERT INTO smuggle_marker VALUES (1);' AS \"b;INSERT INTO smuggle_marker VALUES (2)\"; "
          "SELECT 2",
          "SELECT $$;INSERT INTO smuggle_marker VALUES (1);$$, $t$ $$; $t$; SELECT E'\\';INSERT INTO "
          "smuggle_marker VALUES (1);--'",
          "SELECT 1 /* a /* nested; */ INSERT INTO smuggle_marker VALUES (1); */; SELECT 2 -- ;INSERT INTO "
          "smuggle_marker VALUES (1)\n;",
          "SELECT 1 # 2; SELECT 'x\\'; SELECT 3",
          "DO $body$ BEGIN PERFORM 1; PERFORM 2; END $body$; SELECT U&'\\0041;'",
      }));

  // With standard_conforming_strings off the server reads a backslash as an escape and
  // so sees two statements where the preflight saw one string: the session's own reading
  // disagrees with the preflight, and nothing is sent.
  expect_other_session_reading_refused(
      "pg", DatabaseDialect::Postgres, pg.ca, "SELECT '\\''; INSERT INTO smuggle_marker VALUES (1); --'",
      "SET standard_conforming_strings = off", "\\'; INSERT INTO smuggle_marker VALUES (1); --");
}

// PostgreSQL ends a "--" comment at a carriage return too: what follows it is SQL, and
// writes there need confirmation like any other.
TEST_F(QueryExecution, PostgresWritesAfterACarriageReturnCommentNeedConfirmation) {
  OSTREL_REQUIRE_SERVER(pg, "PG");
  add("pg", "postgres", &pg, false);
  // Both tables may be left from a run that stopped early; cr_copy would also spoil the check for
  // its absence at the end.
  ASSERT_TRUE(query("pg", "DROP TABLE IF EXISTS cr_rows, cr_copy", true, pg.ca));
  ASSERT_TRUE(query("pg", "CREATE TABLE cr_rows (v int)", true, pg.ca));
  ASSERT_TRUE(query("pg", "INSERT INTO cr_rows VALUES (1), (2)", true, pg.ca));
  struct Case {
    std::string sql;
    std::string_view classification;
  };
  // In each text the part after \r decides the class. A reader that let the comment run on to a
  // newline would see only WITH a AS (SELECT 1), a bare EXPLAIN ANALYZE or SELECT *. The last text
  // creates a table, so it counts as a schema change and not as a mutation.
  for (const Case& c : {
           Case{"WITH a AS (SELECT 1) --\r, d AS (DELETE FROM cr_rows RETURNING 1) SELECT count(*) FROM a", "mutation"},
           Case{"WITH a AS (SELECT 1) --\r, u AS (UPDATE cr_rows SET v = 0 RETURNING 1) SELECT 1", "mutation"},
           Case{"EXPLAIN ANALYZE --\rDELETE FROM cr_rows", "mutation"},
           Case{"SELECT * --\rINTO cr_copy\rFROM cr_rows", "schema-change"},
       }) {
    SCOPED_TRACE(c.sql);
    // Sent without confirmation, so a wrong "read" would run the write at once and show up in the
    // rows checked after the loop.
    auto refused = query("pg", c.sql, false, pg.ca);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "CONFIRMATION_REQUIRED");
    ASSERT_NE(refused.error().details(), nullptr);
    EXPECT_EQ(refused.error().details()->find("classification")->as_string(), c.classification);
    // Split as a script, the statement keeps its hidden part.
    auto pieces = script_parser::split_script("SELECT 1;" + c.sql, DatabaseDialect::Postgres);
    ASSERT_TRUE(pieces);
    // Two pieces, SELECT 1 and the whole case text: the splitter must neither cut at \r nor drop
    // what follows it as a comment.
    ASSERT_EQ(pieces->size(), 2u);
    EXPECT_EQ(sql::classify_query_for_dialect(pieces->at(1).sql, DatabaseDialect::Postgres).classification,
              c.classification);
  }
  // Shows that nothing ran: the UPDATE would give "0,0", a DELETE would leave no values to join,
  // and SELECT INTO would make to_regclass find a table. Booleans arrive as "true", not as
  // PostgreSQL's short "t".
  auto rows = query("pg", "SELECT string_agg(v::text, ',' ORDER BY v), to_regclass('cr_copy') IS NULL FROM cr_rows",
                    false, pg.ca);
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->rows.at(0), (core::models::DatabaseRow{"1,2", "true"}));
  ASSERT_TRUE(query("pg", "DROP TABLE IF EXISTS cr_rows, cr_copy", true, pg.ca));
}

TEST_F(QueryExecution, PostgresReadOnlyConnectionRefusesWritesEvenWhenMisclassified) {
  OSTREL_REQUIRE_SERVER(pg, "PG");
  add("pg-ro", "postgres", &pg, true);
  // Confirmation is given, so the refusal rests on the connection's read-only flag alone.
  auto refused = query("pg-ro", "DELETE FROM pg_class", true, pg.ca);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "READ_ONLY_CONNECTION");
  // Read by its first word, but it writes: the session itself refuses it.
  auto write = query("pg-ro", "SELECT * INTO TEMP ignored_name FROM (SELECT 1) s WHERE false", true, pg.ca);
  ASSERT_FALSE(write);
  // The refused write does not hinder later reads on the same stored connection.
  EXPECT_EQ(query("pg-ro", "SELECT 1", false, pg.ca)->rows.at(0).at(0), "1");
}

// The stored password of a saved connection goes only to that connection's own endpoint:
// a form that points elsewhere (here the same test server's TLS twin, which would accept
// it) must have the password typed again.
// A keychain that counts its reads.
class CountingKeychain : public secrets::Keychain {
 public:
  core::Result<std::string> get(std::string_view service, std::string_view account) override {
    // Counted before the lookup, so a failed read counts too. Writes and removals are not counted,
    // which lets the test store a new password without changing the number.
    ++reads;
    return inner_->get(service, account);
  }
  core::Status set(std::string_view service, std::string_view account, std::string_view secret) override {
    return inner_->set(service, account, secret);
  }
  core::Status remove(std::string_view service, std::string_view account) override {
    return inner_->remove(service, account);
  }
  int reads = 0;

 private:
  // Holds the secrets; the class around it adds nothing but the count.
  std::shared_ptr<secrets::Keychain> inner_ = secrets::memory_keychain();
};

// Each query opens a session of its own, but the keychain is read once: again only after an
// edit of the connection, or when the server refuses the kept password (one rotated under
// the same reference).
TEST_F(QueryExecution, ASavedPasswordIsReadOnceUntilTheConnectionOrItsPasswordChanges) {
  OSTREL_REQUIRE_SERVER(pg, "PG");
  auto keychain = std::make_shared<CountingKeychain>();
  // Replaced before add() and service(), because both work with the `store_` they find when
  // called.
  store_ = secrets::SecretStore("ostrel", keychain);
  testing::ServerEnv wrong = pg;
  wrong.password = pg.password + "-not";
  add("pg", "postgres", &wrong, false);
  const std::string ref = store_.make_ref("ws", "database", "pg");
  // One service for all the reads, unlike query(), which builds a new one for each call.
  const DatabaseService svc = service();
  const auto read = [&] { return queries::execute_read_only_query(svc, input("pg", "SELECT 1")); };

  auto refused = read();
  ASSERT_FALSE(refused);
  // A refusal of a password just read from the keychain does not lead to a second read in the same
  // call.
  EXPECT_EQ(keychain->reads, 1);
  // Written under the same reference while the connection's row stays as it is, so only the
  // server's refusal can show that the password changed.
  ASSERT_TRUE(store_.write_secret(ref, pg.password));
  for (int i = 0; i < 3; ++i) {
    auto done = read();
    ASSERT_TRUE(done) << done.error().message();
  }
  // One read for the refused try and one for the three good ones together: the new password is
  // fetched once and then kept.
  EXPECT_EQ(keychain->reads, 2);

  auto conn = db_->acquire();
  ASSERT_TRUE(conn);
  // The edit goes straight to the table, past the service, so it has to be noticed from the row
  // itself. The value only needs to differ from the one before.
  ASSERT_TRUE((*conn)->execute("UPDATE connections SET updated_at = 'u' WHERE id = 'pg'", {}));
  ASSERT_TRUE(read());
  ASSERT_TRUE(read());
  // Two reads before the edit and one after it; the second query after the edit uses the kept
  // password again.
  EXPECT_EQ(keychain->reads, 3);
}

TEST_F(QueryExecution, ConnectionTestUsesAStoredPasswordOnlyForItsOwnEndpoint) {
  OSTREL_REQUIRE_SERVER(pg, "PG");
  add("pg", "postgres", &pg, false);
  // Same server and same password as "pg": using its reference would log in without trouble, so
  // its refusal below comes from the rule and not from the server.
  add("other", "postgres", &pg, false);
  core::models::DatabaseConnectionInput form;
  form.id = "pg";
  form.workspace_id = "ws";
  form.name = "pg";
  form.driver = "postgres";
  form.host = pg.host;
  form.port = pg.plain_port;
  form.database = pg.database;
  form.username = pg.user;
  form.ssl_mode = "disable";
  form.credential_ref = store_.make_ref("ws", "database", "pg");
  auto svc = service(pg.ca);
  // No typed password is passed, so success means that the stored one was used. The unchanged form
  // is the control for the cases below.
  auto same = svc.test_connection_input(form, std::nullopt);
  ASSERT_TRUE(same) << same.error().message();

  struct Case {
    std::string_view what;
    std::function<void(core::models::DatabaseConnectionInput&)> change;
  };
  // Each case changes one field of a fresh copy of the form that just passed, so the refusal can
  // be put down to that field. Without a known id there is no saved endpoint to compare with, and
  // a valid reference alone does not help.
  for (const Case& c : {
           Case{"another port", [&](auto& f) { f.port = pg.tls_port; }},
           Case{"another host", [&](auto& f) { f.host = "localhost"; }},
           Case{"another user", [&](auto& f) { f.username = "postgres"; }},
           Case{"another connection's reference",
                [&](auto& f) { f.credential_ref = store_.make_ref("ws", "database", "other"); }},
           Case{"an unsaved connection", [&](auto& f) { f.id.reset(); }},
           Case{"an unknown id", [&](auto& f) { f.id = "nobody"; }},
       }) {
    SCOPED_TRACE(c.what);
    auto edited = form;
    c.change(edited);
    auto refused = svc.test_connection_input(edited, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "the stored password is used only with the saved connection's host, port and user; enter the "
              "password to test these settings");
  }
  // Typed again, the password goes where the form says.
  auto moved = form;
  // Port and TLS mode change together, as this port is the server's TLS one. It is the same port
  // that was refused above without a typed password.
  moved.port = pg.tls_port;
  moved.ssl_mode = "require";
  auto typed = svc.test_connection_input(moved, pg.password);
  ASSERT_TRUE(typed) << typed.error().message();
}

// ---------------------------------------------------------------- MySQL / MariaDB

TEST_F(QueryExecution, MysqlSessionStateResultSetsAndTimeLimit) {
  OSTREL_REQUIRE_SERVER(my, "MYSQL");
  add("my", "mysql", &my, false);
  auto pinned = pin("my", my.ca);
  ASSERT_TRUE(pinned) << pinned.error().message();
  auto classify = [](std::string_view s) { return sql::classify_query_for_dialect(s, DatabaseDialect::Mysql); };
  // USE changes the session's current database, and the next statement sees it because both run on
  // the same pinned connection.
  ASSERT_TRUE(pinned->execute("USE information_schema", classify("USE information_schema"), 10, {}));
  auto current = pinned->execute("SELECT DATABASE()", classify("SELECT DATABASE()"), 10, {});
  ASSERT_TRUE(current);
  EXPECT_EQ(current->result.rows.at(0).at(0), "information_schema");
  // Reads the database name from the statement's text alone, with no server involved.
  EXPECT_EQ(script_parser::mysql_use_catalog("USE information_schema"), "information_schema");

  ASSERT_TRUE(query("my", "DROP PROCEDURE IF EXISTS two_sets", true, my.ca));
  // One statement for the server (the body's semicolons belong to it), handed over whole.
  const std::string create = "CREATE PROCEDURE two_sets() BEGIN SELECT 1 AS a; SELECT 2 AS b, 3 AS c; END";
  // A session of its own, since the first one now stands in information_schema and the procedure
  // belongs in the connection's own database.
  auto pinned2 = pin("my", my.ca);
  ASSERT_TRUE(pinned2);
  ASSERT_TRUE(pinned2->execute(create, classify(create), 10, {}));
  auto call = query("my", "CALL two_sets()", true, my.ca);
  ASSERT_TRUE(call) << call.error().message();
  // The procedure returns two sets, (1) and (2, 3). A single query keeps the first, so there is
  // one column and not two.
  EXPECT_EQ(call->columns.size(), 1u);
  EXPECT_EQ(call->rows, (std::vector<core::models::DatabaseRow>{{"1"}}));
  auto sets = pinned2->execute("CALL two_sets()", classify("CALL two_sets()"), 10, {});
  ASSERT_TRUE(sets);
  // The pinned path also reports that further sets followed the one it returned.
  EXPECT_TRUE(sets->more_results);
  ASSERT_TRUE(query("my", "DROP PROCEDURE two_sets", true, my.ca));

  auto in = input("my", "SELECT SLEEP(30)");
  in.timeout_ms = 1000;
  const auto started = Clock::now();
  auto slow = queries::execute_query(service(my.ca), in);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().text(), "query exceeded the 1000 ms timeout; completion may be uncertain");
  EXPECT_LT(Clock::now() - started, 10s);
}

TEST_F(QueryExecution, MysqlPiecesAreSingleStatementsAndSmugglingFails) {
  OSTREL_REQUIRE_SERVER(my, "MYSQL");
  add("my", "mysql", &my, false);
  // MySQL's own rules apply here: \' stays inside a string, # starts a comment, and -- does so
  // only before a blank. So 1--1 is a subtraction of -1 and the script goes on after it. A doubled
  // quote does not end a string either.
  ASSERT_NO_FATAL_FAILURE(expect_pieces_smuggle_nothing(
      "my", DatabaseDialect::Mysql, my.ca,
      {
          "SELECT 'a\\';INSERT INTO smuggle_marker VALUES (1);--' AS `b;c`; SELECT \"d\\\";INSERT\"",
          "SELECT 1 # ;INSERT INTO smuggle_marker VALUES (1);\n; SELECT 2 -- ;INSERT INTO smuggle_marker VALUES (1)\n",
          "SELECT 1--1; SELECT 'x'';INSERT INTO smuggle_marker VALUES (1);--'",
          "SELECT @a := 1; SELECT @a INTO @b; SELECT @b",
      }));

  // With NO_BACKSLASH_ESCAPES the server ends the string at the backslash and would read
  // a second statement: the session's own reading disagrees with the preflight, and
  // nothing is sent.
  expect_other_session_reading_refused("my", DatabaseDialect::Mysql, my.ca,
                                       "SELECT '\\'; INSERT INTO smuggle_marker VALUES (1); -- '",
                                       "SET SESSION sql_mode = 'NO_BACKSLASH_ESCAPES'");
}

// The session's sql_mode decides how a statement reads: a write that the server's modes
// bring out of a string is caught before anything is sent, and the default modes read
// the same text as one harmless string again.
TEST_F(QueryExecution, MysqlSqlModeDecidesHowAStatementReads) {
  OSTREL_REQUIRE_SERVER(my, "MYSQL");
  add("my", "mysql", &my, false);
  auto pinned = pin("my", my.ca);
  ASSERT_TRUE(pinned) << pinned.error().message();
  // The syntax at the start is plain MySQL; the modes set below are changes from it.
  EXPECT_EQ(pinned->connection().syntax(), SqlSyntax(DatabaseDialect::Mysql));
  const auto set = sql::classify_query_for_dialect("SET x", DatabaseDialect::Mysql);
  struct Case {
    std::string mode;
    std::string sql;
  };
  // By default \' and \" are escapes, so each text is one string up to its last quote.
  // NO_BACKSLASH_ESCAPES ends 'a\' at its second quote. ANSI_QUOTES makes "\" a complete quoted
  // name, and ANSI includes that mode. In each case INTO then becomes SQL that writes a file, and
  // # hides the leftover quote.
  for (const Case& c : {
           Case{"NO_BACKSLASH_ESCAPES", "SELECT 'a\\' INTO OUTFILE \"/tmp/ostrel-never-written\" #'"},
           Case{"ANSI_QUOTES", "SELECT 1 AS \"\\\" INTO OUTFILE '/tmp/ostrel-never-written' #\""},
           Case{"ANSI", "SELECT 1 AS \"\\\" INTO DUMPFILE '/tmp/ostrel-never-written' #\""},
       }) {
    SCOPED_TRACE(c.mode);
    const auto preflight = sql::classify_query_for_dialect(c.sql, DatabaseDialect::Mysql);
    ASSERT_EQ(preflight.classification, "read");
    // Each round sets its mode and later goes back to the default on the same session, so no case
    // inherits the mode of the one before.
    ASSERT_TRUE(pinned->execute("SET SESSION sql_mode = '" + c.mode + "'", set, 10, {}));
    auto refused = pinned->execute(c.sql, preflight, 10, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "unsupported operation: runtime SQL dialect differs from preflight");
    ASSERT_TRUE(pinned->execute("SET SESSION sql_mode = DEFAULT", set, 10, {}));
    // Same text and same preflight as the refused call; only the mode differs. It also shows that
    // a refusal leaves the session usable.
    auto harmless = pinned->execute(c.sql, preflight, 10, {});
    ASSERT_TRUE(harmless) << harmless.error().message();
    EXPECT_EQ(harmless->result.rows.size(), 1u);
  }
}

// A judged read's session is kept for the next judged read of the same connection and
// database: the same server process, with nothing of the call before it (its schema). An
// edited connection, a call that ran out of time and a backend the server ended each lead to a
// new session, and two calls at once never share one.
TEST_F(QueryExecution, PostgresJudgedReadsReuseAKeptSessionOnlyWhileItIsSound) {
  OSTREL_REQUIRE_SERVER(pg, "PG");
  add("pg", "postgres", &pg, false);
  add("pg-ro", "postgres", &pg, true);
  // A name of its own for each run, so that runs on the same server do not meet in one schema.
  const std::string schema = "kept_" + testing::suffix();
  // The objects are made through the writable "pg", because the sessions under test belong to the
  // read-only "pg-ro".
  ASSERT_TRUE(query("pg", "CREATE SCHEMA " + schema, true));
  ASSERT_TRUE(query("pg", "CREATE TABLE " + schema + ".t (x int)", true));
  const DatabaseService svc = service();
  // Captured by reference in judged(): setting it here changes the database of each later call
  // until it is reset.
  std::optional<std::string> catalog;
  const auto judged = [&](const std::string& sql, std::optional<std::string> in_schema = std::nullopt,
                          std::optional<std::uint64_t> timeout_ms = std::nullopt) {
    auto in = input("pg-ro", sql);
    in.catalog = catalog;
    in.schema = std::move(in_schema);
    in.timeout_ms = timeout_ms;
    return queries::execute_read_only_query(svc, in);
  };
  // The backend's pid and the current schema, through a judged read.
  const auto session = [&](std::optional<std::string> in_schema = std::nullopt) -> std::pair<std::string, std::string> {
    // The process id tells whether two calls shared a session. On failure the error takes its
    // place, so the comparisons below print it.
    auto r = judged("SELECT pg_backend_pid()::text, current_schema()::text", std::move(in_schema));
    if (!r) return {r.error().message(), ""};
    return {r->rows.at(0).at(0).value_or("null"), r->rows.at(0).at(1).value_or("null")};
  };

  const auto first = session();
  ASSERT_EQ(first.second, "public") << first.first;
  EXPECT_EQ(session(), first);
  // The process id stays the same while the schema changes, and the next call is back on "public":
  // a kept session takes on each call's schema and loses it afterwards.
  EXPECT_EQ(session(schema), std::pair(first.first, schema));
  EXPECT_EQ(session(), first);
  // Another database of the same connection: a session of its own.
  catalog = "postgres";
  auto other = judged("SELECT pg_backend_pid()::text, current_database()::text");
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(other->rows.at(0).at(1), "postgres");
  EXPECT_NE(other->rows.at(0).at(0), first.first);
  catalog.reset();
  // The session for the other database did not push out the first one; both are kept side by side.
  EXPECT_EQ(session(), first);

  // Far more rows than can be counted within the limit, which is again raised from 1 ms.
  auto late = judged("SELECT count(*) FROM generate_series(1, 1000000000)", std::nullopt, 1);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code(), "QUERY_TIMEOUT");
  const auto after_timeout = session();
  EXPECT_EQ(after_timeout.second, "public") << after_timeout.first;
  // The session whose statement was cut off is not used again; its replacement is then kept as
  // usual.
  EXPECT_NE(after_timeout.first, first.first);
  EXPECT_EQ(session(), after_timeout);

  // Sent through "pg", so another session ends the kept one. The second argument makes the server
  // wait up to 10 s for the process to be gone, and true means that it is; without the wait the
  // next call could still meet it alive.
  auto ended = query("pg", "SELECT pg_terminate_backend(" + after_timeout.first + ", 10000)");
  ASSERT_TRUE(ended) << ended.error().message();
  ASSERT_EQ(ended->rows.at(0).at(0), "true");
  // The caller sees no error from the dead session: the call succeeds on a new one.
  const auto after_end = session();
  EXPECT_EQ(after_end.second, "public") << after_end.first;
  EXPECT_NE(after_end.first, after_timeout.first);

  auto conn = db_->acquire();
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->execute("UPDATE connections SET updated_at = 'u' WHERE id = 'pg-ro'", {}));
  const auto after_edit = session();
  EXPECT_EQ(after_edit.second, "public") << after_edit.first;
  EXPECT_NE(after_edit.first, after_end.first);

  // One call waits on a lock another session holds while a second call runs.
  ServerConnectOptions options;
  // The lock holder connects directly, outside the service, so that it cannot be one of the kept
  // sessions.
  options.host = pg.host;
  options.port = pg.plain_port;
  options.database = pg.database;
  options.user = pg.user;
  options.password = pg.password;
  options.tls = TlsMode::Disable;
  auto holder = connect_postgres(options, core::CancelToken::with_timeout(20s));
  ASSERT_TRUE(holder) << holder.error().message;
  const auto holder_text = [&](const std::string& sql) {
    auto r = query_first_text(**holder, sql, core::CancelToken::with_timeout(20s));
    // An error and a missing value both become "failed", which the wait loop below reads as "not
    // yet".
    return r && *r ? **r : std::string("failed");
  };
  testing::CollectSink ignored;
  // This lock mode conflicts even with a plain SELECT and lasts until the transaction ends, so the
  // reader blocks until the ROLLBACK.
  ASSERT_TRUE((*holder)->execute("BEGIN; LOCK TABLE " + schema + ".t IN ACCESS EXCLUSIVE MODE", ignored, {}));
  // A Result needs a value from the start; the thread replaces it. It is read only after join(),
  // so the two threads do not touch it at once.
  core::Result<core::models::DatabaseQueryResult> waiting = fail(AppError::validation("not run"));
  std::thread waiter(
      [&] { waiting = judged("SELECT pg_backend_pid()::text, (SELECT count(*) FROM " + schema + ".t)"); });
  // Counts the requests for this table that are still waiting. Seeing 1 proves that the reader
  // holds its session and is blocked, which a fixed pause could not.
  const std::string waits =
      "SELECT count(*)::text FROM pg_catalog.pg_locks WHERE NOT granted AND relation = '" + schema + ".t'::regclass";
  // Keeps the loop from running for ever if the reader does not get as far as the lock.
  const auto deadline = Clock::now() + 20s;
  while (holder_text(waits) != "1" && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // Runs while the first call is still blocked and does not touch the locked table, so it needs a
  // second session to finish.
  const auto meanwhile = session();
  EXPECT_EQ(meanwhile.second, "public") << meanwhile.first;
  // The lock has to go before join(), since the thread cannot finish while the table is held.
  ASSERT_TRUE((*holder)->execute("ROLLBACK", ignored, {}));
  waiter.join();
  ASSERT_TRUE(waiting) << waiting.error().message();
  // Different process ids: the call in the middle did not get the session that was in use.
  EXPECT_NE(waiting->rows.at(0).at(0), meanwhile.first);
  ASSERT_TRUE(query("pg", "DROP SCHEMA " + schema + " CASCADE", true));
}

}  // namespace
}  // namespace ostrel::db
