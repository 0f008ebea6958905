// A dead intent settled with the service's state: the entity comes back as the service has
// it, goes when the service has none, and a workspace is never deleted that way. And the
// remote side stored with a conflict, read back as a change.
#include <gtest/gtest.h>

#include "ostrel/bus/api_commands.hpp"
#include "ostrel/bus/workspace_commands.hpp"
#include "ostrel/core/models/workspace.hpp"
#include "ostrel/sync/apply_dead_letter.hpp"
#include "sync_pass_fixture.hpp"

namespace ostrel::sync::testing {
namespace {

// conflict_change() takes the cursor from its second argument, 9 here, and the payload from the
// stored JSON. The test sets no operation id on the conflict, and the change comes back with an
// empty one.
TEST(ConflictChangeTest, TheStoredRemoteSideReadsBackAsAChange) {
  SyncConflict c;
  c.entity_type = "workspaceVariable";
  c.entity_id = "v1";
  c.server_version = 4;
  c.conflict_payload_schema_version = 1;
  c.conflict_remote_payload_json = R"({"key":"k"})";
  c.conflict_remote_operation = "upsert";
  auto change = conflicts::conflict_change(c, 9);
  ASSERT_TRUE(change);
  EXPECT_EQ(change->operation_id, "");
  EXPECT_EQ(change->cursor, 9);
  EXPECT_EQ(encode_wire(*change->payload), R"({"key":"k"})");
  // Each function spoils one field of a fresh copy, so a failure points at that field alone: no
  // operation, an operation in the wrong case, no schema version, JSON cut short. Each must come
  // back as InvalidData, not as a change with gaps.
  for (auto broken : std::vector<std::function<void(SyncConflict&)>>{
           [](SyncConflict& x) { x.conflict_remote_operation.reset(); },
           [](SyncConflict& x) { x.conflict_remote_operation = "Upsert"; },
           [](SyncConflict& x) { x.conflict_payload_schema_version.reset(); },
           [](SyncConflict& x) { x.conflict_remote_payload_json = "{"; }}) {
    SyncConflict b = c;
    broken(b);
    auto r = conflicts::conflict_change(b, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), SyncError::InvalidData);
  }
  // A payload version above the 1 used so far is not broken data: the answer is
  // CompatibilityWaiting, not InvalidData.
  SyncConflict later = c;
  later.conflict_payload_schema_version = 2;
  EXPECT_EQ(conflicts::ensure_conflict_is_supported(later).error(), SyncError::CompatibilityWaiting);
}

// The tests make a local change, have it refused with push_refused() and hand the returned
// operation id to use_remote().
class DeadLetterRemoteTest : public BoundDeviceTest {
 protected:
  // Pushes what is due with its only intent refused by the service for good.
  std::string push_refused() {
    // The query has no order and one value is read, so exactly one intent should be pending here;
    // earlier changes have to be synced or settled first.
    const std::string op = device_->cell("SELECT operation_id FROM cloud_sync_outbox WHERE status = 'pending'");
    server_->reject_operation(op, "invalid_sync_entity");
    auto r = push::push_one_batch(device_->pass(), device_->account(), device_->binding(ws_));
    server_->clear_faults();
    // The batch reports an error, yet the refusal is recorded too: the row stays in the outbox as
    // dead, where use_remote() can find it by its operation id.
    EXPECT_FALSE(r);
    EXPECT_EQ(device_->cell("SELECT status FROM cloud_sync_outbox WHERE operation_id = '" + op + "'"), "dead");
    return op;
  }

  SyncResult<void> use_remote(const std::string& op) {
    return dead_letter::use_remote_dead_letter(device_->pass(), device_->account(), ws_, op);
  }
};

TEST_F(DeadLetterRemoteTest, TheEntityTakesTheServicesStateOrGoesWhenTheServiceHasNone) {
  core::models::WorkspaceVariableInput in{.key = "region", .value = "eu"};
  auto variable = bus::WorkspaceCommands(device_->bus()).workspace_variable_create(ws_, in);
  ASSERT_TRUE(variable);
  // This sync gives the service the value eu at version 1, the state that settling has to bring
  // back after the refused change to us.
  ASSERT_TRUE(device_->sync(ws_));

  in.value = "us";
  ASSERT_TRUE(bus::WorkspaceCommands(device_->bus()).workspace_variable_update(ws_, variable->id, in));
  const std::string changed = push_refused();
  // A refusal of one entity is not an error of the whole binding, so the binding's last_error
  // stays null.
  EXPECT_EQ(device_->cell("SELECT last_error FROM cloud_sync_workspace_bindings"), "NULL");
  auto settled = use_remote(changed);
  ASSERT_TRUE(settled) << sync_error_code(settled.error());
  EXPECT_EQ(device_->cell("SELECT value FROM workspace_variables WHERE id = '" + variable->id + "'"), "eu");
  // Writing the service's value locally must not queue a new intent: with the dead one removed,
  // the outbox is empty.
  EXPECT_EQ(device_->cell("SELECT count(*) FROM cloud_sync_outbox"), "0");
  EXPECT_EQ(device_->cell("SELECT sync_status || ':' || server_version FROM cloud_sync_entity_state"
                          " WHERE entity_id = '" +
                          variable->id + "'"),
            "synced:1");

  // A collection the service never took goes locally, with its sync state.
  auto collection = bus::ApiCommands(device_->bus()).api_collection_create(ws_, "Fresh");
  ASSERT_TRUE(collection);
  const std::string fresh = push_refused();
  auto gone = use_remote(fresh);
  ASSERT_TRUE(gone) << sync_error_code(gone.error());
  // The delete is a soft one: the collection's row stays with deleted_at set, while its sync state
  // row is really removed.
  EXPECT_EQ(device_->cell("SELECT deleted_at IS NOT NULL FROM api_collections WHERE id = '" + collection->id + "'"),
            "1");
  EXPECT_EQ(device_->cell("SELECT count(*) FROM cloud_sync_entity_state WHERE entity_id = '" + collection->id + "'"),
            "0");
  EXPECT_EQ(device_->cell("SELECT count(*) FROM cloud_sync_outbox"), "0");
  // Settling removed the outbox row, so a second call with the same operation id has nothing to
  // work on.
  EXPECT_EQ(use_remote(fresh).error(), SyncError::NotFound);

  // A workspace the service lacks is never deleted that way; nothing changes.
  ASSERT_TRUE(bus::WorkspaceCommands(device_->bus()).rename_workspace(ws_, "Renamed"));
  const std::string renamed = push_refused();
  auto refused = use_remote(renamed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SyncError::SafeReplaceUnavailable);
  EXPECT_EQ(device_->cell("SELECT status FROM cloud_sync_outbox WHERE operation_id = '" + renamed + "'"), "dead");
  EXPECT_EQ(device_->cell("SELECT deleted_at IS NULL FROM workspaces WHERE id = '" + ws_ + "'"), "1");
}

TEST_F(DeadLetterRemoteTest, AFolderWithLiveContentIsKeptWhenTheServiceLacksIt) {
  auto collection = bus::ApiCommands(device_->bus()).api_collection_create(ws_, "Tree");
  ASSERT_TRUE(collection);
  // Syncing the collection first leaves the folder as the one pending intent for push_refused().
  ASSERT_TRUE(device_->sync(ws_));
  auto folder = bus::ApiCommands(device_->bus()).api_collection_folder_create(ws_, collection->id, std::nullopt, "Top");
  ASSERT_TRUE(folder);
  const std::string top = push_refused();
  // The dead folder holds back what is below it; a live folder below it blocks the delete.
  device_->exec("INSERT INTO api_collection_folders (id, workspace_id, collection_id, parent_folder_id, name,"
                " sort_order, created_at, updated_at) VALUES ('inner', '" +
                ws_ + "', '" + collection->id + "', '" + folder->id + "', 'Inner', 0, 't', 't')");
  // The refused attempt keeps the dead intent, so the same operation id can be used again once the
  // inner folder is soft-deleted and no longer counts as live content.
  EXPECT_EQ(use_remote(top).error(), SyncError::SafeReplaceUnavailable);
  device_->exec("UPDATE api_collection_folders SET deleted_at = 't' WHERE id = 'inner'");
  auto settled = use_remote(top);
  ASSERT_TRUE(settled) << sync_error_code(settled.error());
  EXPECT_EQ(device_->cell("SELECT deleted_at IS NOT NULL FROM api_collection_folders WHERE id = '" + folder->id + "'"),
            "1");
}

}  // namespace
}  // namespace ostrel::sync::testing
