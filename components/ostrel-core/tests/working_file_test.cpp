#include "ostrel/core/working_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "folder_exchange.hpp"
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

// A journal entry as a process writes it: the kind, the path, the target and the identity of
// what stands at `identity_of` now.
std::string entry_text(std::string_view kind, const fs::path& path, const fs::path& target,
                       const fs::path& identity_of) {
  struct statx st {};
  EXPECT_EQ(::statx(AT_FDCWD, identity_of.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &st), 0);
  std::string out;
  for (const std::string& field :
       {std::string(kind), path.string(), target.string(),
        std::to_string(::makedev(st.stx_dev_major, st.stx_dev_minor)), std::to_string(st.stx_ino),
        std::to_string(st.stx_mask & STATX_BTIME ? st.stx_btime.tv_sec : 0),
        std::to_string(st.stx_mask & STATX_BTIME ? st.stx_btime.tv_nsec : 0)}) {
    out += field;
    out += '\0';
  }
  return out;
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
    for (const char* name : {"a.bin.part", ".b.csv.0123456789abcdef.tmp", "c.txt.part"}) {
      auto file = WorkingFile::create(out / name, 0600);
      ok = ok && file && ::write(file->fd(), "partial", 7) == 7;
      if (file) new WorkingFile(std::move(*file));  // never destroyed
    }
    for (const char* target : {"kept-target", "replaced-target"}) {
      auto opened = Target::open(out / target);
      ok = ok && opened;
      if (!opened) continue;
      auto aside = opened->move_aside(std::string(target) + ".ostrel-backup-1");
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
    EXPECT_EQ(placed->rename_to("e"), 0);
  }
  EXPECT_FALSE(fs::exists(out / "d.part"));
  EXPECT_TRUE(fs::exists(out / "e"));
  EXPECT_EQ(names_in(data / "working-files").size(), 1u);
}

// A folder link in the target's path exchanged over and over while the writers run, between a
// decoy folder and the data folder: each writer acts inside the folder it opened, so the
// database is refused or never reached, the decoy's file of the same name is replaced whole,
// and nothing is left in either folder.
TEST_F(WorkingFileTest, AFolderLinkExchangedMeanwhileLeadsNoWriterToTheOwnFiles) {
  const fs::path data = dir_ / "data";
  const fs::path out = dir_ / "out";
  const ScopedEnv data_dir("OSTREL_DATA_DIR", data.string());
  ostrel::testing::HeldDatabase db(data / std::string(own_files::kDatabaseFileName));
  ASSERT_FALSE(HasFailure());
  const fs::path decoy = out / "decoy";
  fs::create_directory(decoy);
  std::ofstream(decoy / "ostrel.sqlite") << "decoy";
  fs::create_directory_symlink(decoy, out / "dl");
  fs::create_directory_symlink(data, out / "swap");
  const auto data_names = names_in(data);
  const fs::path target = out / "dl" / "ostrel.sqlite";
  const std::string own(own_files::kNotReplaceable);
  int written = 0;
  int refused = 0;
  auto count = [&](const std::expected<void, Failure>& outcome) {
    if (outcome) {
      ++written;
    } else {
      ++refused;
      EXPECT_EQ(outcome.error().text, own);
    }
  };
  {
    ostrel::testing::FolderExchange exchange(out / "dl", out / "swap");
    for (int i = 0; i < 200; ++i) {
      count(replace_whole(target, "whole " + std::to_string(i)));
      // The export's and the downloads' way: a file made beside the target, the target moved
      // aside, the file put in its place.
      auto opened = Target::open(target);
      ASSERT_TRUE(opened) << opened.error().text;
      if (auto no = opened->refusal()) {
        count(std::unexpected(*no));
        continue;
      }
      auto file = opened->create(".ostrel-export-" + std::to_string(i) + ".tmp", 0600);
      ASSERT_TRUE(file);
      ASSERT_EQ(::write(file->fd(), "aside", 5), 5);
      ASSERT_EQ(file->close_file(), 0);
      count(opened->replace(*file, ".ostrel-export-aside-" + std::to_string(i) + ".tmp"));
    }
    EXPECT_GT(exchange.stop(), 0u);
  }
  ::testing::Test::RecordProperty("written", written);
  ::testing::Test::RecordProperty("refused", refused);
  db.expect_locks_held();
  EXPECT_EQ(names_in(data), data_names);
  EXPECT_EQ(names_in(decoy), std::vector<std::string>{"ostrel.sqlite"});
  const std::string last = contents(decoy / "ostrel.sqlite");
  EXPECT_TRUE(last == "decoy" || last == "aside" || last.starts_with("whole ")) << last;
}

// When the target moved aside cannot be put back (a folder made under its name meanwhile,
// so that neither the new file nor the old one can take it), the old file is kept under its
// working name, the failure names it, and nothing of it is removed, now or by the next start.
TEST_F(WorkingFileTest, ATargetThatCannotBePutBackIsKeptAndNamed) {
  const fs::path data = dir_ / "data";
  const fs::path out = dir_ / "out";
  ASSERT_TRUE(open_journal(data));
  const fs::path target = out / "kept.csv";
  std::atomic<bool> stop{false};
  std::thread folder_maker([&] {
    while (!stop.load(std::memory_order_relaxed)) (void)::mkdir(target.c_str(), 0700);
  });
  int kept = 0;
  for (int i = 0; i < 3000 && kept < 3; ++i) {
    const std::string old = "old " + std::to_string(i);
    std::ofstream(out / "staging") << old;
    // Under the target's name once the folder maker's folder is gone.
    while (::renameat2(AT_FDCWD, (out / "staging").c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0)
      (void)::rmdir(target.c_str());
    auto opened = Target::open(target);
    ASSERT_TRUE(opened);
    auto file = opened->create(".kept.csv.0123456789abcdef.tmp", 0600);
    ASSERT_TRUE(file);
    ASSERT_EQ(::write(file->fd(), "new", 3), 3);
    ASSERT_EQ(file->close_file(), 0);
    auto replaced = opened->replace(*file, ".ostrel-export-" + std::to_string(i) + ".tmp");
    if (replaced) {
      EXPECT_EQ(contents(target), "new");
    } else if (const auto at = replaced.error().text.find(" is kept as "); at != std::string::npos) {
      const fs::path aside = replaced.error().text.substr(at + 12);
      EXPECT_EQ(aside.parent_path(), out);
      EXPECT_EQ(contents(aside), old);
      ++kept;
      // Out of the journal: the next start leaves it too.
      close_journal();
      ASSERT_TRUE(open_journal(data));
      EXPECT_EQ(contents(aside), old);
      fs::remove(aside);
    } else {
      EXPECT_EQ(contents(target), old) << replaced.error().text;
    }
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(target, ec))) fs::remove(target);
  }
  stop = true;
  folder_maker.join();
  EXPECT_GT(kept, 0);
  std::error_code ec;
  fs::remove(target, ec);
  EXPECT_EQ(names_in(out), std::vector<std::string>{});
}

// A program killed at any moment while its writers run leaves, after the next start's
// clean-up, its targets old or whole and none of its working files.
TEST_F(WorkingFileTest, AKilledWriterLeavesNothingAfterTheNextStart) {
  const fs::path data = dir_ / "data";
  const fs::path out = dir_ / "out";
  const std::string whole(100000, 'w');
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (!open_journal(data)) ::_exit(1);
      for (;;) {
        (void)replace_whole(out / "a.txt", whole);
        auto opened = Target::open(out / "b.bin");
        if (!opened) ::_exit(1);
        auto part = opened->create("b.bin.part", 0600);
        if (!part || ::write(part->fd(), whole.data(), whole.size()) != static_cast<ssize_t>(whole.size())) ::_exit(1);
        (void)part->close_file();
        (void)opened->replace(*part, "b.bin.ostrel-backup-1");
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500 + 937 * round));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_TRUE(open_journal(data));
    close_journal();
    for (const std::string& name : names_in(out)) {
      EXPECT_TRUE(name == "a.txt" || name == "b.bin") << name;
      EXPECT_EQ(contents(out / name), whole) << name;
    }
  }
  // Only the lock this process left when it closed its journal.
  for (const std::string& name : names_in(data / "working-files")) EXPECT_TRUE(name.ends_with(".lock")) << name;
}

// Entries planted in the journal of an ended process: the clean-up acts only on files under a
// name a writer makes, never on an own file, and puts a target back only beside its working
// file under the name that file's name gives, never over anything.
TEST_F(WorkingFileTest, PlantedJournalEntriesTouchNoFileOfThePersonsOrTheProgramsOwn) {
  const fs::path data = dir_ / "data";
  const fs::path out = dir_ / "out";
  const ScopedEnv data_dir("OSTREL_DATA_DIR", data.string());
  const fs::path db_file = data / std::string(own_files::kDatabaseFileName);
  ostrel::testing::HeldDatabase db(db_file);
  ASSERT_FALSE(HasFailure());
  fs::create_directories(out / "other");
  for (const char* name : {"notes.txt", "report.ostrel-backup-1", ".ostrel-export-1.tmp", "sheet.part"})
    std::ofstream(out / name) << name;
  fs::create_hard_link(db_file, out / "db.part");
  const fs::path journal_folder = data / "working-files";
  fs::create_directories(journal_folder);
  struct Planted {
    std::string kind;
    fs::path path;
    fs::path target;
  };
  const std::vector<Planted> planted = {
      {"working", out / "notes.txt", {}},  // not a working file's name
      {"working", db_file, {}},  // the database
      {"working", db_file.string() + "-wal", {}},
      {"working", out / "db.part", {}},  // a working file's name, on the database
      {"aside", out / "report.ostrel-backup-1", out / "elsewhere"},  // not the name it gives
      {"aside", out / ".ostrel-export-1.tmp", out / "other" / "moved"},  // another folder
      {"aside", out / "notes.txt", out / "moved"},
      {"aside", out / "sheet.part", out / "sheet"},  // not a name moved aside
      {"working", "relative.part", {}},
  };
  int n = 0;
  for (const Planted& p : planted) {
    ++n;
    std::ofstream(journal_folder / ("ended." + std::to_string(n)), std::ios::binary)
        << entry_text(p.kind, p.path, p.target, p.path.is_absolute() ? p.path : out / "notes.txt");
  }
  std::ofstream(journal_folder / "ended.lock") << "";
  const auto before = names_in(out);
  ASSERT_TRUE(open_journal(data));
  EXPECT_EQ(names_in(out), before);
  for (const char* name : {"notes.txt", "report.ostrel-backup-1", ".ostrel-export-1.tmp", "sheet.part"})
    EXPECT_EQ(contents(out / name), name);
  EXPECT_TRUE(names_in(out / "other").empty());
  EXPECT_EQ(names_in(journal_folder).size(), 1u);  // this process's lock
  db.expect_locks_held();
}

}  // namespace
}  // namespace ostrel::core::working_file
