// Environment commands: create, update, metadata, import, delete with the active hand-over,
// reorder and set active, checked in the database.
#include "ostrel/bus/workspace_commands.hpp"
#include "support.hpp"

namespace ostrel::bus::testing {
namespace {

// Drives the environment commands on one workspace and checks the traces a change leaves: the
// stored rows, the activity entry and the mutations handed to the hook. A call that changes
// nothing must leave the last two alone, which the tests see by comparing hook->calls and activity
// counts. Which environment is active is stored apart, in workspace_local_state: the first one
// created or imported takes the role and a delete passes it on. create() throws on a refusal so
// that a broken setup ends the test at once.
class EnvironmentTest : public HookedBusTest {
 protected:
  std::string create(const std::string& name) {
    auto e = bus::WorkspaceCommands(*b).workspace_environment_create(main_id, name);
    if (!e) throw std::runtime_error(e.error().message());
    return e->id;
  }
  // Reads the stored id instead of is_active in a command's answer, so the tests can check one
  // against the other.
  std::optional<std::string> active() {
    return text("SELECT active_environment_id FROM workspace_local_state WHERE workspace_id = ?1", {Param(main_id)});
  }
};

TEST_F(EnvironmentTest, CreateAndNames) {
  ASSERT_OK_AND_ASSIGN(auto dev, bus::WorkspaceCommands(*b).workspace_environment_create(main_id, "  dev "));
  // Stored without the blanks around it. As the first environment it gets order 0 and becomes
  // active.
  EXPECT_EQ(dev.name, "dev");
  EXPECT_EQ(dev.sort_order, 0);
  EXPECT_TRUE(dev.is_active);
  EXPECT_EQ(activity("workspace.environment.create"), main_id + "|" + dev.id + "|{}");
  EXPECT_EQ(hook->last_mutations()[0].key.entity_type, DomainEntityType::WorkspaceEnvironment);
  ASSERT_OK_AND_ASSIGN(auto second, bus::WorkspaceCommands(*b).workspace_environment_create(main_id, "Second"));
  // Takes the next order, 0 + 1, and leaves the active environment as it was.
  EXPECT_EQ(second.sort_order, 1);
  EXPECT_FALSE(second.is_active);
  EXPECT_EQ(active(), dev.id);

  // Exactly the longest name allowed: 80 characters pass here, and the same name with one more is
  // refused below.
  const std::string eighty(80, 'n');
  ASSERT_OK(bus::WorkspaceCommands(*b).workspace_environment_create(main_id, eighty));
  // "Dev" clashes with the stored "dev", so names are compared without regard to case, and the
  // message quotes the new spelling. " \t " is empty once trimmed.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"Dev", "environment name already exists in this workspace: Dev"},
      {" \t ", "environment name cannot be empty"},
      {eighty + "n", "environment name must be 80 characters or fewer"},
  };
  for (const auto& [name, message] : refusals) {
    auto r = bus::WorkspaceCommands(*b).workspace_environment_create(main_id, name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind(), ErrorKind::Validation);
    EXPECT_EQ(r.error().text(), message);
  }
  ASSERT_OK(bus::WorkspaceCommands(*b).workspace_environment_delete(main_id, dev.id));
  // A deleted environment gives its name free: the "Dev" refused above is accepted now.
  ASSERT_OK(bus::WorkspaceCommands(*b).workspace_environment_create(main_id, "Dev"));
  auto missing = bus::WorkspaceCommands(*b).workspace_environment_create("nope", "X");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "workspace");
}

TEST_F(EnvironmentTest, UpdateAndMetadata) {
  const std::string id = create("Dev");
  ASSERT_OK_AND_ASSIGN(auto env, bus::WorkspaceCommands(*b).workspace_environment_update(
                                     main_id, id, "Dev", {input("A", "1"), input("B", "2")}));
  ASSERT_EQ(env.variables.size(), 2u);
  EXPECT_EQ(activity("workspace.environment.update"), main_id + "|" + id + "|{\"variableCount\":2}");
  // One mutation for each new variable and none for the environment, whose name stayed the same.
  EXPECT_EQ(hook->last_mutations().size(), 2u);
  const int calls = hook->calls;
  // The ids tie these inputs to the stored variables. With equal values, and " Dev " trimmed to
  // the stored name, nothing differs, so neither the hook nor the activity log may see the call.
  const auto same = std::vector{input("A", "1", env.variables[0].id), input("B", "2", env.variables[1].id)};
  ASSERT_OK(bus::WorkspaceCommands(*b).workspace_environment_update(main_id, id, " Dev ", same));
  EXPECT_EQ(hook->calls, calls);
  EXPECT_EQ(activity_count("workspace.environment.update"), 1);
  ASSERT_OK_AND_ASSIGN(env, bus::WorkspaceCommands(*b).workspace_environment_update(main_id, id, "Development", same));
  EXPECT_EQ(env.revision, 2);
  // Only the name changed, so the environment is the single mutation and the two unchanged
  // variables add none.
  ASSERT_EQ(hook->last_mutations().size(), 1u);
  EXPECT_EQ(hook->last_mutations()[0].key.entity_id, id);

  // Metadata: unchanged writes nothing; a negative order is stored as given.
  ASSERT_OK(bus::WorkspaceCommands(*b).workspace_environment_update_metadata(main_id, id, "Development", 0));
  EXPECT_EQ(activity_count("workspace.environment.metadata.update"), 0);
  ASSERT_OK_AND_ASSIGN(
      env, bus::WorkspaceCommands(*b).workspace_environment_update_metadata(main_id, id, "Development", -7));
  EXPECT_EQ(env.sort_order, -7);
  EXPECT_EQ(env.revision, 3);
  EXPECT_EQ(activity("workspace.environment.metadata.update"), main_id + "|" + id + "|{}");
  // The id exists, but in the main workspace. Asked for from another one it counts as not found,
  // just like an unknown id.
  auto other_ws = bus::WorkspaceCommands(*b).workspace_environment_update_metadata(add_workspace("Other"), id, "X", 1);
  ASSERT_FALSE(other_ws);
  EXPECT_EQ(other_ws.error().text(), "workspace environment");
}

TEST_F(EnvironmentTest, ImportNamesCopiesAndReadsBothFormats) {
  const std::string native = R"({"format":"ostrel.environment","version":1,"name":"Staging",
      "variables":[{"key":"HOST","value":"s.example"},{"key":"password","value":"p"}]})";
  ASSERT_OK_AND_ASSIGN(auto first, bus::WorkspaceCommands(*b).workspace_environment_import(main_id, native));
  EXPECT_EQ(first.name, "Staging");
  EXPECT_TRUE(first.is_active);
  ASSERT_EQ(first.variables.size(), 2u);
  // The document does not mark "password" as secret; the import does. Below, "API_TOKEN" is marked
  // too and "region" is not.
  EXPECT_TRUE(first.variables[1].is_secret);
  // Target: the last inserted variable.
  EXPECT_EQ(activity("workspace.environment.import"),
            main_id + "|" + first.variables[1].id + "|{\"contentBytes\":" + std::to_string(native.size()) + "}");
  // The environment comes first, then its two variables.
  ASSERT_EQ(hook->last_mutations().size(), 3u);
  EXPECT_EQ(hook->last_mutations()[0].key.entity_id, first.id);

  // The same document again: the taken name gets a copy number instead of a refusal, and the
  // active environment does not change.
  ASSERT_OK_AND_ASSIGN(auto copy1, bus::WorkspaceCommands(*b).workspace_environment_import(main_id, native));
  EXPECT_EQ(copy1.name, "Staging (Copy 1)");
  EXPECT_FALSE(copy1.is_active);
  ASSERT_OK_AND_ASSIGN(auto copy2, bus::WorkspaceCommands(*b).workspace_environment_import(main_id, native));
  EXPECT_EQ(copy2.name, "Staging (Copy 2)");

  const std::string long_name(80, 'L');
  const std::string postman = R"({"_postman_variable_scope":"environment","name":")" + long_name +
                              R"(","values":[{"key":"API_TOKEN","value":"t","enabled":true},
      {"key":"region","value":5,"enabled":false}]})";
  ASSERT_OK_AND_ASSIGN(auto p1, bus::WorkspaceCommands(*b).workspace_environment_import(main_id, postman));
  ASSERT_OK_AND_ASSIGN(auto p2, bus::WorkspaceCommands(*b).workspace_environment_import(main_id, postman));
  // " (Copy 1)" has 9 characters, so the 80-character name is cut to 71 to stay within the limit:
  // 71 + 9 = 80.
  EXPECT_EQ(p2.name, std::string(71, 'L') + " (Copy 1)");
  EXPECT_TRUE(p1.variables[0].is_secret);
  // The Postman reader turns the number 5 into text. The native format refuses the same value
  // below.
  EXPECT_EQ(p1.variables[1].value, "5");
  EXPECT_FALSE(p1.variables[1].is_secret);
  EXPECT_FALSE(p1.variables[1].is_enabled);

  // Counts every row, deleted ones included, so the comparison at the end shows that a refused
  // import leaves no environment behind.
  const std::int64_t environments = scalar("SELECT COUNT(*) FROM workspace_environments");
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {R"({"format":"ostrel.environment","version":1,"name":"N","variables":[{"key":"region","value":5}]})",
       "environment variable value must be a string"},
      {R"({"format":"ostrel.environment","version":2,"name":"N","variables":[]})",
       "unsupported environment format or version"},
  };
  for (const auto& [doc, message] : refusals) {
    auto r = bus::WorkspaceCommands(*b).workspace_environment_import(main_id, doc);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), message);
  }
  auto not_json = bus::WorkspaceCommands(*b).workspace_environment_import(main_id, "{");
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().kind(), ErrorKind::Serialization);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_environments"), environments);
}

TEST_F(EnvironmentTest, DeleteHandsOverTheActiveEnvironment) {
  const std::string a = create("A");
  const std::string bb = create("B");
  const std::string c = create("C");
  // Gives A two variables, so that deleting it has children to take along.
  ASSERT_OK(
      bus::WorkspaceCommands(*b).workspace_environment_update(main_id, a, "A", {input("K1", "1"), input("K2", "2")}));
  EXPECT_EQ(active(), a);

  ASSERT_OK_AND_ASSIGN(auto left, bus::WorkspaceCommands(*b).workspace_environment_delete(main_id, a));
  ASSERT_EQ(left.size(), 2u);
  // The active environment was deleted, so the role goes to B, the first of the two that are left.
  EXPECT_EQ(active(), bb);
  EXPECT_TRUE(left[0].is_active);
  const auto mutations = hook->last_mutations();
  // The environment and its two variables. The environment leads, and a variable's mutation names
  // it as the parent.
  ASSERT_EQ(mutations.size(), 3u);
  EXPECT_EQ(mutations[0].key.entity_id, a);
  EXPECT_EQ(mutations[0].operation, DomainOperation::Delete);
  EXPECT_EQ(mutations[1].key.parent_entity_id, a);
  EXPECT_EQ(activity("workspace.environment.delete"), main_id + "|" + a + "|{}");
  // The variables are marked and not removed, and they share one deletion time: COUNT(DISTINCT)
  // skips NULL, so 0 would mean that none was marked.
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT deleted_at) FROM workspace_environment_variables WHERE environment_id = ?1",
                   {Param(a)}),
            1);

  ASSERT_OK(bus::WorkspaceCommands(*b).workspace_environment_delete(main_id, c));  // not active
  EXPECT_EQ(active(), bb);
  ASSERT_OK(bus::WorkspaceCommands(*b).workspace_environment_delete(main_id, bb));
  // B was the last one, so nobody is left to take over and the stored id is cleared.
  EXPECT_EQ(active(), std::nullopt);
  // A deleted environment counts as not found, so a second delete is an error and not a silent
  // success.
  auto again = bus::WorkspaceCommands(*b).workspace_environment_delete(main_id, bb);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "workspace environment");
}

TEST_F(EnvironmentTest, ReorderAndSetActive) {
  // Without environments the empty list is the complete order. Once three exist, the same list is
  // refused below.
  ASSERT_OK(bus::WorkspaceCommands(*b).workspace_environments_reorder(main_id, {}));
  const std::string a = create("A");
  const std::string bb = create("B");
  const std::string c = create("C");
  const std::string message = "environment reorder must contain each active environment exactly once";
  // The lists in turn: c left out, c twice, the right length but a repeated, the right length with
  // an unknown id, an id with a blank in front, and nothing at all. Ids are matched exactly here,
  // while set_active trims them.
  for (const auto& ids : std::vector<std::vector<std::string>>{
           {a, bb}, {a, bb, c, c}, {a, a, bb}, {a, bb, "foreign"}, {a, bb, " " + c}, {}}) {
    auto r = bus::WorkspaceCommands(*b).workspace_environments_reorder(main_id, ids);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), message);
  }
  ASSERT_OK_AND_ASSIGN(auto ordered, bus::WorkspaceCommands(*b).workspace_environments_reorder(main_id, {c, a, bb}));
  EXPECT_EQ(ordered[0].id, c);
  EXPECT_EQ(ordered[0].sort_order, 0);
  // The order goes from A, B, C to C, A, B: C moves from 2 to 0, A from 0 to 1 and B from 1 to 2,
  // so all three have changed.
  EXPECT_EQ(hook->last_mutations().size(), 3u);
  // No single environment is the target, so the workspace id stands there as well.
  EXPECT_EQ(activity("workspace.environments.reorder"), main_id + "|" + main_id + "|{\"environmentCount\":3}");
  const int calls = hook->calls;
  // The order is already stored, so the repeated call succeeds without reaching the hook.
  ASSERT_OK(bus::WorkspaceCommands(*b).workspace_environments_reorder(main_id, {c, a, bb}));
  EXPECT_EQ(hook->calls, calls);

  // Set active: local state only, never a mutation or an activity row.
  ASSERT_OK_AND_ASSIGN(auto listed,
                       bus::WorkspaceCommands(*b).workspace_environment_set_active(main_id, " " + c + " "));
  EXPECT_EQ(active(), c);
  // The answer follows the new order, in which C is first.
  EXPECT_TRUE(listed[0].is_active);
  ASSERT_OK(bus::WorkspaceCommands(*b).workspace_environment_set_active(main_id, c));
  // A blank id clears the choice just as nullopt does, and clearing it twice is no error.
  ASSERT_OK_AND_ASSIGN(listed, bus::WorkspaceCommands(*b).workspace_environment_set_active(main_id, "   "));
  EXPECT_EQ(active(), std::nullopt);
  EXPECT_TRUE(std::none_of(listed.begin(), listed.end(), [](const WorkspaceEnvironment& e) { return e.is_active; }));
  ASSERT_OK(bus::WorkspaceCommands(*b).workspace_environment_set_active(main_id, std::nullopt));
  // The count dates from before the repeated reorder, so none of the set_active calls since then
  // reached the hook.
  EXPECT_EQ(hook->calls, calls);
  auto unknown = bus::WorkspaceCommands(*b).workspace_environment_set_active(main_id, "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "workspace environment");
  // Clearing needs no environment, but the workspace still has to exist.
  auto no_workspace = bus::WorkspaceCommands(*b).workspace_environment_set_active("nope", std::nullopt);
  ASSERT_FALSE(no_workspace);
  EXPECT_EQ(no_workspace.error().text(), "workspace");
}

}  // namespace
}  // namespace ostrel::bus::testing
