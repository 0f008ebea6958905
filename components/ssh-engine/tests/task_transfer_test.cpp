// Upload and download steps of SSH task runs on the loopback OpenSSH server: the bytes
// arrive intact, targets are replaced only with overwrite, failures name their cause, and
// a cancelled transfer leaves no working file on either side.
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <cstring>
#include <random>
#include <set>
#include <thread>

#include "file_text.hpp"
#include "folder_exchange.hpp"
#include "ostrel/core/own_files.hpp"
#include "scoped_env.hpp"
#include "sqlite_elsewhere.hpp"
#include "task_run_fixture.hpp"

namespace ostrel::ssh {
namespace {

using namespace task_testing;

Value transfer_config(const std::string& local, const std::string& remote, bool overwrite) {
  auto config = Value::object();
  config.insert("localPath", Value(local));
  config.insert("remotePath", Value(remote));
  config.insert("overwrite", Value(overwrite));
  return config;
}

SshTaskStepInput transfer_input(std::string type, const std::string& local, const std::string& remote, bool overwrite) {
  SshTaskStepInput s;
  s.step_type = std::move(type);
  s.config_json = transfer_config(local, remote, overwrite);
  return s;
}

SshTaskStep transfer_step(std::string type, const std::string& local, const std::string& remote,
                          bool overwrite = false) {
  SshTaskStep s;
  s.id = core::id::new_id();
  s.step_type = std::move(type);
  s.name = s.step_type;
  s.config_json = transfer_config(local, remote, overwrite);
  return s;
}

void write_random(const fs::path& path, std::size_t size) {
  std::mt19937_64 rng(std::random_device{}());
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t word = rng();
    std::memcpy(bytes.data() + i, &word, std::min<std::size_t>(8, size - i));
  }
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string sha256(const fs::path& path) {
  std::string bytes(fs::file_size(path), '\0');
  std::ifstream(path, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr), 1);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Every name under `root` holding a working-file suffix of a task transfer.
std::vector<std::string> working_files(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename().string().find(".ostrel-task-") != std::string::npos) {
      out.push_back(entry.path().string());
    }
  }
  return out;
}

class TaskTransferTest : public TaskRunTest {
 protected:
  void SetUp() override {
    TaskRunTest::SetUp();
    if (HasFatalFailure()) return;
    // The server's login user may differ from the test's: it reads and writes here too.
    fs::create_directories(files_ / "remote");
    for (const auto& p : {logs_.path(), files_, files_ / "remote"}) fs::permissions(p, fs::perms::all);
  }

  task::NativeTaskDriver connect() {
    auto connection = service().get_connection("w1", "c1");
    EXPECT_TRUE(connection) << connection.error().message();
    auto driver = task::NativeTaskDriver::connect(service(), *connection);
    EXPECT_TRUE(driver) << driver.error();
    return std::move(*driver);
  }

  // The transfer events of the run's callback, per step id.
  std::map<std::string, std::vector<Value>> transfer_events() {
    core::MutexLock lock(mu_);
    std::map<std::string, std::vector<Value>> out;
    for (const auto& e : events_) {
      const auto& o = e.as_object();
      if (o.find("kind")->as_string() == "transfer") out[o.find("stepId")->as_string()].push_back(e);
    }
    return out;
  }

  std::uint64_t field(const Value& event, const char* key) { return event.as_object().find(key)->as_u64().value(); }

  const fs::path files_ = logs_.path() / "files";
};

TEST_F(TaskTransferTest, UploadAndDownloadKeepTheBytesAndReplaceOnlyWithOverwrite) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_PORT");
  const fs::path source = files_ / "source.bin";
  const fs::path remote = files_ / "remote" / "app.bin";
  const fs::path copy = files_ / "back" / "copy.bin";  // its folder does not exist yet
  constexpr std::size_t kSize = 6 * 1048576 + 12345;
  for (const bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite);
    // The second round meets the targets of the first: with overwrite they are replaced.
    write_random(source, kSize);
    {
      core::MutexLock lock(mu_);
      events_.clear();
    }
    const std::string task_id = save({transfer_input("upload", source.string(), remote.string(), overwrite),
                                      transfer_input("download", copy.string(), remote.string(), overwrite)});
    const auto done = wait_finished(run(task_id));
    ASSERT_EQ(done.status, "success") << done.error_message.value_or("");
    EXPECT_EQ(sha256(remote), sha256(source));
    EXPECT_EQ(sha256(copy), sha256(source));
    EXPECT_EQ(working_files(files_), std::vector<std::string>{});

    const auto summary = event_summary();
    for (const std::string& line : {"output command $ upload " + source.string() + " -> " + remote.string() + "\n",
                                    "output command $ download " + remote.string() + " -> " + copy.string() + "\n"}) {
      EXPECT_NE(std::find(summary.begin(), summary.end(), line), summary.end()) << line;
    }
    // Per step: at most one progress event per 100 ms of the step, then the final one.
    const auto detail = service().get_task("w1", task_id).value();
    const auto transfers = transfer_events();
    ASSERT_EQ(transfers.size(), 2u);
    for (const auto& [step_id, list] : transfers) {
      ASSERT_FALSE(list.empty());
      EXPECT_EQ(field(list.back(), "transferredBytes"), kSize);
      EXPECT_EQ(field(list.back(), "totalBytes"), kSize);
      for (std::size_t i = 1; i < list.size(); ++i) {
        EXPECT_LE(field(list[i - 1], "transferredBytes"), field(list[i], "transferredBytes"));
      }
      std::uint64_t duration_ms = 0;
      {
        core::MutexLock lock(mu_);
        for (const auto& e : events_) {
          const auto& o = e.as_object();
          if (o.find("kind")->as_string() == "step" && o.find("stepId")->as_string() == step_id &&
              o.find("status")->as_string() == "success") {
            duration_ms = o.find("durationMs")->as_u64().value();
          }
        }
      }
      EXPECT_LE(list.size(), duration_ms / 100 + 2) << step_id;
    }

    // Running the same steps again meets the targets they made.
    write_random(source, kSize / 3);
    const auto again = wait_finished(run(task_id));
    if (overwrite) {
      EXPECT_EQ(again.status, "success") << again.error_message.value_or("");
      EXPECT_EQ(sha256(remote), sha256(source));
      EXPECT_EQ(sha256(copy), sha256(source));
    } else {
      EXPECT_EQ(again.status, "failed");
      EXPECT_EQ(again.error_message, std::optional<std::string>("remote target already exists"));
      EXPECT_EQ(fs::file_size(remote), kSize);
    }
    EXPECT_EQ(working_files(files_), std::vector<std::string>{});
  }
}

TEST_F(TaskTransferTest, FailedStepsNameTheirCauseAndLeaveNoWorkingFiles) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_PORT");
  const fs::path source = files_ / "source.bin";
  const fs::path existing_remote = files_ / "remote" / "existing.bin";
  const fs::path existing_local = files_ / "existing-local.bin";
  write_random(source, 1000);
  write_random(existing_remote, 1000);
  write_random(existing_local, 1000);
  const std::string remote = (files_ / "remote" / "x.bin").string();

  struct Case {
    SshTaskStep step;
    std::string message;  // the failure, or its start when it ends with ": "
  };
  const std::vector<Case> cases = {
      {transfer_step("upload", (files_ / "missing.bin").string(), remote), "LOCAL_PATH_UNAVAILABLE:pathMissing"},
      {transfer_step("upload", source.string(), "~/x.bin"), "remote path must be an absolute POSIX path"},
      {transfer_step("upload", source.string(), " " + remote), "remote path must be an absolute POSIX path"},
      {transfer_step("upload", source.string(), "/srv/.."), "remote file path cannot be the root directory"},
      {transfer_step("upload", source.string(), existing_remote.string()), "remote target already exists"},
      {transfer_step("upload", source.string(), (files_ / "no-such-dir" / "x.bin").string()),
       "create remote upload file failed: "},
      {transfer_step("download", (files_ / "out").string() + "/", existing_remote.string()),
       "local download path must include a file name, not only a directory"},
      {transfer_step("download", files_.string(), existing_remote.string()),
       "local download path is a directory; append a file name"},
      {transfer_step("download", "   ", existing_remote.string()), "local download path is empty"},
      {transfer_step("download", existing_local.string(), existing_remote.string()), "local target already exists"},
      {transfer_step("download", (files_ / "made" / "x.bin").string(), (files_ / "remote" / "absent").string()),
       "read remote download metadata failed: "},
  };
  auto driver = connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step.config_json.as_object().find("localPath")->as_string() + " " + c.message);
    std::vector<task::DriverEvent> events;
    auto result = driver.execute_step(c.step, core::CancelToken(), [&](task::DriverEvent e) { events.push_back(e); });
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().cancelled);
    EXPECT_EQ(result.error().exit_code, std::nullopt);
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(result.error().message.starts_with(c.message)) << result.error().message;
      EXPECT_GT(result.error().message.size(), c.message.size());
    } else {
      EXPECT_EQ(result.error().message, c.message);
    }
    for (const auto& e : events) EXPECT_FALSE(std::holds_alternative<task::TransferProgress>(e.value));
  }
  driver.disconnect();
  EXPECT_EQ(working_files(files_), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(remote));
  EXPECT_TRUE(fs::is_directory(files_ / "made"));  // folders made for a download stay
}

// The program's own database as an upload's source or an overwriting download's target,
// named directly or through a link, is refused before anything opens, moves or replaces it:
// the service's locks on it stay, so another process that opens and closes the file does
// not take itself for the last user, and the next write is in the file as a fresh process
// reads it, in the WAL it had.
TEST_F(TaskTransferTest, TheProgramsDatabaseIsNeitherSentNorReplaced) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_PORT");
  const ostrel::testing::ScopedEnv data_dir("OSTREL_DATA_DIR", dir_.path().string());
  const std::string own = file().string();
  const fs::path link = files_ / "db-link";
  fs::create_symlink(own, link);
  const fs::path remote = files_ / "remote" / "existing.bin";
  write_random(remote, 1000);
  exec("CREATE TABLE t (i INTEGER)");
  exec("INSERT INTO t VALUES (0)");
  const auto wal = ostrel::testing::inode_of(own + "-wal");
  ASSERT_TRUE(wal);
  const auto count_outside = [&] { return ostrel::testing::sqlite3_elsewhere(own, "SELECT count(*) FROM t"); };
  // Nor is a link to a folder replaced (a FIFO and a device: OverwriteNeverReplacesADeviceOrAFifo).
  fs::create_directories(files_ / "folder");
  const fs::path folder_link = files_ / "folder-link";
  fs::create_directory_symlink(files_ / "folder", folder_link);
  struct Case {
    SshTaskStep step;
    std::string message;
  };
  const std::string unreadable = "open local upload file failed: " + std::string(core::own_files::kNotReadable);
  const std::vector<Case> cases = {
      {transfer_step("upload", own, (files_ / "remote" / "a.bin").string()), unreadable},
      {transfer_step("upload", own + "-wal", (files_ / "remote" / "b.bin").string()), unreadable},
      {transfer_step("upload", link.string(), (files_ / "remote" / "c.bin").string()), unreadable},
      {transfer_step("download", own, remote.string(), true), std::string(core::own_files::kNotReplaceable)},
      {transfer_step("download", own + "-shm", remote.string(), true), std::string(core::own_files::kNotReplaceable)},
      {transfer_step("download", folder_link.string(), remote.string(), true),
       "local download path is a directory; append a file name"},
  };
  auto driver = connect();
  int rows = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step.step_type + " " + c.step.config_json.as_object().find("localPath")->as_string());
    auto result = driver.execute_step(c.step, core::CancelToken(), [](task::DriverEvent) {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(count_outside(), std::to_string(rows));
    exec("INSERT INTO t VALUES (" + std::to_string(rows) + ")");
    ++rows;
    EXPECT_EQ(ostrel::testing::inode_of(own + "-wal"), wal);
    EXPECT_EQ(count_outside(), std::to_string(rows));
  }
  driver.disconnect();
  EXPECT_FALSE(fs::exists(files_ / "remote" / "a.bin"));
  EXPECT_EQ(working_files(dir_.path()), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_symlink(folder_link));
  EXPECT_TRUE(fs::is_empty(files_ / "folder"));
}

// A download whose target's folder is a link that another process exchanges meanwhile between
// a folder of the person's and the data folder: each run writes in the folder it opened or is
// refused there, so the database is never replaced or moved aside, the service keeps its
// locks, the decoy holds the remote file whole or its own bytes, and no working file is left.
TEST_F(TaskTransferTest, ADownloadThroughAnExchangedFolderLinkNeverReplacesTheDatabase) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_PORT");
  const ostrel::testing::ScopedEnv data_dir("OSTREL_DATA_DIR", dir_.path().string());
  const std::string own = file().string();
  exec("CREATE TABLE t (i INTEGER)");
  exec("INSERT INTO t VALUES (0)");
  const auto wal = ostrel::testing::inode_of(own + "-wal");
  ASSERT_TRUE(wal);
  const fs::path remote = files_ / "remote" / "existing.bin";
  write_random(remote, 200000);
  const fs::path decoy = files_ / "decoy";
  fs::create_directories(decoy);
  write_random(decoy / "ostrel.sqlite", 1000);
  const std::string decoy_before = sha256(decoy / "ostrel.sqlite");
  fs::create_directory_symlink(decoy, files_ / "dl");
  fs::create_directory_symlink(dir_.path(), files_ / "swap");
  const auto names = [](const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.insert(entry.path().filename().string());
    return out;
  };
  const auto data_names = names(dir_.path());
  auto driver = connect();
  int written = 0;
  {
    ostrel::testing::FolderExchange exchange(files_ / "dl", files_ / "swap");
    for (int i = 0; i < 15; ++i) {
      auto result = driver.execute_step(
          transfer_step("download", (files_ / "dl" / "ostrel.sqlite").string(), remote.string(), true),
          core::CancelToken(), [](task::DriverEvent) {});
      if (result) {
        ++written;
      } else {
        EXPECT_EQ(result.error().message, core::own_files::kNotReplaceable);
      }
    }
    EXPECT_GT(exchange.stop(), 0u);
  }
  driver.disconnect();
  ::testing::Test::RecordProperty("written", written);
  EXPECT_EQ(ostrel::testing::sqlite3_elsewhere(own, "SELECT count(*) FROM t"), "1");
  exec("INSERT INTO t VALUES (1)");
  EXPECT_EQ(ostrel::testing::sqlite3_elsewhere(own, "SELECT count(*) FROM t"), "2");
  EXPECT_EQ(ostrel::testing::inode_of(own + "-wal"), wal);
  EXPECT_EQ(names(dir_.path()), data_names);
  EXPECT_EQ(names(decoy), std::set<std::string>{"ostrel.sqlite"});
  const std::string decoy_after = sha256(decoy / "ostrel.sqlite");
  EXPECT_TRUE(decoy_after == decoy_before || decoy_after == sha256(remote));
  EXPECT_EQ(working_files(files_), std::vector<std::string>{});
}

// A folder made at a download's target once the old file is moved aside, so that neither file
// can take the name back: the old file is kept under its backup name, which the failure names.
TEST_F(TaskTransferTest, ATargetThatCannotBePutBackIsKeptAndNamed) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_PORT");
  const fs::path remote = files_ / "remote" / "new.bin";
  write_random(remote, 100000);
  const fs::path contested = files_ / "contested.bin";
  std::atomic<bool> stop{false};
  std::thread folder_maker([&] {
    while (!stop.load(std::memory_order_relaxed)) (void)::mkdir(contested.c_str(), 0700);
  });
  auto driver = connect();
  int kept = 0;
  // Until the race has been met once: a busy machine may take many rounds to meet it.
  for (int i = 0; i < 5000 && kept < 1; ++i) {
    const std::string old = "old " + std::to_string(i);
    std::ofstream(files_ / "staging") << old;
    while (::renameat2(AT_FDCWD, (files_ / "staging").c_str(), AT_FDCWD, contested.c_str(), RENAME_NOREPLACE) != 0)
      (void)::rmdir(contested.c_str());
    const SshTaskStep step = transfer_step("download", contested.string(), remote.string(), true);
    auto result = driver.execute_step(step, core::CancelToken(), [](task::DriverEvent) {});
    if (result) {
      EXPECT_EQ(sha256(contested), sha256(remote));
    } else if (const auto at = result.error().message.find(" is kept as "); at != std::string::npos) {
      const fs::path aside = result.error().message.substr(at + 12);
      EXPECT_EQ(aside, files_ / ("contested.bin.ostrel-task-backup-" + step.id));
      EXPECT_EQ(ostrel::testing::read_file(aside), old);
      fs::remove(aside);
      ++kept;
    } else {
      EXPECT_EQ(ostrel::testing::read_file(contested), old) << result.error().message;
    }
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(contested, ec))) fs::remove(contested);
  }
  stop = true;
  folder_maker.join();
  driver.disconnect();
  EXPECT_GT(kept, 0);
  fs::remove(contested);
  EXPECT_EQ(working_files(files_), std::vector<std::string>{});
}

// With overwrite a step replaces regular files and links only: a device or a FIFO, local or
// remote, is refused before anything is copied, and stays as it was.
TEST_F(TaskTransferTest, OverwriteNeverReplacesADeviceOrAFifo) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_PORT");
  const fs::path source = files_ / "source.bin";
  const fs::path remote_source = files_ / "remote" / "source.bin";
  write_random(source, 1000);
  write_random(remote_source, 1000);
  struct Target {
    const char* name;
    mode_t type;
    const char* kind;
  };
  std::vector<Target> targets = {{"fifo", S_IFIFO, "FIFO"}};
  if (::geteuid() == 0) targets.push_back({"null", S_IFCHR, "character device"});  // only root makes devices
  auto driver = connect();
  for (const Target& t : targets) {
    SCOPED_TRACE(t.name);
    const fs::path local = files_ / t.name;
    const fs::path remote = files_ / "remote" / t.name;
    for (const fs::path& path : {local, remote}) {
      ASSERT_EQ(::mknod(path.c_str(), t.type | 0666, t.type == S_IFCHR ? ::makedev(1, 3) : 0), 0) << path;
    }
    const std::string refusal =
        std::string(" target is a ") + t.kind + ", not a regular file: only a regular file or a link is replaced";
    const struct {
      SshTaskStep step;
      std::string message;
      fs::path target;
    } cases[] = {
        // The step's check of its local path refuses what is no regular file before this one.
        {transfer_step("download", local.string(), remote_source.string(), true), "LOCAL_PATH_UNAVAILABLE:pathInvalid",
         local},
        {transfer_step("upload", source.string(), remote.string(), true), "remote" + refusal, remote},
    };
    for (const auto& c : cases) {
      auto result = driver.execute_step(c.step, core::CancelToken(), [](task::DriverEvent) {});
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, c.message);
      struct stat st {};
      ASSERT_EQ(::lstat(c.target.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & S_IFMT, t.type);
    }
  }
  driver.disconnect();
  EXPECT_EQ(working_files(files_), std::vector<std::string>{});
}

TEST_F(TaskTransferTest, CancelDuringATransferLeavesNoPartialFiles) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_PORT");
  const fs::path source = files_ / "big.bin";
  const fs::path remote_source = files_ / "remote" / "big.bin";
  const fs::path old_local = files_ / "old.bin";
  write_random(source, 48 * 1048576);
  fs::copy_file(source, remote_source);
  fs::permissions(remote_source, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  write_random(old_local, 100);
  const std::string old_sum = sha256(old_local);

  struct Case {
    SshTaskStep step;
    fs::path untouched;  // absent before, or the old content kept
  };
  const std::vector<Case> cases = {
      {transfer_step("upload", source.string(), (files_ / "remote" / "new.bin").string()),
       files_ / "remote" / "new.bin"},
      {transfer_step("download", (files_ / "fresh.bin").string(), remote_source.string()), files_ / "fresh.bin"},
      {transfer_step("download", old_local.string(), remote_source.string(), true), old_local},
  };
  auto driver = connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step.step_type + " " + c.untouched.string());
    core::CancelToken cancel;
    int progress = 0;
    // The first progress event cancels: the transfer has begun and is far from done.
    auto result = driver.execute_step(c.step, cancel, [&](task::DriverEvent e) {
      if (std::holds_alternative<task::TransferProgress>(e.value)) {
        ++progress;
        cancel.cancel();
      }
    });
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().cancelled);
    EXPECT_EQ(progress, 1);
    EXPECT_EQ(working_files(files_), std::vector<std::string>{});
    if (c.untouched == old_local) {
      EXPECT_EQ(sha256(old_local), old_sum);
    } else {
      EXPECT_FALSE(fs::exists(c.untouched));
    }
  }
  driver.disconnect();
}

TEST_F(TaskTransferTest, AnUploadNeverWritesThroughALinkPlantedBesideTheTarget) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_PORT");
  const fs::path source = files_ / "source.bin";
  const fs::path victim = files_ / "victim.txt";
  const fs::path target = files_ / "remote" / "app.bin";
  write_random(source, 300000);
  std::ofstream(victim) << "precious";
  fs::permissions(victim, fs::perms::all);  // the server's user could write it
  auto step = transfer_step("upload", source.string(), target.string());
  // Another user of the server plants a link under the name the step id would give.
  fs::create_symlink(victim, target.string() + ".ostrel-task-uploading-" + step.id);
  auto driver = connect();
  auto result = driver.execute_step(step, core::CancelToken(), [](task::DriverEvent) {});
  driver.disconnect();
  ASSERT_TRUE(result) << result.error().message;
  std::ifstream kept(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "precious");
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(sha256(target), sha256(source));
}

// A server that ends the file early, or answers with empty data, never yields a short
// file: the step fails and the old target stays. One that gives no size is read to the end.
TEST_F(TaskTransferTest, ADownloadFromALyingServerKeepsTheOldTarget) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_NONE_PORT");
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_QUIRK_SFTP_ROOT");
  ASSERT_TRUE(db_->execute("INSERT INTO connections (id, workspace_id, connection_type, name, host, port, created_at, "
                           "updated_at) VALUES ('q', 'w1', 'ssh', 'q', '127.0.0.1', ?1, "
                           "'2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')",
                           {Param(std::stoi(*env("OSTREL_TEST_SSH_NONE_PORT")))}));
  ASSERT_TRUE(db_->execute("INSERT INTO ssh_connections (connection_id, username, auth_method, config_json) VALUES "
                           "('q', 'sftp-test', 'none', '{}')"));
  auto connection = service().get_connection("w1", "q");
  ASSERT_TRUE(connection) << connection.error().message();
  auto driver = task::NativeTaskDriver::connect(service(), *connection);
  ASSERT_TRUE(driver) << driver.error();

  const fs::path root = *env("OSTREL_TEST_SSH_QUIRK_SFTP_ROOT");
  const std::string tag = std::to_string(::getpid());
  const fs::path target = files_ / "target.bin";
  constexpr std::size_t kSize = 600000;
  struct Case {
    std::string prefix;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"short-", "read remote download file failed: the remote file ended at 300000 of its 600000 bytes"},
      {"zero-", "read remote download file failed: the remote file ended at 300000 of its 600000 bytes"},
      {"nosize-", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    const fs::path remote = root / (c.prefix + tag + ".bin");
    write_random(remote, kSize);
    std::ofstream(target, std::ios::trunc) << "old target";
    auto result =
        driver->execute_step(transfer_step("download", target.string(), "/" + remote.filename().string(), true),
                             core::CancelToken(), [](task::DriverEvent) {});
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(sha256(target), sha256(remote));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, c.error);
      std::ifstream kept(target);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "old target");
    }
    EXPECT_EQ(working_files(files_), std::vector<std::string>{});
    fs::remove(remote);
  }
  driver->disconnect();
}

TEST_F(TaskTransferTest, EmptyFilesAndASharedChannel) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_PORT");
  const fs::path empty = files_ / "empty.bin";
  std::ofstream(empty).close();
  const fs::path remote = files_ / "remote" / "empty.bin";
  const fs::path back = files_ / "empty-back.bin";
  auto driver = connect();
  // The second step finds the channel the first opened.
  for (auto step : {transfer_step("upload", empty.string(), remote.string()),
                    transfer_step("download", back.string(), remote.string())}) {
    SCOPED_TRACE(step.step_type);
    std::vector<task::TransferProgress> progress;
    auto result = driver.execute_step(step, core::CancelToken(), [&](task::DriverEvent e) {
      if (auto* p = std::get_if<task::TransferProgress>(&e.value)) progress.push_back(*p);
    });
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, std::nullopt);
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0].direction, step.step_type);
    EXPECT_EQ(progress[0].transferred_bytes, 0u);
    EXPECT_EQ(progress[0].total_bytes, 0u);
  }
  const auto channel = driver.sftp();
  ASSERT_TRUE(channel);
  EXPECT_EQ(driver.sftp().value(), *channel);
  driver.disconnect();
  EXPECT_EQ(fs::file_size(remote), 0u);
  EXPECT_EQ(fs::file_size(back), 0u);
}

}  // namespace
}  // namespace ostrel::ssh
