// The terminal history: masking and tail rules, and the service on a migrated database file.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "ostrel/core/models/ssh.hpp"
#include "ostrel/storage/local_db.hpp"
#include "ostrel/storage/terminal_history.hpp"
#include "test_support.hpp"
#include "two_pools.hpp"

namespace ostrel::storage {
namespace {

using core::models::SshSessionSummary;
namespace th = terminal_history;

// ---------------------------------------------------------------- pure rules

TEST(TerminalOutputMasking, MasksMarkedLinesAndKeepsLineEndings) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"header_crlf_then_plain", "Authorization: Bearer abc\r\nls\n", "<redacted>\r\nls\n"},
      {"marker_in_capitals", "export PASSWORD=hunter2\n", "<redacted>\n"},
      {"prompt_without_equals", "Password: \n", "Password: \n"},
      {"last_line_without_lf", "ok\nx-api-key: k", "ok\n<redacted>"},
      {"empty_lines_kept", "\n\nplain\n\n", "\n\nplain\n\n"},
      {"empty_text", "", ""},
      {"lone_cr_stays_in_body", "a\rcookie: x\r\n", "<redacted>\r\n"},
      {"private_key_banner", "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n", "<redacted>\nAAAA\n"},
      {"credential_ref_any_case", "credentialRef=abc\nCREDENTIAL_REF\n", "<redacted>\n<redacted>\n"},
      {"unfinished_line_with_cr", "passphrase=xyz\r", "<redacted>"},
      {"each_marker_once", "proxy-authorization: a\nx-auth-token: b\nset-cookie: c\nprivate-key d\nplain token e\n",
       "<redacted>\n<redacted>\n<redacted>\n<redacted>\nplain token e\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(th::redact_terminal_output(c.in), c.out) << c.name;
  }
}

TEST(TerminalOutputTail, CutsAtCharacterBoundaries) {
  struct Case {
    std::string_view in;
    std::size_t limit;
    std::string_view out;
  };
  const Case cases[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abcdef", 3, "def"},
      {"a\xC3\xA9", 1, ""},  // the cut falls inside é: nothing whole is left
      {"a\xC3\xA9"
       "b",
       3,
       "\xC3\xA9"
       "b"},
      {"a\xE2\x82\xAC"
       "b",
       3, "b"},  // inside €: starts at the next character
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(th::retain_utf8_tail(c.in, c.limit), c.out) << c.in << " / " << c.limit;
  }
}

// ---------------------------------------------------------------- service

class TerminalHistoryTest : public testing::MigratedDbTest<TerminalHistoryTest> {
 protected:
  friend MigratedDbTest;
  // The rows every test starts from.
  static inline const std::string kSeedSql = std::string(testing::kTwoWorkspacesSql) + R"(
      INSERT INTO connections (id, workspace_id, connection_type, name, host, port, created_at, updated_at) VALUES
        ('c1', 'w1', 'ssh', 'one', 'h1', 22, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'),
        ('c2', 'w1', 'ssh', 'two', 'h2', 22, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'),
        ('c3', 'w2', 'ssh', 'three', 'h3', 22, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00');
      INSERT INTO ssh_connections (connection_id, username, auth_method) VALUES
        ('c1', 'u', 'password'), ('c2', 'u', 'none'), ('c3', 'u', 'none');
    )";

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MigratedDbTest::SetUp());
    history_.emplace(*db_);
  }

  static SshSessionSummary summary(std::string session, std::string connection = "c1", int minute = 0,
                                   std::string status = "connected", std::string workspace = "w1") {
    return {.session_id = std::move(session),
            .workspace_id = std::move(workspace),
            .connection_id = std::move(connection),
            .status = std::move(status),
            .reconnect_attempt = 0,
            .auth_kind = "password",
            .host = "h1",
            .username = "u",
            .cols = 120,
            .rows = 32,
            .created_at = "2024-01-01T00:00:00+00:00",
            .updated_at = fmt::format("2024-01-01T{:02}:{:02}:00+00:00", minute / 60, minute % 60)};
  }

  // content and byte_len of a stored session.
  std::pair<std::string, std::int64_t> stored(std::string_view session) {
    auto row = db_->query_one("SELECT content, byte_len FROM ssh_terminal_history WHERE session_id = ?1",
                              {core::sqlite::Param(session)});
    EXPECT_TRUE(row && *row) << "no row for " << session;
    if (!row || !*row) return {"", -1};
    return {*(*row)->text("content"), *(*row)->i64("byte_len")};
  }

  std::string file_bytes() const {
    std::ifstream in(file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::optional<TerminalHistoryService> history_;
};

TEST_F(TerminalHistoryTest, RejectsBlankIdsBeforeTouchingTheDatabase) {
  const auto& h = *history_;
  struct Case {
    const char* name;
    std::function<core::Status()> call;
    const char* message;
  };
  auto blank = [](SshSessionSummary s, int which) {
    (which == 0 ? s.workspace_id : which == 1 ? s.session_id : s.connection_id) = " \t\u3000";
    return s;
  };
  auto discard = [](auto r) -> core::Status {
    if (r) return {};
    return std::unexpected(r.error());
  };
  const Case cases[] = {
      {"save_workspace", [&] { return h.save_session(blank(summary("s"), 0)); }, "workspace id cannot be empty"},
      {"save_session", [&] { return h.save_session(blank(summary("s"), 1)); }, "ssh session id cannot be empty"},
      {"save_connection", [&] { return h.save_session(blank(summary("s"), 2)); }, "ssh connection id cannot be empty"},
      {"update_session", [&] { return h.update_session(blank(summary("s"), 1)); }, "ssh session id cannot be empty"},
      {"append_all_blank", [&] { return h.append_output("", "", "", "x"); }, "workspace id cannot be empty"},
      {"append_connection", [&] { return h.append_output("w1", "s", "   ", ""); }, "ssh connection id cannot be empty"},
      {"list", [&] { return discard(h.list_sessions("   ")); }, "workspace id cannot be empty"},
      {"get_session", [&] { return discard(h.get_session("w1", "")); }, "ssh session id cannot be empty"},
      {"hydrate", [&] { return discard(h.hydrate("", "")); }, "workspace id cannot be empty"},
      {"delete", [&] { return h.delete_connection_history("w1", "\n"); }, "ssh connection id cannot be empty"},
  };
  for (const auto& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code(), "VALIDATION_ERROR") << c.name;
    EXPECT_EQ(r.error().text(), c.message) << c.name;
  }
}

TEST_F(TerminalHistoryTest, IdsWithSurroundingSpacesAreUsedAsGiven) {
  exec(R"(INSERT INTO connections (id, workspace_id, connection_type, name, created_at, updated_at)
            VALUES (' c1 ', 'w1', 'ssh', 'spaced', 't', 't'))");
  ASSERT_OK(history_->save_session(summary(" s ", " c1 ")));
  ASSERT_OK(history_->append_output("w1", " s ", " c1 ", "hi\n"));
  EXPECT_EQ(stored(" s ").first, "hi\n");
  auto trimmed = history_->append_output("w1", "s", "c1", "x");
  ASSERT_FALSE(trimmed);
  EXPECT_EQ(trimmed.error().code(), "NOT_FOUND");
}

TEST_F(TerminalHistoryTest, AppendMasksAndHydrateRestores) {
  ASSERT_OK(history_->save_session(summary("s1")));
  ASSERT_OK_AND_ASSIGN(auto none, history_->hydrate("w1", "s1"));
  EXPECT_TRUE(none.empty());

  ASSERT_OK(history_->append_output("w1", "s1", "c1", "Authorization: Bearer abc\r\nls\n"));
  ASSERT_OK(history_->append_output("w1", "s1", "c1", ""));
  EXPECT_EQ(stored("s1"), std::make_pair(std::string("<redacted>\r\nls\n"), std::int64_t{15}));

  ASSERT_OK_AND_ASSIGN(auto events, history_->hydrate("w1", "s1"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].session_id, "s1");
  EXPECT_EQ(events[0].kind, "output");
  EXPECT_EQ(events[0].data, "<redacted>\r\nls\n");
  ASSERT_OK_AND_ASSIGN(auto row, db_->query_one("SELECT updated_at FROM ssh_terminal_history"));
  EXPECT_EQ(events[0].created_at, *row->text("updated_at"));
  EXPECT_NE(events[0].created_at, summary("s1").updated_at);  // the append set the current time

  ASSERT_OK_AND_ASSIGN(auto other, history_->hydrate("w1", "never-saved"));
  EXPECT_TRUE(other.empty());
}

TEST_F(TerminalHistoryTest, AppendNeedsTheSessionRowForAllThreeIds) {
  // Empty output finishes before any lookup, even without a row.
  ASSERT_OK(history_->append_output("w1", "ghost", "c1", ""));
  ASSERT_OK(history_->save_session(summary("s1", "c1")));
  for (auto [session, connection] : {std::pair{"ghost", "c1"}, std::pair{"s1", "c2"}}) {
    auto r = history_->append_output("w1", session, connection, "data\n");
    ASSERT_FALSE(r) << session;
    EXPECT_EQ(r.error().code(), "NOT_FOUND");
    EXPECT_EQ(r.error().text(), "ssh terminal history session");
  }
  EXPECT_EQ(stored("s1").first, "");
}

TEST_F(TerminalHistoryTest, MarkersSplitAcrossChunksAreStillMasked) {
  struct Case {
    const char* name;
    std::vector<std::string_view> chunks;
    std::string_view expected;
  };
  const Case cases[] = {
      {"marker_split", {"passw", "ord=Zq9xK7\r\n", "ls\n"}, "<redacted>\r\nls\n"},
      {"secret_after_masked_prefix", {"password=Zq9", "xK7\n", "ls\n"}, "<redacted>\nls\n"},
      {"many_pieces_crlf_split", {"Authorization: Bea", "rer Zq9", "xK7\r", "\nnext"}, "<redacted>\r\nnext"},
      {"after_finished_line", {"done\n", "x-auth-", "token: Zq9xK7\n"}, "done\n<redacted>\n"},
      {"unfinished_last_line", {"ok\n", "pass", "phrase", "=Zq9xK7"}, "ok\n<redacted>"},
      {"plain_crlf_split", {"abc\r", "\ndef\n"}, "abc\r\ndef\n"},
      {"progress_with_lone_cr", {"pro", "gress 50%\r", "progress 100%\r\n"}, "progress 50%\rprogress 100%\r\n"},
      // A pending line that reads "<redacted>" is taken as masked: the rest of it stays hidden.
      {"masked_line_continues", {"<redacted>", " more\n", "ls\n"}, "<redacted>\nls\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string session = fmt::format("split-{}", n++);
    ASSERT_OK(history_->save_session(summary(session)));
    for (auto chunk : c.chunks) ASSERT_OK(history_->append_output("w1", session, "c1", chunk));
    const auto [content, len] = stored(session);
    EXPECT_EQ(content, c.expected) << c.name;
    EXPECT_EQ(len, static_cast<std::int64_t>(content.size())) << c.name;
  }
  // No piece of the secret reached the file.
  db_.reset();
  history_.reset();
  const std::string bytes = file_bytes();
  for (std::string_view piece : {"Zq9", "xK7"}) EXPECT_EQ(bytes.find(piece), std::string::npos) << piece;
}

TEST_F(TerminalHistoryTest, KeepsTheLast256KiBFromACharacterBoundary) {
  ASSERT_OK(history_->save_session(summary("s1")));
  // "€" then 262143 bytes: the cut lands on the euro sign's second byte.
  ASSERT_OK(history_->append_output("w1", "s1", "c1", "\xE2\x82\xAC"));
  ASSERT_OK(history_->append_output("w1", "s1", "c1", std::string(th::kMaxOutputBytes - 1, 'a')));
  auto [content, len] = stored("s1");
  EXPECT_EQ(content, std::string(th::kMaxOutputBytes - 1, 'a'));
  EXPECT_EQ(len, static_cast<std::int64_t>(th::kMaxOutputBytes - 1));

  // A long session pushes the oldest output out and keeps exactly the limit.
  std::string line(10000, 'x');
  line += '\n';
  for (int i = 0; i < 30; ++i) {
    ASSERT_OK(history_->append_output("w1", "s1", "c1", fmt::format("{:04}", i) + line));
  }
  std::tie(content, len) = stored("s1");
  EXPECT_EQ(content.size(), th::kMaxOutputBytes);
  EXPECT_EQ(len, static_cast<std::int64_t>(th::kMaxOutputBytes));
  EXPECT_TRUE(content.ends_with("0029" + line));
}

TEST_F(TerminalHistoryTest, SaveTwiceKeepsOutputAndCreationTime) {
  ASSERT_OK(history_->save_session(summary("s1", "c1", 1)));
  ASSERT_OK(history_->append_output("w1", "s1", "c1", "hello\n"));
  auto again = summary("s1", "c2", 5, "failed");
  again.created_at = "2030-01-01T00:00:00+00:00";
  again.host = "other";
  again.username = "root";
  again.auth_kind = "none";
  again.cols = 80;
  again.rows = 24;
  again.reconnect_attempt = 3;
  ASSERT_OK(history_->save_session(again));

  ASSERT_OK_AND_ASSIGN(auto got, history_->get_session("w1", "s1"));
  auto expected = again;
  expected.created_at = "2024-01-01T00:00:00+00:00";
  EXPECT_EQ(got, expected);
  EXPECT_EQ(stored("s1").first, "hello\n");
}

TEST_F(TerminalHistoryTest, ConnectionOfAnotherWorkspaceIsRefusedByTrigger) {
  auto r = history_->save_session(summary("s1", "c3"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "DATABASE_ERROR");
  EXPECT_NE(r.error().message().find("ssh terminal history connection must belong to the same workspace"),
            std::string::npos)
      << r.error().message();

  // An existing row cannot be moved over to it either.
  ASSERT_OK(history_->save_session(summary("s1", "c1")));
  ASSERT_FALSE(history_->save_session(summary("s1", "c3")));
  ASSERT_OK_AND_ASSIGN(auto got, history_->get_session("w1", "s1"));
  EXPECT_EQ(got.connection_id, "c1");
}

TEST_F(TerminalHistoryTest, UpdateChangesStateOnlyForAnExistingRow) {
  ASSERT_OK(history_->save_session(summary("s1", "c1", 1)));
  auto next = summary("s1", "c1", 9, "failed");
  next.reconnect_attempt = 2;
  next.cols = 200;
  next.rows = 50;
  next.host = "ignored";
  ASSERT_OK(history_->update_session(next));
  ASSERT_OK_AND_ASSIGN(auto got, history_->get_session("w1", "s1"));
  EXPECT_EQ(got.status, "failed");
  EXPECT_EQ(got.reconnect_attempt, 2);
  EXPECT_EQ(got.cols, 200);
  EXPECT_EQ(got.rows, 50);
  EXPECT_EQ(got.updated_at, next.updated_at);
  EXPECT_EQ(got.host, "h1");

  // No row for these ids (here: another connection): success, nothing written.
  ASSERT_OK(history_->update_session(summary("s1", "c2", 30, "failed")));
  ASSERT_OK(history_->update_session(summary("nobody")));
  ASSERT_OK_AND_ASSIGN(auto listed, history_->list_sessions("w1"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].updated_at, next.updated_at);
}

TEST_F(TerminalHistoryTest, ListingReportsStoredSessionsAsNotLiveAndClamps) {
  exec(R"(
    INSERT INTO ssh_terminal_history (workspace_id, session_id, connection_id, status, reconnect_attempt, auth_kind,
        host, username, cols, rows, created_at, updated_at) VALUES
      ('w1', 'a', 'c1', 'connected', 300, 'password', 'h', 'u', -5, 70000, 't', '2024-01-01T00:00:05+00:00'),
      ('w1', 'b', 'c1', 'reconnecting', -1, 'password', 'h', 'u', 80, 24, 't', '2024-01-01T00:00:04+00:00'),
      ('w1', 'c', 'c2', 'degraded', 1, 'none', 'h', 'u', 80, 24, 't', '2024-01-01T00:00:03+00:00'),
      ('w1', 'd', 'c2', 'failed', 1, 'none', 'h', 'u', 80, 24, 't', '2024-01-01T00:00:02+00:00'),
      ('w1', 'e', 'c2', 'Connected', 1, 'none', 'h', 'u', 80, 24, 't', '2024-01-01T00:00:01+00:00'),
      ('w2', 'z', 'c3', 'connected', 0, 'none', 'h', 'u', 80, 24, 't', '2024-01-01T00:00:09+00:00');
  )");
  ASSERT_OK_AND_ASSIGN(auto listed, history_->list_sessions("w1"));
  std::vector<std::string> order, statuses;
  for (const auto& s : listed) {
    order.push_back(s.session_id);
    statuses.push_back(s.status);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(statuses,
            (std::vector<std::string>{"disconnected", "disconnected", "disconnected", "failed", "Connected"}));
  EXPECT_EQ(listed[0].reconnect_attempt, 255);
  EXPECT_EQ(listed[0].cols, 0);
  EXPECT_EQ(listed[0].rows, 65535);
  EXPECT_EQ(listed[1].reconnect_attempt, 0);
}

TEST_F(TerminalHistoryTest, OnlyTheTwentyNewestSessionsAreListedOrFound) {
  for (int i = 0; i < 21; ++i) ASSERT_OK(history_->save_session(summary(fmt::format("s{:02}", i), "c1", i)));
  ASSERT_OK_AND_ASSIGN(auto listed, history_->list_sessions("w1"));
  ASSERT_EQ(listed.size(), 20u);
  EXPECT_EQ(listed.front().session_id, "s20");
  EXPECT_EQ(listed.back().session_id, "s01");
  auto oldest = history_->get_session("w1", "s00");
  ASSERT_FALSE(oldest);
  EXPECT_EQ(oldest.error().code(), "NOT_FOUND");
  EXPECT_EQ(oldest.error().text(), "ssh session");
  // Still stored, and restorable.
  ASSERT_OK(history_->append_output("w1", "s00", "c1", "kept\n"));
  ASSERT_OK_AND_ASSIGN(auto events, history_->hydrate("w1", "s00"));
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(TerminalHistoryTest, DeletingAConnectionsHistoryLeavesOtherRows) {
  ASSERT_OK(history_->save_session(summary("a", "c1")));
  ASSERT_OK(history_->save_session(summary("b", "c2")));
  ASSERT_OK(history_->save_session(summary("z", "c3", 0, "connected", "w2")));
  ASSERT_OK(history_->delete_connection_history("w1", "c1"));
  ASSERT_OK(history_->delete_connection_history("w1", "c3"));  // not of w1: nothing happens
  ASSERT_OK(history_->delete_connection_history("w1", "c1"));  // nothing left: still fine
  ASSERT_OK_AND_ASSIGN(auto w1, history_->list_sessions("w1"));
  ASSERT_EQ(w1.size(), 1u);
  EXPECT_EQ(w1[0].session_id, "b");
  ASSERT_OK_AND_ASSIGN(auto w2, history_->list_sessions("w2"));
  EXPECT_EQ(w2.size(), 1u);
}

TEST_F(TerminalHistoryTest, ConcurrentAppendsFromTwoPoolsLoseNothing) {
  ASSERT_OK(history_->save_session(summary("s1")));
  // Appends from two pools meet on separate connections.
  constexpr int kThreads = 4;
  constexpr int kEach = 40;
  EXPECT_EQ(testing::failed_calls_on_two_pools(
                *history_, file(), kThreads, kEach,
                [&](const TerminalHistoryService& h, int t, int i) {
                  // One line per append; every fifth one carries a secret and must be masked.
                  const bool secret = i % 5 == 0;
                  return h
                      .append_output("w1", "s1", "c1", fmt::format("t{}-{:03}{}\n", t, i, secret ? " password=x" : ""))
                      .has_value();
                }),
            0);

  const std::string content = stored("s1").first;
  std::multiset<std::string> lines;
  for (std::size_t pos = 0; pos < content.size();) {
    const std::size_t lf = content.find('\n', pos);
    ASSERT_NE(lf, std::string::npos);
    lines.insert(content.substr(pos, lf - pos));
    pos = lf + 1;
  }
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(lines.count("<redacted>"), static_cast<std::size_t>(kThreads * kEach / 5));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      if (i % 5 != 0) {
        EXPECT_EQ(lines.count(fmt::format("t{}-{:03}", t, i)), 1u) << t << "/" << i;
      }
    }
  }
  EXPECT_EQ(content.find("password=x"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::storage
