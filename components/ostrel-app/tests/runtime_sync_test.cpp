// The start-up's sync wiring: the bus holds exactly the runtime's outbox hook, whose
// announcements reach the background loop's receiver, and the channel closes with the bus;
// and its deletion events, for the page.
#include <gtest/gtest.h>

#include "env.hpp"
#include "ostrel/app/runtime.hpp"
#include "ostrel/bus/workspace_commands.hpp"
#include "ostrel/secrets/keychain.hpp"
#include "ostrel/storage/local_db.hpp"
#include "test_support.hpp"

namespace ostrel::app {
namespace {

// Follows one rename from the command bus through the outbox to the receiver, then destroys the
// runtime to see the channel close.
TEST(UnifiedRuntimeSync, ALocalChangeOfAnActiveBindingReachesTheBackgroundLoop) {
  testing::ScopedDataDir dir;
  auto runtime = initialize_unified_runtime(RuntimeOptions{.keychain = secrets::memory_keychain()});
  ASSERT_TRUE(runtime.has_value()) << runtime.error().message();
  // Fatal, since the next line reads the second hook. The order matters too: record_events has to
  // be the one at index 1.
  ASSERT_EQ(runtime->command_bus.extensions().hooks().size(), 2u);
  EXPECT_EQ(runtime->command_bus.extensions().hooks()[1], runtime->record_events);
  EXPECT_TRUE(runtime->account.has_value()) << "this build has an account service address";
  EXPECT_TRUE(runtime->sync_transport_configured);
  EXPECT_FALSE(runtime->sync.lease_owner().empty());

  // The first check covers the query's failure and the second an empty result, so the row can be
  // read afterwards.
  auto workspaces = runtime->command_bus.pool().query_one("SELECT id FROM workspaces WHERE deleted_at IS NULL");
  ASSERT_TRUE(workspaces && *workspaces);
  const std::string w = *(*workspaces)->text("id");
  // The rename below is expected to be announced with these rows in place: an active binding, its
  // ownership, the account's enabled sync setting and acc-a as the active account. They are
  // written directly through the pool.
  storage::testing::exec_script(
      runtime->command_bus.pool(),
      "INSERT INTO cloud_sync_workspace_bindings (account_id, local_workspace_id, cloud_workspace_id, sync_enabled,"
      " state, created_at, updated_at) VALUES ('acc-a', '" +
          w +
          "', 'c1', 1, 'active', 't', 't');"
          "INSERT INTO cloud_sync_workspace_ownership (local_workspace_id, account_id, cloud_workspace_id, created_at,"
          " updated_at) VALUES ('" +
          w +
          "', 'acc-a', 'c1', 't', 't');"
          "INSERT INTO cloud_sync_account_settings (account_id, sync_enabled, updated_at) VALUES ('acc-a', 1, 't');"
          "INSERT INTO cloud_sync_runtime_context (singleton, active_account_id, generation, updated_at)"
          " VALUES (1, 'acc-a', 1, 't');");
  ASSERT_TRUE(bus::WorkspaceCommands(runtime->command_bus).rename_workspace(w, "Renamed"));
  // try_recv is called once with no wait or retry, so the announcement has to be queued by the
  // time rename_workspace returns.
  EXPECT_EQ(runtime->sync_dirty_receiver.try_recv(), std::optional<std::string>(w));
  EXPECT_EQ(runtime->command_bus.pool()
                .query_one("SELECT COUNT(*) AS n FROM cloud_sync_outbox WHERE status = 'pending'")
                .value()
                ->i64("n")
                .value(),
            1);

  // A copy is needed because the runtime, with its own receiver, is moved into the block below and
  // destroyed there. Checking that the copy is still open first shows that the destruction is what
  // closes it.
  sync::DirtyWorkspaceReceiver receiver = runtime->sync_dirty_receiver;
  EXPECT_FALSE(receiver.closed());
  { auto gone = std::move(*runtime); }
  EXPECT_TRUE(receiver.closed()) << "the bus held the only sender";
}

}  // namespace
}  // namespace ostrel::app
