// What judging a PostgreSQL read costs: execute_read_only_query (the MCP server's reads,
// judged first) next to execute_query on the same read-only connection (a read-only
// transaction, nothing judged), called in turn so that both see the same load, in a
// database without extensions, in one with citext, hstore and ltree (data-type extensions
// whose types have input functions of their own) and in one with a user domain and range.
// Each benchmark reads SELECT 1, a three-table join with a literal or a one-table read with
// a literal; the counters give the medians of both and the median difference (the goal:
// judged_extra_ms at most 3 for SELECT 1 and 6 for a read with a literal). JudgedRead times
// the calls as a caller sees them (a judged read reuses the connection kept for judged
// reads; execute_query opens a session for each call); JudgeOnWarmConnections times the
// judge alone, the read on two connections open all along, one judging, one not. Needs the
// PostgreSQL of scripts/with-services.sh (OSTREL_TEST_PG_*); its user creates and drops the
// databases.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/db/database_service.hpp"
#include "ostrel/db/queries.hpp"
#include "ostrel/db/script_connection.hpp"
#include "ostrel/db/sql.hpp"
#include "ostrel/secrets/secret_store.hpp"
#include "ostrel/storage/local_db.hpp"

#include "../support/pg_server.hpp"

namespace {

using namespace ostrel;

using ostrel::bench::server;
using ostrel::bench::Server;

// Runs `sql` as the tests' user on `db`; false on any error.
bool run(const Server& s, const std::string& db, const std::string& sql) {
  const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
  const char* values[] = {s.host.c_str(), s.port.c_str(), s.user.c_str(), s.password.c_str(), db.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 0);
  bool ok = PQstatus(conn) == CONNECTION_OK;
  if (ok) {
    PGresult* r = PQexec(conn, sql.c_str());
    ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    if (!ok) std::fprintf(stderr, "%s", PQerrorMessage(conn));
    PQclear(r);
  }
  PQfinish(conn);
  return ok;
}

enum class Kind { Plain, Extensions, Domain };

// A database of its own with three joined tables, and the extensions or the user domain and
// range when asked.
bool prepare(const Server& s, const std::string& name, Kind kind) {
  if (!run(s, s.db, "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)")) return false;
  if (!run(s, s.db, "CREATE DATABASE " + name)) return false;
  std::string sql;
  if (kind == Kind::Extensions) sql = "CREATE EXTENSION citext; CREATE EXTENSION hstore; CREATE EXTENSION ltree; ";
  if (kind == Kind::Domain)
    sql = "CREATE DOMAIN positive AS int CHECK (VALUE > 0); CREATE TYPE span AS RANGE (subtype = numeric); "
          "CREATE TABLE d (p positive, s span); ";
  sql += "CREATE TABLE a (id int PRIMARY KEY, name text); CREATE TABLE b (id int PRIMARY KEY, a_id int REFERENCES a, "
         "n numeric); CREATE TABLE c (id int PRIMARY KEY, b_id int REFERENCES b, d date); "
         "INSERT INTO a SELECT g, 'a' || g FROM generate_series(1, 100) g; "
         "INSERT INTO b SELECT g, g, g * 1.5 FROM generate_series(1, 100) g; "
         "INSERT INTO c SELECT g, g, DATE '2024-01-01' + g FROM generate_series(1, 100) g; ANALYZE a, b, c";
  return run(s, name, sql);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

constexpr const char* kJoin = "SELECT a.name, b.n, c.d FROM a JOIN b ON b.a_id = a.id JOIN c ON c.b_id = b.id WHERE "
                              "a.id < 5 AND a.name <> 'x' ORDER BY a.id";

constexpr const char* kOne = "SELECT id, name FROM a WHERE name = 'a7'";

// A database of `kind` with a stored read-only connection "c" to it in a local store of its
// own; the database is dropped when it goes.
class Fixture {
 public:
  Fixture(benchmark::State& state, Kind kind) : state_(state) {
    server_ = server();
    if (!server_) {
      fail("no test server (run under scripts/with-services.sh)");
      return;
    }
    db_ = kind == Kind::Extensions ? "ostrel_bench_judged_ext"
          : kind == Kind::Domain   ? "ostrel_bench_judged_domain"
                                   : "ostrel_bench_judged_plain";
    if (!prepare(*server_, db_, kind)) {
      fail("could not prepare the database");
      return;
    }
    auto local = storage::LocalDb::connect_ephemeral();
    if (!local || !local->migrate()) {
      fail("local store set-up failed");
      return;
    }
    local_.emplace(std::move(*local));
    auto store = secrets::SecretStore::in_memory("ostrel");
    const std::string ref = store.make_ref("ws", "database", "c");
    if (!store.write_secret(ref, server_->password)) {
      fail("keychain set-up failed");
      return;
    }
    auto conn = local_->acquire();
    using core::sqlite::Param;
    const bool stored =
        conn &&
        (*conn)->execute("INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('ws', 'W', 't', 't')") &&
        (*conn)->execute(
            "INSERT INTO connections (id, workspace_id, connection_type, name, host, port, "
            "credential_ref, created_at, updated_at) VALUES ('c', 'ws', 'database', 'c', ?1, ?2, ?3, "
            "'t', 't')",
            {Param(server_->host), Param(static_cast<std::int64_t>(std::stoi(server_->port))), Param(ref)}) &&
        (*conn)->execute("INSERT INTO database_connections (connection_id, driver, database_name, username, "
                         "ssl_mode, read_only, config_json) VALUES ('c', 'postgres', ?1, ?2, 'disable', 1, '{}')",
                         {Param(db_), Param(server_->user)});
    if (!stored) {
      fail("connection set-up failed");
      return;
    }
    service_.emplace(db::DatabaseService(*local_).with_secret_store(store));
  }
  ~Fixture() {
    service_.reset();
    if (server_ && !db_.empty()) run(*server_, server_->db, "DROP DATABASE IF EXISTS " + db_ + " WITH (FORCE)");
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  bool ready() const { return service_.has_value(); }
  const db::DatabaseService& service() const { return *service_; }
  core::models::DatabaseQueryInput input(const char* sql) const {
    core::models::DatabaseQueryInput input;
    input.workspace_id = "ws";
    input.connection_id = "c";
    input.sql = sql;
    return input;
  }

 private:
  void fail(const char* why) { state_.SkipWithError(why); }
  benchmark::State& state_;
  std::optional<Server> server_;
  std::string db_;
  std::optional<storage::LocalDb> local_;
  std::optional<db::DatabaseService> service_;
};

// Times `first` and `second` in turn, the one that goes first alternating, and sets the
// counters `a`, `b` (medians) and judged_extra_ms (the median of second minus first).
template <class First, class Second>
void alternate(benchmark::State& state, First first, Second second, const char* a, const char* b) {
  auto timed = [&](auto& execute) -> std::optional<double> {
    const auto start = std::chrono::steady_clock::now();
    auto result = execute();
    if (!result) {
      state.SkipWithError(result.error().message().c_str());
      return std::nullopt;
    }
    benchmark::DoNotOptimize(result);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  std::vector<double> plain, judged, extra;
  bool judged_first = false;
  for (auto _ : state) {
    std::optional<double> p, j;
    if (judged_first) {
      j = timed(second);
      if (j) p = timed(first);
    } else {
      p = timed(first);
      if (p) j = timed(second);
    }
    if (!p || !j) break;
    judged_first = !judged_first;
    plain.push_back(*p);
    judged.push_back(*j);
    extra.push_back(*j - *p);
  }
  state.counters[a] = median(plain);
  state.counters[b] = median(judged);
  state.counters["judged_extra_ms"] = median(extra);
}

// As the MCP server's caller sees it: a judged read next to the same read unjudged, each call
// as the engine makes it (the judged one on the connection kept for judged reads).
void JudgedRead(benchmark::State& state, Kind kind, const char* sql) {
  Fixture f(state, kind);
  if (!f.ready()) return;
  const auto input = f.input(sql);
  alternate(
      state, [&] { return db::queries::execute_query(f.service(), input, {}); },
      [&] { return db::queries::execute_read_only_query(f.service(), input, {}); }, "unjudged_ms", "judged_ms");
}

// The judge's own time: the read on one connection that judges it next to another that does
// not, both open and warm all along.
void JudgeOnWarmConnections(benchmark::State& state, Kind kind, const char* sql) {
  Fixture f(state, kind);
  if (!f.ready()) return;
  const auto input = f.input(sql);
  auto connection = f.service().get_connection("ws", "c");
  if (!connection) return state.SkipWithError(connection.error().message().c_str());
  auto plain = db::script_connection::open(f.service(), *connection, input, {});
  auto judging = db::script_connection::open(f.service(), *connection, input, {});
  if (!plain || !judging) return state.SkipWithError("could not open the connections");
  judging->connection().judge_calls();
  const auto safety = db::sql::classify_query_for_dialect(sql, db::DatabaseDialect::Postgres);
  alternate(
      state, [&] { return plain->execute(sql, safety, 1000, {}); },
      [&] { return judging->execute(sql, safety, 1000, {}); }, "unjudged_ms", "judged_ms");
}

BENCHMARK_CAPTURE(JudgedRead, select1_plain, Kind::Plain, "SELECT 1")->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK_CAPTURE(JudgedRead, select1_extensions, Kind::Extensions, "SELECT 1")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);
BENCHMARK_CAPTURE(JudgedRead, select1_domain, Kind::Domain, "SELECT 1")->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK_CAPTURE(JudgedRead, join_plain, Kind::Plain, kJoin)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK_CAPTURE(JudgedRead, join_extensions, Kind::Extensions, kJoin)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK_CAPTURE(JudgedRead, join_domain, Kind::Domain, kJoin)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK_CAPTURE(JudgedRead, one_table_plain, Kind::Plain, kOne)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK_CAPTURE(JudgedRead, one_table_extensions, Kind::Extensions, kOne)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);
BENCHMARK_CAPTURE(JudgedRead, one_table_domain, Kind::Domain, kOne)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK_CAPTURE(JudgeOnWarmConnections, select1_plain, Kind::Plain, "SELECT 1")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);
BENCHMARK_CAPTURE(JudgeOnWarmConnections, select1_extensions, Kind::Extensions, "SELECT 1")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);
BENCHMARK_CAPTURE(JudgeOnWarmConnections, select1_domain, Kind::Domain, "SELECT 1")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);
BENCHMARK_CAPTURE(JudgeOnWarmConnections, join_plain, Kind::Plain, kJoin)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);
BENCHMARK_CAPTURE(JudgeOnWarmConnections, join_extensions, Kind::Extensions, kJoin)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);
BENCHMARK_CAPTURE(JudgeOnWarmConnections, join_domain, Kind::Domain, kJoin)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);
BENCHMARK_CAPTURE(JudgeOnWarmConnections, one_table_plain, Kind::Plain, kOne)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);
BENCHMARK_CAPTURE(JudgeOnWarmConnections, one_table_extensions, Kind::Extensions, kOne)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);
BENCHMARK_CAPTURE(JudgeOnWarmConnections, one_table_domain, Kind::Domain, kOne)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
