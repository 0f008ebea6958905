// `uname -a` through the MCP tool ostrel.ssh.exec (a fresh connection per call, host key
// checked, key authentication, output capped and redacted, the activity recorded) side by
// side with OpenSSH's client running the same command as a whole process. Against the
// OpenSSH server of scripts/with-services.sh. The counters give both means per command and
// ours/openssh (goal <= 1.0: the connection set-up dominates both).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "ostrel/mcp/adapter.hpp"
#include "ostrel/mcp/registry.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace json = ostrel::core::json;

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

double openssh_mean_ms(const std::string& host, const std::string& port, const std::string& user,
                       const std::string& key, int runs) {
  const std::string command = "ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no -o "
                              "UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o IdentitiesOnly=yes -i '" +
                              key + "' -p " + port + " '" + user + "@" + host + "' uname -a >/dev/null";
  const auto start = Clock::now();
  for (int i = 0; i < runs; ++i)
    if (std::system(command.c_str()) != 0) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / runs;
}

void BM_SshExecUnameThroughTheTool(benchmark::State& state) {
  auto port = env("OSTREL_TEST_SSH_PORT");
  auto dir = env("OSTREL_TEST_SSH_KEY_DIR");
  if (!port || !dir) {
    state.SkipWithError("needs OSTREL_TEST_SSH_PORT (run under scripts/with-services.sh)");
    return;
  }
  const std::string host = env("OSTREL_TEST_SSH_HOST").value_or("127.0.0.1");
  const std::string user = env("OSTREL_TEST_SSH_USER").value_or("");
  const std::string key = *dir + "/id_ed25519";
  auto adapter = ostrel::mcp::LocalCommandBusAdapter::from_storage_mode(ostrel::mcp::StorageMode::Ephemeral);
  if (!adapter) {
    state.SkipWithError("no adapter");
    return;
  }
  auto registry = ostrel::mcp::ToolRegistry::with_command_bus(*adapter);
  auto created = registry.call(
      "ostrel.ssh.create_connection",
      *json::parse("{\"name\":\"bench\",\"host\":\"" + host + "\",\"port\":" + *port + ",\"username\":\"" + user +
                   "\",\"authKind\":\"private-key\",\"keyPath\":\"" + key + "\"}"));
  if (!created || (*created)["isError"] != json::Value(false)) {
    state.SkipWithError("connection not saved");
    return;
  }
  const std::string id = (*created)["structuredContent"]["connection"]["id"].as_string();
  const json::Value args = *json::parse("{\"connectionId\":\"" + id + "\",\"command\":\"uname -a\"}");

  std::int64_t n = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    auto r = registry.call("ostrel.ssh.exec", args);
    if (!r || (*r)["isError"] != json::Value(false)) {
      state.SkipWithError("the command failed");
      return;
    }
    ++n;
  }
  const double ours = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / static_cast<double>(n);
  const double theirs = openssh_mean_ms(host, *port, user, key, static_cast<int>(n));
  state.counters["ours_ms"] = ours;
  state.counters["openssh_ms"] = theirs;
  state.counters["ours_per_openssh"] = theirs > 0 ? ours / theirs : 0;
}
BENCHMARK(BM_SshExecUnameThroughTheTool)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace
