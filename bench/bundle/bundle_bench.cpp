// A 32 MiB, 50,000-record workspace bundle: reading it, and reading and writing it again in
// the pretty and the compact layout, next to Python's json.load and json.dump of the same
// file. Each run is a process of its own (this program starts itself), measured with its
// peak resident memory; the in-process runs time reading and writing alone.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/core/json.hpp"
#include "workspace_bundle/invalid.hpp"
#include "workspace_bundle/plain_bundle.hpp"
#include "workspace_bundle/schema_io.hpp"

// Passed to posix_spawnp so that the started process inherits this program's environment,
// including the PATH.
extern char** environ;

namespace {

using namespace ostrel::bus::workspace_bundle;
namespace fs = std::filesystem;

// Four kinds with 10,000 records and two with 5,000. The single workspace, environment, collection
// and task are not counted. It is only reported as a counter and must be kept in step with the
// loops in make_bundle.
constexpr int kRecords = 50000;

// 10,000 each of variables, environment variables, requests and task steps, 5,000 folders
// and 5,000 saved statements, padded so the pretty text comes close to 32 MiB.
schema::WorkspaceBundle make_bundle(std::size_t pad) {
  schema::WorkspaceBundle b;
  b.format = "ostrel-workspace";
  b.version = 2;
  b.workspace = {"0190a4c2-0000-7000-8000-000000000000", "Benchmark", "dev"};
  // The ids "env", "col" and "task" are repeated in the records below, which refer to them.
  b.environments = {{"env", "Prod", 0}};
  b.collections = {{"col", "Main", std::nullopt}};
  b.ssh_tasks = {{"task", "Deploy", "", 0}};
  const std::string filler(pad, 'x');
  // Makes long ids that stay unique across kinds: kind "r" and i = 7 give
  // "r-7-0190a4c2-7000-8000".
  auto id = [](const char* kind, int i) { return std::string(kind) + "-" + std::to_string(i) + "-0190a4c2-7000-8000"; };
  for (int i = 0; i < 10000; ++i) {
    // The value holds quotes, which JSON has to escape, and a non-ASCII letter, so reading and
    // writing go beyond plain ASCII copying. It is the first of the three padded texts.
    b.variables.push_back({id("v", i), "key" + std::to_string(i),
                           schema::SnapshotVariableValue::plain("value \"" + std::to_string(i) + "\" é " + filler),
                           false, true, "about " + std::to_string(i), i});
    // Redacted values carry no filler, so these records keep their size when the padding grows.
    b.environment_variables.push_back({id("ev", i), "env", "key" + std::to_string(i),
                                       schema::SnapshotVariableValue::secret_redacted(), true, true, std::nullopt, i});
    schema::ApiRequestRecord r;
    r.id = id("r", i);
    r.collection_id = "col";
    r.name = "Request " + std::to_string(i);
    r.sort_order = i;
    r.auth_json = R"({"type":"bearer","token":"{{token}}"})";
    r.method = "POST";
    r.url = "https://api.example.test/items/" + std::to_string(i) + "?q=1";
    r.headers = {{"Content-Type", "application/json", true}, {"X-Trace", std::to_string(i), false}};
    r.query = {{"q", "1", true}};
    r.body = "{\"n\":" + std::to_string(i) + ",\"text\":\"" + filler + "\"}";
    r.body_kind = "json";
    r.settings_json = R"({"timeoutMs":null})";
    r.script_schema_version = 1;
    b.requests.push_back(std::move(r));
    // The config is parsed from text spliced around i, so i = 7 gives the command "echo 7". The
    // dereference below relies on that text being valid JSON.
    auto config = ostrel::core::json::parse(R"({"command":"echo )" + std::to_string(i) +
                                            R"(","timeoutMs":30000,"env":{"A":"1"},"args":[1.50,true,null]})");
    b.ssh_steps.push_back({id("s", i), "task", "Step " + std::to_string(i), "command", i, true, 1, *config});
  }
  for (int i = 0; i < 5000; ++i) {
    // Each folder has the one before it as parent, so this is a single chain and not a flat list:
    // "f-0…" sits at the root and the last folder lies 4,999 levels below it.
    b.folders.push_back(
        {id("f", i), "col", i == 0 ? std::nullopt : std::optional(id("f", i - 1)), "Folder " + std::to_string(i), i});
    b.saved_sql.push_back(
        {id("q", i), std::nullopt, std::nullopt, "public", "Query " + std::to_string(i), "SELECT " + filler});
  }
  return b;
}

// Builds the file on the first call and returns the same path afterwards. The process id in the
// directory name keeps simultaneous runs apart. Child processes get the path as an argument and
// don't build a file of their own.
const fs::path& bundle_file() {
  static const fs::path file = [] {
    const fs::path dir = fs::temp_directory_path() / ("ostrel-bundle-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // Grow the padding until the pretty text is just under the 32 MiB read limit.
    std::size_t pad = 200;
    std::string text = schema::to_pretty_text(make_bundle(pad));
    // 25,000 texts carry the padding: variable values, request bodies, saved statements.
    const auto room = static_cast<long>(kMaxPlainTextBytes) - 65536 - static_cast<long>(text.size());
    // One more filler byte lengthens the text by 25,000 bytes, as 'x' needs no escaping. With
    // 20,000,000 bytes of room, pad grows by 800 to 1,000. The division rounds down, so the text
    // stays at least 65,536 bytes below the limit. Room is signed because the first text could
    // already be too long, in which case pad stays at 200.
    if (room > 0) pad += static_cast<std::size_t>(room) / 25000;
    text = schema::to_pretty_text(make_bundle(pad));
    // The temporary stream is closed at the end of this statement, so the file is flushed before
    // anyone gets its path.
    std::ofstream(dir / "bundle.ostrel-workspace.json", std::ios::binary) << text;
    return dir / "bundle.ostrel-workspace.json";
  }();
  return file;
}

std::string read_file(const fs::path& file) {
  // The string is sized first and then filled in place, which avoids a second buffer that would
  // raise the measured peak memory.
  std::string text(fs::file_size(file), '\0');
  std::ifstream(file, std::ios::binary).read(text.data(), static_cast<std::streamsize>(text.size()));
  return text;
}

// Child: reads the file and, for "pretty" / "compact", writes it again to `out`.
int child(const std::string& mode, const std::string& file, const std::string& out) {
  // The input text stays alive until the function returns, so the peak memory of a writing run
  // covers the text, the records and the output together. A return of 1 becomes the exit status
  // that run_measured treats as failure.
  const std::string text = read_file(file);
  auto bundle = read_plain_bundle(text);
  if (!bundle) return 1;
  if (mode == "parse") return 0;
  // Any mode other than "parse" and "pretty" is written compactly.
  const std::string written = mode == "pretty" ? schema::to_pretty_text(*bundle) : schema::to_compact_text(*bundle);
  std::ofstream(out, std::ios::binary) << written;
  return 0;
}

// Starts one process, waits for it and returns its peak memory in MiB, or nothing if it couldn't
// start, was killed by a signal or exited with a nonzero status.
std::optional<double> run_measured(std::vector<std::string> args) {
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which therefore must not change until the process
  // has been started. The list has to end with a null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
  int status = 0;
  rusage usage{};
  // wait4 returns the usage of this one child, so an earlier, larger child doesn't affect the
  // figure.
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

std::string python_script(const std::string& mode) {
  // With -c, Python puts "-c" in sys.argv[0], so the input is argument 1 and the output argument
  // 2. Mode "parse" adds no dump and ends after loading.
  std::string s = "import json, sys\nd = json.load(open(sys.argv[1], encoding='utf-8'))\n";
  if (mode == "pretty") s += "json.dump(d, open(sys.argv[2], 'w', encoding='utf-8'), indent=2, ensure_ascii=False)\n";
  // Python puts a space after commas and colons by default; these separators remove it.
  // ensure_ascii=False writes the accented letter as UTF-8 and not as an escape.
  if (mode == "compact")
    s += "json.dump(d, open(sys.argv[2], 'w', encoding='utf-8'), separators=(',', ':'), ensure_ascii=False)\n";
  return s;
}

void run_process_bench(benchmark::State& state, const std::string& mode, bool python) {
  // Fetching the path here builds the file before the loop, outside the measured time.
  const fs::path& file = bundle_file();
  const std::string out = (file.parent_path() / (python ? "python.json" : "ostrel.json")).string();
  double peak = 0;
  for (auto _ : state) {
    // The measured time includes starting the process and its exit. The second form must keep
    // exactly five arguments, program name included, because main checks for that count.
    auto rss = python
                   ? run_measured({"python3", "-c", python_script(mode), file.string(), out})
                   : run_measured({fs::read_symlink("/proc/self/exe").string(), "--child", mode, file.string(), out});
    if (!rss) {
      state.SkipWithError("the process failed");
      break;
    }
    // The counter shows the highest peak of all iterations, not their mean.
    peak = std::max(peak, *rss);
  }
  state.counters["peak_rss_MiB"] = peak;
  state.counters["file_MiB"] = static_cast<double>(fs::file_size(file)) / (1024.0 * 1024.0);
  state.counters["records"] = kRecords;
}

// Defines the benchmark function and registers it. Real time is needed because the work happens in
// another process, whose CPU time this one isn't charged for. The semicolon comes from the place
// of use.
#define BUNDLE_PROCESS_BENCH(name, mode, python)                                 \
  void name(benchmark::State& state) { run_process_bench(state, mode, python); } \
  BENCHMARK(name)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime()

BUNDLE_PROCESS_BENCH(BM_BundleRead_Python, "parse", true);
BUNDLE_PROCESS_BENCH(BM_BundleRead_Ostrel, "parse", false);
BUNDLE_PROCESS_BENCH(BM_BundleReadWritePretty_Python, "pretty", true);
BUNDLE_PROCESS_BENCH(BM_BundleReadWritePretty_Ostrel, "pretty", false);
BUNDLE_PROCESS_BENCH(BM_BundleReadWriteCompact_Python, "compact", true);
BUNDLE_PROCESS_BENCH(BM_BundleReadWriteCompact_Ostrel, "compact", false);

void BM_BundleRead_InProcess(benchmark::State& state) {
  const std::string text = read_file(bundle_file());
  for (auto _ : state) {
    auto bundle = read_plain_bundle(text);
    if (!bundle) return state.SkipWithError("the bundle does not read");
    // Using the result keeps the compiler from dropping the read. Destroying the bundle at the end
    // of each pass is part of the measured time.
    benchmark::DoNotOptimize(bundle->requests.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BundleRead_InProcess)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The JSON text alone, without the records: the share of reading that is parsing.
void BM_BundleParseDocument_InProcess(benchmark::State& state) {
  const std::string text = read_file(bundle_file());
  for (auto _ : state) {
    auto document = schema::parse_document(text);
    if (!document) return state.SkipWithError("the bundle does not parse");
    benchmark::DoNotOptimize(document->size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BundleParseDocument_InProcess)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BundleWritePretty_InProcess(benchmark::State& state) {
  // The bundle is read once before the loop, so the loop measures writing alone.
  auto bundle = read_plain_bundle(read_file(bundle_file()));
  if (!bundle) return state.SkipWithError("the bundle does not read");
  std::size_t size = 0;
  for (auto _ : state) {
    std::string text = schema::to_pretty_text(*bundle);
    // Every pass writes the same bundle, so the last size stands for each of them in the byte
    // rate.
    size = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_BundleWritePretty_InProcess)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // This check comes before Initialize, so a child process goes straight to its work without
  // running benchmarks or touching the bundle directory.
  if (argc == 5 && std::strcmp(argv[1], "--child") == 0) return child(argv[2], argv[3], argv[4]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // Both the bundle and the files written by the child processes lie in this directory, so one
  // call removes them all.
  fs::remove_all(bundle_file().parent_path(), ec);
  return 0;
}
