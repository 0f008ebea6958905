// The ostrel-mcp program as a child process: exit statuses, standard error and signals.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel_build_paths.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A temporary data directory, removed afterwards.
struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/ostrel-mcp-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

class Child {
 public:
  explicit Child(std::vector<std::string> env_overrides) {
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(err), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      if (entry.starts_with("OSTREL_")) continue;
      env.emplace_back(entry);
    }
    for (auto& o : env_overrides) env.push_back(std::move(o));
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = OSTREL_MCP_PROGRAM;
    char* argv[] = {program.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      (void)wait();
    }
    close_stdin();
    ::close(stdout_);
    ::close(stderr_);
  }

  void send(std::string_view bytes) {
    ASSERT_EQ(::write(stdin_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void close_stdin() {
    if (stdin_ >= 0) ::close(std::exchange(stdin_, -1));
  }
  // One line of standard output (blocking).
  std::string read_line() {
    std::string line;
    char c;
    while (::read(stdout_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  std::string read_stderr() {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(stderr_, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }
  // The exit status, or -1 when it did not exit normally.
  int wait() {
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
    status_ = status;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
  std::optional<int> status_;
};

constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
    "\n";

TEST(Program, EndsWithStatusZeroAtEndOfInput) {
  TempDir dir;
  Child child({"OSTREL_MCP_STORAGE_MODE=ephemeral", "OSTREL_DATA_DIR=" + dir.path.string()});
  child.send(kInitialize);
  child.close_stdin();
  EXPECT_NE(child.read_line().find(R"("protocolVersion":"2025-06-18")"), std::string::npos);
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.read_stderr(), "");
  // The ephemeral mode leaves the data directory alone.
  EXPECT_TRUE(fs::is_empty(dir.path));
}

TEST(Program, ALineThatIsNotUtf8FailsWithStatusOne) {
  TempDir dir;
  Child child({"OSTREL_MCP_STORAGE_MODE=ephemeral", "OSTREL_DATA_DIR=" + dir.path.string()});
  child.send("{\"a\":\"\xc3\x28\"}\n");
  EXPECT_EQ(child.wait(), 1);
  EXPECT_EQ(child.read_stderr(), "ostrel-mcp stdio server failed: stream did not contain valid UTF-8\n");
}

TEST(Program, TermAndIntEndItWithStatusZero) {
  for (int signal : {SIGTERM, SIGINT}) {
    TempDir dir;
    Child child({"OSTREL_MCP_STORAGE_MODE=ephemeral", "OSTREL_DATA_DIR=" + dir.path.string()});
    child.send(kInitialize);
    EXPECT_FALSE(child.read_line().empty());
    ASSERT_EQ(::kill(child.pid(), signal), 0);
    EXPECT_EQ(child.wait(), 0) << signal;
  }
}

TEST(Program, TermEndsThePersistentModeWithStatusZero) {
  // The persistent mode also runs the log writer's thread, which must not take the signal.
  TempDir dir;
  const std::string command =
      std::string("OSTREL_DATA_DIR='") + dir.path.string() + "' '" + OSTREL_MCP_WRITER + "' 0 >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  for (int signal : {SIGTERM, SIGINT}) {
    Child child({"OSTREL_DATA_DIR=" + dir.path.string()});
    child.send(kInitialize);
    EXPECT_FALSE(child.read_line().empty());
    ASSERT_EQ(::kill(child.pid(), signal), 0);
    EXPECT_EQ(child.wait(), 0) << signal;
  }
  EXPECT_TRUE(fs::exists(dir.path / "logs"));
}

TEST(Program, IdleLimitEndsIt) {
  TempDir dir;
  Child child(
      {"OSTREL_MCP_STORAGE_MODE=ephemeral", "OSTREL_MCP_IDLE_TIMEOUT_SECS=1", "OSTREL_DATA_DIR=" + dir.path.string()});
  EXPECT_EQ(child.wait(), 0);
}

// Before Ostrel's first start on the folder (an empty one, or one not there yet) the
// persistent mode says what to do and creates nothing: no database, logs or other folders.
TEST(Program, PersistentModeBeforeTheFirstStartCreatesNothing) {
  TempDir dir;
  for (const fs::path& data : {dir.path, dir.path / "not-yet"}) {
    Child child({"OSTREL_DATA_DIR=" + data.string(), "OSTREL_MCP_STORAGE_MODE=Ephemeral"});
    EXPECT_EQ(child.wait(), 1);
    EXPECT_EQ(child.read_stderr(), "ostrel-mcp: Ostrel has not been started on the data folder " + data.string() +
                                       " yet. Start Ostrel once first, or set OSTREL_MCP_STORAGE_MODE=ephemeral to "
                                       "run without it.\n");
    EXPECT_TRUE(fs::is_empty(dir.path)) << data;
  }
}

}  // namespace
