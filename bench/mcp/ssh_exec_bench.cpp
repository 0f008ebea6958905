// `uname -a` through the MCP tool ostrel.ssh.exec (a fresh connection per call, host key
// checked, key authentication, output capped and redacted, the activity recorded) side by
// side with OpenSSH's client running the same command as a whole process. Against the
// OpenSSH server of scripts/with-services.sh. The counters give both medians per command and
// ours/openssh (goal <= 1.0: the connection set-up dominates both).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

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

// One run of OpenSSH's client as a whole process; false when it failed.
bool openssh_once(const std::string& command) { return std::system(command.c_str()) == 0; }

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

  const std::string openssh = "ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no -o "
                              "UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o IdentitiesOnly=yes -i '" +
                              key + "' -p " + *port + " '" + user + "@" + host + "' uname -a >/dev/null";
  // Each iteration runs the command both ways, in alternating order, so that both see the
  // same load on a shared machine.
  std::vector<double> ours, theirs;
  auto timed = [](auto&& f) {
    const auto start = Clock::now();
    const bool ok = f();
    return ok ? std::chrono::duration<double, std::milli>(Clock::now() - start).count() : -1.0;
  };
  auto through_tool = [&] {
    auto r = registry.call("ostrel.ssh.exec", args);
    return r && (*r)["isError"] == json::Value(false);
  };
  bool ours_first = true;
  for (auto _ : state) {
    double a = 0, b = 0;
    if (ours_first) {
      a = timed(through_tool);
      b = timed([&] { return openssh_once(openssh); });
    } else {
      b = timed([&] { return openssh_once(openssh); });
      a = timed(through_tool);
    }
    ours_first = !ours_first;
    if (a < 0 || b < 0) {
      state.SkipWithError("the command failed");
      return;
    }
    ours.push_back(a);
    theirs.push_back(b);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double a = median(ours), b = median(theirs);
  state.counters["ours_ms"] = a;
  state.counters["openssh_ms"] = b;
  state.counters["ours_per_openssh"] = b > 0 ? a / b : 0;
}
BENCHMARK(BM_SshExecUnameThroughTheTool)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace
