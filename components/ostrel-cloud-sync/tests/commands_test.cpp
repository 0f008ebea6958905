// The store statements of the sync commands that take no service: whether a remote delete
// already holds locally, and whether a local secret variable has a value.
#include <gtest/gtest.h>

#include "ostrel/sync/commands.hpp"
#include "store_fixture.hpp"

namespace ostrel::sync {
namespace {

class CommandStoreTest : public SyncStoreTest {
 protected:
  void SetUp() override {
    SyncStoreTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the insert would still run against a store that was not set up.
    if (HasFatalFailure()) return;
    // 'gone' differs from 'live' by its deleted_at, and 'theirs' by its workspace w2.
    // 'empty-secret' is marked secret but holds an empty string, which must count as no value.
    exec("INSERT INTO workspace_variables (id, workspace_id, key, value, is_secret, created_at, updated_at, deleted_at)"
         " VALUES ('live', 'w1', 'a', 'x', 0, 't', 't', NULL), ('gone', 'w1', 'b', 'x', 0, 't', 't', 't2'),"
         " ('theirs', 'w2', 'c', 'x', 0, 't', 't', NULL), ('secret', 'w1', 'd', 'v', 1, 't', 't', NULL),"
         " ('empty-secret', 'w1', 'e', '', 1, 't', 't', NULL)");
  }
};

TEST_F(CommandStoreTest, ARemoteDeleteAlreadyHoldsWhenTheLocalRowIsGone) {
  auto conn = repo_->db().acquire();
  ASSERT_TRUE(conn);
  struct Case {
    SyncEntityType type;
    std::string id;
    std::optional<bool> want;  // none: InvalidData
  };
  const std::vector<Case> cases = {
      {SyncEntityType::WorkspaceVariable, "missing", true},
      {SyncEntityType::WorkspaceVariable, "gone", true},
      {SyncEntityType::WorkspaceVariable, "live", false},
      {SyncEntityType::WorkspaceVariable, "theirs", std::nullopt},
      // The workspace row is its own owner.
      {SyncEntityType::Workspace, "w1", false},
      // Text that would change the statement is only ever a bound value.
      {SyncEntityType::ApiRequest, "x' OR '1'='1", true},
  };
  for (const auto& c : cases) {
    auto got = command_store::local_delete_is_already_equivalent_on(**conn, "w1", c.type, c.id);
    if (c.want) {
      ASSERT_TRUE(got) << c.id << ": " << sync_error_code(got.error());
      EXPECT_EQ(*got, *c.want) << c.id;
    } else {
      // The row 'theirs' exists but belongs to w2. Asked for w1, the answer must be an error,
      // because true would pass the delete off as done and false would treat a foreign row as
      // local.
      ASSERT_FALSE(got) << c.id;
      EXPECT_EQ(got.error(), SyncError::InvalidData) << c.id;
    }
  }
}

TEST_F(CommandStoreTest, ASecretIsReportedOnlyForSecretVariables) {
  struct Case {
    SyncEntityType type;
    std::string id;
    std::optional<bool> want;
  };
  // 'live' holds the value 'x' but has is_secret 0, so it gives no answer instead of true. The id
  // 'secret' asked for as a collection gives none either, so the type counts as well as the id.
  for (const auto& c : std::vector<Case>{{SyncEntityType::WorkspaceVariable, "secret", true},
                                         {SyncEntityType::WorkspaceVariable, "empty-secret", false},
                                         {SyncEntityType::WorkspaceVariable, "live", std::nullopt},
                                         {SyncEntityType::WorkspaceVariable, "missing", std::nullopt},
                                         {SyncEntityType::ApiCollection, "secret", std::nullopt}}) {
    auto got = command_store::local_secret_present(*repo_, "w1", c.type, c.id);
    // Having no answer is a successful result that holds an empty optional; a missing row is not
    // an error here.
    ASSERT_TRUE(got) << c.id;
    EXPECT_EQ(*got, c.want) << c.id;
  }
}

TEST(SyncCommandError, EveryErrorHasItsCodeAndSentenceOnly) {
  // The cast needs the enumerators to run from 0 to sync_error_count - 1 without gaps. Comparing
  // the whole text also fixes the field order and rules out extra fields.
  for (std::size_t i = 0; i < sync_error_count; ++i) {
    const auto e = static_cast<SyncError>(i);
    EXPECT_EQ(core::json::to_string(sync_command_error(e)), R"({"code":")" + std::string(sync_error_code(e)) +
                                                                R"(","message":")" +
                                                                std::string(sync_error_message(e)) + R"("})");
  }
  // The loop takes its expected text from the same code and message functions, so a changed
  // wording would pass there. This literal pins one pair.
  EXPECT_EQ(core::json::to_string(sync_command_error(SyncError::Unauthorized)),
            R"({"code":"cloud_sync_unauthorized","message":"Cloud Sync requires a valid desktop session."})");
}

}  // namespace
}  // namespace ostrel::sync
