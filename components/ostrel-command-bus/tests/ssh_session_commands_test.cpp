// SSH terminal sessions through the bus on the loopback OpenSSH server: open and close, and
// the sessions of a deleted workspace's connections closed after its commit.
#include <cstdlib>

#include "ostrel/bus/ssh_commands.hpp"
#include "ostrel/bus/workspace_commands.hpp"
#include "ostrel/ssh/ssh_service.hpp"
#include "support.hpp"

namespace ostrel::bus::testing {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

class SshSessionCommandsTest : public BusTest {
 protected:
  void SetUp() override {
    if (!env("OSTREL_TEST_SSH_PORT")) {
      if (env("CI") == std::optional<std::string>("true")) FAIL() << "OSTREL_TEST_SSH_PORT is not set";
      GTEST_SKIP() << "needs the OpenSSH server of scripts/with-services.sh";
    }
    BusTest::SetUp();
  }
  // A private-key connection of the workspace to the test server.
  std::string add_ssh_connection(const std::string& workspace_id) {
    const std::string id = add_connection(workspace_id, {});
    exec("UPDATE connections SET host = ?1, port = ?2 WHERE id = ?3",
         {Param(*env("OSTREL_TEST_SSH_HOST")), Param(std::stoi(*env("OSTREL_TEST_SSH_PORT"))), Param(id)});
    exec("UPDATE ssh_connections SET username = ?1, auth_method = 'private-key', config_json = ?2 WHERE "
         "connection_id = ?3",
         {Param(env("OSTREL_TEST_SSH_USER").value_or("")),
          Param(R"({"keyPath":")" + *env("OSTREL_TEST_SSH_KEY_DIR") + R"(/id_ed25519"})"), Param(id)});
    return id;
  }
  std::string connect(const std::string& workspace_id, const std::string& connection_id) {
    auto summary = bus::SshCommands(*bus).connect_ssh_session(
        {workspace_id, connection_id, std::nullopt, std::nullopt, std::nullopt});
    EXPECT_TRUE(summary) << summary.error().message();
    return summary ? summary->session_id : std::string();
  }
};

TEST_F(SshSessionCommandsTest, OpenCloseAndWorkspaceDelete) {
  const auto session = connect(main_id, add_ssh_connection(main_id));
  ASSERT_TRUE(bus->ssh().session_snapshot(session));
  auto closed = bus::SshCommands(*bus).close_ssh_session(main_id, session);
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_EQ(closed->status, "disconnected");
  EXPECT_FALSE(bus->ssh().session_snapshot(session));
  auto cancelled = bus::SshCommands(*bus).cancel_ssh_reconnect(main_id, session);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "not found: ssh session");
  // The connect and the close are on record; a failed call records nothing.
  EXPECT_EQ(activity_count("ssh.session.connect"), 1);
  EXPECT_EQ(activity_count("ssh.session.close"), 1);
  EXPECT_FALSE(bus::SshCommands(*bus).close_ssh_session(main_id, "no-such-session"));
  EXPECT_EQ(activity_count("ssh.session.close"), 1);

  const auto other = add_workspace("Other");
  const auto connection = add_ssh_connection(other);
  const auto live = connect(other, connection);
  ASSERT_TRUE(bus->ssh().session_snapshot(live));
  ASSERT_TRUE(bus::WorkspaceCommands(*bus).delete_workspace(other));
  EXPECT_FALSE(bus->ssh().session_snapshot(live));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ssh_terminal_history WHERE connection_id = ?1", {Param(connection)}), 0);
}

}  // namespace
}  // namespace ostrel::bus::testing
