#include "ostrel/app/worker_pool.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

// The sanitizers bring an allocator of their own; glibc's heap is not the one in use then, and
// trimming it from worker threads is unsafe.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OSTREL_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define OSTREL_OWN_ALLOCATOR 1
#endif
#endif

namespace ostrel::app {

namespace {

// Fixed thresholds for the whole process: glibc otherwise raises both after a large block is
// freed, up to tens of MiB, and each thread's arena then keeps that much free memory on top
// of its heap, which trimming does not give back.
void fix_heap_thresholds() {
#ifndef OSTREL_OWN_ALLOCATOR
  // Blocks from this size up are mapped on their own and unmapped when freed.
  constexpr int kLargeBlock = 4 << 20;
  static const bool fixed = [] {
    ::mallopt(M_MMAP_THRESHOLD, kLargeBlock);
    ::mallopt(M_TRIM_THRESHOLD, kLargeBlock);
    return true;
  }();
  (void)fixed;
#endif
}

// Gives the free memory of every allocator arena back to the system.
void release_free_heap() {
#ifndef OSTREL_OWN_ALLOCATOR
  ::malloc_trim(0);
#endif
}

// The second field of /proc/self/statm, in bytes; 0 when it cannot be read.
std::size_t resident_bytes() {
  static const long page = ::sysconf(_SC_PAGESIZE);
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  unsigned long long size = 0;
  unsigned long long resident = 0;
  if (std::sscanf(text, "%llu %llu", &size, &resident) != 2) return 0;
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(page > 0 ? page : 4096);
}

}  // namespace

HeapWatch::HeapWatch(Hooks hooks)
    : hooks_(std::move(hooks)), busy_baseline_(hooks_.resident()), idle_baseline_(busy_baseline_.load()) {}

HeapWatch& HeapWatch::process() {
  static HeapWatch watch(Hooks{.resident = resident_bytes, .release = release_free_heap});
  return watch;
}

void HeapWatch::job_done(bool pool_idle) {
  const std::size_t now = hooks_.resident();
  // A release while other jobs still hold their memory gives little back: the size once a
  // pool is idle is measured from what was left after the last release made when idle.
  std::atomic<std::size_t>& baseline = pool_idle ? idle_baseline_ : busy_baseline_;
  const std::size_t base = baseline.load();
  if (now < base) {
    baseline.store(now);  // memory went back by itself
    return;
  }
  if (now - base < (pool_idle ? kWhenIdle : kAfterJob)) return;
  if (releasing_.exchange(true)) {
    // Another thread is at it: it releases once more when it is done.
    if (pool_idle) again_.store(true);
    return;
  }
  bool idle = pool_idle;
  do {
    hooks_.release();
    ++releases_;
    const std::size_t after = hooks_.resident();
    busy_baseline_.store(after);
    if (idle) idle_baseline_.store(after);
    idle = true;
  } while (again_.exchange(false));
  releasing_.store(false);
}

WorkerPool::WorkerPool(std::size_t threads, AfterJob after_job, HeapWatch& watch)
    : after_job_(after_job), watch_(watch) {
  if (after_job_ == AfterJob::ReleaseHeap) fix_heap_thresholds();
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
    bool idle = false;
    {
      core::MutexLock lock(mu_);
      --running_;
      idle = jobs_.empty() && running_ == 0;
      if (idle) idle_.notify_all();
    }
    if (after_job_ == AfterJob::ReleaseHeap) watch_.job_done(idle);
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
