// The peak memory of a pull that takes one large change: a collection whose description is
// N MiB, served by the test sync server over loopback HTTP. The server runs in this process;
// each pull runs in a child process of its own (this program starts itself) on a new data
// file. The counters: peak_rss_MiB, the child's own peak resident memory once its first pull
// ended; over_baseline_MiB, that peak less the same child's when the change has a few bytes;
// per_change, that difference over the change's size (goal: at most about 2); empty_run_ms,
// the time of the child's next pull, which finds an empty page with the change retained.
//
// Sizes (MiB) are the benchmark's argument; OSTREL_SYNC_LARGE_SIZES="40,120" overrides.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/bus/command_bus.hpp"
#include "ostrel/secrets/secret_store.hpp"
#include "ostrel/storage/local_db.hpp"
#include "ostrel/sync/migrations.hpp"
#include "ostrel/sync/pass.hpp"
#include "ostrel/sync/pull.hpp"
#include "ostrel/sync/store.hpp"
#include "ostrel/sync/transport.hpp"
#include "sync_bench_support.hpp"
#include "sync_test_server.hpp"

namespace ostrel::sync {
namespace {

namespace fs = std::filesystem;
using bench::FixedClock;
using bench::Ids;
using bench::kAccount;
using bench::kToken;
using bench::kWorkspace;
using bench::Session;

// Child: a new data file bound to the cloud workspace, one pull of everything after cursor 0,
// then one more pull, timed, which finds no change. Writes the peak resident memory after the
// first pull and the time of the second to the file "run"; exits 0 when both pulls succeeded.
int child(const std::string& base_url, const std::string& cloud, const std::string& dir) {
  auto db = storage::LocalDb::connect_path(fs::path(dir) / "ostrel.sqlite");
  if (!db || !db->migrate() || !migrate_cloud_sync(*db)) return 2;
  auto bus = bus::CommandBus::from_db_without_workspace_seed(*db, secrets::SecretStore::in_memory("bench"),
                                                             bus::CommandBusExtensions());
  if (!bus) return 3;
  SyncRepository repo(*db);
  FixedClock clock;
  Ids ids;
  if (!repo.activate_account(kAccount, 1, clock.now())) return 4;
  const std::string sql = "INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('" +
                          std::string(kWorkspace) +
                          "', 'Bench', 't', 't');"
                          "INSERT INTO cloud_sync_workspace_bindings (account_id, local_workspace_id,"
                          " cloud_workspace_id, state, generation, created_at, updated_at) VALUES ('" +
                          std::string(kAccount) + "', '" + std::string(kWorkspace) + "', '" + cloud +
                          "', 'active', 1, 't', 't');"
                          "INSERT INTO cloud_sync_workspace_ownership (local_workspace_id, account_id,"
                          " cloud_workspace_id, created_at, updated_at) VALUES ('" +
                          std::string(kWorkspace) + "', '" + std::string(kAccount) + "', '" + cloud + "', 't', 't')";
  {
    auto conn = db->acquire();
    if (!conn || !(*conn)->exec_script(sql)) return 5;
  }
  HttpSyncTransportOptions options;
  options.allow_loopback_http = true;
  auto transport = HttpSyncTransport::create(base_url, std::make_shared<Session>(), options);
  if (!transport) return 6;
  SyncPassContext pass{repo,
                       **transport,
                       clock,
                       ids,
                       "bench-lease",
                       [&]() -> SyncResult<const bus::CommandBus*> { return &*bus; },
                       [&](const SyncAccountContext& a) { return transport_account_is_current(**transport, a); },
                       [](std::string_view, std::string_view, const RemoteSyncProblem&) {},
                       [] {}};
  auto binding = repo.binding(kAccount, kWorkspace);
  if (!binding || !*binding) return 7;
  if (!pull::pull(pass, {std::string(kAccount), 1}, **binding)) return 8;
  {
    auto conn = db->acquire();
    if (!conn) return 9;
    auto row = (*conn)->query_one("SELECT count(*) AS n FROM api_collections WHERE id = 'large'", {});
    if (!row || !*row || (*row)->i64("n").value_or(0) != 1) return 10;
  }
  const long peak_kib = bench::status_kib("VmHWM:");
  if (peak_kib <= 0) return 11;
  auto after = repo.binding(kAccount, kWorkspace);
  if (!after || !*after) return 12;
  const auto started = std::chrono::steady_clock::now();
  if (!pull::pull(pass, {std::string(kAccount), 1}, **after)) return 13;
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
  std::ofstream(fs::path(dir) / "run") << peak_kib << ' ' << took.count();
  return 0;
}

struct ChildRun {
  double peak_rss_mib = 0;
  double empty_run_ms = 0;
};

// The peak resident memory of the child's first pull in MiB and the time of its empty run;
// none when it failed.
std::optional<ChildRun> run_child(const std::string& base_url, const std::string& cloud) {
  char dir_template[] = "/tmp/ostrel-sync-large-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) return std::nullopt;
  const std::string dir = dir_template;
  std::optional<ChildRun> out;
  if (bench::run_self({"--child", base_url, cloud, dir}) == 0) {
    ChildRun run;
    double peak_kib = 0;  // KiB on Linux
    if (std::ifstream(fs::path(dir) / "run") >> peak_kib >> run.empty_run_ms) {
      run.peak_rss_mib = peak_kib / 1024.0;
      out = run;
    }
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return out;
}

// A server holding one collection change of `bytes` bytes of description, and its cloud id.
std::pair<std::unique_ptr<ostrel::testing::SyncTestServer>, std::string> server_with_change(std::size_t bytes) {
  auto server = ostrel::testing::SyncTestServer::start();
  if (!server) return {nullptr, ""};
  (*server)->grant(std::string(kToken), std::string(kAccount));
  const std::string cloud = (*server)->add_workspace(kAccount, kWorkspace);
  const std::string at = "2027-01-01T00:00:00+00:00";
  (*server)->append_change(cloud, {"apiCollection", "large", std::string(kWorkspace), 1,
                                   R"({"createdAt":")" + at + R"(","description":")" + std::string(bytes, 'd') +
                                       R"(","name":"Large","updatedAt":")" + at + R"("})",
                                   "op-large"});
  return {std::move(*server), cloud};
}

void BM_PullOneLargeChange(benchmark::State& state) {
  const std::size_t mib = static_cast<std::size_t>(state.range(0));
  double baseline = 0;
  {
    auto [small, cloud] = server_with_change(16);
    auto rss = small ? run_child(small->base_url(), cloud) : std::nullopt;
    if (!rss) {
      state.SkipWithError("the baseline pull failed");
      return;
    }
    baseline = rss->peak_rss_mib;
  }
  auto [server, cloud] = server_with_change(mib << 20);
  if (!server) {
    state.SkipWithError("the server did not start");
    return;
  }
  double peak = 0;
  double empty_run = 0;
  for (auto _ : state) {
    auto rss = run_child(server->base_url(), cloud);
    if (!rss) {
      state.SkipWithError("the pull failed");
      return;
    }
    peak = std::max(peak, rss->peak_rss_mib);
    empty_run = std::max(empty_run, rss->empty_run_ms);
  }
  state.counters["change_MiB"] = static_cast<double>(mib);
  state.counters["peak_rss_MiB"] = peak;
  state.counters["over_baseline_MiB"] = peak - baseline;
  state.counters["per_change"] = (peak - baseline) / static_cast<double>(mib);
  state.counters["empty_run_ms"] = empty_run;
}

void sizes(benchmark::internal::Benchmark* b) {
  const char* env = std::getenv("OSTREL_SYNC_LARGE_SIZES");
  std::string list = env != nullptr && *env != '\0' ? env : "8,40";
  for (std::size_t at = 0; at < list.size();) {
    const std::size_t comma = list.find(',', at);
    b->Arg(std::stoll(list.substr(at, comma - at)));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
}
BENCHMARK(BM_PullOneLargeChange)->Apply(sizes)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ostrel::sync

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--child") == 0) return ostrel::sync::child(argv[2], argv[3], argv[4]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
