// Row readers of the activity log and the terminal history records: every field of a full
// and a sparse row, and the error of each kind of bad column.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "migrated_memory_test.hpp"
#include "ostrel/storage/activity_log.hpp"
#include "ostrel/storage/terminal_history.hpp"
#include "test_support.hpp"

namespace ostrel::storage {
namespace {

// Both helpers flatten a result, good or bad, into one string, so a case is a single comparison
// and a table of cases can hold errors and rows side by side. Errors come out as "code: text",
// such as "DATABASE_ERROR: no column found for name: connection_id"; fields are joined by "|". A
// changed separator or field order here changes the expected strings of the tests.
class StorageRecordRows : public MigratedMemoryTest {
 protected:
  // The base keeps a string_view of the seed and runs it later, in SetUp, so the script must
  // outlive the constructor: a literal does, a temporary std::string would dangle. Workspace w1 is
  // there because the activity row a2 refers to it.
  StorageRecordRows()
      : MigratedMemoryTest(R"(INSERT INTO workspaces (id, name, created_at, updated_at)
            VALUES ('w1', 'Main', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'))") {}

  // The entries list_recent reads, or its error text.
  std::string activity_outcome() {
    // With these arguments the list is not narrowed to one workspace: the first check gets back
    // the entry of w1 and the one that has no workspace. The output keeps the order of the list,
    // so the expected string checks that too.
    auto listed = ActivityLogService(*db_).list_recent(std::nullopt, -1);
    if (!listed) return std::string(listed.error().code()) + ": " + listed.error().text();
    std::string out;
    for (const auto& e : *listed) {
      // An absent workspace or target prints as "(none)", which keeps NULL apart from an empty
      // string.
      out += e.id + "|" + e.workspace_id.value_or("(none)") + "|" + e.action + "|" + e.target.value_or("(none)") + "|" +
             e.details_json + "|" + e.created_at + "\n";
    }
    return out;
  }

  // The session read from the one row of `select`, or the error text.
  std::string session_outcome(const std::string& select) {
    // The result has two layers, an error or a row that may be absent, hence the tests of row and
    // then *row. They are EXPECT because gtest's fatal ASSERT can't be used in a function that
    // returns a string; the early return then keeps from_row away from an empty optional.
    auto row = db_->query_one(select);
    EXPECT_TRUE(row && *row) << select;
    if (!row || !*row) return "(no row)";
    auto s = PersistedSession::from_row(**row);
    if (!s) return std::string(s.error().code()) + ": " + s.error().text();
    return s->session_id + "|" + s->workspace_id + "|" + s->connection_id + "|" + s->status + "|" +
           std::to_string(s->reconnect_attempt) + "|" + s->auth_kind + "|" + s->host + "|" + s->username + "|" +
           std::to_string(s->cols) + "x" + std::to_string(s->rows) + "|" + s->created_at + "|" + s->updated_at;
  }
};

TEST_F(StorageRecordRows, ActivityEntries) {
  // a2 fills every column and a1 leaves the two nullable ones NULL. a2 is expected first, having
  // the later created_at.
  exec(R"(INSERT INTO activity_events (id, workspace_id, action, target, details_json, created_at) VALUES
            ('a2', 'w1', 'workspace.variable.create', 'v1', '{"count":2}', '2024-01-02T00:00:00+00:00'),
            ('a1', NULL, 'app.start', NULL, '{}', '2024-01-01T00:00:00+00:00'))");
  EXPECT_EQ(activity_outcome(), "a2|w1|workspace.variable.create|v1|{\"count\":2}|2024-01-02T00:00:00+00:00\n"
                                "a1|(none)|app.start|(none)|{}|2024-01-01T00:00:00+00:00\n");

  // Bad columns of one row: the first in field order is the one reported.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"id = x'00ff'",
       "DATABASE_ERROR: error occurred while decoding column \"id\": mismatched types; expected TEXT, found BLOB"},
      {"workspace_id = x'00ff'", "DATABASE_ERROR: error occurred while decoding column \"workspace_id\": mismatched "
                                 "types; expected TEXT, found BLOB"},
      {"action = x'00ff'",
       "DATABASE_ERROR: error occurred while decoding column \"action\": mismatched types; expected TEXT, found BLOB"},
      {"target = 7.5", "a2|w1|workspace.variable.create|7.5|{}|t\n"},
      {"target = x'00ff'",
       "DATABASE_ERROR: error occurred while decoding column \"target\": mismatched types; expected TEXT, found BLOB"},
      {"details_json = x'00ff'", "DATABASE_ERROR: error occurred while decoding column \"details_json\": mismatched "
                                 "types; expected TEXT, found BLOB"},
      {"created_at = x'00ff'", "DATABASE_ERROR: error occurred while decoding column \"created_at\": mismatched types; "
                               "expected TEXT, found BLOB"},
      {"created_at = x'00ff', action = x'00ff'",
       "DATABASE_ERROR: error occurred while decoding column \"action\": mismatched types; expected TEXT, found BLOB"},
  };
  // workspace_id = x'00ff' names no workspace, so that update needs foreign keys off. A TEXT
  // column stores a blob unchanged, which gives the reader a real type mismatch, while the number
  // 7.5 is turned into the text '7.5' on the way in; that case therefore expects a normal entry.
  exec("PRAGMA foreign_keys = OFF; PRAGMA ignore_check_constraints = ON");
  for (const auto& [change, error] : bad) {
    SCOPED_TRACE(change);
    // The row is made anew for each case, so a bad column of one case does not reach the next.
    // `change` is the SET list of the UPDATE.
    exec("DELETE FROM activity_events; INSERT INTO activity_events (id, workspace_id, action, target, details_json, "
         "created_at) VALUES ('a2', 'w1', 'workspace.variable.create', 'v1', '{}', 't'); "
         "UPDATE activity_events SET " +
         change);
    EXPECT_EQ(activity_outcome(), error);
  }
}

TEST_F(StorageRecordRows, PersistedSessions) {
  // The row is a SELECT of constants, so a column can hold a NULL or a wrong type with no table
  // constraint in the way. The position in this array is the key the cases use: 4 is
  // reconnect_attempt and 11 is updated_at.
  const std::string columns[] = {"'s1' AS session_id",  "'w1' AS workspace_id",   "'c1' AS connection_id",
                                 "'closed' AS status",  "3 AS reconnect_attempt", "'private-key' AS auth_kind",
                                 "'h.example' AS host", "'me' AS username",       "120 AS cols",
                                 "40 AS rows",          "'t1' AS created_at",     "'t2' AS updated_at"};
  // The full row with some columns replaced.
  auto select = [&](const std::map<std::size_t, std::string>& replaced) {
    return storage::testing::select_replacing(columns, replaced);
  };
  EXPECT_EQ(session_outcome(select({})), "s1|w1|c1|closed|3|private-key|h.example|me|120x40|t1|t2");

  // Bad columns of one row: the first in field order is the one reported.
  const std::vector<std::pair<std::map<std::size_t, std::string>, std::string>> bad = {
      {{{0, "NULL AS session_id"}},
       "DATABASE_ERROR: error occurred while decoding column \"session_id\": unexpected null; try decoding as an "
       "`Option`"},
      {{{1, "x'00ff' AS workspace_id"}},
       "DATABASE_ERROR: error occurred while decoding column \"workspace_id\": mismatched types; expected TEXT, found "
       "BLOB"},
      {{{2, "NULL AS connection_id"}},
       "DATABASE_ERROR: error occurred while decoding column \"connection_id\": unexpected null; try decoding as an "
       "`Option`"},
      {{{3, "4 AS status"}},
       "DATABASE_ERROR: error occurred while decoding column \"status\": mismatched types; expected TEXT, found "
       "INTEGER"},
      {{{4, "'x' AS reconnect_attempt"}},
       "DATABASE_ERROR: error occurred while decoding column \"reconnect_attempt\": mismatched types; expected "
       "INTEGER, found TEXT"},
      {{{4, "NULL AS reconnect_attempt"}},
       "DATABASE_ERROR: error occurred while decoding column \"reconnect_attempt\": unexpected null; try decoding as "
       "an `Option`"},
      {{{5, "NULL AS auth_kind"}},
       "DATABASE_ERROR: error occurred while decoding column \"auth_kind\": unexpected null; try decoding as an "
       "`Option`"},
      {{{6, "NULL AS host"}},
       "DATABASE_ERROR: error occurred while decoding column \"host\": unexpected null; try decoding as an `Option`"},
      {{{7, "NULL AS username"}},
       "DATABASE_ERROR: error occurred while decoding column \"username\": unexpected null; try decoding as an "
       "`Option`"},
      {{{8, "1.5 AS cols"}},
       "DATABASE_ERROR: error occurred while decoding column \"cols\": mismatched types; expected INTEGER, found REAL"},
      {{{9, "NULL AS rows"}},
       "DATABASE_ERROR: error occurred while decoding column \"rows\": unexpected null; try decoding as an `Option`"},
      {{{10, "NULL AS created_at"}},
       "DATABASE_ERROR: error occurred while decoding column \"created_at\": unexpected null; try decoding as an "
       "`Option`"},
      {{{11, "NULL AS updated_at"}},
       "DATABASE_ERROR: error occurred while decoding column \"updated_at\": unexpected null; try decoding as an "
       "`Option`"},
      {{{11, "NULL AS updated_at"}, {4, "'x' AS reconnect_attempt"}},
       "DATABASE_ERROR: error occurred while decoding column \"reconnect_attempt\": mismatched types; expected "
       "INTEGER, found TEXT"},
  };
  // In the last case columns 4 and 11 are both bad and column 4 is the one reported, so
  // reconnect_attempt is checked before updated_at; reordering the reads would change the message.
  for (const auto& [replaced, error] : bad) {
    SCOPED_TRACE(select(replaced));
    EXPECT_EQ(session_outcome(select(replaced)), error);
  }
  // A column left out.
  EXPECT_EQ(session_outcome("SELECT 's1' AS session_id, 'w1' AS workspace_id"),
            "DATABASE_ERROR: no column found for name: connection_id");
}

}  // namespace
}  // namespace ostrel::storage
