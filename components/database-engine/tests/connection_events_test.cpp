// The diagnostic events of the connection test, read back from a real log file. Logging is
// set up once per process, so the test runs in a forked child.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "ostrel/db/database_service.hpp"
#include "ostrel/diag/diag.hpp"
#include "test_support.hpp"

namespace ostrel::db {
namespace {

// Joins every file in the directory, so the test needs no knowledge of log file names. Directory
// order is unspecified, so line order can be relied on only within one file.
std::string read_logs(const std::filesystem::path& dir) {
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    all += text.str();
  }
  return all;
}

std::vector<std::string> lines_with(const std::string& logs, std::string_view needle) {
  std::vector<std::string> out;
  std::istringstream in(logs);
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

TEST(ConnectionTestEvents, StartedThenFailedWithTheErrorCode) {
  storage::testing::TempDir dir;
  // Output still buffered at the fork would exist in both processes and could be printed twice.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    {
      // The guard, database and service live in an inner block because _exit runs no destructors;
      // the block's end destroys them first. Exit code 2 marks failed logging setup and makes the
      // parent's status check fail.
      auto guard = diag::init_logging(diag::LoggingConfig::unified_dev(dir.path()));
      if (!guard) ::_exit(2);
      auto local = storage::LocalDb::connect_ephemeral();
      DatabaseService svc(std::move(*local));
      core::models::DatabaseConnection c;
      c.driver = "Postgres";
      (void)svc.test_connection_inner(c, std::nullopt);
      c.driver = "sqlite";
      c.sqlite_path = (dir.path() / "missing.db").string();
      (void)svc.test_connection_inner(c, std::nullopt);
      c.sqlite_path = ":memory:";
      (void)svc.test_connection_inner(c, std::nullopt);
    }
    ::_exit(0);
  }
  // The parent reads the logs only after the child has ended, so nothing is still being written.
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string logs = read_logs(dir.path());
  auto started = lines_with(logs, "event=database_connect_started");
  auto failed = lines_with(logs, "event=database_connect_failed");
  auto completed = lines_with(logs, "event=database_connect_completed");
  // Three attempts start: Postgres and the missing file fail, and the in-memory database
  // completes. The size checks are fatal because the lines below index into these vectors.
  ASSERT_EQ(started.size(), 3u) << logs;
  ASSERT_EQ(failed.size(), 2u) << logs;
  ASSERT_EQ(completed.size(), 1u) << logs;
  EXPECT_NE(started[0].find("status=started"), std::string::npos) << started[0];
  EXPECT_NE(started[0].find("Postgres"), std::string::npos) << started[0];
  EXPECT_NE(failed[0].find("error_kind=UNSUPPORTED_OPERATION"), std::string::npos) << failed[0];
  EXPECT_NE(failed[0].find("duration_ms="), std::string::npos) << failed[0];
  // Follows call order: failed[0] is the unsupported driver and failed[1] the missing SQLite file.
  EXPECT_NE(failed[1].find("error_kind=VALIDATION_ERROR"), std::string::npos) << failed[1];
  EXPECT_NE(completed[0].find("status=ok"), std::string::npos) << completed[0];
  EXPECT_NE(completed[0].find("sqlite"), std::string::npos) << completed[0];
}

}  // namespace
}  // namespace ostrel::db
