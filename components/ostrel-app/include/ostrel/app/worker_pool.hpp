// A fixed set of worker threads that run posted jobs in the order they were posted. The
// desktop's commands run here, never on the window's main thread.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "ostrel/core/mutex.hpp"

namespace ostrel::app {

class WorkerPool {
 public:
  // At least one thread.
  explicit WorkerPool(std::size_t threads);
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
  std::vector<std::thread> threads_;
};

}  // namespace ostrel::app
