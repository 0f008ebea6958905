// Remote files through the dispatcher: browsing and changes on the loopback OpenSSH server,
// transfers checked with sha256sum, and the paramiko server's stalls and lies for cancel,
// close and broken downloads.
#include <unistd.h>

#include "ssh_fixture.hpp"

namespace ostrel::desktop::testing {
namespace {

namespace fs = std::filesystem;
using core::json::Value;

// Fixture for tests that drive the SFTP commands of one session. A test opens the channel with
// ssh_sftp_open, makes its folder with make_remote, starts transfers and waits for each with
// finished. Effects are also checked straight on disk through std::filesystem, so the server has
// to share this machine's file system.
class SshSftpTest : public SshCommandsTest {
 protected:
  // The pairs in `more` join the two ids inside one "input" object: {{"path", "/"}} gives
  // {"input": {"workspaceId": ws, "sessionId": session, "path": "/"}}.
  Value session_input(const std::string& session, std::initializer_list<std::pair<const char*, Value>> more = {}) {
    Value in = object({{"workspaceId", ws}, {"sessionId", session}});
    for (const auto& [key, value] : more) in.insert(key, value);
    return object({{"input", in}});
  }
  Answer sftp(const std::string& command, const std::string& session,
              std::initializer_list<std::pair<const char*, Value>> more = {}) {
    return call_with(command, session_input(session, more));
  }
  // The direction completes the command name, so "upload" calls ssh_sftp_upload. `local` is the
  // source of an upload and the target of a download. The answer only tells that the transfer was
  // taken on; finished gives its outcome.
  Answer transfer(const std::string& direction, const std::string& session, const fs::path& local,
                  const std::string& remote, bool overwrite = false) {
    return sftp("ssh_sftp_" + direction, session,
                {{"localPath", local.string()}, {"remotePath", remote}, {"overwrite", overwrite}});
  }
  // A new folder under the remote home, made through the command (the server's user may be
  // another than this one).
  fs::path make_remote(const std::string& session, const Answer& opened) {
    // The process id and the test name keep parallel runs apart, as in
    // "ostrel-desktop-sftp-4711-TransfersKeepTheBytes". The member is set before the folder
    // exists, so TearDown clears up even after a failed create.
    remote =
        fs::path(opened["homePath"].as_string()) / ("ostrel-desktop-sftp-" + std::to_string(::getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::error_code ec;
    // Clears what an earlier process with the same id may have left. A folder that does not exist
    // is no error here, and the error code overload does not throw.
    fs::remove_all(remote, ec);
    auto made = sftp("ssh_sftp_create_directory", session, {{"path", remote.string()}});
    // EXPECT and not ASSERT: an ASSERT returns without a value, which a function returning a path
    // cannot do.
    EXPECT_TRUE(made.ok) << made.text();
    return remote;
  }
  void TearDown() override {
    SshCommandsTest::TearDown();
    std::error_code ec;
    // The path is still empty when a test never reached make_remote, as in the paramiko test
    // below.
    if (!remote.empty()) fs::remove_all(remote, ec);
  }
  fs::path remote;

  // The transfer's state once it has ended.
  Value finished(const std::string& session, const std::string& transfer_id) {
    // Holds the newest row seen for this transfer. If the wait runs out, the caller gets that
    // unfinished row, or an empty value when the transfer was never listed, and its own status
    // check fails.
    Value last;
    wait_until([&] {
      auto listed = sftp("ssh_sftp_transfers_list", session);
      for (const auto& t : listed.value.as_array()) {
        if (at(t, "transferId").as_string() != transfer_id) continue;
        last = t;
        const auto& status = at(t, "status").as_string();
        // Success, failure and cancel all end the wait; the caller decides which one it expected.
        return status != "pending" && status != "running";
      }
      return false;
    });
    return last;
  }
};

TEST_F(SshSftpTest, BrowsesAndChangesRemoteFiles) {
  const std::string session = connect();
  // A connected session has no SFTP channel yet: until ssh_sftp_open has run, even a listing of
  // "/" is refused.
  EXPECT_EQ(refusal(sftp("ssh_sftp_list_directory", session, {{"path", "/"}})),
            "validation error: SFTP channel has not been initialized");
  auto opened = sftp("ssh_sftp_open", session);
  ASSERT_TRUE(opened.ok) << opened.text();
  EXPECT_EQ(opened["connectionId"].as_string(), connection_id);
  EXPECT_FALSE(opened["homePath"].as_string().empty());
  // Opening a second time is allowed and answers with the same home folder.
  EXPECT_EQ(sftp("ssh_sftp_open", session)["homePath"], opened["homePath"]);

  make_remote(session, opened);
  // "full" gets a file inside so that the directory delete in the table below has something to
  // fail on.
  fs::create_directories(remote / "full");
  std::ofstream(remote / "full" / "keep") << "x";
  std::ofstream(remote / "a.txt") << "hello";

  auto made = sftp("ssh_sftp_create_directory", session, {{"path", (remote / "made").string()}});
  ASSERT_TRUE(made.ok) << made.text();
  EXPECT_TRUE(made.value.is_null());
  EXPECT_TRUE(fs::is_directory(remote / "made"));
  EXPECT_EQ(sftp("ssh_sftp_stat", session, {{"path", (remote / "made").string()}})["kind"].as_string(), "directory");
  // The answer carries the normalised path: "/./" drops out and "made/.." cancels, which leaves
  // a.txt directly under the folder. The size is the 5 bytes of "hello".
  auto file = sftp("ssh_sftp_stat", session, {{"path", remote.string() + "/./made/../a.txt"}});
  EXPECT_EQ(file["kind"].as_string(), "file");
  EXPECT_EQ(file["size"].as_u64().value_or(0), 5u);
  EXPECT_EQ(file["path"].as_string(), (remote / "a.txt").string());

  ASSERT_TRUE(sftp("ssh_sftp_rename", session,
                   {{"oldPath", (remote / "a.txt").string()}, {"newPath", (remote / "b.txt").string()}})
                  .ok);
  EXPECT_TRUE(fs::exists(remote / "b.txt"));
  auto listing = sftp("ssh_sftp_list_directory", session, {{"path", remote.string()}});
  ASSERT_TRUE(listing.ok) << listing.text();
  // A set, because the order of the entries is not checked. The exact comparison also rules out
  // "." and ".." entries and the old name a.txt.
  std::set<std::string> names;
  for (const auto& e : listing["entries"].as_array()) names.insert(at(e, "name").as_string());
  EXPECT_EQ(names, (std::set<std::string>{"b.txt", "full", "made"}));

  ASSERT_TRUE(sftp("ssh_sftp_delete", session, {{"path", (remote / "b.txt").string()}, {"isDirectory", false}}).ok);
  ASSERT_TRUE(sftp("ssh_sftp_delete", session, {{"path", (remote / "made").string()}, {"isDirectory", true}}).ok);
  EXPECT_FALSE(fs::exists(remote / "b.txt"));
  EXPECT_FALSE(fs::exists(remote / "made"));
  // Two, because make_remote creates its folder through the same command as "made". The counts are
  // taken before the refused calls below.
  EXPECT_EQ(activities("ssh.sftp.mkdir"), 2);
  EXPECT_EQ(activities("ssh.sftp.rename"), 1);
  EXPECT_EQ(activities("ssh.sftp.delete"), 2);

  // Each refusal is the start of the expected message. "/tmp/.." comes down to "/" and so counts
  // as the root, and the rename without oldPath already fails when its arguments are read.
  const struct {
    const char* command;
    Value input;
    std::string refusal;
  } refused[] = {
      {"ssh_sftp_list_directory", object({{"path", "relative/dir"}}),
       "validation error: remote path must be an absolute POSIX path"},
      {"ssh_sftp_create_directory", object({{"path", "/tmp/.."}}),
       "validation error: the remote root cannot be modified"},
      {"ssh_sftp_stat", object({{"path", (remote / "missing").string()}}),
       "configuration error: stat remote path failed"},
      {"ssh_sftp_delete", object({{"path", (remote / "full").string()}, {"isDirectory", true}}),
       "configuration error: delete remote path failed"},
      {"ssh_sftp_rename", object({{"newPath", "/x"}}), "invalid args `input` for command `ssh_sftp_rename`"},
  };
  for (const auto& r : refused) {
    // The rows hold only what differs between them; the ids are added to a copy, as the table is
    // const.
    Value in = r.input;
    in.insert("workspaceId", ws);
    in.insert("sessionId", session);
    const std::string why = refusal(call_with(r.command, object({{"input", in}})));
    EXPECT_TRUE(why.starts_with(r.refusal)) << r.command << ": " << why;
  }
  // The refused delete must not have emptied the folder on its way to failing.
  EXPECT_TRUE(fs::exists(remote / "full" / "keep"));
  // The session is live and the path is fine, so the foreign workspace is the one reason left to
  // refuse.
  Value elsewhere = object({{"workspaceId", "another-workspace"}, {"sessionId", session}, {"path", "/"}});
  EXPECT_FALSE(call_with("ssh_sftp_list_directory", object({{"input", elsewhere}})).ok);
}

TEST_F(SshSftpTest, TransfersKeepTheBytes) {
  auto channel = std::make_shared<FakeChannel>();
  // The number has to match the "__channel" of the registration below; it is how the page's
  // channel is found.
  shell.add_channel(9, channel);
  ASSERT_TRUE(call("ssh_register_sftp_transfer_channel", R"({"channel":{"__channel":9}})").ok);
  const std::string session = connect();
  auto opened = sftp("ssh_sftp_open", session);
  ASSERT_TRUE(opened.ok) << opened.text();
  make_remote(session, opened);
  const fs::path source = scratch / "source.bin";
  // 3 MiB and 17 bytes, 3145745 in all: an odd length, so a copy in even blocks ends with a short
  // one.
  write_random(source, 3 * 1024 * 1024 + 17, 1);

  auto up = transfer("upload", session, source, (remote / "up.bin").string());
  ASSERT_TRUE(up.ok) << up.text();
  // The command answers before any byte has to be moved, hence "pending" and the wait that
  // follows.
  EXPECT_EQ(up["status"].as_string(), "pending");
  EXPECT_EQ(up["direction"].as_string(), "upload");
  auto up_done = finished(session, up["transferId"].as_string());
  ASSERT_EQ(at(up_done, "status").as_string(), "success") << core::json::to_string(up_done);
  EXPECT_EQ(sha256sum(remote / "up.bin"), sha256sum(source));

  // Fetches the uploaded copy back under a new name, so matching the source proves the round trip.
  auto down = transfer("download", session, scratch / "back.bin", (remote / "up.bin").string());
  ASSERT_TRUE(down.ok) << down.text();
  ASSERT_EQ(at(finished(session, down["transferId"].as_string()), "status").as_string(), "success");
  EXPECT_EQ(sha256sum(scratch / "back.bin"), sha256sum(source));

  // An existing target stays as it was unless the transfer may overwrite it.
  const fs::path other = scratch / "other.bin";
  write_random(other, 100 * 1024, 2);
  auto kept = transfer("upload", session, other, (remote / "up.bin").string());
  // The existing target does not refuse the command: the transfer is accepted and then ends as
  // "failed".
  ASSERT_TRUE(kept.ok) << kept.text();
  EXPECT_EQ(at(finished(session, kept["transferId"].as_string()), "status").as_string(), "failed");
  EXPECT_EQ(sha256sum(remote / "up.bin"), sha256sum(source));
  auto replaced = transfer("upload", session, other, (remote / "up.bin").string(), true);
  ASSERT_TRUE(replaced.ok) << replaced.text();
  EXPECT_EQ(at(finished(session, replaced["transferId"].as_string()), "status").as_string(), "success");
  // The new content is 100 KiB over a file of 3 MiB, so an equal checksum also shows that no tail
  // of the longer old file stayed behind.
  EXPECT_EQ(sha256sum(remote / "up.bin"), sha256sum(other));

  auto listed = sftp("ssh_sftp_transfers_list", session);
  ASSERT_TRUE(listed.ok);
  // The list runs from the newest transfer to the oldest.
  EXPECT_EQ(at(listed.value.as_array()[0], "transferId"), replaced["transferId"]);
  // Up, down, kept and replaced: the one that failed on the existing target had started too and
  // counts.
  EXPECT_EQ(activities("ssh.sftp.transfer.start"), 4);
  // The message may arrive after the list already shows the end, so it is waited for. The id and
  // "success" must stand in the same message.
  EXPECT_TRUE(wait_until([&] {
    for (const auto& m : channel->delivered()) {
      const std::string text = core::json::to_string(m);
      if (text.find(replaced["transferId"].as_string()) != std::string::npos &&
          text.find("success") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));

  EXPECT_EQ(refusal(transfer("upload", session, "", (remote / "x").string())),
            "validation error: local transfer path is invalid");
  // The root is refused for a download as well, in the same words as for a change, although a
  // download would only read it.
  EXPECT_EQ(refusal(transfer("download", session, scratch / "x", "/")),
            "validation error: the remote root cannot be modified");
  // A cancel names the transfer and its workspace, not the session.
  EXPECT_EQ(refusal(call_with("ssh_sftp_cancel_transfer",
                              object({{"input", object({{"workspaceId", ws}, {"transferId", "no-such"}})}}))),
            "not found: SFTP transfer");
  EXPECT_TRUE(refusal(call_with("ssh_sftp_upload", session_input(session, {{"remotePath", "/x"}})))
                  .starts_with("invalid args `input` for command `ssh_sftp_upload`"));
}

// The paramiko server answers a stat of "slow-<ms>-..." late, so a transfer is still pending
// while the test acts on it.
class SshSftpQuirkTest : public SshSftpTest {
 protected:
  void SetUp() override {
    SshSftpTest::SetUp();
    // A skip or a failed ASSERT in the base SetUp returns from that function only, so it has to be
    // looked for here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    if (!env("OSTREL_TEST_SSH_NONE_PORT") || !env("OSTREL_TEST_SSH_QUIRK_SFTP_ROOT")) {
      // On CI a missing server is a failure, since a skip there could go unnoticed; elsewhere the
      // test is skipped.
      if (env("CI") == std::optional<std::string>("true")) FAIL() << "the paramiko server is not running";
      GTEST_SKIP() << "needs the paramiko server of scripts/with-services.sh";
    }
    root = *env("OSTREL_TEST_SSH_QUIRK_SFTP_ROOT");
    tag = std::to_string(::getpid());
  }
  void TearDown() override {
    std::error_code ec;
    for (const auto& p : made) fs::remove(p, ec);
    SshSftpTest::TearDown();
  }
  // Writes the file straight into the folder the server shows as its root and returns the path the
  // server knows: root/slow-1500-4711.bin becomes "/slow-1500-4711.bin". The prefix picks how the
  // server misbehaves.
  std::string remote_file(const std::string& prefix, std::size_t size) {
    const fs::path p = root / (prefix + tag + ".bin");
    write_random(p, size, 3);
    made.push_back(p);
    return "/" + p.filename().string();
  }
  fs::path root;
  std::string tag;
  std::vector<fs::path> made;
};

TEST_F(SshSftpQuirkTest, CancelCloseAndALyingServer) {
  const std::string session = connect(true);
  ASSERT_TRUE(sftp("ssh_sftp_open", session).ok);

  // The late stat, 1500 ms, is the time in which the second transfer and the cancel must find the
  // first one still pending.
  const std::string slow = remote_file("slow-1500-", 200 * 1024);
  auto pending = transfer("download", session, scratch / "cancelled.bin", slow);
  ASSERT_TRUE(pending.ok) << pending.text();
  const std::string cancelled_id = pending["transferId"].as_string();
  // The second transfer is refused in the answer itself and never becomes a row that fails later.
  EXPECT_TRUE(refusal(transfer("download", session, scratch / "second.bin", slow))
                  .ends_with("only one SFTP transfer can run per SSH connection"));
  auto cancel = call_with("ssh_sftp_cancel_transfer",
                          object({{"input", object({{"workspaceId", ws}, {"transferId", cancelled_id}})}}));
  ASSERT_TRUE(cancel.ok) << cancel.text();
  EXPECT_EQ(at(finished(session, cancelled_id), "status").as_string(), "cancelled");
  EXPECT_FALSE(fs::exists(scratch / "cancelled.bin"));

  // A close or a reconnect cancel naming another workspace is refused and leaves this
  // session's transfer alone.
  auto kept = transfer("download", session, scratch / "kept.bin", slow);
  ASSERT_TRUE(kept.ok) << kept.text();
  for (const char* command : {"ssh_session_close", "ssh_session_reconnect_cancel"}) {
    auto foreign =
        call_with(command, object({{"input", object({{"workspaceId", "another-workspace"}, {"sessionId", session}})}}));
    EXPECT_FALSE(foreign.ok) << command;
  }
  // Had one of the foreign calls reached the session, this transfer could not have ended in
  // success.
  EXPECT_EQ(at(finished(session, kept["transferId"].as_string()), "status").as_string(), "success");
  // The leading "/" has to go: joining a path with an absolute one drops the left side, and root
  // would be lost.
  EXPECT_EQ(sha256sum(scratch / "kept.bin"), sha256sum(root / slow.substr(1)));

  // A file that ends before its announced size fails the download and leaves nothing.
  auto broken = transfer("download", session, scratch / "short.bin", remote_file("short-", 600 * 1024));
  ASSERT_TRUE(broken.ok) << broken.text();
  auto broken_done = finished(session, broken["transferId"].as_string());
  EXPECT_EQ(at(broken_done, "status").as_string(), "failed");
  // The error must name the early end, so that a download failing for some other reason does not
  // pass.
  EXPECT_NE(at(broken_done, "error").as_string().find("ended before"), std::string::npos)
      << at(broken_done, "error").as_string();
  EXPECT_FALSE(fs::exists(scratch / "short.bin"));

  // The same command that was refused for the other workspace works for the session's own.
  ASSERT_TRUE(
      call_with("ssh_session_close", object({{"input", object({{"workspaceId", ws}, {"sessionId", session}})}})).ok);
}

}  // namespace
}  // namespace ostrel::desktop::testing
