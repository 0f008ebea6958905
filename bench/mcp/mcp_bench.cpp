// ostrel-mcp next to the reference PostgreSQL MCP server from npm, both started the same way
// as a coding assistant starts them (a child process speaking MCP on its standard streams):
//  - Start: process start -> initialize answered -> tools/list answered (then end of input).
//  - ReadCall: one read tool call on a running server (ostrel.connection.list; the
//    reference server's "query" tool with SELECT 1).
// ostrel-mcp runs in the ephemeral mode. The reference server needs the PostgreSQL of
// scripts/with-services.sh (OSTREL_TEST_PG_*) and build/node with its npm package; without
// them its benchmarks report an error and are skipped.
//
// Usage: ostrel-mcp-bench (OSTREL_MCP_PROGRAM and OSTREL_SOURCE_DIR are compiled in)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n";
constexpr std::string_view kToolsList = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
                                        "\n";

// A server as a child process with pipes on its standard input and output.
class Server {
 public:
  Server(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp, args;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);
    ok_ = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Server() {
    if (in_ >= 0) ::close(in_);
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(out_);
  }
  bool ok() const { return ok_; }
  void send(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(in_, text.data(), text.size());
      if (n <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // The next line of output; empty at end of output.
  std::string line() {
    while (true) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      char chunk[65536];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Reads lines until one carries `"id":<id>`; false at end of output.
  bool answer(std::string_view id) {
    const std::string key = "\"id\":" + std::string(id);
    for (std::string l = line(); !l.empty(); l = line())
      if (l.find(key) != std::string::npos) return true;
    return false;
  }
  void close_input() { ::close(std::exchange(in_, -1)); }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  bool ok_ = false;
  std::string buffer_;
};

struct Target {
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string read_call;
};

Target ostrel() {
  return Target{
      {OSTREL_MCP_PROGRAM},
      {"OSTREL_MCP_STORAGE_MODE=ephemeral"},
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"ostrel.connection.list","arguments":{}}})"
      "\n"};
}

// Empty argv when the reference server or its database is missing.
Target reference() {
  const fs::path script = fs::path(OSTREL_SOURCE_DIR) / "build" / "node" / "node_modules" / "@modelcontextprotocol" /
                          "server-postgres" / "dist" / "index.js";
  const char* host = std::getenv("OSTREL_TEST_PG_HOST");
  const char* port = std::getenv("OSTREL_TEST_PG_PLAIN_PORT");
  const char* user = std::getenv("OSTREL_TEST_PG_USER");
  const char* password = std::getenv("OSTREL_TEST_PG_PASSWORD");
  const char* db = std::getenv("OSTREL_TEST_PG_DB");
  if (!fs::exists(script) || !host || !port || !user || !password || !db) return {};
  const std::string url = std::string("postgresql://") + user + ":" + password + "@" + host + ":" + port + "/" + db;
  return Target{
      {"/usr/bin/node", script.string(), url},
      {},
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"query","arguments":{"sql":"SELECT 1"}}})"
      "\n"};
}

void Start(benchmark::State& state, Target (*make)()) {
  const Target target = make();
  if (target.argv.empty()) {
    state.SkipWithError("reference server or PostgreSQL missing");
    return;
  }
  for (auto _ : state) {
    Server server(target.argv, target.env);
    if (!server.ok()) {
      state.SkipWithError("could not start the server");
      return;
    }
    server.send(kInitialize);
    server.send(kToolsList);
    if (!server.answer("1") || !server.answer("2")) {
      state.SkipWithError("no answer");
      return;
    }
    state.PauseTiming();
    server.close_input();
    state.ResumeTiming();
  }
}

void ReadCall(benchmark::State& state, Target (*make)()) {
  const Target target = make();
  if (target.argv.empty()) {
    state.SkipWithError("reference server or PostgreSQL missing");
    return;
  }
  Server server(target.argv, target.env);
  server.send(kInitialize);
  if (!server.ok() || !server.answer("1")) {
    state.SkipWithError("could not start the server");
    return;
  }
  for (auto _ : state) {
    server.send(target.read_call);
    if (!server.answer("3")) {
      state.SkipWithError("no answer");
      return;
    }
  }
}

BENCHMARK_CAPTURE(Start, OstrelMcp, ostrel)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_CAPTURE(Start, ServerPostgres, reference)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_CAPTURE(ReadCall, OstrelMcp, ostrel)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ReadCall, ServerPostgres, reference)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
