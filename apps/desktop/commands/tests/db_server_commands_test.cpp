// The database commands on the loopback PostgreSQL and MariaDB servers of
// scripts/with-services.sh, checked with psql and mariadb: a saved connection whose password
// lives in the keychain, its test and catalogs, a script with a held statement, a row edit,
// a stopped script, a statement past its time limit and an export.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "db_support.hpp"

namespace ostrel::desktop::testing {
namespace {

// One server under test and what differs between the two. sleep_sql stops before the parenthesis,
// so that a test can add the duration and an alias: "SELECT pg_sleep" becomes "SELECT pg_sleep(60)
// AS tag".
struct Server {
  std::string name;  // the variables' prefix
  std::string driver;
  std::string sleep_sql;  // the sleep function, called with seconds
};
// GoogleTest finds this by its name and argument type and uses it to print the parameter; without
// it a failure would show the raw bytes of the struct.
void PrintTo(const Server& s, std::ostream* out) { *out << s.driver; }

// Each test runs once per Server. It acts through the commands and checks through client(), the
// server's own command-line program, so that a wrong answer from the commands cannot confirm
// itself.
class DbServerCommandsTest : public DbCommandsTest, public ::testing::WithParamInterface<Server> {
 protected:
  void SetUp() override {
    // For the name "PG" the host is read from OSTREL_TEST_PG_HOST, and the other four variables
    // likewise.
    const std::string prefix = "OSTREL_TEST_" + GetParam().name + "_";
    auto var = [&](const char* key) { return env_var((prefix + key).c_str()); };
    // All five variables are needed. If one is missing, setup ends before the base fixture is set
    // up and before table gets a name, which TearDown relies on.
    if (!var("HOST") || !var("PLAIN_PORT") || !var("USER") || !var("PASSWORD") || !var("DB")) {
      if (env_var("CI") == std::optional<std::string>("true"))
        FAIL() << "the " << GetParam().name << " server is missing";
      GTEST_SKIP() << "needs the servers of scripts/with-services.sh";
    }
    host = *var("HOST");
    port = *var("PLAIN_PORT");
    user = *var("USER");
    password = *var("PASSWORD");
    database = *var("DB");
    DbCommandsTest::SetUp();
    ws = active_workspace();
    // The process id keeps runs on the same server apart: process 4321 uses cmd_items_4321. Both
    // tests share the name within one process, so each has to leave the table dropped for the
    // next.
    table = "cmd_items_" + std::to_string(::getpid());
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp failed or skipped. An empty name then means that
    // there is no server to talk to. IF EXISTS covers a test that ended before creating the table.
    if (!table.empty()) client("DROP TABLE IF EXISTS " + table);
    DbCommandsTest::TearDown();
  }
  bool postgres() const { return GetParam().driver == "postgres"; }
  // The server's own client: rows tab-separated, one per line, no header.
  std::string client(const std::string& sql) {
    // psql takes the password from the environment. -X ignores the user's startup file, which
    // could change the output, and -At drops headers and alignment. A null prints as an empty
    // field.
    if (postgres()) {
      return shell_output("PGPASSWORD=" + shell_word(password) + " psql -X -q -At -F '\t' -h " + host + " -p " + port +
                          " -U " + shell_word(user) + " -d " + shell_word(database) + " -c " + shell_word(sql));
    }
    // The password must follow -p without a space; otherwise the client would prompt for it and
    // take the next word as the database. A null prints as the word NULL.
    return shell_output("mariadb -B -N -h " + host + " -P " + port + " -u " + shell_word(user) + " -p" +
                        shell_word(password) + " " + shell_word(database) + " -e " + shell_word(sql));
  }
  // Fields without the enclosing braces, so that callers can append more, such as readOnly, or
  // embed them in a larger input. port is kept as text but inserted without quotes, so it arrives
  // as a JSON number.
  std::string connection_fields() {
    return R"("driver":)" + json_text(GetParam().driver) + R"(,"host":)" + json_text(host) + R"(,"port":)" + port +
           R"(,"database":)" + json_text(database) + R"(,"username":)" + json_text(user) + R"(,"sslMode":"disable")";
  }

  std::string host, port, user, password, database, table;
};

// Answers of the page's commands read next to what the server's own client sees.
TEST_P(DbServerCommandsTest, ConnectionScriptRowEditStopAndExport) {
  const std::string conn = save_connection(connection_fields(), json_text(password));
  const std::string w = json_text(ws);
  const std::string c = json_text(conn);
  auto tested = call("database_connection_test", R"({"workspaceId":)" + w + R"(,"connectionId":)" + c + "}");
  ASSERT_TRUE(tested.ok) << tested.text();
  // Two different results: tested.ok says that the command answered without an error, the "ok"
  // field inside says that the connection test passed.
  EXPECT_EQ(core::json::to_string(tested["ok"]), "true");
  auto catalogs = call("database_catalogs_list", R"({"workspaceId":)" + w + R"(,"connectionId":)" + c + "}");
  ASSERT_TRUE(catalogs.ok) << catalogs.text();
  EXPECT_NE(catalogs.text().find(json_text(database)), std::string::npos) << catalogs.text();
  // Tests settings that are not saved, with a wrong password. The password is a distinctive word
  // so that the next check can search the whole error for it.
  auto refused = call("database_connection_test_input", R"({"input":{"workspaceId":)" + w + R"(,"name":"x",)" +
                                                            connection_fields() + R"(},"secret":"wrong-secret-7"})");
  EXPECT_EQ(core::json::to_string(refused["code"]), R"("DATABASE_ERROR")");
  EXPECT_EQ(refused.text().find("wrong-secret-7"), std::string::npos) << refused.text();

  // The second row has a null quantity on purpose: the read, the row edit and its original values
  // below all depend on it.
  const std::string script = "CREATE TABLE " + table +
                             " (id INT PRIMARY KEY, name VARCHAR(20), qty INT); INSERT INTO " + table +
                             " VALUES (1, 'bolt', 10), (2, 'nut', NULL)";
  // Without confirmMutation the script is held, and the server's own count of 0 shows that not
  // even its first statement ran. The same runId is then used again for the confirmed run.
  auto held = call("database_script_execute", input(conn, R"("sql":)" + json_text(script) + R"(,"runId":"create")"));
  EXPECT_EQ(core::json::to_string(held["code"]), R"("CONFIRMATION_REQUIRED")") << held.text();
  EXPECT_EQ(client("SELECT COUNT(*) FROM information_schema.tables WHERE table_name = '" + table + "'"), "0\n");
  auto ran = call("database_script_execute",
                  input(conn, R"("sql":)" + json_text(script) + R"(,"runId":"create","confirmMutation":true)"));
  ASSERT_TRUE(ran.ok) << ran.text();

  auto read = call("database_query_execute",
                   input(conn, R"("sql":)" + json_text("SELECT id, name, qty FROM " + table + " ORDER BY id")));
  ASSERT_TRUE(read.ok) << read.text();
  // Values arrive as strings whatever the column type, 10 as "10"; only a null stays a JSON null.
  EXPECT_EQ(core::json::to_string(read["rows"]), R"([["1","bolt","10"],["2","nut",null]])");
  EXPECT_EQ(client("SELECT id, name, qty FROM " + table + " ORDER BY id"),
            postgres() ? "1\tbolt\t10\n2\tnut\t\n" : "1\tbolt\t10\n2\tnut\tNULL\n");

  auto schema = call("database_schema_get", R"({"workspaceId":)" + w + R"(,"connectionId":)" + c + "}");
  ASSERT_TRUE(schema.ok) << schema.text();
  EXPECT_NE(schema.text().find(json_text(table)), std::string::npos);

  // primaryKey selects the row and originalValues gives its contents as last read. The old
  // quantity was null, which is expressed by "mode":"null" in place of a value.
  auto edit =
      call("database_row_mutate", input(conn, R"("tableName":)" + json_text(table) +
                                                  R"(,"operation":"update","values":[{"column":"qty","value":"3"}],)"
                                                  R"("primaryKey":[{"column":"id","value":"2"}],"originalValues":[)"
                                                  R"({"column":"id","value":"2"},{"column":"name","value":"nut"},)"
                                                  R"({"column":"qty","mode":"null"}],"confirmMutation":true)"));
  ASSERT_TRUE(edit.ok) << edit.text();
  EXPECT_EQ(client("SELECT qty FROM " + table + " WHERE id = 2"), "3\n");

  // The table's structure names the columns the server lists, the key first.
  auto structure = call("database_table_structure", input(conn, R"("tableName":)" + json_text(table)));
  ASSERT_TRUE(structure.ok) << structure.text();
  std::string names;
  // A line break after each name, the last one included, gives the same shape as the client's
  // output of one row per line.
  for (const auto& column : structure["columns"].as_array()) names += column.find("name")->as_string() + "\n";
  EXPECT_EQ(names,
            client("SELECT column_name FROM information_schema.columns WHERE table_name = '" + table +
                   "' AND table_schema = " + (postgres() ? "'public'" : "DATABASE()") + " ORDER BY ordinal_position"));
  EXPECT_EQ(core::json::to_string(*structure["columns"].as_array()[0].find("primaryKey")), "true");

  // A read-only connection reads, and refuses a write even when the write is confirmed.
  const std::string ro = save_connection(connection_fields() + R"(,"readOnly":true)", json_text(password));
  auto ro_read = call("database_query_execute", input(ro, R"("sql":)" + json_text("SELECT COUNT(*) FROM " + table)));
  ASSERT_TRUE(ro_read.ok) << ro_read.text();
  EXPECT_EQ(core::json::to_string(ro_read["rows"]), R"([["2"]])");
  struct Refused {
    std::string command, fields, message;
  };
  // The script's first statement is a plain read, and the message names statement 2: statements
  // are counted from 1. The row count after the loop shows that neither delete reached the table.
  for (const auto& r : std::vector<Refused>{
           {"database_query_execute", R"("sql":)" + json_text("DELETE FROM " + table) + R"(,"confirmMutation":true)",
            "read-only: this connection is read-only; mutation statements are not allowed"},
           {"database_script_execute",
            R"("sql":)" + json_text("SELECT 1; DELETE FROM " + table) + R"(,"runId":"ro","confirmMutation":true)",
            "read-only: statement 2 is not allowed on this read-only connection"},
       }) {
    SCOPED_TRACE(r.command);
    expect_error(call(r.command, input(ro, r.fields)), "READ_ONLY_CONNECTION", r.message);
  }
  EXPECT_EQ(client("SELECT COUNT(*) FROM " + table), "2\n");

  // A stop cancels the statement in flight on the server and skips what has not started.
  const std::string sleep_tag = "stopped_" + table;
  // Counts the sessions running a statement that contains the tag. The asking session has to be
  // left out, because its own query contains the tag too. PostgreSQL also needs the "active"
  // filter, since it goes on showing the last query of an idle session.
  const auto on_server = [&](const std::string& tag) {
    return client(postgres() ? "SELECT COUNT(*) FROM pg_stat_activity WHERE state = 'active' AND "
                               "pid <> pg_backend_pid() AND query LIKE '%" +
                                   tag + "%'"
                             : "SELECT COUNT(*) FROM information_schema.processlist WHERE id <> CONNECTION_ID() "
                               "AND info LIKE '%" +
                                   tag + "%'");
  };
  // The call returns only when the script ends, so it needs a thread of its own.
  // std::launch::async is required: a deferred call would not start before get(), and the loop
  // below would wait for nothing.
  auto sleeping = std::async(std::launch::async, [&] {
    return call("database_script_execute",
                input(conn, R"("sql":)" + json_text(GetParam().sleep_sql + "(60) AS " + sleep_tag + "; SELECT 1") +
                                R"(,"runId":"sleep")"));
  });
  // Waits until the server shows the statement running, with pauses of up to 300 times 50 ms, or
  // 15 seconds, so that the stop meets a statement in flight.
  for (int i = 0; i < 300 && on_server(sleep_tag) != "1\n"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(call("database_script_stop", R"({"workspaceId":)" + w + R"(,"runId":"sleep"})").text(), "true");
  auto slept = sleeping.get();
  // A stopped script is still a successful answer. What happened is in "stopped" and in the status
  // of each statement: the cancelled one failed, the one behind it was skipped.
  ASSERT_TRUE(slept.ok) << slept.text();
  EXPECT_EQ(core::json::to_string(slept["stopped"]), "true") << slept.text();
  const auto& statements = slept["statements"].as_array();
  ASSERT_EQ(statements.size(), 2u) << slept.text();
  EXPECT_EQ(statements[0].find("status")->as_string(), "failed") << slept.text();
  EXPECT_EQ(statements[1].find("status")->as_string(), "skipped") << slept.text();
  EXPECT_EQ(on_server(sleep_tag), "0\n");
  // The run has ended, so its id no longer names anything to stop; the answer is false, not an
  // error.
  EXPECT_EQ(call("database_script_stop", R"({"workspaceId":)" + w + R"(,"runId":"sleep"})").text(), "false");

  // A statement past its time limit is cancelled on the server, and the connection serves
  // the next statement.
  const std::string tag = "timed_out_" + table;
  auto late =
      call("database_query_execute",
           input(conn, R"("sql":)" + json_text(GetParam().sleep_sql + "(20) AS " + tag) + R"(,"timeoutMs":1000)"));
  expect_error(late, "QUERY_TIMEOUT", "timeout: query exceeded the 1000 ms timeout; completion may be uncertain");
  const std::string running =
      postgres() ? "SELECT COUNT(*) FROM pg_stat_activity WHERE state = 'active' AND pid <> pg_backend_pid() AND "
                   "query LIKE '%" +
                       tag + "%'"
                 : "SELECT COUNT(*) FROM information_schema.processlist WHERE id <> CONNECTION_ID() AND info LIKE '%" +
                       tag + "%'";
  std::string left = client(running);
  // The cancellation may take effect on the server slightly after the answer. The pauses add up to
  // at most 10 seconds, well under the 19 or so that the 20-second sleep has left after its
  // 1-second limit, so a count of 0 points to a cancellation and not to a sleep that ran out.
  for (int i = 0; i < 100 && left != "0\n"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    left = client(running);
  }
  EXPECT_EQ(left, "0\n");
  auto next = call("database_query_execute", input(conn, R"("sql":"SELECT 41 + 1")"));
  ASSERT_TRUE(next.ok) << next.text();
  EXPECT_EQ(core::json::to_string(next["rows"]), R"([["42"]])");

  const auto dest = data.path().parent_path() / "export.csv";
  auto exported =
      call("database_export_table",
           input(conn, R"("tableName":)" + json_text(table) + R"(,"content":"data","format":"csv","destinationPath":)" +
                           json_text(dest.string())));
  ASSERT_TRUE(exported.ok) << exported.text();
  std::ifstream in(dest);
  std::stringstream text;
  text << in.rdbuf();
  // Lines end in CR LF, the header's too, and bolt's and nut's quantities are 10 and the edited 3.
  // The row count below leaves out the header: three lines, two rows.
  EXPECT_EQ(text.str(), "id,name,qty\r\n1,bolt,10\r\n2,nut,3\r\n");
  EXPECT_EQ(core::json::to_string(exported["rowCount"]), "2");

  // The SQL export of structure and data, read back by the server's own client into the
  // dropped table, gives the same rows.
  const auto dump = data.path().parent_path() / "export.sql";
  auto dumped = call("database_export_table",
                     input(conn, R"("tableName":)" + json_text(table) +
                                     R"(,"content":"structure-and-data","format":"sql","destinationPath":)" +
                                     json_text(dump.string())));
  ASSERT_TRUE(dumped.ok) << dumped.text();
  // With the table gone, the rows can come back only if the dump holds both the CREATE and the
  // INSERT statements.
  client("DROP TABLE " + table);
  if (postgres()) {
    // By default psql carries on after a failed statement; ON_ERROR_STOP makes it stop at the
    // first one, so that a broken dump is not half applied.
    shell_output("PGPASSWORD=" + shell_word(password) + " psql -X -q -v ON_ERROR_STOP=1 -h " + host + " -p " + port +
                 " -U " + shell_word(user) + " -d " + shell_word(database) + " -f " + shell_word(dump.string()));
  } else {
    shell_output("mariadb -h " + host + " -P " + port + " -u " + shell_word(user) + " -p" + shell_word(password) + " " +
                 shell_word(database) + " < " + shell_word(dump.string()));
  }
  // One expected text serves both servers here, because the edit has replaced the only null, which
  // the two clients print differently.
  EXPECT_EQ(client("SELECT id, name, qty FROM " + table + " ORDER BY id"), "1\tbolt\t10\n2\tnut\t3\n");
}

// A row edit of an enum and (on PostgreSQL) an array column; PostgreSQL binds each value cast
// to the column's own type name, here a mixed-case one that needs quoting.
TEST_P(DbServerCommandsTest, TypedRowEdit) {
  // PostgreSQL folds unquoted names to lower case, so without quotes Mood_cmd_items_4321 would be
  // looked up as mood_cmd_items_4321 and not found.
  const std::string type = "Mood_" + table;
  if (postgres()) {
    client("CREATE TYPE \"" + type + "\" AS ENUM ('ok', 'sad'); CREATE TABLE " + table +
           " (id INT PRIMARY KEY, mood \"" + type + "\", tags TEXT[]); INSERT INTO " + table +
           " VALUES (1, 'ok', '{a,b}')");
  } else {
    // MariaDB has no array type. The column is plain text holding the same characters, so that one
    // edit and one expected result fit both servers.
    client("CREATE TABLE " + table + " (id INT PRIMARY KEY, mood ENUM('ok', 'sad'), tags VARCHAR(20)); INSERT INTO " +
           table + " VALUES (1, 'ok', '{a,b}')");
  }
  const std::string conn = save_connection(connection_fields(), json_text(password));
  auto edit =
      call("database_row_mutate",
           input(conn, R"("tableName":)" + json_text(table) +
                           R"(,"operation":"update","values":[{"column":"mood","value":"sad"},)"
                           R"({"column":"tags","value":"{c}"}],"primaryKey":[{"column":"id","value":"1"}],)"
                           R"("originalValues":[{"column":"mood","value":"ok"},{"column":"tags","value":"{a,b}"}],)"
                           R"("confirmMutation":true)"));
  EXPECT_TRUE(edit.ok) << edit.text();
  EXPECT_EQ(client("SELECT mood, tags FROM " + table), "sad\t{c}\n");
  // The table has to go first, as PostgreSQL refuses to drop a type that a column still uses.
  // TearDown drops only tables, so the type would otherwise stay on the server.
  if (postgres()) client("DROP TABLE " + table + "; DROP TYPE \"" + type + "\"");
}

// The last argument names each instance after its driver, so the tests end in /postgres and /mysql
// instead of a number. The names must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Servers, DbServerCommandsTest,
                         ::testing::Values(Server{"PG", "postgres", "SELECT pg_sleep"},
                                           Server{"MYSQL", "mysql", "SELECT SLEEP"}),
                         [](const auto& info) { return info.param.driver; });

}  // namespace
}  // namespace ostrel::desktop::testing
