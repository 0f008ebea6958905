// The lossy writer queue, the daily file and the pruning of old files.
#include "writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "log_test_support.hpp"
#include "ostrel/diag/diag.hpp"

namespace fs = std::filesystem;
namespace detail = ostrel::diag::detail;
using ostrel::diag::testing::read_file;
using ostrel::diag::testing::TempDir;
using namespace std::chrono;

namespace {

// Truncates an existing file and sets its modification time to now, so it has to come before
// set_mtime.
void touch(const fs::path& p) { std::ofstream(p) << "x\n"; }

// Sets the modification time to `t` with nanosecond precision.
void set_mtime(const fs::path& p, sys_time<nanoseconds> t) {
  auto ns = t.time_since_epoch().count();
  struct timespec times[2];
  // UTIME_OMIT leaves the access time alone; only the second entry, the modification time, is set.
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = ns / 1'000'000'000;
  times[1].tv_nsec = ns % 1'000'000'000;
  // Division rounds toward zero, so a time before 1970 leaves a negative remainder, which
  // utimensat does not accept. For -1 ns the parts 0 s and -1 ns become -1 s and 999999999 ns.
  if (times[1].tv_nsec < 0) {
    times[1].tv_nsec += 1'000'000'000;
    times[1].tv_sec -= 1;
  }
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

}  // namespace

// Stops the writer thread inside its sink, so that the queue fills up in a known way instead of
// depending on thread timing.
TEST(LogWriter, DropsNewLinesWhenTheQueueIsFull) {
  std::promise<void> entered;
  std::promise<void> release;
  // Declared before the writer, like everything else the sink refers to, so that it is destroyed
  // after it.
  std::shared_future<void> released = release.get_future().share();
  std::mutex mutex;
  std::string written;
  bool first = true;
  detail::LogWriter writer(4, [&](std::string_view batch) {
    bool wait = false;
    {
      std::lock_guard lock(mutex);
      written += batch;
      // Only the first batch waits. Setting the promise `entered` a second time would throw, so
      // the flag also guards set_value.
      wait = first;
      first = false;
    }
    // Waits with the mutex released; the lock covers only the text and the flag.
    if (wait) {
      entered.set_value();
      released.wait();
    }
  });
  ASSERT_TRUE(writer.push("0\n"));
  entered.get_future().wait();  // the writer thread holds line 0 and is stuck in the sink
  for (int i = 1; i <= 4; ++i) EXPECT_TRUE(writer.push(std::to_string(i) + "\n"));
  // A full queue refuses the new line at once, neither blocking nor pushing out an older one. Both
  // refusals are counted.
  EXPECT_FALSE(writer.push("5\n"));
  EXPECT_FALSE(writer.push("6\n"));
  EXPECT_EQ(writer.dropped(), 2u);
  // Must come before close, which writes out the rest and could not finish while the sink is
  // stuck.
  release.set_value();
  writer.close();
  EXPECT_EQ(written, "0\n1\n2\n3\n4\n");
  // After close a push is refused even though the queue is empty.
  EXPECT_FALSE(writer.push("7\n"));
}

TEST(LogWriter, CloseWritesOutEveryQueuedLineInOrder) {
  std::string written;
  // The capacity is five times the number of lines, so none can be refused. The sink needs no lock
  // here, as `written` is read only after close.
  detail::LogWriter writer(100'000, [&](std::string_view batch) { written += batch; });
  std::string expected;
  for (int i = 0; i < 20'000; ++i) {
    std::string line = "line " + std::to_string(i) + "\n";
    expected += line;
    ASSERT_TRUE(writer.push(line));
  }
  writer.close();
  // A second close has to be harmless.
  writer.close();
  EXPECT_EQ(written, expected);
  EXPECT_EQ(writer.dropped(), 0u);
}

TEST(DailyLogFile, SwitchesFilesWhenTheUtcDateChangesAndAppends) {
  TempDir dir;
  // The last second of 4 March 2025 in UTC: one second later is 00:00:00 on 5 March.
  const sys_time<seconds> before = sys_days(year(2025) / 3 / 4) + hours(23) + minutes(59) + seconds(59);
  {
    std::ofstream(dir.path() / "ostrel.2025-03-04.log") << "earlier\n";
    detail::DailyLogFile file(dir.path());
    // open returns an error or nothing, so an empty result means success.
    ASSERT_FALSE(file.open(before).has_value());
    file.append("a\n", before);
    // The time passed with the line picks the file, not the clock: this line starts the file of 5
    // March, and the next one goes on in it.
    file.append("b\n", before + seconds(1));
    file.append("c\n", before + seconds(2));
  }
  // "earlier" is still there, so opening an existing file appends to it.
  EXPECT_EQ(read_file(dir.path() / "ostrel.2025-03-04.log"), "earlier\na\n");
  EXPECT_EQ(read_file(dir.path() / "ostrel.2025-03-05.log"), "b\nc\n");
  // The user's alone: the new file made so, the one left readable to others narrowed.
  for (const char* name : {"ostrel.2025-03-04.log", "ostrel.2025-03-05.log"}) {
    EXPECT_EQ(fs::status(dir.path() / name).permissions(), fs::perms::owner_read | fs::perms::owner_write) << name;
  }

  // The daily file does not create its folder; a missing one is reported by open.
  detail::DailyLogFile missing(dir.path() / "no" / "such");
  EXPECT_TRUE(missing.open(before).has_value());
}

TEST(PruneOldLogs, DeletesOnlyExpiredLogFiles) {
  TempDir dir;
  const fs::path& d = dir.path();
  // The odd fraction of a second makes the cutoff 8 June 12:00:00.123456789, so a comparison in
  // whole seconds would show up in the entries one nanosecond to either side.
  const sys_time<nanoseconds> now = sys_days(year(2025) / 6 / 15) + hours(12) + nanoseconds(123'456'789);
  const sys_time<nanoseconds> cutoff = now - days(7);
  const sys_time<nanoseconds> ancient = sys_days(year(2001) / 1 / 1);

  struct Entry {
    std::string name;
    sys_time<nanoseconds> mtime;
    bool deleted;
  };
  // The name must start with "ostrel." and end with ".log", in lower case; the two may share the
  // dot, as in "ostrel.log", and the middle need not be a date. The age comes from the
  // modification time alone. A file exactly at the cutoff stays; one nanosecond older goes.
  const std::vector<Entry> entries = {
      {"ostrel.2025-06-01.log", ancient, true},
      {"ostrel.log", ancient, true},
      {"ostrel.cutoff.log", cutoff, false},
      {"ostrel.older.log", cutoff - nanoseconds(1), true},
      {"ostrel.newer.log", cutoff + nanoseconds(1), false},
      {"ostrel.2024-01-01.log.gz", ancient, false},
      {"other.2024-01-01.log", ancient, false},
      {"ostrel.2024-01-01.LOG", ancient, false},
      {"xostrel.2024-01-01.log", ancient, false},
  };
  for (const auto& e : entries) {
    touch(d / e.name);
    set_mtime(d / e.name, e.mtime);
  }
  // Has a matching name and is old, but is a folder, which pruning must leave alone.
  fs::create_directory(d / "ostrel.old.log");
  set_mtime(d / "ostrel.old.log", ancient);

  // Retention 0 keeps everything, however old.
  ASSERT_TRUE(detail::prune_old_logs_at(d, 0, now));
  for (const auto& e : entries) EXPECT_TRUE(fs::exists(d / e.name)) << e.name;

  // A retention too large to subtract keeps everything after the epoch.
  ASSERT_TRUE(detail::prune_old_logs_at(d, UINT64_MAX, now));
  for (const auto& e : entries) EXPECT_TRUE(fs::exists(d / e.name)) << e.name;

  ASSERT_TRUE(detail::prune_old_logs_at(d, 7, now));
  for (const auto& e : entries) EXPECT_EQ(fs::exists(d / e.name), !e.deleted) << e.name;
  EXPECT_TRUE(fs::is_directory(d / "ostrel.old.log"));

  // A missing folder is not an error.
  EXPECT_TRUE(ostrel::diag::prune_old_logs(d / "missing", 7));
}

TEST(PruneOldLogs, UsesTheCurrentTime) {
  TempDir dir;
  const auto now = time_point_cast<nanoseconds>(system_clock::now());
  touch(dir.path() / "ostrel.a.log");
  touch(dir.path() / "ostrel.b.log");
  // 8 and 6 days lie a full day to either side of the limit of 7, so the time the test takes
  // cannot change the result.
  set_mtime(dir.path() / "ostrel.a.log", now - days(8));
  set_mtime(dir.path() / "ostrel.b.log", now - days(6));
  ASSERT_TRUE(ostrel::diag::prune_old_logs(dir.path(), 7));
  EXPECT_FALSE(fs::exists(dir.path() / "ostrel.a.log"));
  EXPECT_TRUE(fs::exists(dir.path() / "ostrel.b.log"));
}
