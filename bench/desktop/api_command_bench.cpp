// A send to a cpp-httplib server on loopback (identity-encoded replies) through the page's command
// api_send_request_v2 as the window calls it (the page's message read, dispatcher, worker pool, argument
// decoding, command trace and log lines, reply JSON and its script), next to the same bus call made
// directly and to bare libcurl against the same server: 1,000 sends each, the history row and the
// activity event included.
//
// BM_CommandOverBareCurl alternates one bare libcurl GET and one command send, the order switching every
// pair, and reports the medians of both and of the difference per pair. Run the others with
// --benchmark_repetitions=N --benchmark_enable_random_interleaving=true so that the sides alternate too.
// BM_WalCommitFloor is what one commit with its fsync costs on the data folder's disk, which every send
// pays for its history row; with TMPDIR on a memory file system (/dev/shm) the disk's share drops out.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "command_program.hpp"
#include "ostrel/bus/api_commands.hpp"
#include "ostrel/core/sqlite.hpp"
#include "support/loopback_http.hpp"

namespace {

using namespace ostrel;
using desktop_bench::json_text;

// The Accept-Encoding our client offers when the request names none.
constexpr const char* kAcceptEncoding = "gzip, deflate, br";

std::size_t discard(char*, std::size_t size, std::size_t count, void* user) {
  *static_cast<std::size_t*>(user) += size * count;
  return size * count;
}

// One reused easy handle sending what the command sends: a GET with the same Accept header.
class BareCurl {
 public:
  explicit BareCurl(const std::string& url) : easy_(curl_easy_init()) {
    headers_ = curl_slist_append(headers_, "Accept: application/json");
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, kAcceptEncoding);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &received_);
  }
  BareCurl(const BareCurl&) = delete;
  BareCurl& operator=(const BareCurl&) = delete;
  ~BareCurl() {
    curl_easy_cleanup(easy_);
    curl_slist_free_all(headers_);
  }
  // Whether the GET completed with status 200.
  bool get() {
    if (curl_easy_perform(easy_) != CURLE_OK) return false;
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    return status == 200;
  }

 private:
  CURL* easy_;
  curl_slist* headers_ = nullptr;
  std::size_t received_ = 0;
};

// One program's worth of state over a temporary data folder, and the peer it sends to.
struct Program {
  bench::LoopbackJson http{"/small", R"({"ok":true,"items":[1,2,3]})"};
  desktop_bench::CommandProgram commands;
  core::models::ApiRequestInput input;
  std::string args;
  std::string error;

  Program() {
    error = commands.open("ostrel-api-command-bench");
    if (!error.empty()) return;
    input.workspace_id = commands.workspace_id;
    input.name = "small";
    input.method = "GET";
    input.url = http.url();
    input.headers = {{"Accept", "application/json", true}};
    input.body_kind = "none";
    args = R"({"executionId":"bench","input":{"workspaceId":)" + json_text(input.workspace_id) +
           R"(,"name":"small","method":"GET","url":)" + json_text(input.url) +
           R"(,"headers":[{"key":"Accept","value":"application/json","enabled":true}],"query":[],"body":null,)"
           R"("bodyKind":"none","authJson":null}})";
  }
};

Program& program() {
  static Program p;
  return p;
}

void BM_SendThroughCommand(benchmark::State& state) {
  auto& p = program();
  if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
  desktop_bench::time_command(state, p.commands, "api_send_request_v2", p.args);
}
BENCHMARK(BM_SendThroughCommand)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SendThroughBus(benchmark::State& state) {
  auto& p = program();
  if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
  for (auto _ : state) {
    auto result =
        bus::ApiCommands(p.commands.state->command_bus).send_api_request_with_scripts_controlled(p.input, "bench");
    if (!result || !result->response) return state.SkipWithError("the send failed");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_SendThroughBus)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SendBareCurl(benchmark::State& state) {
  auto& p = program();
  if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
  BareCurl curl(p.input.url);
  for (auto _ : state) {
    if (!curl.get()) return state.SkipWithError("the bare GET failed");
  }
}
BENCHMARK(BM_SendBareCurl)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

// Each iteration is one pair: a bare GET and a command send, the order switching every
// pair. The counters are medians in microseconds: bare_us, command_us and over_us (the
// command's time less the bare GET's of the same pair).
void BM_CommandOverBareCurl(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  auto& p = program();
  if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
  BareCurl curl(p.input.url);
  auto micros = [](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); };
  std::vector<double> bare, command, over;
  bool command_first = false;
  for (auto _ : state) {
    double bare_us = 0, command_us = 0;
    for (int side = 0; side < 2; ++side) {
      const bool run_command = (side == 0) == command_first;
      const auto start = Clock::now();
      if (run_command) {
        if (!p.commands.call("api_send_request_v2", p.args)) return state.SkipWithError("the command failed");
        command_us = micros(Clock::now() - start);
      } else {
        if (!curl.get()) return state.SkipWithError("the bare GET failed");
        bare_us = micros(Clock::now() - start);
      }
    }
    command_first = !command_first;
    bare.push_back(bare_us);
    command.push_back(command_us);
    over.push_back(command_us - bare_us);
  }
  state.counters["bare_us"] = median(bare);
  state.counters["command_us"] = median(command);
  state.counters["over_us"] = median(over);
}
BENCHMARK(BM_CommandOverBareCurl)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The floor the disk sets under every send: one small write transaction committed in WAL
// mode (its fsync included) in a file beside the program's database.
void BM_WalCommitFloor(benchmark::State& state) {
  auto& p = program();
  if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
  auto db = core::sqlite::Connection::open((p.commands.folder->path / "floor.sqlite").string(),
                                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!db || !db->exec_script("PRAGMA journal_mode = WAL; CREATE TABLE IF NOT EXISTS t (v TEXT)")) {
    return state.SkipWithError("no floor database");
  }
  for (auto _ : state) {
    if (!db->exec_script("BEGIN IMMEDIATE; INSERT INTO t (v) VALUES ('x'); COMMIT")) {
      return state.SkipWithError("the commit failed");
    }
  }
}
BENCHMARK(BM_WalCommitFloor)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
