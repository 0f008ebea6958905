// The canonical payload text of a 1 MiB payload (every object's keys sorted, compact, minimal
// escaping), side by side with Python's json.dumps(sort_keys=True, separators=(",", ":"),
// ensure_ascii=False) on the same value (canonical_bench.py next to this file; the
// interpreter is OSTREL_BENCH_PYTHON or python3). The benchmark's time is ours; the counters
// give both means and ours/python (goal <= 0.5).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ostrel/core/json.hpp"
#include "ostrel_build_paths.hpp"

namespace {

namespace json = ostrel::core::json;
using Clock = std::chrono::steady_clock;

// A request-like payload of about 1 MiB: objects built in reverse key order, headers and
// query lists, texts with escapes and non-ASCII, numbers and nested settings.
json::Value payload() {
  json::Array items;
  std::size_t bytes = 0;
  // Only the items' own compact texts are counted, so the loop stops with the item that reaches
  // 1,048,576 bytes; separators and the root's other key come on top, and the whole text ends
  // slightly above 1 MiB.
  for (int i = 0; bytes < (1u << 20); ++i) {
    json::Value headers = json::Value::array();
    for (int h = 0; h < 4; ++h) {
      json::Value kv = json::Value::ordered_object();
      // A hex escape in a C++ literal runs on while hex digits follow. Here "t" ends the first
      // \xa9; a letter from a to f in its place would be read into the escape.
      kv.insert("value", "application/json; q=0." + std::to_string(h) + " \"quoted\" \xc3\xa9t\xc3\xa9");
      kv.insert("key", "X-Header-" + std::to_string(h));
      kv.insert("enabled", h % 2 == 0);
      headers.push_back(std::move(kv));
    }
    json::Value item = json::Value::ordered_object();
    item.insert("url", "https://api.example.org/v1/items/" + std::to_string(i) + "?q=a/b");
    item.insert("updatedAt", "2026-01-02T03:04:05.123+00:00");
    item.insert("sortOrder", i);
    item.insert("settingsJson", "{\"timeoutMs\":null}");
    item.insert("query", json::Value::array());
    item.insert("name", "Request \xe4\xb8\xad " + std::to_string(i));
    item.insert("method", "POST");
    item.insert("headers", std::move(headers));
    // Two kinds of escaping are exercised: \n and \t put real control characters into the text,
    // while \\n puts in a backslash followed by the letter n.
    item.insert("body", "{\n\t\"id\": " + std::to_string(i) + ",\n\t\"note\": \"line\\nbreak\"\n}");
    item.insert("authJson", "{\"type\":\"bearer\",\"token\":\"<redacted>\"}");
    bytes += json::to_string(item).size();
    items.push_back(std::move(item));
  }
  json::Value root = json::Value::ordered_object();
  root.insert("items", json::Value(std::move(items)));
  root.insert("configJson", *json::parse(R"({"z":1,"a":[1.5,-2,1e3],"m":{"y":null,"b":true}})"));
  return root;
}

// Returns the number the script prints on its first line, taken by the caller as mean seconds per
// run, or -1 when the script can't be started, prints nothing or exits with an error.
double python_seconds(const std::filesystem::path& input, int runs) {
  const char* python = std::getenv("OSTREL_BENCH_PYTHON");
  const auto script =
      std::filesystem::path(OSTREL_SOURCE_DIR) / "components" / "ostrel-cloud-sync" / "bench" / "canonical_bench.py";
  const std::string command = std::string(python != nullptr ? python : "python3") + " '" + script.string() + "' '" +
                              input.string() + "' " + std::to_string(runs);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char line[64] = {};
  const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
  // pclose stands first in the condition so that the child is waited for even when nothing was
  // read.
  if (pclose(pipe) != 0 || !got) return -1;
  // Text that isn't a number gives 0 here, which the caller's "<= 0" check refuses together with
  // -1.
  return std::strtod(line, nullptr);
}

void BM_CanonicalPayloadText1MiB(benchmark::State& state) {
  const json::Value value = payload();
  const std::string compact = json::to_string(value);
  // mkdtemp overwrites the X's in place, so this string must be writable and afterwards holds the
  // real folder path.
  std::string dir_pattern = (std::filesystem::temp_directory_path() / "ostrel-canonical-bench-XXXXXX").string();
  if (mkdtemp(dir_pattern.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::filesystem::path input = std::filesystem::path(dir_pattern) / "payload.json";
  // The temporary stream is closed at the end of this statement, so the file is flushed before
  // Python opens it.
  std::ofstream(input, std::ios::binary).write(compact.data(), static_cast<std::streamsize>(compact.size()));
  std::size_t out_bytes = 0;
  double ours = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    std::string text = json::to_canonical_string(value);
    // The clock is read before text is destroyed, so freeing it isn't measured.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    benchmark::DoNotOptimize(text.data());
    out_bytes = text.size();
    state.SetIterationTime(seconds);
    ours += seconds;
  }
  const double theirs = python_seconds(input, 20);
  // Removed before the result is checked, so the failure return leaves no folder behind.
  std::filesystem::remove_all(dir_pattern);
  if (theirs <= 0) {
    state.SkipWithError("python3 failed");
    return;
  }
  const double mean = ours / static_cast<double>(state.iterations());
  state.counters["ours_ms"] = 1000 * mean;
  state.counters["python_ms"] = 1000 * theirs;
  // With 4 ms here and 10 ms in Python the ratio is 0.4, within the goal.
  state.counters["ratio"] = mean / theirs;
  state.counters["text_bytes"] = static_cast<double>(out_bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(out_bytes));
}
// Manual time makes the reported time the one set in the loop; the fixed 20 iterations match the
// 20 runs asked of Python.
BENCHMARK(BM_CanonicalPayloadText1MiB)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
