// Workspace delete: the whole cascade in one transaction, the mutation order, tombstone
// keys, the active workspace, and the post-commit release of connections and secrets.
#include "workspace_delete.hpp"

#include <functional>
#include <vector>

#include "ostrel/bus/workspace_commands.hpp"
#include "ostrel/core/time.hpp"
#include "support.hpp"

namespace ostrel::bus::testing {
namespace {

// Fills workspaces with live and already deleted records, runs the workspace delete commands on
// them, and checks the rows, the announced mutations, the keychain and the secret journal. One
// helper builds a full workspace for the cascade tests, and a list of small fillers, one per kind
// of record, drives the two tests about empty workspaces. Most records go in by plain SQL, so that
// their ids, order and deletion state are known. They share this one past time, which tells a row
// deleted earlier from one that the command under test deletes.
constexpr const char* kOld = "2024-01-01T00:00:00+00:00";

// Holds the ids and references that are generated while filling; records with fixed ids, such as
// "c1" or "ssh-b", are named directly in the tests.
struct Populated {
  std::string workspace;
  std::string variable;
  std::string environment;
  std::string environment_variable;
  std::string journaled_ref;  // attached in the journal, held by ssh-b
  std::string database_ref;  // not journaled, held by db-1
  std::string staged_ref;  // staged in the journal, held by ssh-d
};

class WorkspaceDeleteTest : public BusTest {
 protected:
  // The id doubles as the name. A null deleted_at is bound as SQL NULL, which makes the row live.
  void add_collection(const std::string& ws, const std::string& id, const char* deleted_at = nullptr) {
    exec("INSERT INTO api_collections (id, workspace_id, name, created_at, updated_at, deleted_at) VALUES "
         "(?1, ?2, ?1, ?3, ?3, ?4)",
         {Param(id), Param(ws), Param(kOld), Param(deleted_at ? Param(deleted_at) : Param())});
  }
  // Without a parent the folder sits at the top of its collection. A parent has to be passed by
  // the id of a folder added before.
  void add_folder(const std::string& ws, const std::string& collection, const std::string& id,
                  std::optional<std::string> parent) {
    exec("INSERT INTO api_collection_folders (id, workspace_id, collection_id, parent_folder_id, name, created_at, "
         "updated_at) VALUES (?1, ?2, ?3, ?4, ?1, ?5, ?5)",
         {Param(id), Param(ws), Param(collection), Param(parent), Param(kOld)});
  }
  // A request inserted as deleted gets revision 3 and a live one revision 1, so a cascade that
  // touched the deleted row would show in its revision as well as its time.
  void add_request(const std::string& ws, const std::string& collection, const std::string& id,
                   std::optional<std::string> folder, const char* deleted_at = nullptr) {
    exec("INSERT INTO api_requests (id, workspace_id, name, collection_id, parent_folder_id, method, url, created_at, "
         "updated_at, deleted_at, revision) VALUES (?1, ?2, ?1, ?3, ?4, 'GET', 'https://example.test', ?5, ?5, ?6, ?7)",
         {Param(id), Param(ws), Param(collection), Param(folder), Param(kOld), deleted_at ? Param(deleted_at) : Param(),
          Param(deleted_at ? 3 : 1)});
  }
  // The sort order is given apart from the insertion order, so that a test can tell which of the
  // two the cascade follows.
  void add_task(const std::string& ws, const std::string& id, int sort_order) {
    exec("INSERT INTO ssh_task (id, workspace_id, name, created_at, updated_at, sort_order) VALUES "
         "(?1, ?2, ?1, ?3, ?3, ?4)",
         {Param(id), Param(ws), Param(kOld), Param(sort_order)});
  }
  // As with tasks, the position is free of the insertion order. The task has to exist already.
  void add_step(const std::string& ws, const std::string& task, const std::string& id, int position) {
    exec("INSERT INTO ssh_task_step (id, workspace_id, task_id, name, step_type, position, created_at, updated_at) "
         "VALUES (?1, ?2, ?3, ?1, 'command', ?4, ?5, ?5)",
         {Param(id), Param(ws), Param(task), Param(position), Param(kOld)});
  }

  // One record of each kind a workspace can hold, or a rename; whether the workspace still
  // holds nothing after it (a deleted record does not count).
  struct Held {
    const char* what;
    // Receives the id of the workspace to fill.
    std::function<void(const std::string&)> fill;
    bool holds_nothing;
  };
  // Ids are built from the workspace id, as in "c-" + ws, so the fillers can all run in one
  // database without clashes. They capture the fixture, so the list must not outlive it.
  std::vector<Held> held_kinds() {
    return {
        {"nothing", [](const std::string&) {}, true},
        {"a deleted collection", [this](const std::string& ws) { add_collection(ws, "c-" + ws, kOld); }, true},
        {"a collection made, then deleted",
         [this](const std::string& ws) {
           add_collection(ws, "c-" + ws);
           exec("UPDATE api_collections SET deleted_at = ?1 WHERE id = ?2", {Param(kOld), Param("c-" + ws)});
         },
         true},
        {"a new name",
         [this](const std::string& ws) {
           // In the conditional delete test this is the second rename, which moves the revision
           // past the one the caller holds. A failed ASSERT leaves just this lambda and not the
           // test, and needs it to return void.
           ASSERT_TRUE(bus::WorkspaceCommands(*bus).rename_workspace(ws, ws + " renamed"));
         },
         false},
        {"a collection", [this](const std::string& ws) { add_collection(ws, "c-" + ws); }, false},
        {"an SSH task with a step",
         [this](const std::string& ws) {
           // The step refers to its task, so the task goes in first.
           add_task(ws, "t-" + ws, 0);
           add_step(ws, "t-" + ws, "s-" + ws, 0);
         },
         false},
        {"a variable",
         [this](const std::string& ws) {
           ASSERT_TRUE(bus::WorkspaceCommands(*bus).workspace_variable_create(ws, input("HOST", "example.test")));
         },
         false},
        {"an environment",
         [this](const std::string& ws) {
           ASSERT_TRUE(bus::WorkspaceCommands(*bus).workspace_environment_create(ws, "Staging"));
         },
         false},
        {"a connection", [this](const std::string& ws) { add_connection(ws, {.type = "database"}); }, false},
        {"saved SQL",
         [this](const std::string& ws) {
           // The workspace id also serves as the row's id, which is unique here because each
           // filler gets a workspace of its own.
           exec("INSERT INTO saved_sql (id, workspace_id, name, sql, created_at, updated_at) VALUES "
                "(?1, ?1, 'q', 'select 1', ?2, ?2)",
                {Param(ws), Param(kOld)});
         },
         false},
        {"a flow",
         [this](const std::string& ws) {
           exec("INSERT INTO flow_definitions (id, workspace_id, revision, definition_json, updated_at) VALUES "
                "(?1, ?1, 1, '{}', ?2)",
                {Param(ws), Param(kOld)});
         },
         false},
        {"a sent request in the history",
         [this](const std::string& ws) {
           // History counts as content, even with no collection or saved request beside it.
           exec("INSERT INTO api_history (id, workspace_id, method, url, created_at, updated_at) VALUES "
                "(?1, ?1, 'GET', 'https://example.test', ?2, ?2)",
                {Param(ws), Param(kOld)});
         },
         false},
        {"a statement in the history",
         [this](const std::string& ws) {
           exec("INSERT INTO db_query_history (id, workspace_id, connection_name, sql, status, created_at) VALUES "
                "(?1, ?1, 'db', 'select 1', 'ok', ?2)",
                {Param(ws), Param(kOld)});
         },
         false},
        {"a trusted host key",
         [this](const std::string& ws) {
           // A trusted key has no id of its own; the workspace, host and port tell it apart.
           exec("INSERT INTO ssh_host_keys (workspace_id, host, port, fingerprint, created_at) VALUES "
                "(?1, 'h', 22, 'SHA256:x', ?2)",
                {Param(ws), Param(kOld)});
         },
         false},
    };
  }

  // Builds one workspace with a branch of nearly every kind. Several ids are fixed, so call it
  // once per database. It works through the fixture's bus, so a hook on a test's own bus sees none
  // of the set-up.
  Populated populate(const std::string& name) {
    Populated p;
    p.workspace = add_workspace(name);
    const std::string& ws = p.workspace;
    p.variable = bus::WorkspaceCommands(*bus).workspace_variable_create(ws, input("HOST", "example.test")).value().id;
    auto env = bus::WorkspaceCommands(*bus).workspace_environment_create(ws, "Staging").value();
    p.environment = env.id;
    p.environment_variable = bus::WorkspaceCommands(*bus)
                                 .workspace_environment_variable_create(ws, env.id, input("TOKEN", "abc"))
                                 .value()
                                 .id;

    // The tree is c1 > f1 > f2 > r1, with r2 directly in c1. r0 was deleted earlier and must be
    // left as it is.
    add_collection(ws, "c1");
    add_folder(ws, "c1", "f1", std::nullopt);
    add_folder(ws, "c1", "f2", "f1");
    // r2 goes in before r1, yet the cascade is expected to report r1 first, so insertion order
    // cannot pass by chance.
    add_request(ws, "c1", "r2", std::nullopt);
    add_request(ws, "c1", "r1", "f2");
    add_request(ws, "c1", "r0", std::nullopt, kOld);

    // Inserted in reverse: sort order puts t1 before t2, and position puts s1 before s2.
    add_task(ws, "t2", 1);
    add_task(ws, "t1", 0);
    add_step(ws, "t1", "s2", 1);
    add_step(ws, "t1", "s1", 0);

    // The three references cover three paths at delete: one with an attached journal entry, one
    // with no entry at all, and one still staged.
    p.journaled_ref = add_secret(ws, "ssh-password");
    p.database_ref = add_secret(ws, "database-password");
    p.staged_ref = add_secret(ws, "ssh-key-passphrase");
    // ssh-b is inserted before ssh-a for the same reason as the requests. ssh-a holds no
    // credential, so its clean-up must cope with having none.
    add_connection(ws, {.type = "ssh", .credential_ref = p.journaled_ref, .id = "ssh-b"});
    add_connection(ws, {.type = "ssh", .id = "ssh-a"});
    add_connection(ws, {.type = "ssh", .credential_ref = p.staged_ref, .id = "ssh-d"});
    add_connection(ws, {.type = "ssh", .id = "ssh-c"});
    // Deleted by hand and not by command, so its revision stays 1 and can be checked after the
    // cascade.
    exec("UPDATE connections SET deleted_at = ?1, sync_status = 'deleted' WHERE id = 'ssh-c'", {Param(kOld)});
    add_connection(ws, {.type = "database", .credential_ref = p.database_ref, .id = "db-1"});
    // The database reference gets no entry, so that releasing a secret the journal does not know
    // is covered too.
    add_journal(ws, p.journaled_ref, "attached");
    add_journal(ws, p.staged_ref, "staged");

    exec("INSERT INTO ssh_task_local_binding (task_id, workspace_id, default_connection_id, created_at, updated_at) "
         "VALUES ('t1', ?1, 'ssh-b', ?2, ?2)",
         {Param(ws), Param(kOld)});
    // The run still counts as running, and the delete is expected to remove it all the same.
    exec("INSERT INTO ssh_task_run (id, workspace_id, task_id, connection_id, status, started_at, log_path) VALUES "
         "('run-1', ?1, 't1', 'ssh-b', 'running', ?2, '/tmp/none.log')",
         {Param(ws), Param(kOld)});
    exec("INSERT INTO ssh_terminal_history (workspace_id, session_id, connection_id, status, auth_kind, host, "
         "username, cols, rows, created_at, updated_at) VALUES (?1, 'sess-1', 'ssh-b', 'connected', 'password', "
         "'h', 'u', 80, 24, ?2, ?2)",
         {Param(ws), Param(kOld)});
    // These two differ in deleted_at alone: the cascade must unlink the live one from db-1 and
    // leave the deleted one linked.
    exec("INSERT INTO saved_sql (id, workspace_id, connection_id, name, sql, created_at, updated_at) VALUES "
         "('sql-live', ?1, 'db-1', 'q', 'select 1', ?2, ?2)",
         {Param(ws), Param(kOld)});
    exec("INSERT INTO saved_sql (id, workspace_id, connection_id, name, sql, created_at, updated_at, deleted_at) "
         "VALUES ('sql-gone', ?1, 'db-1', 'q', 'select 1', ?2, ?2, ?2)",
         {Param(ws), Param(kOld)});
    return p;
  }
};

// The part of a mutation that differs from entry to entry; workspace, operation and origin are the
// same for all and are checked in the loop.
struct Expected {
  DomainEntityType type;
  std::string id;
  std::optional<std::string> parent;
};

// Runs one delete on a full workspace and follows it from the returned state through the mutations
// and rows to the secrets. The hook sits on a bus of the test's own, so its single call is the
// delete.
TEST_F(WorkspaceDeleteTest, CascadesEverythingInOneCommand) {
  auto hook = std::make_shared<RecordingHook>();
  CommandBus b = make_bus({hook});
  // A record in the other workspace, to show at the end that the cascade stays within the one it
  // was given.
  const std::string keep_variable =
      bus::WorkspaceCommands(*bus).workspace_variable_create(main_id, input("KEEP", "1")).value().id;
  const Populated p = populate("Doomed");
  // The new workspace has to be the active one here, or the move to main_id below would prove
  // nothing.
  EXPECT_EQ(text("SELECT value FROM app_settings WHERE key = 'active_workspace_id'"), p.workspace);

  ASSERT_OK_AND_ASSIGN(auto state, bus::WorkspaceCommands(b).delete_workspace(p.workspace));
  EXPECT_EQ(state.active_workspace_id, main_id);
  ASSERT_EQ(state.workspaces.size(), 1u);
  EXPECT_EQ(text("SELECT value FROM app_settings WHERE key = 'active_workspace_id'"), main_id);

  // One command: one hook call with every mutation, in cascade order, the workspace last.
  EXPECT_EQ(hook->calls, 1);
  // Children come before what holds them, so a receiver never sees a parent go first. The parent
  // is the nearest holder: f2 for r1, but c1 for r2, which lies in no folder. r0 and ssh-c were
  // already deleted and are not announced again.
  const std::vector<Expected> expected = {
      {DomainEntityType::ApiRequest, "r1", "f2"},
      {DomainEntityType::ApiRequest, "r2", "c1"},
      {DomainEntityType::ApiFolder, "f2", "f1"},
      {DomainEntityType::ApiFolder, "f1", "c1"},
      {DomainEntityType::ApiCollection, "c1", std::nullopt},
      {DomainEntityType::SshTaskStep, "s1", "t1"},
      {DomainEntityType::SshTaskStep, "s2", "t1"},
      {DomainEntityType::SshTask, "t1", std::nullopt},
      {DomainEntityType::SshTask, "t2", std::nullopt},
      {DomainEntityType::Connection, "ssh-a", std::nullopt},
      {DomainEntityType::Connection, "ssh-b", std::nullopt},
      {DomainEntityType::Connection, "ssh-d", std::nullopt},
      {DomainEntityType::Connection, "db-1", std::nullopt},
      {DomainEntityType::WorkspaceEnvironmentVariable, p.environment_variable, p.environment},
      {DomainEntityType::WorkspaceEnvironment, p.environment, std::nullopt},
      {DomainEntityType::WorkspaceVariable, p.variable, std::nullopt},
      {DomainEntityType::Workspace, p.workspace, std::nullopt},
  };
  const auto mutations = hook->last_mutations();
  // A fatal check, because the loop indexes both lists up to the expected size.
  ASSERT_EQ(mutations.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const DomainMutation& m = mutations[i];
    EXPECT_EQ(m.key.entity_type, expected[i].type) << i;
    EXPECT_EQ(m.key.entity_id, expected[i].id) << i;
    EXPECT_EQ(m.key.parent_entity_id, expected[i].parent) << i;
    EXPECT_EQ(m.key.workspace_id, p.workspace) << i;
    EXPECT_EQ(m.operation, DomainOperation::Delete) << i;
    EXPECT_EQ(m.origin, CommandOrigin::Local) << i;
  }
  // Created at revision 1; the delete itself raises it to 2.
  EXPECT_EQ(mutations.back().revision, 2);

  // Every row of the workspace is soft-deleted with the one time of the command.
  const std::string deleted_at = *text("SELECT deleted_at FROM workspaces WHERE id = ?1", {Param(p.workspace)});
  // Table names cannot be bound, so they come from this fixed list and are pasted into the
  // statements.
  for (const char* table :
       {"api_collections", "api_collection_folders", "api_requests", "ssh_task", "ssh_task_step", "connections",
        "workspace_variables", "workspace_environments", "workspace_environment_variables"}) {
    const std::string t = table;
    EXPECT_EQ(
        scalar("SELECT COUNT(*) FROM " + t + " WHERE workspace_id = ?1 AND deleted_at IS NULL", {Param(p.workspace)}),
        0)
        << t;
    // NOT IN gives NULL for a NULL deleted_at, so a live row would slip through this count; the
    // check above it catches those. Left over are rows with a time that is neither the command's
    // nor the old one.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM " + t + " WHERE workspace_id = ?1 AND deleted_at NOT IN (?2, ?3)",
                     {Param(p.workspace), Param(deleted_at), Param(kOld)}),
              0)
        << t;
  }
  // Rows deleted earlier keep their time and revision.
  EXPECT_EQ(text("SELECT deleted_at || '|' || revision FROM api_requests WHERE id = 'r0'"), std::string(kOld) + "|3");
  EXPECT_EQ(text("SELECT deleted_at || '|' || revision FROM connections WHERE id = 'ssh-c'"), std::string(kOld) + "|1");
  // These are r1 and r2. r0 has a deletion time but was inserted without that status, and the
  // cascade does not add it.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM api_requests WHERE workspace_id = ?1 AND sync_status = 'deleted'",
                   {Param(p.workspace)}),
            2);
  // Bindings and runs are removed outright and not soft-deleted, so the tables must be empty.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ssh_task_local_binding"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ssh_task_run"), 0);
  // Saved SQL outlives its connection: the link is cleared, the revision goes from 1 to 2 and the
  // row waits for sync. COALESCE is needed because a NULL link would turn the whole string NULL.
  EXPECT_EQ(text("SELECT COALESCE(connection_id, 'null') || '|' || revision || '|' || sync_status || '|' || "
                 "updated_at FROM saved_sql WHERE id = 'sql-live'"),
            "null|2|pending|" + deleted_at);
  // The deleted statement still names db-1, so unlinking is limited to live rows.
  EXPECT_EQ(text("SELECT connection_id || '|' || revision FROM saved_sql WHERE id = 'sql-gone'"), "db-1|1");
  EXPECT_EQ(
      text("SELECT active_environment_id FROM workspace_local_state WHERE workspace_id = ?1", {Param(p.workspace)}),
      std::nullopt);
  EXPECT_EQ(text("SELECT target || '|' || workspace_id || '|' || details_json FROM activity_events WHERE action = "
                 "'workspace.delete'"),
            p.workspace + "|" + p.workspace + "|{\"softDelete\":true}");

  // After the commit: terminal history and unowned secrets are gone; a staged reference
  // stays until start-up recovery.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ssh_terminal_history"), 0);
  // The entry goes together with the secret; one left behind would point at a secret that no
  // longer exists.
  EXPECT_FALSE(keychain->has(p.journaled_ref));
  EXPECT_EQ(journal_state(p.journaled_ref), std::nullopt);
  EXPECT_FALSE(keychain->has(p.database_ref));
  EXPECT_TRUE(keychain->has(p.staged_ref));
  EXPECT_EQ(journal_state(p.staged_ref), "staged");
  // Building another bus on the same database and secret store plays the part of a restart, and
  // that is when the staged secret and its entry are cleared.
  ASSERT_OK(CommandBus::from_db_with_secret_store_and_extensions(*db, *store, CommandBusExtensions()));
  EXPECT_FALSE(keychain->has(p.staged_ref));
  EXPECT_EQ(journal_state(p.staged_ref), std::nullopt);

  // The other workspace is untouched.
  EXPECT_EQ(
      scalar("SELECT COUNT(*) FROM workspace_variables WHERE id = ?1 AND deleted_at IS NULL", {Param(keep_variable)}),
      1);
  // The name is free again.
  ASSERT_OK(bus::WorkspaceCommands(b).create_workspace_with_options("Doomed", std::nullopt, std::nullopt));
}

// Covers a keychain that fails after the delete is committed: the command still succeeds, and the
// journal keeps what is needed to remove the secrets later.
TEST_F(WorkspaceDeleteTest, SecretsTheKeychainKeepsStayJournaledForTheNextCollection) {
  const Populated p = populate("Refusing");
  // A second SSH secret, this time without a journal entry, beside the attached one that is filled
  // in above.
  const std::string ssh_ref = add_secret(p.workspace, "ssh-password");
  add_connection(p.workspace, {.type = "ssh", .credential_ref = ssh_ref, .id = "ssh-e"});

  // The keychain refuses every removal: the workspace is deleted and each secret its
  // connections held waits in the journal; a staged one keeps its state.
  keychain->fail_removals = true;
  ASSERT_OK(bus::WorkspaceCommands(*bus).delete_workspace(p.workspace));
  // Two of these had no journal entry and one was attached; a refused removal has to leave all
  // three as "garbage", so entries are created where none existed.
  const std::vector<std::string> refs = {p.database_ref, ssh_ref, p.journaled_ref};
  for (const std::string& ref : refs) {
    EXPECT_TRUE(keychain->has(ref)) << ref;
    EXPECT_EQ(journal_state(ref), "garbage") << ref;
  }
  EXPECT_EQ(journal_state(p.staged_ref), "staged");

  // Removals must work again before the collection runs, or it would be refused in the same way.
  keychain->fail_removals = false;
  ASSERT_OK(bus->cleanup_bundle_garbage());
  for (const std::string& ref : refs) {
    EXPECT_FALSE(keychain->has(ref)) << ref;
    EXPECT_EQ(journal_state(ref), std::nullopt) << ref;
  }
}

// Calls the cascade on its own, without the command around it, to see the keys and clean-ups it
// hands back.
TEST_F(WorkspaceDeleteTest, FeatureCascadeReportsTombstoneKeys) {
  const Populated p = populate("Keys");
  // The cascade writes on the connection it is given and leaves the commit to the caller, so the
  // test can roll everything back.
  ASSERT_OK_AND_ASSIGN(auto tx, db->begin());
  const auto context = CommandContext::local("test");
  ASSERT_OK_AND_ASSIGN(auto cascade, domain_commands::cascade_workspace_feature_entities_on(
                                         tx.connection(), bus->api_client(), bus->ssh(), bus->database(), p.workspace,
                                         std::string_view("2030-01-01T00:00:00+00:00"), context));
  std::vector<std::string> keys;
  // Writes a key as "r1<f2", id before parent, or as the bare id when there is no parent.
  for (const DomainEntityKey& k : cascade.keys) {
    keys.push_back(k.entity_id + (k.parent_entity_id ? "<" + *k.parent_entity_id : ""));
  }
  // Most records appear twice: once as a mutation key with its parent, and once as a tombstone key
  // without one, sorted by id. r0 and ssh-c appear in the second form alone, since they were
  // deleted before and caused no mutation.
  const std::vector<std::string> expected = {
      // API: the mutations' keys, then every deleted request, folder and collection.
      "r1<f2", "r2<c1", "f2<f1", "f1<c1", "c1", "r0", "r1", "r2", "f1", "f2", "c1",
      // SSH tasks: the mutations' keys, then every deleted step and task.
      "s1<t1", "s2<t1", "t1", "t2", "s1<t1", "s2<t1", "t1", "t2",
      // SSH connections, then database connections.
      "ssh-a", "ssh-b", "ssh-d", "ssh-a", "ssh-b", "ssh-c", "ssh-d", "db-1", "db-1"};
  EXPECT_EQ(keys, expected);
  // One for each of ssh-a, ssh-b and ssh-d, in that order; ssh-c was deleted earlier and needs no
  // clean-up.
  ASSERT_EQ(cascade.ssh_cleanups.size(), 3u);
  EXPECT_EQ(cascade.ssh_cleanups[1], (ssh::SshConnectionCleanup{p.workspace, "ssh-b", p.journaled_ref, true}));
  EXPECT_EQ(cascade.ssh_cleanups[0].credential_ref, std::nullopt);
  ASSERT_EQ(cascade.database_cleanups.size(), 1u);
  EXPECT_EQ(cascade.database_cleanups[0], (db::DatabaseConnectionCleanup{p.workspace, p.database_ref}));
  // Asked before the rollback but outside the transaction, so the new deletion time must not be
  // visible yet. Live rows have NULL there and do not count either.
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT deleted_at) FROM connections WHERE deleted_at <> ?1", {Param(kOld)}), 0);
  ASSERT_OK(tx.rollback());
}

TEST_F(WorkspaceDeleteTest, RefusalsLeaveEverythingInPlace) {
  // The last live workspace stays, also beside deleted ones.
  exec("INSERT INTO workspaces (id, name, environment_type, mcp_policy, created_at, updated_at, deleted_at) VALUES "
       "('gone', 'Gone', 'dev', 'auto', ?1, ?1, ?1)",
       {Param(kOld)});
  // Two rows exist, but one is deleted, so main_id is the last live workspace.
  auto last = bus::WorkspaceCommands(*bus).delete_workspace(main_id);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().kind(), ErrorKind::Validation);
  EXPECT_EQ(last.error().text(), "at least one workspace must remain");

  // A second live workspace lifts the rule about the last one, so the next refusal comes from the
  // unknown id.
  const Populated p = populate("Second");
  auto missing = bus::WorkspaceCommands(*bus).delete_workspace("no-such-workspace");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(missing.error().text(), "workspace");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspaces WHERE deleted_at IS NULL"), 2);
  // ssh-a, ssh-b, ssh-d and db-1; ssh-c was deleted while filling.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM connections WHERE deleted_at IS NULL"), 4);
  // r1 and r2; r0 was never live.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM api_requests WHERE deleted_at IS NULL"), 2);
  EXPECT_EQ(activity_count("workspace.delete"), 0);
  EXPECT_TRUE(keychain->has(p.journaled_ref));

  // Deleting a workspace that is not active leaves the setting; deleting the default one
  // leaves no default behind.
  ASSERT_OK(bus::WorkspaceCommands(*bus).set_active_workspace(main_id));
  ASSERT_OK(bus::WorkspaceCommands(*bus).delete_workspace(p.workspace));
  EXPECT_EQ(text("SELECT value FROM app_settings WHERE key = 'active_workspace_id'"), main_id);
  // Creating a workspace makes it active, so main_id is set active again below; otherwise the
  // delete would have no active workspace to replace.
  const std::string third = add_workspace("Third");
  ASSERT_OK(bus::WorkspaceCommands(*bus).set_active_workspace(main_id));
  // main_id is both active and default here. The third workspace is the one left alive, so it
  // becomes active.
  ASSERT_OK_AND_ASSIGN(auto state, bus::WorkspaceCommands(*bus).delete_workspace(main_id));
  EXPECT_EQ(state.active_workspace_id, third);
  // The default mark is not handed on, unlike the active setting.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspaces WHERE deleted_at IS NULL AND is_default = 1"), 0);
}

// Whether a workspace may be replaced without losing anything: one record of any kind it
// can hold (live), or a rename, makes it hold something; a deleted record does not.
TEST_F(WorkspaceDeleteTest, AWorkspaceHoldsNothingOnlyWhileNoRecordOfAnyKindLivesInIt) {
  const auto cases = held_kinds();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Names must be unique among live workspaces, and the earlier candidates stay alive, so a
    // counter is added.
    const std::string ws = add_workspace("Candidate " + std::to_string(++n));
    c.fill(ws);
    ASSERT_OK_AND_ASSIGN(bool empty, bus::WorkspaceCommands(*bus).workspace_holds_nothing(ws));
    EXPECT_EQ(empty, c.holds_nothing);
  }
  // The workspace a new file is seeded with holds nothing; a missing one is not found.
  ASSERT_OK_AND_ASSIGN(bool seeded, bus::WorkspaceCommands(*bus).workspace_holds_nothing(main_id));
  EXPECT_TRUE(seeded);
  // Tests the Result itself: the call has to fail, which is different from succeeding with the
  // value false.
  EXPECT_FALSE(bus::WorkspaceCommands(*bus).workspace_holds_nothing("missing"));
}

// Replacing an empty workspace: the caller renames it to make room, then asks for the
// delete with the revision its rename gave. Whatever was saved in it since keeps it.
TEST_F(WorkspaceDeleteTest, AWorkspaceIsDeletedIfEmptyOnlyWhileNothingWasSavedInItSince) {
  const auto cases = held_kinds();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string ws = add_workspace("Offered " + std::to_string(++n));
    // Makes sure the workspace starts out empty, so that whatever decides the outcome below comes
    // from the filler.
    ASSERT_OK_AND_ASSIGN(bool offered, bus::WorkspaceCommands(*bus).workspace_holds_nothing(ws));
    ASSERT_TRUE(offered);
    // Raises the revision from 1 to 2, and that is the value passed to the delete. The id in the
    // new name keeps it unique across the rounds.
    ASSERT_OK_AND_ASSIGN(auto renamed, bus::WorkspaceCommands(*bus).rename_workspace(ws, "Making room " + ws));
    // Stands between the rename and the delete on purpose, like a record saved while the caller
    // was still at work.
    c.fill(ws);
    // Taken anew in each round, since the deletes of earlier rounds are already in the count.
    const auto deletes = activity_count("workspace.delete");
    // A workspace that is no longer empty, or whose revision has moved on, is not an error: the
    // call succeeds with false and deletes nothing. For "a new name" the revision is 3 while 2 is
    // passed, so the workspace stays.
    ASSERT_OK_AND_ASSIGN(bool deleted, bus::WorkspaceCommands(*bus).delete_workspace_if_empty(ws, renamed.revision));
    EXPECT_EQ(deleted, c.holds_nothing);
    // The live row and the activity must agree with the returned value: both change or neither
    // does.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspaces WHERE deleted_at IS NULL AND id = '" + ws + "'"),
              c.holds_nothing ? 0 : 1);
    EXPECT_EQ(activity_count("workspace.delete"), deletes + (c.holds_nothing ? 1 : 0));
  }
  // What was saved is still there, live.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ssh_task_step WHERE deleted_at IS NULL AND id LIKE 's-%'"), 1);
  // A missing workspace is a failure, not a plain false as for one that has been filled.
  EXPECT_FALSE(bus::WorkspaceCommands(*bus).delete_workspace_if_empty("missing", 1));
}

}  // namespace
}  // namespace ostrel::bus::testing
