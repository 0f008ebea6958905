// Database script runs through the bus: confirmation held before anything runs, stop on
// error, the run's activity (and the warning when it cannot be written), and a stop request
// while a statement runs on the loopback PostgreSQL server.
#include <chrono>
#include <future>
#include <thread>

#include "database_support.hpp"
#include "ostrel/bus/database_commands.hpp"
#include "ostrel/core/models/database.hpp"

namespace ostrel::bus::testing {
namespace {

using namespace std::chrono_literals;

// Runs multi-statement scripts through the bus and checks the outcome per statement, the run's
// totals and its recorded activity. The SQLite test goes through one script twice, first held and
// then confirmed, and relies on the held run having changed nothing. The PostgreSQL test runs a
// script on a second thread, watches the server until the slow statement is active, and only then
// sends the stop request. The run id links a running script to that request.
class DatabaseScriptCommandsTest : public DatabaseBusTest {
 protected:
  DatabaseScriptInput script(const std::string& connection_id, const std::string& sql, bool confirm,
                             const std::string& run_id = "run") {
    DatabaseScriptInput in;
    in.query.workspace_id = main_id;
    in.query.connection_id = connection_id;
    in.query.sql = sql;
    if (confirm) in.query.confirm_mutation = true;
    in.run_id = run_id;
    return in;
  }
};

TEST_F(DatabaseScriptCommandsTest, ScriptRunsAndTheirActivity) {
  const std::string id = save(sqlite_input("lite"));
  const std::string sql = "CREATE TABLE t(v TEXT); INSERT INTO t VALUES ('a'); INSERT INTO nope VALUES (1); SELECT 1";

  auto held = bus::DatabaseCommands(*bus).execute_database_script(script(id, sql, false));
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().code(), "CONFIRMATION_REQUIRED");
  // Indices count from 1 and name the statements that need confirmation; the final SELECT is not
  // among them. Ranges are offsets into the script with an exclusive end that takes in the
  // semicolon: the CREATE is 22 characters plus ";", so it ends at 23, and the next statement
  // starts at 24, after the space.
  EXPECT_EQ(core::json::to_string(*held.error().details()),
            R"({"confirmed":false,"statementCount":4,"statementIndices":[1,2,3],"statementRanges":[{"end":23,)"
            R"("start":0},{"end":51,"start":24},{"end":80,"start":52},{"end":89,"start":81}]})");
  EXPECT_EQ(activity_count("database.script.execute"), 0) << "a refused run records nothing";

  // CREATE TABLE can succeed here only because the held call did not run it. A failing statement
  // does not fail the call; it shows up in that statement's status.
  auto ran = bus::DatabaseCommands(*bus).execute_database_script(script(id, sql, true));
  ASSERT_TRUE(ran) << ran.error().message();
  std::vector<std::string> statuses;
  for (const auto& s : ran->statements) statuses.push_back(s.status);
  EXPECT_EQ(statuses, (std::vector<std::string>{"success", "success", "failed", "skipped"}));
  EXPECT_TRUE(ran->warnings.empty());
  // Skipped statements have no count of their own: 4 in total, 2 succeeded, 1 failed, which leaves
  // 1. Ending on an error leaves stopped false, which is kept for stop requests.
  EXPECT_EQ(last_activity("database.script.execute"),
            main_id + "|" + id + R"(|{"failedCount":1,"statementCount":4,"stopped":false,"successCount":2})");

  EXPECT_EQ(bus::DatabaseCommands(*bus).stop_database_script(main_id, "run"), false) << "the run has ended";
  EXPECT_EQ(bus::DatabaseCommands(*bus).stop_database_script(" ", "run").error().message(),
            "validation error: workspace id cannot be empty");

  refuse_activity();
  // A script of reads alone needs no confirmation, yet it still tries to record activity. When
  // that fails the results are returned with a warning, unlike a single write query, which then
  // returns an error. The count of 1 shows that the insert before the failed statement was kept.
  auto unrecorded = bus::DatabaseCommands(*bus).execute_database_script(script(id, "SELECT count(*) FROM t", false));
  ASSERT_TRUE(unrecorded) << unrecorded.error().message();
  EXPECT_EQ(unrecorded->statements.at(0).result->rows.at(0).at(0), "1");
  EXPECT_EQ(unrecorded->warnings, (std::vector<std::string>{"database.batch.activityFailed"}));
}

TEST_F(DatabaseScriptCommandsTest, StopWhileAStatementRunsIsRecordedAsStopped) {
  OSTREL_BUS_REQUIRE_SERVER(pg, "PG");
  const std::string id = save(server_input(main_id, "postgres", pg), pg.password);
  // The lambda captures by reference, which holds even if an assertion below returns early: a
  // future from std::async waits for its task when destroyed, and id is declared before it.
  auto running = std::async(std::launch::async, [&] {
    return bus::DatabaseCommands(*bus).execute_database_script(
        script(id, "SELECT 1; SELECT pg_sleep(3) AS bus_script_stop_probe; SELECT 3", false, "long"));
  });
  // Wait until the sleep is running on the server, then ask the run to stop. The alias keeps
  // other tests' sleeps on the shared server out of the probe.
  const DatabaseQueryInput probe =
      query(id, "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE 'SELECT pg_sleep(3) AS "
                "bus_script_stop_probe%'");
  bool active = false;
  // Up to 200 tries with 25 ms pauses give at least 5 seconds for the sleep to appear. A failed
  // probe counts as not active and is tried again.
  for (int i = 0; i < 200 && !active; ++i) {
    auto seen = bus::DatabaseCommands(*bus).execute_database_query(probe);
    active = seen && seen->rows.at(0).at(0) == "1";
    if (!active) std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(active);
  EXPECT_EQ(bus::DatabaseCommands(*bus).stop_database_script(main_id, "long"), true);
  auto r = running.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->stopped);
  EXPECT_EQ(r->statements.at(1).status, "success") << "the running statement is not interrupted";
  EXPECT_EQ(r->statements.at(2).status, "skipped");
  EXPECT_EQ(last_activity("database.script.execute"),
            main_id + "|" + id + R"(|{"failedCount":0,"statementCount":3,"stopped":true,"successCount":2})");
}

}  // namespace
}  // namespace ostrel::bus::testing
