// The service's shared state: output callbacks as copies see them, and the session map.
#include <gtest/gtest.h>

#include "ssh_test_support.hpp"

namespace ostrel::ssh {
namespace {

namespace json = core::json;

class SshServiceStateTest : public testing::SshDbTest {};

TEST_F(SshServiceStateTest, EmissionsReachTheCallbackInstalledThroughAnyCopy) {
  SshService task_copy = service();  // as handed to a running task
  json::Value record = json::Value::ordered_object();
  record.insert("sessionId", "s1");
  record.insert("data", "a\nb");

  task_copy.emit_terminal_payload("s1", "a\nb", std::nullopt, 0);  // no callback: dropped, not queued
  std::vector<std::string> seen;
  service().set_terminal_output_callback([&](const TerminalOutput& out) {
    seen.push_back(std::string(out.session_id) + " " + std::string(out.data) + " " +
                   std::string(out.status.value_or("-")) + " " + std::to_string(out.reconnect_attempt));
  });
  task_copy.emit_terminal_payload("s1", "a\nb", std::nullopt, 0);
  task_copy.emit_terminal_payload("s1", "lost\r\n", "reconnecting", 2);
  task_copy.emit_sftp_transfer(record);  // another slot
  EXPECT_EQ(seen, (std::vector<std::string>{"s1 a\nb - 0", "s1 lost\r\n reconnecting 2"}));

  // A callback may install another one: the slot's lock is not held while it runs.
  std::vector<std::string> later;
  service().set_sftp_transfer_callback([&](const std::string&) {
    service().set_sftp_transfer_callback([&](const std::string& text) { later.push_back(text); });
  });
  task_copy.emit_sftp_transfer(record);
  task_copy.emit_sftp_transfer(record);
  EXPECT_EQ(later.size(), 1u);
}

TEST_F(SshServiceStateTest, SessionsAreSharedAndReplacedById) {
  SshService other = service();
  SshSessionState first;
  first.summary.session_id = "s1";
  first.summary.status = "connected";
  service().register_session("s1", first);
  EXPECT_EQ(other.session_summary("s1")->status, "connected");

  SshSessionState second = first;
  second.summary.status = "degraded";
  other.register_session("s1", second);
  EXPECT_EQ(service().session_summary("s1")->status, "degraded");

  auto removed = service().remove_session("s1");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->summary.status, "degraded");
  EXPECT_EQ(other.session_summary("s1"), std::nullopt);
  EXPECT_EQ(other.remove_session("s1").has_value(), false);
}

}  // namespace
}  // namespace ostrel::ssh
