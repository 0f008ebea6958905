// 1,000 workspace-variable creates through the command bus on a database file, beside the
// same rows inserted by plain SQLite statements, one transaction each. The bus adds per
// command: the workspace check and read-back, the activity row, the journal reconcile and
// the post-commit collection (a second, read-only write transaction).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "ostrel/bus/workspace_commands.hpp"
#include "ostrel/core/id.hpp"
#include "ostrel/core/time.hpp"
#include "ostrel/storage/local_db.hpp"
#include "ostrel/workspace/workspace.hpp"
#include "support/bench_db.hpp"

namespace {

namespace fs = std::filesystem;
using ostrel::bus::CommandBus;
using ostrel::bus::CommandBusExtensions;
using ostrel::core::sqlite::Param;

constexpr int kCreates = 1000;

using ostrel::bench::must;

// A migrated database file with the seeded default workspace and the bus on it.
struct BenchDb {
  ostrel::bench::MigratedDbFile store{"ostrel-busbench"};
  std::optional<CommandBus> bus;
  std::string workspace_id;

  BenchDb() {
    bus.emplace(*must(CommandBus::from_db_with_extensions(*store.db, CommandBusExtensions()), "bus"));
    workspace_id = must(bus->workspaces().state(), "state")->active_workspace_id;
  }
  ~BenchDb() { bus.reset(); }
};

void BM_BusVariableCreates(benchmark::State& state) {
  BenchDb bench;
  int round = 0;
  for (auto _ : state) {
    ++round;
    for (int i = 0; i < kCreates; ++i) {
      ostrel::core::models::WorkspaceVariableInput input;
      input.key = "KEY_" + std::to_string(round) + "_" + std::to_string(i);
      input.value = "value";
      must(ostrel::bus::WorkspaceCommands(*bench.bus).workspace_variable_create(bench.workspace_id, std::move(input)),
           "create");
    }
  }
  state.SetItemsProcessed(state.iterations() * kCreates);
}

void BM_PlainSqliteVariableInserts(benchmark::State& state) {
  BenchDb bench;
  auto conn = std::move(
      *must(ostrel::core::sqlite::Connection::open(bench.store.file.string(), SQLITE_OPEN_READWRITE), "open"));
  must(conn.exec_script("PRAGMA foreign_keys = ON"), "pragma");
  sqlite3_busy_timeout(conn.handle(), 5000);
  int round = 0;
  for (auto _ : state) {
    ++round;
    for (int i = 0; i < kCreates; ++i) {
      const std::string now = ostrel::core::time::now_rfc3339();
      must(conn.exec_script("BEGIN"), "begin");
      must(conn.execute("INSERT INTO workspace_variables (id, workspace_id, key, value, is_secret, is_enabled, "
                        "description, sort_order, created_at, updated_at, revision) VALUES (?1, ?2, ?3, 'value', 0, "
                        "1, NULL, 0, ?4, ?4, 1)",
                        {Param(ostrel::core::id::new_id()), Param(bench.workspace_id),
                         Param("KEY_" + std::to_string(round) + "_" + std::to_string(i)), Param(now)}),
           "insert");
      must(conn.exec_script("COMMIT"), "commit");
    }
  }
  state.SetItemsProcessed(state.iterations() * kCreates);
}

}  // namespace

BENCHMARK(BM_PlainSqliteVariableInserts)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BusVariableCreates)->Unit(benchmark::kMillisecond)->Iterations(3);
