/*
 * Drives the workspace commands through the same dispatch as the page and checks both the answer
 * and the rows left in the database. A test sends JSON arguments with `call` or `call_with`, then
 * reads revisions, timestamps or counts with SQL, because a reply alone can't show that a call
 * wrote nothing. Refused calls are run from tables of cases, with the activity count taken before
 * and after. The longer tests are sequences: ids, replies and stored rows from one step are the
 * input of the next, so their steps can't be reordered.
 */
#include "harness.hpp"

namespace ostrel::desktop::testing {
namespace {

class WorkspaceCommandsTest : public CommandsTest {
 protected:
  // Uses EXPECT because the ASSERT macros need a function that returns void. After a failed create
  // the test goes on, with whatever `id` the error answer yields. The new workspace also becomes
  // the active one, so read `active_workspace()` first if the earlier id is needed.
  std::string create(const std::string& name) {
    core::json::Value args = core::json::Value::object();
    args.insert("name", name);
    auto a = call_with("workspace_create", std::move(args));
    EXPECT_TRUE(a.ok) << a.text();
    return a["id"].as_string();
  }
  // Counts the events of all workspaces together, so compare it with a count taken earlier in the
  // same test rather than with a fixed number.
  std::int64_t activities() { return scalar("SELECT COUNT(*) FROM activity_events"); }
};

// Calls the shell refuses before a handler body runs: nothing is written.
TEST_F(WorkspaceCommandsTest, ArgumentErrorsNameTheKeyAndTheCommand) {
  // A real id, so that in the cases that use it the argument under test is what gets refused, not
  // the workspace.
  const std::string ws = active_workspace();
  struct Case {
    std::string command;
    std::string args;
    std::string error;
  };
  // A key absent at the top level reads "command ... missing required key", while a field absent
  // inside `input` reads "missing field `key`" and is reported under `input`. The `sortOrder` case
  // names an environment "e" that was never created, yet the error is about the type: arguments
  // are decoded before anything is looked up.
  const std::vector<Case> cases = {
      {"workspace_create", "{}",
       "invalid args `name` for command `workspace_create`: command workspace_create missing required key name"},
      {"workspace_create", R"({"name":7})",
       "invalid args `name` for command `workspace_create`: invalid type: integer `7`, expected a string"},
      {"workspace_create", R"({"name":"x","mcpPolicy":false})",
       "invalid args `mcpPolicy` for command `workspace_create`: invalid type: boolean `false`, expected a string"},
      {"workspace_rename", R"({"workspaceId":")" + ws + R"("})",
       "invalid args `name` for command `workspace_rename`: command workspace_rename missing required key name"},
      {"workspace_variable_create", R"({"workspaceId":")" + ws + R"(","input":{"value":"v"}})",
       "invalid args `input` for command `workspace_variable_create`: missing field `key`"},
      {"workspace_environment_update_metadata",
       R"({"workspaceId":")" + ws + R"(","environmentId":"e","name":"n","sortOrder":"1"})",
       "invalid args `sortOrder` for command `workspace_environment_update_metadata`: invalid type: string \"1\", "
       "expected i64"},
      {"workspace_environments_reorder", R"({"workspaceId":")" + ws + R"(","environmentIds":"a"})",
       "invalid args `environmentIds` for command `workspace_environments_reorder`: invalid type: string \"a\", "
       "expected a sequence"},
      {"ssh_register_terminal_channel", "{}",
       "invalid args `channel` for command `ssh_register_terminal_channel`: command ssh_register_terminal_channel "
       "missing required key channel"},
      {"ssh_register_terminal_channel", R"({"channel":{"__channel":99}})",
       "invalid args `channel` for command `ssh_register_terminal_channel`: the value is not a channel of this page"},
  };
  // Both counts are taken after the setup above, so its own rows are part of the baseline.
  const auto before = activities();
  const auto workspaces = scalar("SELECT COUNT(*) FROM workspaces");
  for (const auto& c : cases) {
    auto a = call(c.command, c.args);
    EXPECT_FALSE(a.ok) << c.command;
    // The whole answer is a plain JSON string here, not an object with `code` and `message`, so it
    // is compared as one value.
    EXPECT_EQ(a.value, core::json::Value(c.error)) << c.command << " " << c.args;
  }
  EXPECT_EQ(activities(), before);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspaces"), workspaces);
}

// These calls decode well and fail later, in the command itself. Their answer is an object with
// `code` and `message`, unlike the plain string of an argument error.
TEST_F(WorkspaceCommandsTest, EachFailureIsTheAppErrorObject) {
  // Read before "Staging" is created, since that create moves the active id to the new workspace.
  const std::string ws = active_workspace();
  // Needed by the "staging" case: names that differ only in case count as the same. It comes
  // before the activity count so that its own event is not taken for one of a refused call.
  create("Staging");
  struct Case {
    std::string command;
    std::string args;
    std::string code;
    std::string message;
  };
  // The values sit on the edges of the rules: a name of two spaces is empty once trimmed, and 81
  // letters are one more than the 80 allowed. "missing" is a valid string for an id, so it passes
  // decoding and fails at the lookup with NOT_FOUND.
  const std::vector<Case> cases = {
      {"workspace_create", R"({"name":"  "})", "VALIDATION_ERROR", "validation error: workspace name cannot be empty"},
      {"workspace_create", R"({"name":")" + std::string(81, 'a') + R"("})", "VALIDATION_ERROR",
       "validation error: workspace name must be 80 characters or fewer"},
      {"workspace_create", R"({"name":"staging"})", "VALIDATION_ERROR",
       "validation error: workspace name already exists: staging"},
      {"workspace_create", R"({"name":"New","environmentType":"qa"})", "VALIDATION_ERROR",
       "validation error: workspace environment_type must be one of: dev, test, prod"},
      {"workspace_rename", R"({"workspaceId":"missing","name":"X"})", "NOT_FOUND", "not found: workspace"},
      {"workspace_set_active", R"({"workspaceId":"missing"})", "NOT_FOUND", "not found: workspace"},
      {"workspace_variables_list", R"({"workspaceId":"missing"})", "NOT_FOUND", "not found: workspace"},
      {"workspace_environments_list", R"({"workspaceId":"missing"})", "NOT_FOUND", "not found: workspace"},
      {"workspace_variables_resolve", R"({"workspaceId":")" + ws + R"(","input":"{{nope}}"})", "VALIDATION_ERROR",
       "validation error: unresolved variable: nope"},
      {"workspace_environment_export", R"({"workspaceId":")" + ws + R"(","environmentId":"missing","format":"ostrel"})",
       "NOT_FOUND", "not found: workspace environment"},
      {"ssh_session_connect", R"({"input":{"workspaceId":")" + ws + R"(","connectionId":"missing"}})", "NOT_FOUND",
       "not found: ssh connection"},
  };
  const auto before = activities();
  for (const auto& c : cases) {
    auto a = call(c.command, c.args);
    EXPECT_FALSE(a.ok) << c.command;
    EXPECT_EQ(a["code"].as_string(), c.code) << c.command << " " << c.args;
    EXPECT_EQ(a["message"].as_string(), c.message) << c.command << " " << c.args;
  }
  EXPECT_EQ(activities(), before);
}

// Follows two workspaces from creation to deletion. The no-op checks rely on the revision that the
// first rename leaves behind, and the last check relies on `second` being deleted already.
TEST_F(WorkspaceCommandsTest, LifecycleRowsAndNoOpUpdatesThatWriteNothing) {
  const std::string first = active_workspace();
  const std::string second = create("Second");
  EXPECT_EQ(active_workspace(), second);
  // The active id must also be in the settings row, not just in what the helper reports.
  EXPECT_EQ(text("SELECT value FROM app_settings WHERE key = 'active_workspace_id'"), second);

  auto renamed = call("workspace_rename", R"({"workspaceId":")" + second + R"(","name":"  Renamed "})");
  ASSERT_TRUE(renamed.ok) << renamed.text();
  EXPECT_EQ(renamed["name"].as_string(), "Renamed");
  // The create and one effective rename make revision 2. The name was stored trimmed, which is why
  // sending "Renamed" below counts as the same name.
  EXPECT_EQ(scalar("SELECT revision FROM workspaces WHERE id = '" + second + "'"), 2);

  // The same name again: no write, no activity.
  const auto activity = activities();
  // The timestamp is compared as well as the revision, so a write that touched just `updated_at`
  // would be noticed.
  const std::string updated = text("SELECT updated_at FROM workspaces WHERE id = '" + second + "'");
  ASSERT_TRUE(call("workspace_rename", R"({"workspaceId":")" + second + R"(","name":"Renamed"})").ok);
  EXPECT_EQ(scalar("SELECT revision FROM workspaces WHERE id = '" + second + "'"), 2);
  EXPECT_EQ(text("SELECT updated_at FROM workspaces WHERE id = '" + second + "'"), updated);
  EXPECT_EQ(activities(), activity);

  // Variables: a replace with the list as stored writes nothing the second time.
  const std::string vars = R"({"workspaceId":")" + second +
                           R"(","variables":[{"key":"host","value":"a.test"},{"key":"token","value":"s3cret",)"
                           R"("isSecret":true}]})";
  // These rows carry no ids. The reply returns them as stored, and that reply is what the second
  // replace sends back.
  auto replaced = call("workspace_variables_replace", vars);
  ASSERT_TRUE(replaced.ok) << replaced.text();
  ASSERT_EQ(replaced.value.size(), 2u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_variables WHERE workspace_id = '" + second + "'"), 2);
  // Sent back by id, unchanged and in order: nothing is written.
  const auto revisions = scalar("SELECT SUM(revision) FROM workspace_variables");
  const auto after_replace = activities();
  // The reply's rows go in as the `variables` argument without any change, so the output of this
  // command must stay acceptable as its input.
  core::json::Value same = core::json::Value::object();
  same.insert("workspaceId", second);
  same.insert("variables", replaced.value);
  ASSERT_TRUE(call_with("workspace_variables_replace", same).ok);
  // Sums the revisions of the whole table, so a rewrite of either row would raise it even though
  // the row count stayed at 2.
  EXPECT_EQ(scalar("SELECT SUM(revision) FROM workspace_variables"), revisions);
  EXPECT_EQ(activities(), after_replace);
  auto resolved = call("workspace_variables_resolve",
                       R"({"workspaceId":")" + second + R"(","activeEnvironmentId":null,"input":"https://{{host}}/"})");
  EXPECT_EQ(resolved.value, core::json::Value("https://a.test/"));

  // Deleting the active workspace moves the active id; the last one stays.
  auto state = call("workspace_delete", R"({"workspaceId":")" + second + R"("})");
  ASSERT_TRUE(state.ok) << state.text();
  EXPECT_EQ(state["activeWorkspaceId"].as_string(), first);
  // Deleting marks the row with `deleted_at` and keeps it in the table. The workspace's variables
  // are marked too, so queries for live rows have to filter on that column.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspaces WHERE deleted_at IS NOT NULL"), 1);
  EXPECT_EQ(
      scalar("SELECT COUNT(*) FROM workspace_variables WHERE deleted_at IS NULL AND workspace_id = '" + second + "'"),
      0);
  // `first` is now the last live workspace, so the delete must be refused although the id is
  // valid.
  auto last = call("workspace_delete", R"({"workspaceId":")" + first + R"("})");
  EXPECT_EQ(last["message"].as_string(), "validation error: at least one workspace must remain");
}

// Takes one environment through create, activate, resolve, a no-op update and delete. The
// workspace has no other environment, so index 0 below is this one, and the list after the delete
// is empty.
TEST_F(WorkspaceCommandsTest, EnvironmentsAndTheirVariables) {
  const std::string ws = active_workspace();
  auto env = call("workspace_environment_create", R"({"workspaceId":")" + ws + R"(","name":"Staging"})");
  ASSERT_TRUE(env.ok) << env.text();
  const std::string env_id = env["id"].as_string();
  auto variable =
      call("workspace_environment_variable_create", R"({"workspaceId":")" + ws + R"(","environmentId":")" + env_id +
                                                        R"(","input":{"key":"base","value":"https://s.test"}})");
  ASSERT_TRUE(variable.ok) << variable.text();
  auto active = call("workspace_environment_set_active",
                     R"({"workspaceId":")" + ws + R"(","environmentId":")" + env_id + R"("})");
  ASSERT_TRUE(active.ok) << active.text();
  EXPECT_EQ(active.value.as_array()[0].find("isActive")->as_bool(), true);
  // The active environment is kept per workspace in `workspace_local_state`, not on the
  // environment's row.
  EXPECT_EQ(text("SELECT active_environment_id FROM workspace_local_state WHERE workspace_id = '" + ws + "'"), env_id);
  auto resolved = call("workspace_variables_resolve", R"({"workspaceId":")" + ws + R"(","activeEnvironmentId":")" +
                                                          env_id + R"(","input":"{{base}}/x"})");
  EXPECT_EQ(resolved.value, core::json::Value("https://s.test/x"));

  // Metadata unchanged: no write.
  const auto revision = scalar("SELECT revision FROM workspace_environments WHERE id = '" + env_id + "'");
  // The order comes from the create reply instead of a literal. A number that differed from the
  // stored one would be a real change and raise the revision.
  ASSERT_TRUE(call("workspace_environment_update_metadata", R"({"workspaceId":")" + ws + R"(","environmentId":")" +
                                                                env_id + R"(","name":"Staging","sortOrder":)" +
                                                                std::to_string(env["sortOrder"].as_i64().value_or(0)) +
                                                                "}")
                  .ok);
  EXPECT_EQ(scalar("SELECT revision FROM workspace_environments WHERE id = '" + env_id + "'"), revision);

  auto remaining =
      call("workspace_environment_delete", R"({"workspaceId":")" + ws + R"(","environmentId":")" + env_id + R"("})");
  ASSERT_TRUE(remaining.ok) << remaining.text();
  EXPECT_EQ(remaining.value.size(), 0u);
  // The environment's variables must be marked deleted along with it, or they would stay live
  // without an owner.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_environment_variables WHERE deleted_at IS NULL AND environment_id "
                   "= '" +
                   env_id + "'"),
            0);
}

// A save with the rows the screen read as `base` (and, for an environment, the name it read):
// a row changed since keeps that change, one changed on both sides is refused whole.
TEST_F(WorkspaceCommandsTest, SavesWithTheirBaseKeepWhatChangedSince) {
  const std::string ws = active_workspace();
  // `read` plays the list a screen has loaded, w=w0 and y=y0, and is never changed afterwards. The
  // rows come back in the order sent, so index 1 is `y`.
  auto read =
      call("workspace_variables_replace",
           R"({"workspaceId":")" + ws + R"(","variables":[{"key":"w","value":"w0"},{"key":"y","value":"y0"}]})");
  ASSERT_TRUE(read.ok) << read.text();
  const std::string y = read.value.as_array()[1].find("id")->as_string();
  // The stored order is sent back unchanged, so the update below changes the value of `y` and not
  // its place.
  const std::string y_order = std::to_string(*read.value.as_array()[1].find("sortOrder")->as_i64());
  // The change made elsewhere: the database now has y=y1 while `read` still says y0.
  ASSERT_TRUE(call("workspace_variable_update", R"({"workspaceId":")" + ws + R"(","variableId":")" + y +
                                                    R"(","input":{"key":"y","value":"y1","sortOrder":)" + y_order +
                                                    "}}")
                  .ok);
  // Works on a copy, so `read.value` can still serve as the base after an edit. Rows keep their
  // ids, and one value differs from what was read.
  auto edited = [&](const std::string& key, const std::string& value) {
    core::json::Value list = read.value;
    for (auto& row : list.as_array()) {
      if (row.find("key")->as_string() == key) row.insert("value", value);
    }
    return list;
  };
  // `w` differs from its base, so the typed value wins. `y` is sent as y0, equal to its base, so
  // it counts as untouched and the stored y1 stays. The result is "w=typed y=y1".
  core::json::Value args = core::json::Value::object();
  args.insert("workspaceId", ws);
  args.insert("variables", edited("w", "typed"));
  args.insert("base", read.value);
  auto saved = call_with("workspace_variables_replace", args);
  ASSERT_TRUE(saved.ok) << saved.text();
  EXPECT_EQ(text("SELECT group_concat(key || '=' || value, ' ') FROM (SELECT * FROM workspace_variables WHERE "
                 "workspace_id = '" +
                 ws + "' AND deleted_at IS NULL ORDER BY sort_order)"),
            "w=typed y=y1");
  // Now `y` is edited too: base y0, stored y1, sent "typed". Row `w` is sent as w0, its base
  // value, so it is no conflict and the message names `y` alone.
  args.insert("variables", edited("y", "typed"));
  auto refused = call_with("workspace_variables_replace", args);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused["code"].as_string(), "ROW_CONFLICT");
  EXPECT_EQ(refused["message"].as_string(), "row conflict: variables changed elsewhere since the list was read: y");

  auto env = call("workspace_environment_create", R"({"workspaceId":")" + ws + R"(","name":"Dev"})");
  ASSERT_TRUE(env.ok) << env.text();
  const std::string env_id = env["id"].as_string();
  // The rename made elsewhere: the stored name becomes Staging while the screen still believes it
  // is Dev.
  ASSERT_TRUE(call("workspace_environment_update_metadata", R"({"workspaceId":")" + ws + R"(","environmentId":")" +
                                                                env_id + R"(","name":"Staging","sortOrder":0})")
                  .ok);
  // Ends at `"name":` so that a call can add its own name and base name. Both lists are empty,
  // which leaves the name as the one thing that can conflict.
  const std::string update =
      R"({"workspaceId":")" + ws + R"(","environmentId":")" + env_id + R"(","variables":[],"base":[],"name":)";
  // The name sent equals its base, so the user did not rename and the stored Staging is kept.
  auto kept = call("workspace_environment_update", update + R"("Dev","baseName":"Dev"})");
  ASSERT_TRUE(kept.ok) << kept.text();
  EXPECT_EQ(kept["name"].as_string(), "Staging");
  // Base Dev, stored Staging and sent Prod all differ, so neither name can be chosen and the save
  // is refused.
  auto clash = call("workspace_environment_update", update + R"("Prod","baseName":"Dev"})");
  EXPECT_EQ(clash["message"].as_string(), "row conflict: environment renamed elsewhere since it was read");
}

TEST_F(WorkspaceCommandsTest, LayoutIsStoredAndReadBack) {
  const std::string ws = active_workspace();
  auto layout = call("workspace_layout_get", R"({"workspaceId":")" + ws + R"("})");
  ASSERT_TRUE(layout.ok) << layout.text();
  // Read after the first get, so anything that get may do to the row is already in the number the
  // end of the test compares with.
  const auto revision = scalar("SELECT revision FROM workspace_settings WHERE workspace_id = '" + ws + "'");
  // Starts from the layout as returned and changes a single field, so the rest stays what the
  // command itself produced.
  core::json::Value changed = layout.value;
  changed["activeTabId"] = core::json::Value("ssh-main");
  core::json::Value args = core::json::Value::object();
  args.insert("workspaceId", ws);
  args.insert("layout", changed);
  auto updated = call_with("workspace_layout_update", std::move(args));
  ASSERT_TRUE(updated.ok) << updated.text();
  EXPECT_EQ(updated["activeTabId"].as_string(), "ssh-main");
  // A separate read shows that the change was stored and not merely echoed by the update.
  EXPECT_EQ(call("workspace_layout_get", R"({"workspaceId":")" + ws + R"("})")["activeTabId"].as_string(), "ssh-main");
  EXPECT_EQ(scalar("SELECT revision FROM workspace_settings WHERE workspace_id = '" + ws + "'"), revision + 1);
}

}  // namespace
}  // namespace ostrel::desktop::testing

namespace ostrel::desktop::testing {
namespace {

// A thousand variables: sent back unchanged nothing is written; reversed, every one moves.
TEST_F(WorkspaceCommandsTest, ReplaceOfAThousandVariablesWritesOnlyWhatMoved) {
  const std::string ws = active_workspace();
  core::json::Value variables = core::json::Value::array();
  for (int i = 0; i < 1000; ++i) {
    core::json::Value v = core::json::Value::object();
    v.insert("key", "key" + std::to_string(i));
    v.insert("value", "value" + std::to_string(i));
    variables.push_back(std::move(v));
  }
  // Numbers the recorded timings, giving `replace_ms_1` to `replace_ms_3`. They are properties of
  // the test report, and no limit is asserted on them.
  int round = 0;
  // Takes the list by value so it can be moved into the arguments while the caller keeps its own
  // copy for the next round.
  auto replace = [&](core::json::Value list) {
    core::json::Value args = core::json::Value::object();
    args.insert("workspaceId", ws);
    args.insert("variables", std::move(list));
    const auto start = std::chrono::steady_clock::now();
    auto a = call_with("workspace_variables_replace", std::move(args));
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(a.ok) << a.text();
    RecordProperty("replace_ms_" + std::to_string(++round), static_cast<int>(ms));
    return a.value;
  };
  const core::json::Value stored = replace(variables);
  ASSERT_EQ(stored.size(), 1000u);
  // Covers the whole table. A thousand fresh rows at revision 1 give 1000, and each later row
  // write adds one.
  const auto total = [&] { return scalar("SELECT SUM(revision) FROM workspace_variables"); };
  const auto activity = activities();
  replace(stored);
  EXPECT_EQ(total(), 1000);
  EXPECT_EQ(activities(), activity);

  core::json::Value reversed = core::json::Value::array();
  // The test compares before it decrements, so the body sees 999 down to 0 and the unsigned index
  // never wraps inside it. An empty list would skip the loop.
  for (std::size_t i = stored.size(); i-- > 0;) reversed.push_back(stored.as_array()[i]);
  // Reversed, every row but one moves: that one keeps its place and is not written.
  const auto after = replace(reversed);
  EXPECT_EQ(after.as_array()[0].find("key")->as_string(), "key999");
  // Two rows that both kept their sort order would also keep their old relative order, which a
  // reversal forbids, so at most one can stay. That leaves 999 writes: 1000 + 999 = 1999.
  EXPECT_EQ(total(), 1999);
  // Together with the sum this shows that 999 rows were written once, rather than fewer rows
  // several times.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_variables WHERE revision = 2"), 999);
}

}  // namespace
}  // namespace ostrel::desktop::testing
