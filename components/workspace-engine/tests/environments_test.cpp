/*
 * Exercises creating, updating and deleting a workspace's environments against a database,
 * together with the choice of the active environment. Service calls run inside a transaction that
 * the test opens and commits or rolls back itself, and return the new value along with the
 * mutations they wrote. The checks then compare those mutations, the revisions and the stored
 * rows. Active state lives in workspace_local_state, apart from the environment rows, so a delete
 * has to be followed by a repair in the same transaction.
 */
#include <gtest/gtest.h>

#include "ostrel/workspace/variable_executor.hpp"
#include "ostrel/workspace/variable_persistence.hpp"
#include "ostrel/workspace/variables.hpp"
#include "support.hpp"

namespace ostrel::workspace {
namespace {

class EnvironmentsTest : public EngineTest {
 protected:
  // Soft-deletes an environment and repairs the active one, as the delete command does.
  void delete_environment(const std::string& id) {
    auto tx = db->begin_immediate();
    // A fatal assertion returns from this helper alone; the calling test goes on with its next
    // statement.
    ASSERT_TRUE(tx);
    // One timestamp serves both the delete and the repair, so the two writes carry the same time.
    std::string now = WorkspaceService::rfc3339_now();
    ASSERT_OK(variable_persistence::soft_delete(**tx, "workspace_environments", main_id, id, std::nullopt, now));
    // Runs after the soft delete, because the new active environment has to come from those still
    // live.
    ASSERT_OK(variable_executor::update_active_environment_after_delete_on(**tx, main_id, id, now));
    ASSERT_OK(tx->commit());
  }
  // Gives nullopt when the workspace has no active environment.
  std::optional<std::string> active() {
    auto conn = db->acquire();
    return variables::active_environment_id_on(**conn, main_id).value();
  }
};

TEST_F(EnvironmentsTest, CreateGivesNextSortOrderAndActivatesOnlyTheFirstLive) {
  ASSERT_OK_AND_ASSIGN(auto tx, db->begin_immediate());
  ASSERT_OK_AND_ASSIGN(auto first, WorkspaceService::create_environment_on(*tx, context, main_id, "  Dev  "));
  // The blanks around the name are trimmed before it is stored.
  EXPECT_EQ(first.value.name, "Dev");
  EXPECT_EQ(first.value.sort_order, 0);
  EXPECT_TRUE(first.value.is_active);
  EXPECT_TRUE(first.value.variables.empty());
  EXPECT_EQ(first.value.revision, 1);
  EXPECT_EQ(first.value.created_at, first.value.updated_at);
  // Creating the first environment also makes it active, yet the environment upsert is the one
  // mutation reported.
  ASSERT_EQ(first.mutations.size(), 1u);
  EXPECT_EQ(first.mutations[0].key.entity_type, DomainEntityType::WorkspaceEnvironment);
  EXPECT_EQ(first.mutations[0].key.entity_id, first.value.id);
  EXPECT_EQ(first.mutations[0].key.parent_entity_id, std::nullopt);
  EXPECT_EQ(first.mutations[0].operation, DomainOperation::Upsert);
  EXPECT_EQ(first.mutations[0].revision, 1);
  ASSERT_OK_AND_ASSIGN(auto second, WorkspaceService::create_environment_on(*tx, context, main_id, "Test"));
  EXPECT_EQ(second.value.sort_order, 1);
  EXPECT_FALSE(second.value.is_active);
  // Committed first, because the statements below do not run through this transaction.
  ASSERT_OK(tx.commit());

  // No active environment while another is live: a new one still does not become active.
  exec("UPDATE workspace_local_state SET active_environment_id = NULL WHERE workspace_id = ?1", {main_id});
  std::string third = add_environment(main_id, "Prod");
  EXPECT_EQ(active(), std::nullopt);
  // The deleted environment gets a high sort order on purpose. The live ones hold 0 and 1, so
  // "Later" receives 2; if deleted rows counted, it would receive 8.
  exec("UPDATE workspace_environments SET sort_order = 7 WHERE id = ?1", {third});
  delete_environment(third);
  EXPECT_EQ(add_environment(main_id, "Later").empty(), false);
  EXPECT_EQ(scalar("SELECT MAX(sort_order) FROM workspace_environments WHERE deleted_at IS NULL"), 2);

  // Once all are deleted, the next one is active again and starts at 0.
  auto conn = db->acquire();
  auto all = variables::list_environments_on(**conn, main_id).value();
  conn = db->acquire();
  // Runs on a list read beforehand, so the deletes do not disturb what is being iterated.
  for (const auto& e : all) delete_environment(e.id);
  std::string fresh = add_environment(main_id, "dev");  // a deleted environment's name is free
  EXPECT_EQ(active(), fresh);
  EXPECT_EQ(scalar("SELECT sort_order FROM workspace_environments WHERE id = ?1", {fresh}), 0);
}

TEST_F(EnvironmentsTest, CreateChecksWorkspaceAndName) {
  add_environment(main_id, "Staging");
  std::string deleted_ws = add_workspace("Gone");
  exec("UPDATE workspaces SET deleted_at = '2025-01-02T00:00:00+00:00' WHERE id = ?1", {deleted_ws});
  // All the cases share this transaction, so a refused create must leave it usable for the next
  // one.
  ASSERT_OK_AND_ASSIGN(auto tx, db->begin_immediate());
  struct Case {
    std::string workspace;
    std::string name;
    ErrorKind kind;
    std::string text;
  };
  // The name clash ignores letter case, and its message repeats the name as it was given, not the
  // stored "Staging". A soft-deleted workspace counts as not found.
  const Case cases[] = {
      {deleted_ws, "X", ErrorKind::NotFound, "workspace"},
      {main_id, "STAGING", ErrorKind::Validation, "environment name already exists in this workspace: STAGING"},
      {main_id, " ", ErrorKind::Validation, "environment name cannot be empty"},
      {main_id, std::string(81, 'n'), ErrorKind::Validation, "environment name must be 80 characters or fewer"},
  };
  for (const auto& c : cases) {
    auto r = WorkspaceService::create_environment_on(*tx, context, c.workspace, c.name);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().text(), c.text);
  }
  // 80 is the longest name accepted; the 81 characters above are one too many.
  EXPECT_TRUE(WorkspaceService::create_environment_on(*tx, context, main_id, std::string(80, 'n')));
  // The accented letter is not folded to a plain "a", so this name does not clash with the live
  // "Staging".
  EXPECT_TRUE(WorkspaceService::create_environment_on(*tx, context, main_id, "St\u00c4ging"));
}

TEST_F(EnvironmentsTest, UpdateRenamesAndReplacesInOneStep) {
  std::string env = add_environment(main_id, "Dev");
  add_environment(main_id, "Prod");
  set_environment_variables(main_id, env, {input("a", "1"), input("b", "2")});
  auto conn = db->acquire();
  auto before = variables::get_environment_on(**conn, main_id, env, false).value();
  conn = db->acquire();
  // The inputs carry the stored ids, so the update matches existing variables instead of adding
  // new ones.
  std::vector<core::models::WorkspaceVariableInput> same;
  for (const auto& v : before.variables) same.push_back(input(v.key, v.value, v.id));

  ASSERT_OK_AND_ASSIGN(auto tx, db->begin_immediate());
  // Same name and same variables: nothing written.
  ASSERT_OK_AND_ASSIGN(auto unchanged,
                       WorkspaceService::update_environment_on(*tx, context, main_id, env, " Dev ", same));
  EXPECT_TRUE(unchanged.mutations.empty());
  EXPECT_EQ(unchanged.value, before);

  // Case-only rename writes one rename; variable mutations follow it.
  auto edited = same;
  edited[1].value = "changed";
  ASSERT_OK_AND_ASSIGN(auto renamed,
                       WorkspaceService::update_environment_on(*tx, context, main_id, env, "DEV", edited));
  // One mutation for the rename and one for "b". Variable "a" is sent unchanged and adds none.
  ASSERT_EQ(renamed.mutations.size(), 2u);
  EXPECT_EQ(renamed.mutations[0].key.entity_type, DomainEntityType::WorkspaceEnvironment);
  EXPECT_EQ(renamed.mutations[0].revision, 2);
  EXPECT_EQ(renamed.mutations[1].key.entity_type, DomainEntityType::WorkspaceEnvironmentVariable);
  EXPECT_EQ(renamed.mutations[1].key.entity_id, before.variables[1].id);
  EXPECT_EQ(renamed.value.name, "DEV");
  EXPECT_EQ(renamed.value.revision, 2);
  EXPECT_EQ(renamed.value.sort_order, before.sort_order);
  EXPECT_EQ(renamed.value.created_at, before.created_at);
  EXPECT_TRUE(renamed.value.is_active);
  EXPECT_EQ(renamed.value.variables[1].value, "changed");

  // Only variables change: the environment row keeps its revision.
  edited[0].value = "again";
  ASSERT_OK_AND_ASSIGN(auto vars_only,
                       WorkspaceService::update_environment_on(*tx, context, main_id, env, "DEV", edited));
  // "b" still holds "changed" from the previous update, so "a" is the one difference.
  ASSERT_EQ(vars_only.mutations.size(), 1u);
  EXPECT_EQ(vars_only.value.revision, 2);

  // Checks run before any write.
  auto clash = WorkspaceService::update_environment_on(*tx, context, main_id, env, "prod", edited);
  EXPECT_EQ(clash.error().text(), "environment name already exists in this workspace: prod");
  // Variable keys are compared without regard to letter case: "k" and "K" collide, and the error
  // names the second.
  auto dup = WorkspaceService::update_environment_on(*tx, context, main_id, env, "New name",
                                                     {input("k", "1"), input("K", "2")});
  EXPECT_EQ(dup.error().text(), "duplicate workspace variable key: K");
  auto missing = WorkspaceService::update_environment_on(*tx, context, main_id, "nowhere", "X", {});
  EXPECT_EQ(missing.error().text(), "workspace environment");
  ASSERT_OK(tx.commit());

  // An unknown variable id fails after the rename was written; the caller's rollback
  // takes the rename back.
  ASSERT_OK_AND_ASSIGN(auto failing, db->begin_immediate());
  auto foreign =
      WorkspaceService::update_environment_on(*failing, context, main_id, env, "Other", {input("a", "1", "nowhere")});
  EXPECT_EQ(foreign.error().text(), "workspace environment variable");
  // Undoes the rename to "Other", so the name and revision read next are those committed above.
  ASSERT_OK(failing.rollback());
  EXPECT_EQ(text("SELECT name FROM workspace_environments WHERE id = ?1", {env}), "DEV");
  EXPECT_EQ(scalar("SELECT revision FROM workspace_environments WHERE id = ?1", {env}), 2);
}

TEST_F(EnvironmentsTest, DeletingTheActiveMovesToTheFirstRemaining) {
  std::string a = add_environment(main_id, "A");
  std::string b = add_environment(main_id, "B");
  std::string c = add_environment(main_id, "C");
  // "A" already has sort order 0, so all three are now equal. "C" is deleted first, which leaves
  // "B" as the one remaining when "A" goes.
  exec("UPDATE workspace_environments SET sort_order = 0 WHERE id IN (?1, ?2)", {b, c});
  EXPECT_EQ(active(), a);
  delete_environment(c);  // not active: nothing moves
  EXPECT_EQ(active(), a);
  delete_environment(a);
  EXPECT_EQ(active(), b);
  delete_environment(b);
  EXPECT_EQ(active(), std::nullopt);
  EXPECT_EQ(text("SELECT active_environment_id FROM workspace_local_state WHERE workspace_id = ?1", {main_id}),
            std::nullopt);
}

TEST_F(EnvironmentsTest, ActiveEnvironmentMustBelongToTheWorkspace) {
  std::string other = add_workspace("Other");
  std::string foreign = add_environment(other, "Foreign");
  // Plain SQL bypasses the service, so the refusal comes from the database itself.
  auto r = db->execute("UPDATE workspace_local_state SET active_environment_id = ?1 WHERE workspace_id = ?2",
                       {foreign, main_id});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Database);
  // Searches for the phrase within the text, because the database error may wrap it in words of
  // its own.
  EXPECT_NE(r.error().text().find("active environment must belong to the same workspace"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::workspace
