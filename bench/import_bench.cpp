// Collection import: exchange::decode of a generated OpenAPI description of just under 10 MiB
// with 5,000 operations, as JSON and as YAML, side by side with @apidevtools/swagger-parser's
// parse of the same file in node (bench/import_bench.js, run with the packages that
// scripts/test.sh installs into build/node; only parse is timed, node's start-up is not).
// The benchmark's time is ours; the counters give both means and ours/node (goal <= 0.5).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ostrel/core/json.hpp"
#include "ostrel/http/exchange.hpp"
#include "ostrel_build_paths.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = ostrel::core::json;
namespace exchange = ostrel::http::exchange;
using Clock = std::chrono::steady_clock;

// Has to stay even, since description() adds operations in pairs and run() expects exactly this
// many requests back. 5,000 operations make 2,500 paths.
constexpr int kOperations = 5000;
constexpr int kTags = 50;
// Below 10 MiB, which is 10,485,760 bytes; run() still checks the finished text against the import
// limit.
constexpr std::size_t kTargetBytes = 10'400'000;

// The texts are spliced into raw JSON and the parse result is dereferenced unchecked, so padding
// must hold nothing that needs escaping in a JSON string. Tags wrap at kTags: operation 123 gets
// "tag23".
json::Value operation(int i, const std::string& padding) {
  const std::string n = std::to_string(i);
  return *json::parse(R"({"summary":"Operation )" + n + R"(","operationId":"op)" + n + R"(","tags":["tag)" +
                      std::to_string(i % kTags) + R"("],
    "parameters":[{"$ref":"#/components/parameters/Limit"},{"name":"q)" +
                      n + R"(","in":"query","example":"v"},
                  {"name":"X-Trace","in":"header","schema":{"type":"string","example":"t"}}],
    "requestBody":{"content":{"application/json":{"schema":{"$ref":"#/components/schemas/Item"},
                                                  "example":{"id":)" +
                      n + R"(,"name":"item","tags":["a","b"]}}}},
    "responses":{"200":{"description":")" +
                      padding + R"(",
                        "content":{"application/json":{"schema":{"$ref":"#/components/schemas/Item"}}}},
                 "default":{"description":"error"}}})");
}

// The description as a JSON value, each operation carrying `padding` bytes of description.
json::Value description(std::size_t padding) {
  json::Value doc = *json::parse(R"({"openapi":"3.0.3","info":{"title":"Bench","version":"1"},
      "servers":[{"url":"http://127.0.0.1:9/v1"}],"security":[{"key":[]}],
      "components":{"securitySchemes":{"key":{"type":"apiKey","in":"header","name":"X-Key"}},
        "parameters":{"Limit":{"name":"limit","in":"query","schema":{"type":"integer","example":20}}},
        "schemas":{"Item":{"type":"object","required":["id"],
          "properties":{"id":{"type":"integer"},"name":{"type":"string"},"tags":{"type":"array","items":{"type":"string"}}}}}}})");
  const std::string text(padding, 'x');
  json::Value paths = json::Value::object();
  // Each path takes two consecutive operations: i = 4 gives "/items/2/{id}" with op4 as get and
  // op5 as post.
  for (int i = 0; i < kOperations; i += 2) {
    json::Value item = json::Value::object();
    item.insert("get", operation(i, text));
    item.insert("post", operation(i + 1, text));
    paths.insert("/items/" + std::to_string(i / 2) + "/{id}", std::move(item));
  }
  doc.insert("paths", std::move(paths));
  return doc;
}

// Block-style YAML; strings as double-quoted scalars (their JSON form).
void write_yaml(const json::Value& v, int indent, std::string& out) {
  const std::string pad(static_cast<std::size_t>(indent), ' ');
  auto child = [&](const json::Value& c) {
    // An empty container goes inline as [] or {}, because a key or dash with nothing beneath it
    // would be read as null in YAML.
    if ((c.is_object() || c.is_array()) && c.size() != 0) {
      out += '\n';
      write_yaml(c, indent + 2, out);
    } else {
      out += ' ';
      out += json::to_string(c);
      out += '\n';
    }
  };
  if (v.is_array()) {
    for (const json::Value& e : v.as_array()) {
      out += pad + "-";
      child(e);
    }
  } else {
    for (const json::Member& m : v.as_object()) {
      // Keys are quoted as well, so the response code "200" stays a string and "$ref" or
      // "/items/0/{id}" need no rules of their own.
      out += pad + json::to_string(json::Value(m.key.view())) + ":";
      child(m.value);
    }
  }
}

// Holds each form twice with the same bytes: in memory for exchange::decode and on disk for node.
struct Files {
  Files() {
    std::string pattern = (fs::temp_directory_path() / "ostrel-import-bench-XXXXXX").string();
    // mkdtemp fills in the XXXXXX inside the string itself, so pattern holds the real name
    // afterwards. On failure dir stays empty and the destructor removes nothing.
    if (mkdtemp(pattern.data()) != nullptr) dir = pattern;
    // Each form padded on its own to just under kTargetBytes.
    auto padding_for = [](std::size_t bare) { return bare < kTargetBytes ? (kTargetBytes - bare) / kOperations : 0; };
    // Built once without padding to learn its size, then again with the rest shared out. A bare
    // size of 3,402,000 leaves 6,998,000 bytes, or 1,399 for each operation after rounding down,
    // and a text of 10,397,000. This works because an x takes one byte in either form.
    json_text = json::to_string(description(padding_for(json::to_string(description(0)).size())));
    std::string bare_yaml;
    write_yaml(description(0), 0, bare_yaml);
    write_yaml(description(padding_for(bare_yaml.size())), 0, yaml_text);
    // The temporary stream is closed at the end of the statement, so the whole file is written
    // before node opens it.
    std::ofstream(dir / "bench.json", std::ios::binary) << json_text;
    std::ofstream(dir / "bench.yaml", std::ios::binary) << yaml_text;
  }
  ~Files() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
  fs::path dir;
  std::string json_text;
  std::string yaml_text;
};

// Built on first use and shared by both benchmarks; the directory is removed when the static is
// destroyed at normal exit.
const Files& files() {
  static const Files f;
  return f;
}

// Mean seconds of swagger-parser's parse, or a negative value when node or the package failed.
double node_seconds(const fs::path& file, int rounds) {
  const fs::path modules = fs::path(OSTREL_SOURCE_DIR) / "build" / "node" / "node_modules";
  const fs::path script = fs::path(OSTREL_SOURCE_DIR) / "bench" / "import_bench.js";
  // The command goes through a shell; the quotes keep paths with spaces in one piece.
  const std::string command = "NODE_PATH='" + modules.string() + "' node '" + script.string() + "' '" + file.string() +
                              "' " + std::to_string(rounds);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char line[64] = {};
  const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
  // The line has to be read before pclose ends the stream. A non-zero status also covers a shell
  // that cannot find node.
  if (pclose(pipe) != 0 || !got) return -1;
  return std::strtod(line, nullptr);
}

// Times only decode, with its own clock, then starts node once for the comparison after the loop.
void run(benchmark::State& state, const std::string& text, const fs::path& file) {
  if (text.size() > exchange::kMaxImportBytes) return state.SkipWithError("the document is over the import limit");
  double ours = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto decoded = exchange::decode(text);
    // Taken before decoded goes out of scope, so freeing the imported collection is not part of
    // the time.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // A decode that succeeds but drops operations would look fast, so the count is checked on
    // every iteration.
    if (!decoded || decoded->collection.requests.size() != kOperations) {
      return state.SkipWithError(decoded ? "wrong number of requests" : decoded.error().text().c_str());
    }
    state.SetIterationTime(seconds);
    ours += seconds;
  }
  // Node is asked for as many rounds as were run here, so both means rest on the same number of
  // parses.
  const double theirs = node_seconds(file, static_cast<int>(state.iterations()));
  if (theirs < 0) return state.SkipWithError("node with @apidevtools/swagger-parser failed (see scripts/test.sh)");
  const double mine = ours / static_cast<double>(state.iterations());
  state.counters["ours_ms"] = 1000 * mine;
  state.counters["node_ms"] = 1000 * theirs;
  // Below 1 means ours is faster: 300 ms against 800 ms gives 0.375.
  state.counters["ratio"] = mine / theirs;
  state.counters["doc_bytes"] = static_cast<double>(text.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

void BM_ImportOpenApi10MiBJson(benchmark::State& state) { run(state, files().json_text, files().dir / "bench.json"); }
// UseManualTime makes the library take the value from SetIterationTime. The fixed count also
// spares the trial runs with growing iteration counts, each of which would start node again.
BENCHMARK(BM_ImportOpenApi10MiBJson)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_ImportOpenApi10MiBYaml(benchmark::State& state) { run(state, files().yaml_text, files().dir / "bench.yaml"); }
BENCHMARK(BM_ImportOpenApi10MiBYaml)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
