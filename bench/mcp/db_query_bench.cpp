// One read-only query tool call of 100 rows on PostgreSQL: ostrel-mcp's
// ostrel.db.query_readonly on a saved connection (the connection created through
// ostrel.db.create_connection first) next to the reference PostgreSQL MCP server's "query"
// tool, both child processes speaking MCP on their standard streams and running at once.
// QueryRows/ephemeral keeps the password in the in-memory keychain of the ephemeral mode;
// QueryRows/persistent runs the default mode on a migrated data folder, its password in the
// Secret Service of scripts/with-services.sh. Each iteration calls both, in alternating
// order, so that both see the same load; the counters give the medians and ours /
// reference. Needs the PostgreSQL of scripts/with-services.sh (OSTREL_TEST_PG_*) and
// the reference server's npm package (found through OSTREL_NODE_MODULES, or in the build
// folder's node folder or build/node); without them the benchmark reports an error.
//
// Usage: ostrel-mcp-db-bench (OSTREL_MCP_PROGRAM and the folders searched for the reference server are
// compiled in; OSTREL_NODE_MODULES names another)
#include <benchmark/benchmark.h>

#include "child_server.hpp"
#include "ostrel/bus/command_bus.hpp"
#include "ostrel/storage/local_db.hpp"

namespace {

using namespace mcp_bench;

// The default workspace in the folder's database, laid down as the desktop program's first
// start does (the MCP server's persistent mode never seeds one).
bool seed_workspace(const DataFolder& data) {
  auto db = ostrel::storage::LocalDb::connect_path(data.dir() / "ostrel.sqlite");
  if (!db) return false;
  return ostrel::bus::CommandBus::from_db_with_extensions(std::move(*db), ostrel::bus::CommandBusExtensions())
      .has_value();
}

constexpr std::string_view kSelect = "SELECT g, md5(g::text) FROM generate_series(1, 100) g";

// The id of the saved connection that ostrel.db.create_connection answered with.
std::optional<std::string> created_connection_id(const std::string& answer) {
  const std::string marker = R"("structuredContent":{"connection":{)";
  const auto at = answer.find(marker);
  const auto id_at = at == std::string::npos ? at : answer.find(R"("id":")", at);
  if (id_at == std::string::npos) return std::nullopt;
  return answer.substr(id_at + 6, answer.find('"', id_at + 6) - id_at - 6);
}

void QueryRows(benchmark::State& state, bool persistent) {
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
  const Pg& s = *server_env;
  std::optional<DataFolder> data;
  if (persistent) {
    data.emplace();
    if (!data->ok() || !seed_workspace(*data)) {
      state.SkipWithError("could not prepare the data folder");
      return;
    }
  }
  ServerPair pair = persistent ? ServerPair(*reference, data->env()) : ServerPair(*reference);
  if (!pair.ok()) {
    state.SkipWithError("could not start the servers");
    return;
  }
  Server& ours = pair.ours;
  ours.send(tool_call("2", "ostrel.db.create_connection",
                      R"({"name":"bench","driver":"postgres","sslMode":"disable","host":")" + s.host + R"(","port":)" +
                          s.port + R"(,"username":")" + s.user + R"(","database":")" + s.db + R"(","password":")" +
                          s.password + R"("})"));
  const auto id = created_connection_id(ours.answer("2"));
  if (!id) {
    state.SkipWithError("could not create the connection");
    return;
  }
  const std::string our_call =
      tool_call("3", "ostrel.db.query_readonly",
                R"({"connectionId":")" + *id + R"(","sql":")" + std::string(kSelect) + R"(","limit":100})");
  const std::string their_call = tool_call("3", "query", R"({"sql":")" + std::string(kSelect) + R"("})");
  time_side_by_side(
      state, pair, our_call, their_call, "3",
      [](const std::string& answer) { return answer.empty() || answer.find("\"isError\":true") != std::string::npos; },
      "the query failed");
}

BENCHMARK_CAPTURE(QueryRows, ephemeral, false)->Unit(benchmark::kMillisecond)->Iterations(1000);
BENCHMARK_CAPTURE(QueryRows, persistent, true)->Unit(benchmark::kMillisecond)->Iterations(1000);

}  // namespace

BENCHMARK_MAIN();
