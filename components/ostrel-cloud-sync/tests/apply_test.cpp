// The merge of one-change pages and the routing of the external apply, on a device's own
// file (no server involved).
#include <gtest/gtest.h>

#include "ostrel/sync/apply.hpp"
#include "sync_pass_fixture.hpp"

namespace ostrel::sync::testing {
namespace {

using core::domain::DomainEntityKey;
using core::domain::DomainEntityType;
using core::domain::ExternalApplyPage;
using core::domain::ExternalDelete;

core::domain::ExternalWorkspaceVariableApply variable_upsert(std::string id, std::string key) {
  core::domain::ExternalWorkspaceVariableUpsert u;
  u.id = std::move(id);
  u.key = std::move(key);
  return {u};
}

ExternalDelete remove(DomainEntityType type, std::string workspace, std::string id, std::string at) {
  return ExternalDelete{DomainEntityKey::make(type, workspace, id), std::move(at)};
}

std::string describe(const std::vector<core::domain::ExternalWorkspaceVariableApply>& list) {
  std::string out;
  for (const auto& item : list) {
    if (!out.empty()) out += ' ';
    out += item.upsert() ? item.upsert()->id + "=" + item.upsert()->key : item.remove()->key.entity_id + "-";
  }
  return out;
}

TEST(MergeExternalPagesTest, TheLastChangeOfEachEntityWinsAndKeyedDeletesGoFirst) {
  EXPECT_TRUE(merge_external_pages({}).empty());
  std::vector<ExternalApplyPage> pages(3);
  pages[0].workspace_variables.push_back(variable_upsert("A", "first"));
  pages[0].workspace_variables.push_back(variable_upsert("B", "b"));
  pages[1].workspace_variables.push_back(variable_upsert("A", "second"));
  pages[1].workspace_variables.push_back({remove(DomainEntityType::WorkspaceVariable, "w", "C", "t")});
  pages[2].workspace_variables.push_back({remove(DomainEntityType::WorkspaceVariable, "w", "B", "t")});
  pages[2].workspace_variables.push_back(variable_upsert("a", "other case"));
  // The same id in another list is another entity.
  core::domain::ExternalWorkspaceEnvironmentUpsert env;
  env.id = "A";
  pages[2].workspace_environments.push_back({env});
  const auto merged = merge_external_pages(std::move(pages));
  // Variables hold a unique key: their deletes go first, so a key freed by one is free for an
  // upsert of another id that came before it.
  EXPECT_EQ(describe(merged.workspace_variables), "C- B- A=second a=other case");
  ASSERT_EQ(merged.workspace_environments.size(), 1u);

  // A delete then an upsert of one entity leaves the upsert.
  std::vector<ExternalApplyPage> again(2);
  again[0].workspace_variables.push_back({remove(DomainEntityType::WorkspaceVariable, "w", "A", "t")});
  again[1].workspace_variables.push_back(variable_upsert("A", "back"));
  EXPECT_EQ(describe(merge_external_pages(std::move(again)).workspace_variables), "A=back");
}

class ExternalApplyTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    if (HasFatalFailure()) return;
    device_->exec(
        "INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('other', 'Other', 't', 't');"
        "INSERT INTO connections (id, workspace_id, connection_type, name, credential_ref, created_at,"
        " updated_at) VALUES ('db1', '" +
        ws_ +
        "', 'database', 'db', NULL, 't', 't');"
        "INSERT INTO database_connections (connection_id, driver, config_json) VALUES ('db1', 'sqlite', '{}')");
  }

  SyncResult<ExternalApplyCleanup> apply(ExternalApplyPage page) {
    auto tx = device_->repo().db().begin();
    EXPECT_TRUE(tx);
    return apply_external_page_on(device_->bus(), tx->connection(), std::move(page), kActorPull);
  }
};

TEST_F(ExternalApplyTest, ConnectionChangesGoToTheEngineOfTheirType) {
  EXPECT_EQ(apply({})->materialized_count(), 0u);

  // A delete of a connection this device never had is materialised as nothing to do.
  ExternalApplyPage unknown;
  unknown.connections.push_back({remove(DomainEntityType::Connection, ws_, "nowhere", "2027-01-01T00:00:00+00:00")});
  auto done = apply(std::move(unknown));
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->materialized(DomainEntityType::Connection, "nowhere"));
  EXPECT_FALSE(done->materialized(DomainEntityType::ApiRequest, "nowhere"));
  EXPECT_TRUE(done->ssh_cleanups.empty() && done->database_cleanups.empty());

  struct Case {
    const char* name;
    core::domain::ExternalConnectionApply change;
    SyncError error;
  };
  core::domain::ExternalConnectionUpsert upper;
  upper.id = "c9";
  upper.workspace_id = ws_;
  upper.connection_type = "SSH";
  const Case cases[] = {
      {"a type in another letter case", {upper}, SyncError::InvalidData},
      {"a delete of another workspace's row",
       {remove(DomainEntityType::Connection, "other", "db1", "2027-01-01T00:00:00+00:00")},
       SyncError::InvalidData},
      {"a delete without a time", {remove(DomainEntityType::Connection, ws_, "db1", " ")}, SyncError::CoreApplyFailed},
  };
  for (const auto& c : cases) {
    ExternalApplyPage page;
    page.connections.push_back(c.change);
    auto r = apply(std::move(page));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  EXPECT_EQ(device_->cell("SELECT deleted_at IS NULL FROM connections WHERE id = 'db1'"), "1");
}

TEST_F(ExternalApplyTest, AWorkspaceDeleteCascadesAtTheRemoteTimeAndQueuesTheConnectionsCleanUp) {
  const std::string at = "2027-03-04T05:06:07.123+02:00";
  ExternalApplyPage page;
  page.workspaces.push_back({remove(DomainEntityType::Workspace, ws_, ws_, at)});
  // The same connection deleted again afterwards finds it gone and adds nothing.
  page.connections.push_back({remove(DomainEntityType::Connection, ws_, "db1", at)});
  auto tx = device_->repo().db().begin();
  ASSERT_TRUE(tx);
  auto done = apply_external_page_on(device_->bus(), tx->connection(), std::move(page), kActorPull);
  ASSERT_TRUE(done) << sync_error_code(done.error());
  ASSERT_TRUE(tx->commit());
  ASSERT_EQ(done->database_cleanups.size(), 1u);
  EXPECT_EQ(done->database_cleanups[0].workspace_id, ws_);
  EXPECT_FALSE(done->database_cleanups[0].credential_ref);
  EXPECT_TRUE(done->materialized(DomainEntityType::Connection, "db1"));
  EXPECT_TRUE(done->materialized(DomainEntityType::Workspace, ws_));
  // The remote time is stored as it came.
  EXPECT_EQ(device_->cell("SELECT deleted_at FROM connections WHERE id = 'db1'"), at);
  EXPECT_EQ(device_->cell("SELECT deleted_at FROM workspaces WHERE id = '" + ws_ + "'"), at);
  EXPECT_EQ(device_->cell("SELECT count(*) FROM cloud_sync_outbox"), "0");
}

}  // namespace
}  // namespace ostrel::sync::testing
