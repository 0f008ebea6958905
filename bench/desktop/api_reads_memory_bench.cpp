// The resident memory of the program around repeated large reads: api_saved_requests on a
// workspace of 15,003 saved requests, called as the page calls it (on the read pool), 16
// times one after another and then 8 at once. The heap a read held must go back to the
// system: once the pool is idle the resident size stays within 64 MiB of what it was before
// the reads (checked when glibc's allocator is the one in use, not under a sanitizer).
//
// Counters: the resident MiB before the reads, at its highest after a read, and after.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "command_program.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define OSTREL_BENCH_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define OSTREL_BENCH_OWN_ALLOCATOR 1
#endif
#endif

namespace {

using namespace ostrel;
using desktop_bench::json_text;

constexpr int kRequests = 15003;
constexpr double kBoundMiB = 64;

double resident_mib() {
  unsigned long long size = 0;
  unsigned long long pages = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%llu %llu", &size, &pages) != 2) pages = 0;
    std::fclose(f);
  }
  return static_cast<double>(pages) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Saved requests of the usual shape, in one collection, written in one transaction.
bool seed(const storage::LocalDb& db, const std::string& ws) {
  const std::string t = "2025-01-02T03:04:05+00:00";
  std::string sql = "BEGIN;INSERT INTO api_collections (id, workspace_id, name, created_at, updated_at) VALUES "
                    "('big', '" +
                    ws + "', 'Big', '" + t + "', '" + t + "');";
  for (int i = 0; i < kRequests; ++i) {
    const std::string id = std::to_string(i);
    sql += "INSERT INTO api_requests (id, workspace_id, collection_id, name, sort_order, auth_json, method, url, "
           "headers_json, query_json, body, body_kind, settings_json, created_at, updated_at) VALUES ('r" +
           id + "', '" + ws + "', 'big', 'Request " + id + "', " + id +
           ", '{\"type\":\"none\"}', 'POST', 'https://api.test/items/" + id +
           "?page=1', '[{\"key\":\"Accept\",\"value\":\"application/json\",\"enabled\":true}]', '[]', "
           "'{\"n\":" +
           id +
           ",\"name\":\"an item with a name of some length\",\"tags\":[\"a\",\"b\",\"c\"]}', 'json', "
           "'{\"timeoutMs\":null}', '" +
           t + "', '" + t + "');";
  }
  sql += "COMMIT;";
  return static_cast<bool>(db.exec_script(sql));
}

struct Program {
  desktop_bench::CommandProgram commands;
  std::string failure;
  Program() {
    // The program's own read pool: 8 threads.
    failure = commands.open("ostrel-reads-memory", {.quick = 8, .long_work = 2, .control = 1});
    if (failure.empty() && !seed(commands.state->command_bus.pool(), commands.workspace_id)) failure = "seed failed";
  }
};

// Waits (bounded) for the resident size to come within the bound of `baseline`, as the pools
// give memory back once they are idle; the size it came to.
double settled(double baseline) {
  double now = resident_mib();
  for (int i = 0; i < 50 && now > baseline + kBoundMiB; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    now = resident_mib();
  }
  return now;
}

void BM_SavedRequestReadsGiveMemoryBack(benchmark::State& state) {
  static Program program;
  if (!program.failure.empty()) return state.SkipWithError(program.failure.c_str());
  const std::string args = "{\"workspaceId\":" + json_text(program.commands.workspace_id) + "}";
  // What the seeding itself left is not the reads'.
  ::malloc_trim(0);
  const double before = resident_mib();
  double highest = before;
  double after_sequential = before;
  double after_parallel = before;
  for (auto _ : state) {
    for (int i = 0; i < 16; ++i) {
      if (!program.commands.call("api_saved_requests", args)) return state.SkipWithError("the read failed");
      highest = std::max(highest, resident_mib());
    }
    after_sequential = settled(before);
    std::vector<std::thread> readers;
    bool failed = false;
    for (int i = 0; i < 8; ++i) {
      readers.emplace_back([&] {
        if (!program.commands.call("api_saved_requests", args)) failed = true;
      });
    }
    for (auto& r : readers) r.join();
    if (failed) return state.SkipWithError("a read failed");
    highest = std::max(highest, resident_mib());
    after_parallel = settled(before);
  }
  state.counters["before_MiB"] = before;
  state.counters["highest_MiB"] = highest;
  state.counters["after_16_MiB"] = after_sequential;
  state.counters["after_8_at_once_MiB"] = after_parallel;
#ifndef OSTREL_BENCH_OWN_ALLOCATOR
  if (after_sequential > before + kBoundMiB || after_parallel > before + kBoundMiB) {
    static std::string error;
    error = "the reads' memory did not go back: " + std::to_string(before) + " MiB before, " +
            std::to_string(after_sequential) + " after 16 reads, " + std::to_string(after_parallel) +
            " after 8 at once (highest " + std::to_string(highest) + ")";
    state.SkipWithError(error.c_str());
  }
#endif
}
BENCHMARK(BM_SavedRequestReadsGiveMemoryBack)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
