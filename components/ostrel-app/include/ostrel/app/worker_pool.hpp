// A fixed set of worker threads that run posted jobs in the order they were posted. The
// desktop's commands run here, never on the window's main thread.
#pragma once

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

  // Queues a job; after the destructor has begun, the job is dropped.
  void post(std::function<void()> job);

 private:
  void run();

  core::Mutex mu_;
  core::CondVar wake_;
  std::deque<std::function<void()>> jobs_ OSTREL_GUARDED_BY(mu_);
  bool stopping_ OSTREL_GUARDED_BY(mu_) = false;
  const AfterJob after_job_;
  std::vector<std::thread> threads_;
};

// How many threads each of the dispatcher's pools has.
struct CommandPoolSizes {
  std::size_t quick = 8;  // local reads and writes
  std::size_t long_work = 32;  // work that waits on a peer, a person or a large file
  std::size_t control = 2;  // stop and cancel
};

// The dispatcher's pools. Long work queues behind long work only: it never takes the threads
// that short commands and stops need; its threads give free heap memory back after each job.
// Destruction runs what was posted, then joins.
class CommandPools {
 public:
  explicit CommandPools(CommandPoolSizes sizes = {})
      : quick_(sizes.quick), long_work_(sizes.long_work, WorkerPool::AfterJob::ReleaseHeap), control_(sizes.control) {}

  WorkerPool& quick() { return quick_; }
  WorkerPool& long_work() { return long_work_; }
  WorkerPool& control() { return control_; }

 private:
  WorkerPool quick_;
  WorkerPool long_work_;
  WorkerPool control_;
};

}  // namespace ostrel::app
