// Call control: the per-thread flag slot and the bounded and cooperative wrappers.
#include "harness.hpp"

namespace ostrel::mcp::testing {
namespace {

using call_control::bounded_for;
using call_control::cooperative;

// Waits until its token stops it, then fails with its own error.
core::Result<int> wait_for_stop(const core::CancelToken& token) {
  (void)token.wait_until(std::chrono::steady_clock::now() + 30s);
  // The same error comes back whether the token was cancelled or the 30 s ran out. The tests
  // expect the wrappers' own messages, so this text in a result would mean the operation's error
  // had been passed through.
  return core::fail(core::AppError::api_cancelled("stopped"));
}

TEST(CallControl, BoundedPassesTheOperationsOwnOutcomeThrough) {
  EXPECT_EQ(bounded_for<int>(10s, [](const core::CancelToken&) -> core::Result<int> { return 5; }), 5);
  auto own = bounded_for<int>(10s, [](const core::CancelToken&) -> core::Result<int> {
    return core::fail(core::AppError::validation("mine"));
  });
  ASSERT_FALSE(own.has_value());
  EXPECT_EQ(own.error().message(), core::AppError::validation("mine").message());
}

TEST(CallControl, BoundedStopsAtItsDeadlineWithoutAFlag) {
  EXPECT_FALSE(call_control::current().has_value());
  // The wrapper's 100 ms ends long before the operation's own 30 s, so the answer has to come from
  // the deadline. No flag is installed on this thread, which shows that the deadline does not
  // depend on one.
  auto r = bounded_for<int>(100ms, wait_for_stop);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "QUERY_TIMEOUT");
  EXPECT_EQ(r.error().text(), call_control::kDeadlineMessage);
}

TEST(CallControl, BoundedStopsWhenTheCallIsCancelled) {
  core::CancelToken flag;
  std::optional<core::Result<int>> r;
  // The thread borrows flag, so it must be joined before flag goes out of scope. The 50 ms pause
  // leaves time for the check at the start of the work to see an uncancelled call.
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    flag.cancel();
  });
  call_control::with_cancellation(flag, [&] {
    EXPECT_FALSE(call_control::is_cancelled());
    r = bounded_for<int>(30s, wait_for_stop);
    EXPECT_TRUE(call_control::is_cancelled());
  });
  canceller.join();
  ASSERT_TRUE(r && !r->has_value());
  EXPECT_EQ(r->error().text(), call_control::kCancelledMessage);
  EXPECT_FALSE(call_control::is_cancelled());
}

TEST(CallControl, AnAlreadyCancelledCallNeverStartsTheOperation) {
  core::CancelToken flag;
  flag.cancel();
  int runs = 0;
  bool asked = false;
  call_control::with_cancellation(flag, [&] {
    // Both operations would raise runs, so the zero checked at the end covers both wrappers:
    // neither may start its operation once the flag is set.
    auto b = call_control::bounded<int>([&](const core::CancelToken&) -> core::Result<int> { return ++runs; });
    EXPECT_EQ(b.error().text(), call_control::kCancelledMessage);
    auto c = cooperative<int>([&](const core::CancelToken&) -> core::Result<int> { return ++runs; },
                              [&] { return asked = false; });
    EXPECT_EQ(c.error().text(), call_control::kCooperativeMessage);
  });
  EXPECT_EQ(runs, 0);
}

TEST(CallControl, TheSlotIsEmptiedWhenTheWorkThrows) {
  EXPECT_THROW(call_control::with_cancellation(core::CancelToken(), [] { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_FALSE(call_control::current().has_value());
}

TEST(CallControl, CooperativeGivesAFoundOperationItsGraceAndDiscardsItsResult) {
  core::CancelToken flag;
  std::atomic<bool> stop_requested{false};
  std::optional<core::Result<int>> r;
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    flag.cancel();
  });
  call_control::with_cancellation(flag, [&] {
    r = cooperative<int>(
        [&](const core::CancelToken& token) -> core::Result<int> {
          // Ends by itself soon after it is asked to, well within the grace.
          while (!stop_requested) std::this_thread::sleep_for(5ms);
          // The stop request goes out first and the token is left alone during the grace, so an
          // operation that ends in time still sees it uncancelled. The 42 is then dropped in
          // favour of kCooperativeMessage.
          EXPECT_FALSE(token.is_cancelled());
          return 42;
        },
        [&] { return stop_requested = true; });
  });
  canceller.join();
  ASSERT_TRUE(r && !r->has_value());
  EXPECT_EQ(r->error().text(), call_control::kCooperativeMessage);
}

TEST(CallControl, CooperativeStopsAnOperationTheRegistryDoesNotKnow) {
  core::CancelToken flag;
  std::optional<core::Result<int>> r;
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    flag.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  // A false from the second callback says the operation was not found. The token must then be
  // cancelled at once, since wait_for_stop would otherwise sit for its 30 s, three times the bound
  // checked below.
  call_control::with_cancellation(flag, [&] { r = cooperative<int>(wait_for_stop, [] { return false; }); });
  canceller.join();
  ASSERT_TRUE(r && !r->has_value());
  EXPECT_EQ(r->error().text(), call_control::kCooperativeMessage);
  // No grace: stopped as soon as the cancel request came back empty.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

}  // namespace
}  // namespace ostrel::mcp::testing
