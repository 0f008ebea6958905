// SELECT 1 on the loopback PostgreSQL through the page's command (dispatcher, worker pool,
// argument decoding, reply JSON) next to the same bus call made directly. Needs the servers
// of scripts/with-services.sh; without them the benchmarks report an error and do not run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "fakes.hpp"
#include "ostrel/app/app_state.hpp"
#include "ostrel/app/build_metadata.hpp"
#include "ostrel/app/runtime.hpp"
#include "ostrel/app/worker_pool.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/desktop/commands.hpp"
#include "ostrel/secrets/keychain.hpp"
#include "ostrel/workspace/workspace.hpp"

namespace {

using namespace ostrel;

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::string json_text(const std::string& s) { return core::json::to_string(core::json::Value(s)); }

// One program's worth of state over a temporary data folder, with a saved PostgreSQL
// connection whose password is in an in-memory keychain.
struct Program {
  app::testing::FakeApp shell;
  std::unique_ptr<app::AppState> state;
  std::unique_ptr<app::WorkerPool> pool;
  std::unique_ptr<app::Dispatcher> dispatcher;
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
    char folder[] = "/tmp/ostrel-db-command-bench-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
      error = "no temporary folder";
      return;
    }
    ::setenv("OSTREL_DATA_DIR", (std::string(folder) + "/data").c_str(), 1);
    auto runtime = app::initialize_unified_runtime({.keychain = secrets::memory_keychain()});
    if (!runtime) {
      error = runtime.error().message();
      return;
    }
    state = app::make_app_state(std::move(runtime->command_bus), app::app_config(), std::nullopt, shell);
    pool = std::make_unique<app::WorkerPool>(2);
    dispatcher = std::make_unique<app::Dispatcher>(*state, shell, *pool, desktop::command_table());
    const auto& bus = state->command_bus;
    auto workspaces = bus.workspaces().state();
    if (!workspaces) {
      error = workspaces.error().message();
      return;
    }
    core::models::DatabaseConnectionInput c;
    c.workspace_id = workspaces->active_workspace_id;
    c.name = "bench";
    c.driver = "postgres";
    c.host = *host;
    c.port = static_cast<std::uint16_t>(std::stoi(*port));
    c.database = *db;
    c.username = *user;
    c.ssl_mode = "disable";
    auto saved = bus.save_database_connection_with_secret(c, *password);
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
  const core::json::Value args = *core::json::parse(p.args);
  for (auto _ : state) {
    auto responder = std::make_shared<app::testing::RecordingResponder>();
    p.dispatcher->dispatch({"database_query_execute", args, responder});
    auto answer = responder->wait();
    if (!answer || !answer->first) return state.SkipWithError("the command failed");
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_SelectOneThroughCommand)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SelectOneThroughBus(benchmark::State& state) {
  auto& p = program();
  if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
  for (auto _ : state) {
    auto result = p.state->command_bus.execute_database_query(p.input);
    if (!result) return state.SkipWithError(result.error().message().c_str());
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_SelectOneThroughBus)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
