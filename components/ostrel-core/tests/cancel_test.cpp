/*
 * Exercises CancelToken as shared state: copies see one another's cancellation, callbacks run
 * once, and children follow their parent. CancelRegistration controls how long a callback stays
 * registered. The timing tests use real clocks and threads, with wide margins between the expected
 * wait and the limit.
 */
#include "ostrel/core/cancel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace ostrel::core {
namespace {

using namespace std::chrono_literals;
using Clock = CancelToken::Clock;

TEST(CancelToken, CancelRunsCallbacksOnceInOrder) {
  CancelToken token;
  std::vector<int> order;
  auto r1 = token.on_cancel([&] { order.push_back(1); });
  auto r2 = token.on_cancel([&] { order.push_back(2); });
  EXPECT_TRUE(r1.active());
  EXPECT_FALSE(token.is_cancelled());
  // Cancelling through the copy must show on the original, since both refer to the same state; the
  // second cancel below must not run the callbacks again.
  CancelToken copy = token;
  copy.cancel();
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_TRUE(token.stop_requested());
  token.cancel();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_FALSE(r1.active());
}

TEST(CancelToken, RegisteringOnACancelledTokenRunsAtOnce) {
  CancelToken token;
  token.cancel();
  int runs = 0;
  // The callback runs inside on_cancel() itself, so nothing remains to unregister and the
  // registration comes back inactive.
  auto reg = token.on_cancel([&] { ++runs; });
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(reg.active());
}

TEST(CancelToken, DroppedRegistrationDoesNotRun) {
  CancelToken token;
  int runs = 0;
  {
    auto reg = token.on_cancel([&] { ++runs; });
  }
  // The amounts 1, 10 and 100 reveal which callbacks ran: a total of 10 means just the moved
  // registration survived, while the one that left its scope and the one that was reset stayed
  // silent.
  auto kept = token.on_cancel([&] { runs += 10; });
  auto reset = token.on_cancel([&] { runs += 100; });
  reset.reset();
  CancelRegistration moved = std::move(kept);
  token.cancel();
  EXPECT_EQ(runs, 10);
}

TEST(CancelToken, CallbacksMayUseTheTokenAndTheirRegistration) {
  CancelToken token;
  // Held by pointer so that the callback can destroy its own registration while it is running.
  auto reg = std::make_unique<CancelRegistration>();
  bool saw_cancelled = false;
  *reg = token.on_cancel([&] {
    saw_cancelled = token.is_cancelled();
    token.cancel();  // no effect, no deadlock
    reg.reset();  // unregistering itself from inside does not wait for itself
  });
  token.cancel();
  EXPECT_TRUE(saw_cancelled);
  EXPECT_EQ(reg, nullptr);
}

TEST(CancelToken, UnregisteringWaitsForARunningCallback) {
  CancelToken token;
  std::promise<void> started;
  std::atomic<bool> finished{false};
  auto reg = token.on_cancel([&] {
    started.set_value();
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  std::thread canceller([&] { token.cancel(); });
  // Waiting for the signal ensures the callback is already running when reset() is called;
  // otherwise it could be unregistered before it started and finished would stay false.
  started.get_future().wait();
  reg.reset();  // must not return while the callback still runs
  EXPECT_TRUE(finished.load());
  canceller.join();
}

TEST(CancelToken, DeadlineAndRemaining) {
  CancelToken plain;
  EXPECT_FALSE(plain.deadline().has_value());
  EXPECT_FALSE(plain.remaining().has_value());
  EXPECT_FALSE(plain.expired());

  CancelToken past = CancelToken::with_deadline(Clock::now() - 1ms);
  EXPECT_TRUE(past.expired());
  // A passed deadline requests a stop but does not count as cancelled, and the remaining time is
  // held at zero instead of going negative.
  EXPECT_TRUE(past.stop_requested());
  EXPECT_FALSE(past.is_cancelled());
  EXPECT_EQ(past.remaining(), Clock::duration::zero());

  CancelToken future = CancelToken::with_timeout(1h);
  EXPECT_FALSE(future.expired());
  ASSERT_TRUE(future.remaining().has_value());
  EXPECT_GT(*future.remaining(), 59min);
}

TEST(CancelToken, WaitReturnsAtTimeDeadlineOrCancel) {
  CancelToken token;
  auto t0 = Clock::now();
  // False means the wait ran its full time with no stop; a deadline or a cancel gives true, as the
  // next two waits show.
  EXPECT_FALSE(token.wait_for(20ms));
  EXPECT_GE(Clock::now() - t0, 20ms);

  CancelToken short_deadline = CancelToken::with_timeout(30ms);
  t0 = Clock::now();
  EXPECT_TRUE(short_deadline.wait_for(10s));
  EXPECT_LT(Clock::now() - t0, 5s);

  CancelToken cancelled_later;
  std::thread canceller([&] {
    std::this_thread::sleep_for(30ms);
    cancelled_later.cancel();
  });
  t0 = Clock::now();
  EXPECT_TRUE(cancelled_later.wait_for(10s));
  EXPECT_LT(Clock::now() - t0, 5s);
  canceller.join();
  EXPECT_TRUE(cancelled_later.wait_until(Clock::now() + 10s));  // returns at once now
}

TEST(CancelToken, ChildrenFollowTheirParent) {
  CancelToken parent = CancelToken::with_timeout(1h);
  // Asking for two hours under a parent with one hour yields the parent's deadline, so a child
  // cannot outlast it.
  CancelToken child = parent.child(Clock::now() + 2h);
  EXPECT_EQ(child.deadline(), parent.deadline());  // the earlier deadline wins
  CancelToken tighter = parent.child_with_timeout(1s);
  EXPECT_LT(*tighter.deadline(), *parent.deadline());

  // Cancelling a child leaves the parent alone.
  tighter.cancel();
  EXPECT_FALSE(parent.is_cancelled());

  int child_callbacks = 0;
  auto reg = child.on_cancel([&] { ++child_callbacks; });
  // Cancelling the parent must reach two levels down.
  CancelToken grandchild = child.child();
  parent.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_EQ(child_callbacks, 1);

  // A child of a cancelled token starts cancelled.
  EXPECT_TRUE(parent.child().is_cancelled());
}

TEST(CancelToken, DroppedChildrenUnlinkFromTheirParent) {
  CancelToken parent;
  for (int i = 0; i < 1000; ++i) {
    CancelToken child = parent.child();
    (void)child;
  }
  std::atomic<int> runs{0};
  auto reg = parent.on_cancel([&] { ++runs; });
  parent.cancel();
  EXPECT_EQ(runs.load(), 1);
}

TEST(CancelToken, ConcurrentCancelRegisterAndWait) {
  for (int round = 0; round < 50; ++round) {
    CancelToken token;
    std::atomic<int> runs{0};
    std::vector<std::thread> threads;
    // Sized up front so that each thread writes its own slot without a lock and no slot moves.
    std::vector<CancelRegistration> regs(8);
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        // Each callback runs once whichever side wins the race: either cancel() finds it
        // registered, or on_cancel() sees the cancelled token and runs it at once. The total is
        // therefore 8 in every round.
        regs[static_cast<std::size_t>(t)] = token.on_cancel([&] { ++runs; });
        token.wait_for(5s);
      });
    }
    std::thread canceller([&] { token.cancel(); });
    canceller.join();
    for (auto& th : threads) th.join();
    EXPECT_EQ(runs.load(), 8);
  }
}

}  // namespace
}  // namespace ostrel::core
