// Replace of 1,000 workspace variables through the command bus on a database file (the same
// list again, and the list in reverse order), and the list read of those variables. Triggers
// on every table of the file count the rows each replace inserts, updates or deletes (the bus
// writes through connections of its own pool), so the counters show what one replace writes.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/bus/workspace_commands.hpp"
#include "ostrel/core/sqlite.hpp"
#include "ostrel/storage/local_db.hpp"
#include "ostrel/workspace/workspace.hpp"
#include "support/bench_db.hpp"

namespace {

namespace fs = std::filesystem;
using ostrel::bus::CommandBus;
using ostrel::bus::CommandBusExtensions;
using ostrel::core::models::WorkspaceVariableInput;

constexpr int kVariables = 1000;

using ostrel::bench::must;

// A migrated database file whose tables count their row writes into bench_writes, the bus on
// it, and the default workspace holding 1,000 variables. Removed at the end.
struct ReplaceBench {
  ostrel::bench::MigratedDbFile store{"ostrel-replacebench"};
  std::optional<CommandBus> bus;
  std::optional<ostrel::core::sqlite::Connection> counter;
  std::string workspace_id;
  std::vector<WorkspaceVariableInput> inputs;

  ReplaceBench() {
    counter.emplace(std::move(
        *must(ostrel::core::sqlite::Connection::open(store.file.string(), SQLITE_OPEN_READWRITE), "open counter")));
    sqlite3_busy_timeout(counter->handle(), 5000);
    count_writes();
    bus.emplace(*must(CommandBus::from_db_with_extensions(*store.db, CommandBusExtensions()), "bus"));
    workspace_id = must(bus->workspaces().state(), "state")->active_workspace_id;
    for (int i = 0; i < kVariables; ++i) {
      WorkspaceVariableInput in;
      in.key = "KEY_" + std::to_string(i);
      in.value = "https://service-" + std::to_string(i) + ".example.test/api";
      in.is_secret = i % 10 == 0;
      inputs.push_back(std::move(in));
    }
    auto stored = must(ostrel::bus::WorkspaceCommands(*bus).workspace_variables_replace(workspace_id, inputs), "seed");
    for (std::size_t i = 0; i < stored->size(); ++i) inputs[i].id = (*stored)[i].id;
  }
  ~ReplaceBench() {
    bus.reset();
    counter.reset();
  }

  void count_writes() {
    must(counter->exec_script("CREATE TABLE bench_writes (tbl TEXT PRIMARY KEY, n INTEGER NOT NULL)"), "counter table");
    auto tables = must(counter->query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                                      "'sqlite_%' AND name <> 'bench_writes'",
                                      {}),
                       "tables");
    std::string script;
    for (const auto& row : *tables) {
      const std::string name = *must(row.text("name"), "name");
      for (const char* op : {"INSERT", "UPDATE", "DELETE"}) {
        script += "CREATE TRIGGER \"bench_count_" + name + "_" + op + "\" AFTER " + op + " ON \"" + name +
                  "\" BEGIN INSERT INTO bench_writes (tbl, n) VALUES ('" + name +
                  "', 1) ON CONFLICT (tbl) DO UPDATE SET n = n + 1; END;\n";
      }
    }
    must(counter->exec_script(script), "triggers");
  }

  // Row writes since the last call: of workspace_variables, and of every table.
  std::pair<std::int64_t, std::int64_t> take_writes() {
    auto rows = must(counter->query("SELECT tbl, n FROM bench_writes", {}), "writes");
    std::int64_t variables = 0;
    std::int64_t all = 0;
    for (const auto& row : *rows) {
      const std::int64_t n = *must(row.i64("n"), "n");
      all += n;
      if (*must(row.text("tbl"), "tbl") == "workspace_variables") variables += n;
    }
    must(counter->exec_script("DELETE FROM bench_writes"), "reset writes");
    return {variables, all};
  }
};

// range(0) = 0: the stored list again, unchanged; 1: the list reversed each time, so every
// variable's place changes.
void BM_BusReplaceWorkspaceVariables1000(benchmark::State& state) {
  ReplaceBench bench;
  const bool reorder = state.range(0) != 0;
  bench.take_writes();
  std::int64_t variable_rows = 0;
  std::int64_t all_rows = 0;
  for (auto _ : state) {
    if (reorder) std::reverse(bench.inputs.begin(), bench.inputs.end());
    auto listed =
        must(ostrel::bus::WorkspaceCommands(*bench.bus).workspace_variables_replace(bench.workspace_id, bench.inputs),
             "replace");
    benchmark::DoNotOptimize(listed);
    state.PauseTiming();
    auto [variables, all] = bench.take_writes();
    variable_rows += variables;
    all_rows += all;
    state.ResumeTiming();
  }
  using benchmark::Counter;
  state.counters["variable_rows_written"] = Counter(static_cast<double>(variable_rows), Counter::kAvgIterations);
  state.counters["rows_written"] = Counter(static_cast<double>(all_rows), Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations() * kVariables);
}

// The read the page makes when it shows the list: the same 1,000 variables.
void BM_BusListWorkspaceVariables1000(benchmark::State& state) {
  ReplaceBench bench;
  for (auto _ : state) {
    auto listed = must(ostrel::bus::WorkspaceCommands(*bench.bus).workspace_variables_list(bench.workspace_id), "list");
    benchmark::DoNotOptimize(listed);
  }
  state.SetItemsProcessed(state.iterations() * kVariables);
}

}  // namespace

BENCHMARK(BM_BusListWorkspaceVariables1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BusReplaceWorkspaceVariables1000)->ArgName("reorder")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
