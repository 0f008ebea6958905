// The terminal road on the loopback OpenSSH server of scripts/with-services.sh: output reaches
// the page as the window event until the page registers a channel, then on the channel.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "harness.hpp"

namespace ostrel::desktop::testing {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

template <class Pred>
bool wait_until(Pred&& pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

bool any_data_contains(const std::vector<core::json::Value>& payloads, std::string_view needle) {
  for (const auto& p : payloads) {
    const auto* data = p.find("data");
    if (data != nullptr && data->as_string().find(needle) != std::string::npos) return true;
  }
  return false;
}

class SshTerminalTest : public CommandsTest {
 protected:
  void SetUp() override {
    if (!env("OSTREL_TEST_SSH_PORT")) {
      if (env("CI") == std::optional<std::string>("true")) FAIL() << "OSTREL_TEST_SSH_PORT is not set";
      GTEST_SKIP() << "needs the OpenSSH server of scripts/with-services.sh";
    }
    CommandsTest::SetUp();
  }
  std::vector<core::json::Value> event_payloads() {
    std::vector<core::json::Value> out;
    for (auto& [name, payload] : shell.events()) {
      EXPECT_EQ(name, "ssh://terminal-data");
      out.push_back(payload);
    }
    return out;
  }
  Answer input(const std::string& ws, const std::string& session, const std::string& data) {
    core::json::Value in = core::json::Value::object();
    in.insert("workspaceId", ws);
    in.insert("sessionId", session);
    in.insert("data", data);
    core::json::Value args = core::json::Value::object();
    args.insert("input", std::move(in));
    return call_with("ssh_session_input", std::move(args));
  }
};

TEST_F(SshTerminalTest, OutputTakesTheEventThenTheRegisteredChannel) {
  const std::string ws = active_workspace();
  core::json::Value connection = core::json::Value::object();
  connection.insert("workspaceId", ws);
  connection.insert("name", "loopback");
  connection.insert("host", *env("OSTREL_TEST_SSH_HOST"));
  connection.insert("port", std::stoi(*env("OSTREL_TEST_SSH_PORT")));
  connection.insert("username", env("OSTREL_TEST_SSH_USER").value_or(""));
  connection.insert("authKind", "private-key");
  connection.insert("keyPath", *env("OSTREL_TEST_SSH_KEY_DIR") + "/id_ed25519");
  core::json::Value save_args = core::json::Value::object();
  save_args.insert("input", connection);
  auto saved = call_with("ssh_connection_save", std::move(save_args));
  ASSERT_TRUE(saved.ok) << saved.text();
  const std::string connection_id = saved["id"].as_string();
  EXPECT_EQ(call("ssh_connections_list", R"({"workspaceId":")" + ws + R"("})").value.size(), 1u);

  auto summary = call("ssh_session_connect", R"({"input":{"workspaceId":")" + ws + R"(","connectionId":")" +
                                                 connection_id + R"(","cols":500,"rows":null}})");
  ASSERT_TRUE(summary.ok) << summary.text();
  EXPECT_EQ(summary["status"].as_string(), "connected");
  EXPECT_EQ(summary["cols"].as_i64(), 300);  // clamped
  const std::string session = summary["sessionId"].as_string();

  auto ack = input(ws, session, "echo first-$((40+2))\n");
  ASSERT_TRUE(ack.ok) << ack.text();
  EXPECT_EQ(ack["data"].as_string(), "Input accepted by SSH PTY stream.\r\n");
  EXPECT_TRUE(wait_until([&] { return any_data_contains(event_payloads(), "first-42"); }));

  auto channel = std::make_shared<FakeChannel>();
  shell.add_channel(7, channel);
  auto registered = call("ssh_register_terminal_channel", R"({"channel":{"__channel":7}})");
  ASSERT_TRUE(registered.ok) << registered.text();
  EXPECT_TRUE(registered.value.is_null());
  ASSERT_TRUE(input(ws, session, "echo second-$((40+3))\n").ok);
  EXPECT_TRUE(wait_until([&] { return any_data_contains(channel->delivered(), "second-43"); }));
  EXPECT_FALSE(any_data_contains(event_payloads(), "second-43"));

  auto closed =
      call("ssh_session_close", R"({"input":{"workspaceId":")" + ws + R"(","sessionId":")" + session + R"("}})");
  ASSERT_TRUE(closed.ok) << closed.text();
  EXPECT_EQ(closed["status"].as_string(), "disconnected");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM activity_events WHERE action IN ('ssh.session.connect', "
                   "'ssh.session.close')"),
            2);
  EXPECT_NE(text("SELECT content FROM ssh_terminal_history WHERE session_id = '" + session + "'").find("first-42"),
            std::string::npos);
  auto gone = input(ws, session, "x");
  EXPECT_FALSE(gone.ok);
}

}  // namespace
}  // namespace ostrel::desktop::testing
