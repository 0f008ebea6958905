// The SSH command history: helper rules, and the service on a migrated database file.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ostrel/core/models/ssh.hpp"
#include "ostrel/core/time.hpp"
#include "ostrel/storage/local_db.hpp"
#include "ostrel/storage/ssh_command_history.hpp"
#include "test_support.hpp"
#include "two_pools.hpp"

namespace ostrel::storage {
namespace {

using core::models::SshCommandHistoryEntry;
using core::models::SshCommandHistoryQuery;
namespace sch = ssh_command_history;

// Timestamp text n seconds after 2024-03-01T10:00:00Z.
std::string ts(std::int64_t n) { return core::time::format_rfc3339_utc(core::time::Instant{1709287200 + n, 0}); }

// ---------------------------------------------------------------- helper rules

TEST(SshCommandHistoryRules, EscapeLikeQuotesItsThreeCharacters) {
  EXPECT_EQ(sch::escape_like(R"(50%_a\b)"), R"(50\%\_a\\b)");
  EXPECT_EQ(sch::escape_like(R"(\%)"), R"(\\\%)");
  EXPECT_EQ(sch::escape_like("plain"), "plain");
}

TEST(SshCommandHistoryRules, TrimToOptionAndTimeBounds) {
  EXPECT_EQ(sch::trim_to_option(std::nullopt), std::nullopt);
  EXPECT_EQ(sch::trim_to_option(std::string(" \t\u00A0")), std::nullopt);
  EXPECT_EQ(sch::trim_to_option(std::string("  /srv ")), "/srv");

  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> out;  // nullopt with ok=true: no bound
    bool ok;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, true},
      {"   ", std::nullopt, true},
      {" 2024-03-01T12:00:00.5+02:00 ", "2024-03-01T10:00:00.500+00:00", true},
      {"2024-03-01T10:00:00Z", "2024-03-01T10:00:00+00:00", true},
      {"2024-03-01", std::nullopt, false},
      {"yesterday", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto r = sch::normalize_time_bound(c.in, "until");
    ASSERT_EQ(r.has_value(), c.ok) << c.in.value_or("<absent>");
    if (c.ok) {
      EXPECT_EQ(*r, c.out);
    } else {
      EXPECT_EQ(r.error().code(), "VALIDATION_ERROR");
      EXPECT_EQ(r.error().text(), "ssh command history until must be an RFC 3339 timestamp");
    }
  }
}

// ---------------------------------------------------------------- service

class SshCommandHistoryTest : public testing::MigratedDbTest<SshCommandHistoryTest> {
 protected:
  friend MigratedDbTest;
  // The rows every test starts from.
  static inline const std::string kSeedSql = std::string(testing::kTwoWorkspacesSql) + R"(
      INSERT INTO connections (id, workspace_id, connection_type, name, created_at, updated_at, deleted_at) VALUES
        ('c1', 'w1', 'ssh', 'one', 't', 't', NULL),
        ('c2', 'w1', 'ssh', 'two', 't', 't', NULL),
        ('c3', 'w2', 'ssh', 'three', 't', 't', NULL),
        ('old', 'w1', 'ssh', 'old', 't', 't', 't'),
        ('d1', 'w1', 'database', 'db', 't', 't', NULL);
      INSERT INTO ssh_connections (connection_id, username, auth_method) VALUES
        ('c1', 'u', 'none'), ('c2', 'u', 'none'), ('c3', 'u', 'none'), ('old', 'u', 'none');
      INSERT INTO database_connections (connection_id, driver) VALUES ('d1', 'sqlite');
    )";

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MigratedDbTest::SetUp());
    history_.emplace(*db_);
  }

  static SshCommandRecordInput input(std::string command, std::string executed_at, std::string connection = "c1") {
    SshCommandRecordInput in;
    in.workspace_id = "w1";
    in.connection_id = std::move(connection);
    in.command = std::move(command);
    in.executed_at = std::move(executed_at);
    return in;
  }

  // Records and expects a stored entry.
  SshCommandHistoryEntry record(const SshCommandRecordInput& in) {
    auto r = history_->record(in);
    EXPECT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r && *r) << "nothing stored for " << in.command;
    return r && *r ? **r : SshCommandHistoryEntry{};
  }

  std::vector<SshCommandHistoryEntry> list(SshCommandHistoryQuery q) {
    auto r = history_->list(q);
    EXPECT_TRUE(r) << r.error().message();
    return r ? std::move(*r) : std::vector<SshCommandHistoryEntry>{};
  }

  static std::vector<std::string> commands(const std::vector<SshCommandHistoryEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.command);
    return out;
  }

  static SshCommandHistoryQuery query(std::optional<std::string> connection = std::nullopt) {
    SshCommandHistoryQuery q;
    q.workspace_id = "w1";
    q.connection_id = std::move(connection);
    q.limit = 200;
    q.include_redacted = true;
    return q;
  }

  std::int64_t count(std::string_view where = "1") {
    auto row = db_->query_one("SELECT count(*) AS n FROM ssh_command_history WHERE " + std::string(where));
    return row && *row ? *(*row)->i64("n") : -1;
  }

  // Inserts n rows on a connection: commands "<prefix>NNN", executed_at ts(first + i).
  void bulk(std::string_view connection, std::string_view prefix, int n, int first = 0) {
    std::string sql = "BEGIN;";
    for (int i = 0; i < n; ++i) {
      sql += fmt::format("INSERT INTO ssh_command_history (id, workspace_id, connection_id, command, executed_at) "
                         "VALUES ('000-{}-{}{:03}', 'w1', '{}', '{}{:03}', '{}');",
                         connection, prefix, i, connection, prefix, i, ts(first + i));
    }
    exec(sql + "COMMIT;");
  }

  std::string file_bytes() const {
    std::ifstream in(file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::optional<SshCommandHistoryService> history_;
};

TEST_F(SshCommandHistoryTest, RecordingChecksInOrder) {
  struct Case {
    const char* name;
    SshCommandRecordInput in;
    const char* message;
  };
  auto with = [](auto change) {
    auto in = input("ls", ts(0));
    change(in);
    return in;
  };
  const Case cases[] = {
      {"blank_workspace", with([](auto& in) {
         in.workspace_id = " ";
         in.connection_id = "";
       }),
       "workspace id cannot be empty"},
      {"blank_connection", with([](auto& in) {
         in.connection_id = "\t";
         in.duration_ms = -1;
       }),
       "ssh connection id cannot be empty"},
      // The duration is checked before the command is looked at, even a blank one.
      {"negative_duration", with([](auto& in) {
         in.duration_ms = -1;
         in.command = "  ";
       }),
       "ssh command history duration cannot be negative"},
      {"too_long", with([](auto& in) {
         in.command = std::string(32769, 'x');
         in.executed_at = "bad";
       }),
       "ssh command history command exceeds 32768 bytes"},
      {"bad_time", with([](auto& in) { in.executed_at = "2024-03-01 10:00"; }),
       "ssh command history executed_at must be an RFC 3339 timestamp"},
      {"bad_time_secret_command", with([](auto& in) {
         in.command = "export TOKEN=Pq8wL3";
         in.executed_at = "x";
       }),
       "ssh command history executed_at must be an RFC 3339 timestamp"},
  };
  for (const auto& c : cases) {
    auto r = history_->record(c.in);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code(), "VALIDATION_ERROR") << c.name;
    EXPECT_EQ(r.error().text(), c.message) << c.name;
  }
  EXPECT_EQ(count(), 0);
}

TEST_F(SshCommandHistoryTest, BlankCommandStoresNothingAndLengthIsInclusive) {
  auto blank = history_->record(input(" \t\n ", "not a time"));
  ASSERT_TRUE(blank) << blank.error().message();
  EXPECT_EQ(*blank, std::nullopt);
  EXPECT_EQ(count(), 0);

  // Exactly 32768 bytes once trimmed (multi-byte characters count in bytes).
  std::string longest = "  " + std::string(32768 - 4, 'y') + "\xC3\xA9\xC3\xA9" + "  ";
  EXPECT_EQ(record(input(longest, ts(0))).command.size(), 32768u);
  auto over = history_->record(input(std::string(32767, 'z') + "\xC3\xA9", ts(1)));
  ASSERT_FALSE(over);
  EXPECT_EQ(count(), 1);
}

TEST_F(SshCommandHistoryTest, StoresTrimmedNormalisedValuesAndReadsThemBack) {
  auto in = input("  uptime  ", "2024-03-01T12:00:00.250+02:00");
  in.session_id = " s1 ";
  in.cwd = "   ";
  in.exit_code = -2;
  in.duration_ms = 0;
  const auto e = record(in);
  EXPECT_EQ(e.id.size(), 36u);
  EXPECT_EQ(e.workspace_id, "w1");
  EXPECT_EQ(e.connection_id, "c1");
  EXPECT_EQ(e.session_id, "s1");
  EXPECT_EQ(e.command, "uptime");
  EXPECT_EQ(e.cwd, std::nullopt);
  EXPECT_EQ(e.exit_code, -2);
  EXPECT_EQ(e.duration_ms, 0);
  EXPECT_FALSE(e.redacted);
  EXPECT_EQ(e.executed_at, "2024-03-01T10:00:00.250+00:00");
  EXPECT_EQ(list(query()), std::vector<SshCommandHistoryEntry>{e});
}

TEST_F(SshCommandHistoryTest, RepeatOfTheNewestCommandRefreshesIt) {
  const auto first = record(input("ls", ts(0)));
  auto again = input("  ls ", ts(5));
  again.session_id = "s2";
  again.cwd = "/tmp";
  again.exit_code = 1;
  again.duration_ms = 7;
  const auto second = record(again);
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(second.executed_at, ts(5));
  EXPECT_EQ(second.session_id, "s2");
  EXPECT_EQ(second.cwd, "/tmp");
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.duration_ms, 7);
  EXPECT_EQ(list(query()), std::vector<SshCommandHistoryEntry>{second});

  // Only the newest row counts, and only on the same connection.
  record(input("pwd", ts(6)));
  record(input("ls", ts(7)));
  record(input("ls", ts(8), "c2"));
  EXPECT_EQ(commands(list(query("c1"))), (std::vector<std::string>{"ls", "pwd", "ls"}));
  EXPECT_EQ(count(), 4);
}

TEST_F(SshCommandHistoryTest, MaskedCommandsFoldByTextAndFlag) {
  const auto literal = record(input("<redacted>", ts(0)));
  EXPECT_FALSE(literal.redacted);
  const auto masked = record(input("mysql -u root --password=Pq8wL3", ts(1)));
  EXPECT_TRUE(masked.redacted);
  EXPECT_EQ(masked.command, "<redacted>");
  EXPECT_NE(masked.id, literal.id);
  const auto masked_again = record(input("export API_KEY=Pq8wL3", ts(2)));
  EXPECT_EQ(masked_again.id, masked.id);
  EXPECT_EQ(masked_again.executed_at, ts(2));
  EXPECT_EQ(count(), 2);

  // The secret reached neither the rows nor the file.
  db_.reset();
  history_.reset();
  EXPECT_EQ(file_bytes().find("Pq8wL3"), std::string::npos);
}

TEST_F(SshCommandHistoryTest, EachConnectionKeepsItsNewest200) {
  bulk("c1", "a", 200);
  bulk("c2", "b", 3);
  record(input("newest", ts(1000)));
  EXPECT_EQ(count("connection_id = 'c1'"), 200);
  EXPECT_EQ(count("connection_id = 'c1' AND command = 'a000'"), 0);
  EXPECT_EQ(count("connection_id = 'c1' AND command = 'a001'"), 1);
  EXPECT_EQ(count("connection_id = 'c2'"), 3);
}

TEST_F(SshCommandHistoryTest, EqualTimesAreTrimmedByIdOrder) {
  // 200 rows at one instant with ids below any new id: the smallest id goes first.
  std::string sql = "BEGIN;";
  for (int i = 0; i < 200; ++i) {
    sql += fmt::format("INSERT INTO ssh_command_history (id, workspace_id, connection_id, command, executed_at) "
                       "VALUES ('000-{:03}', 'w1', 'c1', 'cmd{:03}', '{}');",
                       i, i, ts(0));
  }
  exec(sql + "COMMIT;");
  const auto e = record(input("later", ts(0)));
  EXPECT_EQ(count(), 200);
  EXPECT_EQ(count("id = '000-000'"), 0);
  auto listed = list(query());
  ASSERT_EQ(listed.size(), 200u);
  EXPECT_EQ(listed.front().id, e.id);
  EXPECT_EQ(listed[1].id, "000-199");
}

TEST_F(SshCommandHistoryTest, ListingLimitIsClamped) {
  bulk("c1", "a", 150);
  bulk("c2", "b", 80, 150);
  struct Case {
    std::optional<std::int64_t> limit;
    std::size_t rows;
  };
  const Case cases[] = {{std::nullopt, 100}, {0, 1}, {-5, 1}, {1, 1}, {2, 2}, {150, 150}, {500, 200}};
  for (const auto& c : cases) {
    auto q = query();
    q.limit = c.limit;
    EXPECT_EQ(list(q).size(), c.rows) << c.limit.value_or(-999);
  }
  auto newest = list(query());
  EXPECT_EQ(newest.front().command, "b079");
  EXPECT_TRUE(std::is_sorted(newest.begin(), newest.end(),
                             [](const auto& a, const auto& b) { return a.executed_at > b.executed_at; }));
}

TEST_F(SshCommandHistoryTest, SearchMatchesLiterallyIgnoringAsciiCase) {
  int n = 0;
  for (const char* c :
       {"grep 100% file", "grep 1000 file", "a_b", "axb", R"(type C:\dir)", "type C:dir", "Docker PS"}) {
    record(input(c, ts(n++)));
  }
  struct Case {
    const char* search;
    std::vector<std::string> found;
  };
  const Case cases[] = {
      {"100%", {"grep 100% file"}}, {"a_b", {"a_b"}},     {R"(C:\)", {R"(type C:\dir)"}},
      {"docker ps", {"Docker PS"}}, {"  a_b  ", {"a_b"}}, {"nothing", {}},
  };
  for (const auto& c : cases) {
    auto q = query();
    q.search = c.search;
    EXPECT_EQ(commands(list(q)), c.found) << c.search;
  }
  auto q = query();
  q.search = " \t ";
  EXPECT_EQ(list(q).size(), 7u);
}

TEST_F(SshCommandHistoryTest, TimeBoundsAreInclusiveAndChecked) {
  for (int i = 0; i < 5; ++i) record(input(fmt::format("cmd{}", i), ts(i * 10)));
  auto q = query();
  q.since = ts(10);
  q.until = ts(30);
  EXPECT_EQ(commands(list(q)), (std::vector<std::string>{"cmd3", "cmd2", "cmd1"}));

  // The same instant written with another offset, and since equal to until.
  q.since = "2024-03-01T12:00:20+02:00";
  q.until = ts(20);
  EXPECT_EQ(commands(list(q)), std::vector<std::string>{"cmd2"});

  q.since = "  ";
  q.until = std::nullopt;
  EXPECT_EQ(list(q).size(), 5u);

  struct Bad {
    std::optional<std::string> since, until;
    const char* message;
  };
  const Bad bad[] = {
      {ts(31), ts(30), "ssh command history since must not be later than until"},
      {"2024-13-01T00:00:00Z", ts(30), "ssh command history since must be an RFC 3339 timestamp"},
      {"2024-03-01T00:00:00Z", "soon", "ssh command history until must be an RFC 3339 timestamp"},
  };
  for (const auto& b : bad) {
    auto bq = query();
    bq.since = b.since;
    bq.until = b.until;
    auto r = history_->list(bq);
    ASSERT_FALSE(r) << b.message;
    EXPECT_EQ(r.error().code(), "VALIDATION_ERROR");
    EXPECT_EQ(r.error().text(), b.message);
  }
}

TEST_F(SshCommandHistoryTest, RedactedRowsAndConnectionFilter) {
  record(input("ls", ts(0)));
  record(input("echo $TOKEN", ts(1)));
  record(input("df -h", ts(2), "c2"));

  auto q = query();
  q.include_redacted = false;
  EXPECT_EQ(commands(list(q)), (std::vector<std::string>{"df -h", "ls"}));
  q.include_redacted = true;
  q.search = "redacted";
  EXPECT_EQ(commands(list(q)), std::vector<std::string>{"<redacted>"});

  EXPECT_EQ(commands(list(query("c2"))), std::vector<std::string>{"df -h"});
  EXPECT_TRUE(list(query(" c2")).empty());  // bound as given, not trimmed
  EXPECT_EQ(list(query()).size(), 3u);

  auto blank = history_->list(query("  "));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "ssh connection id cannot be empty");
  auto q2 = query();
  q2.workspace_id = "";
  auto no_ws = history_->list(q2);
  ASSERT_FALSE(no_ws);
  EXPECT_EQ(no_ws.error().text(), "workspace id cannot be empty");
}

TEST_F(SshCommandHistoryTest, TriggersRefuseConnectionsThatAreNotLiveSshOfTheWorkspace) {
  record(input("ls", ts(0)));
  for (const char* connection : {"d1", "old", "c3", "missing"}) {
    auto r = history_->record(input("whoami", ts(1), connection));
    ASSERT_FALSE(r) << connection;
    EXPECT_EQ(r.error().code(), "DATABASE_ERROR") << connection;
  }
  auto r = history_->record(input("whoami", ts(1), "d1"));
  EXPECT_NE(
      r.error().message().find("ssh command history connection must be an active SSH connection in the same workspace"),
      std::string::npos)
      << r.error().message();
  EXPECT_EQ(commands(list(query())), std::vector<std::string>{"ls"});
}

TEST_F(SshCommandHistoryTest, ConcurrentRecordingsFromTwoPoolsAllLand) {
  constexpr int kThreads = 4;
  constexpr int kEach = 55;
  EXPECT_EQ(testing::failed_calls_on_two_pools(*history_, file(), kThreads, kEach,
                                               [&](const SshCommandHistoryService& h, int t, int i) {
                                                 auto r = h.record(
                                                     input(fmt::format("cmd-{}-{:02}", t, i), ts(i * kThreads + t)));
                                                 if (!r) ADD_FAILURE() << r.error().message();
                                                 return r.has_value();
                                               }),
            0);
  // The trim keeps the newest 200 of all 220, whatever order the writers took.
  auto listed = list(query("c1"));
  ASSERT_EQ(listed.size(), 200u);
  EXPECT_EQ(count(), 200);
  EXPECT_EQ(listed.back().executed_at, ts(20));
  EXPECT_EQ(listed.front().executed_at, ts(kThreads * kEach - 1));
}

}  // namespace
}  // namespace ostrel::storage
