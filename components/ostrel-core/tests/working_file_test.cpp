#include "ostrel/core/working_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "held_database.hpp"
#include "ostrel/core/own_files.hpp"
#include "scoped_env.hpp"

namespace ostrel::core::working_file {
namespace {

namespace fs = std::filesystem;
using ostrel::testing::ScopedEnv;

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class WorkingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir_template = (fs::temp_directory_path() / "ostrel-working-file-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir_template.data()), nullptr);
    dir_ = dir_template;
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "out");
  }
  void TearDown() override {
    close_journal();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path dir_;
};

// The whole-file writer replaces a regular file, a link to one (the link, not its file) and
// nothing at all; it refuses the program's database files (by name, link, hard link or a
// folder link, present or not) with the downloads' sentence, and what is not a regular file:
// a FIFO, a device node, a socket's place, a folder and a link to one. A refused target is as
// it was, no working file is left beside any target, and the program keeps its locks.
TEST_F(WorkingFileTest, TheWriterReplacesOnlyRegularFilesThatAreNotTheProgramsOwn) {
  const fs::path data = dir_ / "data";
  const fs::path out = dir_ / "out";
  const ScopedEnv data_dir("OSTREL_DATA_DIR", data.string());
  const fs::path db_file = data / std::string(own_files::kDatabaseFileName);
  ostrel::testing::HeldDatabase db(db_file);
  ASSERT_FALSE(HasFailure());
  std::ofstream(out / "regular") << "old";
  std::ofstream(out / "decoy") << "decoy";
  fs::create_symlink(out / "decoy", out / "link-to-regular");
  fs::create_symlink(db_file, out / "link-to-db");
  fs::create_symlink(db_file.string() + "-wal", out / "link-to-wal");
  fs::create_hard_link(db_file, out / "hard-db");
  fs::create_symlink(data, out / "data-link");
  ASSERT_EQ(::mkfifo((out / "fifo").c_str(), 0600), 0);
  fs::create_directory(out / "folder");
  fs::create_symlink(out / "folder", out / "link-to-folder");
  fs::create_symlink(out / "fifo", out / "link-to-fifo");
  // A device node of its own (as root), else a link to one.
  const bool made_device = ::mknod((out / "device").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0;
  if (!made_device) fs::create_symlink("/dev/null", out / "device");

  const std::string own(own_files::kNotReplaceable);
  auto not_a_file = [](std::string_view kind) {
    return "target is a " + std::string(kind) + ", not a regular file: only a regular file or a link is replaced";
  };
  struct Case {
    fs::path target;
    std::optional<std::string> refused;  // the sentence, or written
  };
  const std::vector<Case> cases = {
      {out / "regular", std::nullopt},
      {out / "link-to-regular", std::nullopt},
      {out / "new", std::nullopt},
      {db_file, own},
      {db_file.string() + "-wal", own},
      {db_file.string() + "-shm", own},
      {db_file.string() + "-journal", own},  // not there: made by the write
      {out / "link-to-db", own},
      {out / "link-to-wal", own},
      {out / "hard-db", own},
      {out / "data-link" / "ostrel.sqlite-shm", own},
      {out / "fifo", not_a_file("FIFO")},
      {out / "link-to-fifo", not_a_file("FIFO")},
      {out / "device", not_a_file("character device")},
      {out / "folder", not_a_file("directory")},
      {out / "link-to-folder", not_a_file("directory")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.string());
    struct stat before {};
    const bool existed = ::lstat(c.target.c_str(), &before) == 0;
    auto written = replace_whole(c.target, "new content");
    if (!c.refused) {
      ASSERT_TRUE(written) << written.error().text;
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(c.target)));
      EXPECT_EQ(contents(c.target), "new content");
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().text, *c.refused);
      struct stat after {};
      EXPECT_EQ(::lstat(c.target.c_str(), &after) == 0, existed);
      if (existed) {
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
      }
    }
    db.expect_locks_held();
  }
  EXPECT_EQ(contents(out / "decoy"), "decoy");
  for (const fs::path& folder : {data, out}) {
    for (const std::string& name : names_in(folder)) EXPECT_FALSE(name.ends_with(".tmp")) << name;
  }
}

// What a process that ended without its clean-up left is cleaned up by the next start, and
// only that: its working files that are still the files it made are removed, a file someone
// else put under such a name stays, a target it had moved aside is put back (or, when a new
// file took the target's name, removed), and a process that is still running keeps its own.
TEST_F(WorkingFileTest, TheNextStartCleansUpOnlyWhatAnEndedProcessMade) {
  const fs::path data = dir_ / "data";
  const fs::path out = dir_ / "out";
  std::ofstream(out / "kept-target") << "the user's file";
  std::ofstream(out / "replaced-target") << "the user's old file";
  int ready[2];
  int finish[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(finish), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Ends as a killed program does: no destructor, no clean-up.
    bool ok = open_journal(data);
    for (const char* name : {"a.bin.part", "b.csv.tmp", "c.txt.part"}) {
      auto file = WorkingFile::create(out / name, 0600);
      ok = ok && file && ::write(file->fd(), "partial", 7) == 7;
      if (file) new WorkingFile(std::move(*file));  // never destroyed
    }
    for (const char* target : {"kept-target", "replaced-target"}) {
      auto aside = WorkingFile::move_aside(out / target, out / (std::string(target) + ".ostrel-backup-1"));
      ok = ok && aside;
      if (aside) new WorkingFile(std::move(*aside));
    }
    const char answer = ok ? 'y' : 'n';
    (void)::write(ready[1], &answer, 1);
    char go = 0;
    (void)::read(finish[0], &go, 1);
    ::_exit(0);
  }
  char answer = 0;
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ASSERT_EQ(answer, 'y');
  const std::vector<std::string> while_running = names_in(out);
  // The other process is running: its files are its own.
  ASSERT_TRUE(open_journal(data));
  EXPECT_EQ(names_in(out), while_running);
  close_journal();

  ASSERT_EQ(::write(finish[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // After it ended: someone's own file under one of its names, a new file at a target.
  fs::remove(out / "c.txt.part");
  std::ofstream(out / "c.txt.part") << "someone else's";
  std::ofstream(out / "replaced-target") << "the new file";
  ASSERT_TRUE(open_journal(data));
  EXPECT_EQ(names_in(out), (std::vector<std::string>{"c.txt.part", "kept-target", "replaced-target"}));
  EXPECT_EQ(contents(out / "c.txt.part"), "someone else's");
  EXPECT_EQ(contents(out / "kept-target"), "the user's file");
  EXPECT_EQ(contents(out / "replaced-target"), "the new file");
  // Only this process's lock is left in the journal.
  EXPECT_EQ(names_in(data / "working-files").size(), 1u);

  // This process's own working files: listed while they live, gone with them.
  {
    auto file = WorkingFile::create(out / "d.part", 0600);
    ASSERT_TRUE(file);
    EXPECT_EQ(names_in(data / "working-files").size(), 2u);
    auto placed = WorkingFile::create(out / "e.part", 0600);
    ASSERT_TRUE(placed);
    EXPECT_EQ(placed->rename_to(out / "e"), 0);
  }
  EXPECT_FALSE(fs::exists(out / "d.part"));
  EXPECT_TRUE(fs::exists(out / "e"));
  EXPECT_EQ(names_in(data / "working-files").size(), 1u);
}

}  // namespace
}  // namespace ostrel::core::working_file
