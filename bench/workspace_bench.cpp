// Environment import of 10,000 variables and exact replace of 1,000 variables on a
// database file (the workspace engine's heaviest writes).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/core/domain/command.hpp"
#include "ostrel/core/id.hpp"
#include "ostrel/storage/local_db.hpp"
#include "ostrel/workspace/environment_exchange.hpp"
#include "ostrel/workspace/variable_persistence.hpp"
#include "ostrel/workspace/variables.hpp"
#include "ostrel/workspace/workspace.hpp"
#include "support/bench_db.hpp"

namespace {

namespace fs = std::filesystem;
using ostrel::core::domain::CommandContext;
using ostrel::core::models::WorkspaceVariableInput;
using ostrel::storage::LocalDb;
using ostrel::workspace::WorkspaceService;
namespace exchange = ostrel::workspace::environment_exchange;
namespace persistence = ostrel::workspace::variable_persistence;
namespace variables = ostrel::workspace::variables;

using ostrel::bench::must;

// A migrated database file with one workspace, removed at exit.
struct BenchDb : ostrel::bench::MigratedDbFile {
  std::string workspace_id = "bench-workspace";

  // The workspace row and its companions are written in one transaction, so a workspace without
  // them is never committed.
  BenchDb() : MigratedDbFile("ostrel-wsbench") {
    auto tx = must(db->begin_immediate(), "begin");
    std::string now = WorkspaceService::rfc3339_now();
    must((*tx)->execute("INSERT INTO workspaces (id, name, created_at, updated_at) VALUES (?1, 'Bench', ?2, ?2)",
                        {workspace_id, now}),
         "workspace");
    must(ostrel::workspace::insert_workspace_companions(**tx, workspace_id, now), "companions");
    must(tx->commit(), "commit");
  }
};

// Shared by the import and the replace benchmark, and nothing is removed between them. Five import
// iterations leave 50,000 variables, so a replace that runs after them works on a larger database.
BenchDb& bench_db() {
  static BenchDb instance;
  return instance;
}

// Builds the JSON by plain joining without escaping, which holds because only digits are inserted.
// A count of 0 gives a valid file with an empty list.
std::string postman_file(std::size_t count) {
  std::string out = R"({"_postman_variable_scope":"environment","name":"Imported","values":[)";
  for (std::size_t i = 0; i < count; ++i) {
    // The comma goes before every entry but the first, as JSON allows none at the end.
    if (i) out += ',';
    out += R"({"key":"variable_)" + std::to_string(i) + R"(","value":"https://service-)" + std::to_string(i) +
           R"(.example.test/api/v1","enabled":true,"type":"default"})";
  }
  out += "]}";
  return out;
}

// Decoding alone: parse, map and validate 10,000 entries.
void BM_DecodeEnvironment10k(benchmark::State& state) {
  // Built once outside the loop, so only decoding is timed.
  const std::string file = postman_file(10000);
  for (auto _ : state) {
    auto decoded = must(exchange::decode(file), "decode");
    // Keeps the compiler from dropping a result that nothing else reads.
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
}
BENCHMARK(BM_DecodeEnvironment10k)->Unit(benchmark::kMillisecond);

// The whole import: decode, create the environment, write its 10,000 variables, commit.
void BM_ImportEnvironment10k(benchmark::State& state) {
  BenchDb& b = bench_db();
  const std::string file = postman_file(10000);
  CommandContext context = CommandContext::local("bench");
  int n = 0;
  for (auto _ : state) {
    auto decoded = must(exchange::decode(file), "decode");
    auto tx = must(b.db->begin_immediate(), "begin");
    // The counter gives each iteration its own environment name, "Imported 0", "Imported 1" and so
    // on.
    auto created = must(WorkspaceService::create_environment_on(**tx, context, b.workspace_id,
                                                                decoded->name + " " + std::to_string(n++)),
                        "create");
    // The environment was created just above in the same transaction and is still empty, so every
    // decoded variable is an insert.
    auto mutations = must(persistence::replace_environment_variables_exact(**tx, context, b.workspace_id,
                                                                           created->value.id, decoded->variables),
                          "replace");
    // The commit belongs to the measured work, as this is where the transaction is made permanent
    // in the file.
    must(tx->commit(), "commit");
    benchmark::DoNotOptimize(mutations);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_ImportEnvironment10k)->Unit(benchmark::kMillisecond)->Iterations(5);

// Exact replace of 1,000 variables that name their rows by id: range(0) = 0 writes
// nothing (same content), 1 changes every value.
void BM_ExactReplace1000(benchmark::State& state) {
  BenchDb& b = bench_db();
  CommandContext context = CommandContext::local("bench");
  const bool change = state.range(0) != 0;
  // Static because the framework may call this function several times, for each argument and while
  // it looks for an iteration count; each call then creates an environment with a new name.
  static int environments = 0;
  std::string environment_id;
  std::vector<WorkspaceVariableInput> inputs;
  {
    auto tx = must(b.db->begin_immediate(), "begin");
    environment_id = must(WorkspaceService::create_environment_on(**tx, context, b.workspace_id,
                                                                  "Replace " + std::to_string(environments++)),
                          "create")
                         ->value.id;
    // These inputs have no id yet, so the first replace creates the rows.
    for (int i = 0; i < 1000; ++i) {
      WorkspaceVariableInput in;
      in.key = "key_" + std::to_string(i);
      in.value = "value " + std::to_string(i);
      inputs.push_back(in);
    }
    must(persistence::replace_environment_variables_exact(**tx, context, b.workspace_id, environment_id, inputs),
         "seed");
    auto rows = must(variables::list_environment_variables_on(**tx, b.workspace_id, environment_id, false), "list");
    // Pairs rows and inputs by position, so the listing has to come back in the order in which the
    // inputs were written. With another order the ids would land on other keys, and the run
    // without changes would write rows after all.
    for (std::size_t i = 0; i < rows->size(); ++i) inputs[i].id = (*rows)[i].id;
    must(tx->commit(), "commit");
  }
  std::size_t written = 0;
  int round = 0;
  for (auto _ : state) {
    if (change) {
      // Raised before use, so the second iteration replaces "value 1" by "value 2" in all 1,000
      // rows.
      ++round;
      for (auto& in : inputs) in.value = "value " + std::to_string(round);
    }
    auto tx = must(b.db->begin_immediate(), "begin");
    auto mutations =
        must(persistence::replace_environment_variables_exact(**tx, context, b.workspace_id, environment_id, inputs),
             "replace");
    must(tx->commit(), "commit");
    // Sums the returned mutations over all iterations; the counter below turns the sum into a mean
    // per replace.
    written += mutations->size();
  }
  state.counters["rows_written"] = benchmark::Counter(static_cast<double>(written), benchmark::Counter::kAvgIterations);
  // Counts the variables handed in, not the rows written, so the rate also has a meaning for the
  // run in which nothing changes.
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ExactReplace1000)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
