// Refusing Ostrel's own database as a user's SQLite file leaves the program's locks on it:
// closing any descriptor of a file drops every lock the process holds on it, and another
// process that then finds no lock takes itself for the last user and deletes the WAL.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ostrel/db/database_service.hpp"
#include "ostrel/storage/local_db.hpp"
#include "scoped_env.hpp"
#include "server_support.hpp"
#include "test_support.hpp"

namespace ostrel::db {
namespace {

using storage::testing::TempDir;
using testing::sqlite_connection;

const std::string kOwnFile = "Ostrel's own data file cannot be opened as a database connection";

std::optional<ino_t> inode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_ino;
}

// The answer of `sqlite3 <file> <sql>`, run in a process of its own that opens the file and
// closes it again.
std::string cli(const std::string& file, const std::string& sql) {
  auto done =
      storage::testing::run_command("sqlite3 " + storage::testing::quote(file) + " " + storage::testing::quote(sql));
  while (!done.output.empty() && done.output.back() == '\n') done.output.pop_back();
  return done.exit_code == 0 ? done.output : "exit " + std::to_string(done.exit_code) + ": " + done.output;
}

// Each way to name the program's database (the file, a link to it, its WAL, a link to its
// shared memory) through each way in (the driver, the pool, the connection test) is refused;
// another process then opens and closes the file, the program writes again, and every row is
// in the file as a fresh process reads it, the WAL and the shared memory the ones it had.
TEST(SqliteOwnFile, RefusalsLeaveTheProgramsLocksOnIt) {
  TempDir data;
  TempDir elsewhere;
  const ostrel::testing::ScopedEnv data_dir("OSTREL_DATA_DIR", data.path().string());
  const std::string own = (data / "ostrel.sqlite").string();
  auto local = storage::LocalDb::connect_path(own);
  ASSERT_TRUE(local) << local.error().message();
  int rows = 0;
  const auto write = [&]() -> bool {
    auto conn = local->acquire();
    if (!conn) return false;
    auto done = rows == 0 ? (*conn)->exec_script("CREATE TABLE t (i INTEGER); INSERT INTO t VALUES (0)")
                          : (*conn)->exec_script("INSERT INTO t VALUES (" + std::to_string(rows) + ")");
    if (!done) return false;
    ++rows;
    return true;
  };
  ASSERT_TRUE(write());
  const auto wal = inode_of(own + "-wal");
  const auto shm = inode_of(own + "-shm");
  ASSERT_TRUE(wal && shm);

  const std::string link = (elsewhere / "link.db").string();
  const std::string shm_link = (elsewhere / "memory.db").string();
  std::filesystem::create_symlink(own, link);
  std::filesystem::create_symlink(own + "-shm", shm_link);

  auto service_db = storage::LocalDb::connect_ephemeral();
  ASSERT_TRUE(service_db);
  DatabaseService service(std::move(*service_db));
  struct Entry {
    const char* name;
    std::function<std::string(const std::string&)> refusal;
  };
  const std::vector<Entry> entries = {
      {"driver",
       [](const std::string& path) {
         auto conn = connect_sqlite(SqliteConnectOptions{path, false}, core::CancelToken());
         return conn ? std::string("connected") : conn.error().display();
       }},
      {"pool",
       [](const std::string& path) {
         auto pool = sqlite::sqlite_pool(sqlite_connection(path));
         return pool ? std::string("connected") : pool.error().text();
       }},
      {"connection test",
       [&](const std::string& path) {
         auto tested = service.test_connection_inner(sqlite_connection(path), std::nullopt);
         return tested ? std::string("connected") : tested.error().text();
       }},
  };
  for (const std::string& path : {own, link, own + "-wal", shm_link}) {
    for (const Entry& entry : entries) {
      SCOPED_TRACE(path + " through the " + entry.name);
      EXPECT_EQ(entry.refusal(path), "error with configuration: " + kOwnFile);
      ASSERT_EQ(cli(own, "SELECT count(*) FROM t"), std::to_string(rows));
      ASSERT_TRUE(write());
      EXPECT_EQ(inode_of(own + "-wal"), wal);
      EXPECT_EQ(inode_of(own + "-shm"), shm);
      ASSERT_EQ(cli(own, "SELECT count(*) FROM t"), std::to_string(rows));
    }
  }
}

}  // namespace
}  // namespace ostrel::db
