// A saved-request send through ostrel.api.send_request (arguments, policy read, cooperative
// call control, result masking) beside the bus's scripted send of the same request alone:
// 1,000 sends each to a cpp-httplib server on loopback, on an in-memory database.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "api_execution.hpp"
#include "ostrel/bus/api_commands.hpp"
#include "ostrel/core/id.hpp"
#include "ostrel/mcp/adapter.hpp"
#include "ostrel/mcp/server.hpp"
#include "support/loopback_http.hpp"

namespace {

namespace json = ostrel::core::json;
constexpr int kSends = 1000;

void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

struct Fixture {
  ostrel::bench::LoopbackJson http{"/small", R"({"ok":true,"token":"abc"})"};
  std::shared_ptr<ostrel::mcp::LocalCommandBusAdapter> adapter;
  std::shared_ptr<ostrel::mcp::McpServer> server;
  std::string request_id;

  Fixture() {
    auto built = ostrel::mcp::LocalCommandBusAdapter::from_storage_mode(ostrel::mcp::StorageMode::Ephemeral);
    if (!built) fail("adapter", built.error().message);
    adapter = *built;
    server = std::make_shared<ostrel::mcp::McpServer>(adapter);
    auto state = ostrel::mcp::read_workspace_state(adapter->bus());
    if (!state) fail("workspace", state.error().message());
    ostrel::core::models::ApiRequestInput in;
    in.workspace_id = state->active_workspace_id;
    in.name = "small";
    in.method = "GET";
    in.url = http.url();
    in.headers = {{"Authorization", "Bearer secret", true}};
    in.body_kind = "none";
    auto saved = ostrel::bus::ApiCommands(adapter->bus()).save_api_request(in);
    if (!saved) fail("save", saved.error().message());
    request_id = saved->id;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Both sides in one benchmark: 1,000 sends each per iteration, in alternating blocks of 50, so
// that both see the same load on a shared machine. The counters give the mean per send and
// tool / bus (goal <= 1.2).
void BM_SendSavedRequestToolBesideBus(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  constexpr int kBlock = 50;
  Fixture& f = fixture();
  const std::string text = R"({"name":"ostrel.api.send_request","arguments":{"requestId":")" + f.request_id + R"("}})";
  auto through_tool = [&] {
    json::Value params = *json::parse(text);
    auto r = f.server->call_tool(&params);
    if (!r || (*r)["isError"] != json::Value(false)) fail("tool", r ? json::to_string(*r) : r.error().message);
  };
  auto bus_call = [&] {
    auto r = ostrel::mcp::api_execution::execute_saved_api_request_with_scripts_controlled_in_workspace(
        f.adapter->bus(), std::nullopt, f.request_id, std::nullopt, ostrel::core::id::new_id(), 60000);
    if (!r || !r->response) fail("send", r ? "no response" : r.error().message());
  };
  auto block_ms = [&](auto& send) {
    const auto start = Clock::now();
    for (int i = 0; i < kBlock; ++i) send();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  double tool_ms = 0, bus_ms = 0;
  for (auto _ : state) {
    for (int b = 0; b < kSends / kBlock; ++b) {
      if (b % 2 == 0) {
        tool_ms += block_ms(through_tool);
        bus_ms += block_ms(bus_call);
      } else {
        bus_ms += block_ms(bus_call);
        tool_ms += block_ms(through_tool);
      }
    }
  }
  const double sends = static_cast<double>(state.iterations()) * kSends;
  state.counters["tool_ms_per_send"] = tool_ms / sends;
  state.counters["bus_ms_per_send"] = bus_ms / sends;
  state.counters["tool_per_bus"] = bus_ms > 0 ? tool_ms / bus_ms : 0;
}
BENCHMARK(BM_SendSavedRequestToolBesideBus)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
