#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/app/worker_pool.hpp"

extern char** environ;

namespace ostrel::app {
namespace {

using namespace std::chrono_literals;

// A heap whose resident size the jobs set, as glibc's keeps its peak until it is trimmed.
struct FakeHeap {
  std::atomic<std::size_t> resident{100 << 20};
  std::atomic<int> trims{0};
  HeapWatch watch{HeapWatch::Hooks{.resident = [this] { return resident.load(); },
                                   .release =
                                       [this] {
                                         ++trims;
                                         resident = 100 << 20;
                                       }}};
};

// Memory goes back after a job that left the heap grown by much, and once the pool is idle
// after jobs that grew it by a little; never after every job.
TEST(HeapWatch, ReleasesAfterLargeJobsAndWhenIdleNotAfterEveryJob) {
  constexpr std::size_t kMiB = 1 << 20;
  struct Case {
    const char* name;
    int jobs;
    std::size_t growth_per_job;
    bool one_at_a_time;  // each job waits until the pool is idle again
    int trims;
  };
  const Case cases[] = {
      {"small jobs that grow nothing", 50, 0, true, 0},
      {"small jobs that grow little, one at a time", 20, 1 * kMiB, true, 2},
      {"a queue of jobs that grow a little: once, when idle", 20, 1 * kMiB, false, 1},
      {"large reads one at a time: after each", 16, 24 * kMiB, true, 16},
      {"large jobs queued: after those that grow past the bound, and when idle", 8, 40 * kMiB, false, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHeap heap;
    const auto grow = [&] { heap.resident += c.growth_per_job; };
    if (c.one_at_a_time) {
      // A pool of its own for each job: it is idle once the job is done.
      for (int i = 0; i < c.jobs; ++i) {
        WorkerPool pool(1, WorkerPool::AfterJob::ReleaseHeap, heap.watch);
        pool.post(grow);
        EXPECT_TRUE(pool.finish_by(WorkerPool::Clock::now() + 60s));
      }
    } else {
      // Every job queued before the first runs: only the last leaves the pool idle.
      WorkerPool pool(1, WorkerPool::AfterJob::ReleaseHeap, heap.watch);
      std::atomic<bool> go = false;
      for (int i = 0; i < c.jobs; ++i) {
        pool.post([&] {
          while (!go) std::this_thread::yield();
          grow();
        });
      }
      go = true;
      EXPECT_TRUE(pool.finish_by(WorkerPool::Clock::now() + 60s));
    }
    EXPECT_EQ(heap.trims.load(), c.trims);
    EXPECT_EQ(heap.watch.releases(), static_cast<std::size_t>(c.trims));
  }
}

// What is queued when the program ends still runs, within the bound; nothing is taken after.
TEST(CommandPools, QueuedJobsFinishWithinTheBound) {
  CommandPools pools({.quick = 2, .writes = 1, .keyring = 1, .long_work = 1, .control = 1});
  std::atomic<int> ran = 0;
  for (WorkerPool* pool : {&pools.quick(), &pools.writes(), &pools.keyring(), &pools.long_work(), &pools.control()}) {
    for (int i = 0; i < 5; ++i) {
      pool->post([&] {
        std::this_thread::sleep_for(2ms);
        ++ran;
      });
    }
  }
  EXPECT_TRUE(pools.finish_by(WorkerPool::Clock::now() + 60s));
  EXPECT_EQ(ran.load(), 25);
  pools.quick().post([&] { ++ran; });
  EXPECT_TRUE(pools.finish_by(WorkerPool::Clock::now() + 60s));
  EXPECT_EQ(ran.load(), 25);
}

// A job that never ends (a keyring nobody unlocks) does not keep the process alive past the
// bound: the process ends with the status given. Run in a new process of this test binary.
TEST(CommandPools, AJobThatNeverEndsDoesNotKeepTheProcessPastTheBound) {
  if (std::getenv("OSTREL_TEST_STUCK_EXIT") != nullptr) {
    CommandPools pools({.quick = 1, .writes = 1, .keyring = 1, .long_work = 1, .control = 1});
    pools.keyring().post([] {
      for (;;) pause();
    });
    pools.quick().post([] {});  // and a pool that finishes
    finish_or_exit(pools, 200ms, 7);
    std::_Exit(0);  // every job finished: not this case
  }
  const std::string filter = "--gtest_filter=CommandPools.AJobThatNeverEndsDoesNotKeepTheProcessPastTheBound";
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.emplace_back("OSTREL_TEST_STUCK_EXIT=1");
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::vector<char*> argv = {self.data(), const_cast<char*>(filter.c_str()), nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  pid_t done = 0;
  // Only a guard against a child that never ends, which is the fault.
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    done = waitpid(child, &status, WNOHANG);
    if (done != 0) break;
    std::this_thread::sleep_for(20ms);
  }
  if (done == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the process stayed on, joined on its stuck worker";
  }
  ASSERT_EQ(done, child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

}  // namespace
}  // namespace ostrel::app
