// Applying one incoming page of 10,000 saved requests in 500 folders inside one transaction,
// side by side with inserting the same rows with plain prepared SQLite statements.
//
// Each iteration begins a transaction on the same database file, does its work (timed) and
// rolls back (not timed), so every iteration starts from the same empty collection store.
// The page-apply benchmark also reports the plain-insert time of the same rows and the ratio
// of the two.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "ostrel/core/domain.hpp"
#include "ostrel/core/models/record_io.hpp"
#include "ostrel/http/api_client.hpp"
#include "ostrel/storage/local_db.hpp"

namespace {

namespace fs = std::filesystem;
namespace cd = ostrel::core::domain;
using ostrel::core::models::KeyValue;
using ostrel::storage::LocalDb;

// Per folder counts multiply out to the page size: 100 top folders with 4 children each make 500
// folders, and 500 × 20 gives 10,000 requests. Changing one constant changes the row counts of
// both benchmarks together, since both build their page through make_page.
constexpr int kTopFolders = 100;
constexpr int kChildrenPerTop = 4;  // 100 + 400 = 500 folders
constexpr int kRequestsPerFolder = 20;  // 10,000 requests
// One fixed timestamp for every row keeps the data identical from run to run.
constexpr const char* kTime = "2025-01-02T03:04:05+00:00";

// A migrated database in its own temporary directory, which is deleted together with the object.
// The destructor would remove the directory of a temporary too, so open returns a prvalue: the
// caller's object is built in place and the destructor runs once.
struct Store {
  fs::path dir;
  LocalDb db;

  static Store open() {
    // mkdtemp replaces the six X characters inside this string, so after the call pattern holds
    // the real directory name and is used as the path below.
    std::string pattern = (fs::temp_directory_path() / "ostrel-apibench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    auto db = LocalDb::connect_path(fs::path(pattern) / "ostrel.sqlite");
    if (!db || !db->migrate()) std::abort();
    // The workspace goes in first because the collection names it by id. ?1 appears twice, so one
    // bound value fills both timestamps. These two rows are written outside the benchmark
    // transactions and therefore survive each rollback.
    auto r =
        db->execute("INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('ws', 'ws', ?1, ?1)", {kTime});
    if (!r) std::abort();
    r = db->execute("INSERT INTO api_collections (id, workspace_id, name, created_at, updated_at) "
                    "VALUES ('c1', 'ws', 'Bench', ?1, ?1)",
                    {kTime});
    if (!r) std::abort();
    return Store{fs::path(pattern), std::move(*db)};
  }
  // With the error_code overload, a failed removal is ignored instead of throwing out of a
  // destructor.
  ~Store() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Builds a two-level tree in which each top folder comes directly before its children, so a parent
// row exists by the time a child refers to it. For t = 3 and k = 1 it adds "f3" without a parent,
// then "f3-1" with parent "f3" and sort order 1.
std::vector<cd::ExternalApiFolderUpsert> make_folders() {
  std::vector<cd::ExternalApiFolderUpsert> folders;
  for (int t = 0; t < kTopFolders; ++t) {
    std::string top = "f" + std::to_string(t);
    folders.push_back({top, "ws", "c1", std::nullopt, "Folder " + top, t, kTime, kTime});
    for (int k = 0; k < kChildrenPerTop; ++k) {
      std::string child = top + "-" + std::to_string(k);
      folders.push_back({child, "ws", "c1", top, "Folder " + child, k, kTime, kTime});
    }
  }
  return folders;
}

// Gives every folder, top-level or child, its own 20 requests. It reads the folder ids, so it has
// to run before the folders are moved from.
std::vector<cd::ExternalApiRequestUpsert> make_requests(const std::vector<cd::ExternalApiFolderUpsert>& folders) {
  std::vector<cd::ExternalApiRequestUpsert> requests;
  requests.reserve(folders.size() * kRequestsPerFolder);
  int n = 0;
  for (const auto& folder : folders) {
    // n runs on across folders and keeps the ids unique, while i restarts and gives the order
    // within one folder. The third folder's sixth request has n = 2 × 20 + 5 = 45, so it becomes
    // "r45" with sort order 5.
    for (int i = 0; i < kRequestsPerFolder; ++i, ++n) {
      cd::ExternalApiRequestUpsert r;
      r.id = "r" + std::to_string(n);
      r.workspace_id = "ws";
      r.collection_id = "c1";
      r.parent_folder_id = folder.id;
      r.name = "Request " + std::to_string(n);
      r.sort_order = i;
      // Credentials already have their redacted form in the auth text, URL, headers, query and
      // body, so both benchmarks store the same strings.
      r.auth_json = R"({"token":"<redacted>","type":"bearer"})";
      r.method = "post";
      r.url = "https://api.example.com/v1/items/" + std::to_string(n) + "?page=2&api_key=%3Credacted%3E";
      r.headers = {{"Accept", "application/json", true}, {"Authorization", "<redacted>", true}};
      r.query = {{"page", "2", true}, {"api_key", "<redacted>", true}};
      r.body = R"({"name":"item","password":"<redacted>","count":3})";
      r.body_kind = "json";
      r.settings_json = R"({"timeoutMs":null})";
      r.script_schema_version = 1;
      r.created_at = kTime;
      r.updated_at = kTime;
      requests.push_back(std::move(r));
    }
  }
  return requests;
}

cd::ExternalApplyPage make_page() {
  cd::ExternalApplyPage page;
  auto folders = make_folders();
  // Requests are wrapped first because make_requests needs the folder ids; the loop after it moves
  // the folders away. The two kinds land in separate vectors, so this order doesn't decide the
  // order of insertion.
  for (auto& r : make_requests(folders)) {
    cd::ExternalApiRequestApply item;
    item.change.emplace<cd::ExternalApiRequestUpsert>(std::move(r));
    page.api_requests.push_back(std::move(item));
  }
  for (auto& f : folders) {
    cd::ExternalApiFolderApply item;
    item.change.emplace<cd::ExternalApiFolderUpsert>(std::move(f));
    page.api_folders.push_back(std::move(item));
  }
  return page;
}

// The same rows with prepared statements reused for every row.
void plain_insert(ostrel::core::sqlite::Connection& conn, const cd::ExternalApplyPage& page) {
  // Both statements are prepared inside this function, so each call pays for preparing them once,
  // and that cost is part of the measured time. They are destroyed on return, before the caller
  // rolls back. Revision and sync status are literals in the SQL, not bound values.
  auto folder_stmt = conn.prepare(
      "INSERT INTO api_collection_folders (id, workspace_id, collection_id, parent_folder_id, name, sort_order, "
      "created_at, updated_at, revision, sync_status) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 1, 'local')");
  auto request_stmt = conn.prepare(
      "INSERT INTO api_requests (id, workspace_id, name, collection_id, parent_folder_id, sort_order, auth_json, "
      "method, url, headers_json, query_json, body, body_kind, settings_json, pre_request_script, "
      "post_response_script, script_schema_version, created_at, updated_at, revision, sync_status) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, 1, 'local')");
  if (!folder_stmt || !request_stmt) std::abort();
  // Folders are inserted before requests, since a request row names its parent folder.
  for (const auto& item : page.api_folders) {
    // The dereference relies on make_page, which puts nothing but upserts into the page.
    const auto& f = *item.upsert();
    // An INSERT returns no rows, so a single step completes it. The reset is needed before the
    // statement can take the next row's values. The first call that fails ends the chain and
    // aborts the run.
    if (!folder_stmt->bind_all({f.id, f.workspace_id, f.collection_id, f.parent_folder_id, f.name, f.sort_order,
                                f.created_at, f.updated_at}) ||
        !folder_stmt->next() || !folder_stmt->reset()) {
      std::abort();
    }
  }
  for (const auto& item : page.api_requests) {
    const auto& r = *item.upsert();
    // Headers and query are turned into JSON text here, row by row, so the plain figure includes
    // that serialising as well as the SQLite work.
    if (!request_stmt->bind_all({r.id, r.workspace_id, r.name, r.collection_id, r.parent_folder_id, r.sort_order,
                                 r.auth_json, r.method, r.url, ostrel::core::models::to_json_text(r.headers),
                                 ostrel::core::models::to_json_text(r.query), r.body, r.body_kind, r.settings_json,
                                 r.pre_request_script, r.post_response_script, r.script_schema_version, r.created_at,
                                 r.updated_at}) ||
        !request_stmt->next() || !request_stmt->reset()) {
      std::abort();
    }
  }
}

// The steady clock can't jump backwards when the system time is adjusted, so the difference is not
// negative.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ApiStorePlainInsert(benchmark::State& state) {
  Store store = Store::open();
  const auto page = make_page();
  for (auto _ : state) {
    // The transaction is opened before the clock starts and rolled back after the time has been
    // recorded. Without the rollback, the next iteration would insert the same ids again.
    auto tx = store.db.begin();
    if (!tx) std::abort();
    auto start = std::chrono::steady_clock::now();
    plain_insert(tx->connection(), page);
    state.SetIterationTime(seconds_since(start));
    if (!tx->rollback()) std::abort();
  }
  // Requests alone count as items: 5 iterations × 10,000 give 50,000, and the 500 folders are left
  // out of the rate.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(page.api_requests.size()));
}

void BM_ApiStorePageApply(benchmark::State& state) {
  Store store = Store::open();
  // The service is built on store.db and declared after store, so it is destroyed before the
  // database is.
  ostrel::http::ApiClientService service(store.db);
  const auto page = make_page();
  const auto context = cd::CommandContext::external("bench.sync");
  double apply_total = 0;
  double plain_total = 0;
  for (auto _ : state) {
    auto tx = store.db.begin();
    if (!tx) std::abort();
    // The apply call takes the page by move, so each iteration needs a fresh copy. It is made
    // before the clock starts, which keeps the copying out of the result.
    auto copy = page.clone();
    auto start = std::chrono::steady_clock::now();
    auto result = service.apply_external_page_on(tx->connection(), context, std::move(copy));
    double elapsed = seconds_since(start);
    // A complete apply reports 10,000 + 500 = 10,500 mutations. Any other count aborts, so a
    // partial apply can't pass as a fast one.
    if (!result || result->mutation_count != page.api_requests.size() + page.api_folders.size()) std::abort();
    state.SetIterationTime(elapsed);
    apply_total += elapsed;
    if (!tx->rollback()) std::abort();

    // The same rows by plain statements, outside the reported time.
    auto plain_tx = store.db.begin();
    if (!plain_tx) std::abort();
    auto plain_start = std::chrono::steady_clock::now();
    // This runs after the apply was rolled back, in a transaction of its own, so the same ids are
    // free again and both sides start from the same tables.
    plain_insert(plain_tx->connection(), page);
    plain_total += seconds_since(plain_start);
    if (!plain_tx->rollback()) std::abort();
  }
  const double n = static_cast<double>(state.iterations());
  // Totals are in seconds, so 0.6 s over 3 iterations shows as 200 ms. The ratio needs no division
  // by n, because both totals cover the same iterations; it stays 0 if no plain time was
  // collected.
  state.counters["apply_ms"] = apply_total / n * 1e3;
  state.counters["plain_insert_ms"] = plain_total / n * 1e3;
  state.counters["apply_over_plain"] = plain_total > 0 ? apply_total / plain_total : 0;
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(page.api_requests.size()));
}

}  // namespace

// Manual time makes the library use the values given to SetIterationTime, not its own clock around
// the loop body. The iteration counts are fixed, so the untimed copying and rollbacks can't
// lengthen the run.
BENCHMARK(BM_ApiStorePlainInsert)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ApiStorePageApply)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
