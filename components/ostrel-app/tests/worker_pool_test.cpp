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
