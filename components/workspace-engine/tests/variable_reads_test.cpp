/*
 * Pins down how environments and variables are read: their order, which deleted rows show, and
 * that a lookup stays inside its workspace and environment. Tests first store rows, either through
 * the EngineTest helpers, which commit, or by plain SQL for states such as a deleted environment
 * or an unreadable value. They then call the functions in variables on a pooled connection and
 * compare the outcome. One test goes through the service instead, which also checks the workspace
 * itself.
 */
#include <gtest/gtest.h>

#include "ostrel/workspace/variables.hpp"
#include "support.hpp"

namespace ostrel::workspace {
namespace {

class VariableReadsTest : public EngineTest {
 protected:
  // An environment row written directly, with chosen order columns.
  void insert_environment(const std::string& id, const std::string& name, int sort_order, const std::string& created,
                          const std::string& workspace = {}) {
    // An empty workspace argument means main_id. The created text fills both timestamps.
    exec("INSERT INTO workspace_environments (id, workspace_id, name, sort_order, created_at, updated_at) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?5)",
         {id, workspace.empty() ? main_id : workspace, name, sort_order, created});
  }
  // The ids keep the order the list came in, so comparing them tests the order of the read itself.
  std::vector<std::string> listed_ids() {
    auto conn = db->acquire();
    auto list = variables::list_environments_on(**conn, main_id);
    EXPECT_TRUE(list) << list.error().message();
    std::vector<std::string> ids;
    for (const auto& e : *list) ids.push_back(e.id);
    return ids;
  }
};

TEST_F(VariableReadsTest, ListsOrderBySortOrderThenCreatedThenId) {
  insert_environment("e-c", "C", 1, "2025-01-01T00:00:00+00:00");
  insert_environment("e-b", "B", 1, "2025-01-01T00:00:00+00:00");
  insert_environment("e-a", "A", 1, "2025-01-02T00:00:00+00:00");
  insert_environment("e-z", "Z", 0, "2025-03-01T00:00:00+00:00");
  // Rows went in as c, b, a, z. e-z leads with sort order 0 although it was created last. The
  // others tie on 1: e-b and e-c also share their creation time, so the id decides, and e-a comes
  // last because it is a day younger, despite having the smallest id.
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"e-z", "e-b", "e-c", "e-a"}));

  exec("INSERT INTO workspace_variables (id, workspace_id, key, sort_order, created_at, updated_at) VALUES "
       "('v2', ?1, 'b', 5, '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00'), "
       "('v1', ?1, 'a', 5, '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00'), "
       "('v0', ?1, 'c', -1, '2025-09-01T00:00:00+00:00', '2025-09-01T00:00:00+00:00')",
       {main_id});
  auto conn = db->acquire();
  ASSERT_OK_AND_ASSIGN(auto vars, variables::list_variables_on(**conn, main_id, false));
  ASSERT_EQ(vars.size(), 3u);
  // A sort order of -1 is valid and comes before 5, even for the youngest row. v1 and v2 tie on
  // order and time, so the id puts v1 first although v2 was inserted first.
  EXPECT_EQ(vars[0].id, "v0");
  EXPECT_EQ(vars[1].id, "v1");
  EXPECT_EQ(vars[2].id, "v2");
}

TEST_F(VariableReadsTest, ActiveFlagFollowsOnlyALiveEnvironmentOfTheWorkspace) {
  std::string first = add_environment(main_id, "First");
  std::string second = add_environment(main_id, "Second");
  {
    auto conn = db->acquire();
    ASSERT_OK_AND_ASSIGN(auto active, variables::active_environment_id_on(**conn, main_id));
    // Nothing here activates an environment: the first one added became active by itself, and
    // adding the second did not take that over.
    EXPECT_EQ(active, first);
    ASSERT_OK_AND_ASSIGN(auto envs, variables::list_environments_on(**conn, main_id));
    ASSERT_EQ(envs.size(), 2u);
    EXPECT_TRUE(envs[0].is_active);
    EXPECT_FALSE(envs[1].is_active);
  }
  // Soft-deleting the active environment leaves the stored id in place; reads ignore it.
  exec("UPDATE workspace_environments SET deleted_at = '2025-05-01T00:00:00+00:00' WHERE id = ?1", {first});
  {
    auto conn = db->acquire();
    EXPECT_EQ(text("SELECT active_environment_id FROM workspace_local_state WHERE workspace_id = ?1", {main_id}),
              first);
    EXPECT_EQ(variables::active_environment_id_on(**conn, main_id).value(), std::nullopt);
    ASSERT_OK_AND_ASSIGN(auto envs, variables::list_environments_on(**conn, main_id));
    ASSERT_EQ(envs.size(), 1u);
    EXPECT_EQ(envs[0].id, second);
    // The remaining environment is not promoted when the active one is deleted; the workspace
    // simply has no active environment.
    EXPECT_FALSE(envs[0].is_active);
  }
  // Without a local-state row nothing is active, and the list still works.
  exec("DELETE FROM workspace_local_state WHERE workspace_id = ?1", {main_id});
  EXPECT_EQ(listed_ids(), std::vector<std::string>{second});
}

TEST_F(VariableReadsTest, DeletedEnvironmentReadsWithAllItsVariablesOnlyWhenAsked) {
  std::string env = add_environment(main_id, "Env");
  set_environment_variables(main_id, env, {input("a", "1"), input("b", "2")});
  auto conn = db->acquire();
  std::string a_id = variables::list_environment_variables_on(**conn, main_id, env, false).value()[0].id;
  conn = db->acquire();
  // Passing a_id ties the input to the stored row, so a stays the same variable, while b, missing
  // from the list, is deleted.
  set_environment_variables(main_id, env, {input("a", "1", a_id)});  // b soft-deleted
  {
    ASSERT_OK_AND_ASSIGN(auto listed, variables::list_environments_on(**conn, main_id));
    ASSERT_EQ(listed.size(), 1u);
    ASSERT_EQ(listed[0].variables.size(), 1u);
    EXPECT_EQ(listed[0].variables[0].key, "a");
    EXPECT_TRUE(listed[0].is_active);
  }
  exec("UPDATE workspace_environments SET deleted_at = '2025-05-01T00:00:00+00:00' WHERE id = ?1", {env});
  auto live = variables::get_environment_on(**conn, main_id, env, false);
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(live.error().text(), "workspace environment");
  // The last argument asks for deleted rows and reaches down to the variables: b, deleted before
  // its environment was, is back beside a. The environment is not reported as active even though
  // the SQL update did not touch the stored active id.
  ASSERT_OK_AND_ASSIGN(auto deleted, variables::get_environment_on(**conn, main_id, env, true));
  EXPECT_FALSE(deleted.is_active);
  EXPECT_EQ(deleted.deleted_at, "2025-05-01T00:00:00+00:00");
  ASSERT_EQ(deleted.variables.size(), 2u);
  EXPECT_EQ(deleted.variables[1].key, "b");
  EXPECT_TRUE(deleted.variables[1].deleted_at.has_value());
}

TEST_F(VariableReadsTest, SingleReadsStayInsideTheirWorkspaceAndEnvironment) {
  std::string other = add_workspace("Other");
  std::string env_a = add_environment(main_id, "A");
  std::string env_b = add_environment(main_id, "B");
  set_workspace_variables(other, {input("token", "x")});
  set_environment_variables(main_id, env_a, {input("k", "v")});
  auto conn = db->acquire();
  ASSERT_OK_AND_ASSIGN(auto other_vars, variables::list_variables_on(**conn, other, false));
  ASSERT_OK_AND_ASSIGN(auto env_vars, variables::list_environment_variables_on(**conn, main_id, env_a, false));
  // These counts guard the [0] lookups below.
  ASSERT_EQ(other_vars.size(), 1u);
  ASSERT_EQ(env_vars.size(), 1u);

  // Deleted rows are allowed here, and the row is live in its own workspace, as the successful
  // read below shows. The workspace is therefore the one thing that can make it NotFound.
  auto foreign = variables::get_variable_on(**conn, main_id, other_vars[0].id, true);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(foreign.error().text(), "workspace variable");
  EXPECT_TRUE(variables::get_variable_on(**conn, other, other_vars[0].id, false));

  // Same workspace, real variable, wrong environment: the id alone is not enough to find it.
  auto wrong_env = variables::get_environment_variable_on(**conn, main_id, env_b, env_vars[0].id, true);
  ASSERT_FALSE(wrong_env);
  EXPECT_EQ(wrong_env.error().text(), "workspace environment variable");
  ASSERT_OK_AND_ASSIGN(auto found,
                       variables::get_environment_variable_on(**conn, main_id, env_a, env_vars[0].id, false));
  EXPECT_EQ(found.value, "v");
  EXPECT_EQ(found.environment_id, env_a);
  // A list of an environment that does not exist is empty, not an error.
  EXPECT_TRUE(variables::list_environment_variables_on(**conn, main_id, "nowhere", true).value().empty());
}

TEST_F(VariableReadsTest, ServiceListRefusesADeletedWorkspace) {
  add_environment(main_id, "Env");
  ASSERT_OK_AND_ASSIGN(auto envs, service->list_environments(main_id));
  EXPECT_EQ(envs.size(), 1u);
  // Just the workspace is marked as deleted; its environment row stays live. The refusal must
  // therefore come from checking the workspace, since a list filtered on environments alone would
  // still return one.
  exec("UPDATE workspaces SET deleted_at = '2025-05-01T00:00:00+00:00' WHERE id = ?1", {main_id});
  auto refused = service->list_environments(main_id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(refused.error().text(), "workspace");
}

TEST_F(VariableReadsTest, AnUnreadableRowFailsTheWholeList) {
  // SQLite keeps a BLOB as a BLOB whatever type the column declares, so this value is stored but
  // cannot be read as text.
  exec("INSERT INTO workspace_variables (id, workspace_id, key, value, created_at, updated_at) VALUES "
       "('v1', ?1, 'a', CAST(X'01' AS BLOB), '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00')",
       {main_id});
  auto conn = db->acquire();
  auto list = variables::list_variables_on(**conn, main_id, false);
  ASSERT_FALSE(list);
  // The list reports the error instead of leaving the row out, so a caller cannot mistake a
  // damaged list for a complete one.
  EXPECT_EQ(list.error().kind(), ErrorKind::Database);
}

}  // namespace
}  // namespace ostrel::workspace
