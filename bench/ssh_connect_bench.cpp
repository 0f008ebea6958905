// Connect, authenticate (ed25519 key) and close against the OpenSSH server of
// scripts/with-services.sh, side by side with OpenSSH's own client running `true` (a whole
// process, as a user waits for it). Both trust the server's key; ours checks it through the
// host-key store. The counters give both means per connection and ours/openssh (goal <= 1).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "ostrel/core/models/ssh.hpp"
#include "ostrel/secrets/secret_store.hpp"
#include "ostrel/ssh/host_key.hpp"
#include "ostrel/ssh/ssh_service.hpp"
#include "ostrel/storage/local_db.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// An empty variable counts as unset, so callers' value_or defaults apply to it too.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

struct Target {
  std::string host, port, user, key;
};

// Port and key folder are both required, and nullopt makes the benchmark skip. The host falls back
// to loopback and the user to an empty string.
std::optional<Target> target() {
  auto port = env("OSTREL_TEST_SSH_PORT");
  auto dir = env("OSTREL_TEST_SSH_KEY_DIR");
  if (!port || !dir) return std::nullopt;
  return Target{env("OSTREL_TEST_SSH_HOST").value_or("127.0.0.1"), *port, env("OSTREL_TEST_SSH_USER").value_or(""),
                *dir + "/id_ed25519"};
}

// Runs the client one process after another, so the mean includes starting the shell and ssh as
// well as the connection. The first non-zero exit gives -1 in place of a mean, and the caller must
// test for that.
double openssh_mean_ms(const Target& t, int runs) {
  const std::string command = "ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no -o "
                              "UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o IdentitiesOnly=yes -i '" +
                              t.key + "' -p " + t.port + " '" + t.user + "@" + t.host + "' true";
  const auto start = Clock::now();
  for (int i = 0; i < runs; ++i) {
    if (std::system(command.c_str()) != 0) return -1;
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / runs;
}

void BM_SshConnectAuthClose(benchmark::State& state) {
  auto t = target();
  if (!t) {
    state.SkipWithError("needs OSTREL_TEST_SSH_PORT (run under scripts/with-services.sh)");
    return;
  }
  auto db = ostrel::storage::LocalDb::connect_ephemeral();
  if (!db || !db->migrate() ||
      !db->execute("INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('w', 'w', "
                   "'2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')")) {
    state.SkipWithError("no database");
    return;
  }
  ostrel::ssh::SshService service(*db, ostrel::secrets::SecretStore::in_memory("ostrel"));
  ostrel::core::models::SshConnection c;
  c.workspace_id = "w";
  c.host = t->host;
  c.port = static_cast<std::uint16_t>(std::stoi(t->port));
  c.username = t->user;
  c.auth_kind = "private-key";
  c.key_path = t->key;
  ostrel::ssh::SshClientHandler handler{c.workspace_id, c.host, *db, c.port};

  std::int64_t n = 0;
  // Wall time is taken by hand because the OpenSSH figure is wall time too; the benchmark's own
  // default is CPU time, which leaves out waiting for the server.
  const auto start = Clock::now();
  for (auto _ : state) {
    // The deadline is a point in time, so it is worked out anew for each connection; one computed
    // before the loop would be used up by earlier iterations.
    auto client = ostrel::ssh::SshClient::connect(
        c.host, c.port, Clock::now() + ostrel::ssh::SshClientConfig::kConnectTimeout,
        [&](std::span<const std::uint8_t> blob) { return handler.check_server_key(blob); });
    if (!client || !service.authenticate_native(**client, c, std::nullopt)) {
      state.SkipWithError("connection failed");
      return;
    }
    (*client)->disconnect("bench");
    ++n;
  }
  const double ours = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / static_cast<double>(n);
  // Runs after the timed loop and as many times as ours, so both means cover the same number of
  // connections.
  const double theirs = openssh_mean_ms(*t, static_cast<int>(n));
  state.counters["ours_ms"] = ours;
  state.counters["openssh_ms"] = theirs;
  // A failed OpenSSH run (-1) reports 0 here, which means no comparison. Otherwise 40 ms against
  // 50 ms gives 0.8.
  state.counters["ours_per_openssh"] = theirs > 0 ? ours / theirs : 0;
}
// The fixed count also sets how many ssh processes are started afterwards: 100.
BENCHMARK(BM_SshConnectAuthClose)->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace
