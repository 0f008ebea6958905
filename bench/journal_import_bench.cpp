// What the change journal costs a bulk write of 50,000 saved requests: each iteration does the
// same write on two migrated files, one with the journal's triggers and one with them dropped,
// and rolls both back (not timed), so every iteration starts from the same files.
//  - CollectionImport: the collection import command (ApiClientService::import_collection_on)
//    of five Postman collections of 10,000 requests (the most one may hold), their decoding
//    included; on the journaled file its requests are a bulk write (journal::BulkInsert: the
//    collection's creation is journaled for them), on the others they are written with the
//    triggers the file has (none, or the hand-written ones);
//  - SeparateInserts: 50,000 INSERTs into api_requests, each prepared on its own, as another
//    process (the sqlite3 shell, a script) writes them.
// A third file has the journal as the migrations of the build before wrote it by hand (its
// 61 triggers, the prune at every 256th row, the CHECK of the change column), for comparison.
// The time reported is the journaled file's CPU time (the thread's, which does all the work);
// the counters give the three and journaled/unjournaled (goal for the import: <= 1.15), and
// the journal's rows after the write.
#include <benchmark/benchmark.h>
#include <time.h>

#include <string>

#include "ostrel/core/domain.hpp"
#include "ostrel/http/api_client.hpp"
#include "ostrel/storage/migrations.hpp"
#include "ostrel/storage/record_journal.hpp"
#include "support/bench_db.hpp"

namespace {

using ostrel::bench::must;
namespace cd = ostrel::core::domain;

constexpr int kRequests = 50'000;
constexpr int kPerCollection = 10'000;

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

std::string postman_collection() {
  std::string out = R"({"info":{"name":"Bench","schema":"https://schema.getpostman.com/json/collection/v2.1.0/)"
                    R"(collection.json"},"item":[)";
  for (int i = 0; i < kPerCollection; ++i) {
    if (i) out += ',';
    const std::string n = std::to_string(i);
    out += R"({"name":"Request )" + n + R"(","request":{"method":"GET","url":"https://api.test/items/)" + n +
           R"(","header":[{"key":"Accept","value":"application/json"}]}})";
  }
  return out + "]}";
}

enum class Journal { Made, None, HandWritten };

struct File {
  ostrel::bench::MigratedDbFile file{"ostrel-journal-import-bench"};
  explicit File(Journal journal) {
    must(file.db->exec_script("INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('w', 'W', 't', 't');"
                              "INSERT INTO workspace_settings (workspace_id, created_at, updated_at) VALUES ('w', "
                              "'t', 't');"
                              "INSERT INTO api_collections (id, workspace_id, name, created_at, updated_at) VALUES "
                              "('c', 'w', 'C', 't', 't');"),
         "seed");
    if (journal == Journal::Made) return;
    for (const auto& t : ostrel::storage::journal::journal_triggers())
      must(file.db->exec_script("DROP TRIGGER " + t.name), "drop trigger");
    if (journal == Journal::None) return;
    must(file.db->exec_script("DROP TABLE record_changes_journal"), "drop journal");
    for (const auto& m : ostrel::storage::core_migrator().migrations)
      if (m.version == 20261101000000 || m.version == 20261102000000) must(file.db->exec_script(m.sql), "old journal");
  }
};

enum class Write { CollectionImport, SeparateInserts };

// The CPU time of `write` on the file, rolled back after; the journal's rows it added.
template <class F>
double timed(File& f, std::int64_t& journal_rows, F&& write) {
  auto tx = must(f.file.db->begin(), "begin");
  const double start = thread_cpu_seconds();
  write(tx->connection());
  const double spent = thread_cpu_seconds() - start;
  auto count = must(tx->connection().query_one("SELECT count(*) AS n FROM record_changes_journal"), "count");
  journal_rows = (*count)->i64("n").value_or(-1);
  must(tx->rollback(), "rollback");
  return spent;
}

void run(benchmark::State& state, Write write) {
  File journaled(Journal::Made);
  File plain(Journal::None);
  File hand_written(Journal::HandWritten);
  const std::string content = postman_collection();
  const auto context = cd::CommandContext::local("bench.import");
  auto once = [&](File& f, std::int64_t& rows) {
    if (write == Write::CollectionImport) {
      ostrel::http::ApiClientService service(*f.file.db);
      return timed(f, rows, [&](ostrel::core::sqlite::Connection& conn) {
        for (int i = 0; i < kRequests / kPerCollection; ++i)
          must(service.import_collection_on(conn, context, "w", content), "import");
      });
    }
    return timed(f, rows, [&](ostrel::core::sqlite::Connection& conn) {
      for (int i = 0; i < kRequests; ++i) {
        const std::string n = std::to_string(i);
        must(conn.execute("INSERT INTO api_requests (id, workspace_id, name, collection_id, sort_order, method, url, "
                          "created_at, updated_at) VALUES ('r" +
                          n + "', 'w', 'Request " + n + "', 'c', " + n + ", 'GET', 'https://api.test/items/" + n +
                          "', 't', 't')"),
             "insert");
      }
    });
  };
  double with = 0;
  double without = 0;
  double before = 0;
  std::int64_t rows = 0;
  std::int64_t other_rows = 0;
  for (auto _ : state) {
    const double spent = once(journaled, rows);
    state.SetIterationTime(spent);
    with += spent;
    without += once(plain, other_rows);
    before += once(hand_written, other_rows);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["journaled_ms"] = with / n * 1e3;
  state.counters["unjournaled_ms"] = without / n * 1e3;
  state.counters["hand_written_ms"] = before / n * 1e3;
  state.counters["journaled_over_unjournaled"] = without > 0 ? with / without : 0;
  state.counters["hand_written_over_unjournaled"] = without > 0 ? before / without : 0;
  state.counters["journal_rows"] = static_cast<double>(rows);
}

void BM_JournalCollectionImport(benchmark::State& state) { run(state, Write::CollectionImport); }
void BM_JournalSeparateInserts(benchmark::State& state) { run(state, Write::SeparateInserts); }

BENCHMARK(BM_JournalCollectionImport)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JournalSeparateInserts)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
