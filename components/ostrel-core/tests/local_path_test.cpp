#include "ostrel/core/local_path.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sqlite_elsewhere.hpp"

namespace ostrel::core::local_path {
namespace {

using Result = std::optional<PathStatus>;
constexpr Result kUsable = std::nullopt;

std::string describe(Result r) { return r ? std::string(wire_name(*r)) : std::string("usable"); }

// A path, whether it is a destination, and the status the check must give it.
struct PathCase {
  std::string path;
  bool destination;
  Result expected;
};

// Checks each case with `run`, naming the failing case.
void expect_cases(const std::vector<PathCase>& cases, const std::function<Result(const PathCase&)>& run) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.destination ? " (destination)" : " (source)"));
    EXPECT_EQ(describe(run(c)), describe(c.expected));
  }
}

constexpr uid_t kNobody = 65534;

// Runs `fn` in a forked child (so chdir and identity changes stay there) and returns its
// result. With `unprivileged`, a root process first becomes uid/gid 65534, since root
// passes every permission check.
Result run_in_child(const std::function<Result()>& fn, bool unprivileged = false) {
  pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return kUsable;
  }
  if (pid == 0) {
    if (unprivileged && ::geteuid() == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(100);
    }
    Result r = fn();
    ::_exit(r ? 1 + static_cast<int>(*r) : 0);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) > 4) {
    ADD_FAILURE() << "child failed, status " << status;
    return kUsable;
  }
  int code = WEXITSTATUS(status);
  if (code == 0) return kUsable;
  return static_cast<PathStatus>(code - 1);
}

class LocalPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ostrel-local-path-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // Traversable by the unprivileged user of the permission tests.
    ::chmod(root_.c_str(), 0755);
  }
  void TearDown() override {
    // Restore modes so that removal succeeds.
    for (auto& entry : std::filesystem::recursive_directory_iterator(
             root_, std::filesystem::directory_options::skip_permission_denied)) {
      if (!entry.is_symlink()) ::chmod(entry.path().c_str(), 0755);
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::string path(std::string_view rel) const { return (root_ / rel).string(); }
  std::string make_dir(std::string_view rel, mode_t mode) {
    std::string p = path(rel);
    std::filesystem::create_directories(p);
    ::chmod(p.c_str(), mode);
    return p;
  }
  std::string make_file(std::string_view rel, mode_t mode) {
    std::string p = path(rel);
    std::ofstream(p) << "data";
    ::chmod(p.c_str(), mode);
    return p;
  }

  std::filesystem::path root_;
};

TEST(LocalPath, WireNames) {
  EXPECT_EQ(wire_name(PathStatus::Template), "pathTemplate");
  EXPECT_EQ(wire_name(PathStatus::Invalid), "pathInvalid");
  EXPECT_EQ(wire_name(PathStatus::Unreadable), "pathUnreadable");
  EXPECT_EQ(wire_name(PathStatus::Missing), "pathMissing");
}

TEST_F(LocalPathTest, ChecksOnARealTree) {
  const std::string dir = make_dir("dir", 0755);
  const std::string locked_dir = make_dir("readonly-dir", 0555);
  const std::string file = make_file("dir/file.txt", 0644);
  const std::string read_only = make_file("dir/read-only.txt", 0444);
  const std::string group_writable = make_file("dir/group.txt", 0464);
  std::filesystem::create_symlink(file, path("dir/link"));
  std::filesystem::create_symlink(path("dir/nowhere"), path("dir/dangling"));

  const std::vector<PathCase> cases = {
      {"/tmp/{{name}}.txt", false, PathStatus::Template},
      {dir + "/{{x}}/", true, PathStatus::Template},  // before the trailing-separator test
      {"relative.txt", false, PathStatus::Invalid},
      {"", false, PathStatus::Invalid},
      {"", true, PathStatus::Invalid},
      {dir, false, PathStatus::Invalid},  // a directory, either way
      {dir, true, PathStatus::Invalid},
      {dir + "/", true, PathStatus::Invalid},
      {dir + "\\", true, PathStatus::Invalid},
      {path("dir/new.txt") + "/", true, PathStatus::Invalid},
      {"/", false, PathStatus::Invalid},
      {file, false, kUsable},
      {file, true, kUsable},
      {path("dir/link"), false, kUsable},  // links are followed
      {path("dir/dangling"), false, PathStatus::Missing},
      {read_only, true, PathStatus::Unreadable},  // mode bits decide, whoever runs this
      {group_writable, true, kUsable},
      {path("dir/missing.txt"), false, PathStatus::Missing},
      {path("dir/missing/deeper.txt"), false, PathStatus::Missing},
      {file + "/below", false, PathStatus::Unreadable},  // "not a directory" is not "not found"
      {file + "/below", true, PathStatus::Unreadable},
      {path("dir/new.txt"), true, kUsable},
      {path("dir/a/b/c/new.txt"), true, kUsable},  // nearest existing ancestor decides
      {path("readonly-dir/new.txt"), true, PathStatus::Unreadable},
      {path("readonly-dir/a/b/new.txt"), true, PathStatus::Unreadable},
      {"/ostrel-no-such-dir/a/b/new.txt", true, kUsable},  // judged by "/"
      {std::string("/tmp/a\0b", 8), false, PathStatus::Unreadable},
  };
  expect_cases(cases, [](const PathCase& c) { return check(c.path, c.destination); });
  (void)locked_dir;
}

TEST_F(LocalPathTest, RuntimeCheckResolvesRelativePaths) {
  make_dir("work/sub", 0755);
  make_file("work/sub/in.txt", 0644);
  const std::string work = path("work");
  const std::vector<PathCase> cases = {
      {"{{dir}}/x", false, PathStatus::Template},
      {"C:\\data\\x.txt", false, PathStatus::Invalid},
      {"c:", true, PathStatus::Invalid},
      {"\\\\server\\share", false, PathStatus::Invalid},
      {"sub/in.txt", false, kUsable},
      {"./sub/in.txt", false, kUsable},
      {"sub/../sub/in.txt", false, kUsable},
      {"sub/out.txt", true, kUsable},
      {"sub/none.txt", false, PathStatus::Missing},
      {"sub", false, PathStatus::Invalid},
      {"sub/", true, PathStatus::Invalid},
      {"", false, PathStatus::Invalid},  // the directory itself
      {"", true, PathStatus::Invalid},
      {"bad\xFF.txt", false, PathStatus::Invalid},  // not UTF-8 once joined
      {work + "/sub/in.txt", false, kUsable},  // absolute paths go straight to check
  };
  expect_cases(cases, [&](const PathCase& c) {
    return run_in_child([&] {
      if (::chdir(work.c_str()) != 0) ::_exit(101);
      return check_runtime(c.path, c.destination);
    });
  });
}

TEST_F(LocalPathTest, PermissionDeniedForAnUnprivilegedUser) {
  const std::string unreadable = make_file("unreadable.txt", 0000);
  make_dir("private", 0755);
  const std::string hidden = make_file("private/file.txt", 0644);
  ::chmod(path("private").c_str(), 0000);  // not even traversable, except by root
  make_dir("shared", 0755);
  // Owned by root (or the test user), so the unprivileged user may not write here; only
  // the mode bits count.
  const std::string shared_target = path("shared/new.txt");

  const std::vector<PathCase> cases = {
      {unreadable, false, PathStatus::Unreadable},
      {unreadable, true, PathStatus::Unreadable},  // no write bit either
      {hidden, false, PathStatus::Unreadable},  // cannot even read its metadata
      {hidden, true, PathStatus::Unreadable},
      {path("private/new.txt"), true, PathStatus::Unreadable},
      {path("private/missing.txt"), false, PathStatus::Unreadable},
      {shared_target, true, kUsable},
      {path("shared/missing.txt"), false, PathStatus::Missing},
  };
  expect_cases(cases, [](const PathCase& c) {
    return run_in_child([&] { return check(c.path, c.destination); }, /*unprivileged=*/true);
  });

  if (::geteuid() == 0) {
    // Root reads what the unprivileged user cannot.
    EXPECT_EQ(describe(check(unreadable, false)), describe(kUsable));
    EXPECT_EQ(describe(check(hidden, false)), describe(kUsable));
  }
}

// Checking a file this process holds SQLite's locks on (the program's own database named as
// a source or a destination, directly or through a link) leaves the locks: another process
// that opens and closes the file after the checks does not take itself for the last user,
// and the next write is in the file as a fresh process reads it, in the WAL it had.
TEST_F(LocalPathTest, ChecksLeaveTheProcessLocksOnTheFile) {
  make_dir("data", 0755);
  const std::string file = path("data/ostrel.sqlite");
  const std::string link = path("link.sqlite");
  std::filesystem::create_symlink(file, link);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
  const std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close_v2);
  ASSERT_EQ(sqlite3_exec(db.get(), "PRAGMA journal_mode = WAL; CREATE TABLE t (i INTEGER); INSERT INTO t VALUES (0)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  const auto wal = ostrel::testing::inode_of(file + "-wal");
  ASSERT_TRUE(wal);
  int rows = 1;
  for (const auto& [checked, destination] :
       {std::pair{file, false}, std::pair{link, false}, std::pair{file, true}, std::pair{link, true}}) {
    SCOPED_TRACE(checked + (destination ? " (destination)" : " (source)"));
    EXPECT_EQ(describe(check(checked, destination)), describe(kUsable));
    ASSERT_EQ(ostrel::testing::sqlite3_elsewhere(file, "SELECT count(*) FROM t"), std::to_string(rows));
    ASSERT_EQ(sqlite3_exec(db.get(), ("INSERT INTO t VALUES (" + std::to_string(rows) + ")").c_str(), nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    ++rows;
    EXPECT_EQ(ostrel::testing::inode_of(file + "-wal"), wal);
    ASSERT_EQ(ostrel::testing::sqlite3_elsewhere(file, "SELECT count(*) FROM t"), std::to_string(rows));
  }
}

}  // namespace
}  // namespace ostrel::core::local_path
