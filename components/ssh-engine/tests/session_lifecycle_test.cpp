// Terminal sessions from open to close on the loopback OpenSSH server: the supervisor's
// output frames, reconnects after a lost connection (and their failure once the server is
// gone), reconnect cancel, close, and the cleanup after a connection is deleted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <thread>

#include "ostrel/core/id.hpp"
#include "ostrel/core/mutex.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/storage/terminal_history.hpp"
#include "own_sshd.hpp"
#include "ssh_test_support.hpp"
#include "write_lock_holder.hpp"

namespace ostrel::ssh {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One terminal payload as the output callback received it.
struct Payload {
  Clock::time_point at;
  std::string session_id;
  std::string data;
  std::optional<std::string> status;
  std::uint64_t attempt = 0;
};

class Terminal {
 public:
  void attach(const SshService& service) {
    service.set_terminal_output_callback([this](const TerminalOutput& out) {
      Payload p{Clock::now(), std::string(out.session_id), std::string(out.data), std::nullopt, out.reconnect_attempt};
      if (out.status) p.status = std::string(*out.status);
      core::MutexLock lock(mu_);
      seen_.push_back(std::move(p));
    });
  }
  std::vector<Payload> of(const std::string& session_id) {
    core::MutexLock lock(mu_);
    std::vector<Payload> out;
    for (const auto& p : seen_) {
      if (p.session_id == session_id) out.push_back(p);
    }
    return out;
  }
  // The session's status payloads as "status attempt".
  std::vector<std::string> statuses(const std::string& session_id) {
    std::vector<std::string> out;
    for (const auto& p : of(session_id)) {
      if (p.status) out.push_back(*p.status + " " + std::to_string(p.attempt));
    }
    return out;
  }
  std::string text(const std::string& session_id) {
    std::string out;
    for (const auto& p : of(session_id)) out += p.data;
    return out;
  }
  // Waits up to `limit` for a status payload "status attempt" of the session.
  std::optional<Payload> wait_status(const std::string& session_id, const std::string& status_attempt,
                                     std::chrono::milliseconds limit = 30s) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      for (const auto& p : of(session_id)) {
        if (p.status && *p.status + " " + std::to_string(p.attempt) == status_attempt) return p;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  // Waits up to `limit` for `needle` in the session's text after the first `after` in it.
  bool wait_text(const std::string& session_id, std::string_view needle, std::chrono::milliseconds limit = 10s,
                 std::string_view after = {}) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      const auto all = text(session_id);
      const auto from = all.find(after);
      if (from != std::string::npos && all.find(needle, from + after.size()) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  core::Mutex mu_;
  std::vector<Payload> seen_ OSTREL_GUARDED_BY(mu_);
};

TEST(TerminalTextDecoderTest, CharactersSplitAcrossMessagesArriveWhole) {
  using Kind = ChannelMessage::Kind;
  struct Case {
    const char* name;
    std::vector<ChannelMessage> messages;
    std::vector<std::string> texts;  // per message, then what finish() returns
  };
  const Case cases[] = {
      {"two-byte split",
       {{Kind::Data, "a\xC3", 0},
        {Kind::Data,
         "\xA9"
         "b",
         0}},
       {"a",
        "\xC3\xA9"
        "b",
        ""}},
      {"four bytes one by one",
       {{Kind::Data, "\xF0", 0}, {Kind::Data, "\x9F", 0}, {Kind::Data, "\x98", 0}, {Kind::Data, "\x80", 0}},
       {"", "", "", "\xF0\x9F\x98\x80", ""}},
      {"streams apart",
       {{Kind::Data, "\xE2\x82", 0},
        {Kind::ExtendedData, "e\xC3", 0},
        {Kind::Data, "\xAC", 0},
        {Kind::ExtendedData, "\xA9", 0}},
       {"", "e", "\xE2\x82\xAC", "\xC3\xA9", ""}},
      {"ill-formed stays replaced",
       {{Kind::Data, "\xFFx\xC3", 0}, {Kind::Data, "y", 0}},
       {"\xEF\xBF\xBDx", "\xEF\xBF\xBDy", ""}},
      {"ended inside a character", {{Kind::Data, "ok\xE2\x82", 0}, {Kind::Eof, "", 0}}, {"ok", "\xEF\xBF\xBD"}},
  };
  for (const auto& c : cases) {
    native_transport::TerminalTextDecoder decoder;
    std::vector<std::string> texts;
    for (const auto& m : c.messages) {
      auto text = decoder.decode(m);
      if (text) texts.emplace_back(*text);
    }
    texts.push_back(decoder.finish());
    EXPECT_EQ(texts, c.texts) << c.name;
  }
}

class SessionLifecycleTest : public testing::SshDbTest {
 protected:
  void SetUp() override {
    SshDbTest::SetUp();
    if (HasFatalFailure()) return;
    terminal_.attach(service());
  }
  void TearDown() override {
    // Sessions a failed assertion left open.
    for (const auto& id : opened_) (void)service().close_session("w1", id);
  }

  // A saved private-key connection of w1 to the given port (the shared server by default).
  std::string save_connection(std::optional<std::uint16_t> port = std::nullopt, const char* key = "id_ed25519") {
    SshConnectionInput in;
    in.workspace_id = "w1";
    in.name = "n";
    in.host = env("OSTREL_TEST_SSH_HOST").value_or("127.0.0.1");
    in.port = port ? *port : static_cast<std::uint16_t>(std::stoi(*env("OSTREL_TEST_SSH_PORT")));
    in.username = env("OSTREL_TEST_SSH_USER").value_or("");
    in.auth_kind = "private-key";
    in.key_path = *env("OSTREL_TEST_SSH_KEY_DIR") + "/" + key;
    auto tx = db_->begin().value();
    auto saved = SshService::save_connection_on(tx.connection(), CommandContext::local("t"), in);
    EXPECT_TRUE(saved) << saved.error().message();
    EXPECT_TRUE(tx.commit());
    return saved ? saved->connection.id : std::string();
  }
  core::models::SshSessionSummary connect(const std::string& connection_id,
                                          std::optional<std::uint16_t> cols = std::nullopt,
                                          std::optional<std::uint16_t> rows = std::nullopt) {
    core::models::SshConnectInput in{"w1", connection_id, cols, rows, std::nullopt};
    auto summary = service().connect(in);
    EXPECT_TRUE(summary) << summary.error().message();
    if (!summary) return {};
    opened_.push_back(summary->session_id);
    EXPECT_TRUE(terminal_.wait_text(summary->session_id, "$")) << "no prompt";
    return *summary;
  }
  void type(const std::string& session_id, std::string_view keys) {
    auto sent = service().send_input("w1", session_id, keys);
    EXPECT_TRUE(sent) << sent.error().message();
  }
  // Ends the server's process of this session, as a crash or a kill on the server would.
  void kill_server_side(const std::string& session_id) { type(session_id, "kill -9 $PPID\r"); }

  struct StoredSession {
    std::string status;
    std::int64_t reconnect_attempt = 0;
    std::string content;
  };
  std::optional<StoredSession> row(const std::string& session_id) {
    auto found = db_->query_one("SELECT status, reconnect_attempt, content FROM ssh_terminal_history WHERE "
                                "session_id = ?1",
                                {core::sqlite::Param(session_id)});
    EXPECT_TRUE(found);
    if (!found || !*found) return std::nullopt;
    const auto& r = **found;
    return StoredSession{r.text("status").value(), r.i64("reconnect_attempt").value(), r.text("content").value()};
  }

  Terminal terminal_;
  std::vector<std::string> opened_;
};

TEST_F(SessionLifecycleTest, ConnectFramesOutputAndCloseEndsTheSession) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_PORT");
  const auto connection_id = save_connection();
  const auto s = connect(connection_id, 10, 500);
  EXPECT_EQ(s.status, "connected");
  EXPECT_EQ(std::pair(s.cols, s.rows), (std::pair<std::uint16_t, std::uint16_t>{20, 100}));
  const auto live = service().session_snapshot(s.session_id);
  ASSERT_TRUE(live);
  ASSERT_FALSE(live->events.empty());
  EXPECT_EQ(live->events[0].data, "Connected to " + s.username + "@" + s.host +
                                      " via native transport with private-key auth. PTY 20x100 allocated.\r\n");

  // The channel's bytes are handed on as they came: an ill-formed byte as it is, and a
  // character whose bytes leave the server in two writes split between two payloads as
  // the server split it. The history keeps them as text, the character whole.
  type(s.session_id, "printf 'a\\377\\342'; sleep 1; printf '\\202\\254\\n'; echo done-$((6*7))\r");
  ASSERT_TRUE(terminal_.wait_text(s.session_id, "done-42\r\n"));
  const auto text = terminal_.text(s.session_id);
  EXPECT_NE(text.find("a\xFF\xE2\x82\xAC\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("\xEF\xBF\xBD"), std::string::npos) << text;
  const auto payloads = terminal_.of(s.session_id);
  EXPECT_TRUE(std::ranges::any_of(payloads, [](const Payload& p) { return p.data.ends_with("a\xFF\xE2"); }));
  EXPECT_TRUE(std::ranges::any_of(payloads, [](const Payload& p) { return p.data.starts_with("\x82\xAC\r\n"); }));

  auto closed = service().close_session("w1", s.session_id);
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_EQ(closed->status, "disconnected");
  EXPECT_FALSE(service().session_snapshot(s.session_id));
  auto stored = row(s.session_id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, "disconnected");
  EXPECT_TRUE(stored->content.starts_with("Connected to " + s.username + "@" + s.host + ". PTY 20x100 allocated.\r\n"))
      << stored->content;
  EXPECT_TRUE(stored->content.ends_with("SSH session closed.\r\n")) << stored->content;
  EXPECT_NE(stored->content.find("done-42"), std::string::npos);
  EXPECT_NE(stored->content.find("a\xEF\xBF\xBD\xE2\x82\xAC\r\n"), std::string::npos) << stored->content;

  // Closed again: the stored row answers. Another workspace never sees it.
  auto again = service().close_session("w1", s.session_id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, "disconnected");
  auto foreign = service().close_session("w2", s.session_id);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "not found: ssh session");
  // Nothing reconnects a closed session.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(terminal_.statuses(s.session_id), std::vector<std::string>{});
}

TEST_F(SessionLifecycleTest, HeldOutputStopsTheReadingAndNothingIsLostOrReordered) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_PORT");
  const auto s = connect(save_connection());
  EXPECT_FALSE(service().terminal_output_held());

  // About 2.1 MB of numbered lines, held as soon as they begin: the session reads on only by
  // the frame and the message it was taking in, however long the hold lasts.
  type(s.session_id, "seq 1 300000; echo flood-$((6*7))\r");
  ASSERT_TRUE(terminal_.wait_text(s.session_id, "\n2\r\n3\r\n"));
  service().hold_terminal_output(true);
  EXPECT_TRUE(service().terminal_output_held());
  const std::size_t at_hold = terminal_.text(s.session_id).size();
  std::this_thread::sleep_for(1500ms);
  constexpr std::size_t kSlack = 96 * 1024;
  const std::size_t held = terminal_.text(s.session_id).size();
  EXPECT_LE(held, at_hold + kSlack);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(terminal_.text(s.session_id).size(), held) << "read on while held";
  ASSERT_EQ(terminal_.text(s.session_id).find("flood-42"), std::string::npos);

  // Released: the rest arrives whole and in order.
  service().hold_terminal_output(false);
  ASSERT_TRUE(terminal_.wait_text(s.session_id, "flood-42", 60s));
  const std::string text = terminal_.text(s.session_id);
  std::string expected;
  for (int i = 1; i <= 300000; ++i) expected += std::to_string(i) + "\r\n";
  expected += "flood-42\r\n";
  const auto begin = text.find("1\r\n2\r\n3\r\n");
  ASSERT_NE(begin, std::string::npos);
  ASSERT_TRUE(begin == 0 || !std::isdigit(static_cast<unsigned char>(text[begin - 1])));
  const auto got = text.substr(begin, expected.size());
  const auto differs = std::mismatch(got.begin(), got.end(), expected.begin()).first - got.begin();
  EXPECT_EQ(got, expected) << "lost or reordered output from byte " << differs << ": "
                           << got.substr(differs > 40 ? differs - 40 : 0, 120);
  ASSERT_TRUE(service().close_session("w1", s.session_id));
}

TEST_F(SessionLifecycleTest, TestingAFormOpensAndClosesASession) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_PORT");
  SshConnectionInput in;
  in.workspace_id = "w1";
  in.name = " form ";
  in.host = *env("OSTREL_TEST_SSH_HOST");
  in.port = static_cast<std::uint16_t>(std::stoi(*env("OSTREL_TEST_SSH_PORT")));
  in.username = env("OSTREL_TEST_SSH_USER").value_or("");
  in.auth_kind = "private-key";
  in.key_path = *env("OSTREL_TEST_SSH_KEY_DIR") + "/id_ed25519";
  auto ok = service().test_connection(in);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(ok->ok) << ok->message;
  EXPECT_EQ(ok->message, "Connected to " + in.username + "@" + in.host + " successfully");
  EXPECT_EQ(service().list_sessions("w1").value().size(), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ssh_terminal_history"), 0);

  struct Case {
    const char* auth;
    std::optional<std::string> key;
    std::optional<std::uint16_t> port;
    const char* message;  // a test result; empty: an error of the operation
  };
  const Case cases[] = {
      {"password", std::nullopt, std::nullopt, "validation error: password auth requires a credential reference"},
      {"private-key", "/nonexistent/key", std::nullopt,
       "configuration error: ssh private key file not found: "
       "/nonexistent/key"},
      {"none", std::nullopt, 0, ""},
  };
  for (const auto& c : cases) {
    auto form = in;
    form.auth_kind = c.auth;
    form.key_path = c.key;
    if (c.port) form.port = c.port;
    auto result = service().test_connection(form);
    if (*c.message == '\0') {
      EXPECT_FALSE(result) << c.auth;
      continue;
    }
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_FALSE(result->ok);
    EXPECT_EQ(result->message, c.message);
  }
}

TEST_F(SessionLifecycleTest, LostConnectionReconnectsWithANewTransport) {
  OSTREL_REQUIRE_ENV("OSTREL_TEST_SSH_PORT");
  const auto s = connect(save_connection());
  const auto generation = service().session_snapshot(s.session_id)->sftp_generation;
  kill_server_side(s.session_id);
  auto attempt = terminal_.wait_status(s.session_id, "reconnecting 1");
  auto connected = terminal_.wait_status(s.session_id, "connected 0");
  ASSERT_TRUE(attempt && connected) << ::testing::PrintToString(terminal_.statuses(s.session_id));
  EXPECT_EQ(terminal_.statuses(s.session_id), (std::vector<std::string>{"degraded 0", "reconnecting 1", "connected 0"}))
      << terminal_.text(s.session_id);
  EXPECT_GE(connected->at - attempt->at, 1s);
  EXPECT_EQ(attempt->data, "Reconnecting SSH session (attempt 1/3).\r\n");
  EXPECT_EQ(connected->data, "SSH session reconnected.\r\n");

  // The SFTP channel of the lost connection is stale now.
  EXPECT_NE(service().session_snapshot(s.session_id)->sftp_generation, generation);
  // The new transport carries the terminal, once its shell has shown a prompt (the old one's
  // prompt is in the text too).
  ASSERT_TRUE(terminal_.wait_text(s.session_id, "$", 10s, "SSH session reconnected.\r\n"))
      << terminal_.text(s.session_id);
  type(s.session_id, "echo after-$((1+1))\r");
  EXPECT_TRUE(terminal_.wait_text(s.session_id, "after-2")) << terminal_.text(s.session_id);
  auto stored = row(s.session_id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, "connected");
  ASSERT_TRUE(service().flush_session_history(s.session_id));
  stored = row(s.session_id);
  EXPECT_NE(stored->content.find("SSH connection lost. Preparing to reconnect.\r\n"), std::string::npos);
}

class StoppedServerTest : public SessionLifecycleTest {
 protected:
  void SetUp() override {
    SessionLifecycleTest::SetUp();
    if (HasFatalFailure()) return;
    OSTREL_REQUIRE_ENV("OSTREL_TEST_SSHD_COMMON_CONFIG");
    ASSERT_EQ(run_command("ssh-keygen -q -N '' -t ed25519 -f " + quote((dir_.path() / "host_key").string())).exit_code,
              0);
    port_ = testing::free_loopback_port();
    server_.emplace(dir_.path(), port_, dir_.path() / "host_key");
  }
  std::uint16_t port_ = 0;
  std::optional<testing::OwnSshd> server_;
};

TEST_F(StoppedServerTest, ReconnectGivesUpAfterThreeAttemptsWaitingLongerEachTime) {
  const auto s = connect(save_connection(port_));
  server_->stop();
  kill_server_side(s.session_id);
  auto failed = terminal_.wait_status(s.session_id, "failed 3", 40s);
  ASSERT_TRUE(failed) << ::testing::PrintToString(terminal_.statuses(s.session_id));
  EXPECT_EQ(terminal_.statuses(s.session_id),
            (std::vector<std::string>{"degraded 0", "reconnecting 1", "reconnecting 2", "reconnecting 3", "failed 3"}));
  // Each attempt waits its delay first: 1, 2 and 4 s.
  const auto first = terminal_.wait_status(s.session_id, "reconnecting 1")->at;
  const auto second = terminal_.wait_status(s.session_id, "reconnecting 2")->at;
  const auto third = terminal_.wait_status(s.session_id, "reconnecting 3")->at;
  EXPECT_GE(second - first, 1s);
  EXPECT_GE(third - second, 2s);
  EXPECT_GE(failed->at - third, 4s);
  // The line the person reads says why the last attempt failed.
  EXPECT_TRUE(failed->data.starts_with("SSH reconnect failed after 3 attempts.\r\nThe last attempt failed: "))
      << failed->data;
  EXPECT_NE(failed->data.find("refused"), std::string::npos) << failed->data;
  EXPECT_TRUE(failed->data.ends_with(".\r\n")) << failed->data;

  // The supervisor writes the row, then removes the session.
  for (int i = 0; i < 250 && service().session_snapshot(s.session_id); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(service().session_snapshot(s.session_id));
  auto stored = row(s.session_id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, "failed");
  EXPECT_EQ(stored->reconnect_attempt, 3);
  EXPECT_TRUE(stored->content.ends_with(failed->data)) << stored->content;
  // A failed session is answered from its row.
  auto closed = service().close_session("w1", s.session_id);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->status, "disconnected");
}

TEST_F(StoppedServerTest, CancelDuringTheDelayAndCloseWhileReconnecting) {
  const auto connection_id = save_connection(port_);
  const auto cancelled = connect(connection_id);
  const auto closed = connect(connection_id);
  server_->stop();
  kill_server_side(cancelled.session_id);
  kill_server_side(closed.session_id);

  ASSERT_TRUE(terminal_.wait_status(cancelled.session_id, "reconnecting 2"));
  const auto cancel_at = Clock::now();
  auto summary = service().cancel_reconnect("w1", cancelled.session_id);
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->status, "disconnected");
  EXPECT_EQ(summary->reconnect_attempt, 0);
  EXPECT_FALSE(service().session_snapshot(cancelled.session_id));

  ASSERT_TRUE(terminal_.wait_status(closed.session_id, "reconnecting 1"));
  const auto close_at = Clock::now();
  auto closing = service().close_session("w1", closed.session_id);
  ASSERT_TRUE(closing) << closing.error().message();
  EXPECT_EQ(closing->status, "disconnected");
  EXPECT_FALSE(service().session_snapshot(closed.session_id));

  // Past the next delays: neither session tries again, and the stop writes no other status.
  std::this_thread::sleep_for(4500ms);
  for (const auto& [id, since, text] : {std::tuple{cancelled.session_id, cancel_at, "SSH reconnect cancelled.\r\n"},
                                        std::tuple{closed.session_id, close_at, "SSH session closed.\r\n"}}) {
    for (const auto& p : terminal_.of(id)) {
      if (p.at > since) EXPECT_FALSE(p.status) << *p.status;
    }
    auto stored = row(id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, "disconnected");
    EXPECT_EQ(stored->reconnect_attempt, 0);
    EXPECT_TRUE(stored->content.ends_with(text)) << stored->content;
  }
  auto missing = service().cancel_reconnect("w1", cancelled.session_id);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "not found: ssh session");
}

TEST_F(StoppedServerTest, CancelAnswersAtOnceWhileAnotherProcessHoldsTheWriteLock) {
  struct Case {
    const char* name;
    std::chrono::milliseconds held;  // how long the lock is still held after the answer
  };
  // Held long enough, the flush running at the loss gives up on the lock (after the busy
  // timeout and the pool's waits, about 10 s); what it could not write is written after it.
  const Case cases[] = {{"released at once", 0ms}, {"held until the running flush gives up", 12s}};
  const auto connection_id = save_connection(port_);
  std::vector<core::models::SshSessionSummary> sessions;
  for (std::size_t i = 0; i < std::size(cases); ++i) sessions.push_back(connect(connection_id));
  server_->stop();

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto& s = sessions[i];
    // Held from before the loss: the flush of the last output (started within the second
    // before it) waits for it too, and must still come first in the stored transcript.
    auto lock = std::make_unique<ostrel::testing::WriteLockHolder>(file());
    ASSERT_TRUE(lock->held());
    type(s.session_id, "echo mark-$((6*7)); sleep 1; kill -9 $PPID\r");
    ASSERT_TRUE(terminal_.wait_status(s.session_id, "reconnecting 1"));
    // A call that waited for the lock would take the busy timeout and fail.
    const auto asked = Clock::now();
    auto summary = service().cancel_reconnect("w1", s.session_id);
    const auto answered = Clock::now() - asked;
    EXPECT_LT(answered, 2s);
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_EQ(summary->status, "disconnected");
    EXPECT_EQ(summary->reconnect_attempt, 0);
    EXPECT_FALSE(service().session_snapshot(s.session_id));
    auto missing = service().cancel_reconnect("w1", s.session_id);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "not found: ssh session");
    // Listed as ended while its row is not yet written.
    auto listed = service().list_sessions("w1");
    ASSERT_TRUE(listed) << listed.error().message();
    auto same = std::ranges::find(*listed, s.session_id, &core::models::SshSessionSummary::session_id);
    ASSERT_NE(same, listed->end());
    EXPECT_EQ(same->status, "disconnected");

    // Once the lock is free the rows are written as a waiting cancel would have written them.
    std::this_thread::sleep_until(asked + cases[i].held);
    lock.reset();
    std::optional<StoredSession> stored;
    for (int tries = 0; tries < 500; ++tries) {
      stored = row(s.session_id);
      if (stored && stored->status == "disconnected") break;
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, "disconnected");
    EXPECT_EQ(stored->reconnect_attempt, 0);
    // In the order it was shown.
    const auto typed = stored->content.find("mark-42");
    const auto lost = stored->content.find("SSH connection lost. Preparing to reconnect.\r\n");
    EXPECT_NE(typed, std::string::npos) << stored->content;
    EXPECT_NE(lost, std::string::npos) << stored->content;
    EXPECT_LT(typed, lost) << stored->content;
    EXPECT_TRUE(stored->content.ends_with("SSH reconnect cancelled.\r\n")) << stored->content;
  }
}

// The server's processes stopped, as a dropped network looks: a paste of 4 MiB and a resize
// end with a sentence within their bounds, the session list answers meanwhile, and a close
// (during them, or after) answers within 2 s.
TEST_F(StoppedServerTest, AStalledServerEndsWritesWithASentenceAndNeverHoldsAClose) {
  struct Case {
    const char* name;
    bool close_during;  // closed while the paste and the resize wait
  };
  for (const Case c : {Case{"closed after", false}, Case{"closed during", true}}) {
    SCOPED_TRACE(c.name);
    const auto s = connect(save_connection(port_));
    std::optional<testing::StoppedProcesses> stopped;
    stopped.emplace(testing::process_tree(server_->pid()));

    const std::string paste(4u << 20, 'x');
    std::optional<Result<core::models::SshSessionEvent>> pasted;
    Clock::duration paste_took{};
    std::thread paster([&] {
      const auto at = Clock::now();
      pasted = service().send_input("w1", s.session_id, paste);
      paste_took = Clock::now() - at;
    });
    std::this_thread::sleep_for(300ms);
    std::optional<Result<core::models::SshSessionEvent>> resized;
    Clock::duration resize_took{};
    std::thread resizer([&] {
      const auto at = Clock::now();
      resized = service().resize("w1", s.session_id, 100, 30);
      resize_took = Clock::now() - at;
    });
    std::this_thread::sleep_for(300ms);
    const auto listed_at = Clock::now();
    EXPECT_TRUE(service().list_sessions("w1"));
    EXPECT_LT(Clock::now() - listed_at, 2s);

    const auto close = [&] {
      const auto at = Clock::now();
      auto closed = service().close_session("w1", s.session_id);
      EXPECT_LT(Clock::now() - at, 2s);
      ASSERT_TRUE(closed) << closed.error().message();
      EXPECT_EQ(closed->status, "disconnected");
      EXPECT_FALSE(service().session_snapshot(s.session_id));
    };
    if (c.close_during) close();
    paster.join();
    resizer.join();
    // The write gives up after 5 s without progress; the resize waits for it and its own turn.
    EXPECT_LT(paste_took, 13s);
    EXPECT_LT(resize_took, 13s);
    ASSERT_TRUE(pasted && !*pasted);
    EXPECT_TRUE(pasted->error().message().starts_with("configuration error: failed to write to ssh channel: "))
        << pasted->error().message();
    if (!c.close_during) {
      // The connection thread was free again for the resize, which the server, stopped, did
      // not take: it went into the connection's buffers.
      ASSERT_TRUE(resized);
      EXPECT_TRUE(pasted->error().message().find("the ssh server has taken no data for 5 s") != std::string::npos)
          << pasted->error().message();
      close();
    }
    stopped.reset();
  }
}

}  // namespace
}  // namespace ostrel::ssh
