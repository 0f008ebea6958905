// A fixed set of worker threads that run posted jobs in the order they were posted. The
// desktop's commands run here, never on the window's main thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "ostrel/core/mutex.hpp"

namespace ostrel::app {

class WorkerPool {
 public:
  using Clock = std::chrono::steady_clock;

  // What a thread does once a job has returned.
  enum class AfterJob : std::uint8_t {
    Keep,  // the heap stays as the job left it
    // Free heap memory goes back to the system: a thread's allocator arena otherwise keeps the
    // peak of the largest job it ran (an export, a large response) for the life of the process.
    // The first such pool also fixes the allocator's thresholds for the whole process: blocks
    // from 4 MiB up are mapped on their own, and an arena keeps at most 4 MiB free on top.
    ReleaseHeap,
  };

  // At least one thread.
  explicit WorkerPool(std::size_t threads, AfterJob after_job = AfterJob::Keep);
  // Runs the jobs already posted, then joins the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a job; once the pool is closing, the job is dropped.
  void post(std::function<void()> job);

  // Takes no more jobs, and waits until the queued and running jobs have finished or the
  // deadline has passed: true when they all finished (the destructor then joins at once).
  bool finish_by(Clock::time_point deadline);

 private:
  void run();

  core::Mutex mu_;
  core::CondVar wake_;
  core::CondVar idle_;
  std::deque<std::function<void()>> jobs_ OSTREL_GUARDED_BY(mu_);
  std::size_t running_ OSTREL_GUARDED_BY(mu_) = 0;
  bool stopping_ OSTREL_GUARDED_BY(mu_) = false;
  const AfterJob after_job_;
  std::vector<std::thread> threads_;
};

// How many threads each of the dispatcher's pools has. Each pool holds one kind of wait, so
// that no command queues behind a wait it does not share.
struct CommandPoolSizes {
  std::size_t quick = 8;  // reads of the local database and of the program's state: wait on nothing
  std::size_t writes = 4;  // local writes: wait on the database's write lock or a file's flush
  std::size_t keyring = 4;  // wait on the keyring (a locked collection, a service that does not answer)
  std::size_t long_work = 32;  // wait on a peer, a person or a large file
  std::size_t control = 2;  // stop and cancel
};

// The dispatcher's pools. Long work queues behind long work only: it never takes the threads
// that short commands and stops need; its threads give free heap memory back after each job.
// Destruction runs what was posted, then joins.
class CommandPools {
 public:
  explicit CommandPools(CommandPoolSizes sizes = {})
      : quick_(sizes.quick),
        writes_(sizes.writes),
        keyring_(sizes.keyring),
        long_work_(sizes.long_work, WorkerPool::AfterJob::ReleaseHeap),
        control_(sizes.control) {}

  WorkerPool& quick() { return quick_; }
  WorkerPool& writes() { return writes_; }
  WorkerPool& keyring() { return keyring_; }
  WorkerPool& long_work() { return long_work_; }
  WorkerPool& control() { return control_; }

  // Every pool's finish_by with the one deadline: true when all their jobs finished.
  bool finish_by(WorkerPool::Clock::time_point deadline);

 private:
  WorkerPool quick_;
  WorkerPool writes_;
  WorkerPool keyring_;
  WorkerPool long_work_;
  WorkerPool control_;
};

// The end of the program's commands: waits up to `bound` for the jobs posted and running,
// and when one is still waiting then (on the keyring, a lock, a peer), ends the process with
// `status` at once, without the clean-up that would join it. The local database is
// consistent at every commit, so nothing is lost but the unfinished work. Returns when every
// job finished; the caller then releases the pools and what their jobs used.
void finish_or_exit(CommandPools& pools, std::chrono::milliseconds bound, int status);

}  // namespace ostrel::app
