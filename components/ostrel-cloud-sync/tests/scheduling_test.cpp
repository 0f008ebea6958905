// When syncs run: the single flight under many threads, the retry delay, the interval and
// the select, and the background loop driven in virtual time.
#include <gtest/gtest.h>

#include <thread>

#include "service_fixture.hpp"

namespace ostrel::sync {
namespace {

using namespace std::chrono_literals;

class SchedulingTest : public SyncServiceTest {};

TEST_F(SchedulingTest, FlightsAreKeyedByAccountAndWorkspace) {
  EXPECT_NE(SyncService::flight_key("ab", "c"), SyncService::flight_key("a", "bc"));
  auto a = service().enter_flight(SyncService::flight_key("acc-a", "w1"));
  ASSERT_TRUE(a);
  EXPECT_TRUE(service().enter_flight(SyncService::flight_key("acc-b", "w1")));
  EXPECT_TRUE(service().enter_flight(SyncService::flight_key("acc-a", "w2")));
  EXPECT_FALSE(service().enter_flight(SyncService::flight_key("acc-a", "w1")));
  EXPECT_FALSE(service().enter_flight(SyncService::flight_key("acc-a", "w1")));
  EXPECT_TRUE(a->take_dirty()) << "two marks, one further run";
  EXPECT_FALSE(a->take_dirty());
  EXPECT_TRUE(service().is_running(SyncService::flight_key("acc-a", "w1")));
  EXPECT_FALSE(a->take_dirty_or_finish());
  EXPECT_FALSE(service().is_running(SyncService::flight_key("acc-a", "w1")));
  { auto early = service().enter_flight(SyncService::flight_key("acc-a", "w1")); }
  EXPECT_TRUE(service().enter_flight(SyncService::flight_key("acc-a", "w1"))) << "an early exit releases the flight";
}

// Every request either marks a running flight or opens one, and no two runs of a key
// overlap: the last run starts after the last request, whatever the interleaving.
TEST_F(SchedulingTest, NoRequestIsLostUnderManyThreads) {
  const std::string key = SyncService::flight_key("acc-a", "w1");
  std::atomic<std::int64_t> clock{0};
  std::atomic<std::int64_t> last_request{0};
  std::atomic<std::int64_t> last_run{0};
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        const std::int64_t at = ++clock;
        std::int64_t seen = last_request.load();
        while (seen < at && !last_request.compare_exchange_weak(seen, at)) {}
        auto guard = service().enter_flight(key);
        if (!guard) continue;
        do {
          if (++inside != 1) ++overlaps;
          last_run = ++clock;
          std::this_thread::yield();
          --inside;
        } while (guard->take_dirty_or_finish());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GT(last_run.load(), last_request.load());
  EXPECT_FALSE(service().is_running(key));
}

TEST(RetryDelay, ReadsAnyOffsetAndNeverGoesNegative) {
  const core::time::Instant now{1'900'000'000, 500'000'000};
  struct Case {
    std::string text;
    std::optional<std::chrono::nanoseconds> delay;
  };
  const auto until_2030 = std::chrono::seconds(1'893'448'800 - 1'900'000'000) - 500ms;
  const std::vector<Case> cases = {
      {core::time::format_rfc3339_utc(core::time::Instant{now.seconds - 3600, now.nanos}), 0ns},
      {core::time::format_rfc3339_utc(now), 0ns},
      {core::time::format_rfc3339_utc(core::time::Instant{now.seconds + 90, now.nanos}), 90s},
      {"2030-01-01T00:00:00+02:00", until_2030 < 0ns ? 0ns : until_2030},
      {"2040-01-01T00:00:00.25Z", std::chrono::seconds(2'208'988'800 - 1'900'000'000) - 250ms},
      {"soon", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(retry_delay(c.text, now), c.delay) << c.text;
}

TEST(LoopIntervalTest, ALateTickIsFollowedAFullPeriodAfterItWasTaken) {
  const LoopTimer::TimePoint start{};
  LoopInterval interval(start, 300s);
  EXPECT_TRUE(interval.due(start)) << "the first tick is due at once";
  interval.take(start);
  EXPECT_EQ(interval.next_due(), start + 300s);
  interval.take(start + 12min);  // busy past two ticks: one fires, none is made up
  EXPECT_EQ(interval.next_due(), start + 12min + 300s);
}

// The select starts at the drawn source and leaves the others as they are.
TEST_F(SchedulingTest, TheSelectTakesTheFirstReadySourceFromItsStart) {
  bind_ready("w1");
  ASSERT_TRUE(service().account());  // the hook announces only the active account's workspaces
  auto conn = repo_->db().acquire();
  ASSERT_TRUE(conn);
  const std::vector<core::domain::DomainMutation> mutation{
      {core::domain::DomainEntityKey::make(core::domain::DomainEntityType::Workspace, "w1", "w1"), 2}};
  SteadyLoopTimer timer;
  const auto now = timer.now();
  for (int start = 0; start < 4; ++start) {
    SCOPED_TRACE(start);
    // All four ready: a queued id, a due tick, a stored wake-up, a passed retry sleep.
    while (runtime_->dirty_workspaces.try_recv()) {}
    ASSERT_TRUE(runtime_->outbox_hook->on_mutations(**conn, core::domain::CommandContext::local("test"), mutation));
    service().wake_retry_scheduler();
    LoopInterval interval(now, kBackgroundInterval);
    auto outcome = select_background(runtime_->dirty_workspaces, timer, interval, now, [start] { return start; });
    const BackgroundEvent expected[] = {BackgroundEvent::Workspace, BackgroundEvent::Tick, BackgroundEvent::Wakeup,
                                        BackgroundEvent::RetrySleep};
    EXPECT_EQ(outcome.event, expected[start]);
    if (start == 0) EXPECT_EQ(outcome.workspace_id, "w1");
    if (start != 0) EXPECT_TRUE(runtime_->dirty_workspaces.try_recv()) << "the id stays queued";
    if (start != 1) EXPECT_TRUE(interval.due(now)) << "the tick stays due";
  }
  // Two wake-ups are one.
  while (runtime_->dirty_workspaces.try_recv()) {}
  ASSERT_TRUE(runtime_->outbox_hook->on_mutations(**conn, core::domain::CommandContext::local("test"), mutation));
  service().wake_retry_scheduler();
  service().wake_retry_scheduler();
  LoopInterval later(now + 1h, kBackgroundInterval);
  EXPECT_EQ(select_background(runtime_->dirty_workspaces, timer, later, now + 1h, [] { return 2; }).event,
            BackgroundEvent::Wakeup);
  EXPECT_EQ(select_background(runtime_->dirty_workspaces, timer, later, now + 1h, [] { return 2; }).event,
            BackgroundEvent::Workspace);
}

// Virtual time: a wait with nothing ready jumps to its deadline (and the service clock with
// it), unless the test's step made something ready.
class VirtualTimer final : public LoopTimer {
 public:
  std::function<bool(int)> step;
  std::shared_ptr<ManualClock> utc;
  std::vector<std::chrono::nanoseconds> sleeps;
  std::vector<std::chrono::nanoseconds> jumps;

  TimePoint now() override { return now_; }
  void sleep_for(std::chrono::nanoseconds d) override {
    sleeps.push_back(d);
    advance(d);
  }
  void wait_until(core::Mutex& mu, core::CondVar&, TimePoint deadline) override OSTREL_REQUIRES(mu) {
    mu.unlock();
    const bool happened = step(waits_++);
    mu.lock();
    if (!happened && deadline > now_) {
      jumps.push_back(deadline - now_);
      advance(deadline - now_);
    }
  }

 private:
  void advance(std::chrono::nanoseconds d) {
    now_ += d;
    utc->advance(d);
  }
  TimePoint now_{};
  int waits_ = 0;
};

class BackgroundLoopTest : public SyncServiceTest {
 protected:
  void SetUp() override {
    timer_ = std::make_shared<VirtualTimer>();
    timer_->utc = clock_;
    loop_timer_ = timer_;
    SyncServiceTest::SetUp();
  }
  void dirty(std::string_view w) {
    auto conn = repo_->db().acquire();
    ASSERT_TRUE(conn);
    const std::vector<core::domain::DomainMutation> mutation{
        {core::domain::DomainEntityKey::make(core::domain::DomainEntityType::Workspace, w, w), 2}};
    ASSERT_TRUE(runtime_->outbox_hook->on_mutations(**conn, core::domain::CommandContext::local("test"), mutation));
  }
  void run() {
    auto receiver = runtime_->dirty_workspaces;
    runtime_->service.run_background(receiver);
  }
  std::shared_ptr<VirtualTimer> timer_;
};

TEST_F(BackgroundLoopTest, TickAtOnceThenCollectedWorkspacesThenTheNextTick) {
  bind_ready("w1");
  bind_ready("w2");
  ASSERT_TRUE(service().account());
  timer_->step = [&](int wait) {
    switch (wait) {
      case 0:
        EXPECT_EQ(exchange_->pulls("w1"), 1) << "the first tick is due at once";
        dirty("w1");
        dirty("w2");
        dirty("w1");
        return true;
      case 1:
        EXPECT_EQ(exchange_->pulls("w1"), 2) << "each collected workspace once";
        EXPECT_EQ(exchange_->pulls("w2"), 2);
        return false;  // on to the next tick
      default:
        runtime_->outbox_hook.reset();  // the channel closes with its sender
        return true;
    }
  };
  run();
  EXPECT_EQ(timer_->sleeps, (std::vector<std::chrono::nanoseconds>{kDirtyCollectPause}));
  ASSERT_EQ(timer_->jumps.size(), 1u);
  EXPECT_EQ(timer_->jumps[0], kBackgroundInterval - kDirtyCollectPause) << "the tick keeps its schedule";
  EXPECT_EQ(exchange_->pulls("w1"), 3);
}

TEST_F(BackgroundLoopTest, ADueRetryRunsItsWorkspaceAndAFailureDefersIt) {
  bind_ready("w1");
  ASSERT_TRUE(service().account());
  intent("w1", "v1", "pending", "'" + core::time::format_rfc3339_utc(core::time::Instant{kNow.seconds + 90, 0}) + "'");
  exchange_->on_pull = [&](const SyncBinding&) -> SyncResult<void> {
    return exchange_->pulls("w1") == 1 ? SyncResult<void>() : sync_fail(SyncError::TransportFailed);
  };
  timer_->step = [&](int wait) {
    if (wait == 0) return false;  // after the first tick: sleep until the retry
    runtime_->outbox_hook.reset();
    return true;
  };
  run();
  ASSERT_FALSE(timer_->jumps.empty());
  EXPECT_EQ(timer_->jumps[0], 90s);
  EXPECT_EQ(exchange_->pulls("w1"), 2);
  EXPECT_EQ(cell("SELECT next_attempt_at FROM cloud_sync_outbox"),
            core::time::format_rfc3339_utc(core::time::Instant{kNow.seconds + 120, 0}))
      << "30 s after the failed retry";
  EXPECT_EQ(binding_cell("w1", "last_error"), "cloud_sync_transport_failed");
}

// A Retry-After the service gave holds the account's runs back, and the loop sleeps until it
// has passed even when a retry is due earlier.
TEST_F(BackgroundLoopTest, ARetryWaitsForTheServicesRetryAfter) {
  bind_ready("w1");
  ASSERT_TRUE(service().account());
  intent("w1", "v1", "pending", "'" + core::time::format_rfc3339_utc(core::time::Instant{kNow.seconds + 90, 0}) + "'");
  RemoteSyncProblem asked;
  asked.code = "rate_limited";
  asked.http_status = 429;
  asked.retry_after_seconds = 600;
  service().record_remote_problem("acc-a", asked, std::nullopt);
  // A failing run defers the retry, so the loop waits again after it.
  exchange_->on_pull = [&](const SyncBinding&) -> SyncResult<void> { return sync_fail(SyncError::TransportFailed); };
  // The first tick (at once) and the second (300 s) send nothing, and the loop does not wake
  // for the retry due at 90 s; at 600 s the workspace runs (the tick and the retry are both
  // due then, in either order).
  timer_->step = [&](int wait) {
    if (wait < 2) {
      EXPECT_EQ(exchange_->pulls("w1"), 0) << "wait " << wait;
      return false;
    }
    EXPECT_GE(exchange_->pulls("w1"), 1) << "the run after the wait";
    runtime_->outbox_hook.reset();
    return true;
  };
  run();
  ASSERT_GE(timer_->jumps.size(), 2u);
  EXPECT_EQ(timer_->jumps[0], 300s);
  EXPECT_EQ(timer_->jumps[1], 300s);
}

}  // namespace
}  // namespace ostrel::sync
