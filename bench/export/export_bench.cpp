// Exporting a 1,000,000-row PostgreSQL table to CSV: the engine's table export next to
// psql's "\copy ... to ... csv", each run in a process of its own, with the peak resident
// memory of that process. Needs the loopback PostgreSQL of scripts/with-services.sh; the
// table is made once and kept for later runs.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/db/database_service.hpp"
#include "ostrel/secrets/secret_store.hpp"
#include "ostrel/storage/local_db.hpp"

// Times two ways of writing one table to a CSV file, with the same binary serving as both driver
// and engine worker. Each iteration starts a fresh process, either psql or this program again with
// a flag that leads to export_child, and waits for it, so every export begins with a cold process.
// The table is checked before timing starts, and the largest peak seen over the iterations is
// reported as a counter.
extern char** environ;

#include "../support/pg_server.hpp"

namespace {

using namespace ostrel;
namespace fs = std::filesystem;

constexpr const char* kTable = "bench_export_1m";
constexpr long kRows = 1'000'000;

using ostrel::bench::server;
using ostrel::bench::Server;

// Makes the table once: a bigint key, a text, a numeric, a timestamp and a boolean.
std::optional<std::string> ensure_table(const Server& s) {
  const std::string dsn = "host=" + s.host + " port=" + s.port + " user=" + s.user + " password=" + s.password +
                          " dbname=" + s.db + " sslmode=disable";
  // libpq hands back a connection object even when connecting fails, so both branches end at
  // PQfinish. Error texts are copied into a std::string first because libpq frees its own.
  PGconn* conn = PQconnectdb(dsn.c_str());
  std::optional<std::string> error;
  if (PQstatus(conn) != CONNECTION_OK) {
    error = PQerrorMessage(conn);
  } else {
    const std::string count = std::string("SELECT count(*) FROM ") + kTable;
    PGresult* r = PQexec(conn, count.c_str());
    // A missing table gives an error result, and the short circuit then skips reading a value from
    // it. Any count other than kRows leads to a rebuild.
    const bool ready = PQresultStatus(r) == PGRES_TUPLES_OK && std::atol(PQgetvalue(r, 0, 0)) == kRows;
    PQclear(r);
    if (!ready) {
      // Sent as one PQexec string, the statements share an implicit transaction, so a failed
      // INSERT also undoes the DROP. Row 2 becomes 'name 2, "quoted"', 2.50, 2024-01-01 00:00:02,
      // true; the comma and quotes make CSV quoting part of the work.
      const std::string make = std::string("DROP TABLE IF EXISTS ") + kTable + "; CREATE TABLE " + kTable +
                               " (id bigint PRIMARY KEY, name text, amount numeric(12,2), at timestamp, ok boolean);"
                               " INSERT INTO " +
                               kTable +
                               " SELECT x, 'name ' || x || ', \"quoted\"', x * 1.25, timestamp '2024-01-01' + x * "
                               "interval '1 second', x % 2 = 0 FROM generate_series(1, " +
                               std::to_string(kRows) + ") AS x";
      r = PQexec(conn, make.c_str());
      if (PQresultStatus(r) != PGRES_COMMAND_OK) error = PQresultErrorMessage(r);
      PQclear(r);
    }
  }
  PQfinish(conn);
  return error;
}

// The export in this process: a throw-away local store holding one connection.
int export_child(const std::string& destination) {
  // Each failing stage returns its own exit code, while the parent treats every non-zero code
  // alike.
  auto s = server();
  if (!s) return 2;
  auto local = storage::LocalDb::connect_ephemeral();
  if (!local || !local->migrate()) return 3;
  auto store = secrets::SecretStore::in_memory("ostrel-bench");
  const std::string ref = store.make_ref("ws", "database", "c");
  if (!store.write_secret(ref, s->password)) return 4;
  // The ids here must match those given to make_ref and the export input. The row stores only the
  // reference, not the password.
  auto seeded = local->exec_script(
      "INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('ws', 'W', 't', 't');"
      "INSERT INTO connections (id, workspace_id, connection_type, name, host, port, credential_ref, created_at, "
      "updated_at) VALUES ('c', 'ws', 'database', 'c', '" +
      s->host + "', " + s->port + ", '" + ref +
      "', 't', 't');"
      "INSERT INTO database_connections (connection_id, driver, database_name, username, ssl_mode, read_only, "
      "config_json) VALUES ('c', 'postgres', '" +
      s->db + "', '" + s->user + "', 'disable', 0, '{}');");
  if (!seeded) return 5;
  // The local store is moved into the service, so all seeding has to come before this.
  auto svc = db::DatabaseService(std::move(*local)).with_secret_store(store);
  core::models::DatabaseExportTableInput in;
  in.workspace_id = "ws";
  in.connection_id = "c";
  in.table_name = kTable;
  in.content = core::models::DatabaseExportContent::Data;
  in.format = core::models::DatabaseExportFormat::Csv;
  in.destination_path = destination;
  auto done = svc.export_table(in);
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().message().c_str());
    return 1;
  }
  // A short export, say 999,999 rows, exits with 6 and fails the iteration.
  return done->row_count == static_cast<std::uint64_t>(kRows) ? 0 : 6;
}

// Runs a program and returns its peak resident memory in MiB, or nullopt when it failed.
std::optional<double> run_measured(std::vector<std::string> args, const std::vector<std::string>& extra_env) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The extra entries go first because glibc's getenv returns the first match. Pointers are taken
  // only once the vector is complete, since growth would move the strings.
  std::vector<std::string> env_store(extra_env);
  for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return std::nullopt;
  int status = 0;
  rusage usage{};
  // wait4 reports this one child's usage; RUSAGE_CHILDREN would give the maximum over all children
  // so far, mixing the two benchmarks.
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

void run_export_bench(benchmark::State& state, bool engine) {
  auto s = server();
  if (!s) return state.SkipWithError("no test server (run under scripts/with-services.sh)");
  if (auto error = ensure_table(*s)) return state.SkipWithError(error->c_str());
  const fs::path dir = fs::temp_directory_path() / ("ostrel-export-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string dest = (dir / (engine ? "engine.csv" : "psql.csv")).string();
  double peak = 0;
  for (auto _ : state) {
    std::optional<double> rss;
    if (engine) {
      rss = run_measured({fs::read_symlink("/proc/self/exe").string(), "--export-child", dest}, {});
    } else {
      const std::string copy = std::string("\\copy ") + kTable + " to '" + dest + "' csv header";
      // -X skips the user's psqlrc, and the password travels in the environment rather than the
      // argument list.
      rss = run_measured({"psql", "-X", "-q", "-h", s->host, "-p", s->port, "-U", s->user, "-d", s->db, "-c", copy},
                         {"PGPASSWORD=" + s->password, "PGSSLMODE=disable"});
    }
    if (!rss) {
      state.SkipWithError("the export process failed");
      break;
    }
    peak = std::max(peak, *rss);
  }
  std::error_code ec;
  state.counters["peak_rss_MiB"] = peak;
  state.counters["file_MiB"] = static_cast<double>(fs::file_size(dest, ec)) / (1024.0 * 1024.0);
  state.counters["rows"] = static_cast<double>(kRows);
  fs::remove_all(dir, ec);
}

void BM_ExportCsv_Engine(benchmark::State& state) { run_export_bench(state, true); }
void BM_ExportCsv_PsqlCopy(benchmark::State& state) { run_export_bench(state, false); }

// Wall time is needed because the work happens in child processes, whose CPU time is not the
// benchmark's own.
BENCHMARK(BM_ExportCsv_PsqlCopy)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExportCsv_Engine)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Must come before the benchmark library sees the arguments, which would report the flag as
  // unrecognized.
  if (argc == 3 && std::strcmp(argv[1], "--export-child") == 0) return export_child(argv[2]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
