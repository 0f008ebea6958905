// ostrel-mcp next to the reference PostgreSQL MCP server from npm, both started the same way
// as a coding assistant starts them (a child process speaking MCP on its standard streams).
// Each iteration measures both sides, in alternating order, so that both see the same load
// on a shared machine; the counters give the medians and ours / reference.
//  - Start/<mode>: process start -> initialize answered -> tools/list answered. ostrel-mcp in
//    its ephemeral mode (a fresh in-memory database, the whole schema built) and in its
//    persistent mode (the default: an existing, migrated database file).
//  - ReadCall: one read tool call on running servers (ostrel.connection.list; the reference
//    server's "query" tool with SELECT 1).
// The reference server needs the PostgreSQL of scripts/with-services.sh (OSTREL_TEST_PG_*)
// and its npm package (found through OSTREL_NODE_MODULES, or in the build folder's node
// folder or build/node); without them the benchmarks report an error.
//
// Usage: ostrel-mcp-bench (OSTREL_MCP_PROGRAM and the folders searched for the reference server are
// compiled in; OSTREL_NODE_MODULES names another)
#include <benchmark/benchmark.h>

#include "child_server.hpp"
#include "ostrel_build_paths.hpp"

namespace {

using namespace mcp_bench;

constexpr std::string_view kToolsList = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
                                        "\n";

// Start -> initialize -> tools/list (the end of the process is not counted); a negative
// time when the server did not answer.
double start_ms(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  const auto start = Clock::now();
  Server server(argv, env);
  server.send(kInitialize);
  server.send(kToolsList);
  const bool answered = server.ok() && !server.answer("1").empty() && !server.answer("2").empty();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  server.close_input();
  return answered ? ms : -1;
}

void Start(benchmark::State& state, bool persistent) {
  const auto server_env = pg();
  if (!server_env) {
    state.SkipWithError("PostgreSQL missing (scripts/with-services.sh starts it)");
    return;
  }
  const auto reference = reference_argv(*server_env);
  if (!reference) {
    state.SkipWithError(kReferenceMissing);
    return;
  }
  std::optional<DataFolder> data;
  std::vector<std::string> env{"OSTREL_MCP_STORAGE_MODE=ephemeral"};
  if (persistent) {
    data.emplace();
    if (!data->ok()) {
      state.SkipWithError("could not migrate the data folder");
      return;
    }
    env = data->env();
  }
  SideBySide samples;
  bool ours_first = true;
  for (auto _ : state) {
    double a = 0, b = 0;
    if (ours_first) {
      a = start_ms({OSTREL_MCP_PROGRAM}, env);
      b = start_ms(*reference, {});
    } else {
      b = start_ms(*reference, {});
      a = start_ms({OSTREL_MCP_PROGRAM}, env);
    }
    ours_first = !ours_first;
    if (a < 0 || b < 0) {
      state.SkipWithError("no answer");
      return;
    }
    samples.ours.push_back(a);
    samples.theirs.push_back(b);
  }
  samples.report(state, "ms");
}

void ReadCall(benchmark::State& state) {
  const auto server_env = pg();
  if (!server_env) {
    state.SkipWithError("PostgreSQL missing (scripts/with-services.sh starts it)");
    return;
  }
  const auto reference = reference_argv(*server_env);
  if (!reference) {
    state.SkipWithError(kReferenceMissing);
    return;
  }
  ServerPair pair(*reference);
  if (!pair.ok()) {
    state.SkipWithError("could not start the servers");
    return;
  }
  const std::string our_call = tool_call("3", "ostrel.connection.list", "{}");
  const std::string their_call = tool_call("3", "query", R"({"sql":"SELECT 1"})");
  time_side_by_side(
      state, pair, our_call, their_call, "3", [](const std::string& answer) { return answer.empty(); }, "no answer");
}

BENCHMARK_CAPTURE(Start, Ephemeral, false)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK_CAPTURE(Start, Persistent, true)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(ReadCall)->Unit(benchmark::kMillisecond)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
