#include "ostrel/core/own_files.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "held_database.hpp"
#include "ostrel/core/regular_file.hpp"
#include "scoped_env.hpp"
#include "sqlite_elsewhere.hpp"

namespace ostrel::core::own_files {
namespace {

namespace fs = std::filesystem;
using ostrel::testing::ScopedEnv;

// The readers of a path: each opens the file and closes it again.
struct Reader {
  const char* name;
  std::function<std::optional<regular_file::Failure>(const fs::path&)> read;
};
const std::vector<Reader>& readers() {
  static const std::vector<Reader> all = {
      {"open_for_reading",
       [](const fs::path& path) -> std::optional<regular_file::Failure> {
         auto fd = regular_file::open_for_reading(path);
         if (!fd) return fd.error();
         ::close(*fd);
         return std::nullopt;
       }},
      {"read_up_to",
       [](const fs::path& path) -> std::optional<regular_file::Failure> {
         auto text = regular_file::read_up_to(path, 1024);
         if (!text) return text.error();
         return std::nullopt;
       }},
  };
  return all;
}

class OwnFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir_template = (fs::temp_directory_path() / "ostrel-own-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir_template.data()), nullptr);
    dir_ = dir_template;
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "home" / ".ostrel-dev");
    fs::create_directories(dir_ / "elsewhere");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path dir_;
};

// The database files of the data folder OSTREL_DATA_DIR names and of each profile's folder
// in HOME, present or still to be made there, and links to them, are the program's; a file
// of the same name elsewhere, a link's own name and an unset or relative OSTREL_DATA_DIR
// are not.
TEST_F(OwnFilesTest, TheDataFoldersDatabaseFilesAreRecognisedByWhatTheyAre) {
  const ScopedEnv home("HOME", (dir_ / "home").string());
  const fs::path data = dir_ / "data";
  const fs::path dev = dir_ / "home" / ".ostrel-dev";
  for (const fs::path& folder : {data, dev, dir_ / "elsewhere"}) {
    std::ofstream(folder / "ostrel.sqlite") << "x";
    std::ofstream(folder / "ostrel.sqlite-wal") << "x";
    std::ofstream(folder / "notes.txt") << "x";
  }
  fs::create_symlink(data / "ostrel.sqlite", dir_ / "elsewhere" / "link");
  fs::create_symlink(dev / "ostrel.sqlite-wal", dir_ / "elsewhere" / "dev-link");
  fs::create_symlink(data, dir_ / "elsewhere" / "folder-link");
  fs::create_hard_link(data / "ostrel.sqlite", dir_ / "elsewhere" / "hard");
  struct Case {
    fs::path path;
    std::optional<std::string> data_dir;  // OSTREL_DATA_DIR
    bool own;
  };
  const std::string named = "  " + data.string() + "\n";  // trimmed as the data folder is
  const std::vector<Case> cases = {
      {data / "ostrel.sqlite", named, true},
      {data / "ostrel.sqlite-wal", named, true},
      {data / "ostrel.sqlite-shm", named, true},  // made by the program's next connection
      {data / "ostrel.sqlite-journal", named, true},
      {dir_ / "elsewhere" / "folder-link" / "ostrel.sqlite-journal", named, true},
      {dir_ / "elsewhere" / "link", named, true},
      {dir_ / "elsewhere" / "hard", named, true},
      {dir_ / "elsewhere" / "dev-link", named, true},
      {dev / "ostrel.sqlite", std::nullopt, true},
      {data / "notes.txt", named, false},
      {data / "ostrel.sqlite.credentials.lock", named, false},
      {dir_ / "elsewhere" / "ostrel.sqlite", named, false},
      {dir_ / "elsewhere" / "ostrel.sqlite-wal", named, false},
      {dir_ / "elsewhere" / "missing" / "ostrel.sqlite", named, false},
      {data / "ostrel.sqlite", std::nullopt, false},
      {data / "ostrel.sqlite", "data", false},
      {"", named, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string() + " with OSTREL_DATA_DIR " + c.data_dir.value_or("unset"));
    const ScopedEnv data_dir("OSTREL_DATA_DIR", c.data_dir);
    EXPECT_EQ(is_own_file(c.path), c.own);
  }
}

// Reading the program's database files, named directly or through a link, is refused before
// anything opens them, so the locks of the program's connection stay: another process that
// opens and closes the file after each refusal does not take itself for the last user, and
// the program's next write is in the file as a fresh process reads it, in the WAL it had.
// A file beside them is read as before.
TEST_F(OwnFilesTest, ReadsOfTheProgramsDatabaseAreRefusedAndLeaveItsLocks) {
  const fs::path data = dir_ / "data";
  const ScopedEnv data_dir("OSTREL_DATA_DIR", data.string());
  const fs::path file = data / "ostrel.sqlite";
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
  const std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close_v2);
  ASSERT_EQ(sqlite3_exec(db.get(), "PRAGMA journal_mode = WAL; CREATE TABLE t (i INTEGER); INSERT INTO t VALUES (0)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  const auto wal = ostrel::testing::inode_of(file.string() + "-wal");
  const auto shm = ostrel::testing::inode_of(file.string() + "-shm");
  ASSERT_TRUE(wal && shm);
  fs::create_symlink(file, dir_ / "elsewhere" / "key");
  fs::create_symlink(file.string() + "-shm", dir_ / "elsewhere" / "body.bin");

  int rows = 1;
  for (const fs::path& path :
       {file, fs::path(file.string() + "-wal"), dir_ / "elsewhere" / "key", dir_ / "elsewhere" / "body.bin"}) {
    for (const Reader& reader : readers()) {
      SCOPED_TRACE(path.string() + " through " + reader.name);
      const auto failure = reader.read(path);
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->error, EPERM);
      EXPECT_EQ(failure->text, kNotReadable);
      ASSERT_EQ(ostrel::testing::sqlite3_elsewhere(file.string(), "SELECT count(*) FROM t"), std::to_string(rows));
      ASSERT_EQ(sqlite3_exec(db.get(), ("INSERT INTO t VALUES (" + std::to_string(rows) + ")").c_str(), nullptr,
                             nullptr, nullptr),
                SQLITE_OK);
      ++rows;
      EXPECT_EQ(ostrel::testing::inode_of(file.string() + "-wal"), wal);
      EXPECT_EQ(ostrel::testing::inode_of(file.string() + "-shm"), shm);
      ASSERT_EQ(ostrel::testing::sqlite3_elsewhere(file.string(), "SELECT count(*) FROM t"), std::to_string(rows));
    }
  }
  std::ofstream(data / "notes.txt") << "kept";
  auto notes = regular_file::read_up_to(data / "notes.txt", 1024);
  ASSERT_TRUE(notes) << notes.error().text;
  EXPECT_EQ(*notes, "kept");
}

// A link that another thread flips between a decoy and the database while each reader reads
// it: a read finds the decoy or is refused, never the database, and the locks stay.
TEST_F(OwnFilesTest, ALinkSwappedWhileReadersRunNeverLeadsToTheDatabase) {
  const fs::path data = dir_ / "data";
  const ScopedEnv data_dir("OSTREL_DATA_DIR", data.string());
  const fs::path file = data / "ostrel.sqlite";
  ostrel::testing::HeldDatabase db(file);
  ASSERT_FALSE(HasFailure());
  const fs::path decoy = dir_ / "elsewhere" / "decoy";
  std::ofstream(decoy) << "decoy";
  const fs::path link = dir_ / "elsewhere" / "key";
  const fs::path turning = dir_ / "elsewhere" / "key.turning";
  fs::create_symlink(decoy, link);
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    for (bool to_database = true; !stop.load(); to_database = !to_database) {
      std::error_code ec;
      fs::remove(turning, ec);
      fs::create_symlink(to_database ? file : decoy, turning, ec);
      fs::rename(turning, link, ec);
    }
  });
  int decoys = 0;
  int refusals = 0;
  for (const Reader& reader : readers()) {
    SCOPED_TRACE(reader.name);
    for (int batch = 0; batch < 10 && !HasFatalFailure(); ++batch) {
      for (int i = 0; i < 300; ++i) {
        const auto failure = reader.read(link);
        if (!failure) {
          ++decoys;
          continue;
        }
        ++refusals;
        EXPECT_EQ(failure->text, kNotReadable);
      }
      db.expect_locks_held();
    }
  }
  stop.store(true);
  flipper.join();
  // Both sides of the link were met.
  EXPECT_GT(decoys, 0);
  EXPECT_GT(refusals, 0);
}

}  // namespace
}  // namespace ostrel::core::own_files
