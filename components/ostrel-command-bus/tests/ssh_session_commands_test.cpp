// SSH terminal sessions through the bus on the loopback OpenSSH server: open and close, and
// the sessions of a deleted workspace's connections closed after its commit.
#include <cstdlib>

#include "ostrel/bus/ssh_commands.hpp"
#include "ostrel/bus/workspace_commands.hpp"
#include "ostrel/ssh/ssh_service.hpp"
#include "support.hpp"

namespace ostrel::bus::testing {
namespace {

class SshSessionCommandsTest : public BusTest {
 protected:
  void SetUp() override {
    OSTREL_REQUIRE_SSH_SERVER();
    BusTest::SetUp();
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
