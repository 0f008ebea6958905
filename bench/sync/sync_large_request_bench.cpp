// The peak memory of a whole workspace sync run (SyncService::sync_workspace_for: pull, push,
// pull again) around one API request whose body is N MiB, against the test sync server over
// loopback HTTP, in both directions:
//   push: the request is saved on this computer before the run; the run reads it, writes
//         its payload into the outbox and finds it too large to send;
//   pull: the request (and its collection) come from the cloud and are written here.
// The body is plain text, or a JSON document of many small records (which the run parses
// whole to hide or take back its secrets). The server runs in this process; each run has a
// new data file, prepared by one child process (this program starts itself) and synced by
// another, so that the run's memory is not mixed with what the save left. The counters:
// before_MiB, the syncing child's resident memory just before the run (its free heap pages
// handed back); peak_MiB, its peak resident memory during the run (the peak is reset just
// before); over_before_MiB, the difference; per_change, that difference over the body's size;
// carried_MiB, the body's size as the change's payload carries it (escaped as a JSON string);
// per_carried, the difference over that (goal: at most about 2).
//
// Sizes (MiB) are the benchmark's argument; OSTREL_SYNC_LARGE_SIZES="40,120,200" overrides.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/bus/api_commands.hpp"
#include "ostrel/bus/command_bus.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/secrets/secret_store.hpp"
#include "ostrel/storage/local_db.hpp"
#include "ostrel/sync/migrations.hpp"
#include "ostrel/sync/service.hpp"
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
using bench::status_kib;
constexpr std::string_view kAt = "2027-01-01T00:00:00+00:00";

enum class Direction { Push, Pull };
enum class BodyKind { Text, Json };

// A body of about `bytes` bytes: plain text, or a JSON array of small objects.
std::string body_of(BodyKind kind, std::size_t bytes) {
  if (kind == BodyKind::Text) return std::string(bytes, 'b');
  std::string out = "[";
  out.reserve(bytes + 128);
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    if (i != 0) out += ',';
    out += R"({"id":)" + std::to_string(i) + R"(,"name":"item )" + std::to_string(i) +
           R"(","tags":["a","b"],"price":12.5,"active":true})";
  }
  out += ']';
  return out;
}

std::string_view body_kind_text(BodyKind kind) { return kind == BodyKind::Text ? "text" : "json"; }

// The steps of a child process.
enum class Step { Prepare, Run };

// Child. Prepare: a new data file with the workspace bound to the cloud workspace and sync
// switched on, and for a push the request saved through the command bus (whose outbox hook
// queues it). Run: one whole run over that file, in a process of its own, so that what the
// run holds is not hidden among what the save left in the heap; writes the resident memory
// before the run and the peak during it (KiB) to the file "run". Exits 0 when the step did
// what the direction expects.
int child(Step step, Direction direction, BodyKind kind, std::size_t bytes, const std::string& base_url,
          const std::string& cloud, const std::string& dir) {
  auto db = storage::LocalDb::connect_path(fs::path(dir) / "ostrel.sqlite");
  if (!db) return 2;
  if (step == Step::Prepare && (!db->migrate() || !migrate_cloud_sync(*db))) return 2;
  HttpSyncTransportOptions transport_options;
  transport_options.allow_loopback_http = true;
  auto transport = HttpSyncTransport::create(base_url, std::make_shared<Session>(), transport_options);
  if (!transport) return 3;
  SyncRuntimeOptions options;
  options.dependencies = SyncDependencies{std::make_shared<FixedClock>(),
                                          std::make_shared<Ids>(step == Step::Prepare ? "prepare-" : "run-")};
  options.secret_store = secrets::SecretStore::in_memory("bench");
  auto runtime = SyncRuntime::build_with_options(*db, *transport, std::move(options));
  auto account = runtime.service.account();
  if (!account) return 5;
  const std::string w(kWorkspace);
  if (step == Step::Prepare) {
    const std::string sql =
        "INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('" + w +
        "', 'Bench', 't', 't');"
        "INSERT INTO cloud_sync_workspace_bindings (account_id, local_workspace_id, cloud_workspace_id, state,"
        " sync_enabled, generation, created_at, updated_at) VALUES ('" +
        std::string(kAccount) + "', '" + w + "', '" + cloud +
        "', 'active', 1, 1, 't', 't');"
        "INSERT INTO cloud_sync_workspace_ownership (local_workspace_id, account_id, cloud_workspace_id, created_at,"
        " updated_at) VALUES ('" +
        w + "', '" + std::string(kAccount) + "', '" + cloud +
        "', 't', 't');"
        "INSERT INTO cloud_sync_account_settings (account_id, sync_enabled, updated_at) VALUES ('" +
        std::string(kAccount) + "', 1, 't') ON CONFLICT DO NOTHING;";
    {
      auto conn = db->acquire();
      if (!conn || !(*conn)->exec_script(sql)) return 6;
    }
    if (direction == Direction::Pull) return 0;
    auto bus = bus::CommandBus::from_db_without_workspace_seed(*db, secrets::SecretStore::in_memory("bench"),
                                                               bus::CommandBusExtensions({runtime.outbox_hook}));
    if (!bus) return 4;
    auto collection = bus::ApiCommands(*bus).api_collection_create(w, "Large");
    if (!collection) return 7;
    core::models::ApiRequestInput input;
    input.workspace_id = w;
    input.collection_id = collection->id;
    input.name = "Large";
    input.method = "POST";
    input.url = "https://api.example.test/items";
    input.body_kind = std::string(body_kind_text(kind));
    input.body = body_of(kind, bytes);
    if (!bus::ApiCommands(*bus).save_api_request(std::move(input))) return 8;
    return 0;
  }

#if defined(__GLIBC__)
  malloc_trim(0);
#endif
  const long before_kib = status_kib("VmRSS:");
  // From here the peak counts the run alone.
  if (!(std::ofstream("/proc/self/clear_refs") << "5")) return 9;
  auto run = runtime.service.sync_workspace_for(*account, w);
  const long peak_kib = status_kib("VmHWM:");
  if (before_kib <= 0 || peak_kib <= 0) return 10;
  {
    auto conn = db->acquire();
    if (!conn) return 11;
    if (direction == Direction::Pull) {
      // The request came whole (a JSON body is stored in its normal form, whose length may
      // differ a little).
      if (!run) return 12;
      auto row = (*conn)->query_one("SELECT length(CAST(body AS BLOB)) AS n FROM api_requests WHERE id = 'large'", {});
      if (!row || !*row || (*row)->i64("n").value_or(0) < static_cast<std::int64_t>(bytes)) return 13;
    } else {
      // The request was read and held back as too large to send.
      auto row = (*conn)->query_one(
          "SELECT count(*) AS n FROM cloud_sync_outbox WHERE entity_type = 'apiRequest' AND status = 'dead'"
          " AND last_error = 'payload_too_large'",
          {});
      if (!row || !*row || (*row)->i64("n").value_or(0) != 1) return 14;
    }
  }
  std::ofstream(fs::path(dir) / "run") << before_kib << ' ' << peak_kib;
  return 0;
}

struct ChildRun {
  double before_mib = 0;
  double peak_mib = 0;
};

// Runs one step in a child process; true when it exited 0.
bool spawn_step(Step step, Direction direction, BodyKind kind, std::size_t bytes, const std::string& base_url,
                const std::string& cloud, const std::string& dir) {
  const int status = bench::run_self({"--child", step == Step::Prepare ? "prepare" : "run",
                                      direction == Direction::Push ? "push" : "pull", std::string(body_kind_text(kind)),
                                      std::to_string(bytes), base_url, cloud, dir});
  if (status == 0) return true;
  std::fprintf(stderr, "the child's %s step failed: status %d\n", step == Step::Prepare ? "prepare" : "run", status);
  return false;
}

// The resident memory before and the peak during a run in MiB, each run on a new data file;
// none when a step failed.
std::optional<ChildRun> run_child(Direction direction, BodyKind kind, std::size_t bytes, const std::string& base_url,
                                  const std::string& cloud) {
  std::string dir_template = (fs::temp_directory_path() / "ostrel-sync-request-XXXXXX").string();
  if (mkdtemp(dir_template.data()) == nullptr) return std::nullopt;
  const std::string dir = dir_template;
  std::optional<ChildRun> out;
  if (spawn_step(Step::Prepare, direction, kind, bytes, base_url, cloud, dir) &&
      spawn_step(Step::Run, direction, kind, bytes, base_url, cloud, dir)) {
    double before_kib = 0;
    double peak_kib = 0;
    if (std::ifstream(fs::path(dir) / "run") >> before_kib >> peak_kib)
      out = ChildRun{before_kib / 1024, peak_kib / 1024};
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return out;
}

// A server with the bound cloud workspace; for a pull it holds the collection and the
// request of `bytes` bytes of body.
std::pair<std::unique_ptr<ostrel::testing::SyncTestServer>, std::string> server_for(Direction direction, BodyKind kind,
                                                                                    std::size_t bytes) {
  ostrel::testing::SyncServerOptions options;
  options.account_id = std::string(kAccount);
  auto server = ostrel::testing::SyncTestServer::start(options);
  if (!server) return {nullptr, ""};
  (*server)->grant(std::string(kToken), std::string(kAccount));
  const std::string cloud = (*server)->add_workspace(kAccount, kWorkspace);
  if (direction == Direction::Pull) {
    const std::string at(kAt);
    (*server)->append_change(
        cloud, {"apiCollection", "large-collection", std::string(kWorkspace), 1,
                R"({"createdAt":")" + at + R"(","description":null,"name":"Large","updatedAt":")" + at + R"("})",
                "op-collection"});
    core::json::Value payload = core::json::Value::object();
    payload.insert("authJson", "{}");
    payload.insert("body", body_of(kind, bytes));
    payload.insert("bodyKind", std::string(body_kind_text(kind)));
    payload.insert("collectionId", "large-collection");
    payload.insert("createdAt", at);
    payload.insert("headers", core::json::Value::array());
    payload.insert("method", "POST");
    payload.insert("name", "Large");
    payload.insert("parentFolderId", nullptr);
    payload.insert("postResponseScript", nullptr);
    payload.insert("preRequestScript", nullptr);
    payload.insert("query", core::json::Value::array());
    payload.insert("scriptSchemaVersion", 1);
    payload.insert("settingsJson", R"({"timeoutMs":null})");
    payload.insert("sortOrder", 0);
    payload.insert("updatedAt", at);
    payload.insert("url", "https://api.example.test/items");
    (*server)->append_change(
        cloud, {"apiRequest", "large", std::string("large-collection"), 1, core::json::to_string(payload), "op-large"});
  }
  return {std::move(*server), cloud};
}

void BM_SyncRunLargeRequest(benchmark::State& state, Direction direction, BodyKind kind) {
  const std::size_t mib = static_cast<std::size_t>(state.range(0));
  auto [server, cloud] = server_for(direction, kind, mib << 20);
  if (!server) {
    state.SkipWithError("the server did not start");
    return;
  }
  ChildRun worst;
  double worst_over = 0;
  for (auto _ : state) {
    auto run = run_child(direction, kind, mib << 20, server->base_url(), cloud);
    if (!run) {
      state.SkipWithError("the run failed");
      return;
    }
    if (run->peak_mib - run->before_mib >= worst_over) {
      worst = *run;
      worst_over = run->peak_mib - run->before_mib;
    }
  }
  state.counters["change_MiB"] = static_cast<double>(mib);
  state.counters["before_MiB"] = worst.before_mib;
  state.counters["peak_MiB"] = worst.peak_mib;
  state.counters["over_before_MiB"] = worst_over;
  state.counters["per_change"] = worst_over / static_cast<double>(mib);
  // The body as the change carries it: a JSON string, where every quote and backslash of a
  // JSON body takes two bytes.
  const double carried_mib =
      static_cast<double>(core::json::compact_text_size(core::json::Value(body_of(kind, mib << 20)))) / (1 << 20);
  state.counters["carried_MiB"] = carried_mib;
  state.counters["per_carried"] = worst_over / carried_mib;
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
BENCHMARK_CAPTURE(BM_SyncRunLargeRequest, push_text, Direction::Push, BodyKind::Text)
    ->Apply(sizes)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_SyncRunLargeRequest, push_json, Direction::Push, BodyKind::Json)
    ->Apply(sizes)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_SyncRunLargeRequest, pull_text, Direction::Pull, BodyKind::Text)
    ->Apply(sizes)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_SyncRunLargeRequest, pull_json, Direction::Pull, BodyKind::Json)
    ->Apply(sizes)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace ostrel::sync

int main(int argc, char** argv) {
  if (argc == 9 && std::strcmp(argv[1], "--child") == 0) {
    using ostrel::sync::BodyKind;
    using ostrel::sync::Direction;
    using ostrel::sync::Step;
    const Step step = std::strcmp(argv[2], "prepare") == 0 ? Step::Prepare : Step::Run;
    const Direction direction = std::strcmp(argv[3], "push") == 0 ? Direction::Push : Direction::Pull;
    const BodyKind kind = std::strcmp(argv[4], "text") == 0 ? BodyKind::Text : BodyKind::Json;
    return ostrel::sync::child(step, direction, kind, std::stoull(argv[5]), argv[6], argv[7], argv[8]);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
