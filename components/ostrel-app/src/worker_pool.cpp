#include "ostrel/app/worker_pool.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace ostrel::app {

WorkerPool::WorkerPool(std::size_t threads) {
  threads = std::max<std::size_t>(threads, 1);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
  {
    core::MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::post(std::function<void()> job) {
  {
    core::MutexLock lock(mu_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

bool WorkerPool::finish_by(Clock::time_point deadline) {
  core::MutexLock lock(mu_);
  stopping_ = true;
  wake_.notify_all();
  while (!jobs_.empty() || running_ != 0) {
    if (!idle_.wait_until(mu_, deadline)) return jobs_.empty() && running_ == 0;
  }
  return true;
}

void WorkerPool::run() {
  for (;;) {
    std::function<void()> job;
    {
      core::MutexLock lock(mu_);
      while (jobs_.empty() && !stopping_) wake_.wait(mu_);
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      ++running_;
    }
    job();
    job = nullptr;  // what the job held goes before it counts as finished
    {
      core::MutexLock lock(mu_);
      --running_;
      if (jobs_.empty() && running_ == 0) idle_.notify_all();
    }
  }
}

bool CommandPools::finish_by(WorkerPool::Clock::time_point deadline) {
  bool finished = true;
  for (WorkerPool* pool : {&control_, &quick_, &writes_, &keyring_, &long_work_}) {
    finished = pool->finish_by(deadline) && finished;
  }
  return finished;
}

void finish_or_exit(CommandPools& pools, std::chrono::milliseconds bound, int status) {
  if (pools.finish_by(WorkerPool::Clock::now() + bound)) return;
  std::fprintf(stderr, "Ostrel ended with commands still waiting after %lld ms.\n",
               static_cast<long long>(bound.count()));
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace ostrel::app
