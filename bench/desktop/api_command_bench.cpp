// A send to a cpp-httplib server on loopback through the page's command api_send_request_v2
// (dispatcher, worker pool, argument decoding, command trace, reply JSON) next to the same bus
// call made directly: 1,000 sends each, the history row and the activity event included.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "fakes.hpp"
#include "ostrel/app/app_state.hpp"
#include "ostrel/app/runtime.hpp"
#include "ostrel/app/worker_pool.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/desktop/commands.hpp"
#include "ostrel/secrets/keychain.hpp"
#include "ostrel/workspace/workspace.hpp"

namespace {

using namespace ostrel;

std::string json_text(const std::string& s) { return core::json::to_string(core::json::Value(s)); }

// One program's worth of state over a temporary data folder, and the peer it sends to.
struct Program {
  httplib::Server http;
  std::thread thread;
  app::testing::FakeApp shell;
  std::unique_ptr<app::AppState> state;
  std::unique_ptr<app::WorkerPool> pool;
  std::unique_ptr<app::Dispatcher> dispatcher;
  core::models::ApiRequestInput input;
  std::string args;
  std::string error;

  Program() {
    http.Get("/small", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"ok":true,"items":[1,2,3]})", "application/json");
    });
    // Without it every exchange waits out the peer's delayed acknowledgement.
    http.set_tcp_nodelay(true);
    const int port = http.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { http.listen_after_bind(); });
    while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    char folder[] = "/tmp/ostrel-api-command-bench-XXXXXX";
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
    auto workspaces = state->command_bus.workspaces().state();
    if (!workspaces) {
      error = workspaces.error().message();
      return;
    }
    input.workspace_id = workspaces->active_workspace_id;
    input.name = "small";
    input.method = "GET";
    input.url = "http://127.0.0.1:" + std::to_string(port) + "/small";
    input.headers = {{"Accept", "application/json", true}};
    input.body_kind = "none";
    args = R"({"executionId":"bench","input":{"workspaceId":)" + json_text(input.workspace_id) +
           R"(,"name":"small","method":"GET","url":)" + json_text(input.url) +
           R"(,"headers":[{"key":"Accept","value":"application/json","enabled":true}],"query":[],"body":null,)"
           R"("bodyKind":"none","authJson":null}})";
  }
  ~Program() {
    http.stop();
    thread.join();
  }
};

Program& program() {
  static Program p;
  return p;
}

void BM_SendThroughCommand(benchmark::State& state) {
  auto& p = program();
  if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
  const core::json::Value args = *core::json::parse(p.args);
  for (auto _ : state) {
    auto responder = std::make_shared<app::testing::RecordingResponder>();
    p.dispatcher->dispatch({"api_send_request_v2", args, responder});
    auto answer = responder->wait();
    if (!answer || !answer->first) return state.SkipWithError("the command failed");
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_SendThroughCommand)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SendThroughBus(benchmark::State& state) {
  auto& p = program();
  if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
  for (auto _ : state) {
    auto result = p.state->command_bus.send_api_request_with_scripts_controlled(p.input, "bench");
    if (!result || !result->response) return state.SkipWithError("the send failed");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_SendThroughBus)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
