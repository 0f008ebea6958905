// execute_query("SELECT 1") as the editor runs it: connection loaded from the local store,
// text split and classified, a pool opened with the keychain password and the version
// probe, one connection pinned, the statement run and the outcome logged. Compare with
// BM_Db_PsqlProcessSelect1 / BM_Db_MariadbProcessSelect1 (the command-line clients). Beside
// it on PostgreSQL, execute_read_only_query("SELECT 1") as the MCP server's reads run it:
// in a read-only transaction, judged first (what the server resolves it to call). Needs
// the loopback servers of scripts/with-services.sh.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "ostrel/db/queries.hpp"
#include "ostrel/secrets/secret_store.hpp"

namespace {

using namespace ostrel;

std::optional<std::string> env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

using Run = core::Result<core::models::DatabaseQueryResult> (*)(const db::DatabaseService&,
                                                                const core::models::DatabaseQueryInput&,
                                                                const core::CancelToken&);

void execute_query_select1(benchmark::State& state, const std::string& driver, const std::string& prefix,
                           Run execute = db::queries::execute_query) {
  auto host = env("OSTREL_TEST_" + prefix + "_HOST");
  auto port = env("OSTREL_TEST_" + prefix + "_PLAIN_PORT");
  auto user = env("OSTREL_TEST_" + prefix + "_USER");
  auto password = env("OSTREL_TEST_" + prefix + "_PASSWORD");
  auto database = env("OSTREL_TEST_" + prefix + "_DB");
  if (!host || !port || !user || !password || !database) {
    return state.SkipWithError("no test server (run under scripts/with-services.sh)");
  }
  auto local = storage::LocalDb::connect_ephemeral();
  if (!local || !local->migrate()) return state.SkipWithError("local store set-up failed");
  auto store = secrets::SecretStore::in_memory("ostrel");
  const std::string ref = store.make_ref("ws", "database", "c");
  if (!store.write_secret(ref, *password)) return state.SkipWithError("keychain set-up failed");
  auto stored = [&] {
    auto conn = local->acquire();
    using core::sqlite::Param;
    return conn &&
           (*conn)->execute("INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('ws', 'W', 't', 't')") &&
           (*conn)->execute("INSERT INTO connections (id, workspace_id, connection_type, name, host, port, "
                            "credential_ref, created_at, updated_at) VALUES ('c', 'ws', 'database', 'c', ?1, ?2, ?3, "
                            "'t', 't')",
                            {Param(*host), Param(static_cast<std::int64_t>(std::stoi(*port))), Param(ref)}) &&
           (*conn)->execute("INSERT INTO database_connections (connection_id, driver, database_name, username, "
                            "ssl_mode, read_only, config_json) VALUES ('c', ?1, ?2, ?3, 'disable', 0, '{}')",
                            {Param(driver), Param(*database), Param(*user)});
  };
  if (!stored()) return state.SkipWithError("connection set-up failed");
  const auto service = db::DatabaseService(*local).with_secret_store(store);
  core::models::DatabaseQueryInput input;
  input.workspace_id = "ws";
  input.connection_id = "c";
  input.sql = "SELECT 1";
  for (auto _ : state) {
    auto result = execute(service, input, {});
    if (!result) return state.SkipWithError(result.error().message().c_str());
    benchmark::DoNotOptimize(result->rows);
  }
}

void BM_ExecuteQuerySelect1_Postgres(benchmark::State& state) { execute_query_select1(state, "postgres", "PG"); }
void BM_ExecuteQuerySelect1_Mysql(benchmark::State& state) { execute_query_select1(state, "mysql", "MYSQL"); }
void BM_ExecuteReadOnlyQuerySelect1_PostgresJudged(benchmark::State& state) {
  execute_query_select1(state, "postgres", "PG", db::queries::execute_read_only_query);
}

BENCHMARK(BM_ExecuteQuerySelect1_Postgres)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExecuteReadOnlyQuerySelect1_PostgresJudged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExecuteQuerySelect1_Mysql)->Unit(benchmark::kMillisecond);

}  // namespace
