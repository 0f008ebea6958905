// SELECT 1 on the loopback PostgreSQL through the page's command (dispatcher, worker pool,
// argument decoding, reply JSON) next to the same bus call made directly. Needs the servers
// of scripts/with-services.sh; without them the benchmarks report an error and do not run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "command_program.hpp"
#include "ostrel/bus/database_commands.hpp"
#include "ostrel/core/models/database.hpp"

namespace {

using namespace ostrel;
using desktop_bench::json_text;

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// One program's worth of state over a temporary data folder, with a saved PostgreSQL
// connection whose password is in an in-memory keychain.
struct Program {
  desktop_bench::CommandProgram commands;
  core::models::DatabaseQueryInput input;
  std::string args;
  std::string error;

  Program() {
    auto host = env("OSTREL_TEST_PG_HOST"), port = env("OSTREL_TEST_PG_PLAIN_PORT"), user = env("OSTREL_TEST_PG_USER"),
         password = env("OSTREL_TEST_PG_PASSWORD"), db = env("OSTREL_TEST_PG_DB");
    if (!host || !port || !user || !password || !db) {
      error = "needs the PostgreSQL server of scripts/with-services.sh";
      return;
    }
    error = commands.open("ostrel-db-command-bench");
    if (!error.empty()) return;
    const auto& bus = commands.state->command_bus;
    core::models::DatabaseConnectionInput c;
    c.workspace_id = commands.workspace_id;
    c.name = "bench";
    c.driver = "postgres";
    c.host = *host;
    c.port = static_cast<std::uint16_t>(std::stoi(*port));
    c.database = *db;
    c.username = *user;
    c.ssl_mode = "disable";
    auto saved = bus::DatabaseCommands(bus).save_database_connection_with_secret(c, *password);
    if (!saved) {
      error = saved.error().message();
      return;
    }
    input.workspace_id = saved->workspace_id;
    input.connection_id = saved->id;
    input.sql = "SELECT 1";
    args = R"({"input":{"workspaceId":)" + json_text(input.workspace_id) + R"(,"connectionId":)" +
           json_text(input.connection_id) + R"(,"sql":"SELECT 1"}})";
  }
};

Program& program() {
  static Program p;
  return p;
}

void BM_SelectOneThroughCommand(benchmark::State& state) {
  auto& p = program();
  if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
  desktop_bench::time_command(state, p.commands, "database_query_execute", p.args);
}
BENCHMARK(BM_SelectOneThroughCommand)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SelectOneThroughBus(benchmark::State& state) {
  auto& p = program();
  if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
  for (auto _ : state) {
    auto result = bus::DatabaseCommands(p.commands.state->command_bus).execute_database_query(p.input);
    if (!result) return state.SkipWithError(result.error().message().c_str());
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_SelectOneThroughBus)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
