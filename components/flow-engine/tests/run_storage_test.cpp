// Stored runs: the lease, the recovery of stale runs (also by a second process on the same
// file), cancellation, and paging by key.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "flow_store_support.hpp"
#include "ostrel/flow/storage.hpp"

// POSIX leaves the declaration of this variable to the program. run_child copies it for the child.
extern char** environ;

namespace ostrel::flow::testing {
namespace {

using core::ErrorKind;
using core::models::flow::FlowRunPage;
using namespace std::chrono_literals;
using FlowRunStoreTest = FlowStoreTest;

// Padding to three digits makes text order equal number order up to 999, which matters where runs
// with equal start times are ordered by id.
std::string run_id(int n) { return fmt::format("run-{:03}", n); }

// The heartbeat's cancel flag once a cancel of a row without a task here has been written
// (on a thread of the cancel's own), or the last flag read after 10 s.
std::optional<std::int64_t> flag_after_cancel(const FlowService& runs, std::string_view workspace_id,
                                              std::string_view id) {
  // Empty means that the heartbeat failed or matched no running row; 0 means that no cancel has
  // been seen yet. Each poll is a real heartbeat and therefore also renews the run's lease.
  std::optional<std::int64_t> flag;
  for (int i = 0; i < 1000; ++i) {
    auto beat = runs.heartbeat(workspace_id, id);
    EXPECT_TRUE(beat) << beat.error().message();
    if (!beat) return std::nullopt;
    flag = *beat;
    // An empty optional also differs from 0, so a run that is already finished or lost ends the
    // wait at once instead of after 1000 rounds.
    if (flag != 0) break;
    std::this_thread::sleep_for(10ms);
  }
  return flag;
}

// ---------------------------------------------------------------- lease and recovery

TEST_F(FlowRunStoreTest, LeaseCancelAndFinish) {
  FlowService runs = service();
  // Inserting starts the lease: updated_at equals the start time and finished_at is still null.
  ASSERT_OK(runs.insert_run(run("r1", "flow", now_text())));
  EXPECT_EQ(column("SELECT status || ' ' || started_at || ' ' || updated_at || ' ' || ifnull(finished_at, '-') "
                   "FROM flow_runs"),
            "running " + now_text() + " " + now_text() + " -");

  // The clock moves first, so that the heartbeat's new updated_at differs from the inserted one.
  advance(1s);
  ASSERT_OK_AND_ASSIGN(auto flag, runs.heartbeat("ws", "r1"));
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(column("SELECT updated_at FROM flow_runs"), now_text());
  // Cancelling a running run only records the request, so the run comes back as still Running. The
  // task that owns it sees the flag 1 at its next heartbeat and writes the final status itself, as
  // persist_run does below.
  ASSERT_OK_AND_ASSIGN(FlowRun cancelled, runs.cancel("ws", "r1"));
  EXPECT_EQ(cancelled.status, FlowRunStatus::Running);
  EXPECT_EQ(flag_after_cancel(runs, "ws", "r1"), 1);
  // Another workspace's id does not match.
  ASSERT_OK_AND_ASSIGN(flag, runs.heartbeat("other", "r1"));
  EXPECT_EQ(flag, std::nullopt);

  // The final write closes the row to every later writer.
  FlowRun finished = run("r1", "flow", cancelled.started_at);
  finished.status = FlowRunStatus::Cancelled;
  finished.finished_at = now_text();
  finished.steps[0].status = FlowStepRunStatus::Cancelled;
  ASSERT_OK(runs.persist_run(finished));
  // The status is stored twice, in its own column and inside the JSON text, and the final write
  // has to change both.
  EXPECT_EQ(column("SELECT status || ' ' || finished_at || ' ' || json_extract(run_json, '$.status') FROM flow_runs"),
            "cancelled " + now_text() + " cancelled");
  // Even an identical write is refused, because the row is no longer running. A heartbeat likewise
  // finds nothing to renew.
  auto late = runs.persist_run(finished);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "FLOW_RUN_LEASE_LOST");
  ASSERT_OK_AND_ASSIGN(flag, runs.heartbeat("ws", "r1"));
  EXPECT_EQ(flag, std::nullopt);

  // Cancelling a finished run returns it as stored.
  ASSERT_OK_AND_ASSIGN(FlowRun stored, runs.get_run("ws", "r1"));
  EXPECT_EQ(stored, finished);
  ASSERT_OK_AND_ASSIGN(FlowRun again, runs.cancel("ws", "r1"));
  EXPECT_EQ(again, finished);

  // A run of another workspace gives the same error as an id that does not exist, so a caller
  // cannot tell the two apart.
  for (auto result : {runs.get_run("ws", "nope"), runs.cancel("ws", "nope"), runs.get_run("other", "r1")}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(result.error().text(), "flow run");
  }
}

// The body parses on its own, but the run around it adds levels that the reader would refuse. It
// is therefore stored as its JSON text, and reading and cancelling, which both return the decoded
// run, still work.
TEST_F(FlowRunStoreTest, ARunHoldingTheDeepestResponseBodyReadsAndCancels) {
  // A response body of 127 levels, the deepest one that parses, as an attempt's output.
  json::Value body("end");
  // Wraps the text once per round, from the inside out, which gives 127 arrays.
  for (int i = 0; i < 127; ++i) {
    json::Value outer = json::Value::array();
    outer.push_back(std::move(body));
    body = std::move(outer);
  }
  json::Value output = json::Value::object();
  output.insert("body", body);
  FlowRun deep = run("r1", "flow", now_text());
  deep.steps[0].attempts.push_back({.number = 1, .input = json::Value::object(), .output = output});
  FlowService runs = service();
  // Both ways of writing a run are used, since each has to leave a row that can be read.
  ASSERT_OK(runs.insert_run(deep));
  ASSERT_OK(runs.persist_run(deep));

  ASSERT_OK_AND_ASSIGN(FlowRun read, runs.get_run("ws", "r1"));
  EXPECT_EQ(*read.steps[0].attempts[0].output->find("body"), json::Value(json::to_string(body)));
  ASSERT_OK_AND_ASSIGN(FlowRun cancelled, runs.cancel("ws", "r1"));
  EXPECT_EQ(cancelled.status, FlowRunStatus::Running);
  EXPECT_EQ(flag_after_cancel(runs, "ws", "r1"), 1);
}

// Each call makes a new service. They share the fixture's clock and database, so the lease lives
// in the row and not in a service object.
TEST_F(FlowRunStoreTest, RecoversRunsWithoutAHeartbeatForMoreThanThirtySeconds) {
  const std::string started = now_text();
  ASSERT_OK(service().insert_run(run("r1", "flow", started)));
  ASSERT_OK(service().insert_run(run("r2", "flow", started)));

  advance(29s);
  // Only r2 is renewed here. At 29 s r1 is still within its lease, and reading it must change
  // nothing.
  ASSERT_OK(service().heartbeat("ws", "r2"));
  ASSERT_OK_AND_ASSIGN(FlowRun fresh, service().get_run("ws", "r1"));
  EXPECT_EQ(fresh, run("r1", "flow", started));

  advance(2s);  // r1: 31 s, r2: 2 s
  const std::string recovered_at = now_text();
  // Reading is what triggers the recovery: no background task runs in this test. The recovered run
  // gets the reader's time as its finish time.
  ASSERT_OK_AND_ASSIGN(FlowRun recovered, service().get_run("ws", "r1"));
  EXPECT_EQ(recovered.status, FlowRunStatus::Interrupted);
  EXPECT_EQ(recovered.error, "FLOW_INTERRUPTED");
  EXPECT_EQ(recovered.finished_at, recovered_at);
  ASSERT_EQ(recovered.steps.size(), 2u);
  // The running step is interrupted and loses its next check, while the step that never started is
  // skipped.
  EXPECT_EQ(recovered.steps[0].status, FlowStepRunStatus::Interrupted);
  EXPECT_EQ(recovered.steps[0].error, "FLOW_INTERRUPTED");
  EXPECT_EQ(recovered.steps[0].next_check_at, std::nullopt);
  EXPECT_EQ(recovered.steps[1].status, FlowStepRunStatus::Skipped);
  // Recovery leaves updated_at at the last sign of life, so the row still shows when the
  // heartbeats stopped.
  EXPECT_EQ(column("SELECT status || ' ' || finished_at || ' ' || updated_at FROM flow_runs WHERE id = 'r1'"),
            "interrupted " + recovered_at + " " + started);
  ASSERT_OK_AND_ASSIGN(FlowRun alive, service().get_run("ws", "r2"));
  EXPECT_EQ(alive.status, FlowRunStatus::Running);

  // The task that comes back late has lost its run.
  auto late = service().persist_run(run("r1", "flow", started));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "FLOW_RUN_LEASE_LOST");
  ASSERT_OK_AND_ASSIGN(auto flag, service().heartbeat("ws", "r1"));
  EXPECT_EQ(flag, std::nullopt);
  // The refused write and the heartbeat must have left the recovered row as it was.
  ASSERT_OK_AND_ASSIGN(FlowRun still, service().get_run("ws", "r1"));
  EXPECT_EQ(still, recovered);
}

// Decoding settles open steps only when the run itself is interrupted. A running run with running
// and pending steps has to come back exactly as written.
TEST(FlowRunDecode, RepairsOnlyInterruptedRuns) {
  FlowRun r;
  r.id = "r";
  r.workspace_id = "ws";
  r.flow_id = "f";
  r.definition = definition("F");
  r.context.inputs = json::Value::object();
  r.resources = json::Value::object();
  r.started_at = "2026-01-01T00:00:00+00:00";
  // One step for each outcome, "s0" to "s3", all with a check time, so that the comparison shows
  // which steps lose it.
  for (auto status : {FlowStepRunStatus::Succeeded, FlowStepRunStatus::Running, FlowStepRunStatus::Pending,
                      FlowStepRunStatus::Failed}) {
    FlowStepRun step;
    step.step_id = fmt::format("s{}", r.steps.size());
    step.status = status;
    step.next_check_at = r.started_at;
    r.steps.push_back(step);
  }
  ASSERT_OK_AND_ASSIGN(FlowRun running, storage::decode_run(r.serialize()));
  EXPECT_EQ(running, r);

  // Of the four steps only two change. The running one is interrupted, gets the error and loses
  // its check time; the pending one is skipped but keeps its check time. The succeeded and failed
  // ones stay as they are.
  r.status = FlowRunStatus::Interrupted;
  ASSERT_OK_AND_ASSIGN(FlowRun repaired, storage::decode_run(r.serialize()));
  FlowRun expected = r;
  expected.steps[1].status = FlowStepRunStatus::Interrupted;
  expected.steps[1].error = "FLOW_INTERRUPTED";
  expected.steps[1].next_check_at.reset();
  expected.steps[2].status = FlowStepRunStatus::Skipped;
  EXPECT_EQ(repaired, expected);

  // Valid JSON of the wrong shape, here a number as the id, is a serialization error just like
  // broken text.
  auto bad = storage::decode_run("{\"id\": 1}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::Serialization);
}

// ---------------------------------------------------------------- a second process

// Runs this binary again as FlowRunChild.DISABLED_Main with extra environment; returns its
// exit status.
int run_child(const std::map<std::string, std::string>& env) {
  // The strings are all stored before any pointer to them is taken, because a growing vector moves
  // its strings and would leave the pointers dangling. Extra variables are appended, not merged,
  // so a name already in the environment would appear twice.
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) vars.emplace_back(*e);
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  // The spawn call finds the end of the environment by this null pointer, as it does for argv.
  envp.push_back(nullptr);
  // Linux resolves this path to the running binary, so the child has the same test code. The last
  // flag is needed because the test's DISABLED_ prefix keeps it out of normal runs. The strings
  // are variables since argv takes non-const pointers.
  std::string exe = "/proc/self/exe", filter = "--gtest_filter=FlowRunChild.DISABLED_Main",
              disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};
  pid_t pid = -1;
  // posix_spawn returns an error number and not -1, hence the test against 0.
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A child ended by a signal has no exit status and is reported as -1, which no normal exit
  // gives.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The child: reads run FLOW_CHILD_RUN of workspace "ws" from FLOW_CHILD_DB with its clock
// fixed at FLOW_CHILD_NOW_NS (nanoseconds since the epoch) and writes the stored status to
// FLOW_CHILD_OUT.
TEST(FlowRunChild, DISABLED_Main) {
  // Without the variable the test was not started by run_child, and it skips, so a run of all
  // disabled tests does not fail here.
  const char* db_path = std::getenv("FLOW_CHILD_DB");
  if (db_path == nullptr) GTEST_SKIP() << "started by FlowRunStoreTest only";
  const auto now =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(std::stoll(std::getenv("FLOW_CHILD_NOW_NS")))));
  // The child opens the file with a connection of its own, so it shares nothing with the parent
  // but the file.
  ASSERT_OK_AND_ASSIGN(auto db, ostrel::storage::LocalDb::connect_path(db_path));
  FlowService runs(db, [now] { return now; });
  ASSERT_OK_AND_ASSIGN(FlowRun stored, runs.get_run("ws", std::getenv("FLOW_CHILD_RUN")));
  // The temporary stream closes at the end of the statement, so the text is written before the
  // child exits.
  std::ofstream(std::getenv("FLOW_CHILD_OUT")) << core::models::flow::wire_name(stored.status);
}

// The parent's clock stands still throughout; only the child's clock is set later. What the parent
// sees of a recovery must therefore have come through the file.
TEST_F(FlowRunStoreTest, AnotherProcessRecoversAndCancelsOnTheSameFile) {
  FlowService runs = service();
  ASSERT_OK(runs.insert_run(run("r1", "flow", now_text())));
  const auto heartbeat_at = *clock;
  ASSERT_OK(runs.heartbeat("ws", "r1"));

  const std::filesystem::path out = dir_ / "child.txt";
  // Runs the child with its clock at the given time after the heartbeat and returns the status it
  // wrote. The child truncates the output file on opening, so a second call does not see the first
  // answer.
  auto child_reads_at = [&](std::chrono::seconds after_heartbeat) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>((heartbeat_at + after_heartbeat).time_since_epoch());
    const int status = run_child({{"FLOW_CHILD_DB", file().string()},
                                  {"FLOW_CHILD_RUN", "r1"},
                                  {"FLOW_CHILD_NOW_NS", std::to_string(ns.count())},
                                  {"FLOW_CHILD_OUT", out.string()}});
    EXPECT_EQ(status, 0);
    std::stringstream text;
    text << std::ifstream(out).rdbuf();
    return text.str();
  };
  EXPECT_EQ(child_reads_at(29s), "running");
  ASSERT_OK(runs.heartbeat("ws", "r1"));
  // The child's read does not just report the status: it writes the recovery into the shared file.
  EXPECT_EQ(child_reads_at(31s), "interrupted");

  // This process's task has lost the run the other process recovered.
  auto late = runs.persist_run(run("r1", "flow", now_text()));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "FLOW_RUN_LEASE_LOST");
  ASSERT_OK_AND_ASSIGN(FlowRun seen, runs.get_run("ws", "r1"));
  // By this process's own clock no time has passed since the heartbeat, so it had no reason to
  // recover the run itself. The status can only be the child's.
  EXPECT_EQ(seen.status, FlowRunStatus::Interrupted);

  // A cancel written by the command-line tool reaches this process's next heartbeat.
  ASSERT_OK(runs.insert_run(run("r2", "flow", now_text())));
  // This needs the sqlite3 command-line tool on the test machine. Only the flag changes, and the
  // condition on the status keeps it off finished rows.
  auto cli = ostrel::storage::testing::run_command(
      "sqlite3 " + ostrel::storage::testing::quote(file().string()) +
      " \"UPDATE flow_runs SET cancel_requested = 1 WHERE workspace_id = 'ws' AND id = 'r2' AND status = 'running'\"");
  ASSERT_EQ(cli.exit_code, 0) << cli.output;
  ASSERT_OK_AND_ASSIGN(auto flag, runs.heartbeat("ws", "r2"));
  EXPECT_EQ(flag, 1);
}

// ---------------------------------------------------------------- paging

// Every page from the first, with the returned cursors.
std::vector<FlowRunPage> all_pages(const FlowService& runs, std::string_view flow_id, std::uint32_t limit) {
  // An empty cursor asks for the first page, and a page without a cursor ends the walk. The cap of
  // 100 pages stops the loop if a cursor keeps coming back.
  std::vector<FlowRunPage> pages;
  std::optional<std::string> cursor;
  do {
    auto page = runs.list_runs_page("ws", flow_id, cursor, limit);
    EXPECT_TRUE(page) << page.error().message();
    if (!page) break;
    pages.push_back(*page);
    cursor = page->next_cursor;
  } while (cursor && pages.size() < 100);
  return pages;
}

TEST_F(FlowRunStoreTest, PagesNewestFirstByKey) {
  FlowService runs = service();
  const auto base = *clock;
  // Each run starts 1 ms after the one before, so run-249 is the newest. They are stored as
  // finished, which keeps them out of the recovery that listing performs.
  for (int n = 0; n < 250; ++n) {
    FlowRun r = run(run_id(n), "flow", core::time::format_rfc3339_utc(base + std::chrono::milliseconds(n)));
    r.status = FlowRunStatus::Succeeded;
    r.finished_at = r.started_at;
    ASSERT_OK(runs.insert_run(r));
  }
  // A run of another flow in the same workspace, which must not appear in any page.
  ASSERT_OK(runs.insert_run(run("other-flow-run", "flow-2", now_text())));

  auto pages = all_pages(runs, "flow", 100);
  ASSERT_EQ(pages.size(), 3u);
  std::vector<std::string> seen;
  for (const auto& page : pages) {
    for (const auto& summary : page.runs) seen.push_back(summary.id);
    if (!page.runs.empty()) {
      // When a cursor is returned it is the id of the page's last run. value_or lets the final
      // page, which has none, pass.
      EXPECT_EQ(page.next_cursor.value_or(page.runs.back().id), page.runs.back().id);
    }
  }
  EXPECT_EQ(pages[0].runs.size(), 100u);
  EXPECT_EQ(pages[1].runs.size(), 100u);
  EXPECT_EQ(pages[2].runs.size(), 50u);
  EXPECT_EQ(pages[2].next_cursor, std::nullopt);
  ASSERT_EQ(seen.size(), 250u);
  // Newest first across the page borders: position 0 is run-249 and position 249 is run-000. A run
  // lost or repeated between pages would shift the rest.
  for (int i = 0; i < 250; ++i) EXPECT_EQ(seen[i], run_id(249 - i));
  const auto& first = pages[0].runs[0];
  EXPECT_EQ(first, (core::models::flow::FlowRunSummary{run_id(249), "flow", FlowRunStatus::Succeeded, first.started_at,
                                                       first.started_at}));

  // Exactly `limit` runs left: one full page and no cursor.
  ASSERT_OK_AND_ASSIGN(FlowRunPage last, runs.list_runs_page("ws", "flow", run_id(50), 50));
  // The cursor's own run is left out, so run-049 down to run-000 remain. The page is full, yet it
  // has no cursor, so a full page alone does not mean that more follow.
  EXPECT_EQ(last.runs.size(), 50u);
  EXPECT_EQ(last.next_cursor, std::nullopt);

  // Limits from 1 to 100 are accepted. Those outside are refused and not cut to the nearest valid
  // one.
  for (std::uint32_t limit : {0u, 101u, 1000u}) {
    auto refused = runs.list_runs_page("ws", "flow", std::nullopt, limit);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "FLOW_INVALID_PAGE_LIMIT");
  }
  ASSERT_OK_AND_ASSIGN(FlowRunPage one, runs.list_runs_page("ws", "flow", std::nullopt, 1));
  EXPECT_EQ(one.runs.size(), 1u);
  EXPECT_EQ(one.next_cursor, run_id(249));

  // A cursor has to name a run of the same flow. One from another flow is an error like an unknown
  // id, and not an empty page.
  for (std::string_view cursor : {"other-flow-run", "made-up"}) {
    auto missing = runs.list_runs_page("ws", "flow", cursor, 10);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(missing.error().text(), "flow run cursor");
  }
  // run-003 exists, but in workspace "ws", so it is no cursor for "other".
  auto elsewhere = runs.list_runs_page("other", "flow", run_id(3), 10);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().text(), "flow run cursor");
}

TEST_F(FlowRunStoreTest, EqualStartTimesPageByIdWithoutSkipping) {
  FlowService runs = service();
  // Five runs with one start time, inserted out of order, so neither the time nor the insertion
  // order can give the expected result.
  for (std::string id : {"c", "a", "e", "b", "d"}) ASSERT_OK(runs.insert_run(run(id, "flow", now_text())));
  // The last run is one second older and must come last although its id sorts highest: the time
  // decides first, then the id, both descending.
  advance(-1s);
  ASSERT_OK(runs.insert_run(run("z-older", "flow", now_text())));
  std::vector<std::string> seen;
  // Pages of two split the tied runs into e d, c b, and a with z-older. The cursor "d" has to
  // compare by id as well as by time, or c, b and a would be skipped.
  for (const auto& page : all_pages(runs, "flow", 2)) {
    for (const auto& summary : page.runs) seen.push_back(summary.id);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"e", "d", "c", "b", "a", "z-older"}));
}

TEST_F(FlowRunStoreTest, RunsOutliveTheirFlowAndBadRowsFail) {
  FlowService flows = service();
  ASSERT_OK_AND_ASSIGN(FlowDefinition saved, flows.save(definition("Kept runs")));
  FlowRun r = run("r1", saved.id, now_text());
  r.status = FlowRunStatus::ValidationFailed;
  r.finished_at = now_text();
  ASSERT_OK(flows.insert_run(r));
  // Deletes the flow at its first revision. The run carries its own copy of the definition, so it
  // can still be read and listed.
  ASSERT_OK(flows.delete_at_revision("ws", saved.id, 1));
  ASSERT_OK_AND_ASSIGN(FlowRun read, flows.get_run("ws", "r1"));
  EXPECT_EQ(read, r);
  ASSERT_OK_AND_ASSIGN(FlowRunPage page, flows.list_runs_page("ws", saved.id, std::nullopt, 10));
  ASSERT_EQ(page.runs.size(), 1u);
  EXPECT_EQ(page.runs[0].status, FlowRunStatus::ValidationFailed);

  // Written past the service, which has no such status. The listing fails as a whole instead of
  // leaving the row out.
  exec("UPDATE flow_runs SET status = 'paused'");
  auto bad_status = flows.list_runs_page("ws", saved.id, std::nullopt, 10);
  ASSERT_FALSE(bad_status);
  EXPECT_EQ(bad_status.error().kind(), ErrorKind::Serialization);
  // The status is valid again, so the error can only come from the broken JSON.
  exec("UPDATE flow_runs SET status = 'failed', run_json = '{'");
  auto bad_json = flows.get_run("ws", "r1");
  ASSERT_FALSE(bad_json);
  EXPECT_EQ(bad_json.error().kind(), ErrorKind::Serialization);
}

// The statements of a page, caught on the pool's one connection: the recovery finds only
// running rows, and the page walks the history index from its cursor (no table scan, no
// rows skipped before the page).
TEST_F(FlowRunStoreTest, PageQueriesSeekTheirIndexes) {
  ostrel::storage::ConnectOptions connect;
  connect.filename = file().string();
  ostrel::storage::PoolOptions options;
  // With a single connection, the trace set on it below sees the statements that the service runs.
  options.max_connections = 1;
  ASSERT_OK_AND_ASSIGN(auto pool, ostrel::storage::LocalDb::connect_with(connect, options));
  std::vector<std::string> statements;
  // SQLite takes a plain function pointer, so the lambda captures nothing and gets the list
  // through the context argument. For this event the third argument is the prepared statement.
  auto trace = [](unsigned, void* context, void* statement, void*) -> int {
    std::string sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    if (sql.find("FROM flow_runs") != std::string::npos || sql.starts_with("UPDATE flow_runs")) {
      static_cast<std::vector<std::string>*>(context)->push_back(sql);
    }
    return 0;
  };
  FlowService runs(pool);
  // Inserted before the trace is set, so only the two listings are recorded.
  for (int n = 0; n < 3; ++n) ASSERT_OK(runs.insert_run(run(run_id(n), "flow", now_text())));
  {
    // The inner scope gives the connection back to the pool. Held any longer, it would keep the
    // service from the only connection there is.
    ASSERT_OK_AND_ASSIGN(auto conn, pool.acquire());
    sqlite3_trace_v2(conn->handle(), SQLITE_TRACE_STMT, trace, &statements);
  }
  ASSERT_OK(runs.list_runs_page("ws", "flow", std::nullopt, 1));
  ASSERT_OK(runs.list_runs_page("ws", "flow", run_id(2), 1));
  ASSERT_OK_AND_ASSIGN(auto conn, pool.acquire());
  // The trace ends before the plans are asked for. Their EXPLAIN texts contain the traced queries
  // and would be added to the list being examined.
  sqlite3_trace_v2(conn->handle(), 0, nullptr, nullptr);
  // Recovery and first page; recovery, cursor and next page.
  ASSERT_EQ(statements.size(), 5u);

  // Returns the plan's detail lines for one statement. Its parameters stay unbound, since the
  // query is explained and not run.
  auto plan_of = [&](const std::string& sql) {
    auto plan = conn->query("EXPLAIN QUERY PLAN " + sql);
    EXPECT_TRUE(plan) << plan.error().message();
    std::string details;
    for (const auto& row : plan.value_or(std::vector<core::sqlite::Row>{})) details += *row.text("detail") + "\n";
    return details;
  };
  const std::string recovery = plan_of(statements[0]);
  // Both the workspace and the age limit have to narrow the index search, so that recovery, which
  // runs before each page, does not read all running rows.
  EXPECT_NE(recovery.find("USING INDEX flow_runs_running (workspace_id=? AND updated_at<?)"), std::string::npos)
      << recovery;
  // Statements 0 and 2 are the recoveries and 3 looks up the cursor, which leaves 1 and 4 as the
  // page queries.
  for (const std::string& page : {statements[1], statements[4]}) {
    const std::string plan = plan_of(page);
    EXPECT_EQ(page.find("OFFSET"), std::string::npos) << page;
    EXPECT_NE(plan.find("SEARCH flow_runs USING INDEX flow_runs_history (workspace_id=? AND flow_id=?"),
              std::string::npos)
        << plan;
    EXPECT_EQ(plan.find("SCAN"), std::string::npos) << plan;
  }
  // After a cursor the index range starts at the cursor's start time.
  EXPECT_NE(plan_of(statements[4]).find("started_at<?"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::flow::testing
