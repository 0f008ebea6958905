// Shared helpers of the local-storage tests: temporary folders, migrated database files
// copied from a per-suite template, the sqlite3 command-line tool, and child processes
// running this test binary in a "child mode". The workspace-engine tests use them too.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ostrel/core/models/workspace.hpp"
#include "ostrel/storage/local_db.hpp"
#include "ostrel/storage/migrations.hpp"
#include "temp_dir.hpp"

namespace ostrel::storage::testing {

namespace fs = std::filesystem;

using ostrel::testing::TempDir;

// A migrated database file holding a suite's seed rows, made once and copied for each
// test, so that a suite runs the migrations once.
class MigratedTemplate {
 public:
  // Migrates a new file and runs seed_sql on it; an error fails the current test.
  explicit MigratedTemplate(std::string_view seed_sql);
  MigratedTemplate(const MigratedTemplate&) = delete;
  MigratedTemplate& operator=(const MigratedTemplate&) = delete;

  // Copies the template file to `to`; an error fails the current test fatally.
  void copy_to(const fs::path& to) const;

 private:
  void build(std::string_view seed_sql);

  TempDir dir_;
};

// Runs a script on the database; an error fails the current test, naming the script.
void exec_script(const LocalDb& db, std::string_view sql);

// Inserts a connection row of type "ssh" or "database" with its detail row (config_json as
// given), created and updated at `created_at`; an error fails the current test.
struct ConnectionSeed {
  std::string workspace_id;
  std::string id;
  std::string type;
  std::optional<std::string> credential_ref;
  std::string config_json = "{}";
  std::string created_at;
  std::optional<std::string> deleted_at;
};
void insert_connection(const LocalDb& db, const ConnectionSeed& seed);

// Two live workspaces, w1 "One" and w2 "Two", created and updated at 2024-01-01T00:00:00+00:00:
// the rows the storage suites' seeds start from.
inline constexpr std::string_view kTwoWorkspacesSql = R"(
      INSERT INTO workspaces (id, name, created_at, updated_at) VALUES
        ('w1', 'One', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'),
        ('w2', 'Two', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00');
)";

// A test on its own copy of a migrated file. Derived::kSeedSql holds the rows every test
// of the suite starts from; the template with them is made once per suite.
template <class Derived>
class MigratedDbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { template_ = new MigratedTemplate(Derived::kSeedSql); }
  static void TearDownTestSuite() {
    delete template_;
    template_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(template_->copy_to(file()));
    auto db = LocalDb::connect_path(file());
    ASSERT_TRUE(db) << db.error().message();
    db_.emplace(std::move(*db));
    auto migrated = db_->migrate();
    ASSERT_TRUE(migrated) << migrated.error().message();
  }

  fs::path file() const { return dir_ / "ostrel.sqlite"; }
  void exec(std::string_view sql) { exec_script(*db_, sql); }

  TempDir dir_;
  std::optional<LocalDb> db_;

 private:
  static inline MigratedTemplate* template_ = nullptr;
};

// "SELECT " and the columns, with the ones at the positions in `replaced` replaced by its
// expressions: a row of a reader's test with some of its columns made bad.
inline std::string select_replacing(std::span<const std::string> columns,
                                    const std::map<std::size_t, std::string>& replaced) {
  std::string out = "SELECT ";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out += ", ";
    out += replaced.contains(i) ? replaced.at(i) : columns[i];
  }
  return out;
}

struct CommandResult {
  int exit_code = -1;
  std::string output;  // stdout and stderr
};

// Runs a command through the shell; arguments must be quoted by the caller (quote()).
CommandResult run_command(const std::string& command);
std::string quote(const std::string& arg);

// The folder holding the migration files.
fs::path migrations_dir();
// The migration files in version order.
std::vector<fs::path> migration_files();

// `sqlite3 <db> .schema` without the migration table.
std::string cli_schema(const fs::path& db);

// The core migrator cut down to its first n migrations.
Migrator core_prefix(std::size_t n);

// A workspace variable's input with the given key and value (and id, for an update).
core::models::WorkspaceVariableInput input(std::string key, std::string value, std::optional<std::string> id = {});

// Unwraps a Result in a test, failing with the error's message.
#define ASSERT_OK_AND_ASSIGN(lhs, expr)                                                        \
  auto OSTREL_CONCAT(ok_, __LINE__) = (expr);                                                  \
  ASSERT_TRUE(OSTREL_CONCAT(ok_, __LINE__)) << OSTREL_CONCAT(ok_, __LINE__).error().message(); \
  lhs = std::move(*OSTREL_CONCAT(ok_, __LINE__))
#define ASSERT_OK(expr)                                      \
  do {                                                       \
    auto&& ok_status_ = (expr);                              \
    ASSERT_TRUE(ok_status_) << ok_status_.error().message(); \
  } while (0)

// The result succeeded; otherwise the test fails with the error's message and goes on.
#define EXPECT_OK(expr)                                      \
  do {                                                       \
    auto&& ok_status_ = (expr);                              \
    EXPECT_TRUE(ok_status_) << ok_status_.error().message(); \
  } while (0)
// The result failed with this error code and payload text.
#define EXPECT_ERROR(expr, code_text, payload)                                                \
  do {                                                                                        \
    auto&& error_result_ = (expr);                                                            \
    if (error_result_) {                                                                      \
      ADD_FAILURE() << "expected " << (code_text) << " \"" << (payload) << "\", got success"; \
    } else {                                                                                  \
      EXPECT_EQ(error_result_.error().code(), (code_text));                                   \
      EXPECT_EQ(error_result_.error().text(), (payload));                                     \
    }                                                                                         \
  } while (0)

// ---------------------------------------------------------------- child processes
//
// A child is this test binary started again with a filter that runs only the disabled
// test LocalStorageChild.DISABLED_Main, which reads its task from the environment.

inline constexpr const char* kChildModeVar = "OSTREL_LOCALDB_CHILD_MODE";

class Child {
 public:
  // Starts the child with the given mode and extra environment; its output goes to log.
  Child(const std::string& mode, const std::map<std::string, std::string>& env, const fs::path& log);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits for the exit; returns the wait status.
  int wait();
  void kill_hard();
  pid_t pid() const { return pid_; }
  std::string log_text() const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  fs::path log_;
};

// Waits until the file exists (true) or the timeout passes (false).
bool wait_for_file(const fs::path& file, std::chrono::milliseconds timeout);

// The value of an environment variable, or "" when it is unset.
std::string env_or_empty(const char* name);

// This process's environment as "NAME=value" entries for a child: without the test
// runner's output settings, with `extra` set over it.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra);
// The strings' pointers followed by a null, as exec takes them.
std::vector<char*> exec_pointers(std::vector<std::string>& strings);

// Starts this test binary again running only the given (disabled) test with extra
// environment; its standard output and error go to `log`. The process id, or -1.
int spawn_self(const std::string& test_filter, const std::map<std::string, std::string>& env, const fs::path& log);
// Waits for a child: its exit status, or -1 when it did not exit normally.
int wait_child(int pid);

// Runs `threads` threads at once, thread t making the calls call(t, 0) ... call(t, each - 1) in
// order; returns how many of all the calls returned false.
template <class Call>
int failed_calls(int threads, int each, const Call& call) {
  std::atomic<int> failures{0};
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) {
        if (!call(t, i)) ++failures;
      }
    });
  }
  for (auto& thread : running) thread.join();
  return failures.load();
}

}  // namespace ostrel::storage::testing
