// The sync store's change outbox under load.
//
// BM_DueOutbox: the due selection (a push batch of 100) over 100,000 waiting intents of one
// binding: 10,000 folders in chains 20 levels deep and 90,000 requests in them, 500 dead
// intents and 500 stored conflicts (half of them remote deletes of folders, whose subtrees
// are held back). Reports the p50 and p95 latency of one call.
//
// BM_BundleImport: a workspace bundle import of about 5,000 mutations through a bus carrying
// the outbox hook, with the new workspace unbound and bound to an account as it is created,
// side by side; bound_per_unbound is the cost of the binding (goal <= 1.5).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/bus/bundle_commands.hpp"
#include "ostrel/core/id.hpp"
#include "ostrel/secrets/secret_store.hpp"
#include "ostrel/storage/local_db.hpp"
#include "ostrel/sync/migrations.hpp"
#include "ostrel/sync/outbox_hook.hpp"
#include "ostrel/sync/store.hpp"
#include "workspace_bundle/local.hpp"
#include "workspace_bundle/schema.hpp"
#include "workspace_bundle/schema_io.hpp"

namespace {

using namespace ostrel;
using namespace ostrel::bus::workspace_bundle;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

// A directory of its own per instance, named with a fresh UUID so that runs side by side never
// share a database. Declare it before the database that lives in it: locals are destroyed in
// reverse order, so the database is closed before the directory is removed.
struct TempFile {
  fs::path dir = fs::temp_directory_path() / ("ostrel-sync-bench-" + core::id::new_uuid_v4());
  TempFile() { fs::create_directories(dir); }
  ~TempFile() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor; what
    // could not be removed stays behind.
    fs::remove_all(dir, ec);
  }
};

// Runs a set-up script and ends the process when it fails, since figures taken over a half-filled
// database would mean nothing.
void exec(const storage::LocalDb& db, const std::string& sql) {
  auto conn = db.acquire();
  if (!conn || !(*conn)->exec_script(sql)) std::abort();
}

// Opens the file and applies the storage migrations, then the cloud sync ones; both are needed
// before the set-up scripts can fill the workspace and cloud_sync tables.
storage::LocalDb migrated(const fs::path& file) {
  auto db = storage::LocalDb::connect_path(file).value();
  if (!db.migrate() || !sync::migrate_cloud_sync(db)) std::abort();
  return db;
}

// ---------------------------------------------------------------- due selection

constexpr int kChains = 500;
// Also the modulus that cuts the folder numbers into chains: f0 is a root, f1 to f19 each sit in
// the folder before, and f20 starts the next chain.
constexpr int kDepth = 20;  // 10,000 folders
// Spread over the 10,000 folders by remainder, nine to each: f0 holds r0, r10000 and so on up to
// r80000.
constexpr int kRequests = 90'000;

// Fills the tables directly in SQL, not through the command bus, so the intents are exactly the
// ones written here. The rows come from recursive counters running from 0 to N-1, and the ids
// carry that number, which the later statements read back with substr to pick rows by remainder.
void populate_outbox(const storage::LocalDb& db) {
  // One transaction spares a commit per statement, and ANALYZE at the end gives SQLite's planner
  // statistics on the filled tables. The random seconds in created_at scatter the intents over one
  // minute, so a child is often older than its parent and many intents share a timestamp.
  // Conflicts on folders fall where the number leaves 15 modulo 40: f15, f55 and so on, 250 in
  // all, each with four more folders below it in its chain. Changing kDepth moves these picks to
  // other depths.
  exec(db, R"sql(
BEGIN;
INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('w', 'Bench', 't', 't');
INSERT INTO cloud_sync_account_settings (account_id, sync_enabled, updated_at) VALUES ('A', 1, 't');
INSERT INTO cloud_sync_workspace_bindings (account_id, local_workspace_id, cloud_workspace_id, state, created_at,
  updated_at) VALUES ('A', 'w', 'cw', 'active', 't', 't');
INSERT INTO cloud_sync_workspace_ownership (local_workspace_id, account_id, cloud_workspace_id, created_at, updated_at)
  VALUES ('w', 'A', 'cw', 't', 't');
INSERT INTO api_collections (id, workspace_id, name, created_at, updated_at) VALUES ('c', 'w', 'C', 't', 't');
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < )sql" +
               std::to_string(kChains * kDepth) + R"sql()
INSERT INTO api_collection_folders (id, workspace_id, collection_id, parent_folder_id, name, created_at, updated_at)
  SELECT 'f' || i, 'w', 'c', CASE WHEN i % )sql" +
               std::to_string(kDepth) + R"sql( = 0 THEN NULL ELSE 'f' || (i - 1) END, 'F', 't', 't' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < )sql" +
               std::to_string(kRequests) + R"sql()
INSERT INTO api_requests (id, workspace_id, name, collection_id, parent_folder_id, method, url, created_at, updated_at)
  SELECT 'r' || i, 'w', 'R', 'c', 'f' || (i % )sql" +
               std::to_string(kChains * kDepth) + R"sql(), 'GET', 'u', 't', 't' FROM n;
INSERT INTO cloud_sync_outbox (account_id, local_workspace_id, cloud_workspace_id, entity_type, entity_id,
  operation_id, parent_entity_id, operation, content_revision, status, created_at, updated_at)
  SELECT 'A', 'w', 'cw', 'apiFolder', id, 'op-' || id, COALESCE(parent_folder_id, 'c'), 'upsert', 1, 'pending',
    printf('2027-01-01T00:%02d:00Z', abs(random()) % 60), 't' FROM api_collection_folders;
INSERT INTO cloud_sync_outbox (account_id, local_workspace_id, cloud_workspace_id, entity_type, entity_id,
  operation_id, parent_entity_id, operation, content_revision, status, created_at, updated_at)
  SELECT 'A', 'w', 'cw', 'apiRequest', id, 'op-' || id, parent_folder_id, 'upsert', 1, 'pending',
    printf('2027-01-01T00:%02d:00Z', abs(random()) % 60), 't' FROM api_requests;
-- 500 dead intents: every 20th folder chain's root and 250 requests.
UPDATE cloud_sync_outbox SET status = 'dead', last_error = 'validation_failed'
  WHERE entity_type = 'apiFolder' AND CAST(substr(entity_id, 2) AS INTEGER) % 400 = 0;
UPDATE cloud_sync_outbox SET status = 'dead', last_error = 'validation_failed'
  WHERE entity_type = 'apiRequest' AND CAST(substr(entity_id, 2) AS INTEGER) % 360 = 7;
-- 500 conflicts: 250 remote deletes of mid-chain folders, 250 remote upserts of requests.
INSERT INTO cloud_sync_entity_state (account_id, cloud_workspace_id, entity_type, entity_id, server_version,
  sync_status, conflict_remote_operation, updated_at)
  SELECT 'A', 'cw', 'apiFolder', id, 2, 'conflict', 'delete', 't' FROM api_collection_folders
  WHERE CAST(substr(id, 2) AS INTEGER) % 40 = 15;
INSERT INTO cloud_sync_entity_state (account_id, cloud_workspace_id, entity_type, entity_id, server_version,
  sync_status, conflict_remote_operation, updated_at)
  SELECT 'A', 'cw', 'apiRequest', id, 2, 'conflict', 'upsert', 't' FROM api_requests
  WHERE CAST(substr(id, 2) AS INTEGER) % 360 = 11;
COMMIT;
ANALYZE;
)sql");
}

// Nearest-rank pick without interpolation, on a copy because it sorts. With 40 samples, 0.50 takes
// index 20 and 0.95 index 38; with 10 samples the median is index 5, the upper of the middle two.
// The clamp keeps p = 1 inside the vector, and no samples give 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void BM_DueOutbox(benchmark::State& state) {
  TempFile tmp;
  const sync::SyncRepository repo(migrated(tmp.dir / "ostrel.sqlite"));
  populate_outbox(repo.db());
  // A fixed instant, so that each call is asked for the same moment whenever the bench runs.
  const core::time::Instant now{1'900'000'000, 0};
  std::vector<double> millis;
  for (auto _ : state) {
    const auto start = Steady::now();
    auto due = repo.due_outbox("A", "cw", now, 100);
    // Each call is timed by hand because the percentiles need the single samples, where the
    // library would report only an average. The clock is read before the result is checked.
    millis.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
    // With this many intents waiting, a full batch is the only right answer; a shorter one would
    // be measuring different work.
    if (!due || due->size() != 100) {
      state.SkipWithError("due selection failed");
      break;
    }
    benchmark::DoNotOptimize(due);
  }
  state.counters["p50_ms"] = percentile(millis, 0.50);
  state.counters["p95_ms"] = percentile(millis, 0.95);
}
// The fixed count gives the percentiles their 40 samples and keeps the library from calling the
// function again with growing counts, which would refill the whole database each time.
BENCHMARK(BM_DueOutbox)->Unit(benchmark::kMillisecond)->Iterations(40);

// ---------------------------------------------------------------- bundle import

constexpr int kEach = 1000;  // variables, environment variables, steps
// Together with the three lists of kEach, the requests and one each of workspace, environment,
// collection and task, the bundle holds 4 + 500 + 3000 + 1500 = 5,004 records.
constexpr int kFolders = 500;
constexpr int kRequestsInBundle = 1500;

// The dash is always added, so an empty kind gives "-7" and a variable's text reads "value -7".
std::string id_of(const char* kind, int i) { return std::string(kind) + "-" + std::to_string(i); }

// Built and serialized once, on the first call, then shared by all imports; the reference stays
// valid until the program ends.
const std::string& bundle_text() {
  static const std::string text = [] {
    schema::WorkspaceBundle b;
    b.format = "ostrel-workspace";
    b.version = 2;
    b.workspace = {"ws", "Benchmark", "dev"};
    b.environments = {{"env", "Prod", 0}};
    b.collections = {{"col", "Main", std::nullopt}};
    b.ssh_tasks = {{"task", "Deploy", "", 0}};
    for (int i = 0; i < kFolders; ++i) {
      std::optional<std::string> parent;
      // Chains of ten: f-0, f-10 and so on are roots, and each other folder names the one before
      // it, which is already in the list.
      if (i % 10 != 0) parent = id_of("f", i - 1);
      b.folders.push_back({id_of("f", i), "col", parent, id_of("Folder ", i), i});
    }
    for (int i = 0; i < kEach; ++i) {
      b.variables.push_back({id_of("v", i), id_of("key", i),
                             schema::SnapshotVariableValue::plain("value " + id_of("", i)), false, true, std::nullopt,
                             i});
      b.environment_variables.push_back({id_of("ev", i), "env", id_of("key", i),
                                         schema::SnapshotVariableValue::plain("env " + id_of("", i)), false, true,
                                         std::nullopt, i});
      b.ssh_steps.push_back({id_of("s", i), "task", id_of("Step ", i), "command", i, true, 1,
                             core::json::parse(R"({"command":"echo )" + std::to_string(i) +
                                               R"(","continueOnError":false,"timeoutSeconds":300,)"
                                               R"("workingDirectory":""})")
                                 .value()});
    }
    for (int i = 0; i < kRequestsInBundle; ++i) {
      schema::ApiRequestRecord r;
      r.id = id_of("r", i);
      r.collection_id = "col";
      // Three requests to a folder: f-0 gets r-0, r-500 and r-1000.
      r.parent_folder_id = id_of("f", i % kFolders);
      r.name = id_of("Request ", i);
      r.sort_order = i;
      r.auth_json = R"({"type":"none"})";
      r.method = "GET";
      r.url = "https://api.example.test/items/" + std::to_string(i);
      r.body_kind = "none";
      r.settings_json = R"({"timeoutMs":null})";
      r.script_schema_version = 1;
      b.requests.push_back(std::move(r));
    }
    return schema::to_pretty_text(b);
  }();
  return text;
}

// Binds each workspace the command creates to account A as it is created, ahead of the
// outbox hook in the same transaction: the import then lands in a bound workspace.
class BindOnCreate final : public bus::TransactionalCommandHook {
 public:
  core::Status on_mutations(core::sqlite::Connection& conn, const core::domain::CommandContext&,
                            std::span<const core::domain::DomainMutation> mutations) override {
    for (const auto& m : mutations) {
      // The batch may carry mutations of other kinds; only a workspace gets a binding.
      if (m.key.entity_type != core::domain::DomainEntityType::Workspace) continue;
      // Derived from the local id, so each workspace is bound to a cloud id of its own.
      const std::string cloud = "cloud-" + m.key.workspace_id;
      OSTREL_TRY(conn.execute("INSERT INTO cloud_sync_workspace_bindings (account_id, local_workspace_id,"
                              " cloud_workspace_id, state, created_at, updated_at)"
                              " VALUES ('A', ?1, ?2, 'active', 't', 't')",
                              {m.key.workspace_id, cloud}));
      OSTREL_TRY(conn.execute("INSERT INTO cloud_sync_workspace_ownership (local_workspace_id, account_id,"
                              " cloud_workspace_id, created_at, updated_at) VALUES (?1, 'A', ?2, 't', 't')",
                              {m.key.workspace_id, cloud}));
    }
    return {};
  }
};

// One import into a fresh database file; its time (set-up and teardown not counted) and the
// intents it queued. A negative time when the import failed.
struct ImportRun {
  double ms = -1;
  std::int64_t intents = 0;
};

ImportRun import_once(bool bound) {
  // Fetched before the clock starts, so that the first import does not pay for building the text.
  const std::string& text = bundle_text();
  TempFile tmp;
  auto db = migrated(tmp.dir / "ostrel.sqlite");
  // Account A is active with sync on in both variants, so the binding hook is the only difference
  // between them.
  exec(db, "INSERT INTO cloud_sync_account_settings (account_id, sync_enabled, updated_at) VALUES ('A', 1, 't');"
           "INSERT INTO cloud_sync_runtime_context (singleton, active_account_id, generation, updated_at)"
           " VALUES (1, 'A', 1, 't')");
  std::vector<bus::HookHandle> hooks;
  // Must stay ahead of the outbox hook: the binding has to exist when that hook sees the mutations
  // of the same import, or the bound variant would measure the unbound case.
  if (bound) hooks.push_back(std::make_shared<BindOnCreate>());
  hooks.push_back(sync::make_sync_outbox_hook(sync::SyncDependencies::defaults()));
  std::optional<bus::CommandBus> bus(
      bus::CommandBus::from_db_with_secret_store_and_extensions(db, secrets::SecretStore::in_memory("ostrel"),
                                                                bus::CommandBusExtensions(std::move(hooks)))
          .value());
  ImportRun run;
  const auto start = Steady::now();
  auto imported =
      bus::BundleCommands(*bus).workspace_bundle_import_with_options(text, "Imported", WorkspaceBundleOptions{});
  const double ms = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
  // Leaves ms at -1, which the caller takes as failure.
  if (!imported) return run;
  run.ms = ms;
  auto conn = db.acquire().value();
  // The database is new for each import, so this counts the intents of this one alone.
  run.intents = conn->query_one("SELECT count(*) AS n FROM cloud_sync_outbox").value()->i64("n").value();
  return run;
}

// Each iteration imports once unbound and once bound, in alternating order, so that both see
// the same load on a shared machine; the counters give the medians and bound / unbound.
void BM_BundleImport(benchmark::State& state) {
  std::vector<double> unbound, bound;
  std::int64_t intents = 0;
  bool unbound_first = true;
  for (auto _ : state) {
    ImportRun a, b;
    if (unbound_first) {
      a = import_once(false);
      b = import_once(true);
    } else {
      b = import_once(true);
      a = import_once(false);
    }
    unbound_first = !unbound_first;
    // An unbound workspace must queue nothing; any intent there would mean the two variants no
    // longer differ as intended.
    if (a.ms < 0 || b.ms < 0 || a.intents != 0) {
      state.SkipWithError("the import failed");
      return;
    }
    unbound.push_back(a.ms);
    bound.push_back(b.ms);
    intents = b.intents;
  }
  // The two medians are taken separately, so the ratio compares typical times and is not a median
  // of the per-pair ratios.
  const double u = percentile(unbound, 0.5), b = percentile(bound, 0.5);
  state.counters["unbound_ms"] = u;
  state.counters["bound_ms"] = b;
  state.counters["bound_per_unbound"] = u > 0 ? b / u : 0;
  state.counters["intents"] = static_cast<double>(intents);
}
// Ten pairs, five in each order. The time the library prints covers both imports with their set-up
// and teardown, so the counters are the figures to compare.
BENCHMARK(BM_BundleImport)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
