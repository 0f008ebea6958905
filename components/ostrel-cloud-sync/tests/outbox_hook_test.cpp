#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "ostrel/bus/command_bus.hpp"
#include "ostrel/sync/outbox_hook.hpp"
#include "store_fixture.hpp"

namespace ostrel::sync {
namespace {

class FixedClock final : public Clock {
 public:
  core::time::Instant now() const override { return kNow; }
};

class CountingIds final : public IdGenerator {
 public:
  std::string next_id() const override { return "op-" + std::to_string(++n_); }

 private:
  mutable std::atomic<int> n_{0};
};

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
    SyncDependencies deps{std::make_shared<FixedClock>(), std::make_shared<CountingIds>()};
    auto hook = make_sync_outbox_hook(deps, [this](std::string id) { dirty_.push_back(std::move(id)); });
    auto bus = bus::CommandBus::from_db_with_extensions(repo_->db(), bus::CommandBusExtensions({hook}));
    ASSERT_TRUE(bus) << bus.error().message();
    bus_.emplace(std::move(*bus));
  }

  core::Result<core::models::WorkspaceVariable> create(std::string_view workspace, std::string key, std::string value,
                                                 bool secret = false) {
    core::models::WorkspaceVariableInput input;
    input.key = std::move(key);
    input.value = std::move(value);
    input.is_secret = secret;
    return bus_->workspace_variable_create(workspace, input);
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
  ASSERT_TRUE(bus_->workspace_variable_delete("w1", variable->id));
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

}  // namespace
}  // namespace ostrel::sync
