// Terminal input, output, resize and the executed-command history of live sessions, first
// without a transport, then through a real PTY on the loopback OpenSSH server.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ostrel/ssh/session_helpers.hpp"
#include "ostrel/storage/terminal_history.hpp"
#include "ssh_test_support.hpp"
#include "write_lock_holder.hpp"

namespace ostrel::ssh {
namespace {

using namespace std::chrono_literals;

class SessionTerminalTest : public testing::SshDbTest {
 protected:
  void SetUp() override {
    SshDbTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(insert_bare_connection());
    ASSERT_TRUE(db_->execute("INSERT INTO ssh_connections (connection_id, username, auth_method, config_json) "
                             "VALUES ('c1', 'u', 'password', '{}')"));
  }
  // A live session with a stored row, connected unless told otherwise.
  void open_session(const std::string& id, std::optional<NativeSshHandle> native = std::nullopt,
                    std::string status = "connected") {
    SshSessionState state;
    state.summary = testing::session_summary(id, "w1", "2024-01-01T00:00:00+00:00");
    state.summary.status = std::move(status);
    state.native = std::move(native);
    ASSERT_TRUE(storage::TerminalHistoryService(*db_).save_session(state.summary));
    service().register_session(id, std::move(state));
  }
  // The stored row's "COLSxROWS".
  std::string row_size(const std::string& id) {
    auto found = db_->query_one("SELECT cols || 'x' || rows AS size FROM ssh_terminal_history WHERE session_id = ?1",
                                {core::sqlite::Param(id)});
    if (!found || !*found) return "";
    return (**found).text("size").value_or("");
  }
  std::vector<std::string> commands() {
    core::models::SshCommandHistoryQuery query;
    query.workspace_id = "w1";
    query.include_redacted = true;
    auto rows = service().list_command_history(query);
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    if (rows) {
      for (const auto& row : *rows) out.push_back(row.command);
    }
    return out;
  }
  // Waits for the background command recorder.
  std::vector<std::string> commands_when(std::size_t n) {
    for (int i = 0; i < 500 && commands().size() < n; ++i) std::this_thread::sleep_for(10ms);
    return commands();
  }
};

TEST_F(SessionTerminalTest, InputIsJournalledBySizeAndConfirmedLinesAreRecorded) {
  open_session("s1");
  auto reply = service().send_input("w1", "s1", "ls");
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->kind, "output");
  EXPECT_EQ(reply->data, "Input accepted by SSH PTY stream.\r\n");
  EXPECT_FALSE(service().buffer_session_output("s1", "ls"));
  ASSERT_TRUE(service().send_input("w1", "s1", "\r"));
  EXPECT_EQ(commands_when(1), std::vector<std::string>{"ls"});

  // Typed ahead: recorded once the output shows it.
  ASSERT_TRUE(service().send_input("w1", "s1", "pwd\r"));
  EXPECT_FALSE(service().buffer_session_output("s1", "pwd\r\n/home\r\n$ "));
  EXPECT_EQ(commands_when(2), (std::vector<std::string>{"pwd", "ls"}));

  // A no-echo prompt's answer is never kept.
  ASSERT_TRUE(service().send_input("w1", "s1", "hunter2-typed\r"));
  auto state = service().session_snapshot("s1");
  ASSERT_EQ(state->events.size(), 4u);
  EXPECT_EQ(state->events[0].kind, "input");
  EXPECT_EQ(state->events[0].data, "<input 2 bytes>");
  EXPECT_EQ(state->events[3].data, "<input 14 bytes>");
  auto log = service().export_log("w1", "s1");
  ASSERT_TRUE(log);
  EXPECT_EQ(log->content.find("hunter2"), std::string::npos);

  // Empty input is refused before the session is looked up; a single space is sent.
  for (auto [ws, id, data, error] :
       {std::tuple{"w2", "s1", "x", "ssh session"}, std::tuple{"w1", "nope", "x", "ssh session"},
        std::tuple{" ", "s1", "x", "workspace id cannot be empty"},
        std::tuple{"w1", "s1", "", "ssh input cannot be empty"},
        std::tuple{"w1", "nope", "", "ssh input cannot be empty"}}) {
    auto refused = service().send_input(ws, id, data);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), error) << id << " '" << data << "'";
    if (std::string_view(data).empty()) EXPECT_EQ(refused.error().kind(), core::ErrorKind::Validation);
  }
  EXPECT_EQ(service().session_snapshot("s1")->events.size(), 4u);
  for (const char* status : {"degraded", "reconnecting"}) {
    open_session(status, std::nullopt, status);
    auto refused = service().send_input("w1", status, "ls\r");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "ssh session is not connected");
    EXPECT_TRUE(service().session_snapshot(status)->events.empty());
  }
}

TEST_F(SessionTerminalTest, RepeatedCommandsKeepOneRowAndFailuresNeverReachTheTerminal) {
  service().record_executed_commands("w1", "c1", "s1", {"ls", "ls", "pwd", "echo 100%"}, "2024-01-01T00:00:00Z");
  service().record_executed_commands("w1", "c1", "s2", {"echo 100%"}, "2024-01-02T00:00:00Z");
  auto all = commands();
  EXPECT_EQ(all, (std::vector<std::string>{"echo 100%", "pwd", "ls"}));
  core::models::SshCommandHistoryQuery query;
  query.workspace_id = "w1";
  query.search = "100%";
  auto found = service().list_command_history(query);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].session_id, std::optional<std::string>("s2"));
  // Invalid input is logged and skipped.
  service().record_executed_commands("w1", "", "s1", {"ls"}, "2024-01-03T00:00:00Z");
  service().record_executed_commands("w1", "c1", "s1", {"uptime"}, "not a time");
  EXPECT_EQ(commands().size(), 3u);
}

TEST_F(SessionTerminalTest, OutputBufferingPayloadsAndResize) {
  open_session("s1");
  EXPECT_FALSE(service().buffer_session_output("s1", ""));
  EXPECT_FALSE(service().buffer_session_output("missing", "x"));
  EXPECT_FALSE(service().buffer_session_output("s1", std::string(16383, 'a')));
  EXPECT_TRUE(service().buffer_session_output("s1", "b"));
  auto state = *service().session_snapshot("s1");
  state.history_flush_in_flight = true;
  service().register_session("s1", state);
  EXPECT_FALSE(service().buffer_session_output("s1", std::string(100000, 'c')));

  std::vector<std::string> seen;
  service().emit_terminal_payload("s1", "x", std::nullopt, 0);  // no callback: nothing
  service().set_terminal_output_callback([&](const TerminalOutput& out) {
    seen.push_back(std::string(out.session_id) + "|" + std::string(out.data) + "|" +
                   std::string(out.status.value_or("null")) + "|" + std::to_string(out.reconnect_attempt));
  });
  service().emit_terminal_payload("s1", "out\r\n", std::nullopt, 0);
  service().emit_terminal_payload("s1", "Reconnecting", "reconnecting", 2);
  EXPECT_EQ(seen, (std::vector<std::string>{"s1|out\r\n|null|0", "s1|Reconnecting|reconnecting|2"}));

  // No flush in flight from here on.
  state = *service().session_snapshot("s1");
  state.history_flush_in_flight = false;
  service().register_session("s1", state);

  EXPECT_EQ(service().session_dimensions("missing"), (std::pair<std::uint16_t, std::uint16_t>{120, 32}));
  for (auto [cols, rows] : {std::pair{19, 8}, std::pair{301, 100}, std::pair{20, 7}}) {
    auto refused = service().resize("w1", "s1", static_cast<std::uint16_t>(cols), static_cast<std::uint16_t>(rows));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "ssh pty size must be between 20x8 and 300x100");
  }
  ASSERT_TRUE(service().resize("w1", "s1", 20, 8));
  ASSERT_TRUE(service().resize("w1", "s1", 300, 100));
  auto resized = service().resize("w1", "s1", 132, 40);
  ASSERT_TRUE(resized);
  EXPECT_EQ(resized->kind, "resize");
  EXPECT_EQ(resized->data, "PTY resized to 132x40.\r\n");
  EXPECT_EQ(service().session_dimensions("s1"), (std::pair<std::uint16_t, std::uint16_t>{132, 40}));
  // The row follows in the background.
  for (int i = 0; i < 500 && row_size("s1") != "132x40"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(row_size("s1"), "132x40");
  EXPECT_EQ(service().session_snapshot("s1")->events.back(), *resized);
  EXPECT_FALSE(service().resize("w2", "s1", 100, 40));
  open_session("r", std::nullopt, "reconnecting");
  auto refused = service().resize("w1", "r", 100, 40);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "ssh session is not connected");
}

// A window drag while another process holds the database's write lock: every resize answers
// at once and none fails; the row takes the last size once the lock is free.
TEST_F(SessionTerminalTest, ResizesNeverWaitOnTheWriteLock) {
  open_session("s1");
  auto lock = std::make_unique<ostrel::testing::WriteLockHolder>(file());
  ASSERT_TRUE(lock->held());
  for (std::uint16_t cols : {100, 110, 120, 130}) {
    const auto asked = std::chrono::steady_clock::now();
    auto resized = service().resize("w1", "s1", cols, 30);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << cols;
    ASSERT_TRUE(resized) << resized.error().message();
  }
  EXPECT_EQ(row_size("s1"), "80x24");
  auto listed = service().list_sessions("w1");
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(std::pair(listed->front().cols, listed->front().rows), (std::pair<std::uint16_t, std::uint16_t>{130, 30}));
  lock.reset();
  // A flush that met the lock gives up after the busy timeout; the next output or resize
  // writes the row.
  for (int i = 0; i < 1000 && row_size("s1") != "130x30"; ++i) {
    if (i % 100 == 99) ASSERT_TRUE(service().resize("w1", "s1", 130, 30));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(row_size("s1"), "130x30");
}

// Reads the session's channel for `for_at_least`, or until `needle` shows, feeding the
// output path as the supervisor does; returns the text read.
std::string pump(SshService& service, const NativeSshHandle& handle, std::string_view needle,
                 std::chrono::milliseconds for_at_least = 0ms) {
  std::string text;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 10s) {
    if (!needle.empty() && text.find(needle) != std::string::npos &&
        std::chrono::steady_clock::now() - start >= for_at_least)
      break;
    if (needle.empty() && std::chrono::steady_clock::now() - start >= for_at_least) break;
    auto msg = handle.reader->next_message(50ms);
    if (!msg) break;
    if (!*msg) continue;
    if (auto t = native_transport::terminal_output_from_channel_message(**msg)) {
      text += *t;
      (void)service.buffer_session_output("pty", *t);
    }
  }
  return text;
}

TEST_F(SessionTerminalTest, ThroughARealPtyOnlyEchoedLinesAreRecorded) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_PORT");
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_PASSWORD");
  const core::models::SshConnection c = testing::loopback_connection("password");
  const std::string password = *env("OSTREL_TEST_SSH_PASSWORD");
  auto handle = service().open_native_transport(c, password, 80, 24);
  ASSERT_TRUE(handle) << handle.error().message();
  open_session("pty", *handle);
  (void)pump(service(), *handle, "", 1s);  // the prompt

  auto type = [&](std::string_view keys, std::string_view until) {
    ASSERT_TRUE(service().send_input("w1", "pty", keys));
    (void)pump(service(), *handle, until, until.empty() ? 500ms : 0ms);
  };
  // Key by key, each echoed before the next.
  type("l", "l");
  type("s", "s");
  type("\r", "");
  // Typed ahead in one write.
  type("pwd\r", "/");
  // Tab completion and the history keys make the line unknown.
  type("ech\t", "echo");
  type("tab-line\r", "tab-line");
  type("\x1b[A", "");
  type("\r", "");
  // Nothing is written or journalled for empty input on a live session.
  const auto events_before = service().session_snapshot("pty")->events.size();
  EXPECT_EQ(service().send_input("w1", "pty", "").error().message(), "validation error: ssh input cannot be empty");
  EXPECT_EQ(service().session_snapshot("pty")->events.size(), events_before);
  // A no-echo prompt: what is typed there is never stored.
  type("read -rs answer; echo got-it\r", "");
  type("typed-at-no-echo-xyz\r", "got-it");
  ASSERT_TRUE(service().flush_session_history("pty"));

  auto recorded = commands_when(3);
  std::sort(recorded.begin(), recorded.end());
  EXPECT_EQ(recorded, (std::vector<std::string>{"ls", "pwd", "read -rs answer; echo got-it"}));
  for (const char* table : {"ssh_terminal_history", "ssh_command_history"}) {
    for (const char* column : {table == std::string("ssh_terminal_history") ? "content" : "command"}) {
      EXPECT_EQ(count("SELECT COUNT(*) FROM " + std::string(table) + " WHERE " + column + " LIKE '%typed-at-no-echo%'"),
                0)
          << table;
    }
  }
  auto log = service().export_log("w1", "pty");
  ASSERT_TRUE(log);
  EXPECT_EQ(log->content.find("typed-at-no-echo"), std::string::npos);
  EXPECT_NE(log->content.find("input <input 21 bytes>"), std::string::npos) << log->content;
  handle->client->disconnect("session closed");
}

}  // namespace
}  // namespace ostrel::ssh
