#include "worker_threads.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace ostrel::mcp::worker_threads {

struct Completion::State {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
};

void Completion::wait() const {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->done; });
}

namespace {

// One kept thread: its next job, handed over under its own lock.
struct Worker {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::function<void()>> job;
  std::shared_ptr<Completion::State> completion;
};

// The idle threads, most recently used last.
struct Idle {
  std::mutex mutex;
  std::vector<std::shared_ptr<Worker>> workers;
};

Idle& idle() {
  // Never destroyed: kept threads may still reach it while static objects are torn down.
  static Idle* const threads = new Idle;
  return *threads;
}

void serve(const std::shared_ptr<Worker>& self) {
  while (true) {
    std::function<void()> job;
    std::shared_ptr<Completion::State> completion;
    {
      std::unique_lock lock(self->mutex);
      self->changed.wait(lock, [&] { return self->job.has_value(); });
      job = std::move(*self->job);
      self->job.reset();
      completion = std::move(self->completion);
    }
    job();
    // What the job holds is released, and the thread is idle again, before its caller is
    // told: a job started after wait() returned finds this thread.
    job = nullptr;
    {
      std::lock_guard lock(idle().mutex);
      idle().workers.push_back(self);
    }
    {
      std::lock_guard lock(completion->mutex);
      completion->done = true;
    }
    completion->changed.notify_all();
  }
}

}  // namespace

Completion start(std::function<void()> job) {
  auto completion = std::make_shared<Completion::State>();
  std::shared_ptr<Worker> worker;
  {
    std::lock_guard lock(idle().mutex);
    if (!idle().workers.empty()) {
      worker = std::move(idle().workers.back());
      idle().workers.pop_back();
    }
  }
  const bool fresh = worker == nullptr;
  if (fresh) worker = std::make_shared<Worker>();
  {
    std::lock_guard lock(worker->mutex);
    worker->job = std::move(job);
    worker->completion = completion;
  }
  if (fresh) {
    std::thread([worker] { serve(worker); }).detach();
  } else {
    worker->changed.notify_one();
  }
  return Completion(std::move(completion));
}

}  // namespace ostrel::mcp::worker_threads
