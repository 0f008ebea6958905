// A send to a cpp-httplib server on loopback through the page's command api_send_request_v2
// (dispatcher, worker pool, argument decoding, command trace, reply JSON) next to the same bus
// call made directly: 1,000 sends each, the history row and the activity event included.
#include <benchmark/benchmark.h>

#include <string>

#include "command_program.hpp"
#include "support/loopback_http.hpp"

namespace {

using namespace ostrel;
using desktop_bench::json_text;

// One program's worth of state over a temporary data folder, and the peer it sends to.
struct Program {
  bench::LoopbackJson http{"/small", R"({"ok":true,"items":[1,2,3]})"};
  desktop_bench::CommandProgram commands;
  core::models::ApiRequestInput input;
  std::string args;
  std::string error;

  Program() {
    error = commands.open("ostrel-api-command-bench");
    if (!error.empty()) return;
    input.workspace_id = commands.workspace_id;
    input.name = "small";
    input.method = "GET";
    input.url = http.url();
    input.headers = {{"Accept", "application/json", true}};
    input.body_kind = "none";
    args = R"({"executionId":"bench","input":{"workspaceId":)" + json_text(input.workspace_id) +
           R"(,"name":"small","method":"GET","url":)" + json_text(input.url) +
           R"(,"headers":[{"key":"Accept","value":"application/json","enabled":true}],"query":[],"body":null,)"
           R"("bodyKind":"none","authJson":null}})";
  }
};

Program& program() {
  static Program p;
  return p;
}

void BM_SendThroughCommand(benchmark::State& state) {
  auto& p = program();
  if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
  desktop_bench::time_command(state, p.commands, "api_send_request_v2", p.args);
}
BENCHMARK(BM_SendThroughCommand)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SendThroughBus(benchmark::State& state) {
  auto& p = program();
  if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
  for (auto _ : state) {
    auto result = p.commands.state->command_bus.send_api_request_with_scripts_controlled(p.input, "bench");
    if (!result || !result->response) return state.SkipWithError("the send failed");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_SendThroughBus)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
