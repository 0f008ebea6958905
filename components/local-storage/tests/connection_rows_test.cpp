// The connection-row operations shared by the database and SSH engines; their engine
// forms are tested with each engine.
#include "ostrel/storage/connection_rows.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace ostrel::storage {
namespace {

// Seeds one workspace with two live database connections: a has the credential reference ref-a, b
// has none. Tests rely on both the order of the ids and this difference.
class ConnectionRowsTest : public testing::MigratedDbTest<ConnectionRowsTest> {
 protected:
  friend MigratedDbTest;
  static constexpr std::string_view kSeedSql = R"(
      INSERT INTO workspaces (id, name, created_at, updated_at) VALUES
        ('w1', 'One', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00');
      INSERT INTO connections (id, workspace_id, connection_type, name, credential_ref, created_at, updated_at)
      VALUES ('a', 'w1', 'database', 'a', 'ref-a', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'),
             ('b', 'w1', 'database', 'b', NULL, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00');
      INSERT INTO database_connections (connection_id, driver, config_json)
      VALUES ('a', 'sqlite', '{"a":1}'), ('b', 'sqlite', '{}');
    )";

  // Counts the connections not soft-deleted; -1 stands for a failed query, so it cannot be
  // mistaken for zero rows.
  std::int64_t live() {
    auto row = db_->query_one("SELECT count(*) AS n FROM connections WHERE deleted_at IS NULL");
    return row && *row ? *(*row)->i64("n") : -1;
  }
};

TEST_F(ConnectionRowsTest, DeleteRunsTheHookAfterEachRowAndStopsAtItsFailure) {
  const auto context = core::domain::CommandContext::local("t");
  {
    // This transaction is never committed: leaving the block rolls it back, which is why both
    // connections are live again afterwards.
    auto tx = db_->begin().value();
    std::vector<std::string> seen;
    auto failed = connection_rows::delete_workspace_connections_on(tx.connection(), context, "w1", "database",
                                                                   "2030-01-01T00:00:00+00:00",
                                                                   [&](std::string_view id) -> core::Status {
                                                                     seen.emplace_back(id);
                                                                     return core::fail(core::AppError::config("stop"));
                                                                   });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "stop");
    // The hook fails on a, so b is never reached, and the hook's own error comes back to the
    // caller.
    EXPECT_EQ(seen, std::vector<std::string>{"a"});
  }
  EXPECT_EQ(live(), 2);

  auto tx = db_->begin().value();
  ASSERT_OK_AND_ASSIGN(auto deleted, connection_rows::delete_workspace_connections_on(
                                         tx.connection(), context, "w1", "database", "2030-01-01T00:00:00+00:00"));
  ASSERT_OK(tx.commit());
  // The result pairs each deleted id with its credential reference, so the caller knows which
  // credentials may now be unused; the NULL of b arrives as nullopt.
  EXPECT_EQ(deleted.connections,
            (std::vector<connection_rows::DeletedConnection>{{"a", "ref-a"}, {"b", std::nullopt}}));
  EXPECT_EQ(live(), 0);
}

TEST_F(ConnectionRowsTest, ACredentialIsReleasedUnderTheLockAndAHangingKeychainOnlyHoldsItForTheTimeLimit) {
  using namespace std::chrono_literals;
  // With a soft-deleted, no live row names ref-a until b is given it below.
  ASSERT_TRUE(db_->execute("UPDATE connections SET deleted_at = 't' WHERE id = 'a'"));
  // A reference still named by a live row is kept; an unused one is deleted while the
  // check's transaction is open.
  auto deleted = std::make_shared<std::vector<std::string>>();
  const auto record = [deleted](std::string_view, std::string_view ref) { deleted->emplace_back(ref); };
  ASSERT_TRUE(db_->execute("UPDATE connections SET credential_ref = 'ref-a' WHERE id = 'b'"));
  // True does not mean that something was deleted: here b still uses ref-a, so the call succeeds
  // without running the callback.
  EXPECT_TRUE(connection_rows::release_credential_if_unused(*db_, "w1", "ref-a", record, 200ms));
  EXPECT_TRUE(deleted->empty());
  ASSERT_TRUE(db_->execute("UPDATE connections SET credential_ref = NULL WHERE id = 'b'"));
  EXPECT_TRUE(connection_rows::release_credential_if_unused(*db_, "w1", "ref-a", record, 2000ms));
  EXPECT_EQ(*deleted, std::vector<std::string>{"ref-a"});

  // A keychain that does not answer: the call gives up waiting after the limit, the lock is
  // free again, and the deletion still lands once the keychain answers.
  auto gate = std::make_shared<std::promise<void>>();
  auto opened = gate->get_future().share();
  auto landed = std::make_shared<std::promise<std::string>>();
  // Captures shared state by value, because this callback is still running after the call that
  // started it has given up; references to locals of that call would not be enough.
  const auto hanging = [opened, landed](std::string_view, std::string_view ref) {
    opened.wait();
    landed->set_value(std::string(ref));
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(connection_rows::release_credential_if_unused(*db_, "w1", "ref-a", hanging, 200ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  // The keychain callback is still blocked here, so getting the write lock shows that the
  // timed-out call no longer holds it.
  auto writer = db_->begin_immediate();
  EXPECT_TRUE(writer);
  gate->set_value();
  // Waits for the late callback to deliver its reference, so the test does not end while it is
  // still blocked.
  EXPECT_EQ(landed->get_future().get(), "ref-a");
}

TEST_F(ConnectionRowsTest, ConfigsOfKnownTypesOnly) {
  auto conn = db_->acquire().value();
  ASSERT_OK_AND_ASSIGN(auto configs, connection_rows::live_connection_configs_on(*conn, "w1", "database"));
  ASSERT_EQ(configs.size(), 2u);
  // A known type without rows gives an empty list, while the unknown type below is an error, so a
  // mistyped name cannot look like a workspace without connections.
  ASSERT_OK_AND_ASSIGN(auto ssh, connection_rows::live_connection_configs_on(*conn, "w1", "ssh"));
  EXPECT_TRUE(ssh.empty());
  auto unknown = connection_rows::live_connection_configs_on(*conn, "w1", "ftp");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "unknown connection type");
}

}  // namespace
}  // namespace ostrel::storage
