// What the MCP benchmarks share: a server as a child process speaking MCP on its standard
// streams, the reference PostgreSQL MCP server's command line, a migrated data folder for
// ostrel-mcp's persistent mode, and the side-by-side samples.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ostrel_build_paths.hpp"

extern char** environ;

namespace mcp_bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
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
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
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
  // The line that answers request `id`; empty at end of output.
  std::string answer(std::string_view id) {
    const std::string key = "\"id\":" + std::string(id);
    for (std::string l = line(); !l.empty(); l = line())
      if (l.find(key + ",") != std::string::npos || l.find(key + "}") != std::string::npos) return l;
    return {};
  }
  void close_input() { ::close(std::exchange(in_, -1)); }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  bool ok_ = false;
  std::string buffer_;
};

inline std::string tool_call(std::string_view id, std::string_view tool, std::string_view arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":"tools/call","params":{"name":")" +
         std::string(tool) + R"(","arguments":)" + std::string(arguments) + "}}\n";
}

struct Pg {
  std::string host, port, user, password, db;
  std::string url() const { return "postgresql://" + user + ":" + password + "@" + host + ":" + port + "/" + db; }
};

// The PostgreSQL of scripts/with-services.sh, if it runs.
inline std::optional<Pg> pg() {
  const char* host = std::getenv("OSTREL_TEST_PG_HOST");
  const char* port = std::getenv("OSTREL_TEST_PG_PLAIN_PORT");
  const char* user = std::getenv("OSTREL_TEST_PG_USER");
  const char* password = std::getenv("OSTREL_TEST_PG_PASSWORD");
  const char* db = std::getenv("OSTREL_TEST_PG_DB");
  if (!host || !port || !user || !password || !db) return std::nullopt;
  return Pg{host, port, user, password, db};
}

// Where the npm packages are looked for: OSTREL_NODE_MODULES alone when it is set, else the
// node folder of the build folder, then build/node of the source tree (scripts/test.sh).
inline std::vector<fs::path> node_modules_folders() {
  if (const char* set = std::getenv("OSTREL_NODE_MODULES"); set != nullptr && *set != '\0') return {fs::path(set)};
  return {fs::path(OSTREL_BINARY_DIR) / "node" / "node_modules",
          fs::path(OSTREL_SOURCE_DIR) / "build" / "node" / "node_modules"};
}

inline constexpr const char* kReferenceMissing =
    "the reference server is not installed: set OSTREL_NODE_MODULES to the node_modules folder that holds "
    "@modelcontextprotocol/server-postgres (scripts/test.sh installs it into build/node)";

// The reference server's command line for `pg`; nullopt when no node_modules_folders() holds it.
inline std::optional<std::vector<std::string>> reference_argv(const Pg& pg) {
  for (const fs::path& modules : node_modules_folders()) {
    const fs::path script = modules / "@modelcontextprotocol" / "server-postgres" / "dist" / "index.js";
    if (fs::exists(script)) return std::vector<std::string>{"/usr/bin/node", script.string(), pg.url()};
  }
  return std::nullopt;
}

// A data folder whose database file ostrel-mcp has migrated once: persistent mode never
// creates the file, so an empty one is laid down and brought up to date by a first start.
class DataFolder {
 public:
  DataFolder() {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("ostrel-mcp-bench-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
    std::ofstream(dir_ / "ostrel.sqlite").flush();
    Server first({OSTREL_MCP_PROGRAM}, env());
    first.send(kInitialize);
    ok_ = first.ok() && !first.answer("1").empty();
  }
  DataFolder(const DataFolder&) = delete;
  DataFolder& operator=(const DataFolder&) = delete;
  ~DataFolder() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool ok() const { return ok_; }
  const fs::path& dir() const { return dir_; }
  std::vector<std::string> env() const { return {"OSTREL_DATA_DIR=" + dir_.string()}; }

 private:
  fs::path dir_;
  bool ok_ = false;
};

// Samples of the two sides of one comparison, taken in alternating order.
struct SideBySide {
  std::vector<double> ours, theirs;

  static double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  // Medians of both sides and ours / theirs.
  template <class State>
  void report(State& state, const char* unit) const {
    const double a = median(ours), b = median(theirs);
    state.counters[std::string("ours_") + unit] = a;
    state.counters[std::string("reference_") + unit] = b;
    state.counters["ours_per_reference"] = b > 0 ? a / b : 0;
  }
};

template <class F>
double elapsed_ms(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// ostrel-mcp (in ephemeral mode unless given another environment) next to the reference
// server, both initialized.
struct ServerPair {
  Server ours;
  Server theirs;

  explicit ServerPair(const std::vector<std::string>& reference,
                      const std::vector<std::string>& our_env = {"OSTREL_MCP_STORAGE_MODE=ephemeral"})
      : ours({OSTREL_MCP_PROGRAM}, our_env), theirs(reference, {}) {
    ours.send(kInitialize);
    theirs.send(kInitialize);
  }
  // Both started and answered initialize.
  bool ok() { return ours.ok() && theirs.ok() && !ours.answer("1").empty() && !theirs.answer("1").empty(); }
};

// Times one call to each side per iteration, in alternating order so that both see the same
// load, and reports the medians; a answer to request `id` that `bad` rejects stops the run
// with `failure`.
template <class State, class Bad>
void time_side_by_side(State& state, ServerPair& pair, const std::string& our_call, const std::string& their_call,
                       std::string_view id, Bad bad, const char* failure) {
  bool failed = false;
  auto one = [&](Server& server, const std::string& call) {
    return elapsed_ms([&] {
      server.send(call);
      const std::string answer = server.answer(id);
      failed = failed || bad(answer);
    });
  };
  SideBySide samples;
  bool ours_first = true;
  for ([[maybe_unused]] auto _ : state) {
    if (ours_first) {
      samples.ours.push_back(one(pair.ours, our_call));
      samples.theirs.push_back(one(pair.theirs, their_call));
    } else {
      samples.theirs.push_back(one(pair.theirs, their_call));
      samples.ours.push_back(one(pair.ours, our_call));
    }
    ours_first = !ours_first;
    if (failed) {
      state.SkipWithError(failure);
      return;
    }
  }
  samples.report(state, "ms");
}

}  // namespace mcp_bench
