// A fixed set of worker threads that run posted jobs in the order they were posted. The
// desktop's commands run here, never on the window's main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "ostrel/core/mutex.hpp"

namespace ostrel::app {

// When the free heap memory of the process goes back to the system. A thread's allocator
// arena otherwise keeps the peak of the largest job it ran (a read of every saved request, an
// export, a large response) for the life of the process; but giving it back walks the whole
// heap and holds up other threads' allocations, so it is done only when the process has grown
// since it was last done: by kAfterJob after any job, or by kWhenIdle once a pool has nothing
// queued or running (measured from the last release made when a pool was idle, since one made
// while other jobs held their memory gives little back). One release at a time; a pool that goes
// idle during one has it run once more.
class HeapWatch {
 public:
  static constexpr std::size_t kAfterJob = std::size_t{64} << 20;
  static constexpr std::size_t kWhenIdle = std::size_t{8} << 20;

  struct Hooks {
    std::function<std::size_t()> resident;  // the process's resident bytes
    std::function<void()> release;  // gives free heap memory back
  };
  explicit HeapWatch(Hooks hooks);
  HeapWatch(const HeapWatch&) = delete;
  HeapWatch& operator=(const HeapWatch&) = delete;

  // The process's own: /proc/self/statm and malloc_trim (nothing under a sanitizer, whose
  // allocator is not glibc's).
  static HeapWatch& process();

  // After a job of a pool; `pool_idle` when the pool then has nothing queued or running.
  void job_done(bool pool_idle);
  // How many times memory was given back.
  std::size_t releases() const noexcept { return releases_.load(); }

 private:
  Hooks hooks_;
  std::atomic<std::size_t> busy_baseline_;  // resident after the last release
  std::atomic<std::size_t> idle_baseline_;  // resident after the last release once a pool was idle
  std::atomic<bool> releasing_{false};
  std::atomic<bool> again_{false};  // a pool went idle during a release
  std::atomic<std::size_t> releases_{0};
};

class WorkerPool {
 public:
  using Clock = std::chrono::steady_clock;

  // What a thread does once a job has returned.
  enum class AfterJob : std::uint8_t {
    Keep,  // the heap stays as the job left it
    // The heap watch is told of every job (see HeapWatch). The first such pool also fixes the
    // allocator's thresholds for the whole process: blocks from 4 MiB up are mapped on their
    // own, and an arena keeps at most 4 MiB free on top.
    ReleaseHeap,
  };

  // At least one thread. `watch` (ReleaseHeap only) outlives the pool.
  explicit WorkerPool(std::size_t threads, AfterJob after_job = AfterJob::Keep,
                      HeapWatch& watch = HeapWatch::process());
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
  HeapWatch& watch_;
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
// that short commands and stops need. Every pool tells the process's heap watch of its jobs,
// so that memory a large job (a read, an export) held goes back to the system on any of them.
// Destruction runs what was posted, then joins.
class CommandPools {
 public:
  explicit CommandPools(CommandPoolSizes sizes = {}, HeapWatch& watch = HeapWatch::process())
      : quick_(sizes.quick, WorkerPool::AfterJob::ReleaseHeap, watch),
        writes_(sizes.writes, WorkerPool::AfterJob::ReleaseHeap, watch),
        keyring_(sizes.keyring, WorkerPool::AfterJob::ReleaseHeap, watch),
        long_work_(sizes.long_work, WorkerPool::AfterJob::ReleaseHeap, watch),
        control_(sizes.control, WorkerPool::AfterJob::ReleaseHeap, watch) {}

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
