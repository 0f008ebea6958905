#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "counting_ids.hpp"
#include "ostrel/bus/workspace_commands.hpp"
#include "ostrel/core/models/workspace.hpp"
#include "ostrel/sync/outbox_hook.hpp"
#include "store_fixture.hpp"

namespace ostrel::sync {
namespace {

// A bus whose commands run through the outbox hook. Account A is active and its switch
// is on; w1 is bound and owned by A, w2 has B's binding without an ownership row, w3 is
// not bound.
class SyncOutboxHookTest : public SyncStoreTest {
 protected:
  void SetUp() override {
    SyncStoreTest::SetUp();
    bind("A", "w1");
    bind("B", "w2", "", "", /*owned=*/false);
    exec("INSERT INTO cloud_sync_account_settings (account_id, sync_enabled, updated_at) VALUES ('A', 1, 't');"
         "INSERT INTO cloud_sync_runtime_context (singleton, active_account_id, generation, updated_at)"
         " VALUES (1, 'A', 1, 't')");
    SyncDependencies deps{std::make_shared<FixedClock>(kNow), std::make_shared<CountingIds>("op-")};
    auto hook = make_sync_outbox_hook(deps, [this](std::string id) { dirty_.push_back(std::move(id)); });
    auto bus = bus::CommandBus::from_db_with_extensions(repo_->db(), bus::CommandBusExtensions({hook}));
    ASSERT_TRUE(bus) << bus.error().message();
    bus_.emplace(std::move(*bus));
  }

  core::Result<core::models::WorkspaceVariable> create(std::string_view workspace, std::string key, std::string value,
                                                       bool secret = false) {
    const core::models::WorkspaceVariableInput input{
        .key = std::move(key), .value = std::move(value), .is_secret = secret};
    return bus::WorkspaceCommands(*bus_).workspace_variable_create(workspace, input);
  }

  std::string intents() {
    return cell(
        "SELECT ifnull(group_concat(entity_type || ':' || operation || ':' || operation_id || ':' ||"
        " ifnull(parent_entity_id, '-') || ':' || (deleted_at IS NOT NULL) || ':' || content_revision, ' '), '')"
        " FROM (SELECT * FROM cloud_sync_outbox ORDER BY operation_id)");
  }

  std::optional<bus::CommandBus> bus_;
  std::vector<std::string> dirty_;
};

TEST_F(SyncOutboxHookTest, LocalCommandsOfABoundWorkspaceQueueIntentsInTheirTransaction) {
  auto variable = create("w1", "host", "example.org");
  ASSERT_TRUE(variable) << variable.error().message();
  EXPECT_EQ(intents(), "workspaceVariable:upsert:op-1:w1:0:" + std::to_string(variable->revision));
  EXPECT_EQ(dirty_, std::vector<std::string>{"w1"});
  auto payload = core::json::parse(cell("SELECT canonical_payload_json FROM cloud_sync_outbox"));
  ASSERT_TRUE(payload);
  EXPECT_EQ((*payload)["key"].as_string(), "host");
  EXPECT_EQ((*payload)["value"].as_string(), "example.org");
  EXPECT_EQ(cell("SELECT created_at FROM cloud_sync_outbox"), kNowText);

  // A secret value never enters the payload.
  ASSERT_TRUE(create("w1", "token", "s3cret", /*secret=*/true));
  EXPECT_EQ(cell("SELECT instr(group_concat(canonical_payload_json), 's3cret') FROM cloud_sync_outbox"), "0");

  // The delete replaces the upsert of the same entity with its deletion time.
  ASSERT_TRUE(bus::WorkspaceCommands(*bus_).workspace_variable_delete("w1", variable->id));
  EXPECT_EQ(cell("SELECT operation || ':' || (deleted_at IS NOT NULL) || ':' || (canonical_payload_json IS NULL)"
                 " FROM cloud_sync_outbox WHERE entity_id = '" +
                 variable->id + "'"),
            "delete:1:1");

  // An unbound workspace queues nothing; a paused binding still queues but wakes nobody.
  dirty_.clear();
  ASSERT_TRUE(create("w3", "a", "b"));
  EXPECT_EQ(cell("SELECT count(*) FROM cloud_sync_outbox WHERE local_workspace_id = 'w3'"), "0");
  exec("UPDATE cloud_sync_workspace_bindings SET state = 'paused' WHERE local_workspace_id = 'w1'");
  ASSERT_TRUE(create("w1", "c", "d"));
  EXPECT_EQ(cell("SELECT count(*) FROM cloud_sync_outbox WHERE local_workspace_id = 'w1'"), "3");
  EXPECT_TRUE(dirty_.empty());
}

TEST_F(SyncOutboxHookTest, AHookFailureRollsTheCommandBack) {
  auto refused = create("w2", "host", "x");  // B's binding has no ownership row
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "cloud_sync_workspace_ownership_invariant");
  EXPECT_EQ(cell("SELECT count(*) FROM workspace_variables WHERE workspace_id = 'w2'"), "0");
  EXPECT_EQ(cell("SELECT count(*) FROM cloud_sync_outbox"), "0");
  EXPECT_TRUE(dirty_.empty());
}

TEST_F(SyncStoreTest, TaskGuardRefusesUntilTheTaskRemoteStateIsApplied) {
  bind("A", "w1");
  bind("B", "w1", "", "", /*owned=*/false);  // another account's envelopes do not count
  auto guard = make_ssh_task_execution_guard(repo_->db());
  const std::string remote =
      "INSERT INTO cloud_sync_remote_entity (account_id, cloud_workspace_id, entity_type, entity_id,"
      " parent_entity_id, server_version, payload_schema_version, operation, canonical_payload_json, deleted_at,"
      " compatibility_state, created_at, updated_at) VALUES ";
  auto envelope = [&](std::string account, std::string type, std::string id, std::string parent,
                      std::string compatibility) {
    return remote + "('" + account + "', 'cloud-w1-" + account + "', '" + type + "', '" + id + "', '" + parent +
           "', 3, 1, 'upsert', '{}', NULL, '" + compatibility + "', 't', 't');";
  };
  auto state = [](std::string type, std::string id, std::string status, int version, int reader) {
    return "INSERT INTO cloud_sync_entity_state (account_id, cloud_workspace_id, entity_type, entity_id,"
           " server_version, sync_status, applied_reader_revision, updated_at) VALUES ('A', 'cloud-w1-A', '" +
           type + "', '" + id + "', " + std::to_string(version) + ", '" + status + "', " + std::to_string(reader) +
           ", 't');";
  };
  struct Case {
    std::string name, sql;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"nothing staged", "", false},
      {"applied task", envelope("A", "sshTask", "t1", "w1", "supported") + state("sshTask", "t1", "synced", 3, 1),
       false},
      {"newer applied version",
       envelope("A", "sshTask", "t1", "w1", "supported") + state("sshTask", "t1", "synced", 4, 1), false},
      {"held back task",
       envelope("A", "sshTask", "t1", "w1", "deferred_compatibility") + state("sshTask", "t1", "synced", 3, 1), true},
      {"older applied version",
       envelope("A", "sshTask", "t1", "w1", "supported") + state("sshTask", "t1", "synced", 2, 1), true},
      {"in conflict", envelope("A", "sshTask", "t1", "w1", "supported") + state("sshTask", "t1", "conflict", 3, 1),
       true},
      {"older reader", envelope("A", "sshTask", "t1", "w1", "supported") + state("sshTask", "t1", "synced", 3, 0),
       true},
      {"no entity state", envelope("A", "sshTask", "t1", "w1", "supported"), true},
      {"unapplied step", envelope("A", "sshTaskStep", "s1", "t1", "supported"), true},
      {"step of another task", envelope("A", "sshTaskStep", "s1", "t2", "supported"), false},
      {"unknown child kind", envelope("A", "sshTaskHook", "h1", "t1", "deferred_compatibility"), true},
      {"known child kind", envelope("A", "apiFolder", "f1", "t1", "supported"), false},
      {"other account", envelope("B", "sshTask", "t1", "w1", "deferred_compatibility"), false},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM cloud_sync_remote_entity; DELETE FROM cloud_sync_entity_state;" + c.sql);
    auto verdict = guard->validate("w1", "t1");
    EXPECT_EQ(!verdict, c.refused) << c.name;
    if (!verdict) {
      EXPECT_EQ(verdict.error().code(), "SSH_TASK_INCOMPLETE_REMOTE_STATE") << c.name;
    }
  }
  exec(envelope("A", "sshTask", "t1", "w1", "deferred_compatibility"));
  EXPECT_TRUE(guard->validate("w2", "t1"));  // a workspace without an owner is never refused
}

TEST_F(SyncOutboxHookTest, TwoProgramsOnOneFileBothQueueTheirIntents) {
  // The MCP server's shape: its own pool on the same file, a hook without a wake-up.
  auto other_db = LocalDb::connect_path(dir_ / "ostrel.sqlite");
  ASSERT_TRUE(other_db);
  auto other = bus::CommandBus::from_db_with_extensions(
      *other_db, bus::CommandBusExtensions({make_sync_outbox_hook(SyncDependencies::defaults())}));
  ASSERT_TRUE(other) << other.error().message();

  EXPECT_EQ(storage::testing::failed_calls(
                2, 10,
                [&](int t, int i) {
                  const core::models::WorkspaceVariableInput input{
                      .key = "k" + std::to_string(t) + "_" + std::to_string(i), .value = "v"};
                  auto made = bus::WorkspaceCommands((t == 0 ? *bus_ : *other)).workspace_variable_create("w1", input);
                  if (!made) ADD_FAILURE() << made.error().message();
                  return made.has_value();
                }),
            0);
  EXPECT_EQ(cell("SELECT count(*) FROM cloud_sync_outbox o JOIN workspace_variables v ON v.id = o.entity_id"
                 " WHERE o.local_workspace_id = 'w1'"),
            "20");
  EXPECT_EQ(dirty_.size(), 10u);  // only the desktop's hook wakes the loop
}

// The second process of the test below: variable creates through a bus of its own, with its
// own hook. Started as a new program, not forked: a fork of this threaded process may copy a
// lock some other thread holds and wait on it for ever.
TEST(SyncOutboxHookChild, DISABLED_Writes) {
  const std::string file = storage::testing::env_or_empty("OSTREL_SYNC_CHILD_DB");
  if (file.empty()) GTEST_SKIP() << "runs only as a child process";
  auto db = LocalDb::connect_path(file);
  ASSERT_TRUE(db) << db.error().message();
  auto other = bus::CommandBus::from_db_with_extensions(
      *db, bus::CommandBusExtensions({make_sync_outbox_hook(SyncDependencies::defaults())}));
  ASSERT_TRUE(other) << other.error().message();
  for (int i = 0; i < 10; ++i) {
    const core::models::WorkspaceVariableInput input{.key = "child_" + std::to_string(i), .value = "v"};
    auto made = bus::WorkspaceCommands(*other).workspace_variable_create("w1", input);
    EXPECT_TRUE(made) << i << ": " << made.error().message();
  }
}

TEST_F(SyncOutboxHookTest, TwoProcessesWritingOneFileBothQueueTheirIntents) {
  // The desktop and the MCP server as two processes on one file, each with its own hook.
  const auto file = dir_ / "ostrel.sqlite";
  const int child = storage::testing::spawn_self("SyncOutboxHookChild.DISABLED_Writes",
                                                 {{"OSTREL_SYNC_CHILD_DB", file.string()}}, dir_ / "child.log");
  ASSERT_GT(child, 0);
  int failures = 0;
  for (int i = 0; i < 10; ++i) {
    auto made = create("w1", "parent_" + std::to_string(i), "v");
    if (!made) {
      ++failures;
      ADD_FAILURE() << made.error().message();
    }
  }
  EXPECT_EQ(storage::testing::wait_child(child), 0) << "failed writes in the second process";
  EXPECT_EQ(failures, 0);
  // Every variable of both processes has its own intent, with an operation id of its own.
  EXPECT_EQ(cell("SELECT count(DISTINCT o.operation_id) FROM cloud_sync_outbox o"
                 " JOIN workspace_variables v ON v.id = o.entity_id WHERE o.local_workspace_id = 'w1'"
                 " AND o.entity_type = 'workspaceVariable'"),
            "20");
}

}  // namespace
}  // namespace ostrel::sync
