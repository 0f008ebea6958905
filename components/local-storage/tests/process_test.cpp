// Several processes on one database file: concurrent start-up migrations, a process
// killed inside a migration, and opening the file as an unprivileged user.
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "file_text.hpp"
#include "fresh_db.hpp"
#include "ostrel/diag/diag.hpp"
#include "ostrel/storage/local_db.hpp"
#include "ostrel/storage/migrations.hpp"
#include "test_support.hpp"

namespace ostrel::storage {
namespace {

namespace fs = std::filesystem;

using testing::all_migrations;
using namespace std::chrono_literals;
using testing::Child;
using testing::env_or_empty;
using testing::TempDir;
using testing::wait_for_file;

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p);
  out << text;
}

using ::ostrel::testing::read_file;

std::string outcome(const core::Status& s) {
  return s ? std::string("ok") : std::string(s.error().code()) + "|" + s.error().text();
}

// The child side: what a child process does, selected by its mode.
TEST(LocalStorageChild, DISABLED_Main) {
  const std::string mode = env_or_empty(testing::kChildModeVar);
  if (mode.empty()) GTEST_SKIP() << "runs only as a child process";
  const fs::path db_path = env_or_empty("OSTREL_CHILD_DB");

  if (mode == "migrate") {
    // Start together with the other children, then open and migrate as start-up does.
    write_file(env_or_empty("OSTREL_CHILD_READY"), "ready");
    ASSERT_TRUE(wait_for_file(env_or_empty("OSTREL_CHILD_GO"), 30s));
    auto db = LocalDb::connect_path(db_path);
    ASSERT_TRUE(db) << db.error().message();
    auto migrated = db->migrate();
    ASSERT_TRUE(migrated) << migrated.error().message();
    return;
  }

  if (mode == "hang_in_migration") {
    // Migrate a file that has the first two migrations (so that each further one commits on
    // its own), and stop for good just before the commit of one migration.
    const std::int64_t hang_version = std::stoll(env_or_empty("OSTREL_CHILD_HANG_VERSION"));
    auto db = LocalDb::connect_path(db_path);
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(run_migrator(*db, testing::core_prefix(2)));
    MigrationHooks hooks;
    hooks.before_commit = [&](const Migration& m) {
      if (m.version != hang_version) return;
      write_file(env_or_empty("OSTREL_CHILD_READY"), "in migration");
      while (true) pause();
    };
    (void)run_migrator(*db, core_migrator(), hooks);
    FAIL() << "the migration never reached the version to stop at";
  }

  if (mode == "unprivileged_open") {
    // Runs as an ordinary user, for whom folder permissions hold.
    if (geteuid() == 0) {
      ASSERT_EQ(setgroups(0, nullptr), 0);
      ASSERT_EQ(setgid(65534), 0);
      ASSERT_EQ(setuid(65534), 0);
    }
    const std::string op = env_or_empty("OSTREL_CHILD_OP");
    core::Status result;
    if (op == "connect_path") {
      auto db = LocalDb::connect_path(db_path);
      result = db ? core::Status() : core::fail(db.error());
    } else {
      auto db = LocalDb::connect_existing_default(db_path);
      result = db ? core::Status() : core::fail(db.error());
    }
    write_file(env_or_empty("OSTREL_CHILD_RESULT"), outcome(result));
    return;
  }

  if (mode == "log_events") {
    // Start-up with logging on: a good open and migration, then failures.
    auto guard = diag::init_logging(diag::LoggingConfig::unified_dev(env_or_empty("OSTREL_CHILD_LOG_DIR")));
    ASSERT_TRUE(guard) << guard.error().message();
    {
      auto db = LocalDb::connect_path(db_path);
      ASSERT_TRUE(db) << db.error().message();
      ASSERT_TRUE(db->migrate());
      ASSERT_TRUE(db->execute("UPDATE _schema_migrations SET checksum = x'00' WHERE version = 20260721090000"));
      ASSERT_FALSE(db->migrate());
    }
    const fs::path junk = db_path.parent_path() / "junk.sqlite";
    write_file(junk, std::string(2048, 'j'));
    ASSERT_FALSE(LocalDb::connect_path(junk));
    write_file(db_path.parent_path() / "plain", "x");
    ASSERT_FALSE(LocalDb::connect_path(db_path.parent_path() / "plain" / "ostrel.sqlite"));
    ASSERT_TRUE(LocalDb::connect_existing_default(db_path.parent_path()));
    // A database file open to others is narrowed once: the second open finds it private.
    const fs::path wide = db_path.parent_path() / "wide";
    fs::create_directory(wide);
    fs::copy_file(db_path, wide / "ostrel.sqlite");
    fs::permissions(wide / "ostrel.sqlite",
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    ASSERT_TRUE(LocalDb::connect_existing_default(wide));
    ASSERT_TRUE(LocalDb::connect_existing_default(wide));
    return;
  }

  FAIL() << "unknown child mode " << mode;
}

std::string exit_text(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

std::int64_t count_rows(const LocalDb& db, const std::string& sql) {
  auto row = db.query_one(sql);
  EXPECT_TRUE(row && *row);
  if (!row || !*row) return -1;
  return (*row)->i64(std::size_t{0}).value_or(-1);
}

// Both programs migrate the same new file when they start; neither may fail because the
// other is migrating. Several rounds, so that the two runs really overlap.
TEST(ProcessTest, TwoProcessesMigratingOneNewFileBothSucceed) {
  TempDir dir;
  for (int round = 0; round < 4; ++round) {
    const fs::path db = dir / ("round" + std::to_string(round) + ".sqlite");
    const fs::path go = dir / ("go" + std::to_string(round));
    std::vector<std::unique_ptr<Child>> children;
    std::vector<fs::path> ready;
    for (int i = 0; i < 2; ++i) {
      ready.push_back(dir / ("ready" + std::to_string(round) + "_" + std::to_string(i)));
      children.push_back(
          std::make_unique<Child>("migrate",
                                  std::map<std::string, std::string>{{"OSTREL_CHILD_DB", db.string()},
                                                                     {"OSTREL_CHILD_READY", ready.back().string()},
                                                                     {"OSTREL_CHILD_GO", go.string()}},
                                  dir / ("log" + std::to_string(round) + "_" + std::to_string(i))));
    }
    for (const auto& r : ready) ASSERT_TRUE(wait_for_file(r, 30s));
    write_file(go, "go");
    for (auto& child : children) {
      int status = child->wait();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << exit_text(status) << "\n" << child->log_text();
    }
    auto check = LocalDb::connect_path(db);
    ASSERT_TRUE(check) << check.error().message();
    EXPECT_EQ(count_rows(*check, "SELECT count(*) FROM _schema_migrations WHERE success = 1"), all_migrations());
  }
}

// A process killed with SIGKILL inside a migration's transaction leaves its write-ahead
// log behind; the next start ignores the uncommitted part and migrates cleanly to the same
// schema as a fresh file.
TEST(ProcessTest, KilledInsideAMigrationTheNextStartMigratesCleanly) {
  TempDir dir;
  const fs::path db = dir / "ostrel.sqlite";
  const fs::path ready = dir / "ready";
  const std::int64_t hang_version = 20260722120000;  // the third migration
  Child child("hang_in_migration",
              {{"OSTREL_CHILD_DB", db.string()},
               {"OSTREL_CHILD_READY", ready.string()},
               {"OSTREL_CHILD_HANG_VERSION", std::to_string(hang_version)}},
              dir / "log");
  ASSERT_TRUE(wait_for_file(ready, 60s)) << child.log_text();
  child.kill_hard();
  int status = child.wait();
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << exit_text(status);
  ASSERT_TRUE(fs::exists(dir / "ostrel.sqlite-wal")) << "expected the write-ahead log";

  {
    auto reopened = LocalDb::connect_path(db);
    ASSERT_TRUE(reopened) << reopened.error().message();
    // The interrupted migration left nothing: only the two before it are recorded.
    EXPECT_EQ(count_rows(*reopened, "SELECT count(*) FROM _schema_migrations"), 2);
    EXPECT_EQ(count_rows(*reopened, "SELECT count(*) FROM sqlite_master WHERE name = 'workspace_variables'"), 0);
    auto migrated = reopened->migrate();
    ASSERT_TRUE(migrated) << migrated.error().message();
    EXPECT_EQ(count_rows(*reopened, "SELECT count(*) FROM _schema_migrations WHERE success = 1"), all_migrations());
    EXPECT_EQ(count_rows(*reopened, "SELECT count(*) FROM pragma_integrity_check WHERE integrity_check = 'ok'"), 1);
  }

  const fs::path fresh = dir / "fresh.sqlite";
  {
    auto db2 = LocalDb::connect_path(fresh);
    ASSERT_TRUE(db2) << db2.error().message();
    ASSERT_TRUE(db2->migrate());
  }
  EXPECT_EQ(testing::cli_schema(db), testing::cli_schema(fresh));
}

// The diagnostics events of opening and migrating, as they reach the log file.
TEST(ProcessTest, OpeningAndMigratingLogTheirEvents) {
  TempDir dir;
  const fs::path data = dir / "home/u/.ostrel";
  fs::create_directories(data);
  const fs::path logs = dir / "logs";
  Child child("log_events",
              {{"OSTREL_CHILD_DB", (data / "ostrel.sqlite").string()}, {"OSTREL_CHILD_LOG_DIR", logs.string()}},
              dir / "log");
  int status = child.wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << exit_text(status) << "\n" << child.log_text();

  std::vector<std::string> lines;
  for (const auto& entry : fs::directory_iterator(logs)) {
    std::istringstream in(read_file(entry.path()));
    for (std::string line; std::getline(in, line);) {
      if (line.find("module=local_storage") != std::string::npos) lines.push_back(line);
    }
  }
  struct Expected {
    const char* event;
    const char* status;
    const char* error_kind;  // "" for none
    const char* path;  // the shown database_path, "" for the empty fields object
    const char* extra = "";  // more of the line, when not ""
  };
  const std::vector<Expected> expected = {
      {"sqlite_init_started", "started", "", "u/.ostrel/ostrel.sqlite"},
      {"sqlite_init_completed", "ok", "", "u/.ostrel/ostrel.sqlite"},
      {"migration_started", "started", "", ""},
      {"migration_completed", "ok", "", ""},
      {"migration_started", "started", "", ""},
      {"migration_failed", "error", "DATABASE_ERROR", ""},
      {"sqlite_init_started", "started", "", "u/.ostrel/junk.sqlite"},
      {"sqlite_init_failed", "error", "DATABASE_ERROR", "u/.ostrel/junk.sqlite"},
      // A folder that cannot be created ends the open before any further event.
      {"sqlite_init_started", "started", "", ".ostrel/plain/ostrel.sqlite"},
      {"database_permissions_tightened", "ok", "", ".ostrel/wide/ostrel.sqlite", "previous_mode\\\":\\\"0644\\\""},
  };
  ASSERT_EQ(lines.size(), expected.size()) << child.log_text();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& line = lines[i];
    const auto& e = expected[i];
    SCOPED_TRACE(line);
    EXPECT_NE(line.find(std::string("event=") + e.event + " "), std::string::npos);
    EXPECT_NE(line.find(std::string("status=") + e.status + " "), std::string::npos);
    const char* operation = e.event[0] == 's' ? "connect_path" : e.event[0] == 'm' ? "migrate" : "open";
    EXPECT_NE(line.find(std::string("operation=") + operation + " "), std::string::npos);
    if (*e.extra) EXPECT_NE(line.find(e.extra), std::string::npos);
    if (*e.error_kind) {
      EXPECT_NE(line.find(std::string("error_kind=") + e.error_kind), std::string::npos);
    } else {
      EXPECT_EQ(line.find("error_kind=DATABASE_ERROR"), std::string::npos);
    }
    if (*e.path) {
      EXPECT_NE(line.find(std::string("database_path\\\":\\\"") + e.path + "\\\""), std::string::npos);
    } else {
      EXPECT_NE(line.find("fields={}"), std::string::npos);
    }
    // Only the last three components of a path reach the log.
    EXPECT_EQ(line.find(dir.path().string()), std::string::npos);
  }
}

// Opening as an ordinary user under folders it may not write.
struct UnprivilegedCase {
  const char* name;
  const char* op;  // "connect_path" or "connect_existing_default"
  const char* relative_path;  // under the read-only folder
  const char* expected_code;
};

void PrintTo(const UnprivilegedCase& c, std::ostream* os) { *os << c.name; }

class UnprivilegedOpenTest : public ::testing::TestWithParam<UnprivilegedCase> {};

TEST_P(UnprivilegedOpenTest, FailsWithTheKindAndCreatesNothing) {
  const auto& c = GetParam();
  TempDir dir;
  // The child drops to the user "nobody", who must be able to reach the folder.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const fs::path locked = dir / "locked";
  fs::create_directory(locked);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  // The child writes its result into a folder it may write.
  const fs::path out_dir = dir / "out";
  fs::create_directory(out_dir);
  fs::permissions(out_dir, fs::perms::all);

  Child child("unprivileged_open",
              {{"OSTREL_CHILD_DB", (locked / c.relative_path).string()},
               {"OSTREL_CHILD_OP", c.op},
               {"OSTREL_CHILD_RESULT", (out_dir / "result").string()}},
              out_dir / "log");
  int status = child.wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << exit_text(status) << "\n" << child.log_text();
  const std::string text = read_file(out_dir / "result");
  EXPECT_EQ(text.substr(0, text.find('|')), c.expected_code) << text;
  EXPECT_TRUE(fs::is_empty(locked)) << "something was created in the read-only folder";
}

INSTANTIATE_TEST_SUITE_P(
    ReadOnlyFolder, UnprivilegedOpenTest,
    ::testing::Values(
        // The missing folder cannot be created: Io.
        UnprivilegedCase{"connect_path_missing_folder", "connect_path", "sub/ostrel.sqlite", "IO_ERROR"},
        // The file cannot be created in the folder: Database.
        UnprivilegedCase{"connect_path_missing_file", "connect_path", "ostrel.sqlite", "DATABASE_ERROR"},
        // The data folder cannot be created: Io.
        UnprivilegedCase{"existing_default_missing_folder", "connect_existing_default", "data", "IO_ERROR"}),
    [](const ::testing::TestParamInfo<UnprivilegedCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrel::storage
