// Write amplification of a polling flow step: a poll of up to 1,000 attempts at 10 ms whose
// probe answers from a scripted executor, on a migrated database file. Reported:
//  - wal_bytes_per_attempt: bytes appended to the write-ahead log per attempt (a reader
//    held open keeps the log from being checkpointed, so its growth is what was written);
//  - record_bytes: the stored run_json at an attempt, averaged over the attempts;
//  - ratio: WAL bytes per attempt against the record size at that attempt (goal: at most
//    2.5; a poll writes the run once per attempt, plus heartbeats);
//  - run_json_ratio: the same for the run_json text handed to SQLite (the record's text at
//    each write), without the log's page overhead;
//  - worst_lease_gap_ms: the longest time the row went without a heartbeat or write,
//    read from its updated_at while the run ran (the lease is given up after 30 s).
// Two shapes: a 200 KiB probe output, which fills the 4 MiB step history after about 20
// attempts (the run ends there with FLOW_HISTORY_LIMIT), and 1,000 attempts of a small
// output with a 200 KiB resource snapshot in the record.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <sqlite3.h>

#include "ostrel/core/json.hpp"
#include "ostrel/core/sqlite.hpp"
#include "ostrel/core/time.hpp"
#include "ostrel/flow/executor.hpp"
#include "ostrel/flow/flow_service.hpp"
#include "ostrel/storage/local_db.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = ostrel::core::json;
using namespace std::chrono_literals;
using namespace ostrel::core::models::flow;
using ostrel::core::sqlite::Param;

json::Value padded(std::size_t bytes) {
  json::Value v = json::Value::object();
  v.insert("done", false);
  v.insert("pad", std::string(bytes, 'p'));
  return v;
}

// Answers every probe with the same output and notes the stored record's size at each
// attempt (the record as written before the call: with the results of the attempts before).
class ProbeExecutor : public ostrel::flow::FlowExecutor {
 public:
  ProbeExecutor(ostrel::storage::LocalDb db, json::Value output, json::Value snapshot)
      : db_(std::move(db)), output_(std::move(output)), snapshot_(std::move(snapshot)) {}

  ostrel::core::Result<std::vector<std::string>> snapshot_secret_values(const json::Value&) const override {
    return std::vector<std::string>{};
  }
  ostrel::core::Result<json::Value> prepare(const FlowAction&, const FlowRunInput&, bool) const override {
    return snapshot_;
  }
  ostrel::core::Result<json::Value> execute(const FlowAction&, const json::Value&, const FlowRunInput&,
                                            const ostrel::core::CancelToken&,
                                            const ostrel::flow::FlowPersistenceContext&) const override {
    auto row = db_.query_one("SELECT length(run_json) AS n FROM flow_runs", {});
    const auto size = row && *row ? static_cast<std::uint64_t>((*row)->i64("n").value_or(0)) : 0;
    record_bytes_ += size;
    // The write before this attempt: the step's start, or the result of the one before.
    logical_bytes_ += size;
    ++attempts_;
    return output_;
  }

  std::uint64_t attempts() const { return attempts_; }
  std::uint64_t record_bytes() const { return record_bytes_; }
  std::uint64_t logical_bytes() const { return logical_bytes_; }

 private:
  ostrel::storage::LocalDb db_;
  json::Value output_;
  json::Value snapshot_;
  mutable std::atomic<std::uint64_t> attempts_{0};
  mutable std::atomic<std::uint64_t> record_bytes_{0};
  mutable std::atomic<std::uint64_t> logical_bytes_{0};
};

std::string poll_flow() {
  return R"({"id":"poll","workspaceId":"ws","name":"Poll","revision":1,"inputs":[],"steps":[)"
         R"({"id":"p","name":"p","timeoutMs":3600000,"kind":"poll",)"
         R"("probe":{"capability":"api","resourceId":"status","arguments":{"n":1}},)"
         R"("predicate":{"left":1,"op":"eq","right":2},"intervalMs":10,"maxAttempts":1000}]})";
}

void BM_FlowPollWriteAmplification(benchmark::State& state) {
  const auto output_bytes = static_cast<std::size_t>(state.range(0));
  const auto snapshot_bytes = static_cast<std::size_t>(state.range(1));
  const fs::path dir = fs::temp_directory_path() / ("ostrel-flow-bench-" + std::to_string(::getpid()));
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path file = dir / "ostrel.sqlite";
    auto db = ostrel::storage::LocalDb::connect_path(file);
    if (!db || !db->migrate()) {
      state.SkipWithError("cannot create the database");
      break;
    }
    auto definition = FlowDefinition::deserialize(poll_flow());
    if (!definition ||
        !db->exec_script("INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('ws', 'W', 't', 't')") ||
        !db->execute("INSERT INTO flow_definitions (id, workspace_id, revision, definition_json, updated_at) "
                     "VALUES ('poll', 'ws', 1, ?, 't')",
                     {Param(definition->serialize())})) {
      state.SkipWithError("cannot store the flow");
      break;
    }
    // A reader that stays at the log's start: nothing is checkpointed while it is open.
    auto reader = ostrel::core::sqlite::Connection::open(file.string(), SQLITE_OPEN_READONLY);
    if (!reader || !reader->exec_script("BEGIN; SELECT count(*) FROM workspaces;")) {
      state.SkipWithError("cannot open the reader");
      break;
    }
    const fs::path wal = file.string() + "-wal";
    const auto wal_before = fs::exists(wal) ? fs::file_size(wal) : 0;
    json::Value snapshot = json::Value::object();
    if (snapshot_bytes > 0) snapshot = padded(snapshot_bytes);
    auto executor = std::make_shared<ProbeExecutor>(*db, padded(output_bytes), snapshot);
    state.ResumeTiming();

    FlowRunInput input;
    input.workspace_id = "ws";
    input.flow_id = "poll";
    input.inputs = json::Value::object();
    input.confirm_effects = true;
    ostrel::flow::FlowService service(*db);
    auto started = service.run_at_revision(input, std::nullopt, executor);
    if (!started) {
      state.SkipWithError(started.error().message().c_str());
      break;
    }
    // Follows the row's lease time until the run ends.
    std::int64_t last_ns = 0;
    std::int64_t worst_gap_ns = 0;
    std::string status = "running";
    std::string error;
    while (status == "running") {
      auto row =
          db->query_one("SELECT status, updated_at, json_extract(run_json, '$.error') AS error FROM flow_runs", {});
      if (!row || !*row) break;
      status = (*row)->text("status").value_or("");
      error = (*row)->opt_text("error").value_or(std::nullopt).value_or("");
      const auto at = ostrel::core::time::parse_rfc3339((*row)->text("updated_at").value_or(""));
      if (at) {
        const std::int64_t ns = at->seconds * 1'000'000'000 + at->nanos;
        if (last_ns != 0 && ns - last_ns > worst_gap_ns) worst_gap_ns = ns - last_ns;
        last_ns = ns;
      }
      std::this_thread::sleep_for(1ms);
    }
    state.PauseTiming();
    const auto wal_after = fs::exists(wal) ? fs::file_size(wal) : 0;
    auto last = db->query_one("SELECT length(run_json) AS n FROM flow_runs", {});
    const auto last_bytes = last && *last ? static_cast<std::uint64_t>((*last)->i64("n").value_or(0)) : 0;
    const double attempts = static_cast<double>(executor->attempts());
    const double wal_per_attempt = static_cast<double>(wal_after - wal_before) / attempts;
    const double record = static_cast<double>(executor->record_bytes()) / attempts;
    state.counters["attempts"] = attempts;
    state.counters["record_bytes"] = record;
    state.counters["wal_bytes_per_attempt"] = wal_per_attempt;
    state.counters["ratio"] =
        static_cast<double>(wal_after - wal_before) / static_cast<double>(executor->record_bytes());
    state.counters["run_json_ratio"] =
        static_cast<double>(executor->logical_bytes() + last_bytes) / static_cast<double>(executor->record_bytes());
    state.counters["worst_lease_gap_ms"] = static_cast<double>(worst_gap_ns) / 1e6;
    state.SetLabel(status + (error.empty() ? "" : " " + error));
    (void)reader->exec_script("COMMIT;");
    state.ResumeTiming();
  }
  fs::remove_all(dir);
}

BENCHMARK(BM_FlowPollWriteAmplification)
    ->ArgNames({"output", "snapshot"})
    ->Args({200 * 1024, 0})
    ->Args({64, 200 * 1024})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
