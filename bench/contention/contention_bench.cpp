// Two processes on one database file, four threads each, for a fixed time: every thread
// alternates a short write command (read a row, update it, insert two rows, commit) and a
// read. Run once with the former write policy (rollback journal, no writer gate, deferred
// BEGIN) and once with the current one (WAL, one writer at a time per process, BEGIN
// IMMEDIATE). Counters: failed operations, and the p50/p99/max latency of the write
// commands in milliseconds, over both processes.
//
// OSTREL_CONTENTION_SECONDS sets the run time (default 60; a few seconds for a smoke run).
// The second process is this program started again with --contention-worker.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/storage/local_db.hpp"

// The benchmark process creates the database, starts the worker, and both then run the same thread
// loop. They coordinate through files in a fresh temporary directory: the worker writes "ready"
// once its database is open, the parent answers with "go", and the worker leaves its results in
// "worker.out" before it exits. The parent merges those results with its own and sorts the
// latencies for the percentiles. The schema must be in place before the worker starts, and the
// parent reads the results only after a clean exit.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ostrel::core::sqlite::Param;
using ostrel::storage::LocalDb;

constexpr int kThreads = 4;
constexpr int kItems = 200;

// Each thread fills its own Outcome. These are merged per process and then across both processes,
// so the fields are ones that can be appended or summed.
struct Outcome {
  std::vector<double> write_ms;  // latency of every committed write command
  // Counts failed writes and failed reads alike, so one pass of the thread loop can add two.
  long failures = 0;
  std::map<std::string, long> failure_texts;
};

// Unset gives 60 s. Values below 1, and text that atoi reads as 0, give 1 s.
std::chrono::seconds run_time() {
  const char* v = std::getenv("OSTREL_CONTENTION_SECONDS");
  return std::chrono::seconds(v ? std::max(1, std::atoi(v)) : 60);
}

// Both processes open the file through this function with the same flag, so a run never mixes the
// two policies.
ostrel::core::Result<LocalDb> open_db(const fs::path& file, bool legacy) {
  ostrel::storage::ConnectOptions connect;
  connect.filename = file.string();
  connect.create_if_missing = true;
  ostrel::storage::PoolOptions pool;
  pool.legacy_write_policy = legacy;
  return LocalDb::connect_with(connect, pool);
}

void note_failure(Outcome& out, const ostrel::core::AppError& e) {
  ++out.failures;
  ++out.failure_texts[e.message()];
}

// One command: the shape of a domain command (read, change, record), in one transaction.
ostrel::core::Status write_command(const LocalDb& db, int item, int seq) {
  // Under the deferred BEGIN this transaction starts as a reader and needs the write lock only at
  // the UPDATE. With BEGIN IMMEDIATE the wait for that lock happens here, before the row is read.
  OSTREL_TRY_ASSIGN(auto tx, db.begin());
  OSTREL_TRY_ASSIGN(auto row, tx->query_one("SELECT n FROM items WHERE id = ?1", {Param(item)}));
  const std::int64_t n = row ? row->i64("n").value_or(0) : 0;
  OSTREL_TRY(tx->execute("UPDATE items SET n = ?1, v = ?2 WHERE id = ?3",
                         {Param(static_cast<long long>(n + 1)), Param("value " + std::to_string(seq)), Param(item)}));
  OSTREL_TRY(
      tx->execute("INSERT INTO events (item, payload) VALUES (?1, ?2)", {Param(item), Param(std::string(200, 'e'))}));
  OSTREL_TRY(tx->execute("INSERT INTO activity (action, item) VALUES ('item.update', ?1)", {Param(item)}));
  return tx.commit();
}

ostrel::core::Status read_command(const LocalDb& db, int item) {
  OSTREL_TRY(db.query_one("SELECT id, v, n FROM items WHERE id = ?1", {Param(item)}));
  OSTREL_TRY(db.query("SELECT id, payload FROM events WHERE item = ?1 ORDER BY id DESC LIMIT 20", {Param(item)}));
  return {};
}

// Runs kThreads threads until the deadline and returns their combined outcome. The deadline is
// tested only between passes, so a pass that has begun runs to its end.
Outcome run_threads(const LocalDb& db, Clock::time_point until, int process) {
  Outcome total;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Outcome mine;
      // Gives every thread its own item sequence: seeds 0 to 3 in the parent (process 0) and 100
      // to 103 in the worker (process 1).
      unsigned seed = static_cast<unsigned>(process * 100 + t);
      for (int seq = 0; Clock::now() < until; ++seq) {
        seed = seed * 1103515245u + 12345u;
        // Maps the seed to ids 1 to 200, the rows that the set-up inserts. Seed 0 becomes 12345,
        // and 12345 % 200 + 1 picks item 146.
        const int item = static_cast<int>(seed % kItems) + 1;
        // The clock starts before the transaction opens, so time spent waiting for a lock counts
        // towards the latency. A failed write adds no latency sample.
        const auto start = Clock::now();
        if (auto w = write_command(db, item, seq); w) {
          mine.write_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        } else {
          note_failure(mine, w.error());
        }
        if (auto r = read_command(db, item); !r) note_failure(mine, r.error());
      }
      // Results stay thread-local during the run and are merged once at the end, so this mutex
      // adds no waiting to the measured commands.
      std::lock_guard lk(mu);
      total.write_ms.insert(total.write_ms.end(), mine.write_ms.begin(), mine.write_ms.end());
      total.failures += mine.failures;
      for (const auto& [text, count] : mine.failure_texts) total.failure_texts[text] += count;
    });
  }
  for (auto& t : threads) t.join();
  return total;
}

// Polls every millisecond until the file exists, and returns false once the limit has passed.
bool wait_for(const fs::path& file, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!fs::exists(file)) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The second process: waits for the start signal, runs its threads, writes its outcome.
int worker_main(bool legacy, const fs::path& file, const fs::path& dir, int seconds) {
  auto db = open_db(file, legacy);
  if (!db) {
    std::fprintf(stderr, "worker open: %s\n", db.error().message().c_str());
    return 2;
  }
  std::ofstream(dir / "ready") << "ready";
  if (!wait_for(dir / "go", 60s)) return 3;
  Outcome out = run_threads(*db, Clock::now() + std::chrono::seconds(seconds), 1);
  std::ofstream result(dir / "worker.out.tmp");
  // The format is the failure total, the number of distinct texts, a count line and a text line
  // for each, the number of latencies, then one latency per line. read_worker_outcome reads in
  // this same order.
  result << out.failures << "\n" << out.failure_texts.size() << "\n";
  for (const auto& [text, count] : out.failure_texts) result << count << "\n" << text << "\n";
  result << out.write_ms.size() << "\n";
  for (double ms : out.write_ms) result << ms << "\n";
  result.close();
  // Renaming after the close means "worker.out" appears only once it is fully written.
  fs::rename(dir / "worker.out.tmp", dir / "worker.out");
  return 0;
}

Outcome read_worker_outcome(const fs::path& file) {
  Outcome out;
  std::ifstream in(file);
  std::size_t kinds = 0;
  in >> out.failures >> kinds;
  for (std::size_t i = 0; i < kinds; ++i) {
    long count = 0;
    in >> count;
    // Skips the newline after the count; without this, getline would return an empty text.
    in.ignore();
    std::string text;
    std::getline(in, text);
    out.failure_texts[text] += count;
  }
  std::size_t n = 0;
  in >> n;
  out.write_ms.resize(n);
  for (auto& ms : out.write_ms) in >> ms;
  return out;
}

// Needs ascending input. The rank is rounded to the nearest index: for four samples and p = 0.5,
// 1.5 + 0.5 gives index 2, the third value.
double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)];
}

void BM_TwoProcessContention(benchmark::State& state) {
  const bool legacy = state.range(0) == 0;
  const auto seconds = run_time();
  for (auto _ : state) {
    // A new directory for each run keeps one policy's database and signal files away from the
    // next.
    std::string pattern = (fs::temp_directory_path() / "ostrel-contention-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    const fs::path dir = pattern;
    const fs::path file = dir / "contention.sqlite";
    auto opened = open_db(file, legacy);
    if (!opened) {
      state.SkipWithError(opened.error().message().c_str());
      return;
    }
    // Held in an optional so that the database can be closed before its directory is removed.
    std::optional<LocalDb> db(std::move(*opened));
    std::string schema =
        "CREATE TABLE items (id INTEGER PRIMARY KEY, v TEXT NOT NULL, n INTEGER NOT NULL);"
        "CREATE TABLE events (id INTEGER PRIMARY KEY, item INTEGER NOT NULL REFERENCES items(id), payload TEXT);"
        "CREATE INDEX events_item ON events(item);"
        "CREATE TABLE activity (id INTEGER PRIMARY KEY, action TEXT NOT NULL, item INTEGER NOT NULL);";
    for (int i = 1; i <= kItems; ++i) schema += "INSERT INTO items VALUES (" + std::to_string(i) + ", 'v', 0);";
    if (auto s = db->exec_script(schema); !s) {
      state.SkipWithError(s.error().message().c_str());
      return;
    }

    std::string exe = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args = {exe,           "--contention-worker", legacy ? "old" : "new",
                                     file.string(), dir.string(),          std::to_string(seconds.count())};
    // These pointers refer to the strings in args, which must stay unchanged until the spawn. The
    // null entry ends the list, as posix_spawn requires.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("cannot start the second process");
      return;
    }
    if (!wait_for(dir / "ready", 60s)) {
      state.SkipWithError("the second process did not start");
      return;
    }
    // Sent only after the worker's database is open, so its start-up time stays out of the
    // measurement and both runs begin nearly together.
    std::ofstream(dir / "go") << "go";
    Outcome out = run_threads(*db, Clock::now() + seconds, 0);
    int status = 0;
    // Blocks until the worker has finished its own run and written its results.
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !fs::exists(dir / "worker.out")) {
      state.SkipWithError("the second process failed");
      return;
    }
    Outcome other = read_worker_outcome(dir / "worker.out");
    out.write_ms.insert(out.write_ms.end(), other.write_ms.begin(), other.write_ms.end());
    out.failures += other.failures;
    for (const auto& [text, count] : other.failure_texts) out.failure_texts[text] += count;

    // The merged samples are in thread order; percentile and the maximum taken from back() both
    // need them sorted.
    std::sort(out.write_ms.begin(), out.write_ms.end());
    state.counters["commands"] = static_cast<double>(out.write_ms.size());
    state.counters["failures"] = static_cast<double>(out.failures);
    state.counters["p50_ms"] = percentile(out.write_ms, 0.50);
    state.counters["p99_ms"] = percentile(out.write_ms, 0.99);
    state.counters["max_ms"] = out.write_ms.empty() ? 0 : out.write_ms.back();
    std::string texts;
    for (const auto& [text, count] : out.failure_texts) texts += std::to_string(count) + "x " + text + "; ";
    state.SetLabel(legacy ? "old policy " + texts : "new policy " + texts);
    db.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

// Argument 0 selects the old policy and 1 the new. One iteration already lasts the whole run time,
// so it is not repeated.
BENCHMARK(BM_TwoProcessContention)->ArgName("policy_new")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // Checked before the benchmark library sees the arguments, so the worker runs only its threads
  // and starts no benchmarks. The six entries match the list built for the spawn, program path
  // included.
  if (argc == 6 && std::strcmp(argv[1], "--contention-worker") == 0) {
    return worker_main(std::strcmp(argv[2], "old") == 0, argv[3], argv[4], std::atoi(argv[5]));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
