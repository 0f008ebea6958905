// Kept worker threads: a finished job's thread takes the next job, and a job never waits
// behind one that is still running.
#include <future>

#include "harness.hpp"
#include "worker_threads.hpp"

namespace ostrel::mcp::testing {
namespace {

TEST(WorkerThreads, AnIdleThreadIsReusedAndABusyOneIsNot) {
  std::thread::id first, second;
  worker_threads::start([&] { first = std::this_thread::get_id(); }).wait();
  worker_threads::start([&] { second = std::this_thread::get_id(); }).wait();
  EXPECT_NE(first, std::this_thread::get_id());
  EXPECT_EQ(first, second);

  // The first job blocks until the second has run: each needs a thread of its own.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread::id blocked, beside;
  const auto held = worker_threads::start([&, released] {
    blocked = std::this_thread::get_id();
    released.wait();
  });
  worker_threads::start([&] { beside = std::this_thread::get_id(); }).wait();
  release.set_value();
  held.wait();
  EXPECT_NE(blocked, beside);
}

}  // namespace
}  // namespace ostrel::mcp::testing
