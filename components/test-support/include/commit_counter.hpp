// Counts the commits of every SQLite connection opened while a CommitCounter lives.
#pragma once

#include <sqlite3.h>

#include <atomic>

namespace ostrel::storage::testing {

class CommitCounter {
 public:
  CommitCounter() { sqlite3_auto_extension(reinterpret_cast<void (*)()>(&install)); }
  ~CommitCounter() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&install)); }
  CommitCounter(const CommitCounter&) = delete;
  CommitCounter& operator=(const CommitCounter&) = delete;
  // The commits since the last call.
  static int take() { return commits.exchange(0); }

 private:
  static int counted(void*) {
    ++commits;
    return 0;
  }
  static int install(sqlite3* db, char**, const void*) {
    sqlite3_commit_hook(db, &counted, nullptr);
    return SQLITE_OK;
  }
  static inline std::atomic<int> commits{0};
};

}  // namespace ostrel::storage::testing
