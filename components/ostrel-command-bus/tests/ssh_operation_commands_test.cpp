// SSH terminal, listing, SFTP, transfer and host-key operations through the bus on the
// loopback OpenSSH server. The server's user owns the remote folder under its home; local
// files live in the fixture's own folder.
#include <gmock/gmock.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "file_text.hpp"
#include "ostrel/bus/ssh_commands.hpp"
#include "ostrel/ssh/ssh_service.hpp"
#include "support.hpp"

namespace ostrel::bus::testing {
namespace {

using ::testing::HasSubstr;
using Starter = SshCommands::SftpTransferStarter;

using ::ostrel::testing::read_file;

class SshOperationCommandsTest : public BusTest {
 protected:
  void SetUp() override {
    OSTREL_REQUIRE_SSH_SERVER();
    BusTest::SetUp();
    connection = add_ssh_connection(main_id);
    auto summary =
        bus::SshCommands(*bus).connect_ssh_session({main_id, connection, std::nullopt, std::nullopt, std::nullopt});
    ASSERT_TRUE(summary) << summary.error().message();
    session = summary->session_id;
  }
  void TearDown() override {
    if (!session.empty()) (void)bus::SshCommands(*bus).close_ssh_session(main_id, session);
    std::error_code ec;
    if (!remote_dir.empty()) fs::remove_all(remote_dir, ec);
    BusTest::TearDown();
  }
  // Opens the channel and makes a fresh remote folder under the home folder (through the
  // engine, so that no activity is recorded).
  void open_sftp() {
    auto opened = bus::SshCommands(*bus).open_ssh_sftp(main_id, session);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->connection_id, connection);
    remote_dir = opened->home_path + "/ostrel-bus-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::error_code ec;
    fs::remove_all(remote_dir, ec);
    ASSERT_TRUE(bus->ssh().sftp_create_directory(main_id, session, remote_dir));
  }
  // The transfer's state once it left "pending" and "running".
  core::models::SftpTransferState wait_finished(const std::string& transfer_id) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      auto listed = bus::SshCommands(*bus).list_ssh_sftp_transfers(main_id, session);
      EXPECT_TRUE(listed) << listed.error().message();
      if (!listed) break;
      for (const auto& state : *listed) {
        if (state.transfer_id != transfer_id || state.status == "pending" || state.status == "running") continue;
        if (state.status == "failed") ADD_FAILURE() << "transfer failed: " << state.error.value_or("");
        return state;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "transfer " << transfer_id << " did not finish";
    return {};
  }

  std::string connection;
  std::string session;
  std::string remote_dir;
};

TEST_F(SshOperationCommandsTest, TerminalInputAndResize) {
  auto sent = bus::SshCommands(*bus).send_ssh_input({main_id, session, "echo bus-input\n"});
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(sent->data, "Input accepted by SSH PTY stream.\r\n");
  auto resized = bus::SshCommands(*bus).resize_ssh_session({main_id, session, 100, 40});
  ASSERT_TRUE(resized) << resized.error().message();
  EXPECT_EQ(resized->kind, "resize");
  auto live = bus->ssh().session_summary(session);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->cols, 100);
  EXPECT_EQ(live->rows, 40);

  auto too_small = bus::SshCommands(*bus).resize_ssh_session({main_id, session, 10, 4});
  ASSERT_FALSE(too_small);
  EXPECT_THAT(too_small.error().message(), HasSubstr("ssh pty size must be between 20x8 and 300x100"));
  auto unknown = bus::SshCommands(*bus).send_ssh_input({main_id, "no-such-session", "ls\n"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "not found: ssh session");
}

TEST_F(SshOperationCommandsTest, ListingsHistoryAndLogExport) {
  auto connections = bus::SshCommands(*bus).list_ssh_connections(main_id);
  ASSERT_TRUE(connections) << connections.error().message();
  ASSERT_EQ(connections->size(), 1u);
  EXPECT_EQ(connections->front().id, connection);
  auto sessions = bus::SshCommands(*bus).list_ssh_sessions(main_id);
  ASSERT_TRUE(sessions) << sessions.error().message();
  ASSERT_FALSE(sessions->empty());
  EXPECT_EQ(sessions->front().session_id, session);
  EXPECT_EQ(sessions->front().status, "connected");

  ASSERT_TRUE(bus::SshCommands(*bus).send_ssh_input({main_id, session, "echo bus-history\n"}));
  auto history = bus::SshCommands(*bus).ssh_session_history(main_id, session);
  ASSERT_TRUE(history) << history.error().message();
  core::models::SshCommandHistoryQuery query;
  query.workspace_id = main_id;
  query.connection_id = connection;
  auto commands = bus::SshCommands(*bus).list_ssh_command_history(query);
  ASSERT_TRUE(commands) << commands.error().message();

  auto exported = bus::SshCommands(*bus).export_ssh_log({main_id, session});
  ASSERT_TRUE(exported) << exported.error().message();
  EXPECT_EQ(exported->filename, "ssh-session-" + session + ".log");
  EXPECT_EQ(activity_count("ssh.session.log_export"), 1);
  EXPECT_EQ(text("SELECT target FROM activity_events WHERE action = 'ssh.session.log_export'"), session);

  auto missing = bus::SshCommands(*bus).export_ssh_log({main_id, "no-such-session"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "not found: ssh session");
  EXPECT_EQ(activity_count("ssh.session.log_export"), 1);
}

TEST_F(SshOperationCommandsTest, SftpBrowsing) {
  open_sftp();
  const std::string root = remote_dir;
  const std::string made = root + "/made";
  const std::string moved = root + "/moved";
  auto created = bus::SshCommands(*bus).create_ssh_sftp_directory(main_id, session, made);
  ASSERT_TRUE(created) << created.error().message();
  auto stat = bus::SshCommands(*bus).stat_ssh_sftp_path(main_id, session, made);
  ASSERT_TRUE(stat) << stat.error().message();
  EXPECT_EQ(stat->kind, "directory");
  ASSERT_TRUE(bus::SshCommands(*bus).rename_ssh_sftp_path(main_id, session, made, moved));
  auto listing = bus::SshCommands(*bus).list_ssh_sftp_directory(main_id, session, root);
  ASSERT_TRUE(listing) << listing.error().message();
  std::vector<std::string> names;
  for (const auto& entry : listing->entries) names.push_back(entry.name);
  EXPECT_THAT(names, ::testing::Contains("moved"));
  EXPECT_THAT(names, ::testing::Not(::testing::Contains("made")));
  ASSERT_TRUE(bus::SshCommands(*bus).delete_ssh_sftp_path(main_id, session, moved, true));
  EXPECT_FALSE(fs::exists(moved));
  for (const char* action : {"ssh.sftp.mkdir", "ssh.sftp.rename", "ssh.sftp.delete"}) {
    EXPECT_EQ(activity_count(action), 1) << action;
  }
  EXPECT_EQ(text("SELECT details_json FROM activity_events WHERE action = 'ssh.sftp.rename'"),
            R"({"newPath":")" + moved + R"(","oldPath":")" + made + R"("})");

  auto root_refused = bus::SshCommands(*bus).create_ssh_sftp_directory(main_id, session, "/");
  ASSERT_FALSE(root_refused);
  EXPECT_THAT(root_refused.error().message(), HasSubstr("the remote root cannot be modified"));
  EXPECT_EQ(activity_count("ssh.sftp.mkdir"), 1);
}

TEST_F(SshOperationCommandsTest, UploadDownloadRoundTrip) {
  open_sftp();
  std::string content;
  for (int i = 0; i < 4096; ++i) content += "line " + std::to_string(i) + "\n";
  const fs::path source = dir / "source.txt";
  std::ofstream(source, std::ios::binary) << content;
  const std::string remote = remote_dir + "/remote.txt";
  const fs::path back = dir / "back.txt";

  auto up = bus::SshCommands(*bus).upload_ssh_sftp_file({main_id, session, source.string(), remote, false}, "upload",
                                                        Starter::Person);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->status, "pending");
  EXPECT_EQ(wait_finished(up->transfer_id).status, "success");
  auto down = bus::SshCommands(*bus).upload_ssh_sftp_file({main_id, session, back.string(), remote, false}, "download",
                                                          Starter::Automation);
  ASSERT_TRUE(down) << down.error().message();
  EXPECT_EQ(wait_finished(down->transfer_id).status, "success");
  EXPECT_TRUE(read_file(back) == content);
  EXPECT_EQ(activity_count("ssh.sftp.transfer.start"), 2);
  EXPECT_EQ(text("SELECT details_json FROM activity_events WHERE target = ?1", {Param(down->transfer_id)}),
            R"({"connectionId":")" + connection + R"(","direction":"download"})");

  struct Refused {
    std::string local_path;
    std::string direction;
    Starter starter;
    std::string error;
  };
  for (const auto& refused : std::vector<Refused>{
           {source.string(), "sideways", Starter::Person, "sftp transfer direction must be upload or download"},
           {"relative.txt", "upload", Starter::Automation, "local transfer path is invalid: "},
       }) {
    auto result = bus::SshCommands(*bus).upload_ssh_sftp_file({main_id, session, refused.local_path, remote, true},
                                                              refused.direction, refused.starter);
    ASSERT_FALSE(result) << refused.local_path;
    EXPECT_THAT(result.error().message(), HasSubstr(refused.error));
  }
  EXPECT_EQ(activity_count("ssh.sftp.transfer.start"), 2);
}

TEST_F(SshOperationCommandsTest, TransferListAndCancel) {
  open_sftp();
  const fs::path small = dir / "small.txt";
  std::ofstream(small, std::ios::binary) << "small\n";
  auto done = bus::SshCommands(*bus).upload_ssh_sftp_file(
      {main_id, session, small.string(), remote_dir + "/small.txt", false}, "upload", Starter::Person);
  ASSERT_TRUE(done) << done.error().message();
  ASSERT_EQ(wait_finished(done->transfer_id).status, "success");

  // Cancelled right after the start, far from the end of its 64 MiB.
  const fs::path large = dir / "large.bin";
  { std::ofstream(large, std::ios::binary).flush(); }
  fs::resize_file(large, 64u << 20);
  const std::string target = remote_dir + "/large.bin";
  auto started = bus::SshCommands(*bus).upload_ssh_sftp_file({main_id, session, large.string(), target, false},
                                                             "upload", Starter::Person);
  ASSERT_TRUE(started) << started.error().message();
  auto cancelling = bus::SshCommands(*bus).cancel_ssh_sftp_transfer(main_id, started->transfer_id);
  ASSERT_TRUE(cancelling) << cancelling.error().message();
  EXPECT_THAT(cancelling->status, ::testing::AnyOf("pending", "running"));
  auto cancelled = wait_finished(started->transfer_id);
  EXPECT_EQ(cancelled.status, "cancelled");
  EXPECT_FALSE(fs::exists(target));

  auto listed = bus::SshCommands(*bus).list_ssh_sftp_transfers(main_id, session);
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<std::pair<std::string, std::string>> states;
  for (const auto& state : *listed) states.emplace_back(state.transfer_id, state.status);
  EXPECT_THAT(states, ::testing::UnorderedElementsAre(std::pair(done->transfer_id, std::string("success")),
                                                      std::pair(started->transfer_id, std::string("cancelled"))));

  // A finished transfer keeps its outcome; another workspace sees none of them.
  auto finished = bus::SshCommands(*bus).cancel_ssh_sftp_transfer(main_id, done->transfer_id);
  ASSERT_TRUE(finished) << finished.error().message();
  EXPECT_EQ(finished->status, "success");
  for (const auto& [workspace, transfer] : std::vector<std::pair<std::string, std::string>>{
           {main_id, "no-such-transfer"}, {add_workspace("Other"), done->transfer_id}}) {
    auto unknown = bus::SshCommands(*bus).cancel_ssh_sftp_transfer(workspace, transfer);
    ASSERT_FALSE(unknown) << transfer;
    EXPECT_EQ(unknown.error().message(), "not found: SFTP transfer");
  }
}

TEST_F(SshOperationCommandsTest, HostKeys) {
  const std::string host = *env_text("OSTREL_TEST_SSH_HOST");
  const auto port = static_cast<std::uint16_t>(std::stoi(*env_text("OSTREL_TEST_SSH_PORT")));
  // The connect trusted the key on first use, by fingerprint only.
  auto trusted = bus::SshCommands(*bus).get_ssh_host_fingerprint(main_id, host, port);
  ASSERT_TRUE(trusted) << trusted.error().message();
  ASSERT_TRUE(trusted->has_value());
  auto all = bus::SshCommands(*bus).list_all_ssh_fingerprints(main_id);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 1u);

  auto reset = bus::SshCommands(*bus).reset_ssh_host_fingerprint(main_id, host, port);
  ASSERT_TRUE(reset) << reset.error().message();
  EXPECT_TRUE(*reset);
  EXPECT_EQ(text("SELECT target FROM activity_events WHERE action = 'ssh.host_key.reset'"),
            host + ":" + std::to_string(port));
  auto gone = bus::SshCommands(*bus).get_ssh_host_fingerprint(main_id, host, port);
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_FALSE(gone->has_value());

  // The server's public key file is "type base64 comment".
  std::istringstream key(read_file(*env_text("OSTREL_TEST_SSH_HOST_KEY")));
  std::string type, data;
  key >> type >> data;
  const std::string line = "[" + host + "]:" + std::to_string(port) + " " + type + " " + data + "\n";
  auto imported = bus::SshCommands(*bus).import_ssh_known_hosts(main_id, line);
  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_EQ(imported->imported, 1u);
  EXPECT_EQ(activity_count("ssh.known_hosts.import"), 1);
  auto exported = bus::SshCommands(*bus).export_ssh_known_hosts(main_id);
  ASSERT_TRUE(exported) << exported.error().message();
  EXPECT_EQ(exported->entry_count, 1u);
  EXPECT_EQ(exported->content, line);

  auto blank = bus::SshCommands(*bus).import_ssh_known_hosts(main_id, "  \n");
  ASSERT_FALSE(blank);
  EXPECT_THAT(blank.error().message(), HasSubstr("known_hosts content cannot be empty"));
  EXPECT_EQ(activity_count("ssh.known_hosts.import"), 1);
}

}  // namespace
}  // namespace ostrel::bus::testing
