/*
 * Prepares databases and runs processes for storage tests. A template database is migrated and
 * seeded once, then copied as a file, while other helpers add connection rows, read the schema
 * through the sqlite3 command line tool or build a shortened migration list. Child processes
 * re-run the current test binary with a gtest filter, and both ways of starting one share the same
 * environment and pointer-array helpers. Those arrays point into string vectors that must stay
 * alive and unchanged until the exec or spawn call. A started child has to be waited for to
 * collect its status.
 */
#include "test_support.hpp"
#include "ostrel_build_paths.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace ostrel::storage::testing {

MigratedTemplate::MigratedTemplate(std::string_view seed_sql) { build(seed_sql); }

// Kept apart from the constructor because gtest's ASSERT macros contain a plain return, which a
// constructor does not allow. A failed assertion ends only this function, so the object still
// exists afterwards and the test has to look at the recorded failure.
void MigratedTemplate::build(std::string_view seed_sql) {
  auto db = LocalDb::connect_path(dir_ / "ostrel.sqlite");
  ASSERT_TRUE(db) << db.error().message();
  auto migrated = db->migrate();
  ASSERT_TRUE(migrated) << migrated.error().message();
  exec_script(*db, seed_sql);
}

void MigratedTemplate::copy_to(const fs::path& to) const {
  std::error_code ec;
  // Without copy options an existing destination is an error, so each copy needs a fresh path.
  fs::copy_file(dir_ / "ostrel.sqlite", to, ec);
  ASSERT_FALSE(ec) << "copying the template database: " << ec.message();
}

void exec_script(const LocalDb& db, std::string_view sql) {
  auto r = db.exec_script(sql);
  ASSERT_TRUE(r) << r.error().message() << "\n" << sql;
}

// Writes the shared row first, then one detail row. The id doubles as the name (?1) and created_at
// also fills updated_at (?5). Any type other than "ssh" gets a database_connections row with the
// sqlite driver.
void insert_connection(const LocalDb& db, const ConnectionSeed& seed) {
  using core::sqlite::Param;
  auto row = db.execute(
      "INSERT INTO connections (id, workspace_id, connection_type, name, credential_ref, created_at, updated_at, "
      "deleted_at) VALUES (?1, ?2, ?3, ?1, ?4, ?5, ?5, ?6)",
      {Param(seed.id), Param(seed.workspace_id), Param(seed.type), Param(seed.credential_ref), Param(seed.created_at),
       Param(seed.deleted_at)});
  ASSERT_TRUE(row) << row.error().message();
  auto detail = seed.type == "ssh" ? db.execute("INSERT INTO ssh_connections (connection_id, username, auth_method, "
                                                "config_json) VALUES (?1, 'u', 'password', ?2)",
                                                {Param(seed.id), Param(seed.config_json)})
                                   : db.execute("INSERT INTO database_connections (connection_id, driver, config_json) "
                                                "VALUES (?1, 'sqlite', ?2)",
                                                {Param(seed.id), Param(seed.config_json)});
  ASSERT_TRUE(detail) << detail.error().message();
}

// Makes one shell word. Inside single quotes only the quote itself is special, so it is written as
// close, escaped quote, reopen: it's becomes 'it'\''s'. An empty argument becomes '' and still
// counts as a word.
std::string quote(const std::string& arg) {
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out += "'";
  return out;
}

CommandResult run_command(const std::string& command) {
  CommandResult result;
  std::string full = command + " 2>&1";
  FILE* pipe = popen(full.c_str(), "r");
  if (!pipe) return result;
  std::array<char, 4096> buf{};
  size_t n = 0;
  while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) result.output.append(buf.data(), n);
  int status = pclose(pipe);
  // pclose gives a wait status, not an exit code. A shell ended by a signal has no exit code and
  // is reported as -1.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

fs::path migrations_dir() { return fs::path(OSTREL_SOURCE_DIR) / "components" / "local-storage" / "migrations"; }

std::vector<fs::path> migration_files() {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(migrations_dir())) {
    if (entry.path().extension() == ".sql") files.push_back(entry.path());
  }
  // Directory iteration order is unspecified, so sorting makes it repeatable. The order is
  // textual: 10_x.sql would come before 2_x.sql, while 0002 comes before 0010.
  std::sort(files.begin(), files.end());
  return files;
}

std::string cli_schema(const fs::path& db) {
  auto r = run_command("sqlite3 " + quote(db.string()) + " .schema");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // The migration table is the runner's, not the schema's: drop its statement.
  std::string out;
  std::istringstream in(r.output);
  std::string line;
  bool skipping = false;
  while (std::getline(in, line)) {
    if (line.rfind("CREATE TABLE _schema_migrations", 0) == 0) skipping = true;
    if (!skipping) out += line + "\n";
    // Tested after the append above, so the line holding the closing ");" is dropped too. A
    // statement that fits on one line starts and ends the skip in the same pass.
    if (skipping && line.find(");") != std::string::npos) skipping = false;
  }
  return out;
}

Migrator core_prefix(std::size_t n) {
  Migrator m;
  m.ignore_missing = true;
  const auto& all = core_migrator().migrations;
  // Clamping n keeps the end iterator in range: with 5 migrations, n = 9 takes all 5 and n = 0
  // takes none.
  m.migrations.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(n, all.size())));
  return m;
}

core::models::WorkspaceVariableInput input(std::string key, std::string value, std::optional<std::string> id) {
  core::models::WorkspaceVariableInput in;
  in.key = std::move(key);
  in.value = std::move(value);
  in.id = std::move(id);
  return in;
}

// ---------------------------------------------------------------- Child

Child::Child(const std::string& mode, const std::map<std::string, std::string>& env, const fs::path& log) : log_(log) {
  // Everything the child needs is prepared before fork(): other threads of this process
  // may hold locks that the forked copy would never see released.
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=LocalStorageChild.DISABLED_Main",
                                   "--gtest_also_run_disabled_tests"};
  std::map<std::string, std::string> vars = env;
  // try_emplace leaves an existing entry alone, so a mode variable already present in env wins
  // over the mode argument.
  vars.try_emplace(kChildModeVar, mode);
  std::vector<std::string> env_strings = child_environment(vars);
  std::vector<char*> argv = exec_pointers(args);
  std::vector<char*> envp = exec_pointers(env_strings);
  std::string log_path = log.string();

  pid_ = fork();
  if (pid_ == 0) {
    int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    execve(argv[0], argv.data(), envp.data());
    // Reached only if execve fails. _exit skips the exit handlers and stdio flushing inherited
    // from the parent, which would otherwise run a second time in the copy.
    _exit(127);
  }
}

// Kills and reaps a child that was never waited for, so a test that returns early leaves no
// running process or zombie. Once reaped, the pid may belong to another process, hence the reaped_
// check.
Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    wait();
  }
}

// Blocks until the child ends and returns the raw wait status, to be decoded with WIFEXITED or
// WIFSIGNALED, unlike wait_child(), which returns the exit code. An interrupted waitpid is
// retried.
int Child::wait() {
  int status = 0;
  if (pid_ <= 0) return -1;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
  reaped_ = true;
  return status;
}

// Sends the signal without reaping, so wait() is still needed to see the result.
void Child::kill_hard() {
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}

std::string Child::log_text() const {
  std::ifstream in(log_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool wait_for_file(const fs::path& file, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(file)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // A last look after the deadline catches a file created during the final sleep, and gives a zero
  // timeout one check. Existence says nothing about whether the writer has finished.
  return fs::exists(file);
}

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Removed so the child does not inherit the parent's report settings and write to the same
  // result file. This happens before extra is applied, so a caller can still set them on purpose.
  vars.erase("GTEST_OUTPUT");
  vars.erase("XML_OUTPUT_FILE");
  for (const auto& [k, v] : extra) vars[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// Builds the null-terminated array that exec expects. The pointers refer to the strings' own
// buffers, so resizing the vector or changing a string afterwards can leave them dangling.
std::vector<char*> exec_pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

int spawn_self(const std::string& test_filter, const std::map<std::string, std::string>& env, const fs::path& log) {
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=" + test_filter,
                                   "--gtest_also_run_disabled_tests"};
  auto env_strings = child_environment(env);
  auto argv = exec_pointers(args);
  auto envp = exec_pointers(env_strings);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Must follow the open action: actions run in the order added, and descriptor 1 has to be the
  // log before 2 is made a copy of it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns an error number instead of setting errno, so anything but 0 means there is
  // no child to wait for.
  return rc == 0 ? pid : -1;
}

int wait_child(int pid) {
  // Takes the -1 of a failed spawn_self(). Passed on to waitpid, -1 would mean any child and 0 any
  // child in the process group, which could reap an unrelated one.
  if (pid <= 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace ostrel::storage::testing
