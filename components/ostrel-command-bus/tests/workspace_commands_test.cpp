// Building the bus (seeding, the task log folder, shared handles) and the workspace
// commands, checked in the database.
#include <cstdlib>

#include "ostrel/bus/api_execution.hpp"
#include "ostrel/bus/workspace_commands.hpp"
#include "ostrel/ssh/ssh_service.hpp"
#include "ostrel/workspace/workspace.hpp"
#include "scoped_env.hpp"
#include "support.hpp"
#include "task_log.hpp"

namespace ostrel::bus::testing {
namespace {

using ostrel::testing::ScopedEnv;

// Builds command buses over migrated SQLite files and runs workspace commands on them, then reads
// the tables back with plain SQL, so both returned values and stored rows are checked. The
// construction tests open their own database in a temporary folder, while the workspace command
// tests take a bus, a database and an existing workspace, main_id, from their fixture. Where
// announced mutations matter, a RecordingHook is handed over when the bus is built and asked
// afterwards what it saw. Steps within a test depend on their order, because later counts and
// revisions build on earlier commands.
TEST(BusConstruction, SeedsOnceAndOnlyWhenAsked) {
  TempDir dir;
  auto db = open_migrated(dir.path() / "ostrel.sqlite");
  // The two dereferences unwrap the query's result and then its row, unchecked, so this suits
  // statements that are sure to return a row, as a plain COUNT does.
  auto count = [&](const char* sql) { return (*(*db.query_one(sql))).i64(std::size_t{0}).value(); };

  // This has to run before the seeding build below; afterwards a workspace exists and a count of 0
  // could no longer show that this factory leaves the database empty.
  ASSERT_OK(CommandBus::from_existing_db_without_seeding(db));
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspaces"), 0);

  auto hook = std::make_shared<RecordingHook>();
  // Seeding runs inside the factory, so the hook must be among the extensions already at this
  // point to see the seeding's mutation.
  ASSERT_OK_AND_ASSIGN(CommandBus bus, CommandBus::from_db_with_extensions(db, CommandBusExtensions({hook})));
  EXPECT_EQ(bus.secret_store().service(), "ostrel-test");
  // Times are compared with each other and not with a clock: a fresh row has one instant in all
  // three columns.
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspaces WHERE name = 'Default Workspace' AND is_default = 1 AND "
                  "environment_type = 'dev' AND mcp_policy = 'auto' AND revision = 1 AND "
                  "last_opened_at = created_at AND updated_at = created_at"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_settings"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_local_state WHERE active_environment_id IS NULL"), 1);
  // The join counts a row only if the setting's value is the id of an existing workspace, so a
  // stale or empty value would give 0.
  EXPECT_EQ(count("SELECT COUNT(*) FROM app_settings a JOIN workspaces w ON a.value = w.id WHERE "
                  "a.key = 'active_workspace_id'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity_events WHERE action = 'workspace.ensure_default' AND "
                  "workspace_id IS NULL AND target IS NULL AND details_json = '{}'"),
            1);
  // The hook sees the seeding's mutation with the system origin (the outbox skips it).
  ASSERT_EQ(hook->last_mutations().size(), 1u);
  EXPECT_EQ(hook->last_mutations()[0].origin, kSystemOrigin);
  EXPECT_EQ(hook->last_mutations()[0].key.entity_type, DomainEntityType::Workspace);

  // A second build on the same database finds the workspace and seeds nothing: rows, activity and
  // hook calls all stay at 1.
  ASSERT_OK(CommandBus::from_db_with_extensions(db, CommandBusExtensions({hook})));
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspaces"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity_events"), 1);
  EXPECT_EQ(hook->calls, 1);

  // Only deleted workspaces left: seeding makes a new one.
  ASSERT_OK(db.execute("UPDATE workspaces SET deleted_at = '2025-01-01T00:00:00+00:00'"));
  ASSERT_OK(CommandBus::from_db_with_extensions(db, CommandBusExtensions()));
  // The soft-deleted row is still in the table, so the count filters on deleted_at to see just the
  // new workspace.
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspaces WHERE deleted_at IS NULL"), 1);
}

// The data folder and the profile are read from the environment on each build, so every case sets
// its variables in its own scope and builds again on the same database.
TEST(BusConstruction, TaskLogFolderAndUnresolvableDataPaths) {
  TempDir dir;
  auto db = open_migrated(dir.path() / "ostrel.sqlite");
  {
    // The blanks around the path must be trimmed: "  <dir>/data " has to give
    // <dir>/data/logs/tasks.
    ScopedEnv data("OSTREL_DATA_DIR", "  " + (dir.path() / "data").string() + " ");
    ScopedEnv profile("OSTREL_STORAGE_PROFILE", std::nullopt);
    ASSERT_OK_AND_ASSIGN(auto folder, core_commands::task_log_dir());
    EXPECT_EQ(folder, dir.path() / "data" / "logs" / "tasks");
    ASSERT_OK_AND_ASSIGN(CommandBus bus, CommandBus::from_db_with_extensions(db, CommandBusExtensions()));
    EXPECT_EQ(bus.ssh().task_log_dir(), folder);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "data"));  // nothing is created
  }
  const std::vector<std::pair<std::optional<std::string>, std::string>> failures = {
      {"relative/data", "failed to resolve SSH task log path: OSTREL_DATA_DIR must be an absolute path"},
  };
  // The successful build above seeded the database and recorded an activity, so the table is
  // emptied for the count of 0 at the end to hold.
  ASSERT_OK(db.execute("DELETE FROM activity_events"));
  ASSERT_OK(db.execute("DELETE FROM app_settings"));
  for (const auto& [value, message] : failures) {
    ScopedEnv data("OSTREL_DATA_DIR", value);
    for (int variant = 0; variant < 3; ++variant) {
      // The three factories are tried in turn, including the two that do not seed, because each
      // one resolves the log path and has to fail with the same Config error.
      Result<CommandBus> built = variant == 0 ? CommandBus::from_db_with_extensions(db, CommandBusExtensions())
                                 : variant == 1
                                     ? CommandBus::from_existing_db_without_seeding(db)
                                     : CommandBus::from_db_without_workspace_seed(
                                           db, secrets::SecretStore::in_memory("ostrel"), CommandBusExtensions());
      ASSERT_FALSE(built);
      EXPECT_EQ(built.error().kind(), ErrorKind::Config);
      EXPECT_EQ(built.error().text(), message);
    }
  }
  {
    // The profile is matched exactly, with no lower-casing, so "DEV" is refused. The data folder
    // is valid here, which leaves the profile as the cause of the error.
    ScopedEnv profile("OSTREL_STORAGE_PROFILE", "DEV");
    ScopedEnv data("OSTREL_DATA_DIR", (dir.path() / "data").string());
    auto built = CommandBus::from_db_with_extensions(db, CommandBusExtensions());
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().text(),
              "failed to resolve SSH task log path: OSTREL_STORAGE_PROFILE must be exactly 'dev', 'test', or "
              "'stable', got \"DEV\"");
  }
  // No construction got as far as seeding.
  EXPECT_EQ((*(*db.query_one("SELECT COUNT(*) FROM activity_events"))).i64(std::size_t{0}).value(), 0);
}

// One clone is taken before the callback is set and one after it. Both must reach it, which for
// the earlier clone works only if clones share the state behind the bus and do not copy it.
TEST(BusConstruction, ClonesShareEngineState) {
  TempDir dir;
  auto db = open_migrated(dir.path() / "ostrel.sqlite");
  ASSERT_OK_AND_ASSIGN(CommandBus bus, CommandBus::from_db_with_extensions(db, CommandBusExtensions()));
  CommandBus before = bus.clone();
  std::vector<std::string> seen;
  bus.set_terminal_output_callback([&](const TerminalOutput& out) { seen.emplace_back(out.data); });
  CommandBus after = bus.clone();
  // The callback is fetched through each clone and called directly, so no terminal session is
  // needed; each call adds one "data" to seen.
  for (const CommandBus* b : {&before, &after}) {
    auto callback = b->ssh().terminal_output_callback();
    ASSERT_NE(callback, nullptr);
    (*callback)(TerminalOutput{"s1", "data", std::nullopt, 0});
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"data", "data"}));
  // Task runs have a callback of their own; setting the terminal one leaves it null.
  EXPECT_EQ(before.ssh().task_run_callback(), nullptr);
  EXPECT_TRUE(before.api_executions().shares_registry_with(after.api_executions()));
  // Copies of the in-memory secret store share one map.
  const std::string ref = before.secret_store().make_ref("w", "k", "1");
  // Written through one clone and read through the other, so separate maps would fail the load.
  ASSERT_OK(before.secret_store().write_secret(ref, "s"));
  EXPECT_EQ(after.secret_store().load_secret(ref).value(), "s");
}

class WorkspaceCommandTest : public BusTest {
 protected:
  // The column name is pasted into the statement because SQL cannot bind identifiers; pass
  // literals only. There is no filter on deleted_at, so soft-deleted rows are read too.
  std::int64_t workspace_int(const std::string& id, const std::string& column) {
    return scalar("SELECT " + column + " FROM workspaces WHERE id = ?1", {Param(id)});
  }
  // Gives an optional; a caller that dereferences it at once relies on the row existing and the
  // column not being NULL.
  std::optional<std::string> workspace_text(const std::string& id, const std::string& column) {
    return text("SELECT " + column + " FROM workspaces WHERE id = ?1", {Param(id)});
  }
};

// Uses a bus of its own with a hook, so that the mutation and its context can be checked beside
// the stored rows. The input mixes blanks and capitals to show that trimming and lower-casing
// happen before storing.
TEST_F(WorkspaceCommandTest, CreateStoresNormalisedValuesAndRecordsTheCreatedWorkspace) {
  auto hook = std::make_shared<RecordingHook>();
  CommandBus b = make_bus({hook});
  ASSERT_OK_AND_ASSIGN(auto created,
                       bus::WorkspaceCommands(b).create_workspace_with_options("  Billing  ", " TEST ", " Read_Only"));
  EXPECT_EQ(created.name, "Billing");
  EXPECT_EQ(created.environment_type, "test");
  EXPECT_EQ(created.mcp_policy, "read_only");
  EXPECT_FALSE(created.is_default);
  EXPECT_EQ(created.revision, 1);
  EXPECT_EQ(created.last_opened_at, created.created_at);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_settings WHERE workspace_id = ?1 AND layout_json = '{}' AND "
                   "revision = 1 AND sync_status = 'local'",
                   {Param(created.id)}),
            1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_local_state WHERE workspace_id = ?1", {Param(created.id)}), 1);
  EXPECT_EQ(text("SELECT value FROM app_settings WHERE key = 'active_workspace_id'"), created.id);
  // In SQLite, || gives NULL as soon as one part is NULL, so this one comparison also proves that
  // both ids are set.
  EXPECT_EQ(text("SELECT workspace_id || '|' || target || '|' || details_json FROM activity_events WHERE "
                 "action = 'workspace.create'"),
            created.id + "|" + created.id + "|{\"businessFields\":true}");
  ASSERT_EQ(hook->last_mutations().size(), 1u);
  const DomainMutation m = hook->last_mutations()[0];
  // A workspace belongs to itself in its key: the same id fills both id arguments.
  EXPECT_EQ(m.key, core::domain::DomainEntityKey::make(DomainEntityType::Workspace, created.id, created.id));
  EXPECT_EQ(m.revision, 1);
  EXPECT_EQ(m.operation, DomainOperation::Upsert);
  // A command a user runs has the local origin, unlike seeding, which has the system one.
  EXPECT_EQ(m.origin, CommandOrigin::Local);
  EXPECT_EQ(hook->last_context()->actor, "workspace.create");

  // Absent and blank choices take the defaults.
  ASSERT_OK_AND_ASSIGN(auto plain,
                       bus::WorkspaceCommands(b).create_workspace_with_options("Plain", "  ", std::nullopt));
  EXPECT_EQ(plain.environment_type, "dev");
  EXPECT_EQ(plain.mcp_policy, "auto");
}

// Each case has to fail as Validation with its exact message and leave no row and no activity
// behind.
TEST_F(WorkspaceCommandTest, CreateRefusals) {
  const std::string eighty(80, 'e');
  std::string eighty_wide;
  // 80 characters make 160 bytes here, and the name is accepted, so the limit counts characters
  // and not bytes.
  for (int i = 0; i < 80; ++i) eighty_wide += "\xC3\xA9";  // é: 2 bytes each
  ASSERT_OK(bus::WorkspaceCommands(*bus).create_workspace_with_options(eighty_wide, std::nullopt, std::nullopt));
  struct Case {
    std::string name;
    std::optional<std::string> environment_type;
    std::optional<std::string> policy;
    std::string message;
  };
  // The rows also fix the order of the checks: name, then environment, then policy. The third has
  // three faults and reports the name; the fourth has two and reports the environment. The taken
  // name is found without regard to case, and the message shows it trimmed.
  const std::vector<Case> cases = {
      {"   ", {}, {}, "workspace name cannot be empty"},
      {eighty + "x", {}, {}, "workspace name must be 80 characters or fewer"},
      {" default workspace ", "nope", "nope", "workspace name already exists: default workspace"},
      {"Fresh", "staging", "nope", "workspace environment_type must be one of: dev, test, prod"},
      {"Fresh", "prod", "admin",
       "workspace mcp_policy must be one of: auto, disabled, read_only, guarded, full_access"},
  };
  // Taken after the accepted wide name, so that row is part of the baseline.
  const std::int64_t before = scalar("SELECT COUNT(*) FROM workspaces");
  for (const auto& c : cases) {
    auto r = bus::WorkspaceCommands(*bus).create_workspace_with_options(c.name, c.environment_type, c.policy);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::Validation) << c.name;
    EXPECT_EQ(r.error().text(), c.message) << c.name;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspaces"), before);
  // The one recorded create is the wide name above; the refused ones add none.
  EXPECT_EQ(activity_count("workspace.create"), 1);
}

// Follows one workspace through its revisions: 1 when created, 2 after the rename, 3 after the
// policy, 4 and 5 after the two environment changes.
TEST_F(WorkspaceCommandTest, RenameAndFieldUpdates) {
  const std::string id = add_workspace("Alpha");
  const std::string updated_at = *workspace_text(id, "updated_at");
  // Unchanged values write nothing and record nothing.
  ASSERT_OK(bus::WorkspaceCommands(*bus).rename_workspace(id, "  Alpha "));
  ASSERT_OK(bus::WorkspaceCommands(*bus).update_workspace_mcp_policy(id, "AUTO"));
  ASSERT_OK(bus::WorkspaceCommands(*bus).update_workspace_environment(id, " Dev"));
  EXPECT_EQ(workspace_int(id, "revision"), 1);
  EXPECT_EQ(workspace_text(id, "updated_at"), updated_at);
  // The filter leaves out the events that setting up the workspaces recorded.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM activity_events WHERE action <> 'workspace.create' AND action <> "
                   "'workspace.ensure_default'"),
            0);

  // A case change of the own name is accepted.
  ASSERT_OK_AND_ASSIGN(auto renamed, bus::WorkspaceCommands(*bus).rename_workspace(id, " ALPHA "));
  EXPECT_EQ(renamed.name, "ALPHA");
  EXPECT_EQ(renamed.revision, 2);
  // The activity keeps the argument as it was passed, blanks included, while the row holds the
  // normalised "ALPHA".
  EXPECT_EQ(text("SELECT details_json FROM activity_events WHERE action = 'workspace.rename'"),
            R"({"name":" ALPHA "})");
  EXPECT_EQ(text("SELECT workspace_id || '|' || target FROM activity_events WHERE action = 'workspace.rename'"),
            id + "|" + id);

  ASSERT_OK_AND_ASSIGN(auto policy, bus::WorkspaceCommands(*bus).update_workspace_mcp_policy(id, "Guarded"));
  EXPECT_EQ(policy.mcp_policy, "guarded");
  EXPECT_EQ(policy.revision, 3);
  EXPECT_EQ(text("SELECT details_json FROM activity_events WHERE action = 'workspace.mcp_policy.update'"),
            R"({"mcpPolicy":"Guarded"})");
  ASSERT_OK_AND_ASSIGN(auto env, bus::WorkspaceCommands(*bus).update_workspace_environment(id, "prod"));
  EXPECT_EQ(env.environment_type, "prod");
  // An empty choice means the default and not "leave as is", so prod goes back to dev and this
  // counts as a change.
  ASSERT_OK_AND_ASSIGN(env, bus::WorkspaceCommands(*bus).update_workspace_environment(id, ""));
  EXPECT_EQ(env.environment_type, "dev");
  EXPECT_EQ(env.revision, 5);
  // Two events, for prod and for the way back to dev; the earlier " Dev" changed nothing and
  // recorded none.
  EXPECT_EQ(activity_count("workspace.environment.update"), 2);

  // The seeded workspace holds this name in other capitals, which is enough to refuse it.
  auto taken = bus::WorkspaceCommands(*bus).rename_workspace(id, "default WORKSPACE");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text(), "workspace name already exists: default WORKSPACE");
  // Ids are matched exactly: unlike a name, an id with a leading blank is not trimmed and is not
  // found.
  for (const auto& missing : {std::string(" ") + id, std::string("no-such-id")}) {
    auto r = bus::WorkspaceCommands(*bus).rename_workspace(missing, "Other");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(r.error().text(), "workspace");
  }
}

TEST_F(WorkspaceCommandTest, SetActiveAndSetDefaultWriteNoRevisionAndNoActivity) {
  auto hook = std::make_shared<RecordingHook>();
  CommandBus b = make_bus({hook});
  const std::string other = add_workspace("Other");
  // A fixed time in the past makes the new last_opened_at differ for certain, however fast the
  // test runs.
  exec("UPDATE workspaces SET last_opened_at = '2020-01-01T00:00:00+00:00' WHERE id = ?1", {Param(other)});
  const std::string updated_at = *workspace_text(other, "updated_at");

  ASSERT_OK_AND_ASSIGN(auto state, bus::WorkspaceCommands(b).set_active_workspace(other));
  EXPECT_EQ(state.active_workspace_id, other);
  EXPECT_NE(workspace_text(other, "last_opened_at"), "2020-01-01T00:00:00+00:00");
  EXPECT_EQ(workspace_int(other, "revision"), 1);
  EXPECT_EQ(workspace_text(other, "updated_at"), updated_at);

  // Any non-NULL deleted_at marks a workspace as deleted, so 'x' will do. It is set back to NULL
  // after the refused call because the test goes on using the workspace.
  exec("UPDATE workspaces SET deleted_at = 'x' WHERE id = ?1", {Param(other)});
  auto deleted = bus::WorkspaceCommands(b).set_active_workspace(other);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().kind(), ErrorKind::NotFound);
  exec("UPDATE workspaces SET deleted_at = NULL WHERE id = ?1", {Param(other)});
  EXPECT_EQ(text("SELECT value FROM app_settings WHERE key = 'active_workspace_id'"), other);

  // Moving the default writes exactly the two rows that change.
  exec("CREATE TRIGGER count_default AFTER UPDATE OF is_default ON workspaces BEGIN "
       "INSERT INTO app_settings (key, value, updated_at) VALUES ('default.writes', '1', 'x') "
       "ON CONFLICT(key) DO UPDATE SET value = value + 1; END");
  // The trigger inserts '1' at the first row written and adds 1 at the next: clearing the old
  // default and setting the new one gives 2.
  ASSERT_OK_AND_ASSIGN(state, bus::WorkspaceCommands(b).set_default_workspace(other));
  // The default workspace comes first in the returned list.
  EXPECT_EQ(state.workspaces.front().id, other);
  EXPECT_TRUE(state.workspaces.front().is_default);
  EXPECT_EQ(workspace_int(main_id, "is_default"), 0);
  EXPECT_EQ(workspace_int(other, "revision"), 1);
  EXPECT_EQ(text("SELECT value FROM app_settings WHERE key = 'default.writes'"), "2");
  // The trigger would also fire for a row written with the same value, so a counter that stays at
  // 2 shows that the repeat writes nothing.
  ASSERT_OK(bus::WorkspaceCommands(b).set_default_workspace(other));
  EXPECT_EQ(text("SELECT value FROM app_settings WHERE key = 'default.writes'"), "2");
  EXPECT_EQ(hook->calls, 0);
  EXPECT_EQ(activity_count("workspace.activate"), 0);
  EXPECT_EQ(activity_count("workspace.default.set"), 0);
}

TEST_F(WorkspaceCommandTest, LayoutUpdateStoresValidatesAndReadsBack) {
  CommandBus b = make_bus({});
  ASSERT_OK_AND_ASSIGN(auto layout, bus::WorkspaceCommands(b).workspace_layout(main_id));
  EXPECT_EQ(layout.workspace_id, main_id);
  // Read as a baseline, so that the checks below do not depend on the revision the row starts
  // with.
  const std::int64_t revision =
      scalar("SELECT revision FROM workspace_settings WHERE workspace_id = ?1", {Param(main_id)});

  layout.sidebar_collapsed = true;
  // The active tab must be one of the layout's own tabs, so an existing id is taken.
  layout.active_tab_id = layout.tabs.back().id;
  ASSERT_OK_AND_ASSIGN(auto stored, bus::WorkspaceCommands(b).workspace_layout_update(main_id, layout));
  EXPECT_TRUE(stored.sidebar_collapsed);
  EXPECT_EQ(stored.active_tab_id, layout.active_tab_id);
  EXPECT_EQ(scalar("SELECT revision FROM workspace_settings WHERE workspace_id = ?1", {Param(main_id)}), revision + 1);
  // A new settings row is 'local'; a change turns it to 'pending'.
  EXPECT_EQ(text("SELECT sync_status FROM workspace_settings WHERE workspace_id = ?1", {Param(main_id)}), "pending");
  ASSERT_OK_AND_ASSIGN(auto again, bus::WorkspaceCommands(b).workspace_layout(main_id));
  EXPECT_TRUE(again.sidebar_collapsed);

  // A layout of another workspace, an unknown active tab and a missing workspace change nothing.
  auto other = bus::WorkspaceCommands(b).workspace_layout_update("missing", layout);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), ErrorKind::NotFound);
  // Everything else in the layout was accepted before, so the unknown tab is what makes this
  // update fail.
  layout.active_tab_id = "nowhere";
  ASSERT_FALSE(bus::WorkspaceCommands(b).workspace_layout_update(main_id, layout));
  // Still one above the baseline: neither refused update wrote the row.
  EXPECT_EQ(scalar("SELECT revision FROM workspace_settings WHERE workspace_id = ?1", {Param(main_id)}), revision + 1);
}

}  // namespace
}  // namespace ostrel::bus::testing
