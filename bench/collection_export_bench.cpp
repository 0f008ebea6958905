// Collection export of a large collection: N saved requests (in folders of 50) with 4N
// request-history rows, exported to OpenAPI (where matching the history to the requests is
// the cost) and to Postman. Run at N = 5,000 and N = 10,000: the time per export should grow
// no faster than 2.2 times for twice the input.
//
// One collection of ten requests in a workspace of N requests (collections of ten, one history
// row per request): its OpenAPI export and the MCP reads of its requests and of the
// collection list. Run at N = 100, 1,000 and 10,000: the time for the one collection should
// stay within twice its time at N = 100 (the collection list returns every collection, so
// its time grows with N). The native and Postman exports of that collection hold the same
// bound: they read only its requests.
//
// The memory a long-work thread keeps: 32 threads of the desktop's long-work pool each export
// the 5,000-request collection once; the process's resident memory after all of them, against
// the same pool whose threads keep their heap (the counter rss_mb; a build without the
// sanitizers shows it, whose allocator keeps one arena per thread). The pool that gives the
// heap back should stay within 32 MiB of the resident memory before the exports (measured: 36
// MiB before, 46 MiB after, against 1.23 GiB for threads that keep their heap).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "ostrel/app/worker_pool.hpp"
#include "ostrel/bus/command_bus.hpp"
#include "ostrel/http/api_client.hpp"
#include "ostrel/http/exchange_export.hpp"
#include "ostrel/http/openapi_export.hpp"
#include "ostrel/mcp/read_model.hpp"
#include "ostrel/storage/local_db.hpp"

namespace {

namespace fs = std::filesystem;
using ostrel::core::models::ApiCollectionExportFormat;
using ostrel::storage::LocalDb;

constexpr int kRequestsPerFolder = 50;
constexpr int kHistoryPerRequest = 4;

struct Store {
  fs::path dir;
  LocalDb db;

  ~Store() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

std::string time_text(int i) {
  // Distinct, ordered creation times.
  return "2025-01-02T03:" + std::to_string(10 + i / 600000 % 50) + ":" + std::to_string(10 + i / 10000 % 50) + "." +
         std::to_string(100000 + i % 10000) + "+00:00";
}

// One multi-row script per table keeps the set-up to a few statements.
std::unique_ptr<Store> make_store(int requests) {
  std::string pattern = (fs::temp_directory_path() / "ostrel-export-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return nullptr;
  auto db = LocalDb::connect_path(fs::path(pattern) / "ostrel.sqlite");
  if (!db || !db->migrate()) return nullptr;
  const std::string t = "2025-01-02T03:04:05+00:00";
  std::string sql = "BEGIN;INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('ws', 'ws', '" + t +
                    "', '" + t +
                    "');"
                    "INSERT INTO api_collections (id, workspace_id, name, created_at, updated_at) VALUES "
                    "('c1', 'ws', 'Bench', '" +
                    t + "', '" + t + "');";
  const int folders = (requests + kRequestsPerFolder - 1) / kRequestsPerFolder;
  for (int f = 0; f < folders; ++f) {
    sql += "INSERT INTO api_collection_folders (id, workspace_id, collection_id, parent_folder_id, name, sort_order, "
           "created_at, updated_at) VALUES ('f" +
           std::to_string(f) + "', 'ws', 'c1', " +
           (f < 10 ? std::string("NULL") : "'f" + std::to_string(f % 10) + "'") + ", 'Folder " + std::to_string(f) +
           "', " + std::to_string(f) + ", '" + t + "', '" + t + "');";
  }
  for (int i = 0; i < requests; ++i) {
    const std::string id = std::to_string(i);
    const std::string method = i % 3 == 0 ? "POST" : "GET";
    const std::string auth = i % 10 == 0 ? R"({"type":"bearer","token":"{{token}}"})" : R"({"type":"none"})";
    const std::string url = "https://api.test/items/" + id + "/{{part}}?page=" + std::to_string(i % 7);
    const std::string headers = R"([{"key":"Accept","value":"application/json","enabled":true}])";
    const std::string body = method == "POST" ? "'{\"n\":" + id + ",\"name\":\"item\"}'" : "NULL";
    sql += "INSERT INTO api_requests (id, workspace_id, collection_id, parent_folder_id, name, sort_order, auth_json, "
           "method, url, headers_json, query_json, body, body_kind, settings_json, created_at, updated_at) VALUES ('r" +
           id + "', 'ws', 'c1', 'f" + std::to_string(i / kRequestsPerFolder) + "', 'Request " + id + "', " + id +
           ", '" + auth + "', '" + method + "', '" + url + "', '" + headers + "', '[]', " + body +
           ", 'json', '{\"timeoutMs\":null}', '" + t + "', '" + t + "');";
    for (int h = 0; h < kHistoryPerRequest; ++h) {
      const int row = i * kHistoryPerRequest + h;
      const std::string status = h == 3 ? "404" : "200";
      const std::string created = time_text(row);
      sql += "INSERT INTO api_history (id, workspace_id, name, method, url, request_headers_json, request_query_json, "
             "request_body, status, duration_ms, response_headers_json, response_body_preview, created_at, "
             "updated_at, redaction_version) VALUES ('h" +
             std::to_string(row) + "', 'ws', 'Request " + id + "', '" + method + "', '" + url + "', '" + headers +
             "', '[]', " + body + ", " + status +
             ", 12, '[{\"key\":\"content-type\",\"value\":\"application/json\",\"enabled\":true},"
             "{\"key\":\"x-request-id\",\"value\":\"" +
             std::to_string(row) + "\",\"enabled\":true}]', '{\"id\":" + id + ",\"ok\":true}', '" + created + "', '" +
             created + "', 1);";
    }
  }
  sql += "COMMIT;";
  if (!db->exec_script(sql)) return nullptr;
  return std::unique_ptr<Store>(new Store{fs::path(pattern), std::move(*db)});
}

void export_bench(benchmark::State& state, ApiCollectionExportFormat format) {
  const int requests = static_cast<int>(state.range(0));
  auto store = make_store(requests);
  if (!store) {
    state.SkipWithError("database set-up failed");
    return;
  }
  const ostrel::http::ApiClientService service(store->db);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto exported = format == ApiCollectionExportFormat::Postman
                        ? ostrel::http::exchange::export_collection_exchange(service, "ws", "c1", format)
                        : ostrel::http::openapi_export::export_collection_openapi(service, "ws", "c1", format, {});
    if (!exported) {
      state.SkipWithError(exported.error().message().c_str());
      return;
    }
    bytes = exported->content.size();
    benchmark::DoNotOptimize(exported->content.data());
  }
  state.counters["requests"] = requests;
  state.counters["history_rows"] = requests * kHistoryPerRequest;
  state.counters["document_bytes"] = static_cast<double>(bytes);
}

void BM_CollectionExportOpenApi(benchmark::State& state) { export_bench(state, ApiCollectionExportFormat::Json); }
void BM_CollectionExportPostman(benchmark::State& state) { export_bench(state, ApiCollectionExportFormat::Postman); }

// A workspace of `requests` requests in collections c0, c1, ... of ten each, with one history
// row per request.
std::unique_ptr<Store> make_workspace(int requests) {
  std::string pattern = (fs::temp_directory_path() / "ostrel-collections-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return nullptr;
  auto db = LocalDb::connect_path(fs::path(pattern) / "ostrel.sqlite");
  if (!db || !db->migrate()) return nullptr;
  const std::string t = "2025-01-02T03:04:05+00:00";
  std::string sql =
      "BEGIN;INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('ws', 'ws', '" + t + "', '" + t + "');";
  for (int c = 0; c < (requests + 9) / 10; ++c) {
    sql += "INSERT INTO api_collections (id, workspace_id, name, created_at, updated_at) VALUES ('c" +
           std::to_string(c) + "', 'ws', 'Collection " + std::to_string(c) + "', '" + t + "', '" + t + "');";
  }
  for (int i = 0; i < requests; ++i) {
    const std::string id = std::to_string(i);
    const std::string method = i % 3 == 0 ? "POST" : "GET";
    const std::string url = "https://api.test/items/" + id;
    sql += "INSERT INTO api_requests (id, workspace_id, collection_id, name, sort_order, auth_json, method, url, "
           "headers_json, query_json, body_kind, settings_json, created_at, updated_at) VALUES ('r" +
           id + "', 'ws', 'c" + std::to_string(i / 10) + "', 'Request " + id + "', " + std::to_string(i % 10) +
           ", '{\"type\":\"none\"}', '" + method + "', '" + url +
           "', '[{\"key\":\"Accept\",\"value\":\"application/json\",\"enabled\":true}]', '[]', 'none', "
           "'{\"timeoutMs\":null}', '" +
           t + "', '" + t + "');";
    const std::string created = time_text(i);
    sql += "INSERT INTO api_history (id, workspace_id, name, method, url, request_headers_json, request_query_json, "
           "status, duration_ms, response_headers_json, response_body_preview, created_at, updated_at, "
           "redaction_version) VALUES ('h" +
           id + "', 'ws', 'Request " + id + "', '" + method + "', '" + url +
           "', '[{\"key\":\"Accept\",\"value\":\"application/json\",\"enabled\":true}]', '[]', 200, 12, "
           "'[{\"key\":\"content-type\",\"value\":\"application/json\",\"enabled\":true}]', "
           "'{\"id\":" +
           id + "}', '" + created + "', '" + created + "', 1);";
  }
  sql += "COMMIT;";
  if (!db->exec_script(sql)) return nullptr;
  return std::unique_ptr<Store>(new Store{fs::path(pattern), std::move(*db)});
}

enum class OneCollection : std::uint8_t { Export, ListRequests, ListCollections };

void one_collection_bench(benchmark::State& state, OneCollection what) {
  const int requests = static_cast<int>(state.range(0));
  auto store = make_workspace(requests);
  if (!store) {
    state.SkipWithError("database set-up failed");
    return;
  }
  auto bus = ostrel::bus::CommandBus::from_db_with_extensions(store->db, ostrel::bus::CommandBusExtensions());
  if (!bus) {
    state.SkipWithError(bus.error().message().c_str());
    return;
  }
  namespace read = ostrel::mcp::read;
  for (auto _ : state) {
    if (what == OneCollection::Export) {
      auto exported = ostrel::http::openapi_export::export_collection_openapi(bus->api_client(), "ws", "c0",
                                                                              ApiCollectionExportFormat::Json, {});
      if (!exported) return state.SkipWithError(exported.error().message().c_str());
      benchmark::DoNotOptimize(exported->content.data());
      continue;
    }
    const ostrel::mcp::ReadCommand command =
        what == OneCollection::ListRequests
            ? ostrel::mcp::ReadCommand(read::ApiRequests{.workspace_id = "ws", .collection_id = "c0"})
            : ostrel::mcp::ReadCommand(read::ApiCollections{.workspace_id = "ws"});
    auto listed = ostrel::mcp::execute_read(*bus, command);
    if (!listed) return state.SkipWithError(listed.error().message().c_str());
    benchmark::DoNotOptimize(listed);
  }
  state.counters["requests"] = requests;
}

void BM_OneCollectionExport(benchmark::State& state) { one_collection_bench(state, OneCollection::Export); }

void one_collection_exchange_bench(benchmark::State& state, ApiCollectionExportFormat format) {
  const int requests = static_cast<int>(state.range(0));
  auto store = make_workspace(requests);
  if (!store) return state.SkipWithError("database set-up failed");
  const ostrel::http::ApiClientService service(store->db);
  for (auto _ : state) {
    auto exported = ostrel::http::exchange::export_collection_exchange(service, "ws", "c0", format);
    if (!exported) return state.SkipWithError(exported.error().message().c_str());
    benchmark::DoNotOptimize(exported->content.data());
  }
  state.counters["requests"] = requests;
}

void BM_OneCollectionExportNative(benchmark::State& state) {
  one_collection_exchange_bench(state, ApiCollectionExportFormat::Ostrel);
}
void BM_OneCollectionExportPostman(benchmark::State& state) {
  one_collection_exchange_bench(state, ApiCollectionExportFormat::Postman);
}

// Resident memory of this process, in MiB.
double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Argument 1: the desktop's long-work pool; 0: the same number of threads keeping their heap.
void BM_ExportsOnLongWorkThreads(benchmark::State& state) {
  constexpr std::size_t kThreads = 32;
  auto store = make_store(5000);
  if (!store) return state.SkipWithError("database set-up failed");
  const ostrel::http::ApiClientService service(store->db);
  const auto after =
      state.range(0) == 1 ? ostrel::app::WorkerPool::AfterJob::ReleaseHeap : ostrel::app::WorkerPool::AfterJob::Keep;
  const double before = resident_mb();
  double rss = 0;
  for (auto _ : state) {
    std::atomic<std::size_t> failed = 0;
    {
      ostrel::app::WorkerPool pool(kThreads, after);
      std::atomic<std::size_t> done = 0;
      for (std::size_t i = 0; i < kThreads; ++i) {
        pool.post([&] {
          auto exported = ostrel::http::exchange::export_collection_exchange(service, "ws", "c1",
                                                                             ApiCollectionExportFormat::Postman);
          if (!exported) ++failed;
          ++done;
        });
      }
      while (done < kThreads) ::usleep(1000);
      ::usleep(100000);  // the last jobs' release
      rss = resident_mb();
    }
    if (failed > 0) return state.SkipWithError("export failed");
  }
  state.counters["rss_mb_before"] = before;
  state.counters["rss_mb"] = rss;
}
void BM_OneCollectionListRequests(benchmark::State& state) { one_collection_bench(state, OneCollection::ListRequests); }
void BM_CollectionList(benchmark::State& state) { one_collection_bench(state, OneCollection::ListCollections); }

BENCHMARK(BM_OneCollectionExport)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneCollectionListRequests)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CollectionList)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneCollectionExportNative)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneCollectionExportPostman)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportsOnLongWorkThreads)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK(BM_CollectionExportOpenApi)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CollectionExportPostman)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
