// The record watch of the desktop program (app::RecordEvents::watch_file) beside commits of
// another connection to the same file, on a file holding 50,000 saved requests in one
// collection (and one request, for comparison). Each iteration commits once on the other
// connection and waits two of the watch's intervals (10 ms here, 500 ms in the program), so
// the watch sees every commit moving the file's data_version:
//  - Idle: no commit, the file at rest;
//  - Layout: the commit is a layout save, which changes no listed record;
//  - Edit: the commit renames one request, which the watch reads from the journal and sends;
//  - Delete: the commit soft-deletes one request, which the watch sends twice (changed, and
//    deleted once settled and looked at again).
// The time reported is the process's CPU time per commit, the committing connection's
// included; the "/watch:0" runs are the same commits without the watch, so the difference is
// the watch's cost. Goal: the watch's cost per commit does not grow with the number of
// requests.
//
// HistoryInsert: what the change journal adds to a history row's insert, a commit of its own
// as a send's or a query's is, on a file holding 50,000 rows of that history: "/journal:1"
// with the migrations' triggers, "/journal:0" with the history's insert trigger dropped.
// Wall time per insert; no watch runs. Goal: the journal's share stays a small part of it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <sqlite3.h>

#include "ostrel/app/record_events.hpp"
#include "ostrel/core/sqlite.hpp"
#include "support/bench_db.hpp"

namespace {

using namespace std::chrono_literals;
using ostrel::bench::must;
using ostrel::core::sqlite::Param;

constexpr auto kInterval = 10ms;

enum class Commit { Idle, Layout, Edit, Delete };

void run(benchmark::State& state, Commit commit) {
  const auto requests = state.range(0);
  const bool watched = state.range(1) != 0;
  ostrel::bench::MigratedDbFile file("ostrel-deletion-watch-bench");
  must(file.db->exec_script(
           "INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('w', 'W', 't', 't');"
           "INSERT INTO workspace_settings (workspace_id, created_at, updated_at) VALUES ('w', 't', 't');"
           "INSERT INTO api_collections (id, workspace_id, name, created_at, updated_at) VALUES ('c', 'w', 'C', 't', "
           "'t');"),
       "seed");
  must(file.db->execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
                        "INSERT INTO api_requests (id, workspace_id, name, collection_id, sort_order, method, url, "
                        "created_at, updated_at) SELECT 'r' || i, 'w', 'Request ' || i, 'c', i, 'GET', "
                        "'https://api.test/items/' || i, 't', 't' FROM n",
                        {Param(static_cast<std::int64_t>(requests))}),
       "requests");

  std::atomic<std::int64_t> sent{0};
  ostrel::app::RecordEvents events;
  events.set_sink([&](std::string_view, const ostrel::core::json::Value& payload) {
    sent += static_cast<std::int64_t>(payload.find("records")->as_array().size());
  });
  if (watched) must(events.watch_file(file.file.string(), kInterval), "watch");

  auto other =
      must(ostrel::core::sqlite::Connection::open(file.file.string(), SQLITE_OPEN_READWRITE), "other connection");
  std::int64_t n = 0;
  for (auto _ : state) {
    ++n;
    if (commit == Commit::Layout) {
      must(other->execute("UPDATE workspace_settings SET layout_json = ?1 WHERE workspace_id = 'w'",
                          {Param("{\"split\":" + std::to_string(n) + "}")}),
           "layout save");
    } else if (commit == Commit::Edit) {
      must(other->execute("UPDATE api_requests SET name = ?1 WHERE id = ?2",
                          {Param("Renamed " + std::to_string(n)), Param("r" + std::to_string(n % requests + 1))}),
           "edit");
    } else if (commit == Commit::Delete) {
      must(other->execute("UPDATE api_requests SET deleted_at = 't2' WHERE id = ?1",
                          {Param("r" + std::to_string(n % requests + 1))}),
           "delete");
    }
    std::this_thread::sleep_for(2 * kInterval);
  }
  state.counters["requests"] = static_cast<double>(requests);
  state.counters["sent"] = static_cast<double>(sent.load());
}

enum class History { Api, Query };

void history_insert(benchmark::State& state, History history) {
  const bool journaled = state.range(0) != 0;
  ostrel::bench::MigratedDbFile file("ostrel-history-journal-bench");
  must(file.db->exec_script(
           "INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('w', 'W', 't', 't');"
           "INSERT INTO workspace_settings (workspace_id, created_at, updated_at) VALUES ('w', 't', 't');"),
       "seed");
  const bool api = history == History::Api;
  const std::string insert =
      api ? "INSERT INTO api_history (id, workspace_id, name, method, url, status, duration_ms, created_at, "
            "updated_at) VALUES (?1, 'w', 'Request', 'GET', 'https://api.test/items/1', 200, 12, ?2, ?2)"
          : "INSERT INTO db_query_history (id, workspace_id, connection_name, sql, status, row_count, duration_ms, "
            "created_at) VALUES (?1, 'w', 'db', 'SELECT * FROM items', 'success', 1, 3, ?2)";
  must(file.db->execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) " +
                            std::string(api ? "INSERT INTO api_history (id, workspace_id, method, url, created_at, "
                                              "updated_at) SELECT 'old' || i, 'w', 'GET', 'https://api.test/', 't', "
                                              "'t' FROM n"
                                            : "INSERT INTO db_query_history (id, workspace_id, connection_name, sql, "
                                              "status, created_at) SELECT 'old' || i, 'w', 'db', 'SELECT 1', "
                                              "'success', 't' FROM n"),
                        {}),
       "history");
  if (!journaled) {
    must(file.db->exec_script(api ? "DROP TRIGGER trg_api_history_changes_insert"
                                  : "DROP TRIGGER trg_db_query_history_changes_insert"),
         "drop trigger");
  }
  auto conn =
      must(ostrel::core::sqlite::Connection::open(file.file.string(), SQLITE_OPEN_READWRITE), "history connection");
  std::int64_t n = 0;
  for (auto _ : state) {
    ++n;
    must(conn->execute_cached(insert, {Param("new" + std::to_string(n)), Param("2026-12-31T00:00:00Z")}), "insert");
  }
  state.counters["journal"] = static_cast<double>(journaled);
}

void BM_HistoryInsertApi(benchmark::State& state) { history_insert(state, History::Api); }
void BM_HistoryInsertQuery(benchmark::State& state) { history_insert(state, History::Query); }

BENCHMARK(BM_HistoryInsertApi)->ArgName("journal")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HistoryInsertQuery)->ArgName("journal")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RecordWatchIdle(benchmark::State& state) { run(state, Commit::Idle); }
void BM_RecordWatchLayoutSaves(benchmark::State& state) { run(state, Commit::Layout); }
void BM_RecordWatchEdits(benchmark::State& state) { run(state, Commit::Edit); }
void BM_RecordWatchDeletes(benchmark::State& state) { run(state, Commit::Delete); }

BENCHMARK(BM_RecordWatchIdle)
    ->ArgNames({"requests", "watch"})
    ->ArgsProduct({{1, 50'000}, {0, 1}})
    ->MeasureProcessCPUTime()
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecordWatchLayoutSaves)
    ->ArgNames({"requests", "watch"})
    ->ArgsProduct({{1, 50'000}, {0, 1}})
    ->MeasureProcessCPUTime()
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecordWatchEdits)
    ->ArgNames({"requests", "watch"})
    ->ArgsProduct({{1, 50'000}, {0, 1}})
    ->MeasureProcessCPUTime()
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecordWatchDeletes)
    ->ArgNames({"requests", "watch"})
    ->ArgsProduct({{1, 50'000}, {0, 1}})
    ->MeasureProcessCPUTime()
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
