// SELECT 1 through the engine's pools next to bare libpq and Connector/C calls on one open
// connection, and a cold pool open (connect, version probe, SELECT 1) next to the psql
// and mariadb programs. Needs the loopback servers of scripts/with-services.sh; without
// them the benchmarks report an error and do not run.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <mysql.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "ostrel/db/database_service.hpp"
#include "ostrel/db/row_values.hpp"

namespace {

using namespace ostrel;

// An empty variable counts as unset, so callers have one case to test. The text is copied because
// the buffer getenv returns belongs to the environment.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

struct Server {
  std::string host, port, user, password, db;
};

// The prefix picks the set of variables: "PG" reads OSTREL_TEST_PG_HOST, OSTREL_TEST_PG_PLAIN_PORT
// and so on. One missing or empty value, the password included, gives nullopt, which the
// benchmarks turn into a skip.
std::optional<Server> server(const std::string& prefix) {
  auto host = env(("OSTREL_TEST_" + prefix + "_HOST").c_str());
  auto port = env(("OSTREL_TEST_" + prefix + "_PLAIN_PORT").c_str());
  auto user = env(("OSTREL_TEST_" + prefix + "_USER").c_str());
  auto password = env(("OSTREL_TEST_" + prefix + "_PASSWORD").c_str());
  auto db = env(("OSTREL_TEST_" + prefix + "_DB").c_str());
  if (!host || !port || !user || !password || !db) return std::nullopt;
  return Server{*host, *port, *user, *password, *db};
}

// The password is left out of the record; open() hands it to the pool call as a separate argument.
core::models::DatabaseConnection connection(const std::string& driver, const Server& s) {
  core::models::DatabaseConnection c;
  c.workspace_id = "ws";
  c.driver = driver;
  c.host = s.host;
  // The port must start with digits, as std::stoi throws on other text, and must fit 16 bits to
  // survive the cast.
  c.port = static_cast<std::uint16_t>(std::stoi(s.port));
  c.database = s.db;
  c.username = s.user;
  // Matches sslmode=disable in the bare libpq benchmark, so neither PostgreSQL side pays for TLS.
  c.ssl_mode = "disable";
  return c;
}

db::DatabaseService service() {
  auto local = storage::LocalDb::connect_ephemeral();
  return db::DatabaseService(std::move(*local));
}

// Converts columns and cells as they arrive, so the pool timings include decoding; DoNotOptimize
// keeps the compiler from dropping the unused results.
class CellSink final : public db::RowSink {
 public:
  void begin_result(const std::vector<db::ColumnInfo>& columns) override {
    benchmark::DoNotOptimize(db::result_columns(columns));
  }
  bool row(const db::FetchedRow& row) override {
    auto cells = db::row_values(row);
    benchmark::DoNotOptimize(cells);
    return true;
  }
  void end_result(std::uint64_t) override {}
};

// Any driver other than "postgres" takes the MySQL path. A failed open comes back in the Result,
// which callers test before touching the pool.
db::Result<db::RuntimePool> open(const db::DatabaseService& svc, const std::string& driver, const Server& s) {
  auto c = connection(driver, s);
  return driver == "postgres" ? svc.postgres_pool_with_secret(c, s.password)
                              : svc.mysql_pool_with_secret(c, s.password);
}

// The pool is opened before the loop, so connecting stays out of the figures. Since conn lives
// inside the loop body, each iteration times an acquire, the query and the release of conn.
void warm_pool_select1(benchmark::State& state, const std::string& driver, const std::string& prefix) {
  auto s = server(prefix);
  if (!s) return state.SkipWithError("no test server (run under scripts/with-services.sh)");
  auto svc = service();
  auto pool = open(svc, driver, *s);
  if (!pool) return state.SkipWithError(pool.error().message().c_str());
  core::CancelToken cancel;
  for (auto _ : state) {
    auto conn = pool->pool.acquire(cancel);
    CellSink sink;
    auto done = (*conn)->execute("SELECT 1", sink, cancel);
    if (!done) return state.SkipWithError(done.error().display().c_str());
  }
}

void BM_Db_WarmPoolSelect1_Postgres(benchmark::State& state) { warm_pool_select1(state, "postgres", "PG"); }
void BM_Db_WarmPoolSelect1_Mysql(benchmark::State& state) { warm_pool_select1(state, "mysql", "MYSQL"); }

void BM_Db_BarePQexecSelect1(benchmark::State& state) {
  auto s = server("PG");
  if (!s) return state.SkipWithError("no test server (run under scripts/with-services.sh)");
  const std::string conninfo = "host=" + s->host + " port=" + s->port + " user=" + s->user +
                               " password=" + s->password + " dbname=" + s->db + " sslmode=disable";
  PGconn* conn = PQconnectdb(conninfo.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    // PQconnectdb hands back an object even when connecting fails, and it still has to be freed.
    PQfinish(conn);
    return state.SkipWithError("connect failed");
  }
  for (auto _ : state) {
    PGresult* r = PQexec(conn, "SELECT 1");
    benchmark::DoNotOptimize(PQgetvalue(r, 0, 0));
    PQclear(r);
  }
  PQfinish(conn);
}

void BM_Db_BareMysqlQuerySelect1(benchmark::State& state) {
  auto s = server("MYSQL");
  if (!s) return state.SkipWithError("no test server (run under scripts/with-services.sh)");
  MYSQL* m = mysql_init(nullptr);
  // For the host "localhost" the client library would otherwise pick a Unix socket and ignore the
  // port.
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  (void)mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  if (mysql_real_connect(m, s->host.c_str(), s->user.c_str(), s->password.c_str(), s->db.c_str(),
                         static_cast<unsigned>(std::stoi(s->port)), nullptr, 0) == nullptr) {
    // Frees the handle from mysql_init, which a failed connect leaves allocated.
    mysql_close(m);
    return state.SkipWithError("connect failed");
  }
  for (auto _ : state) {
    (void)mysql_query(m, "SELECT 1");
    // The whole result has to be read before the connection accepts another query, so this step
    // belongs to the timed work.
    MYSQL_RES* res = mysql_store_result(m);
    benchmark::DoNotOptimize(mysql_fetch_row(res));
    mysql_free_result(res);
  }
  mysql_close(m);
}

// Here the pool is opened inside the loop. Locals go in reverse order, so conn is released before
// its pool, and that teardown is timed as well.
void cold_open(benchmark::State& state, const std::string& driver, const std::string& prefix) {
  auto s = server(prefix);
  if (!s) return state.SkipWithError("no test server (run under scripts/with-services.sh)");
  auto svc = service();
  core::CancelToken cancel;
  for (auto _ : state) {
    auto pool = open(svc, driver, *s);
    if (!pool) return state.SkipWithError(pool.error().message().c_str());
    auto conn = pool->pool.acquire(cancel);
    CellSink sink;
    (void)(*conn)->execute("SELECT 1", sink, cancel);
  }
}

void BM_Db_ColdPoolOpenProbeSelect1_Postgres(benchmark::State& state) { cold_open(state, "postgres", "PG"); }
void BM_Db_ColdPoolOpenProbeSelect1_Mysql(benchmark::State& state) { cold_open(state, "mysql", "MYSQL"); }

// Whole-process time of the command-line clients, as a user sees it.
void client_process(benchmark::State& state, const std::string& prefix) {
  auto s = server(prefix);
  if (!s) return state.SkipWithError("no test server (run under scripts/with-services.sh)");
  // Both clients skip the user's startup files (-X, --no-defaults), which could change the timing.
  // The mariadb password must be joined to -p, since a separate word would be read as the database
  // name.
  const std::string command = prefix == "PG"
                                  ? "PGPASSWORD='" + s->password + "' psql -X -q -h " + s->host + " -p " + s->port +
                                        " -U " + s->user + " -d " + s->db + " -c 'select 1' >/dev/null"
                                  : "mariadb --no-defaults -h" + s->host + " -P" + s->port + " -u" + s->user + " -p'" +
                                        s->password + "' " + s->db + " -e 'select 1' >/dev/null";
  for (auto _ : state) {
    // std::system goes through the shell, so starting the shell is part of the time. A nonzero
    // status stops the run.
    if (std::system(command.c_str()) != 0) return state.SkipWithError("client failed");
  }
}

void BM_Db_PsqlProcessSelect1(benchmark::State& state) { client_process(state, "PG"); }
void BM_Db_MariadbProcessSelect1(benchmark::State& state) { client_process(state, "MYSQL"); }

// Without UseRealTime the iteration count follows this thread's CPU time, which leaves out waiting
// for a server or child process; the wall time column shows the full latency.
BENCHMARK(BM_Db_WarmPoolSelect1_Postgres);
BENCHMARK(BM_Db_BarePQexecSelect1);
BENCHMARK(BM_Db_WarmPoolSelect1_Mysql);
BENCHMARK(BM_Db_BareMysqlQuerySelect1);
BENCHMARK(BM_Db_ColdPoolOpenProbeSelect1_Postgres)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Db_PsqlProcessSelect1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Db_ColdPoolOpenProbeSelect1_Mysql)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Db_MariadbProcessSelect1)->Unit(benchmark::kMillisecond);

}  // namespace
