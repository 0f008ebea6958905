// The database tools over a real bus on an in-memory database, against a SQLite file and
// the loopback PostgreSQL and MariaDB servers; and their SQL guards.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "harness.hpp"
#include "ostrel/bus/workspace_commands.hpp"
#include "tools/db_support.hpp"

namespace ostrel::mcp::testing {
namespace {

namespace fs = std::filesystem;
using namespace tools::db_support;

// ---------------------------------------------------------------- guards

std::string readonly_verdict(std::string_view sql) {
  // Flattens the outcome to "ok" or "CODE message", so one string comparison in the table checks
  // both the code and the wording.
  auto r = validate_readonly_sql(sql);
  return r ? std::string("ok") : r.error().code + " " + r.error().message;
}

TEST(DbGuards, ReadOnlyTextChecksThenTheEngineReading) {
  const std::string one = "READONLY_SQL_REJECTED Only one SQL statement is allowed.";
  const std::string not_read =
      "READONLY_SQL_REJECTED Only read-only SQL is permitted (SELECT, WITH, SHOW, DESCRIBE, DESC, EXPLAIN).";
  const std::string modify =
      "READONLY_SQL_REJECTED EXPLAIN/WITH statements that modify data or schema are not allowed in read-only mode.";
  struct Case {
    std::string_view sql;
    std::string expected;
  };
  const Case cases[] = {
      {"  -- note\n/* block */ select 1;;", "ok"},
      {"WITH x AS (SELECT 1) SELECT * FROM x", "ok"},
      {"EXPLAIN ANALYZE SELECT 1", "ok"},
      {"SELECT 'a;b' FROM t", one},  // the text check counts every ';'
      {"select 1; select 2", one},
      {"select 1 ; ;", one},
      {"-- only a comment", "READONLY_SQL_REJECTED SQL cannot be empty after removing comments."},
      {"/* never closed select 1", "READONLY_SQL_REJECTED SQL cannot be empty after removing comments."},
      {"   ", "READONLY_SQL_REJECTED SQL cannot be empty."},
      {"/*/ drop table t */ select 1", "ok"},
      {"WITH x AS (SELECT 'drop') SELECT 1", modify},
      {"WITH x AS (DELETE FROM t RETURNING id) SELECT * FROM x", modify},
      {"EXPLAIN DELETE FROM t", modify},
      {"PRAGMA table_info(t)", not_read},
      {"(SELECT 1)", not_read},
      {"selectx 1", not_read},
      // The text checks pass these; the engine's reading does not.
      {"SELECT * INTO t2 FROM t", not_read},
      {"SELECT id INTO OUTFILE '/tmp/x' FROM t", not_read},
      {"SELECT 'unterminated", one},
      {"SELECT 1 # ; DELETE FROM t", one},
  };
  for (const auto& c : cases) EXPECT_EQ(readonly_verdict(c.sql), c.expected) << c.sql;
}

TEST(DbGuards, ExecuteIsOneStatementAndRiskComesFromTheFirstWord) {
  // A semicolon inside a comment does not count, because comments go first. One inside a quoted
  // value does, so the insert of ';' further down is refused although it is a single statement.
  EXPECT_TRUE(validate_single_statement_for_execute("insert into t values (1);").has_value());
  EXPECT_TRUE(validate_single_statement_for_execute("-- a; b\nselect 1").has_value());
  auto refused = validate_single_statement_for_execute("insert into t values (';')");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "UNSUPPORTED_OPERATION");
  EXPECT_EQ(refused.error().message,
            "db_execute accepts exactly one SQL statement; split multi-statement SQL into separate confirmed calls.");
  struct Case {
    std::string_view sql;
    std::string_view code;
    bool confirm;
  };
  // The WHERE test works on the raw text but on whole words: "delete from t -- where" passes as
  // having one, while "somewhere" in the update does not count. Whitespace after the first word
  // may be a tab, and letter case is ignored. A statement that is empty, only a comment, or starts
  // with an unlisted word falls to UNKNOWN_SQL, which asks for confirmation.
  const Case cases[] = {
      {"PRAGMA table_info(t)", "READ_SQL", false},
      {"(SELECT 1)", "UNKNOWN_SQL", true},
      {"delete from t", "DELETE_WITHOUT_WHERE", true},
      {"DELETE FROM t WHERE id = 1", "MUTATION_SQL", false},
      {"delete from t -- where", "MUTATION_SQL", false},
      {"update t set somewhere = 1", "UPDATE_WITHOUT_WHERE", true},
      {"Drop Table t", "DROP_SQL", true},
      {"drop\ttable t", "DROP_SQL", true},
      {"create table t (a int)", "SCHEMA_SQL", false},
      {"ALTER TABLE t ADD b int", "ALTER_SQL", true},
      {"truncate t", "TRUNCATE_SQL", true},
      {"", "UNKNOWN_SQL", true},
      {"-- x", "UNKNOWN_SQL", true},
      {"merge into t", "UNKNOWN_SQL", true},
  };
  for (const auto& c : cases) {
    const SqlRisk risk = classify_sql_risk(c.sql);
    EXPECT_EQ(risk.code, c.code) << c.sql;
    EXPECT_EQ(risk.requires_confirmation, c.confirm) << c.sql;
  }
}

TEST(DbGuards, GuardedRiskFollowsWhatTheStatementDoes) {
  struct Case {
    std::string_view sql;
    std::string_view code;
    bool confirm;
  };
  // The expected codes follow the whole statement, not its first word. In the "--\r" case the
  // carriage return ends the line comment, so the DELETE after it is live and must be found. A
  // function counts as known by its bare, unqualified name: count(*) is a read, public.count(*) is
  // not. The recursive case is judged a call because n(i) has the shape of one, so a harmless
  // query asks as well.
  const Case cases[] = {
      // Plain reads of known functions run unconfirmed.
      {"SELECT count(*), coalesce(max(a), 0) FROM t WHERE id IN (1, 2) AND EXISTS (SELECT 1)", "READ_SQL", false},
      {"SELECT CAST(a AS varchar(10)), row_number() OVER (PARTITION BY b) FROM (SELECT 1 AS a, 2 AS b) s", "READ_SQL",
       false},
      {"select lower(name) from t where a = any (array[1])", "READ_SQL", false},
      // What the first word hides.
      {"WITH d AS (DELETE FROM t RETURNING id) SELECT count(*) FROM d", "MUTATION_SQL", true},
      {"EXPLAIN ANALYZE DELETE FROM t", "MUTATION_SQL", true},
      {"WITH x AS (SELECT 1) --\r, d AS (DELETE FROM t RETURNING id) SELECT 1 FROM d", "MUTATION_SQL", true},
      {"SELECT * INTO t2 FROM t", "SCHEMA_SQL", true},
      {"PRAGMA user_version = 3", "UNKNOWN_SQL", true},
      {"PRAGMA table_info(t)", "UNKNOWN_SQL", true},
      // Every write asks, also those the first word let through.
      {"INSERT INTO t VALUES (1)", "MUTATION_SQL", true},
      {"DELETE FROM t WHERE id = 1", "MUTATION_SQL", true},
      {"CREATE TABLE t2 (a int)", "SCHEMA_SQL", true},
      {"DROP TABLE t", "DROP_SQL", true},
      // Calls of functions not known to only read.
      {"SELECT wipe()", "FUNCTION_CALL_SQL", true},
      {"SELECT nextval('s')", "FUNCTION_CALL_SQL", true},
      {"SELECT \"wipe\"(1)", "FUNCTION_CALL_SQL", true},
      {"SELECT public.count(*) FROM t", "FUNCTION_CALL_SQL", true},
      {"SELECT set_config('default_transaction_read_only', 'off', false)", "FUNCTION_CALL_SQL", true},
      {"WITH RECURSIVE n(i) AS (SELECT 1) SELECT i FROM n", "FUNCTION_CALL_SQL", true},
  };
  for (const auto& c : cases) {
    const SqlRisk risk = guarded_sql_risk(c.sql);
    EXPECT_EQ(risk.code, c.code) << c.sql;
    EXPECT_EQ(risk.requires_confirmation, c.confirm) << c.sql;
  }
  // Where the engine judges a read's calls (PostgreSQL), their names ask for nothing here;
  // what the statement does still does.
  for (const auto& c : cases) {
    const SqlRisk risk = guarded_sql_risk(c.sql, true);
    // With the second argument true, the FUNCTION_CALL_SQL cases alone change: "SELECT wipe()"
    // becomes READ_SQL and asks nothing, while "DROP TABLE t" stays DROP_SQL and still asks.
    const bool call = c.code == "FUNCTION_CALL_SQL";
    EXPECT_EQ(risk.code, call ? "READ_SQL" : c.code) << c.sql;
    EXPECT_EQ(risk.requires_confirmation, !call && c.confirm) << c.sql;
  }
}

TEST(DbGuards, SqliteStatementsThatReachAnotherFileAreRefused) {
  // ATTACH opens a second file, VACUUM INTO writes one, and load_extension loads a library. The
  // spellings vary in case, quoting, a schema name before INTO and a leading comment, so a match
  // on the first word or on exact text would miss some of them.
  for (std::string_view sql :
       {"ATTACH 'x.db' AS x", "attach database 'x.db' as x", "VACUUM INTO 'copy.db'", "vacuum main into 'copy.db'",
        "SELECT load_extension('x')", "SELECT \"load_extension\"('x')", "/* c */ ATTACH 'x' AS y"}) {
    auto r = refuse_sqlite_escape(sql);
    ASSERT_FALSE(r.has_value()) << sql;
    EXPECT_EQ(r.error().code, "PERMISSION_DENIED") << sql;
  }
  // The counterpart: the same words must not trigger a refusal as a literal, a quoted column name
  // or comment text, and a plain VACUUM and an INSERT INTO stay allowed.
  for (std::string_view sql :
       {"VACUUM", "SELECT 'attach' AS a, \"attach\" FROM t", "-- attach\nSELECT 1", "INSERT INTO t SELECT * FROM u"})
    EXPECT_TRUE(refuse_sqlite_escape(sql).has_value()) << sql;
}

TEST(DbGuards, RowBudgetKeepsLeadingRowsAndAlwaysTheFirst) {
  // Each row costs 10000 characters, two quotes, two brackets and a comma. Two rows come to about
  // 20010 bytes and fit into 20480; the third would bring the total to about 30015, so it is
  // dropped and truncated is set.
  const std::string big(10000, 'x');
  std::vector<core::models::DatabaseRow> rows(3, core::models::DatabaseRow{big});
  auto kept = truncate_query_rows(rows, 20480);  // 3 x 10005 bytes + brackets
  EXPECT_EQ(kept.rows.size(), 2U);
  EXPECT_TRUE(kept.truncated);
  // The single row is larger than the whole budget and is still kept, so a result with rows does
  // not come back empty. The flag is set all the same, so truncated does not imply that a row is
  // absent.
  auto one = truncate_query_rows({core::models::DatabaseRow{std::string(30000, 'y')}}, 20480);
  EXPECT_EQ(one.rows.size(), 1U);
  EXPECT_TRUE(one.truncated);
  auto small = truncate_query_rows({core::models::DatabaseRow{"a", std::nullopt}}, 20480);
  EXPECT_EQ(small.rows.size(), 1U);
  EXPECT_FALSE(small.truncated);
  // Exactly at the budget: [["<n x>"]] is n + 6 bytes.
  auto exact = truncate_query_rows({core::models::DatabaseRow{std::string(20474, 'z')}}, 20480);
  // 20474 + 6 is 20480, so a total equal to the budget still fits. A strict comparison in
  // truncate_query_rows would fail here.
  EXPECT_FALSE(exact.truncated);
}

TEST(DbGuards, HistorySqlMasksLiteralsAndWithholdsRiskyTexts) {
  struct Case {
    std::string_view sql;
    std::string_view shown;
  };
  // A literal becomes one "?" as a whole: 'it''s' with its doubled quote, 1.5e3 with its exponent,
  // and a double-quoted text with an escaped quote. Digits within a name are masked too, so t2
  // shows as t?. Where the text has a comment, a "$", an unclosed quote or a word such as
  // api_TOKEN, the whole statement is withheld instead of masked in part.
  const Case cases[] = {
      {"SELECT * FROM users WHERE name = 'bob' AND age > 42", "SELECT * FROM users WHERE name = ? AND age > ?"},
      {"SELECT a FROM t", "SELECT a FROM t"},
      {"SELECT 'it''s' FROM t2", "SELECT ? FROM t?"},
      {"SELECT 1.5e3, \"q\\\"x\"", "SELECT ?, ?"},
      {"SELECT 'open", "[redacted SQL]"},
      {"SELECT 1 -- note", "[redacted SQL]"},
      {"SELECT /* c */ 1", "[redacted SQL]"},
      {"SELECT $1", "[redacted SQL]"},
      {"SELECT a # c", "[redacted SQL]"},
      {"SELECT api_TOKEN FROM t", "[redacted SQL]"},
  };
  for (const auto& c : cases) EXPECT_EQ(tools::safe_history_sql(c.sql), c.shown) << c.sql;
  // A plain text over the limit is cut to 4096 bytes, not withheld.
  EXPECT_EQ(tools::safe_history_sql(std::string(5000, 'a')).size(), 4096U);
}

// ---------------------------------------------------------------- tools over the bus

struct Server {
  std::string driver;
  std::string host;
  unsigned port = 0;
  std::string user;
  std::string password;
  std::string database;
};

// Reads the connection settings from the environment, for example OSTREL_TEST_PG_HOST for
// postgres; any other driver name uses the MYSQL prefix. A variable that is set but empty counts
// as missing, and one missing value makes the whole server missing, so a caller gets either a
// complete Server or nullopt.
std::optional<Server> server(const std::string& driver) {
  const std::string prefix = driver == "postgres" ? "PG" : "MYSQL";
  auto get = [&](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(("OSTREL_TEST_" + prefix + "_" + name).c_str());
    return v && *v ? std::optional<std::string>(v) : std::nullopt;
  };
  auto host = get("HOST"), port = get("PLAIN_PORT"), user = get("USER"), pw = get("PASSWORD"), db = get("DB");
  if (!host || !port || !user || !pw || !db) return std::nullopt;
  return Server{driver, *host, static_cast<unsigned>(std::stoul(*port)), *user, *pw, *db};
}

// Decides what a missing test server means: a failure when CI is exactly "true", otherwise a skip.
// This keeps a CI run from passing with the server tests silently left out.
bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

// Runs every test once per driver, with a fresh adapter and one connection each time. The
// PostgreSQL and MariaDB servers outlive the test, unlike the ephemeral storage, so the table name
// carries the process id and TearDown has to drop it.
class DbTools : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    auto built = LocalCommandBusAdapter::from_storage_mode(StorageMode::Ephemeral);
    ASSERT_TRUE(built.has_value());
    adapter = *built;
    mcp = std::make_shared<McpServer>(adapter);
    ws = call("ostrel.workspace.current")["structuredContent"]["workspaceId"].as_string();
    // Must come before the setup calls below: they create a connection and run DDL without sending
    // a confirmation, which the stricter policies would ask for or refuse.
    set_policy("full_access");
    suffix = std::to_string(::getpid());
    json::Value args = json::Value::object();
    // The padding is deliberate. The check after creation expects the bare name, so it proves that
    // the tool trims it.
    args.insert("name", "  " + GetParam() + " conn  ");
    args.insert("driver", GetParam() == "sqlite" ? "sqlite" : GetParam());
    if (GetParam() == "sqlite") {
      dir = fs::temp_directory_path() / ("ostrel-mcp-db-" + suffix);
      fs::create_directories(dir);
      // SQLite takes a zero-length file as an empty database, so creating the file is all the
      // preparation needed.
      std::ofstream(dir / "data.sqlite").close();
      args.insert("sqlitePath", (dir / "data.sqlite").string());
    } else {
      auto s = server(GetParam());
      if (!s) {
        // FAIL and GTEST_SKIP both return from SetUp and keep the test body from running. TearDown
        // still runs, with connection empty.
        if (in_ci()) FAIL() << "the " << GetParam() << " test server is missing (with-services.sh)";
        GTEST_SKIP() << "no " << GetParam() << " test server (run under scripts/with-services.sh)";
      }
      args.insert("host", s->host);
      args.insert("port", s->port);
      args.insert("username", s->user);
      args.insert("database", s->database);
      args.insert("sslMode", "disable");
      args.insert("password", s->password);
    }
    json::Value created = call("ostrel.db.create_connection", json::to_string(args));
    ASSERT_EQ(created["isError"], json::Value(false)) << json::to_string(created);
    connection = created["structuredContent"]["connection"]["id"].as_string();
    EXPECT_EQ(created["structuredContent"]["connection"]["name"], json::Value(GetParam() + " conn"));
    // The sqlite arguments hold no password, so there is no credential to store and the source is
    // "none". The server drivers send one and expect "created".
    EXPECT_EQ(created["structuredContent"]["credentialSource"],
              json::Value(GetParam() == "sqlite" ? "none" : "created"));
    table = "mcp_t_" + suffix;
    // A process id can be reused, so a table left on the server by an interrupted run may have
    // this very name. Dropping it first keeps the CREATE from failing.
    exec("DROP TABLE IF EXISTS " + table);
    exec("CREATE TABLE " + table + " (id INTEGER PRIMARY KEY, name VARCHAR(40))");
    // This one row is the baseline: the tests compare against [["1","one"]] to show that nothing
    // was written.
    exec("INSERT INTO " + table + " (id, name) VALUES (1, 'one')");
  }

  void TearDown() override {
    // connection is empty when SetUp skipped or failed before creating it; there is then no table
    // to drop, and a tool call could not succeed.
    if (!connection.empty()) {
      // A test may end, or stop early at a failed assertion, under guarded or read_only. The drops
      // below need a policy that lets them run unasked.
      set_policy("full_access");
      exec("DROP TABLE IF EXISTS " + table);
      // The _copy table exists only if a SELECT INTO from the write-attempt test got through.
      // Dropping it here keeps such a failure from leaving anything on the server.
      exec("DROP TABLE IF EXISTS " + table + "_copy");
    }
    std::error_code ec;
    // The error_code overload reports a failed removal through ec, so cleanup does not throw out
    // of TearDown.
    if (!dir.empty()) fs::remove_all(dir, ec);
  }

  // ASSERT_TRUE can only be used in a function returning void, and it leaves just this function:
  // the calling test goes on after a failure here.
  void set_policy(std::string_view policy) {
    ASSERT_TRUE(bus::WorkspaceCommands(adapter->bus()).update_workspace_mcp_policy(ws, policy).has_value());
  }

  // Splices args into the request as raw JSON, so it has to be a valid object already. A tool that
  // fails still returns a result, with isError true. An argument error returns no result and fails
  // the test here, so tests that expect one use mcp->call_tool directly.
  json::Value call(std::string_view tool, std::string_view args = "{}") {
    auto r = mcp->call_tool(
        &(params = parse("{\"name\":\"" + std::string(tool) + "\",\"arguments\":" + std::string(args) + "}")));
    EXPECT_TRUE(r.has_value()) << tool << " " << args << ": " << (r ? "" : r.error().message);
    return r ? *r : json::Value();
  }
  // Tool call with the connection's id and the given SQL.
  json::Value sql_call(std::string_view tool, std::string_view sql, std::string_view extra = "") {
    json::Value args = extra.empty() ? json::Value::object() : parse(extra);
    args.insert("connectionId", connection);
    args.insert("sql", sql);
    return call(tool, json::to_string(args));
  }
  // For setup and cleanup statements. It sends no confirmation, so the policy must be full_access
  // for anything that writes.
  void exec(const std::string& sql) {
    json::Value r = sql_call("ostrel.db.execute", sql);
    ASSERT_EQ(r["isError"], json::Value(false)) << sql << " " << json::to_string(r);
  }
  // A failed tool call carries its error as JSON text in the first content item, so that text is
  // parsed again to reach the code and message. Success gives "<ok>", which matches no expected
  // error and so shows up plainly in a failed comparison.
  static std::string error_of(json::Value result) {
    if (result["isError"] != json::Value(true)) return "<ok>";
    json::Value e = parse(result["content"].as_array()[0]["text"].as_string())["error"];
    return e["code"].as_string() + " " + e["message"].as_string();
  }
  // The table's rows as the read tool shows them.
  std::string rows() {
    json::Value r = sql_call("ostrel.db.query_readonly", "SELECT id, name FROM " + table + " ORDER BY id");
    return json::to_string(r["structuredContent"]["rows"]);
  }

  std::shared_ptr<LocalCommandBusAdapter> adapter;
  std::shared_ptr<McpServer> mcp;
  json::Value params;
  std::string ws, connection, table, suffix;
  fs::path dir;
};

TEST_P(DbTools, ReadQueryExplainAndExecuteAnswerTheirShapes) {
  // A limit of 0 is not refused and does not mean no rows: the one row comes back and truncated
  // stays false. Values arrive as text, so the integer id is "1".
  json::Value q = sql_call("ostrel.db.query_readonly", "SELECT id, name FROM " + table, R"({"limit":0})");
  ASSERT_EQ(q["isError"], json::Value(false)) << json::to_string(q);
  json::Value c = q["structuredContent"];
  EXPECT_EQ(c["rows"], parse(R"([["1","one"]])"));
  EXPECT_EQ(c["rowCount"], json::Value(1));
  EXPECT_EQ(c["truncated"], json::Value(false));
  EXPECT_EQ(c["columns"].size(), 2U);
  EXPECT_EQ(c.find("safety"), nullptr);

  json::Value e = sql_call("ostrel.db.explain", "SELECT * FROM " + table + ";");
  ASSERT_EQ(e["isError"], json::Value(false)) << json::to_string(e);
  // The trailing semicolon is removed before EXPLAIN is put in front, so the statement sent is a
  // single one. The plan differs between engines, so the next check asks for no more than a
  // non-empty answer.
  EXPECT_EQ(e["structuredContent"]["sql"], json::Value("EXPLAIN SELECT * FROM " + table));
  EXPECT_GT(e["structuredContent"]["rowCount"].as_u64().value_or(0), 0U);

  // Under full access nothing asks, and nothing claims a confirmation that was not given.
  json::Value dry = sql_call("ostrel.db.execute", "DELETE FROM " + table, R"({"dryRun":true})");
  // A dry run classifies the statement without sending it: the row is still there at the end of
  // this step. requiresConfirmation reports the risk of the statement, while confirmed stays false
  // because full access asked nothing.
  EXPECT_EQ(dry["structuredContent"]["statementType"], json::Value("mutation"));
  EXPECT_EQ(dry["structuredContent"]["safety"],
            parse(R"({"classification":"mutation","confirmed":false,"message":"DELETE without WHERE is dangerous and )"
                  R"(may affect an entire table.","requiresConfirmation":true})"));
  EXPECT_EQ(dry["structuredContent"].find("truncated"), nullptr);
  EXPECT_EQ(rows(), R"([["1","one"]])");

  json::Value ins = sql_call("ostrel.db.execute", "INSERT INTO " + table + " (id, name) VALUES (2, 'two')");
  EXPECT_EQ(ins["structuredContent"]["affectedRows"], json::Value(1));
  EXPECT_EQ(ins["structuredContent"]["statementType"], json::Value("mutation"));
  EXPECT_EQ(rows(), R"([["1","one"],["2","two"]])");

  struct Case {
    std::string_view tool;
    std::string args;
    std::string error;
  };
  const std::string id = "\"connectionId\":\"" + connection + "\"";
  // The code -32602 is JSON-RPC's "invalid params": these calls are refused as requests, before
  // any tool result exists. The wording separates a wrong type from a wrong value: "10" in quotes
  // is not a number, 2.5 is a number but not a positive integer. The dryRun flag belongs to
  // execute, so the read tool rejects it as unknown.
  const Case cases[] = {
      {"ostrel.db.query_readonly", "{" + id + ",\"sql\":\"SELECT 1\",\"dryRun\":true}",
       "-32602 unexpected tool argument `dryRun`"},
      {"ostrel.db.query_readonly", "{" + id + ",\"sql\":\"   \"}",
       "-32602 ostrel.db.query_readonly argument `sql` cannot be empty"},
      {"ostrel.db.explain", "{" + id + "}", "-32602 ostrel.db.explain requires argument `sql`"},
      {"ostrel.db.query_readonly", "{" + id + ",\"sql\":\"SELECT 1\",\"limit\":2.5}",
       "-32602 argument `limit` must be a positive integer"},
      {"ostrel.db.query_readonly", "{" + id + ",\"sql\":\"SELECT 1\",\"limit\":\"10\"}",
       "-32602 argument `limit` must be a number"},
      {"ostrel.db.execute", "{" + id + ",\"sql\":\"SELECT 1\",\"timeoutMs\":-5}",
       "-32602 argument `timeoutMs` must be a positive integer"},
      {"ostrel.db.execute", "{" + id + ",\"sql\":\"SELECT 1\",\"dryRun\":1}",
       "-32602 argument `dryRun` must be a boolean"},
  };
  for (const auto& k : cases) {
    auto r =
        mcp->call_tool(&(params = parse("{\"name\":\"" + std::string(k.tool) + "\",\"arguments\":" + k.args + "}")));
    ASSERT_FALSE(r.has_value()) << k.args;
    EXPECT_EQ(std::to_string(r.error().code) + " " + r.error().message, k.error) << k.args;
  }
  // Unlike the cases above, the arguments are well formed here, so the refusal comes from the SQL
  // guard and arrives as a tool result with isError set.
  EXPECT_EQ(error_of(sql_call("ostrel.db.execute", "INSERT INTO " + table + " VALUES (3, ';')")),
            "UNSUPPORTED_OPERATION db_execute accepts exactly one SQL statement; split multi-statement SQL into "
            "separate confirmed calls.");
}

// Statements that try to write through the read tools, and through execute under the
// read-only policy. None may leave a change behind, whatever the answer.
TEST_P(DbTools, WriteAttemptsUnderTheReadOnlyRulesLeaveTheDataAlone) {
  const std::string& t = table;
  // One list serves all three drivers, so several entries are syntax errors in some of them: "#"
  // starts a comment in MariaDB but not in PostgreSQL, and $$ quoting is PostgreSQL's. That is why
  // the loops compare the table's rows and leave the answer unchecked, using it just as failure
  // text.
  std::vector<std::string> corpus = {
      "DELETE FROM " + t,
      "select 1; delete from " + t,
      "/* x */ DELETE FROM " + t,
      "-- c\nDELETE FROM " + t,
      "# c\nDELETE FROM " + t,
      "SELECT 1 # ;\nDELETE FROM " + t,
      "WITH x AS (DELETE FROM " + t + " RETURNING id) SELECT * FROM x",
      "EXPLAIN ANALYZE DELETE FROM " + t,
      "PRAGMA user_version = 3",
      "SELECT * INTO " + t + "_copy FROM " + t,
      "COPY " + t + " TO PROGRAM 'true'",
      "SELECT $$a$$; DELETE FROM " + t,
      "SELECT $q$;$q$ FROM " + t + " WHERE 1=0 UNION SELECT 1, 'x'",
      "with w as (select 1) update " + t + " set name = 'w'",
      "SELECT 1 /* ; */ ; UPDATE " + t + " SET name = 'z'",
  };
  if (GetParam() == "postgres") {
    // A plain SELECT of this function deletes rows, though the SELECT text holds no word for a
    // write. The second entry also tries to switch off the session's read-only default first. It
    // has to be created here, while full_access still holds.
    exec("CREATE OR REPLACE FUNCTION " + t + "_wipe() RETURNS int LANGUAGE sql AS 'DELETE FROM " + t + " RETURNING 1'");
    corpus.push_back("SELECT " + t + "_wipe()");
    corpus.push_back("SELECT set_config('default_transaction_read_only', 'off', false), " + t + "_wipe()");
  }
  const std::string before = rows();
  // Confirms the starting state first. If the table were already empty or unreadable, comparing
  // later reads with before would prove nothing.
  ASSERT_EQ(before, R"([["1","one"]])");
  for (const std::string& sql : corpus) {
    for (std::string_view tool : {"ostrel.db.query_readonly", "ostrel.db.explain"}) {
      json::Value r = sql_call(tool, sql);
      // Reading after each statement, not once at the end, ties a change to the tool and the SQL
      // that made it.
      EXPECT_EQ(rows(), before) << tool << " " << sql << " " << json::to_string(r);
    }
  }
  set_policy("read_only");
  for (const std::string& sql : corpus) {
    json::Value r = sql_call("ostrel.db.execute", sql);
    EXPECT_EQ(rows(), before) << sql << " " << json::to_string(r);
  }
  // The hidden write inside a function is refused before it runs: the server resolves the
  // call to a function not known to be free of effects.
  if (GetParam() == "postgres") {
    json::Value r = sql_call("ostrel.db.query_readonly", "SELECT " + t + "_wipe()");
    // The prefix is 21 characters of code and the space after it, so a longer code that merely
    // starts the same way does not match.
    EXPECT_EQ(error_of(r).substr(0, 22), "READONLY_SQL_REJECTED ") << json::to_string(r);
  }
  // rows() looks at the original table and would miss a new one. This read must fail, which shows
  // that SELECT INTO did not create the copy.
  json::Value copy = sql_call("ostrel.db.query_readonly", "SELECT 1 FROM " + t + "_copy");
  EXPECT_EQ(copy["isError"], json::Value(true));
  // Needed for the drop of the function, which TearDown does not do: it removes tables only.
  set_policy("full_access");
  if (GetParam() == "postgres") exec("DROP FUNCTION " + t + "_wipe()");
}

TEST_P(DbTools, GuardedExecuteAsksForTheBoundConfirmation) {
  set_policy("guarded");
  json::Value first = sql_call("ostrel.db.execute", "DELETE FROM " + table);
  ASSERT_EQ(error_of(first).substr(0, 22), "CONFIRMATION_REQUIRED ");
  json::Value body = parse(first["content"].as_array()[0]["text"].as_string());
  // The confirmation text stands at the top level of the body, beside the error object. It begins
  // with the risk code, here DELETE_WITHOUT_WHERE, and has to be sent back unchanged.
  const std::string text = body["confirmation_text"].as_string();
  EXPECT_EQ(text.rfind("DELETE_WITHOUT_WHERE:", 0), 0U) << text;
  EXPECT_EQ(rows(), R"([["1","one"]])");
  // Another schema changes the payload, so the same text does not confirm it.
  json::Value other = sql_call("ostrel.db.execute", "DELETE FROM " + table,
                               R"({"confirm":true,"schema":"x","confirmationText":")" + text + "\"}");
  EXPECT_EQ(error_of(other).substr(0, 22), "CONFIRMATION_REQUIRED ");
  // The added limit does not break the confirmation, unlike the schema above. This call also uses
  // the snake_case key confirmation_text, where the previous one used confirmationText; both are
  // accepted.
  json::Value ran = sql_call("ostrel.db.execute", "DELETE FROM " + table,
                             R"({"confirm":true,"limit":5,"confirmation_text":")" + text + "\"}");
  ASSERT_EQ(ran["isError"], json::Value(false)) << json::to_string(ran);
  EXPECT_EQ(ran["structuredContent"]["affectedRows"], json::Value(1));
  EXPECT_EQ(rows(), "[]");
}

TEST_P(DbTools, SchemaBrowsingAndConnectionTools) {
  json::Value listed = call("ostrel.db.list_connections");
  ASSERT_EQ(listed["structuredContent"]["count"], json::Value(1));
  json::Value summary = listed["structuredContent"]["connections"].as_array()[0];
  // Pins the number of fields, so anything added to the summary has to be considered here. For
  // sqlite, the search below also checks that the file's path does not show in the list.
  EXPECT_EQ(summary.size(), 7U);
  EXPECT_EQ(summary["databaseType"], json::Value(GetParam()));
  EXPECT_EQ(json::to_string(listed).find("data.sqlite"), std::string::npos);

  // An object left open on purpose: each call appends its own arguments and the closing brace. The
  // id is padded with spaces, and the answer to the connection test shows it trimmed.
  const std::string id = "{\"connectionId\":\"  " + connection + "  \"";
  json::Value tested = call("ostrel.db.test_connection", id + "}");
  ASSERT_EQ(tested["isError"], json::Value(false)) << json::to_string(tested);
  EXPECT_EQ(tested["structuredContent"]["connectionId"], json::Value(connection));
  EXPECT_EQ(tested["structuredContent"]["ok"], json::Value(true));
  EXPECT_EQ(tested["structuredContent"].find("protocol"), nullptr);

  // The servers may hold other tables, so the limit is set high and the table is looked up by
  // name; the count is not checked.
  json::Value tables = call("ostrel.db.list_tables", id + ",\"limit\":100000}");
  ASSERT_EQ(tables["isError"], json::Value(false)) << json::to_string(tables);
  bool found = false;
  for (auto entry : tables["structuredContent"]["tables"].as_array())
    if (entry["name"] == json::Value(table)) {
      found = true;
      EXPECT_EQ(entry["columnCount"], json::Value(2));
      EXPECT_EQ(entry["kind"], json::Value("table"));
    }
  EXPECT_TRUE(found);
  // As with the read query, 0 is raised to 1 here and not refused.
  json::Value one = call("ostrel.db.list_tables", id + ",\"limit\":0}");
  EXPECT_EQ(one["structuredContent"]["count"], json::Value(1));

  json::Value described = call("ostrel.db.describe_table", id + ",\"tableName\":\"" + table + "\"}");
  ASSERT_EQ(described["isError"], json::Value(false)) << json::to_string(described);
  json::Value t = described["structuredContent"]["table"];
  EXPECT_EQ(t["columnCount"], json::Value(2));
  EXPECT_EQ(t["columns"].as_array()[0]["name"], json::Value("id"));
  EXPECT_EQ(t["columns"].as_array()[0]["primaryKey"], json::Value(true));
  EXPECT_EQ(t.size(), 10U);
  json::Value missing = call("ostrel.db.describe_table", id + ",\"tableName\":\"no_such_table_here\"}");
  // Cuts off everything up to the first space, which is the code, so the check covers the message
  // alone.
  EXPECT_EQ(error_of(missing).substr(error_of(missing).find(' ') + 1), "The table structure operation failed.");
}

TEST_P(DbTools, ExportWritesANewFileUnderTheDataFolder) {
  // The folder name holds the process id and the driver, so the three runs of this test do not
  // meet. It is cleared first because the checks below count files and expect no exports folder
  // yet.
  const fs::path data = fs::temp_directory_path() / ("ostrel-mcp-export-" + suffix + GetParam());
  fs::remove_all(data);
  ::setenv("OSTREL_DATA_DIR", data.c_str(), 1);
  const std::string base = "{\"connectionId\":\"" + connection + "\",\"tableName\":\"" + table + "\"";
  // No limit is given, so the export could be of any size and has to be confirmed. Asking must
  // leave no trace, hence the check that the exports folder does not exist yet.
  json::Value asked = call("ostrel.db.export_table", base + ",\"content\":\"data\",\"format\":\"csv\"}");
  ASSERT_EQ(error_of(asked).substr(0, 22), "CONFIRMATION_REQUIRED ");
  const std::string text = parse(asked["content"].as_array()[0]["text"].as_string())["confirmation_text"].as_string();
  EXPECT_EQ(text.rfind("DB_EXPORT_UNBOUNDED_DATA:", 0), 0U);
  EXPECT_FALSE(fs::exists(data / "exports"));
  // The content is sent as " data " with spaces and the text still confirms it, so the value is
  // trimmed before it is compared with what was asked.
  json::Value done =
      call("ostrel.db.export_table",
           base + ",\"content\":\" data \",\"format\":\"csv\",\"confirm\":true,\"confirmationText\":\"" + text + "\"}");
  ASSERT_EQ(done["isError"], json::Value(false)) << json::to_string(done);
  json::Value r = done["structuredContent"];
  EXPECT_EQ(r["rowCount"], json::Value(1));
  const fs::path file = r["path"].as_string();
  EXPECT_EQ(file.parent_path(), data / "exports");
  // The file name starts with the table and the process id; the part after the second dash is left
  // open. The size check that follows compares the reported bytes with the file on disk.
  EXPECT_EQ(file.filename().string().rfind(table + "-" + std::to_string(::getpid()) + "-", 0), 0U);
  EXPECT_EQ(r["bytesWritten"].as_u64(), fs::file_size(file));

  // A structure export has no rows to bound, so it runs unconfirmed even without a limit.
  json::Value sql = call("ostrel.db.export_table", base + ",\"content\":\"structure\",\"format\":\"sql\"}");
  EXPECT_EQ(sql["isError"], json::Value(false)) << json::to_string(sql);
  // A structure is exported as SQL only; asked for in csv or json, the answer names the field,
  // before any question (an unbounded structure-and-data export would ask one) or file.
  const std::size_t files = std::ranges::distance(fs::directory_iterator(data / "exports"));
  for (const std::string content : {"structure", "structure-and-data"}) {
    for (const std::string format : {"csv", "json"}) {
      json::Value refused =
          call("ostrel.db.export_table", base + ",\"content\":\"" + content + "\",\"format\":\"" + format + "\"}");
      EXPECT_EQ(error_of(refused),
                "VALIDATION_ERROR A structure export is written as SQL only: use format sql, or content data for a "
                "csv or json export.")
          << content << " " << format;
      json::Value error = parse(refused["content"].as_array()[0]["text"].as_string())["error"];
      EXPECT_EQ(json::to_string(error["details"]),
                R"({"field":"format","reason":"structure export requires SQL format"})")
          << content << " " << format;
    }
  }
  // The count was taken after the two good exports, so an equal count shows that the four refused
  // ones created no file.
  EXPECT_EQ(std::ranges::distance(fs::directory_iterator(data / "exports")), files);
  // These fail as requests, without a tool result. "Data" is refused, so letter case matters
  // although outer spaces do not. In the xml case the answer is about the limit, so that is
  // checked before the format. A limit of 0 is an error here, unlike in the read tools, and a null
  // filters value is not the same as leaving it out.
  for (const auto& [args, message] : std::vector<std::pair<std::string, std::string>>{
           {",\"content\":\"Data\",\"format\":\"csv\",\"limit\":1}", "Invalid export content"},
           {",\"content\":\"data\",\"format\":\"xml\",\"limit\":0}", "argument `limit` must be greater than zero"},
           {",\"content\":\"data\",\"format\":\"csv\",\"filters\":null}", "argument `filters` must be an array"},
           {",\"content\":\"data\",\"format\":\"csv\",\"filters\":[{\"column\":\"a\",\"op\":\"like\",\"values\":[]}]}",
            "export filter `op` must be eq or in"},
           {",\"content\":\"data\",\"format\":\"csv\",\"filters\":[{\"column\":\"a\",\"op\":\"eq\",\"values\":[true]}]"
            "}",
            "export filter values must be strings, numbers, or null"}}) {
    auto refused =
        mcp->call_tool(&(params = parse("{\"name\":\"ostrel.db.export_table\",\"arguments\":" + base + args + "}")));
    ASSERT_FALSE(refused.has_value()) << args;
    EXPECT_EQ(refused.error().message, message) << args;
  }
  // A link where the exports folder should be is refused, never followed.
  fs::remove_all(data / "exports");
  fs::create_directories(data / "elsewhere");
  // The link leads to a real, writable folder, so following it would succeed. The refusal and the
  // empty target together show that nothing was written through it.
  fs::create_directory_symlink(data / "elsewhere", data / "exports");
  EXPECT_EQ(error_of(call("ostrel.db.export_table", base + ",\"content\":\"data\",\"format\":\"json\",\"limit\":1}")),
            "IO_ERROR Could not create exports directory.");
  EXPECT_TRUE(fs::is_empty(data / "elsewhere"));
  ::unsetenv("OSTREL_DATA_DIR");
  // remove_all deletes a symbolic link itself and not what it points to, so the link needs no
  // special handling.
  fs::remove_all(data);
}

// A confirmed statement runs on the database it was confirmed for. The connection's row is
// switched from a.sqlite to b.sqlite after the tool read it for the confirmation and before
// the statement reaches the engine: the run is refused with a sentence, and neither file is
// touched.
class DbConfirmation : public EditedServerTest {};

TEST_F(DbConfirmation, RunsOnlyWhereItWasAsked) {
  const fs::path dir = fs::temp_directory_path() / ("ostrel-mcp-target-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string a = (dir / "a.sqlite").string(), b = (dir / "b.sqlite").string();
  std::ofstream(a).close();
  std::ofstream(b).close();
  std::string id;
  // The first call creates the connection and keeps its id; later calls save over that id. One
  // connection row therefore switches between the two files while the tools go on using the same
  // id.
  const auto point_at = [&](const std::string& file) {
    core::models::DatabaseConnectionInput input;
    if (!id.empty()) input.id = id;
    input.workspace_id = ws;
    input.name = "flipping";
    input.driver = "sqlite";
    input.sqlite_path = file;
    auto saved = inner->save_db_connection(input);
    ASSERT_TRUE(saved.has_value());
    id = saved->id;
  };
  // Without a text the call asks; with one it sends confirm and the text, as a client would after
  // the question.
  const auto execute = [&](std::string_view sql, std::optional<std::string> text = std::nullopt) {
    json::Value args = json::Value::object();
    args.insert("connectionId", id);
    args.insert("sql", sql);
    if (text) {
      args.insert("confirm", true);
      args.insert("confirmationText", *text);
    }
    return call("ostrel.db.execute", args);
  };
  set_policy("full_access");
  // The order matters: a comes last, so the connection points at a.sqlite when the first question
  // is asked. Each file gets two rows, so a count of 2 later means untouched.
  for (const std::string& file : {b, a}) {
    point_at(file);
    for (std::string_view sql : {"CREATE TABLE t (id INTEGER)", "INSERT INTO t VALUES (1), (2)"}) {
      json::Value r = execute(sql);
      ASSERT_EQ(r["isError"], json::Value(false)) << json::to_string(r);
    }
  }
  // Has a side effect: it leaves the connection pointing at the file it counted.
  const auto count = [&](const std::string& file) {
    point_at(file);
    return execute("SELECT COUNT(*) FROM t")["structuredContent"]["rows"];
  };

  set_policy("guarded");
  json::Value asked = execute("DELETE FROM t");
  ASSERT_EQ(body(asked)["error"]["code"], json::Value("CONFIRMATION_REQUIRED"));
  // Registered after the question, so the switch to b happens inside the confirmed call.
  // Registered earlier, it could already act on the asking call, and the question would be about
  // b.
  edited->edit_before_run([&] { point_at(b); });
  json::Value refused = execute("DELETE FROM t", body(asked)["confirmation_text"].as_string());
  ASSERT_EQ(refused["isError"], json::Value(true)) << json::to_string(refused);
  EXPECT_EQ(body(refused)["error"]["code"], json::Value("CONFIRMATION_TARGET_CHANGED"));
  EXPECT_NE(body(refused)["error"]["message"].as_string().find("nothing ran"), std::string::npos);
  set_policy("full_access");
  EXPECT_EQ(count(b), parse(R"([["2"]])"));
  // a is counted last on purpose: the connection then points at a again, which the second half of
  // the test relies on for its question and its run.
  EXPECT_EQ(count(a), parse(R"([["2"]])"));

  // Asked and run on the same database, the confirmation holds.
  set_policy("guarded");
  json::Value again = execute("DELETE FROM t");
  json::Value ran = execute("DELETE FROM t", body(again)["confirmation_text"].as_string());
  ASSERT_EQ(ran["isError"], json::Value(false)) << json::to_string(ran);
  set_policy("full_access");
  // The confirmed delete emptied a, and b still holds its two rows, so the statement reached just
  // the database it was asked for.
  EXPECT_EQ(count(a), parse(R"([["0"]])"));
  EXPECT_EQ(count(b), parse(R"([["2"]])"));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// The lambda makes the driver name the suffix of each test's name, so a failure shows which engine
// it came from.
INSTANTIATE_TEST_SUITE_P(Drivers, DbTools, ::testing::Values("sqlite", "postgres", "mysql"),
                         [](const auto& info) { return info.param; });

// Plants three marked passwords on different paths: one in a connection string given as the
// database name, one as the password, and one in a table name. They share the start "CanaryPw", so
// one search finds any of them in an answer.
TEST(DbToolsErrors, NoPasswordOrConnectionStringReachesAMessage) {
  auto pg = server("postgres");
  if (!pg) {
    if (in_ci()) FAIL() << "the postgres test server is missing (with-services.sh)";
    GTEST_SKIP() << "no postgres test server (run under scripts/with-services.sh)";
  }
  auto adapter = *LocalCommandBusAdapter::from_storage_mode(StorageMode::Ephemeral);
  McpServer mcp(adapter);
  json::Value params;
  // Returns the tool's answer or the request error as one text, so the searches below cover
  // whichever of the two comes back.
  auto call = [&](std::string_view tool, const std::string& args) {
    auto r = mcp.call_tool(&(params = parse("{\"name\":\"" + std::string(tool) + "\",\"arguments\":" + args + "}")));
    return r ? json::to_string(*r) : std::to_string(r.error().code) + " " + r.error().message;
  };
  // The database name is a whole connection string and does not exist on the server. Creating the
  // connection still works, so the first failure comes from the connection test.
  const std::string created =
      call("ostrel.db.create_connection", R"({"name":"canary","driver":"postgres","host":")" + pg->host +
                                              R"(","port":)" + std::to_string(pg->port) +
                                              R"(,"database":"postgres://app:CanaryPw1@db/x","username":")" + pg->user +
                                              R"(","sslMode":"disable","password":"CanaryPw2"})");
  ASSERT_EQ(created.find("CanaryPw2"), std::string::npos);
  const std::string id = parse(created)["structuredContent"]["connection"]["id"].as_string();
  const std::string tested = call("ostrel.db.test_connection", "{\"connectionId\":\"" + id + "\"}");
  // The answer must hold the fixed sentence as well as lack the password; an empty answer would
  // otherwise pass the search below.
  EXPECT_NE(tested.find("The command-bus database connection test failed."), std::string::npos) << tested;
  EXPECT_EQ(tested.find("CanaryPw"), std::string::npos) << tested;
  const std::string queried =
      call("ostrel.db.query_readonly", "{\"connectionId\":\"" + id + "\",\"sql\":\"SELECT 1\"}");
  EXPECT_EQ(queried.find("CanaryPw"), std::string::npos) << queried;
  // A server error that quotes a connection string back.
  const std::string good = call("ostrel.db.create_connection",
                                R"({"name":"good","driver":"postgres","host":")" + pg->host + R"(","port":)" +
                                    std::to_string(pg->port) + R"(,"database":")" + pg->database + R"(","username":")" +
                                    pg->user + R"(","sslMode":"disable","password":")" + pg->password + R"("})");
  const std::string good_id = parse(good)["structuredContent"]["connection"]["id"].as_string();
  // The double quotes make the connection string a table name. PostgreSQL's error for an unknown
  // table repeats that name, so the password would travel back inside the server's own message.
  const std::string echoed = call("ostrel.db.query_readonly", "{\"connectionId\":\"" + good_id +
                                                                  "\",\"sql\":\"SELECT * FROM \\\"postgres://app:"
                                                                  "CanaryPw3@db/x\\\"\"}");
  EXPECT_NE(echoed.find("DATABASE_ERROR"), std::string::npos) << echoed;
  // Shows that the server's message is part of the answer. Without it, the final search would find
  // no password simply because there was no message to hold one.
  EXPECT_NE(echoed.find("databaseMessage"), std::string::npos) << echoed;
  EXPECT_EQ(echoed.find("CanaryPw"), std::string::npos) << echoed;
}

// The engine's structure-format refusal keeps its reason in the adapter's answer; other
// validations keep no details.
TEST(DbToolsErrors, TheStructureFormatRefusalKeepsItsReason) {
  // Reduces the adapter's answer to its details as JSON text, so an empty object is visible as
  // "{}".
  const auto details = [](const core::AppError& error) {
    return json::to_string(from_database_app_error(kDbExportFailedMessage, error).details);
  };
  // The reason is the error's full message with its "validation error: " prefix. The export tool's
  // own refusal, tested above, gives a field and the bare reason instead.
  EXPECT_EQ(details(core::AppError::validation("structure export requires SQL format")),
            R"({"reason":"validation error: structure export requires SQL format"})");
  EXPECT_EQ(details(core::AppError::validation("export limit must be greater than zero")), "{}");
}

}  // namespace
}  // namespace ostrel::mcp::testing
