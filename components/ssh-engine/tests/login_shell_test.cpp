// The login shell around remote commands: how often an account's start-up files run for
// one-shot commands and task steps, against OpenSSH's client doing the same work, and what
// is said when an account cannot run a command at all.
#include "ostrel/ssh/one_shot.hpp"
#include "own_sshd.hpp"
#include "task_run_fixture.hpp"

namespace ostrel::ssh {
namespace {

using namespace task_testing;

// Each start-up account's file appends a line to the file that this test's own server names
// (scripts/services/sshd.sh); the same work by OpenSSH's client gives the count to match.
TEST_F(TaskRunTest, StartUpFilesRunAsOftenAsWithOpenSsh) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_STARTUP_USERS");
  const auto users = testing::accounts("OSTREL_TEST_SSH_STARTUP_USERS");
  ASSERT_FALSE(users.empty());
  ostrel::storage::testing::TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  const fs::path log = dir.path() / "start-up.log";
  const fs::path host_key = dir.path() / "host_key";
  ASSERT_EQ(run_command("ssh-keygen -q -N '' -t ed25519 -f " + quote(host_key.string())).exit_code, 0);
  const std::uint16_t port = testing::free_loopback_port();
  testing::OwnSshd server(dir.path(), port, std::vector<fs::path>{host_key},
                          "SetEnv OSTREL_TEST_STARTUP_LOG=" + log.string() + "\n");
  ASSERT_TRUE(db_->execute("UPDATE connections SET port = ?1 WHERE id = 'c1'", {Param(port)}));
  const auto restart = [&] {
    std::ofstream(log, std::ios::trunc).close();
    fs::permissions(log, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
  };
  const auto runs = [&] {
    std::ifstream in(log);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line == "start-up";
    return n;
  };

  for (const auto& [shell, user] : users) {
    SCOPED_TRACE(shell);
    ASSERT_TRUE(db_->execute("UPDATE ssh_connections SET username = ?1 WHERE connection_id = 'c1'", {Param(user)}));
    restart();
    ASSERT_EQ(remote_as(user, std::to_string(port), "echo one").output, "one\n");
    const int one = runs();
    ASSERT_GE(one, 1) << "the account's start-up file did not run";
    restart();
    ASSERT_EQ(remote_as(user, std::to_string(port), "echo one").output, "one\n");
    ASSERT_EQ(remote_as(user, std::to_string(port), "echo two").output, "two\n");
    const int two = runs();

    restart();
    auto connection = service().get_connection("w1", "c1");
    ASSERT_TRUE(connection) << connection.error().message();
    auto shot = one_shot::run(service(), *connection, "echo one", 15000ms);
    ASSERT_TRUE(shot) << shot.error().message();
    EXPECT_EQ(shot->stdout_text, "one\n");
    EXPECT_EQ(runs(), one) << "one command";

    restart();
    const auto done = wait_finished(run(save({command("echo one"), command("echo two")}, "Start-up " + shell)));
    EXPECT_EQ(done.status, "success") << ::testing::PrintToString(event_summary());
    EXPECT_EQ(runs(), two) << "a task of two steps";
  }
}

// Accounts of scripts/services/sshd.sh whose login shell never runs the line: nologin and
// false as the shell, and a bash whose start-up file exits with status 3.
TEST_F(TaskRunTest, AccountsThatCannotRunCommandsAreToldSo) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_PORT");
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_REFUSING_USERS");
  const auto users = testing::accounts("OSTREL_TEST_SSH_REFUSING_USERS");
  const std::map<std::string, int> statuses{{"nologin", 1}, {"false", 1}, {"startup", 3}};
  std::vector<std::string> kinds;
  for (const auto& [kind, user] : users) kinds.push_back(kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"nologin", "false", "startup"}));
  for (const auto& [kind, user] : users) {
    SCOPED_TRACE(kind);
    const int status = statuses.at(kind);
    const std::string reason = fmt::format(
        "The command did not start: the account's login shell ended with status {} before running it (the account "
        "cannot run commands, or a shell start-up file failed)",
        status);
    ASSERT_TRUE(db_->execute("UPDATE ssh_connections SET username = ?1 WHERE connection_id = 'c1'", {Param(user)}));
    auto connection = service().get_connection("w1", "c1");
    ASSERT_TRUE(connection) << connection.error().message();
    auto shot = one_shot::run(service(), *connection, "echo hi", 15000ms);
    ASSERT_FALSE(shot) << shot->stdout_text;
    EXPECT_EQ(shot.error().kind(), core::ErrorKind::Unsupported);
    EXPECT_EQ(shot.error().text(), reason + ".");

    const auto done = wait_finished(run(save({command("echo hi")}, "Refused " + kind)));
    EXPECT_EQ(done.status, "failed");
    EXPECT_EQ(done.error_message, std::optional<std::string>(reason));
  }
}

}  // namespace
}  // namespace ostrel::ssh
