#include <gtest/gtest.h>

#include "ostrel/workspace/delete_cascade.hpp"
#include "ostrel/workspace/variables.hpp"
#include "support.hpp"

namespace ostrel::workspace {
namespace {

class DeleteCascadeTest : public EngineTest {};

TEST_F(DeleteCascadeTest, EmptyWorkspaceStillClearsTheActiveEnvironment) {
  ASSERT_OK_AND_ASSIGN(auto tx, db->begin_immediate());
  ASSERT_OK_AND_ASSIGN(auto mutations, delete_cascade::cascade_delete_workspace_children_on(
                                           *tx, context, main_id, "2025-09-09T09:09:09+00:00"));
  EXPECT_TRUE(mutations.empty());
  ASSERT_OK(tx.commit());
  EXPECT_EQ(text("SELECT updated_at FROM workspace_local_state WHERE workspace_id = ?1", {main_id}),
            "2025-09-09T09:09:09+00:00");
}

TEST_F(DeleteCascadeTest, DeletesInFixedOrderWithOneMutationEach) {
  // Environments with chosen ids so that their order is known: "env-b" sorts after "env-a".
  for (const char* id : {"env-b", "env-a"}) {
    exec("INSERT INTO workspace_environments (id, workspace_id, name, created_at, updated_at) VALUES (?1, ?2, ?1, "
         "'2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00')",
         {id, main_id});
  }
  exec("UPDATE workspace_local_state SET active_environment_id = 'env-b' WHERE workspace_id = ?1", {main_id});
  const char* env_vars[][2] = {{"v4", "env-b"}, {"v1", "env-a"}, {"v3", "env-b"}, {"v2", "env-a"}, {"v0", "env-a"}};
  for (const auto& [id, env] : env_vars) {
    exec("INSERT INTO workspace_environment_variables (id, workspace_id, environment_id, key, revision, created_at, "
         "updated_at) VALUES (?1, ?2, ?3, ?1, 3, '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00')",
         {id, main_id, env});
  }
  // v0 is already deleted and must be neither changed nor reported.
  exec("UPDATE workspace_environment_variables SET deleted_at = '2025-02-01T00:00:00+00:00' WHERE id = 'v0'");
  set_workspace_variables(main_id, {input("w", "1")});
  // Another workspace's rows stay.
  std::string other = add_workspace("Other");
  set_workspace_variables(other, {input("w", "1")});

  ASSERT_OK_AND_ASSIGN(auto tx, db->begin_immediate());
  const std::string stamp = "2025-09-09T09:09:09.5+00:00";
  ASSERT_OK_AND_ASSIGN(auto mutations,
                       delete_cascade::cascade_delete_workspace_children_on(*tx, context, main_id, stamp));
  ASSERT_OK(tx.commit());

  struct Want {
    DomainEntityType type;
    std::string id;
    std::optional<std::string> parent;
    std::int64_t revision;
  };
  auto workspace_var = scalar("SELECT COUNT(*) FROM workspace_variables WHERE workspace_id = ?1", {main_id});
  ASSERT_EQ(workspace_var, 1);
  std::string w_id = *text("SELECT id FROM workspace_variables WHERE workspace_id = ?1", {main_id});
  const std::vector<Want> want = {
      {DomainEntityType::WorkspaceEnvironmentVariable, "v1", "env-a", 4},
      {DomainEntityType::WorkspaceEnvironmentVariable, "v2", "env-a", 4},
      {DomainEntityType::WorkspaceEnvironmentVariable, "v3", "env-b", 4},
      {DomainEntityType::WorkspaceEnvironmentVariable, "v4", "env-b", 4},
      {DomainEntityType::WorkspaceEnvironment, "env-a", std::nullopt, 2},
      {DomainEntityType::WorkspaceEnvironment, "env-b", std::nullopt, 2},
      {DomainEntityType::WorkspaceVariable, w_id, std::nullopt, 2},
  };
  ASSERT_EQ(mutations.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(mutations[i].key.entity_type, want[i].type) << i;
    EXPECT_EQ(mutations[i].key.entity_id, want[i].id) << i;
    EXPECT_EQ(mutations[i].key.workspace_id, main_id) << i;
    EXPECT_EQ(mutations[i].key.parent_entity_id, want[i].parent) << i;
    EXPECT_EQ(mutations[i].revision, want[i].revision) << i;
    EXPECT_EQ(mutations[i].operation, DomainOperation::Delete) << i;
    EXPECT_EQ(mutations[i].origin, context.origin) << i;
  }
  EXPECT_EQ(scalar("SELECT revision FROM workspace_environment_variables WHERE id = 'v0'"), 3);
  EXPECT_EQ(text("SELECT deleted_at FROM workspace_environment_variables WHERE id = 'v0'"),
            "2025-02-01T00:00:00+00:00");
  EXPECT_EQ(
      scalar("SELECT COUNT(*) FROM workspace_environment_variables WHERE deleted_at = ?1 AND updated_at = ?1", {stamp}),
      4);
  EXPECT_EQ(text("SELECT active_environment_id FROM workspace_local_state WHERE workspace_id = ?1", {main_id}),
            std::nullopt);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_variables WHERE workspace_id = ?1 AND deleted_at IS NULL", {other}),
            1);
  // The workspace row itself is not touched.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspaces WHERE id = ?1 AND deleted_at IS NULL", {main_id}), 1);
}

}  // namespace
}  // namespace ostrel::workspace
