/*
 * Tests how the repository reads dead letters, revives the peers of a failed batch, recomputes a
 * binding's state and reports status. Each test writes outbox, attempt and entity-state rows
 * straight into the database, calls the repository, then compares rows read back as one string.
 * The functions ending in _on take a connection from the caller and, where they take a binding,
 * compare that snapshot with the stored row, so a test reads the binding first and changes the row
 * afterwards to provoke a refusal. The last test checks query plans instead of results.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostrel/sync/conflict_scope.hpp"
#include "store_fixture.hpp"

namespace ostrel::sync {
namespace {

// w1 bound for account A to cloud-w1-A (owned, switch on) with request rows r1..r4; w3
// bound for A to cloud-w3-A.
class SyncRecoveryTest : public SyncStoreTest {
 protected:
  // The base SetUp runs first, before the exec and bind calls add rows. The tests rely on w1
  // starting at generation 2 and cursor 10, and on the request names, which come back as entity
  // names of dead letters.
  void SetUp() override {
    SyncStoreTest::SetUp();
    exec("INSERT INTO cloud_sync_account_settings (account_id, sync_enabled, updated_at) VALUES ('A', 1, 't')");
    bind("A", "w1", ", generation, last_pulled_cursor, state", ", 2, 10, 'error'");
    bind("A", "w3");
    exec("INSERT INTO api_collections (id, workspace_id, name, created_at, updated_at) VALUES"
         " ('c1', 'w1', 'C', 't', 't');"
         "INSERT INTO api_requests (id, workspace_id, name, collection_id, method, url, created_at, updated_at)"
         " VALUES ('r1', 'w1', 'One', 'c1', 'GET', 'u', 't', 't'), ('r2', 'w1', 'Two', 'c1', 'GET', 'u', 't', 't'),"
         " ('r3', 'w1', 'Three', 'c1', 'GET', 'u', 't', 't'), ('r4', 'w1', 'Four', 'c1', 'GET', 'u', 't', 't')");
  }

  // A request intent of A in cloud workspace `cloud` with its failed attempt (when
  // `started` is given).
  void intent(std::string_view id, std::string_view status, std::string_view last_error = "",
              std::string_view started = "", std::string_view attempt_status = "failed",
              std::string_view attempt_error = "", std::string_view cloud = "cloud-w1-A") {
    // An empty argument becomes SQL NULL, which is how a missing last_error is stored. Quotes
    // aren't escaped, so arguments must not contain an apostrophe.
    auto q = [](std::string_view v) { return v.empty() ? std::string("NULL") : "'" + std::string(v) + "'"; };
    exec("INSERT INTO cloud_sync_outbox (account_id, local_workspace_id, cloud_workspace_id, entity_type, entity_id,"
         " operation_id, parent_entity_id, operation, canonical_payload_json, content_revision, status, attempt_count,"
         " last_error, created_at, updated_at) VALUES ('A', 'w1', " +
         q(cloud) + ", 'apiRequest', " + q(id) + ", " + q(op(id, cloud)) + ", 'c1', 'upsert', " +
         q(status == "in_flight" ? "{}" : "") + ", 1, " + q(status) + ", 3, " + q(last_error) + ", 't', 't')");
    // The attempt takes the intent's last_error unless attempt_error is given, so a test can make
    // the two differ. The started text serves as the batch mark: intents given the same one count
    // as sent together.
    if (!started.empty()) {
      exec("INSERT INTO cloud_sync_attempts (account_id, cloud_workspace_id, operation_id, entity_type, entity_id,"
           " base_version, status, started_at, error_code) VALUES ('A', " +
           q(cloud) + ", " + q(op(id, cloud)) + ", 'apiRequest', " + q(id) + ", 0, " + q(attempt_status) + ", " +
           q(started) + ", " + q(attempt_error.empty() ? last_error : attempt_error) + ")");
    }
  }

  // op-<id>, suffixed with the cloud workspace outside cloud-w1-A (operation ids are unique).
  static std::string op(std::string_view id, std::string_view cloud) {
    // For example r1 gives op-r1 in cloud-w1-A and op-r1-cloud-old in cloud-old, so one entity can
    // have an intent in both.
    return "op-" + std::string(id) + (cloud == "cloud-w1-A" ? "" : "-" + std::string(cloud));
  }

  // Gives one item per intent, such as r1:dead:3:validation_failed, with a dash for a NULL error.
  // The inner ORDER BY feeds the rows to group_concat by entity id, which keeps the string
  // comparable.
  std::string statuses() {
    return cell("SELECT group_concat(entity_id || ':' || status || ':' || attempt_count || ':' ||"
                " ifnull(last_error, '-'), ' ') FROM (SELECT * FROM cloud_sync_outbox ORDER BY entity_id)");
  }
};

TEST_F(SyncRecoveryTest, ADeadLetterIsReadOnlyWhileDeadAndOwned) {
  intent("r1", "dead", "validation_failed");
  intent("r2", "pending");
  auto dead = repo_->dead_letter("A", "w1", "op-r1");
  ASSERT_TRUE(dead);
  EXPECT_EQ(dead->entity_id, "r1");
  EXPECT_EQ(dead->status, "dead");
  EXPECT_EQ(dead->last_error, "validation_failed");
  EXPECT_EQ(dead->attempt_count, 3);
  // Each triple breaks one condition: an intent that is pending, another workspace, another
  // account, an unknown operation. They share one error, so a caller can't tell the reasons apart.
  for (auto [account, workspace, operation] : std::vector<std::array<std::string_view, 3>>{
           {"A", "w1", "op-r2"}, {"A", "w2", "op-r1"}, {"B", "w1", "op-r1"}, {"A", "w1", "op-none"}}) {
    EXPECT_EQ(repo_->dead_letter(account, workspace, operation).error(), SyncError::NotFound) << operation;
  }
  // The outbox row is still dead here; losing the ownership row alone makes it unreadable.
  exec("DELETE FROM cloud_sync_workspace_ownership");
  EXPECT_EQ(repo_->dead_letter("A", "w1", "op-r1").error(), SyncError::NotFound);
}

TEST_F(SyncRecoveryTest, RecoveryStopsWhenTheBindingMovedOrLostItsOwner) {
  // This snapshot stays fixed while the rows change below. The check compares it with what is
  // stored at the time of the call.
  const auto binding = read("A", "w1");
  auto conn = repo_->db().acquire();
  ASSERT_TRUE(conn);
  EXPECT_TRUE(SyncRepository::assert_recovery_binding_on(**conn, binding));
  exec("UPDATE cloud_sync_workspace_bindings SET last_pulled_cursor = 11");  // a pull ran in between
  EXPECT_EQ(SyncRepository::assert_recovery_binding_on(**conn, binding).error(), SyncError::AccountChanged);
  // Puts the cursor back to 10 while moving the generation, so this refusal can come from the
  // generation alone.
  exec("UPDATE cloud_sync_workspace_bindings SET last_pulled_cursor = 10, generation = 3");
  EXPECT_EQ(SyncRepository::assert_recovery_binding_on(**conn, binding).error(), SyncError::AccountChanged);
  // The generation returns to 2, so the binding matches the snapshot again and the missing owner
  // is what fails, with an error of its own.
  exec("UPDATE cloud_sync_workspace_bindings SET generation = 2");
  exec("DELETE FROM cloud_sync_workspace_ownership");
  EXPECT_EQ(SyncRepository::assert_recovery_binding_on(**conn, binding).error(),
            SyncError::WorkspaceOwnershipInvariant);
}

// A peer must be dead, share the batch start of the chosen letter's attempt and carry the same
// error in its own attempt. r4 shows that the outbox error isn't enough: it reads
// validation_failed there, but its attempt says other_error.
TEST_F(SyncRecoveryTest, OnlyDeadPeersOfTheSameFailedBatchAreRevived) {
  intent("r1", "dead", "validation_failed", "t-batch");
  intent("r2", "dead", "validation_failed", "t-batch");  // a peer: revived
  intent("r3", "dead", "validation_failed", "t-other");  // another batch
  intent("r4", "dead", "validation_failed", "t-batch", "failed", "other_error");  // the attempt's error differs
  const auto binding = read("A", "w1");
  auto conn = repo_->db().acquire();
  ASSERT_TRUE(conn);
  auto dead = SyncRepository::dead_letter_on(**conn, "A", "w1", "op-r1");
  ASSERT_TRUE(dead);
  ASSERT_TRUE(SyncRepository::revive_legacy_batch_peers_on(**conn, binding, *dead, kNowText));
  // The revived peer r2 is reset fully: pending, no attempts counted, no error. The chosen letter
  // r1 stays dead, as this call handles just its peers.
  EXPECT_EQ(statuses(),
            "r1:dead:3:validation_failed r2:pending:0:- r3:dead:3:validation_failed r4:dead:3:validation_failed");

  // Without an error, or without an attempt row, nothing is revived.
  exec("UPDATE cloud_sync_outbox SET status = 'dead', last_error = 'validation_failed'");
  auto no_error = *dead;
  no_error.last_error.reset();
  ASSERT_TRUE(SyncRepository::revive_legacy_batch_peers_on(**conn, binding, no_error, kNowText));
  // The batch is found through the chosen letter's own attempt. With that row gone there is no
  // start time to match, and the call still succeeds without changing an intent.
  exec("DELETE FROM cloud_sync_attempts WHERE operation_id = 'op-r1'");
  ASSERT_TRUE(SyncRepository::revive_legacy_batch_peers_on(**conn, binding, *dead, kNowText));
  EXPECT_EQ(cell("SELECT count(*) FROM cloud_sync_outbox WHERE status = 'dead'"), "4");
}

// Runs one table of setups through the refresh and checks the state, error and time it writes. A
// conflict wins over a dead intent. A disabled binding with a dead intent is paused, yet keeps the
// dead-letter error, so state and last_error are chosen separately.
TEST_F(SyncRecoveryTest, RefreshingTheBindingFollowsSwitchesConflictsAndDeadIntents) {
  struct Case {
    std::string name;
    std::string setup;
    std::string state;
    std::string last_error;
  };
  // The upload counts as unfinished while initial_confirmed is below initial_total: 4 of 5 gives
  // uploading, 0 of 0 gives reconciling. A missing account settings row acts like a switch that is
  // off.
  const std::vector<Case> cases = {
      {"nothing left, initial upload done", "", "reconciling", "NULL"},
      {"initial upload unfinished", "UPDATE cloud_sync_workspace_bindings SET initial_total = 5, initial_confirmed = 4",
       "uploading", "NULL"},
      {"dead intent", "UPDATE cloud_sync_outbox SET status = 'dead' WHERE entity_id = 'r1'", "error",
       "cloud_sync_dead_letter_blocked"},
      {"binding disabled with a dead intent",
       "UPDATE cloud_sync_outbox SET status = 'dead' WHERE entity_id = 'r1';"
       "UPDATE cloud_sync_workspace_bindings SET sync_enabled = 0",
       "paused", "cloud_sync_dead_letter_blocked"},
      {"account switch off", "UPDATE cloud_sync_account_settings SET sync_enabled = 0", "paused", "NULL"},
      {"no account settings", "DELETE FROM cloud_sync_account_settings", "paused", "NULL"},
      {"conflict and dead intent",
       "UPDATE cloud_sync_outbox SET status = 'dead' WHERE entity_id = 'r1';"
       "INSERT INTO cloud_sync_entity_state (account_id, cloud_workspace_id, entity_type, entity_id, server_version,"
       " sync_status, conflict_remote_operation, updated_at) VALUES ('A', 'cloud-w1-A', 'apiRequest', 'r2', 3,"
       " 'conflict', 'upsert', 't')",
       "conflict", "remote_local_conflict"},
      {"conflict of another binding only",
       "INSERT INTO cloud_sync_entity_state (account_id, cloud_workspace_id, entity_type, entity_id, server_version,"
       " sync_status, conflict_remote_operation, updated_at) VALUES ('A', 'cloud-w3-A', 'apiRequest', 'r2', 3,"
       " 'conflict', 'upsert', 't')",
       "reconciling", "NULL"},
  };
  for (const auto& c : cases) {
    // Undoes what the previous case left, such as a switch turned off or a conflict row. Setting
    // state, last_error and updated_at to other values also shows that the result was written by
    // this refresh.
    exec("DELETE FROM cloud_sync_outbox; DELETE FROM cloud_sync_entity_state; DELETE FROM cloud_sync_account_settings;"
         "INSERT INTO cloud_sync_account_settings (account_id, sync_enabled, updated_at) VALUES ('A', 1, 't');"
         "UPDATE cloud_sync_workspace_bindings SET sync_enabled = 1, initial_total = 0, initial_confirmed = 0,"
         " state = 'error', last_error = NULL, updated_at = 't'");
    // Must follow the outbox reset, since operation ids are unique, and precede the setup, which
    // turns this intent dead in some cases. Left pending, it doesn't hold the state back from
    // reconciling.
    intent("r1", "pending");
    exec(c.setup);
    // Read after the setup, so the snapshot includes the changed counters and switches.
    const auto binding = read("A", "w1");
    auto conn = repo_->db().acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(SyncRepository::refresh_binding_after_dead_letter_on(**conn, binding, kNowText)) << c.name;
    EXPECT_EQ(cell("SELECT state || '|' || ifnull(last_error, 'NULL') || '|' || updated_at"
                   " FROM cloud_sync_workspace_bindings WHERE local_workspace_id = 'w1'"),
              c.state + "|" + c.last_error + "|" + std::string(kNowText))
        << c.name;
    // A copy one generation ahead must be refused before anything is written: updated_at keeps the
    // time of the first refresh and doesn't become "later".
    auto stale = binding;
    stale.generation += 1;
    EXPECT_EQ(SyncRepository::refresh_binding_after_dead_letter_on(**conn, stale, "later").error(),
              SyncError::AccountChanged)
        << c.name;
    EXPECT_EQ(cell("SELECT updated_at FROM cloud_sync_workspace_bindings WHERE local_workspace_id = 'w1'"), kNowText)
        << c.name;
  }
}

TEST_F(SyncRecoveryTest, StatusCountsEveryIntentButListsOnlyOwnedDeadLetters) {
  // A workspace without a binding isn't an error: the status comes back with no binding and zero
  // counts. The running flag is the third argument handed back, true here and false below.
  auto empty = repo_->status("A", "w2", true);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->binding);
  EXPECT_EQ(empty->pending_count + empty->uncertain_count + empty->in_flight_count + empty->dead_count +
                empty->conflict_count,
            0);
  EXPECT_TRUE(empty->dead_letters.empty());
  EXPECT_TRUE(empty->running);

  // An earlier cloud workspace of the same pair: its intents count, its dead letter is not
  // listed (no ownership row names it).
  exec("INSERT INTO cloud_sync_workspace_bindings (account_id, local_workspace_id, cloud_workspace_id, created_at,"
       " updated_at) VALUES ('A', 'w4', 'cloud-old', 't', 't')");
  intent("r1", "pending");
  intent("r2", "uncertain");
  intent("r3", "in_flight");
  intent("r4", "dead");
  // This outbox row names w1 but belongs to cloud-old. It raises the dead count for w1 without
  // entering the list.
  intent("r1", "dead", "", "", "", "", "cloud-old");
  exec("INSERT INTO cloud_sync_entity_state (account_id, cloud_workspace_id, entity_type, entity_id, server_version,"
       " sync_status, conflict_remote_operation, updated_at) VALUES ('A', 'cloud-w1-A', 'apiRequest', 'r2', 3,"
       " 'conflict', 'upsert', 't'), ('A', 'cloud-w1-A', 'apiRequest', 'r3', 3, 'synced', NULL, 't'),"
       " ('A', 'cloud-old', 'apiRequest', 'r3', 3, 'conflict', 'upsert', 't')");
  auto status = repo_->status("A", "w1", false);
  ASSERT_TRUE(status);
  ASSERT_TRUE(status->binding);
  EXPECT_EQ(status->binding->cloud_workspace_id, "cloud-w1-A");
  EXPECT_EQ(status->pending_count, 1);
  EXPECT_EQ(status->uncertain_count, 1);
  EXPECT_EQ(status->in_flight_count, 1);
  // Counts r4 in cloud-w1-A and r1 in cloud-old, while the list below holds r4 alone.
  EXPECT_EQ(status->dead_count, 2);
  EXPECT_EQ(status->conflict_count, 1);  // only the conflicts of the pair's binding
  ASSERT_EQ(status->dead_letters.size(), 1u);
  // The name is taken from the request row of r4. Its last_error is NULL, so the error code falls
  // back to the general one.
  EXPECT_EQ(status->dead_letters[0].entity_name, "Four");
  EXPECT_EQ(status->dead_letters[0].error_code, "cloud_sync_permanent_failure");
  EXPECT_FALSE(status->running);
}

// The due selection has a plan test of its own.
TEST_F(SyncRecoveryTest, StoreStatementsNeverScanTheOutbox) {
  // Gathers table statistics, which SQLite's planner uses when it picks between an index and a
  // full scan.
  exec("ANALYZE");
  auto conn = repo_->db().acquire();
  ASSERT_TRUE(conn);
  auto statements = detail::outbox_statements();
  // Both conflict-scope statements take this one list, so their parameters must keep the same
  // number and order.
  const std::vector<core::sqlite::Param> scope = {"A", "cloud-w1-A", 1LL, "apiFolder", "f", 1LL, R"(["a","b"])", 1LL};
  statements.push_back({"local intent in scope", std::string(conflict_scope::detail::local_intent_sql()), scope});
  statements.push_back({"conflicts in scope", std::string(conflict_scope::detail::conflicts_sql()), scope});
  for (const auto& s : statements) {
    auto plan = (*conn)->query("EXPLAIN QUERY PLAN " + s.sql, s.params);
    ASSERT_TRUE(plan) << s.name << ": " << plan.error().message();
    std::string text;
    // Each plan step ends with a newline, so the test for "SCAN x\n" matches a bare scan of x and
    // not a longer name that starts with x. The USING form catches a walk through a whole index,
    // which is a scan as well; a SEARCH step passes.
    for (const auto& row : *plan) text += *row.text("detail") + "\n";
    EXPECT_EQ(text.find("SCAN cloud_sync_outbox"), std::string::npos) << s.name << "\n" << text;
    EXPECT_EQ(text.find("SCAN x\n"), std::string::npos) << s.name << "\n" << text;
    EXPECT_EQ(text.find("SCAN x USING"), std::string::npos) << s.name << "\n" << text;
  }
}

}  // namespace
}  // namespace ostrel::sync
