// Run-list paging of one flow with 10,000 and 100,000 stored runs in one database file.
// Every page is one list_runs_page call of 100 runs (the stale-run recovery statement
// included). BM_FlowRunPage times the first, a middle and the last page; BM_FlowRunPageWalk
// pages through the whole history, one page per iteration; BM_FlowRunPageOrFilter runs the
// page as one statement whose cursor test is an OR filter (no index range), for comparison.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/core/id.hpp"
#include "ostrel/core/time.hpp"
#include "ostrel/flow/flow_service.hpp"
#include "ostrel/storage/local_db.hpp"

namespace {

namespace flow = ostrel::flow;
using ostrel::core::sqlite::Param;
using ostrel::storage::LocalDb;

constexpr std::uint32_t kPageSize = 100;

class BenchDir {
 public:
  BenchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-flow-run-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
  }
  ~BenchDir() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// A file with `runs` finished runs of flow "f" (a run a millisecond) and the cursor of
// every page, from the first page (no cursor) to the last.
struct History {
  BenchDir dir;
  std::optional<LocalDb> db;
  std::vector<std::optional<std::string>> cursors;
};

std::string run_json(const std::string& id, const std::string& started_at) {
  ostrel::core::models::flow::FlowRun run;
  run.id = id;
  run.workspace_id = "w";
  run.flow_id = "f";
  run.definition.id = "f";
  run.definition.workspace_id = "w";
  run.definition.name = "Nightly check";
  run.definition.revision = 3;
  run.context.workspace_id = "w";
  run.context.flow_id = "f";
  run.context.inputs = ostrel::core::json::Value::object();
  run.resources = ostrel::core::json::Value::object();
  run.status = ostrel::core::models::flow::FlowRunStatus::Succeeded;
  run.started_at = started_at;
  run.finished_at = started_at;
  return ostrel::core::json::to_string(run.to_value());
}

History* history(std::int64_t runs) {
  static std::map<std::int64_t, std::unique_ptr<History>> made;
  auto& slot = made[runs];
  if (slot) return slot.get();
  auto h = std::make_unique<History>();
  auto db = LocalDb::connect_path(h->dir.path() / "ostrel.sqlite");
  if (!db || !db->migrate() ||
      !db->exec_script("INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('w', 'W', 't', 't');")) {
    return nullptr;
  }
  {
    auto tx = db->begin();
    if (!tx) return nullptr;
    ostrel::core::sqlite::StatementCache cache(**tx, true);
    const auto base = std::chrono::system_clock::now() - std::chrono::hours(24 * 30);
    for (std::int64_t n = 0; n < runs; ++n) {
      const std::string id = ostrel::core::id::new_id();
      const std::string at = ostrel::core::time::format_rfc3339_utc(base + std::chrono::milliseconds(n));
      if (!cache.execute("INSERT INTO flow_runs (id, workspace_id, flow_id, status, run_json, started_at, updated_at, "
                         "finished_at) VALUES (?, 'w', 'f', 'succeeded', ?, ?, ?, ?)",
                         {Param(id), Param(run_json(id, at)), Param(at), Param(at), Param(at)})) {
        return nullptr;
      }
    }
    if (!tx->commit() || !db->exec_script("ANALYZE")) return nullptr;
  }
  h->db.emplace(std::move(*db));
  const flow::FlowService service(*h->db);
  std::optional<std::string> cursor;
  do {
    h->cursors.push_back(cursor);
    auto page = service.list_runs_page("w", "f", cursor, kPageSize);
    if (!page) return nullptr;
    cursor = page->next_cursor;
  } while (cursor);
  slot = std::move(h);
  return slot.get();
}

void report(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations());
  state.counters["runs"] = static_cast<double>(state.range(0));
}

// range(0): runs; range(1): 0 the first page, 1 the middle page, 2 the last page.
void BM_FlowRunPage(benchmark::State& state) {
  History* h = history(state.range(0));
  if (h == nullptr) {
    state.SkipWithError("set-up failed");
    return;
  }
  const std::size_t last = h->cursors.size() - 1;
  const std::size_t index = state.range(1) == 0 ? 0 : state.range(1) == 1 ? last / 2 : last;
  const std::optional<std::string>& cursor = h->cursors[index];
  const flow::FlowService service(*h->db);
  for (auto _ : state) {
    auto page = service.list_runs_page("w", "f", cursor, kPageSize);
    if (!page || page->runs.empty()) {
      state.SkipWithError("page failed");
      return;
    }
    benchmark::DoNotOptimize(page->runs.data());
  }
  report(state);
}

void BM_FlowRunPageWalk(benchmark::State& state) {
  History* h = history(state.range(0));
  if (h == nullptr) {
    state.SkipWithError("set-up failed");
    return;
  }
  const flow::FlowService service(*h->db);
  std::size_t next = 0;
  for (auto _ : state) {
    auto page = service.list_runs_page("w", "f", h->cursors[next], kPageSize);
    if (!page || page->runs.empty()) {
      state.SkipWithError("page failed");
      return;
    }
    next = page->next_cursor ? next + 1 : 0;
  }
  report(state);
}

// The last page, by one statement with "? IS NULL OR started_at < ? OR (started_at = ? AND
// id < ?)" as its cursor test.
void BM_FlowRunPageOrFilter(benchmark::State& state) {
  History* h = history(state.range(0));
  if (h == nullptr) {
    state.SkipWithError("set-up failed");
    return;
  }
  const std::string cursor = *h->cursors.back();
  auto started = h->db->query_one("SELECT started_at FROM flow_runs WHERE id = ?", {Param(cursor)});
  if (!started || !*started) {
    state.SkipWithError("cursor failed");
    return;
  }
  const std::string at = *(*started)->text("started_at");
  for (auto _ : state) {
    auto rows = h->db->query(
        "SELECT id, flow_id, status, started_at, finished_at FROM flow_runs WHERE workspace_id = ? AND flow_id = ? "
        "AND (? IS NULL OR started_at < ? OR (started_at = ? AND id < ?)) ORDER BY started_at DESC, id DESC LIMIT ?",
        {Param("w"), Param("f"), Param(at), Param(at), Param(at), Param(cursor), Param(kPageSize + 1)});
    if (!rows) {
      state.SkipWithError("query failed");
      return;
    }
    benchmark::DoNotOptimize(rows->data());
  }
  report(state);
}

BENCHMARK(BM_FlowRunPage)
    ->ArgsProduct({{10'000, 100'000}, {0, 1, 2}})
    ->ArgNames({"runs", "page"})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FlowRunPageWalk)->Arg(10'000)->Arg(100'000)->ArgName("runs")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FlowRunPageOrFilter)->Arg(10'000)->Arg(100'000)->ArgName("runs")->Unit(benchmark::kMicrosecond);

}  // namespace
