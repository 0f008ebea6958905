// The program's database as a test holds it: in WAL mode, open in this process, with a table
// of rows, and the check that the process still holds its locks on it.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "sqlite_elsewhere.hpp"

namespace ostrel::testing {

class HeldDatabase {
 public:
  explicit HeldDatabase(std::filesystem::path file) : file_(std::move(file)) {
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open(file_.c_str(), &raw), SQLITE_OK);
    db_.reset(raw);
    EXPECT_EQ(sqlite3_exec(raw, "PRAGMA journal_mode = WAL; CREATE TABLE t (i INTEGER); INSERT INTO t VALUES (0)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    wal_ = inode_of(file_.string() + "-wal");
    EXPECT_TRUE(wal_);
  }
  // This process still holds its locks: another process that opens and closes the file
  // sees every row, the WAL stays, and a row written now is in the file for it.
  void expect_locks_held() {
    ASSERT_EQ(sqlite3_elsewhere(file_.string(), "SELECT count(*) FROM t"), std::to_string(rows_));
    EXPECT_EQ(inode_of(file_.string() + "-wal"), wal_);
    ASSERT_EQ(sqlite3_exec(db_.get(), ("INSERT INTO t VALUES (" + std::to_string(rows_) + ")").c_str(), nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    ++rows_;
    ASSERT_EQ(sqlite3_elsewhere(file_.string(), "SELECT count(*) FROM t"), std::to_string(rows_));
  }

 private:
  std::filesystem::path file_;
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db_{nullptr, sqlite3_close_v2};
  std::optional<ino_t> wal_;
  int rows_ = 1;
};

}  // namespace ostrel::testing
