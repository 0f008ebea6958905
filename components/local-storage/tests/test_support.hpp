// Shared helpers of the local-storage tests: temporary folders, the sqlite3 command-line
// tool, and child processes running this test binary in a "child mode".
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ostrel/storage/local_db.hpp"
#include "ostrel/storage/migrations.hpp"

namespace ostrel::storage::testing {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed (with its contents) on
// destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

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

// Unwraps a Result in a test, failing with the error's message.
#define ASSERT_OK_AND_ASSIGN(lhs, expr)                                       \
  auto OSTREL_CONCAT(ok_, __LINE__) = (expr);                                 \
  ASSERT_TRUE(OSTREL_CONCAT(ok_, __LINE__)) << OSTREL_CONCAT(ok_, __LINE__).error().message(); \
  lhs = std::move(*OSTREL_CONCAT(ok_, __LINE__))
#define ASSERT_OK(expr)                                 \
  do {                                                  \
    auto&& ok_status_ = (expr);                         \
    ASSERT_TRUE(ok_status_) << ok_status_.error().message(); \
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

}  // namespace ostrel::storage::testing
