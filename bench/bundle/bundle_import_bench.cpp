// Import of a 50,000-id workspace bundle (the most a bundle may hold): the preview (a dry run
// that is rolled back) and the real import, next to inserting the same rows with plain
// prepared statements in one transaction. Each benchmark reports the process's peak resident
// memory; run one filter per process (--benchmark_filter) to read each figure on its own.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/bus/bundle_commands.hpp"
#include "ostrel/core/id.hpp"
#include "ostrel/core/time.hpp"
#include "ostrel/secrets/secret_store.hpp"
#include "ostrel/storage/local_db.hpp"
#include "workspace_bundle/local.hpp"
#include "workspace_bundle/preview.hpp"
#include "workspace_bundle/schema.hpp"
#include "workspace_bundle/schema_io.hpp"

namespace {

using namespace ostrel;
using namespace ostrel::bus::workspace_bundle;
using core::sqlite::Param;
namespace fs = std::filesystem;

// Used for four kinds of record, so raising it by 1 adds 4 ids. Anything added here has to be
// taken off kFolders or kSavedSql to stay within the limit.
constexpr int kEach = 10000;  // variables, environment variables, requests, task steps
constexpr int kFolders = 5000;
// 50,000 ids in all, the most a bundle may hold, with the workspace, its environment,
// collection and task.
constexpr int kSavedSql = 4996;

// Serves for ids and for display texts alike, with a hyphen in both: ("f", 3) gives "f-3",
// ("Folder ", 3) gives "Folder -3" and an empty kind gives "-3".
std::string id_of(const char* kind, int i) { return std::string(kind) + "-" + std::to_string(i); }

schema::WorkspaceBundle make_bundle() {
  schema::WorkspaceBundle b;
  b.format = "ostrel-workspace";
  b.version = 2;
  // These four single records supply the last 4 ids of the total, and "env", "col" and "task" are
  // referred to by the records below.
  b.workspace = {"ws", "Benchmark", "dev"};
  b.environments = {{"env", "Prod", 0}};
  b.collections = {{"col", "Main", std::nullopt}};
  b.ssh_tasks = {{"task", "Deploy", "", 0}};
  // All folders lie directly in the collection, without a parent, so the plain inserts can leave
  // the parent column out.
  for (int i = 0; i < kFolders; ++i) b.folders.push_back({id_of("f", i), "col", std::nullopt, id_of("Folder ", i), i});
  for (int i = 0; i < kEach; ++i) {
    b.variables.push_back({id_of("v", i), id_of("key", i),
                           schema::SnapshotVariableValue::plain("value " + id_of("", i)), false, true, std::nullopt,
                           i});
    b.environment_variables.push_back({id_of("ev", i), "env", id_of("key", i),
                                       schema::SnapshotVariableValue::plain("env " + id_of("", i)), false, true,
                                       std::nullopt, i});
    schema::ApiRequestRecord r;
    r.id = id_of("r", i);
    r.collection_id = "col";
    // The remainder spreads 10,000 requests over 5,000 folders, two in each: requests 3 and 5003
    // both go to "f-3". BM_PlainInserts repeats this calculation and must change with it.
    r.parent_folder_id = id_of("f", i % kFolders);
    r.name = id_of("Request ", i);
    r.sort_order = i;
    r.auth_json = R"({"type":"none"})";
    r.method = "GET";
    r.url = "https://api.example.test/items/" + std::to_string(i);
    r.headers = {{"Accept", "application/json", true}};
    r.body_kind = "none";
    r.settings_json = R"({"timeoutMs":null})";
    r.script_schema_version = 1;
    b.requests.push_back(std::move(r));
    // The config is parsed from text spliced around i, so step 7 gets the command "echo 7".
    b.ssh_steps.push_back({id_of("s", i), "task", id_of("Step ", i), "command", i, true, 1,
                           core::json::parse(R"({"command":"echo )" + std::to_string(i) +
                                             R"(","continueOnError":false,"timeoutSeconds":300,"workingDirectory":""})")
                               .value()});
  }
  for (int i = 0; i < kSavedSql; ++i)
    b.saved_sql.push_back({id_of("q", i), std::nullopt, std::nullopt, std::nullopt, id_of("Query ", i), "SELECT 1"});
  return b;
}

// Made on the first call and shared by the preview and the import. Both ask for it before their
// loops, so generating the text isn't timed.
const std::string& bundle_text() {
  static const std::string text = schema::to_pretty_text(make_bundle());
  return text;
}

// A new migrated database in a directory of its own, with a command bus on top of it. The two
// members are optionals so that the constructor can fill them in order and the destructor can
// release them in a chosen order.
struct Database {
  fs::path dir;
  std::optional<storage::LocalDb> db;
  std::optional<bus::CommandBus> bus;

  Database() {
    // The random id gives every instance its own directory, which matters because the import makes
    // a new one for each iteration.
    dir = fs::temp_directory_path() / ("ostrel-import-bench-" + core::id::new_uuid_v4());
    fs::create_directories(dir);
    db = storage::LocalDb::connect_path(dir / "ostrel.sqlite").value();
    // The tables must exist before the bus is built on the database.
    if (!db->migrate()) std::abort();
    // An in-memory secret store keeps the benchmark away from the system's keyring.
    bus = bus::CommandBus::from_db_with_secret_store_and_extensions(*db, secrets::SecretStore::in_memory("ostrel"),
                                                                    bus::CommandBusExtensions())
              .value();
  }
  ~Database() {
    // The bus is built on the database and goes first, then the database, and the directory is
    // removed last, once this object has let go of both. A failed removal is ignored.
    bus.reset();
    db.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void report_rss(benchmark::State& state) {
  rusage usage{};
  // The value is the highest memory use since the process started, in KiB on Linux, and it doesn't
  // fall again. A benchmark that runs second therefore reports at least the peak of the first,
  // which is why each needs its own process.
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  // 4 × 10,000 + 5,000 + 4,996 + 4 = 50,000.
  state.counters["ids"] = 4 * kEach + kFolders + kSavedSql + 4;
}

void BM_BundlePreview(benchmark::State& state) {
  // One database serves all iterations, because the preview is rolled back and leaves nothing
  // behind for the next one.
  Database d;
  const std::string& text = bundle_text();
  for (auto _ : state) {
    // The input is the JSON text and not a prepared bundle, so parsing it is part of the measured
    // time.
    auto preview = bus::BundleCommands(*d.bus).workspace_bundle_preview_with_options(text, WorkspaceBundleOptions{});
    if (!preview) {
      state.SkipWithError(preview.error().message().c_str());
      // After SkipWithError the loop has to be left by hand.
      break;
    }
  }
  report_rss(state);
}
BENCHMARK(BM_BundlePreview)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BundleImport(benchmark::State& state) {
  const std::string& text = bundle_text();
  for (auto _ : state) {
    // The import keeps its rows, so each iteration gets an empty database. Creating and migrating
    // it takes place while the timer is stopped.
    state.PauseTiming();
    // std::in_place builds the Database inside the optional, which later allows it to be destroyed
    // at a chosen point with reset.
    std::optional<Database> d(std::in_place);
    state.ResumeTiming();
    auto imported =
        bus::BundleCommands(*d->bus).workspace_bundle_import_with_options(text, "Imported", WorkspaceBundleOptions{});
    if (!imported) {
      state.SkipWithError(imported.error().message().c_str());
      break;
    }
    // Closing the database and deleting its files is kept out of the time as well.
    state.PauseTiming();
    d.reset();
    state.ResumeTiming();
  }
  report_rss(state);
}
BENCHMARK(BM_BundleImport)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same rows, written by prepared statements in one transaction.
void BM_PlainInserts(benchmark::State& state) {
  // The records are built once, before the loop. No JSON bundle is read here, so the difference
  // from the import includes its parsing.
  const schema::WorkspaceBundle bundle = make_bundle();
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<Database> d(std::in_place);
    state.ResumeTiming();
    // Everything from here to the commit is one timed transaction.
    auto txn = d->db->begin().value();
    core::sqlite::StatementCache c(*txn, true);
    // All rows share this one timestamp, so the clock is read and formatted once per iteration.
    const std::string now = core::time::now_rfc3339();
    const std::string ws = core::id::new_id();
    // Any failed statement aborts the program, so an incomplete set of rows can't produce a time.
    auto run = [&](std::string_view sql, const std::vector<Param>& params) {
      if (!c.execute(sql, params)) std::abort();
    };
    // Rows are written from the top down: workspace, then environment, collection and task, then
    // whatever refers to them. Each gets a newly made id in place of the bundle's, and the cost of
    // making those ids is measured too.
    run("INSERT INTO workspaces (id, name, environment_type, mcp_policy, created_at, updated_at) VALUES (?,?,?,?,?,?)",
        {Param(ws), Param("Imported"), Param("dev"), Param("disabled"), Param(now), Param(now)});
    const std::string env = core::id::new_id();
    run("INSERT INTO workspace_environments (id, workspace_id, name, sort_order, created_at, updated_at) VALUES "
        "(?,?,?,?,?,?)",
        {Param(env), Param(ws), Param("Prod"), Param(0), Param(now), Param(now)});
    const std::string col = core::id::new_id();
    run("INSERT INTO api_collections (id, workspace_id, name, created_at, updated_at) VALUES (?,?,?,?,?)",
        {Param(col), Param(ws), Param("Main"), Param(now), Param(now)});
    const std::string task = core::id::new_id();
    run("INSERT INTO ssh_task (id, workspace_id, name, description, sort_order, created_at, updated_at) VALUES "
        "(?,?,?,?,?,?,?)",
        {Param(task), Param(ws), Param("Deploy"), Param(""), Param(0), Param(now), Param(now)});
    // Holds the new folder ids in bundle order, so that position 3 stands for the bundle's "f-3".
    // The requests below look up their parent here.
    std::vector<std::string> folders;
    for (const auto& f : bundle.folders) {
      folders.push_back(core::id::new_id());
      run("INSERT INTO api_collection_folders (id, workspace_id, collection_id, name, sort_order, created_at, "
          "updated_at) VALUES (?,?,?,?,?,?,?)",
          {Param(folders.back()), Param(ws), Param(col), Param(f.name), Param(f.sort_order), Param(now), Param(now)});
    }
    for (const auto& v : bundle.variables) {
      // The secret and enabled flags are constants because make_bundle gives every variable the
      // same ones: not secret, enabled.
      run("INSERT INTO workspace_variables (id, workspace_id, key, value, is_secret, is_enabled, sort_order, "
          "created_at, updated_at) VALUES (?,?,?,?,?,?,?,?,?)",
          {Param(core::id::new_id()), Param(ws), Param(v.key), Param(v.value.value), Param(false), Param(true),
           Param(v.sort_order), Param(now), Param(now)});
    }
    for (const auto& v : bundle.environment_variables) {
      run("INSERT INTO workspace_environment_variables (id, workspace_id, environment_id, key, value, is_secret, "
          "is_enabled, sort_order, created_at, updated_at) VALUES (?,?,?,?,?,?,?,?,?,?)",
          {Param(core::id::new_id()), Param(ws), Param(env), Param(v.key), Param(v.value.value), Param(false),
           Param(true), Param(v.sort_order), Param(now), Param(now)});
    }
    // Counts the requests so that i % kFolders finds the folder make_bundle chose: request 5003
    // takes folders[3].
    int i = 0;
    for (const auto& r : bundle.requests) {
      // The header text is a constant that matches the single header in make_bundle, and the query
      // is an empty list, so no serialising is measured for requests.
      run("INSERT INTO api_requests (id, workspace_id, name, collection_id, parent_folder_id, sort_order, auth_json, "
          "method, url, headers_json, query_json, body_kind, created_at, updated_at) VALUES "
          "(?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
          {Param(core::id::new_id()), Param(ws), Param(r.name), Param(col), Param(folders[i++ % kFolders]),
           Param(r.sort_order), Param(r.auth_json), Param(r.method), Param(r.url),
           Param(R"([{"key":"Accept","value":"application/json","enabled":true}])"), Param("[]"), Param(r.body_kind),
           Param(now), Param(now)});
    }
    // Unlike the request headers, the config is turned back into JSON text for every step, and
    // this counts towards the time.
    for (const auto& s : bundle.ssh_steps) {
      run("INSERT INTO ssh_task_step (id, workspace_id, task_id, name, step_type, position, enabled, config_json, "
          "created_at, updated_at) VALUES (?,?,?,?,?,?,?,?,?,?)",
          {Param(core::id::new_id()), Param(ws), Param(task), Param(s.name), Param(s.step_type), Param(s.position),
           Param(true), Param(core::json::to_string(s.config_json)), Param(now), Param(now)});
    }
    for (const auto& q : bundle.saved_sql) {
      // The columns that are empty in every saved statement of the bundle are left out.
      run("INSERT INTO saved_sql (id, workspace_id, name, sql, created_at, updated_at, revision, sync_status) VALUES "
          "(?,?,?,?,?,?,1,'local')",
          {Param(core::id::new_id()), Param(ws), Param(q.name), Param(q.sql), Param(now), Param(now)});
    }
    // The commit comes before the timer is paused, so the cost of making the rows permanent is
    // included.
    if (!txn.commit()) std::abort();
    state.PauseTiming();
    d.reset();
    state.ResumeTiming();
  }
  report_rss(state);
}
BENCHMARK(BM_PlainInserts)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// Supplies the main function, which also reads the filter option from the command line.
BENCHMARK_MAIN();
