// The workspace sync entry (ownership, protocol revival, single flight, the four-run limit,
// failure bookkeeping) and the account-wide sync, with a scripted exchange over a real file.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "service_fixture.hpp"

namespace ostrel::sync {
namespace {

// Drives the sync service from outside: each test seeds rows by SQL, scripts what a pull does
// through exchange_->on_pull, calls an entry point as account acc-a, then compares three things:
// the error returned, the binding row left behind and the number of pulls. The returned error and
// the recorded one are checked separately because they can differ. Tests about overlap hold pulls
// inside a Gate, and the order there matters: wait until runs have entered, act, release, and join
// before reading the counters.
class SyncEntryTest : public SyncServiceTest {};

// A pull that holds each run until the test lets it go, counting the runs inside it.
struct Gate {
  // Guards the counters and the flag while threads run; the tests read the counters without it
  // only after joining.
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  int max_inside = 0;
  int entered = 0;
  // Never goes back to false, so a run that enters after release() passes straight through, as the
  // second run of a single flight does.
  bool open = false;

  // Counts the entry and raises the peak before blocking, so overlapping runs show in max_inside
  // even though all leave later. The test and the held runs wait on the same condition variable,
  // hence notify_all: waking a single waiter could pick a held run and leave the test asleep.
  SyncResult<void> pass() {
    std::unique_lock lock(mu);
    ++inside;
    ++entered;
    max_inside = std::max(max_inside, inside);
    cv.notify_all();
    // Waiting gives up the mutex, which lets further runs enter and be counted; holding it would
    // pin max_inside at 1.
    cv.wait(lock, [&] { return open; });
    --inside;
    return {};
  }
  // Waits on entered, not inside, so runs that have already left still count. A timeout fails the
  // test but returns only from this helper, so the caller still reaches release() and its joins.
  void wait_entered(int n) {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered >= n; }));
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST_F(SyncEntryTest, OwnershipIsCheckedBeforeAnyFlight) {
  bind("acc-b", "w1");
  bind("acc-a", "w2", "", "", false);
  bind("acc-a", "w3");
  // w2's owner names the cloud workspace that w3 is bound to.
  exec("INSERT INTO cloud_sync_workspace_ownership (local_workspace_id, account_id, cloud_workspace_id, created_at,"
       " updated_at) VALUES ('w2', 'acc-a', 'cloud-w3-acc-a', 't', 't')");
  struct Case {
    std::string workspace;
    SyncError error;
  };
  // w4 is never bound here, w1 is bound under acc-b only, and w2 has an owner row whose cloud
  // workspace belongs to w3's binding.
  for (const auto& c : std::vector<Case>{{"w4", SyncError::NotFound},
                                         {"w1", SyncError::WorkspaceOwnedByAnotherAccount},
                                         {"w2", SyncError::WorkspaceOwnershipInvariant}}) {
    auto result = service().sync_workspace_for({"acc-a", 7}, c.workspace);
    ASSERT_FALSE(result) << c.workspace;
    EXPECT_EQ(result.error(), c.error) << c.workspace;
  }
  EXPECT_EQ(exchange_->pulls("w1") + exchange_->pulls("w2") + exchange_->pulls("w4"), 0);
}

TEST_F(SyncEntryTest, AFailedRunIsRecordedOnTheBinding) {
  struct Case {
    std::string name;
    std::string state;
    bool dead = false;
    std::string state_after;
    std::string error_after;
  };
  const std::vector<Case> cases = {
      {"plain failure", "reconciling", false, "error", "cloud_sync_transport_failed"},
      {"dead intents name the block", "reconciling", true, "error", "cloud_sync_dead_letter_blocked"},
      {"a conflict stays", "conflict", false, "conflict", "cloud_sync_transport_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database and all reuse w1, so the rows of the previous case must go
    // first.
    exec("DELETE FROM cloud_sync_outbox; DELETE FROM cloud_sync_entity_state;"
         " DELETE FROM cloud_sync_workspace_ownership; DELETE FROM cloud_sync_workspace_bindings;");
    bind_ready("w1", c.state, ", consecutive_failure_count", ", 4");
    // The dead intent changes only what is recorded: last_error names the block, while the caller
    // still gets TransportFailed.
    if (c.dead) intent("w1", "v1", "dead", "NULL", "'invalid_sync_entity'");
    exchange_->on_pull = [](const SyncBinding&) -> SyncResult<void> { return sync_fail(SyncError::TransportFailed); };
    auto result = service().sync_workspace_for({"acc-a", 7}, "w1");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), SyncError::TransportFailed);
    EXPECT_EQ(binding_cell("w1", "state"), c.state_after);
    EXPECT_EQ(binding_cell("w1", "last_error"), c.error_after);
    // Seeded with 4, so one failed sync makes 5, even where the conflict state is kept.
    EXPECT_EQ(binding_cell("w1", "consecutive_failure_count"), "5");
  }
}

TEST_F(SyncEntryTest, OnlyTheLastFailureIsRecordedAndTheFirstIsReturned) {
  bind_ready("w1");
  int run = 0;
  exchange_->on_pull = [&](const SyncBinding&) -> SyncResult<void> {
    ++run;
    if (run == 1) {
      // Entering a flight that is already held returns false and asks its holder for another run,
      // which is why run reaches 2.
      EXPECT_FALSE(service().enter_flight(SyncService::flight_key("acc-a", "w1"))) << "marks the running flight";
      return sync_fail(SyncError::TransportFailed);
    }
    return sync_fail(SyncError::InvalidData);
  };
  auto result = service().sync_workspace_for({"acc-a", 7}, "w1");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), SyncError::TransportFailed);
  EXPECT_EQ(run, 2);
  EXPECT_EQ(binding_cell("w1", "last_error"), "cloud_sync_invalid_data");
  // Two runs failed, yet the count rises by one: the bookkeeping is done once for the whole call.
  EXPECT_EQ(binding_cell("w1", "consecutive_failure_count"), "1");
  EXPECT_FALSE(service().is_running(SyncService::flight_key("acc-a", "w1")));
}

// The generation moves from 7 to 9 during the pull, so the call's context is stale: the requested
// second run does not happen and the binding row stays untouched.
TEST_F(SyncEntryTest, ARefreshUnderAnotherGenerationRecordsNothing) {
  bind_ready("w1");
  exchange_->on_pull = [&](const SyncBinding&) -> SyncResult<void> {
    (void)service().enter_flight(SyncService::flight_key("acc-a", "w1"));
    transport_->generation = 9;
    return sync_fail(SyncError::TransportFailed);
  };
  auto result = service().sync_workspace_for({"acc-a", 7}, "w1");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), SyncError::TransportFailed);
  EXPECT_EQ(exchange_->pulls("w1"), 1);
  EXPECT_EQ(binding_cell("w1", "last_error"), "NULL");
  EXPECT_EQ(binding_cell("w1", "consecutive_failure_count"), "0");
}

TEST_F(SyncEntryTest, ProtocolDeadLettersAreRevivedOncePerAccount) {
  bind_ready("w1", "error", ", initial_confirmed, initial_total", ", 3, 5");
  bind_ready("w2", "paused");
  intent("w1", "a", "dead", "NULL", "'protocol_version_unsupported'");
  intent("w1", "b", "dead", "NULL", "'protocol_version_unsupported'");
  intent("w2", "c", "dead", "NULL", "'protocol_version_unsupported'");
  // Syncing w1 also revives w2's intent, giving three pending rows (a, b and c), but w2 itself
  // stays paused.
  ASSERT_TRUE(service().sync_workspace_for({"acc-a", 7}, "w1"));
  EXPECT_EQ(cell("SELECT COUNT(*) FROM cloud_sync_outbox WHERE status = 'pending' AND attempt_count = 0"
                 " AND last_error IS NULL"),
            "3");
  EXPECT_EQ(binding_cell("w1", "state"), "uploading");
  EXPECT_EQ(cell("SELECT state FROM cloud_sync_workspace_bindings WHERE local_workspace_id = 'w2'"), "paused");
  exec("UPDATE cloud_sync_outbox SET status = 'dead', last_error = 'protocol_version_unsupported'");
  auto blocked = service().sync_workspace_for({"acc-a", 7}, "w1");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), SyncError::DeadLetterBlocked);
  EXPECT_EQ(cell("SELECT COUNT(*) FROM cloud_sync_outbox WHERE status = 'dead'"), "3") << "once per process";
}

TEST_F(SyncEntryTest, RequestsDuringARunCauseOneFurtherRun) {
  bind_ready("w1");
  Gate gate;
  exchange_->on_pull = [&](const SyncBinding&) { return gate.pass(); };
  std::thread owner([&] { EXPECT_TRUE(service().sync_workspace_for({"acc-a", 7}, "w1")); });
  // The owner must hold the flight first; otherwise a request thread could take it, block in the
  // gate and never be joined below.
  gate.wait_entered(1);
  std::vector<std::thread> requests;
  for (int i = 0; i < 8; ++i)
    requests.emplace_back([&] { EXPECT_TRUE(service().sync_workspace_for({"acc-a", 7}, "w1")); });
  for (auto& t : requests) t.join();  // handed over: none of them waits for the run
  gate.release();
  owner.join();
  // One held run plus one for all eight requests makes 2, not 9.
  EXPECT_EQ(exchange_->pulls("w1"), 2);
  EXPECT_EQ(gate.max_inside, 1);
}

TEST_F(SyncEntryTest, AtMostFourRunsAtOnce) {
  for (std::string w : {"w1", "w2", "w3", "w4"}) bind_ready(w);
  exec("INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('w5', 'Five', 't', 't')");
  bind_ready("w5");
  Gate gate;
  exchange_->on_pull = [&](const SyncBinding&) { return gate.pass(); };
  std::vector<std::thread> runs;
  for (std::string w : {"w1", "w2", "w3", "w4", "w5"})
    runs.emplace_back([this, w] { EXPECT_TRUE(service().sync_workspace_for({"acc-a", 7}, w)); });
  // Four runs are held at the gate; the fifth gets its turn after the release, so entered ends at
  // 5 with a peak of 4.
  gate.wait_entered(4);
  gate.release();
  for (auto& t : runs) t.join();
  EXPECT_EQ(gate.entered, 5);
  EXPECT_EQ(gate.max_inside, 4);
}

TEST_F(SyncEntryTest, SyncAllReportsTheFirstBindingsError) {
  bind_ready("w1");
  bind_ready("w2");
  bind_ready("w3", "paused");
  // Creation order is set against name order: w2 gets 'a' and the others 'b', so w2's InvalidData
  // must win over w1's TransportFailed. w1 is still pulled.
  exec("UPDATE cloud_sync_workspace_bindings SET created_at = CASE local_workspace_id WHEN 'w2' THEN 'a' ELSE 'b' END");
  exchange_->on_pull = [](const SyncBinding& b) -> SyncResult<void> {
    return sync_fail(b.local_workspace_id == "w2" ? SyncError::InvalidData : SyncError::TransportFailed);
  };
  auto result = service().sync_all();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), SyncError::InvalidData) << "w2 was created first";
  EXPECT_EQ(exchange_->pulls("w1"), 1);
  EXPECT_EQ(exchange_->pulls("w3"), 0);

  exec("UPDATE cloud_sync_account_settings SET sync_enabled = 0");
  EXPECT_TRUE(service().sync_all());
  EXPECT_EQ(exchange_->pulls("w1"), 1) << "switch off: nothing runs";
}

TEST_F(SyncEntryTest, AFailedTaskIsATransportFailureAndTheOthersAreAwaited) {
  bind_ready("w1");
  bind_ready("w2");
  exec("UPDATE cloud_sync_workspace_bindings SET created_at = CASE local_workspace_id WHEN 'w1' THEN 'a' ELSE 'b' END");
  exchange_->on_pull = [](const SyncBinding& b) -> SyncResult<void> {
    // The exception leaves the pull on w2 only; sync_all turns it into an error value, and w1
    // still finishes as active.
    if (b.local_workspace_id == "w2") throw std::runtime_error("task failed");
    return {};
  };
  auto result = service().sync_all();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), SyncError::TransportFailed);
  EXPECT_EQ(binding_cell("w1", "state"), "active");
  EXPECT_FALSE(service().is_running(SyncService::flight_key("acc-a", "w2"))) << "the flight went with the task";
}

TEST_F(SyncEntryTest, SwitchingSyncOffBumpsGenerationsAndWakesTheLoop) {
  bind_ready("w1");
  ASSERT_TRUE(service().set_global_sync_enabled(false));
  EXPECT_EQ(cell("SELECT sync_enabled FROM cloud_sync_account_settings WHERE account_id = 'acc-a'"), "0");
  EXPECT_EQ(binding_cell("w1", "generation"), "1");
  SteadyLoopTimer timer;
  // The times lie an hour ahead, so a prompt Wakeup must come from the switch, which signalled
  // before this wait began.
  const auto later = timer.now() + std::chrono::hours(1);
  LoopInterval interval(later, kBackgroundInterval);
  auto outcome = select_background(runtime_->dirty_workspaces, timer, interval, later, [] { return 0; });
  EXPECT_EQ(outcome.event, BackgroundEvent::Wakeup);

  // With the account check failing, switching on is refused and the stored setting stays 0.
  transport_->account_failure = SyncError::Unauthorized;
  auto refused = service().set_global_sync_enabled(true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SyncError::Unauthorized);
  EXPECT_EQ(cell("SELECT sync_enabled FROM cloud_sync_account_settings WHERE account_id = 'acc-a'"), "0");
}

TEST_F(SyncEntryTest, AnActivationThatChangedNothingStartsNoSync) {
  bind_ready("w1");
  ASSERT_TRUE(service().activate_verified_account_context("acc-a", 7));
  // The sync runs detached, so its pulls can be counted only after this wait.
  service().wait_for_detached_tasks();
  EXPECT_EQ(exchange_->pulls("w1"), 1) << "a new active account: one account-wide sync";
  ASSERT_TRUE(service().activate_verified_account_context("acc-a", 7));
  service().schedule_account_sync();
  service().wait_for_detached_tasks();
  EXPECT_EQ(exchange_->pulls("w1"), 1);
}

}  // namespace
}  // namespace ostrel::sync
