// The terminal road on the loopback OpenSSH server of scripts/with-services.sh: output reaches
// the page as the window event until the page registers a channel, then on the channel; the
// size the shell sees after a resize; typed command lines and the session log.
#include <sys/stat.h>

#include <cctype>

#include "silent_peers.hpp"
#include "ssh_fixture.hpp"

namespace ostrel::desktop::testing {
namespace {

using namespace std::chrono_literals;

bool any_data_contains(const std::vector<core::json::Value>& payloads, std::string_view needle) {
  for (const auto& p : payloads) {
    auto frame = app::read_terminal_frame_message(p);
    if (frame && frame->data.find(needle) != std::string::npos) return true;
  }
  return false;
}

class SshTerminalTest : public SshCommandsTest {
 protected:
  std::vector<core::json::Value> event_payloads() {
    std::vector<core::json::Value> out;
    for (auto& [name, payload] : shell.events()) {
      EXPECT_EQ(name, "ssh://terminal-data");
      out.push_back(payload);
    }
    return out;
  }
  Answer input(const std::string& workspace, const std::string& session, const std::string& data) {
    return call_with("ssh_session_input",
                     object({{"input", object({{"workspaceId", workspace}, {"sessionId", session}, {"data", data}})}}));
  }
};

TEST_F(SshTerminalTest, OutputTakesTheEventThenTheRegisteredChannel) {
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

TEST_F(SshTerminalTest, ResizeHistoryAndLogExport) {
  const std::string session = connect();
  // Each line is typed once the shell has printed what it waits for and its prompt again
  // (the echo of the line that sets the prompt does not contain it).
  const auto run_line = [&](const std::string& line, const std::string& shows) {
    const std::size_t from = terminal_text().size();
    ASSERT_TRUE(type(session, line + "\n").ok);
    ASSERT_TRUE(wait_until([&] {
      const std::string text = terminal_text();
      const auto at = text.find(shows, from);
      return at != std::string::npos && text.find("ready> ", at) != std::string::npos;
    })) << line
        << " did not show " << shows << ": " << terminal_text().substr(from);
  };
  run_line("PS1='read''y> '", "ready> ");

  auto resized = call_with(
      "ssh_session_resize",
      object({{"input", object({{"workspaceId", ws}, {"sessionId", session}, {"cols", 132}, {"rows", 41}})}}));
  ASSERT_TRUE(resized.ok) << resized.text();
  EXPECT_EQ(resized["kind"].as_string(), "resize");
  run_line("stty size", "41 132");
  {
    // A window drag while another process holds the write lock: each resize reaches the shell
    // and is answered at once (the summary's row follows later), and so is a key behind them.
    const WriteLockHolder lock(data.path() / "ostrel.sqlite");
    ASSERT_TRUE(lock.held());
    for (int cols : {100, 104, 108, 112}) {
      const auto asked = std::chrono::steady_clock::now();
      auto dragged = call_with(
          "ssh_session_resize",
          object({{"input", object({{"workspaceId", ws}, {"sessionId", session}, {"cols", cols}, {"rows", 30}})}}));
      EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s) << cols;
      EXPECT_TRUE(dragged.ok) << dragged.text();
    }
    const auto typed = std::chrono::steady_clock::now();
    ASSERT_TRUE(type(session, " ").ok);
    EXPECT_LT(std::chrono::steady_clock::now() - typed, 2s) << "a key waited behind the resizes";
    ASSERT_TRUE(type(session, "\x7f").ok);
  }
  run_line("stty size", "30 112");
  // Typed a key at a time, each after the echo of the one before, as a person types: the
  // line's echo is followed as it comes, so it is recorded at Enter. (A line sent whole is
  // recorded only when its echo arrives in one read, which a loaded machine may split.)
  const std::string followed = "echo visible-$((40+2))";
  const std::size_t before_keys = terminal_text().size();
  for (std::size_t n = 1; n <= followed.size(); ++n) {
    ASSERT_TRUE(type(session, followed.substr(n - 1, 1)).ok);
    ASSERT_TRUE(wait_until([&] {
      return terminal_text().find(followed.substr(0, n), before_keys) != std::string::npos;
    })) << "no echo of "
        << followed.substr(0, n) << ": " << terminal_text().substr(before_keys);
  }
  {
    // Its Enter records the line, on a thread of its own: with another process holding the
    // write lock, the key is answered at once (a wait for the lock would be 5 s).
    const WriteLockHolder lock(data.path() / "ostrel.sqlite");
    ASSERT_TRUE(lock.held());
    const auto entered = std::chrono::steady_clock::now();
    ASSERT_TRUE(type(session, "\n").ok);
    EXPECT_LT(std::chrono::steady_clock::now() - entered, 2s) << "Enter waited for the write lock";
  }
  ASSERT_TRUE(wait_until([&] {
    const std::string text = terminal_text();
    const auto at = text.find("visible-42", before_keys);
    return at != std::string::npos && text.find("ready> ", at) != std::string::npos;
  })) << terminal_text().substr(before_keys);
  // A line typed at a prompt that does not echo it, as a password is.
  const std::size_t before_read = terminal_text().size();
  ASSERT_TRUE(type(session, "read -rs secret; echo length-${#secret}\n").ok);
  ASSERT_TRUE(wait_until([&] { return terminal_text().find("echo length-", before_read) != std::string::npos; }));
  run_line("hunter2-typed", "length-13");

  // Executed lines are written once the shell's echo of them was followed: the line typed
  // key by key always, the others as their echo arrived.
  Answer history;
  EXPECT_TRUE(wait_until([&] {
    history = call_with("ssh_command_history_list", object({{"query", object({{"workspaceId", ws}})}}));
    return history.ok && std::ranges::any_of(history.value.as_array(), [&](const auto& entry) {
             return at(entry, "command").as_string() == followed;
           });
  })) << history.text();
  ASSERT_GT(history.value.size(), 0u);
  const std::vector<std::string> typed = {"PS1='read''y> '", "stty size", "echo visible-$((40+2))",
                                          "read -rs secret; echo length-${#secret}"};
  for (const auto& entry : history.value.as_array()) {
    EXPECT_NE(std::ranges::find(typed, at(entry, "command").as_string()), typed.end()) << history.text();
    EXPECT_EQ(at(entry, "sessionId").as_string(), session);
  }
  const std::string recorded = at(history.value.as_array()[0], "command").as_string();
  auto searched = call_with(
      "ssh_command_history_list",
      object({{"query", object({{"workspaceId", ws}, {"search", " " + recorded.substr(1) + " "}, {"limit", 1}})}}));
  ASSERT_TRUE(searched.ok) << searched.text();
  ASSERT_EQ(searched.value.size(), 1u) << searched.text();
  EXPECT_EQ(at(searched.value.as_array()[0], "command").as_string(), recorded);

  // A live session's log is its events: typed input appears by size only.
  const auto log_export = [&] {
    return call_with("ssh_session_log_export",
                     object({{"input", object({{"workspaceId", ws}, {"sessionId", session}})}}));
  };
  auto live = log_export();
  ASSERT_TRUE(live.ok) << live.text();
  EXPECT_EQ(live["filename"].as_string(), "ssh-session-" + session + ".log");
  EXPECT_NE(live["content"].as_string().find("] resize PTY resized to 132x41."), std::string::npos);
  EXPECT_NE(live["content"].as_string().find("] input <input 14 bytes>"), std::string::npos) << live.text();
  EXPECT_EQ(live["content"].as_string().find("hunter2-typed"), std::string::npos) << live.text();
  // A closed one's is the stored transcript, which holds what the terminal showed.
  ASSERT_TRUE(
      call_with("ssh_session_close", object({{"input", object({{"workspaceId", ws}, {"sessionId", session}})}})).ok);
  auto stored = log_export();
  ASSERT_TRUE(stored.ok) << stored.text();
  EXPECT_NE(stored["content"].as_string().find("visible-42"), std::string::npos) << stored.text();
  EXPECT_EQ(stored["content"].as_string().find("hunter2-typed"), std::string::npos) << stored.text();
  EXPECT_EQ(activities("ssh.session.log_export"), 2);

  const struct {
    const char* command;
    const char* args;
    std::string refusal;
  } refused[] = {
      {"ssh_command_history_list", R"({"query":{"workspaceId":"  "}})",
       "validation error: workspace id cannot be empty"},
      {"ssh_command_history_list", R"({"query":{"workspaceId":"w","since":"yesterday"}})", "validation error: "},
      {"ssh_command_history_list", R"({"query":{"workspaceId":"w","includeRedacted":null}})",
       "invalid args `query` for command `ssh_command_history_list`"},
      {"ssh_session_log_export", R"({"input":{"workspaceId":"w","sessionId":"no-such-session"}})", "not found: "},
      {"ssh_session_resize", R"({"input":{"workspaceId":"w","sessionId":"no-such-session","cols":80,"rows":24}})",
       "not found: "},
  };
  for (const auto& r : refused) {
    const std::string why = refusal(call(r.command, r.args));
    EXPECT_TRUE(!why.empty() && why.starts_with(r.refusal)) << r.command << " " << r.args << ": " << why;
  }
}

// A page that stops reading its stream holds the session: no more is read from the channel,
// so what waits for the page stays bounded; once it reads on, the rest comes whole, in order.
TEST_F(SshTerminalTest, APageBehindOnItsStreamStopsTheReading) {
  const std::string session = connect();
  constexpr std::size_t kBehindAt = 256 * 1024;
  auto channel = std::make_shared<FakeStreamChannel>(kBehindAt);
  shell.add_channel(8, channel);
  ASSERT_TRUE(call("ssh_register_terminal_channel", R"({"channel":{"__channel":8}})").ok);
  const auto bytes = [&] {
    std::string data;
    for (const auto& f : channel->frames()) {
      auto frame = app::read_terminal_frame(f);
      EXPECT_TRUE(frame);
      if (frame && frame->session_id == session) data += frame->data;
    }
    return data;
  };

  // About 2.1 MB of numbered lines.
  ASSERT_TRUE(type(session, "seq 1 300000; echo flood-$((6*7))\n").ok);
  // The page falls behind once the framed bytes waiting on it reach kBehindAt; how much output
  // that is depends on how the reads were cut into frames.
  ASSERT_TRUE(wait_until([&] { return channel->told_behind(); }));
  std::this_thread::sleep_for(1500ms);
  // The frame and the message the session was taking in when it was held, no more.
  constexpr std::size_t kSlack = 96 * 1024;
  const std::size_t held = channel->waiting();
  EXPECT_LE(held, kBehindAt + kSlack);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(channel->waiting(), held) << "read on while the page was behind";
  ASSERT_EQ(bytes().find("flood-42"), std::string::npos);

  // The page reads what waits: the session reads on and the rest comes whole and in order.
  ASSERT_TRUE(wait_until([&] {
    channel->take_all();
    return bytes().find("flood-42") != std::string::npos;
  }));
  const std::string text = bytes();
  std::string expected;
  for (int i = 1; i <= 300000; ++i) expected += std::to_string(i) + "\r\n";
  expected += "flood-42\r\n";
  // The output begins after the command's echo (and what the shell writes before it runs).
  auto begin = text.find("1\r\n2\r\n3\r\n");
  while (begin != std::string::npos && begin > 0 && std::isdigit(static_cast<unsigned char>(text[begin - 1]))) {
    begin = text.find("1\r\n2\r\n3\r\n", begin + 1);
  }
  ASSERT_NE(begin, std::string::npos) << text.substr(text.find("300000"), 300);
  EXPECT_EQ(text.substr(begin, expected.size()), expected);
  EXPECT_TRUE(channel->delivered().empty());
}

// Keys go out ahead of the output: with the page behind on a flood and taking nothing, a line
// typed reaches the program reading it on the server. The flood writes in the background of
// the shell, beyond what the session holds for the page, so it is still held when the line is
// typed.
TEST_F(SshTerminalTest, AKeyTypedWhileThePageIsBehindReachesTheServerAtOnce) {
  const std::string session = connect();
  auto channel = std::make_shared<FakeStreamChannel>(256 * 1024);
  shell.add_channel(8, channel);
  ASSERT_TRUE(call("ssh_register_terminal_channel", R"({"channel":{"__channel":8}})").ok);
  // The server's user writes what it read there.
  std::string dir = (std::filesystem::temp_directory_path() / "ostrel-keys-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  const std::filesystem::path read_back = std::filesystem::path(dir) / "read";

  ASSERT_TRUE(type(session, "(yes flood-line | head -c 20000000 &); IFS= read -r k; echo \"$k\" > " +
                                shell_word(read_back) + "\n")
                  .ok);
  ASSERT_TRUE(wait_until([&] { return channel->told_behind(); }));
  std::this_thread::sleep_for(1000ms);  // the flood fills what the session lets it
  const std::size_t held = channel->waiting();
  ASSERT_TRUE(type(session, "typed-while-behind\n").ok);
  std::string line;
  EXPECT_TRUE(wait_until([&] {
    std::ifstream in(read_back);
    return std::getline(in, line) && line == "typed-while-behind";
  })) << line;
  EXPECT_EQ(channel->waiting(), held) << "the page took nothing: the key did not wait for it";
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace ostrel::desktop::testing
