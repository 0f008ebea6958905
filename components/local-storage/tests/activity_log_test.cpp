// The activity log on a migrated database file.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ostrel/core/json.hpp"
#include "ostrel/storage/activity_log.hpp"
#include "ostrel/storage/local_db.hpp"
#include "test_support.hpp"
#include "two_pools.hpp"

namespace ostrel::storage {
namespace {

using core::json::Value;

// Runs the activity log against a seeded database with two live workspaces, w1 and w2, and a
// soft-deleted one, gone. The friend declaration gives the base template access to the protected
// members here, kSeedSql among them.
class ActivityLogTest : public testing::MigratedDbTest<ActivityLogTest> {
 protected:
  friend MigratedDbTest;
  // The rows every test starts from.
  static inline const std::string kSeedSql = std::string(testing::kTwoWorkspacesSql) + R"(
      INSERT INTO workspaces (id, name, created_at, updated_at, deleted_at) VALUES
        ('gone', 'Gone', '2024-01-01T00:00:00+00:00', '2024-01-02T00:00:00+00:00', '2024-01-02T00:00:00+00:00');
    )";

  void SetUp() override {
    // Leaves SetUp when the base set-up fails fatally, so log_ is not built on a database that did
    // not open.
    ASSERT_NO_FATAL_FAILURE(MigratedDbTest::SetUp());
    log_.emplace(*db_);
  }

  // The condition is pasted into the SQL as text, so it must be a literal of the test; the default
  // "1" is true for every row.
  std::int64_t count(std::string_view where = "1") {
    auto row = db_->query_one(std::string("SELECT count(*) AS n FROM activity_events WHERE ") + std::string(where));
    EXPECT_TRUE(row && *row);
    // No real count is -1, so a failed query cannot pass for an empty table.
    return row && *row ? *(*row)->i64("n") : -1;
  }

  // Reduces a listing to its action names and keeps the order of list_recent, so tests can compare
  // order and content at once. A failed listing also gives an empty vector, but the EXPECT has
  // marked the test as failed by then.
  std::vector<std::string> actions(std::optional<std::string_view> workspace, std::int64_t limit = 50) {
    auto listed = log_->list_recent(workspace, limit);
    EXPECT_TRUE(listed) << listed.error().message();
    std::vector<std::string> out;
    if (listed) {
      for (const auto& e : *listed) out.push_back(e.action);
    }
    return out;
  }

  std::optional<ActivityLogService> log_;
};

TEST_F(ActivityLogTest, StoresEventAndListsItByScope) {
  ASSERT_OK(log_->record(std::nullopt, "ssh.command", std::nullopt, Value::object()));
  ASSERT_OK(log_->record("w1", "workspace.rename", "w1", Value::object()));

  ASSERT_OK_AND_ASSIGN(auto all, log_->list_recent(std::nullopt, 10));
  ASSERT_EQ(all.size(), 2u);
  // The two events can carry the same timestamp, and then their generated ids decide the order, so
  // the test finds each event by its action instead of its position.
  const ActivityEntry* global = all[0].action == "ssh.command" ? &all[0] : &all[1];
  EXPECT_EQ(global->workspace_id, std::nullopt);
  EXPECT_EQ(global->target, std::nullopt);
  EXPECT_EQ(global->details_json, "{}");
  // Checks the columns themselves: an absent workspace or target must be stored as SQL NULL, not
  // as an empty string.
  EXPECT_EQ(count("workspace_id IS NULL AND target IS NULL"), 1);

  const ActivityEntry* scoped = global == &all[0] ? &all[1] : &all[0];
  EXPECT_EQ(scoped->workspace_id, "w1");
  EXPECT_EQ(scoped->target, "w1");
  // A fresh id and a stored timestamp of the one form.
  EXPECT_EQ(scoped->id.size(), 36u);
  EXPECT_NE(scoped->id, global->id);
  EXPECT_TRUE(scoped->created_at.ends_with("+00:00")) << scoped->created_at;

  EXPECT_EQ(actions("w1"), std::vector<std::string>{"workspace.rename"});
  // The event without a workspace must not show up in the list of a workspace either.
  EXPECT_TRUE(actions("w2").empty());
}

TEST_F(ActivityLogTest, DetailsAreCompactWithSortedKeys) {
  // Keys go in as b, a, c and, one level down, z, m, so the sorted text expected below cannot come
  // from insertion order. The number 1.50 is built from text and must keep its trailing zero.
  Value details = Value::ordered_object();
  details.insert("b", Value(1));
  details.insert("a", Value(true));
  Value nested = Value::ordered_object();
  nested.insert("z", Value("x y"));
  nested.insert("m", Value::number_from_text("1.50").value());
  details.insert("c", std::move(nested));
  ASSERT_OK(log_->record("w1", "api.send_request", std::nullopt, details));
  ASSERT_OK(log_->record("w1", "workspace.variable.create", std::nullopt, Value(nullptr)));

  // Sorting by action fixes the positions: api.send_request comes first, workspace.variable.create
  // second.
  ASSERT_OK_AND_ASSIGN(auto rows, db_->query("SELECT action, details_json FROM activity_events ORDER BY action"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(*rows[0].text("details_json"), R"({"a":true,"b":1,"c":{"m":1.50,"z":"x y"}})");
  // JSON null is stored as the text null, not as the column default.
  EXPECT_EQ(*rows[1].text("details_json"), "null");
}

TEST_F(ActivityLogTest, ListsNewestFirstWithIdBreakingTiesAndHonoursLimit) {
  // Inserted directly, because record takes neither an id nor a time and the tie needs both fixed:
  // b and c share a timestamp, and the larger id, c, must come first.
  exec(R"(
    INSERT INTO activity_events (id, workspace_id, action, created_at) VALUES
      ('a', 'w1', 'old', '2024-01-01T00:00:00+00:00'),
      ('b', 'w1', 'tie-small', '2024-01-02T00:00:00+00:00'),
      ('c', 'w1', 'tie-large', '2024-01-02T00:00:00+00:00'),
      ('d', NULL, 'newest', '2024-01-03T00:00:00+00:00');
  )");
  EXPECT_EQ(actions("w1"), (std::vector<std::string>{"tie-large", "tie-small", "old"}));
  EXPECT_EQ(actions(std::nullopt), (std::vector<std::string>{"newest", "tie-large", "tie-small", "old"}));
  // The limit applies after sorting: of d, c, b, a only d and c are left.
  EXPECT_EQ(actions(std::nullopt, 2), (std::vector<std::string>{"newest", "tie-large"}));
  EXPECT_TRUE(actions(std::nullopt, 0).empty());
  // A negative limit lists every row, as SQLite's LIMIT does.
  EXPECT_EQ(actions(std::nullopt, -1), (std::vector<std::string>{"newest", "tie-large", "tie-small", "old"}));
  EXPECT_EQ(actions("w1", -5), (std::vector<std::string>{"tie-large", "tie-small", "old"}));
}

TEST_F(ActivityLogTest, WorkspaceMustExistButMayBeSoftDeleted) {
  auto missing = log_->record("nope", "workspace.delete", std::nullopt, Value::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "DATABASE_ERROR");
  EXPECT_TRUE(missing.error().message().starts_with("database error: ")) << missing.error().message();
  // The refused event must leave no row behind.
  EXPECT_EQ(count(), 0);

  // A soft-deleted workspace still has its row, with deleted_at set, so the event can refer to it,
  // and listing by that workspace finds it.
  ASSERT_OK(log_->record("gone", "workspace.delete", "gone", Value::object()));
  EXPECT_EQ(actions("gone"), std::vector<std::string>{"workspace.delete"});
}

TEST_F(ActivityLogTest, RecordOnFollowsTheCallersTransaction) {
  {
    ASSERT_OK_AND_ASSIGN(auto tx, db_->begin());
    // record_on writes through the executor it is given, so the rollback below takes the event
    // with it.
    ASSERT_OK(log_->record_on(tx, "w1", "workspace.rename", "w1", Value::object()));
    ASSERT_OK(tx.rollback());
  }
  EXPECT_EQ(count(), 0);

  // record commits on its own; the failed step after it does not take the event back.
  ASSERT_OK(log_->record("w1", "database.script.execute", std::nullopt, Value::object()));
  {
    ASSERT_OK_AND_ASSIGN(auto tx, db_->begin());
    ASSERT_OK(log_->record_on(tx, "w1", "workspace.create", "w1", Value::object()));
    // The second event names an unknown workspace and fails. The first one succeeded in the same
    // transaction, so it must vanish too when tx is destroyed, which leaves just the event stored
    // by record.
    auto broken = log_->record_on(tx, "missing", "workspace.create", std::nullopt, Value::object());
    ASSERT_FALSE(broken);
    // The command gives up: the transaction is dropped without commit.
  }
  EXPECT_EQ(actions(std::nullopt), std::vector<std::string>{"database.script.execute"});

  {
    ASSERT_OK_AND_ASSIGN(auto tx, db_->begin());
    ASSERT_OK(log_->record_on(tx, "w2", "workspace.activate", "w2", Value::object()));
    ASSERT_OK(tx.commit());
  }
  EXPECT_EQ(actions("w2"), std::vector<std::string>{"workspace.activate"});

  // A plain pooled connection works as the executor too.
  ASSERT_OK_AND_ASSIGN(auto conn, db_->acquire());
  // No transaction is open on conn, so the insert commits by itself. The count sees it while conn
  // is still held: workspace.activate and workspace.default.set make 2.
  ASSERT_OK(log_->record_on(conn, "w2", "workspace.default.set", "w2", Value::object()));
  EXPECT_EQ(count("workspace_id = 'w2'"), 2);
}

TEST_F(ActivityLogTest, HardDeletingAWorkspaceRemovesOnlyItsEvents) {
  ASSERT_OK(log_->record("w1", "a1", std::nullopt, Value::object()));
  ASSERT_OK(log_->record("w2", "a2", std::nullopt, Value::object()));
  ASSERT_OK(log_->record(std::nullopt, "a3", std::nullopt, Value::object()));
  // A real DELETE, unlike the soft delete of gone: the events of w1 go with the row, while those
  // of w2 and the one without a workspace stay.
  exec("DELETE FROM workspaces WHERE id = 'w1'");
  auto listed = actions(std::nullopt);
  // Events recorded this close together may share a timestamp, so their listed order is not fixed;
  // sorting makes the comparison stable.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"a2", "a3"}));
}

TEST_F(ActivityLogTest, ConcurrentRecordersFromTwoPoolsLoseNothing) {
  constexpr int kThreads = 6;
  constexpr int kEach = 25;
  // The callback reports whether its event was stored, and the expected number of failures is 0
  // even though the writers compete. Calls with t divisible by 3 record without a workspace, the
  // others under w1, so both kinds are mixed.
  EXPECT_EQ(testing::failed_calls_on_two_pools(*log_, file(), kThreads, kEach,
                                               [&](const ActivityLogService& log, int t, int i) {
                                                 Value details = Value::object();
                                                 details.insert("i", Value(i));
                                                 return log
                                                     .record(t % 3 == 0 ? std::optional<std::string_view>() : "w1",
                                                             "ssh.command", std::to_string(t), details)
                                                     .has_value();
                                               }),
            0);
  // The limit of 1000 lies well above the 6 * 25 = 150 events expected, so the listing cannot hide
  // a surplus or cut any off.
  ASSERT_OK_AND_ASSIGN(auto all, log_->list_recent(std::nullopt, 1000));
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  std::set<std::string> ids;
  for (const auto& e : all) ids.insert(e.id);
  // A set drops duplicates, so equal sizes mean that no two events share an id.
  EXPECT_EQ(ids.size(), all.size());
}

}  // namespace
}  // namespace ostrel::storage
