// The store operations of sync runs: lease recovery, the orphan pass (with the service's
// private bus, which queues nothing itself), the retry schedule and the deactivation.
#include <gtest/gtest.h>

#include <thread>

#include "ostrel/bus/api_commands.hpp"
#include "ostrel/core/models/api.hpp"
#include "service_fixture.hpp"

namespace ostrel::sync {
namespace {

// Adds leased work to the service fixture and reads rows back as slash-separated text, so one
// comparison covers status, lease, times and error together.
class RuntimeStoreTest : public SyncServiceTest {
 protected:
  // Writes an intent and its attempt as a matching pair: same operation id, owner and expiry, both
  // in flight. The cloud id is built from workspace and account, so w1 and acc-a give
  // cloud-w1-acc-a, which must agree with the binding.
  void leased(std::string_view w, std::string_view id, std::string_view expires, std::string_view account = "acc-a") {
    const std::string cloud = "cloud-" + std::string(w) + "-" + std::string(account);
    exec("INSERT INTO cloud_sync_outbox (account_id, local_workspace_id, cloud_workspace_id, entity_type, entity_id,"
         " operation_id, operation, canonical_payload_json, content_revision, status, attempt_count, lease_owner,"
         " lease_started_at, lease_expires_at, created_at, updated_at) VALUES ('" +
         std::string(account) + "', '" + std::string(w) + "', '" + cloud + "', 'workspaceVariable', '" +
         std::string(id) + "', 'op-" + std::string(id) + "', 'upsert', '{}', 1, 'in_flight', 2, 'old-owner', 't', '" +
         std::string(expires) + "', 't', 't')");
    exec("INSERT INTO cloud_sync_attempts (account_id, cloud_workspace_id, operation_id, entity_type, entity_id,"
         " base_version, status, lease_owner, started_at, lease_expires_at) VALUES ('" +
         std::string(account) + "', '" + cloud + "', 'op-" + std::string(id) + "', 'workspaceVariable', '" +
         std::string(id) + "', 0, 'in_flight', 'old-owner', 't', '" + std::string(expires) + "')");
  }
  // Shows status, lease owner, next attempt, last error and attempt count, with a dash for NULL.
  // It filters by entity id alone, so a test needs ids that differ across workspaces and accounts.
  std::string intent_of(std::string_view id) {
    return cell("SELECT status || '/' || COALESCE(lease_owner, '-') || '/' || COALESCE(next_attempt_at, '-') || '/'"
                " || COALESCE(last_error, '-') || '/' || attempt_count FROM cloud_sync_outbox WHERE entity_id = '" +
                std::string(id) + "'");
  }
  std::string attempt_of(std::string_view id) {
    return cell("SELECT status || '/' || COALESCE(lease_owner, '-') || '/' || COALESCE(lease_expires_at, '-') || '/'"
                " || COALESCE(error_code, '-') FROM cloud_sync_attempts WHERE entity_id = '" +
                std::string(id) + "'");
  }
};

TEST_F(RuntimeStoreTest, ExpiredLeasesOfEveryWorkspaceOfTheAccountAreGivenBack) {
  bind_ready("w1");
  bind_ready("w2");
  bind("acc-b", "w3");
  // One second past the current time, the nearest lease that must survive. The one that ends
  // exactly now counts as expired.
  const std::string later = core::time::format_rfc3339_utc(core::time::Instant{kNow.seconds + 1, 0});
  leased("w1", "expired", kNowText);
  leased("w1", "running", later);
  leased("w2", "other-workspace", "2020-01-01T00:00:00+00:00");
  leased("w3", "other-account", "2020-01-01T00:00:00+00:00", "acc-b");
  ASSERT_TRUE(repo_->recover_expired_leases("acc-a", kNow));
  // A recovered intent can be sent again at once, because its next attempt is now. Its lease is
  // cleared and the attempt count stays at 2.
  const std::string back = "pending/-/" + std::string(kNowText) + "/lease_expired/2";
  EXPECT_EQ(intent_of("expired"), back);
  // The attempt becomes uncertain while the intent becomes pending, since a lapsed lease doesn't
  // tell whether the send went through.
  EXPECT_EQ(attempt_of("expired"), "uncertain/-/-/lease_expired");
  EXPECT_EQ(intent_of("other-workspace"), back);
  // A lease still running keeps its owner in both tables. The other account's lease ran out long
  // ago and is still left alone, as recovery works for one account.
  EXPECT_EQ(intent_of("running"), "in_flight/old-owner/-/-/2");
  EXPECT_EQ(attempt_of("running"), "in_flight/old-owner/" + later + "/-");
  EXPECT_EQ(intent_of("other-account"), "in_flight/old-owner/-/-/2");
}

TEST_F(RuntimeStoreTest, ThePrivateBusQueuesNothingAndTheOrphanPassQueuesWhatTheStoreDoesNotKnow) {
  bind_ready("w1");
  // Two callers at once get one bus.
  std::optional<SyncResult<bus::CommandBus>> a, b;
  // Each thread writes its own optional, and both are joined before the values are read, so the
  // test itself has no data race. Equal pool addresses then show that one bus was built.
  std::thread first([&] { a.emplace(service().core()); });
  std::thread second([&] { b.emplace(service().core()); });
  first.join();
  second.join();
  ASSERT_TRUE(*a && *b);
  EXPECT_EQ(&(**a).pool(), &(**b).pool()) << "the same bus";
  auto collection = bus::ApiCommands((**a)).api_collection_create("w1", "Orders");
  ASSERT_TRUE(collection) << collection.error().message();
  // The collection exists locally but has no intent. The row found after the pass must therefore
  // come from the pass and not from the create command.
  EXPECT_EQ(cell("SELECT COUNT(*) FROM cloud_sync_outbox"), "0");

  // One entity the store already knows and one with a dead intent. Were either queued again, the
  // joined string below would hold more than the single collection.
  known("w1", "workspaceVariable", "v-known");
  intent("w1", "v-dead", "dead");
  auto binding = repo_->binding("acc-a", "w1");
  ASSERT_TRUE(binding && *binding);
  auto reconciled = repo_->reconcile_missing_local_sync_state(service().adapters(), *ids_, *clock_, **binding);
  ASSERT_TRUE(reconciled) << sync_error_code(reconciled.error());
  // Reads as type, status, base version, payload schema version, payload present, and equal
  // creation and update times. Base version 0 fits an entity that has no server version yet.
  EXPECT_EQ(cell("SELECT group_concat(entity_type || ':' || status || ':' || base_version || ':' ||"
                 " payload_schema_version || ':' || (canonical_payload_json IS NOT NULL) || ':' ||"
                 " (created_at = updated_at), ',') FROM cloud_sync_outbox WHERE status <> 'dead'"),
            "apiCollection:pending:0:1:1:1");
  EXPECT_EQ(cell("SELECT entity_id FROM cloud_sync_outbox WHERE entity_type = 'apiCollection'"), collection->id);

  // A binding that moved on: AccountChanged, and nothing of the pass is stored.
  exec("DELETE FROM cloud_sync_outbox WHERE entity_type = 'apiCollection'");
  // The binding held in memory keeps its older generation and no longer matches the row.
  exec("UPDATE cloud_sync_workspace_bindings SET generation = 5 WHERE local_workspace_id = 'w1'");
  auto moved = repo_->reconcile_missing_local_sync_state(service().adapters(), *ids_, *clock_, **binding);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), SyncError::AccountChanged);
  EXPECT_EQ(cell("SELECT COUNT(*) FROM cloud_sync_outbox WHERE entity_type = 'apiCollection'"), "0");
}

TEST_F(RuntimeStoreTest, TheEarliestRetryOfTheActiveAccountAndItsDeferral) {
  bind_ready("w1");
  bind_ready("w2");
  bind_ready("w3", "paused");
  ASSERT_TRUE(service().account());
  // The earliest retry that may run is c at 07:00. Both d and e have times years earlier, but d
  // sits in a paused binding and e is dead, so neither is picked.
  intent("w1", "a", "pending", "'2027-01-15T08:05:00+00:00'");
  intent("w2", "b", "uncertain", "'2027-01-15T08:01:00+00:00'");
  intent("w2", "c", "pending", "'2027-01-15T07:00:00+00:00'");
  intent("w3", "d", "pending", "'2020-01-01T00:00:00+00:00'");  // paused: not scheduled
  intent("w1", "e", "dead", "'2020-01-01T00:00:00+00:00'");
  auto retry = repo_->next_scheduled_retry();
  ASSERT_TRUE(retry && *retry);
  EXPECT_EQ(**retry, (ScheduledRetry{"acc-a", "w2", 7, "2027-01-15T07:00:00+00:00"}));

  // Moves forward just what is due: c goes from 07:00:00 to 08:00:30, while b at 08:01:00 lies
  // ahead and keeps its time.
  ASSERT_TRUE(repo_->defer_due_retries("acc-a", "w2", kNow));
  EXPECT_EQ(cell("SELECT group_concat(entity_id || '=' || next_attempt_at, ' ') FROM cloud_sync_outbox"
                 " WHERE local_workspace_id = 'w2' ORDER BY entity_id"),
            "b=2027-01-15T08:01:00+00:00 c=2027-01-15T08:00:30+00:00");

  ASSERT_TRUE(repo_->deactivate_active_account(kNow));
  EXPECT_FALSE(*repo_->next_scheduled_retry()) << "no active account";
}

TEST_F(RuntimeStoreTest, DeactivationPausesOnlyTheActiveAccountsSyncedBindings) {
  bind_ready("w1", "active");
  bind_ready("w2", "paused");
  bind("acc-a", "w3", ", sync_enabled, state", ", 0, 'reconciling'");
  ASSERT_TRUE(service().account());
  // A pause reason left from an earlier pause. Deactivation must update this row instead of
  // failing on it or adding a second.
  exec("INSERT INTO cloud_sync_account_binding_pause_reasons (account_id, local_workspace_id, previous_state,"
       " created_at, updated_at) VALUES ('acc-a', 'w1', 'uploading', 'first', 'first')");
  // Read before the call, so the checks below compare against the starting value and don't depend
  // on how often setup raised it.
  const std::string context_generation = cell("SELECT generation FROM cloud_sync_runtime_context");
  ASSERT_TRUE(repo_->deactivate_active_account(kNow));
  // Each item is workspace, state, switch and generation. w1 is paused, switched off and raised to
  // generation 1; w2 was already paused and w3 already switched off, so both keep their values.
  EXPECT_EQ(cell("SELECT group_concat(local_workspace_id || ':' || state || ':' || sync_enabled || ':' || generation,"
                 " ' ') FROM cloud_sync_workspace_bindings ORDER BY local_workspace_id"),
            "w1:paused:0:1 w2:paused:1:0 w3:reconciling:0:0");
  // The previous state becomes active, the state just left, and replaces uploading. The creation
  // time stays first while the update time moves to now.
  EXPECT_EQ(cell("SELECT previous_state || '/' || created_at || '/' || updated_at FROM"
                 " cloud_sync_account_binding_pause_reasons WHERE local_workspace_id = 'w1'"),
            "active/first/" + std::string(kNowText));
  // Neither w2 nor w3 gets a reason, since this call didn't pause them.
  EXPECT_EQ(cell("SELECT COUNT(*) FROM cloud_sync_account_binding_pause_reasons"), "1");
  EXPECT_EQ(cell("SELECT COALESCE(active_account_id, 'none') || '/' || generation FROM cloud_sync_runtime_context"),
            "none/" + std::to_string(std::stoi(context_generation) + 1));
  // With no active account left the call still succeeds and raises the context generation again,
  // so the count ends two above the start.
  ASSERT_TRUE(repo_->deactivate_active_account(kNow));
  EXPECT_EQ(cell("SELECT generation FROM cloud_sync_runtime_context"),
            std::to_string(std::stoi(context_generation) + 2));
}

}  // namespace
}  // namespace ostrel::sync
