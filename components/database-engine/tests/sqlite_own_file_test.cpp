// Refusing Ostrel's own database as a user's SQLite file leaves the program's locks on it:
// closing any descriptor of a file drops every lock the process holds on it, and another
// process that then finds no lock takes itself for the last user and deletes the WAL.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "drivers/sqlite_files.hpp"
#include "folder_exchange.hpp"
#include "ostrel/core/own_files.hpp"
#include "ostrel/db/database_service.hpp"
#include "ostrel/db/table_export.hpp"
#include "ostrel/storage/local_db.hpp"
#include "scoped_env.hpp"
#include "server_support.hpp"
#include "sqlite_elsewhere.hpp"
#include "test_support.hpp"

namespace ostrel::db {
namespace {

using storage::testing::TempDir;
using testing::sqlite_connection;

const std::string kOwnFile = "Ostrel's own data file cannot be opened as a database connection";

// The program's database in a data folder OSTREL_DATA_DIR names, with a connection of the
// program's own holding its locks, and the check that every row written is still there.
class SqliteOwnFile : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = storage::LocalDb::connect_path(own);
    ASSERT_TRUE(opened) << opened.error().message();
    local.emplace(std::move(*opened));
    ASSERT_TRUE(write());
    wal = ostrel::testing::inode_of(own + "-wal");
    shm = ostrel::testing::inode_of(own + "-shm");
    ASSERT_TRUE(wal && shm);
    std::filesystem::create_symlink(own, link);
    std::filesystem::create_symlink(own + "-shm", shm_link);
  }

  bool write() {
    auto conn = local->acquire();
    if (!conn) return false;
    auto done = rows == 0 ? (*conn)->exec_script("CREATE TABLE t (i INTEGER); INSERT INTO t VALUES (0)")
                          : (*conn)->exec_script("INSERT INTO t VALUES (" + std::to_string(rows) + ")");
    if (!done) return false;
    ++rows;
    return true;
  }

  // Another process opens and closes the file, the program writes again, and a fresh process
  // reads every row, the WAL and the shared memory the ones the program had.
  void expect_locks_kept() {
    ASSERT_EQ(ostrel::testing::sqlite3_elsewhere(own, "SELECT count(*) FROM t"), std::to_string(rows));
    ASSERT_TRUE(write());
    EXPECT_EQ(ostrel::testing::inode_of(own + "-wal"), wal);
    EXPECT_EQ(ostrel::testing::inode_of(own + "-shm"), shm);
    ASSERT_EQ(ostrel::testing::sqlite3_elsewhere(own, "SELECT count(*) FROM t"), std::to_string(rows));
  }

  TempDir data;
  TempDir elsewhere;
  const ostrel::testing::ScopedEnv data_dir{"OSTREL_DATA_DIR", data.path().string()};
  const std::string own = (data / "ostrel.sqlite").string();
  const std::string link = (elsewhere / "link.db").string();
  const std::string shm_link = (elsewhere / "memory.db").string();
  std::optional<storage::LocalDb> local;
  int rows = 0;
  std::optional<ino_t> wal;
  std::optional<ino_t> shm;
};

struct Entry {
  const char* name;
  std::function<std::string(const std::string&)> refusal;
};

std::vector<Entry> ways_in(DatabaseService& service) {
  return {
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
       [&service](const std::string& path) {
         auto tested = service.test_connection_inner(sqlite_connection(path), std::nullopt);
         return tested ? std::string("connected") : tested.error().text();
       }},
  };
}

// Each way to name the program's database (the file, a link to it, its WAL, a link to its
// shared memory) through each way in (the driver, the pool, the connection test) is refused,
// and the program's locks on it stay.
TEST_F(SqliteOwnFile, RefusalsLeaveTheProgramsLocksOnIt) {
  auto service_db = storage::LocalDb::connect_ephemeral();
  ASSERT_TRUE(service_db);
  DatabaseService service(std::move(*service_db));
  const std::vector<Entry> entries = ways_in(service);
  for (const std::string& path : {own, link, own + "-wal", shm_link}) {
    for (const Entry& entry : entries) {
      SCOPED_TRACE(path + " through the " + entry.name);
      EXPECT_EQ(entry.refusal(path), "error with configuration: " + kOwnFile);
      expect_locks_kept();
    }
  }
}

// The locks this process holds on the file of this inode, as one read of /proc/locks lists them.
std::multiset<std::string> listed_locks_on(ino_t inode) {
  std::multiset<std::string> out;
  std::ifstream in("/proc/locks");
  std::string line;
  const std::string pid = std::to_string(::getpid());
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string number, kind, advisory, mode, holder, where, start, end;
    if (!(fields >> number >> kind)) continue;
    if (kind == "->") fields >> kind;
    if (!(fields >> advisory >> mode >> holder >> where >> start >> end) || holder != pid) continue;
    if (where.substr(where.rfind(':') + 1) != std::to_string(inode)) continue;
    out.insert(kind + " " + mode + " " + start + "-" + end);
  }
  return out;
}

// The same, as two reads in a row agree on it: the kernel writes /proc/locks a page per read
// and finds its place again by count, so locks that other processes take or drop meanwhile
// can show a line twice or not at all.
std::multiset<std::string> locks_on(ino_t inode) {
  auto listed = listed_locks_on(inode);
  for (int i = 0; i < 100; ++i) {
    auto again = listed_locks_on(inode);
    if (again == listed) break;
    listed = std::move(again);
  }
  return listed;
}

// A user's path whose link another process flips over and over between the user's database
// and one of the program's files (the database, its WAL, its shared memory) while the driver,
// the pool and the connection test open it and query: each either opens the user's database or
// refuses, and no descriptor on one of the program's files is ever closed: the program's locks
// on its database and its shared memory are as they were, and its rows and WAL stay.
TEST_F(SqliteOwnFile, APathFlippedToAnOwnFileMeanwhileLeavesEveryLockInPlace) {
  auto service_db = storage::LocalDb::connect_ephemeral();
  ASSERT_TRUE(service_db);
  DatabaseService service(std::move(*service_db));
  const std::string user = (elsewhere / "user.db").string();
  ASSERT_EQ(ostrel::testing::sqlite3_elsewhere(user, "CREATE TABLE u (i INTEGER); INSERT INTO u VALUES (7)"), "");
  const auto db_locks = locks_on(*ostrel::testing::inode_of(own));
  const auto shm_locks = locks_on(*shm);
  ASSERT_FALSE(shm_locks.empty());
  const std::string flip = (elsewhere / "flip.db").string();
  const std::string flop = (elsewhere / "flop.db").string();
  for (const std::string& target : {own, own + "-wal", own + "-shm"}) {
    SCOPED_TRACE(target);
    std::filesystem::remove(flip);
    std::filesystem::remove(flop);
    std::filesystem::create_symlink(user, flip);
    std::filesystem::create_symlink(target, flop);
    int opened = 0;
    {
      ostrel::testing::FolderExchange exchange(flip, flop);
      for (int i = 0; i < 40; ++i) {
        auto conn = connect_sqlite(SqliteConnectOptions{flip, false}, core::CancelToken());
        if (conn) {
          ++opened;
          testing::CollectSink sink;
          auto done = (*conn)->execute("SELECT i FROM u", sink, core::CancelToken());
          ASSERT_TRUE(done) << done.error().message;
        } else {
          EXPECT_EQ(conn.error().message, kOwnFile);
        }
        for (const Entry& entry : ways_in(service)) {
          const std::string outcome = entry.refusal(flip);
          if (outcome != "connected") EXPECT_EQ(outcome, "error with configuration: " + kOwnFile) << entry.name;
        }
      }
      EXPECT_GT(exchange.stop(), 0u);
    }
    ::testing::Test::RecordProperty("opened", opened);
    EXPECT_EQ(locks_on(*ostrel::testing::inode_of(own)), db_locks);
    EXPECT_EQ(locks_on(*shm), shm_locks);
    expect_locks_kept();
  }
}

// A "file:" URI is refused before SQLite opens anything, whatever it names: what a URI leads
// to is only known once SQLite has opened it, too late to keep the program's own files out.
TEST_F(SqliteOwnFile, UrisAreRefusedBeforeAnythingOpensThem) {
  auto service_db = storage::LocalDb::connect_ephemeral();
  ASSERT_TRUE(service_db);
  DatabaseService service(std::move(*service_db));
  const std::string other = (elsewhere / "other.db").string();
  ASSERT_EQ(ostrel::testing::sqlite3_elsewhere(other, "CREATE TABLE u (i INTEGER)"), "");
  for (const std::string& uri : {"file:" + own, "file://" + own + "-wal", "file:" + link + "?mode=ro",
                                 "file:" + shm_link + "?vfs=unix-none", "file:" + other}) {
    for (const Entry& entry : ways_in(service)) {
      SCOPED_TRACE(uri + " through the " + entry.name);
      EXPECT_TRUE(entry.refusal(uri).ends_with(kSqliteUriRefused)) << entry.refusal(uri);
      expect_locks_kept();
    }
  }
  // A path is opened as before.
  EXPECT_EQ(ways_in(service)[0].refusal(other), "connected");
}

// An export never replaces the program's database files, named directly, by a link or by a
// folder link, present or still to be made: refused before anything is written or moved,
// and the file written aside is left to its caller.
TEST_F(SqliteOwnFile, ExportsNeverReplaceTheProgramsFiles) {
  auto service_db = storage::LocalDb::connect_ephemeral();
  ASSERT_TRUE(service_db);
  DatabaseService service(std::move(*service_db));
  const std::string folder_link = (elsewhere / "folder").string();
  std::filesystem::create_directory_symlink(data.path(), folder_link);
  for (const std::string& destination :
       {own, link, own + "-wal", shm_link, own + "-journal", folder_link + "/ostrel.sqlite-journal"}) {
    SCOPED_TRACE(destination);
    core::models::DatabaseExportTableInput input;
    input.workspace_id = "ws";
    input.connection_id = "c";
    input.table_name = "t";
    input.destination_path = destination;
    for (auto check : {DatabaseService::ExportPathCheck::Chosen, DatabaseService::ExportPathCheck::Checked}) {
      auto exported = service.export_table(input, check);
      ASSERT_FALSE(exported);
      EXPECT_EQ(exported.error().text(), core::own_files::kNotReplaceable);
    }
    auto target = core::working_file::Target::open(destination);
    ASSERT_TRUE(target);
    auto temp =
        target->create(std::filesystem::path(exporting::sibling_temp_path(destination)).filename().string(), 0600);
    ASSERT_TRUE(temp);
    auto replaced = exporting::replace_export(*target, *temp);
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().text(), core::own_files::kNotReplaceable);
    EXPECT_TRUE(std::filesystem::exists(temp->path()));
    expect_locks_kept();
  }
  EXPECT_FALSE(std::filesystem::exists(own + "-journal"));
}

}  // namespace
}  // namespace ostrel::db
