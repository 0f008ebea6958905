/*
 * Starts the application's runtime, setup bus and logging against a temporary data folder and
 * checks what they leave on disk. Each test makes a ScopedDataDir first, runs a start with an
 * in-memory keychain, and usually ends that runtime before opening the database file on a
 * connection of its own. Failures are expected as returned error values with a kind and a text.
 * The schema test compares databases as plain text, made by helpers that list the schema objects
 * and migration rows in a fixed order. The storage profile variable and the logger belong to the
 * whole process, so the tests that touch them have to clean up or keep to an order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "env.hpp"
#include "ostrel/app/runtime.hpp"
#include "ostrel/core/sqlite.hpp"
#include "ostrel/secrets/keychain.hpp"
#include "ostrel/storage/local_db.hpp"
#include "ostrel/storage/migrations.hpp"
#include "ostrel/sync/migrations.hpp"

namespace ostrel::app {
namespace {

namespace fs = std::filesystem;
using testing::ScopedDataDir;

// Each call asks for a new keychain, so two starts in one test do not reuse the options of the
// first.
RuntimeOptions memory_keychain() { return RuntimeOptions{.keychain = secrets::memory_keychain()}; }

// Opens the file separately from the runtime, so it sees what was really stored. The statement
// must give a number in its first column; a failed query, a missing row or an unreadable value
// returns -1, which no COUNT can equal.
std::int64_t count_rows(const fs::path& db, const std::string& sql) {
  auto pool = storage::LocalDb::connect_path(db);
  EXPECT_TRUE(pool.has_value());
  auto row = pool->query_one(sql);
  EXPECT_TRUE(row.has_value() && row->has_value()) << sql;
  if (!row || !*row) return -1;
  auto n = (*row)->i64(std::size_t{0});
  return n ? *n : -1;
}

TEST(UnifiedRuntime, FreshFolderIsMigratedAndSeededAndASecondStartChangesNothing) {
  ScopedDataDir dir;
  {
    // The block ends the first runtime before the file is inspected and started again, so the
    // second start meets a folder at rest.
    auto runtime = initialize_unified_runtime(memory_keychain());
    ASSERT_TRUE(runtime.has_value()) << runtime.error().message();
  }
  for (const char* sub : {"logs", "backups", "diagnostics"}) EXPECT_TRUE(fs::is_directory(dir.path() / sub)) << sub;
  const fs::path db = dir.path() / "ostrel.sqlite";
  EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM workspaces WHERE deleted_at IS NULL"), 1);
  // The sync tables follow the core set.
  EXPECT_EQ(
      count_rows(db,
                 "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'cloud_sync_workspace_bindings'"),
      1);
  // Taken as a baseline instead of a fixed number, so adding a migration does not break this test;
  // the second start only has to leave the count unchanged.
  const auto migrations = count_rows(db, "SELECT COUNT(*) FROM _schema_migrations");
  {
    auto again = initialize_unified_runtime(memory_keychain());
    ASSERT_TRUE(again.has_value()) << again.error().message();
  }
  EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM workspaces WHERE deleted_at IS NULL"), 1);
  EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM _schema_migrations"), migrations);
}

TEST(UnifiedRuntime, TheSetupStepsOwnBusOnAFreshFolder) {
  {
    ScopedDataDir dir;
    auto bus = initialize_setup_bus({}, memory_keychain());
    ASSERT_TRUE(bus.has_value()) << bus.error().message();
    // Unlike the bus of the full runtime, the setup bus carries no hooks, yet the database is
    // already seeded with its one workspace.
    EXPECT_TRUE(bus->extensions().hooks().empty());
    EXPECT_EQ(count_rows(dir.path() / "ostrel.sqlite", "SELECT COUNT(*) FROM workspaces WHERE deleted_at IS NULL"), 1);
  }
  ScopedDataDir occupied;
  // A plain file takes the path of the data root, so the folder cannot be made there and the start
  // has to report an I/O error.
  std::ofstream(occupied.path()) << "x";
  auto failed = initialize_setup_bus({}, memory_keychain());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), core::ErrorKind::Io);
}

TEST(UnifiedRuntime, FailuresAreValuesWithTheStartupText) {
  {
    // A file where the data root should be: an I/O error before any database exists.
    ScopedDataDir dir;
    std::ofstream(dir.path()) << "x";
    auto runtime = initialize_unified_runtime(memory_keychain());
    ASSERT_FALSE(runtime.has_value());
    EXPECT_EQ(runtime.error().kind(), core::ErrorKind::Io);
    EXPECT_TRUE(startup_failure_text(runtime.error()).starts_with("Ostrel failed to start.\n\nio error: "))
        << startup_failure_text(runtime.error());
  }
  {
    // A database file that is not a database.
    ScopedDataDir dir;
    fs::create_directories(dir.path());
    // The temporary stream closes at the end of this statement, so all 8192 bytes are on disk
    // before the start. They lack the header SQLite expects, and the failure must be of the
    // Database kind, not Io, although a file is involved.
    std::ofstream(dir.path() / "ostrel.sqlite") << std::string(8192, 'z');
    auto runtime = initialize_unified_runtime(memory_keychain());
    ASSERT_FALSE(runtime.has_value());
    EXPECT_EQ(runtime.error().kind(), core::ErrorKind::Database) << runtime.error().message();
    EXPECT_TRUE(startup_failure_text(runtime.error()).ends_with("\n"));
  }
  {
    ScopedDataDir dir;
    ::setenv("OSTREL_STORAGE_PROFILE", "prod", 1);
    // No fatal assertion may stand between setting and unsetting the variable: ASSERT returns from
    // the test at once and would leave "prod" set for the tests that follow in this process.
    auto runtime = initialize_unified_runtime(memory_keychain());
    ::unsetenv("OSTREL_STORAGE_PROFILE");
    ASSERT_FALSE(runtime.has_value());
    EXPECT_EQ(runtime.error().message(),
              "io error: OSTREL_STORAGE_PROFILE must be exactly 'dev', 'test', or 'stable', got \"prod\"");
  }
}

// The final schema of a database the core and sync migrations built, as a script.
std::string program_schema_script(bool with_sync) {
  // Uses a database in memory and runs the core migrations before the sync ones, the same order as
  // a start. Without with_sync the script describes a database that lacks the sync migrations.
  auto db = storage::LocalDb::connect_ephemeral();
  EXPECT_TRUE(db.has_value());
  EXPECT_TRUE(db->migrate().has_value());
  if (with_sync) EXPECT_TRUE(sync::migrate_cloud_sync(*db).has_value());
  auto script = storage::schema_script(*db);
  EXPECT_TRUE(script.has_value());
  return script ? *script : std::string();
}

// Every table, index, view and trigger with its SQL, by kind and name.
std::string schema_of(const fs::path& db) {
  auto pool = storage::LocalDb::connect_path(db);
  EXPECT_TRUE(pool.has_value());
  // The sql column is NULL for the indexes SQLite makes by itself, and joining text with NULL
  // gives NULL, which would lose the whole entry; coalesce puts a dash there. Sorting by type and
  // name makes two databases comparable as text whatever order their objects were created in.
  auto rows = pool->query("SELECT type || ' ' || name || ' ' || tbl_name || ' ' || coalesce(sql, '-') AS entry "
                          "FROM sqlite_master ORDER BY type, name");
  EXPECT_TRUE(rows.has_value());
  std::string out;
  for (const auto& r : *rows) out += *r.text("entry") + "\n";
  return out;
}

// Version, description, success and checksum of every migration row; no times.
std::string migration_rows(const fs::path& db) {
  auto pool = storage::LocalDb::connect_path(db);
  EXPECT_TRUE(pool.has_value());
  // The checksum is turned into hex so that its bytes can be compared and printed as text. The
  // execution time is left out because it differs from run to run.
  auto rows = pool->query(
      "SELECT version, description, success, hex(checksum) AS sum FROM _schema_migrations ORDER BY version");
  EXPECT_TRUE(rows.has_value());
  std::string out;
  for (const auto& r : *rows) {
    out += std::to_string(*r.i64("version")) + " " + *r.text("description") + " " +
           std::to_string(*r.boolean("success")) + " " + *r.text("sum") + "\n";
  }
  return out;
}

TEST(UnifiedRuntime, ANewFileTakesTheProgramsSchemaScriptAndAnyOtherStartMigrates) {
  std::string migrated_schema, migrated_rows;
  {
    ScopedDataDir dir;
    // This start without a script is the reference: every case below must end with the same schema
    // and migration rows, whichever way its database was built.
    ASSERT_TRUE(initialize_unified_runtime(memory_keychain()).has_value());
    migrated_schema = schema_of(dir.path() / "ostrel.sqlite");
    migrated_rows = migration_rows(dir.path() / "ostrel.sqlite");
  }
  // Two empty texts would compare equal, so the reference must hold something before it is used.
  ASSERT_FALSE(migrated_rows.empty());
  const std::string script = program_schema_script(true);
  const std::string core_only = program_schema_script(false);

  struct Case {
    const char* name;
    std::string script;
    bool existing_file;  // started once before, without a script
    bool built;  // the script, not the migrations, made the schema
  };
  // Only a new file with the full script is built from it. The core-only script is passed over and
  // the migrations run, and a file that was already migrated keeps the rows and times of its first
  // start.
  const Case cases[] = {
      {"the program's script on a new file", script, false, true},
      {"no script", "", false, false},
      {"a script of fewer migrations", core_only, false, false},
      {"the program's script on a migrated file", script, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedDataDir dir;
    const fs::path db = dir.path() / "ostrel.sqlite";
    // This earlier start gets no script, so its migrations record their times; the start under
    // test must leave those rows as they are.
    if (c.existing_file) ASSERT_TRUE(initialize_unified_runtime(memory_keychain()).has_value());
    RuntimeOptions options = memory_keychain();
    options.new_database_schema = c.script;
    {
      auto runtime = initialize_unified_runtime(options);
      ASSERT_TRUE(runtime.has_value()) << runtime.error().message();
    }
    EXPECT_EQ(schema_of(db), migrated_schema);
    EXPECT_EQ(migration_rows(db), migrated_rows);
    // A real migration run records how long each migration took; the script records none.
    EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM _schema_migrations WHERE execution_time > 0") == 0, c.built);
    // The script path has to seed the workspace just as the migration path does, and a second
    // start must not add another.
    EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM workspaces WHERE deleted_at IS NULL"), 1);
  }
}

// The only test of this binary that starts logging: the first start of a process installs
// the logger.
TEST(LoggingInitialisation, DailyFilePruningAndFirstEvent) {
  {
    ScopedDataDir dir;
    fs::create_directories(dir.path());
    // A file named logs blocks the folder of that name, so logging cannot start. Both failing
    // starts come before the successful one.
    std::ofstream(dir.path() / "logs") << "occupied";
    EXPECT_FALSE(initialize_logging(app_config()).has_value());
  }
  {
    ScopedDataDir dir;
    ::setenv("OSTREL_STORAGE_PROFILE", "prod", 1);
    EXPECT_FALSE(initialize_logging(app_config()).has_value());
    ::unsetenv("OSTREL_STORAGE_PROFILE");
  }
  ScopedDataDir dir;
  const fs::path logs = dir.path() / "logs";
  fs::create_directories(logs);
  const auto now = fs::file_time_type::clock::now();
  auto aged = [&](const char* name, int days) {
    std::ofstream(logs / name) << "old\n";
    // Set after the temporary stream above has closed, since a later write would move the time
    // forward again.
    fs::last_write_time(logs / name, now - std::chrono::hours(24 * days));
  };
  // Age is judged by the file's modification time, not by the date in its name: both names are
  // from 2001, but with 7 days of retention the file aged 8 days goes and the one aged 6 days
  // stays. The other two are 30 days old and stay, because one lacks the log's prefix and the
  // other its extension.
  aged("ostrel.2001-01-01.log", 8);
  aged("ostrel.2001-01-03.log", 6);
  aged("notes.log", 30);
  aged("ostrel.txt", 30);
  {
    // The guard's end flushes the log, so the file must not be read before this block closes.
    auto guard = initialize_logging(app_config());
    ASSERT_TRUE(guard.has_value());
  }  // flushed
  EXPECT_FALSE(fs::exists(logs / "ostrel.2001-01-01.log"));
  EXPECT_TRUE(fs::exists(logs / "ostrel.2001-01-03.log"));
  EXPECT_TRUE(fs::exists(logs / "notes.log"));
  EXPECT_TRUE(fs::exists(logs / "ostrel.txt"));
  const fs::path today = logs / diag::log_file_name(std::chrono::system_clock::now());
  std::ifstream in(today);
  std::string first;
  // Only the first line is examined, so the initialisation event must be written before any other.
  ASSERT_TRUE(std::getline(in, first)) << today;
  for (const char* field : {"event=logging_initialized", "channel=stable", "distribution=standard",
                            "app_version=0.11.0", "retention_days=7"}) {
    EXPECT_NE(first.find(field), std::string::npos) << field << " in " << first;
  }
}

}  // namespace
}  // namespace ostrel::app
