// One read-only query tool call of 100 rows on PostgreSQL: ostrel-mcp's
// ostrel.db.query_readonly on a saved connection (ephemeral mode; the connection created
// through ostrel.db.create_connection first) next to the reference PostgreSQL MCP server's
// "query" tool, both child processes speaking MCP on their standard streams. Needs the
// PostgreSQL of scripts/with-services.sh (OSTREL_TEST_PG_*) and, for the reference, build/node
// with its npm package; a missing one reports an error and is skipped.
//
// Usage: ostrel-mcp-db-bench (OSTREL_MCP_PROGRAM and OSTREL_SOURCE_DIR are compiled in)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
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
constexpr std::string_view kSelect = "SELECT g, md5(g::text) FROM generate_series(1, 100) g";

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
  // The line that carries `"id":<id>`; empty at end of output.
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

struct Pg {
  std::string host, port, user, password, db;
};

std::optional<Pg> pg() {
  const char* host = std::getenv("OSTREL_TEST_PG_HOST");
  const char* port = std::getenv("OSTREL_TEST_PG_PLAIN_PORT");
  const char* user = std::getenv("OSTREL_TEST_PG_USER");
  const char* password = std::getenv("OSTREL_TEST_PG_PASSWORD");
  const char* db = std::getenv("OSTREL_TEST_PG_DB");
  if (!host || !port || !user || !password || !db) return std::nullopt;
  return Pg{host, port, user, password, db};
}

std::string call(std::string_view tool, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":")" + std::string(tool) +
         R"(","arguments":)" + arguments + "}}\n";
}

void QueryRows(benchmark::State& state, bool reference) {
  const auto server_env = pg();
  const fs::path script = fs::path(OSTREL_SOURCE_DIR) / "build" / "node" / "node_modules" / "@modelcontextprotocol" /
                          "server-postgres" / "dist" / "index.js";
  if (!server_env || (reference && !fs::exists(script))) {
    state.SkipWithError("PostgreSQL or the reference server missing");
    return;
  }
  const Pg& s = *server_env;
  std::string request;
  std::optional<Server> server;
  if (reference) {
    const std::string url = "postgresql://" + s.user + ":" + s.password + "@" + s.host + ":" + s.port + "/" + s.db;
    server.emplace(std::vector<std::string>{"/usr/bin/node", script.string(), url}, std::vector<std::string>{});
    request = call("query", R"({"sql":")" + std::string(kSelect) + R"("})");
  } else {
    server.emplace(std::vector<std::string>{OSTREL_MCP_PROGRAM},
                   std::vector<std::string>{"OSTREL_MCP_STORAGE_MODE=ephemeral"});
  }
  server->send(kInitialize);
  if (!server->ok() || server->answer("1").empty()) {
    state.SkipWithError("could not start the server");
    return;
  }
  if (!reference) {
    server->send(call("ostrel.db.create_connection",
                      R"({"name":"bench","driver":"postgres","sslMode":"disable","host":")" + s.host + R"(","port":)" +
                          s.port + R"(,"username":")" + s.user + R"(","database":")" + s.db + R"(","password":")" +
                          s.password + R"("})"));
    const std::string created = server->answer("3");
    const std::string marker = R"("structuredContent":{"connection":{)";
    const auto at = created.find(marker);
    const auto id_at = at == std::string::npos ? at : created.find(R"("id":")", at);
    if (id_at == std::string::npos) {
      state.SkipWithError("could not create the connection");
      return;
    }
    const std::string id = created.substr(id_at + 6, created.find('"', id_at + 6) - id_at - 6);
    request = call("ostrel.db.query_readonly",
                   R"({"connectionId":")" + id + R"(","sql":")" + std::string(kSelect) + R"(","limit":100})");
  }
  for (auto _ : state) {
    server->send(request);
    const std::string answer = server->answer("3");
    if (answer.empty() || answer.find("\"isError\":true") != std::string::npos) {
      state.SkipWithError("the query failed");
      return;
    }
  }
}

BENCHMARK_CAPTURE(QueryRows, OstrelMcp, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(QueryRows, ServerPostgres, true)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
