// Every command of the list that writes a file at a path chosen for it (by the save dialog, or
// in its arguments) refuses Ostrel's own database files and what is not a regular file. The
// commands are found from the list itself: each command the page may leave waiting on a
// dialog, a transfer or an export (the untimed rows) is called with its arguments built from
// its signature and a new file's path wherever a path goes; those that then wrote that file
// are the writers. Each writer is then given the program's database, its -wal and -shm, a link
// to it, a FIFO, a device node and a link to a folder: every one is refused, stays as it was,
// no working file is left beside it, and the program keeps its locks on its database. Each
// writer is also run while a folder link in its target's path is exchanged between a decoy
// folder and the data folder.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "folder_exchange.hpp"
#include "ostrel/core/own_files.hpp"
#include "row_arguments.hpp"
#include "sqlite_elsewhere.hpp"
#include "ssh_fixture.hpp"

namespace ostrel::desktop::testing {
namespace {

namespace fs = std::filesystem;
using Json = core::json::Value;

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.insert(it->path().filename().string());
  return names;
}

// How a call ended: refused or not, with the refusal's text (a transfer's own failure too).
struct Outcome {
  bool refused = false;
  std::string text;
};

class ChosenTargetsTest : public SshCommandsTest {
 protected:
  void SetUp() override {
    SshCommandsTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    shell.add_channel(1, std::make_shared<FakeChannel>());
    ids["workspaceId"] = ws;
    auto collection = call_with("api_collection_create", object({{"workspaceId", ws}, {"name", "C"}}));
    ASSERT_TRUE(collection.ok) << collection.text();
    ids["collectionId"] = collection["id"].as_string();
    auto environment = call_with("workspace_environment_create", object({{"workspaceId", ws}, {"name", "Staging"}}));
    ASSERT_TRUE(environment.ok) << environment.text();
    ids["environmentId"] = environment["id"].as_string();

    // A SQLite database of the user's with a table, and a connection to it.
    const fs::path user_db = scratch / "user.sqlite";
    ASSERT_EQ(
        shell_run("sqlite3 " + shell_word(user_db) + " 'CREATE TABLE t (a TEXT); INSERT INTO t VALUES (1)'").status, 0);
    auto saved = call_with(
        "database_connection_save",
        object(
            {{"input",
              object({{"workspaceId", ws}, {"name", "user"}, {"driver", "sqlite"}, {"sqlitePath", user_db.string()}})},
             {"secret", Json(nullptr)}}));
    ASSERT_TRUE(saved.ok) << saved.text();
    ids["connectionId"] = saved["id"].as_string();

    // A live session with its SFTP channel, and a file on the server to download.
    session = connect();
    ids["sessionId"] = session;
    auto opened =
        call_with("ssh_sftp_open", object({{"input", object({{"workspaceId", ws}, {"sessionId", session}})}}));
    ASSERT_TRUE(opened.ok) << opened.text();
    remote_file = opened["homePath"].as_string() + "/ostrel-chosen-targets-" + std::to_string(::getpid()) + ".txt";
    std::ofstream(scratch / "source.txt") << "remote content";
    auto sent = call_with("ssh_sftp_upload", transfer_input(scratch / "source.txt", remote_file));
    ASSERT_TRUE(sent.ok) << sent.text();
    ASSERT_EQ(finish(sent).text, "");

    // The targets.
    own = data.path() / std::string(core::own_files::kDatabaseFileName);
    fs::create_directories(scratch / "targets" / "folder");
    fs::create_symlink(own, scratch / "targets" / "link-to-db");
    ASSERT_EQ(::mkfifo((scratch / "targets" / "fifo").c_str(), 0600), 0);
    if (::mknod((scratch / "targets" / "device").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) != 0)
      fs::create_symlink("/dev/null", scratch / "targets" / "device");
    fs::create_directory_symlink(scratch / "targets" / "folder", scratch / "targets" / "link-to-folder");
  }
  void TearDown() override {
    if (!remote_file.empty()) {
      std::error_code ec;
      fs::remove(remote_file, ec);
    }
    SshCommandsTest::TearDown();
  }

  Json transfer_input(const fs::path& local, const std::string& remote) {
    return object({{"input", object({{"workspaceId", ws},
                                     {"sessionId", session},
                                     {"localPath", local.string()},
                                     {"remotePath", remote},
                                     {"overwrite", true}})}});
  }

  // The values of the page's named types, with `target` wherever a path to write goes.
  std::map<std::string, Json> typed_values(const fs::path& target) {
    const std::string path = target.string();
    std::map<std::string, Json> values;
    values["ApiCollectionExportFormat"] = Json("ostrel");
    values["EnvironmentExportFormat"] = Json("ostrel");
    values["WorkspaceBundleOptions | null"] = Json(nullptr);
    values["ExportInput"] = object({{"workspaceId", ws},
                                    {"connectionId", ids["connectionId"]},
                                    {"tableName", "t"},
                                    {"destinationPath", path},
                                    {"format", "csv"},
                                    {"content", "data"}});
    values["SftpTransferInput"] = at(transfer_input(target, remote_file), "input");
    values["FlowRunInput"] = object({{"workspaceId", ws}, {"flowId", "none"}});
    values["ApiRequestInput"] = object({{"workspaceId", ws}, {"method", "GET"}, {"url", "none"}});
    values["QueryInput"] = object({{"workspaceId", ws}, {"connectionId", ids["connectionId"]}, {"sql", "SELECT 1"}});
    values["ScriptInput"] = values["QueryInput"];
    return values;
  }

  // Calls the row with `target` chosen in the dialog and in its arguments; a transfer it
  // starts is waited for.
  Outcome call_row(const CommandDescription& row, const fs::path& target) {
    auto args = RowArguments(row, ids, typed_values(target)).build();
    EXPECT_TRUE(args.has_value()) << row.name << ": no arguments for " << command_page(row).params();
    if (!args) return {};
    shell.save_result = target.string();
    Answer answer = call_with(std::string(row.name), std::move(*args));
    if (!answer.ok) return {true, answer.value.is_string() ? answer.value.as_string() : answer["message"].as_string()};
    return finish(answer);
  }

  // A transfer's end, when the answer started one.
  Outcome finish(const Answer& started) {
    const std::string id = started["transferId"].as_string();
    if (id.empty()) return {};
    Json last;
    EXPECT_TRUE(wait_until([&] {
      auto listed = call_with("ssh_sftp_transfers_list",
                              object({{"input", object({{"workspaceId", ws}, {"sessionId", session}})}}));
      for (const auto& t : listed.value.as_array()) {
        if (at(t, "transferId").as_string() != id) continue;
        last = t;
        return at(t, "status").as_string() != "pending" && at(t, "status").as_string() != "running";
      }
      return false;
    }));
    if (at(last, "status").as_string() == "success") return {};
    return {true, at(last, "error").is_string() ? at(last, "error").as_string() : at(last, "status").as_string()};
  }

  // The program still holds its locks: a process that opens and closes the database sees
  // what the program wrote, the WAL stays, and the program's next write reaches the file.
  void expect_locks_held() {
    const std::string before = ostrel::testing::sqlite3_elsewhere(own.string(), "SELECT count(*) FROM workspaces");
    EXPECT_EQ(ostrel::testing::inode_of(own.string() + "-wal"), wal);
    auto made = call_with("workspace_create", object({{"name", "W" + std::to_string(++workspaces)}}));
    ASSERT_TRUE(made.ok) << made.text();
    EXPECT_EQ(ostrel::testing::sqlite3_elsewhere(own.string(), "SELECT count(*) FROM workspaces"),
              std::to_string(std::stoll(before) + 1));
    EXPECT_EQ(ostrel::testing::inode_of(own.string() + "-wal"), wal);
  }

  // The writers: the untimed rows that wrote a new file at the path chosen for them.
  std::vector<const CommandDescription*> find_writers() {
    std::vector<const CommandDescription*> writers;
    fs::create_directories(scratch / "probe");
    for (const CommandDescription& row : command_descriptions()) {
      if (row.shell || row.timing != PageTiming::Untimed) continue;
      const fs::path probe = scratch / "probe" / (std::string(row.name) + ".out");
      const Outcome probed = call_row(row, probe);
      if (HasFatalFailure()) return {};
      std::error_code ec;
      if (!fs::exists(fs::symlink_status(probe, ec))) continue;
      EXPECT_FALSE(probed.refused) << row.name << ": " << probed.text;
      writers.push_back(&row);
      fs::remove(probe, ec);
    }
    return writers;
  }

  std::map<std::string, std::string> ids;
  std::string session;
  std::string remote_file;
  fs::path own;
  std::optional<ino_t> wal;
  int workspaces = 0;
};

TEST_F(ChosenTargetsTest, EveryWriterOfAChosenPathRefusesTheOwnFilesAndWhatIsNotARegularFile) {
  wal = ostrel::testing::inode_of(own.string() + "-wal");
  ASSERT_TRUE(wal);
  const auto writers = find_writers();
  ASSERT_FALSE(writers.empty());

  const fs::path targets = scratch / "targets";
  const std::string own_sentence(core::own_files::kNotReplaceable);
  struct Target {
    fs::path path;
    std::string sentence;  // what the refusal says, when it is fixed
  };
  const std::vector<Target> hostile = {
      {own, own_sentence},
      {own.string() + "-wal", own_sentence},
      {own.string() + "-shm", own_sentence},
      {targets / "link-to-db", own_sentence},
      {targets / "fifo", "not a regular file"},
      {targets / "device", "not a regular file"},
      {targets / "link-to-folder", ""},
  };
  for (const CommandDescription* row : writers) {
    for (const Target& target : hostile) {
      SCOPED_TRACE(std::string(row->name) + " onto " + target.path.string());
      struct stat before {};
      ASSERT_EQ(::lstat(target.path.c_str(), &before), 0);
      const auto folder_names = names_in(target.path.parent_path());
      const auto data_names = names_in(data.path());
      const Outcome outcome = call_row(*row, target.path);
      EXPECT_TRUE(outcome.refused);
      EXPECT_NE(outcome.text.find(target.sentence), std::string::npos) << outcome.text;
      struct stat after {};
      ASSERT_EQ(::lstat(target.path.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(names_in(target.path.parent_path()), folder_names);
      EXPECT_EQ(names_in(data.path()), data_names);
      EXPECT_TRUE(names_in(targets / "folder").empty());
      expect_locks_held();
      if (HasFatalFailure()) return;
    }
  }
}

// The target "<folder link>/ostrel.sqlite", its folder link exchanged over and over meanwhile
// between a folder of the person's and the data folder: each writer writes in the folder it
// opened or refuses there, so the decoy's file is replaced whole or kept, the database is
// never replaced, moved aside or hidden, the program keeps its locks, and no working file is
// left in either folder.
TEST_F(ChosenTargetsTest, EveryWriterActsInTheFolderItOpenedWhileAFolderLinkIsExchanged) {
  wal = ostrel::testing::inode_of(own.string() + "-wal");
  ASSERT_TRUE(wal);
  const auto writers = find_writers();
  ASSERT_FALSE(writers.empty());
  const fs::path decoy = scratch / "decoy";
  fs::create_directories(decoy);
  fs::create_directory_symlink(decoy, scratch / "dl");
  fs::create_directory_symlink(data.path(), scratch / "swap");
  const fs::path target = scratch / "dl" / std::string(core::own_files::kDatabaseFileName);
  const auto data_names = names_in(data.path());
  for (const CommandDescription* row : writers) {
    SCOPED_TRACE(row->name);
    std::ofstream(decoy / "ostrel.sqlite") << "decoy";
    int written = 0;
    {
      ostrel::testing::FolderExchange exchange(scratch / "dl", scratch / "swap");
      for (int i = 0; i < 12; ++i) {
        const Outcome outcome = call_row(*row, target);
        if (HasFatalFailure()) return;
        if (!outcome.refused) {
          ++written;
          continue;
        }
        const bool expected = outcome.text.find(core::own_files::kNotReplaceable) != std::string::npos ||
                              outcome.text.find("already exists") != std::string::npos;
        EXPECT_TRUE(expected) << outcome.text;
      }
      EXPECT_GT(exchange.stop(), 0u);
    }
    ::testing::Test::RecordProperty(std::string(row->name) + "-written", written);
    EXPECT_EQ(names_in(data.path()), data_names);
    EXPECT_EQ(names_in(decoy), std::set<std::string>{"ostrel.sqlite"});
    expect_locks_held();
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace ostrel::desktop::testing
