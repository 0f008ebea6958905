// One workspace sync run against a real file with a scripted exchange: its gates, the
// push loop, the second pull and how the binding settles.
#include <gtest/gtest.h>

#include "ostrel/sync/commands.hpp"
#include "service_fixture.hpp"

namespace ostrel::sync {
namespace {

// Drives single workspace sync runs through the service and reads the outcome back from the SQL
// tables and from call counts on the scripted exchange. Each test seeds a binding for "w1" or
// "w2", may add intents or entity states, and starts the run for account "acc-a" at session
// generation 7. A RunCase row holds the seeded binding, the exchange's answers and the expected
// end. Its defaults describe a quiet run: one pull, one push that finds nothing to send, and no
// stored error. A row therefore names just what differs from that.
struct RunCase {
  std::string name;
  std::string state = "reconciling";
  // This is spliced into the INSERT as SQL, so a text value carries its own single quotes;
  // last_error_after is compared as plain text and has none.
  std::string last_error = "NULL";
  std::string confirmed = "0, 0";  // initial_confirmed, initial_total
  std::function<void(SyncServiceTest&)> arrange;
  int push_trues = 0;  // push answers true this many times, then false
  bool pull_sets_conflict = false;
  // When unset, the run must succeed. When set, the result must be exactly this error, while the
  // binding and call counts are still checked.
  std::optional<SyncError> expected;
  std::string state_after;
  std::string last_error_after = "NULL";
  // The second pull happens after a push has sent something, so a row expecting 2 also needs
  // push_trues above 0.
  int pulls = 1;
  int pushes = 1;
};

class SyncRunTest : public SyncServiceTest {};

// The rows fix the order of the run's steps through the call counts. Pulls 0 means it stopped at
// the stored error, pulls 1 with pushes 0 means it stopped after the pull, and pulls 1 with pushes
// 2 means it stopped between the push loop and the second pull.
TEST_F(SyncRunTest, OutcomeTable) {
  const std::vector<RunCase> cases = {
      {.name = "nothing to push ends active", .state_after = "active"},
      {.name = "three batches then none: four pushes and a second pull",
       .push_trues = 3,
       .state_after = "active",
       .pulls = 2,
       .pushes = 4},
      {.name = "unconfirmed first upload keeps its state",
       .state = "uploading",
       .confirmed = "3, 5",
       .state_after = "uploading"},
      {.name = "stopping error ends before pull and push",
       .state = "error",
       .last_error = "'cloud_sync_snapshot_required'",
       .expected = SyncError::SnapshotRequired,
       .state_after = "error",
       .last_error_after = "cloud_sync_snapshot_required",
       .pulls = 0,
       .pushes = 0},
      {.name = "an earlier transport failure syncs normally",
       .state = "error",
       .last_error = "'cloud_sync_transport_failed'",
       .state_after = "active"},
      {.name = "pull leaves a conflict",
       .pull_sets_conflict = true,
       .expected = SyncError::Conflict,
       .state_after = "conflict",
       .last_error_after = "remote_local_conflict",
       .pushes = 0},
      {.name = "only a dead intent blocks before the push",
       .arrange = [](SyncServiceTest& t) { t.intent("w1", "v1", "dead"); },
       .expected = SyncError::DeadLetterBlocked,
       .state_after = "error",
       .last_error_after = "cloud_sync_dead_letter_blocked",
       .pushes = 0},
      {.name = "a dead intent beside a due one: push, then blocked without a second pull",
       .arrange =
           [](SyncServiceTest& t) {
             // The due intent lets the push loop start although a dead one exists. Push call 1
             // answers true and call 2 false, which ends the loop, and the dead intent then blocks
             // the run before the second pull.
             t.intent("w1", "v1", "dead");
             t.intent("w1", "v2", "pending");
           },
       .push_trues = 1,
       .expected = SyncError::DeadLetterBlocked,
       .state_after = "error",
       .last_error_after = "cloud_sync_dead_letter_blocked",
       .pushes = 2},
      {.name = "a stored conflict at the end leaves the state",
       .arrange = [](SyncServiceTest& t) { t.known("w1", "workspaceVariable", "v9", "conflict"); },
       .expected = SyncError::Conflict,
       .state_after = "reconciling"},
      {.name = "work left for later: reconciling",
       .state = "error",
       .arrange = [](SyncServiceTest& t) { t.intent("w1", "v1", "pending", "'2099-01-01T00:00:00+00:00'"); },
       .state_after = "reconciling"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so rows left by the case before would change the next. A
    // leftover dead intent, for instance, would block a run that should end active.
    exec("DELETE FROM cloud_sync_outbox; DELETE FROM cloud_sync_entity_state;"
         " DELETE FROM cloud_sync_workspace_ownership; DELETE FROM cloud_sync_workspace_bindings;");
    // The failure count starts at 2 so that the reset to 0 after a successful run can be seen;
    // with a start of 0 that check would prove nothing.
    bind_ready("w1", c.state, ", last_error, initial_confirmed, initial_total, consecutive_failure_count",
               ", " + c.last_error + ", " + c.confirmed + ", 2");
    if (c.arrange) c.arrange(*this);
    // A fresh exchange per case starts the pull and push counters at zero. It is set before
    // build() so that the service of this case is made with it.
    exchange_ = std::make_shared<ScriptedExchange>();
    // Calls are counted from 1. With push_trues = 3, calls 1 to 3 answer true and call 4 answers
    // false, which gives the 4 pushes that row expects. The capture by reference holds because the
    // run ends within this loop pass.
    exchange_->on_push = [&c](const SyncBinding&, int call) -> SyncResult<bool> { return call <= c.push_trues; };
    if (c.pull_sets_conflict) {
      exchange_->on_pull = [this](const SyncBinding& b) -> SyncResult<void> {
        // The pull itself succeeds and just leaves the conflict on the binding. The run has to
        // read the state again after pulling to notice it, which is why no push follows.
        return repo_->set_binding_state(b, "conflict", "remote_local_conflict", kNow);
      };
    }
    build();

    auto result = service().sync_workspace_inner({"acc-a", 7}, "w1");
    if (c.expected) {
      // ASSERT leaves the whole test, so the remaining rows do not run after this failure. Going
      // on would read an error from a result that holds none.
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.expected);
    } else {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(result) << sync_error_code(result.error());
    }
    EXPECT_EQ(binding_cell("w1", "state"), c.state_after);
    EXPECT_EQ(binding_cell("w1", "last_error"), c.last_error_after);
    // This holds for the refused rows too, including the one stopped by its stored error, so the
    // claim comes before that gate.
    EXPECT_EQ(binding_cell("w1", "generation"), "7") << "claimed for the session";
    EXPECT_EQ(exchange_->pulls("w1"), c.pulls);
    EXPECT_EQ(exchange_->pushes("w1"), c.pushes);
    // Other end states are left out because the reset belongs to a run that finished with no work
    // left.
    if (c.state_after == "active") EXPECT_EQ(binding_cell("w1", "consecutive_failure_count"), "0");
  }
}

// A push cut short by the end of the program (killed midway) leaves its intents leased far past
// the next start: the next run of the service takes them back at once, as an expired lease is,
// so they go out again instead of waiting for the lease while the run answers success. A lease
// this service took, or one another owner took since it started, stays.
TEST_F(SyncRunTest, ALeaseLeftByARunOfTheProgramThatEndedIsTakenBackAtOnce) {
  bind_ready("w1");
  for (const char* id : {"cut", "mine", "later"}) intent("w1", id, "in_flight");
  // The owner name is made by the service, so it has to be read before the rows can be marked as
  // its own.
  const std::string owner = service().lease_owner();
  // All three leases run until 2099, so expiry alone would free none of them. "cut" has a foreign
  // owner and started in 2020, before this service; "mine" also started in 2020 but belongs to
  // this service; "later" is foreign but starts in 2099. Only "cut" meets both conditions, foreign
  // owner and earlier start. Each intent also gets a matching attempt row.
  exec("UPDATE cloud_sync_outbox SET lease_expires_at = '2099-01-01T00:00:00+00:00', lease_owner = CASE entity_id"
       " WHEN 'cut' THEN 'ended' WHEN 'mine' THEN '" +
       owner +
       "' ELSE 'other' END, lease_started_at = CASE entity_id"
       " WHEN 'later' THEN '2099-01-01T00:00:00+00:00' ELSE '2020-01-01T00:00:00+00:00' END;"
       " INSERT INTO cloud_sync_attempts (account_id, cloud_workspace_id, operation_id, entity_type, entity_id,"
       " base_version, status, lease_owner, started_at, lease_expires_at) SELECT account_id, cloud_workspace_id,"
       " operation_id, entity_type, entity_id, 0, 'in_flight', lease_owner, lease_started_at, lease_expires_at"
       " FROM cloud_sync_outbox");
  // The push sends nothing, so the reclaimed intent is still pending when the table is read and is
  // not leased again.
  exchange_->on_push = [](const SyncBinding&, int) -> SyncResult<bool> { return false; };
  ASSERT_TRUE(service().sync_workspace_inner({"acc-a", 7}, "w1"));
  // The inner SELECT sorts the rows, which makes the joined text comparable. Taking a lease back
  // clears its owner and records lease_expired on the intent.
  EXPECT_EQ(cell("SELECT group_concat(entity_id || ':' || status || ':' || ifnull(last_error, '-') || ':' ||"
                 " ifnull(lease_owner, '-'), ' ') FROM (SELECT * FROM cloud_sync_outbox ORDER BY entity_id)"),
            "cut:pending:lease_expired:- later:in_flight:-:other mine:in_flight:-:" + owner);
  // The attempt behind the reclaimed lease becomes uncertain rather than failed, since the push
  // that was cut short may have reached the server.
  EXPECT_EQ(cell("SELECT group_concat(entity_id || ':' || status, ' ') FROM (SELECT * FROM cloud_sync_attempts"
                 " ORDER BY entity_id)"),
            "cut:uncertain later:in_flight mine:in_flight");
}

// The run is asked for generation 7 while the transport already reports 8. The mismatch has to be
// found before the first protocol call and before the claim, so the binding keeps generation 0.
TEST_F(SyncRunTest, AChangedSessionSendsAndWritesNothing) {
  bind_ready("w1");
  transport_->generation = 8;
  auto result = service().sync_workspace_inner({"acc-a", 7}, "w1");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), SyncError::AccountChanged);
  EXPECT_EQ(transport_->protocol_calls.load(), 0);
  EXPECT_EQ(binding_cell("w1", "generation"), "0");
}

// Every gate answers the same NotFound, so the caller cannot tell them apart. The untouched
// generation shows that the gates are checked before the claim, and the zero pulls that nothing
// was exchanged.
TEST_F(SyncRunTest, BindingsThatMayNotSyncAreNotClaimed) {
  struct Case {
    std::string name;
    std::string setup;
  };
  const std::vector<Case> cases = {
      {"switched off", "UPDATE cloud_sync_workspace_bindings SET sync_enabled = 0"},
      {"paused", "UPDATE cloud_sync_workspace_bindings SET state = 'paused'"},
      {"not owned", "DELETE FROM cloud_sync_workspace_ownership"},
      {"account switch off", "UPDATE cloud_sync_account_settings SET sync_enabled = 0"},
      {"no settings row", "DELETE FROM cloud_sync_account_settings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM cloud_sync_entity_state; DELETE FROM cloud_sync_workspace_ownership;"
         " DELETE FROM cloud_sync_workspace_bindings; DELETE FROM cloud_sync_account_settings;");
    bind_ready("w1");
    exec(c.setup);
    auto result = service().sync_workspace_inner({"acc-a", 7}, "w1");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), SyncError::NotFound);
    EXPECT_EQ(binding_cell("w1", "generation"), "0");
    EXPECT_EQ(exchange_->pulls("w1"), 0);
  }
}

// The first run finds a workspace with no intent of its own and queues an upsert with base version
// 0, meaning the server has no version yet. The second run must see that queued intent and not add
// another.
TEST_F(SyncRunTest, TheOrphanPassQueuesTheUnknownWorkspaceOnce) {
  bind("acc-a", "w2", ", sync_enabled, state", ", 1, 'reconciling'");
  exec("INSERT INTO cloud_sync_account_settings (account_id, sync_enabled, updated_at) VALUES ('acc-a', 1, 't')");
  ASSERT_TRUE(service().sync_workspace_inner({"acc-a", 7}, "w2"));
  // The operation id depends on the order in which ids are drawn: the lease owner takes the first
  // and this intent the second. An extra id drawn earlier would change the expected text.
  EXPECT_EQ(cell("SELECT entity_type || '/' || entity_id || '/' || status || '/' || operation || '/' || base_version"
                 " || '/' || operation_id || '/' || (created_at = updated_at) FROM cloud_sync_outbox"),
            "workspace/w2/pending/upsert/0/id-2/1")
      << "id-1 is the lease owner";
  EXPECT_EQ(binding_cell("w2", "state"), "reconciling") << "work is left";
  ASSERT_TRUE(service().sync_workspace_inner({"acc-a", 7}, "w2"));
  EXPECT_EQ(cell("SELECT COUNT(*) FROM cloud_sync_outbox"), "1");
}

// Keeping this computer's version of one conflict while another still waits answers for the
// one settled: it is settled and queued, and the run's refusal over the other is no failure of it.
TEST_F(SyncRunTest, KeepingOneConflictAnswersSuccessWhileAnotherWaits) {
  bind_ready("w1", "conflict");
  const std::string at = "2027-01-01T00:00:00+00:00";
  for (const char* id : {"v1", "v2"}) {
    exec(std::string("INSERT INTO workspace_variables (id, workspace_id, key, value, is_secret, is_enabled,"
                     " sort_order, created_at, updated_at, revision) VALUES ('") +
         id + "', 'w1', 'key-" + id + "', 'here', 0, 1, 0, '" + at + "', '" + at + "', 2)");
    known("w1", "workspaceVariable", id, "conflict");
    // The conflict stores the remote side in full, with the value "there" against the local
    // "here". Keeping the local version works from this stored copy.
    exec(std::string("UPDATE cloud_sync_entity_state SET conflict_remote_operation = 'upsert',"
                     " conflict_payload_schema_version = 1, conflict_operation_id = 'remote-") +
         id + "', conflict_remote_payload_json = '{\"createdAt\":\"" + at +
         "\",\"isEnabled\":true,\"isSecret\":false,\"key\":\"key-" + id + "\",\"sortOrder\":0,\"updatedAt\":\"" + at +
         "\",\"value\":\"there\"}' WHERE entity_id = '" + id + "'");
  }
  auto kept = keep_local(service(), "w1", SyncEntityType::WorkspaceVariable, "v1");
  ASSERT_TRUE(kept) << sync_error_code(kept.error());
  // The filter on the entity type keeps any state row of another type out of the comparison.
  EXPECT_EQ(cell("SELECT group_concat(entity_id || ':' || sync_status) FROM (SELECT * FROM cloud_sync_entity_state"
                 " WHERE entity_type = 'workspaceVariable' ORDER BY entity_id)"),
            "v1:synced,v2:conflict");
  EXPECT_EQ(cell("SELECT count(*) FROM cloud_sync_outbox WHERE entity_id = 'v1'"), "1");
  // Asking again about the one settled, or about the one still waiting, is answered as before.
  EXPECT_EQ(keep_local(service(), "w1", SyncEntityType::WorkspaceVariable, "v1").error(), SyncError::NotFound);
  auto second = keep_local(service(), "w1", SyncEntityType::WorkspaceVariable, "v2");
  ASSERT_TRUE(second) << sync_error_code(second.error());
  EXPECT_EQ(cell("SELECT count(*) FROM cloud_sync_entity_state WHERE sync_status = 'conflict'"), "0");
}

}  // namespace
}  // namespace ostrel::sync
