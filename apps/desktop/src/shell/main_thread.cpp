#include "shell/main_thread.hpp"

#include <glib.h>

#include <cassert>
#include <thread>
#include <vector>

#include "ostrel/core/mutex.hpp"

namespace ostrel::desktop {

// Made once and never freed: threads still running at exit post to it after the MainThread
// that opened it has gone.
struct MainThread::Queue {
  core::Mutex mutex;
  std::vector<std::function<void()>> tasks OSTREL_GUARDED_BY(mutex);
  bool scheduled OSTREL_GUARDED_BY(mutex) = false;
  unsigned idle_source OSTREL_GUARDED_BY(mutex) = 0;  // the loop's turn that runs the tasks
  bool closed OSTREL_GUARDED_BY(mutex) = true;
  bool opened OSTREL_GUARDED_BY(mutex) = false;  // a MainThread has it open (closed or not)
  std::thread::id main_id OSTREL_GUARDED_BY(mutex);
};

MainThread::MainThread(Shared) : owner_(false) {}

MainThread::MainThread() : owner_(true) {
  auto& q = queue();
  core::MutexLock lock(q.mutex);
  assert(!q.opened);
  q.opened = true;
  q.closed = false;
  q.main_id = std::this_thread::get_id();
}

MainThread::~MainThread() {
  if (!owner_) return;
  close();
  auto& q = queue();
  core::MutexLock lock(q.mutex);
  q.opened = false;
}

MainThread& MainThread::instance() {
  static MainThread* const shared = new MainThread(Shared{});
  return *shared;
}

bool MainThread::is_current() const {
  auto& q = queue();
  core::MutexLock lock(q.mutex);
  return std::this_thread::get_id() == q.main_id;
}

bool MainThread::post(std::function<void()> fn) {
  auto& q = queue();
  core::MutexLock lock(q.mutex);
  if (q.closed) return false;
  q.tasks.push_back(std::move(fn));
  if (!q.scheduled) {
    q.scheduled = true;
    q.idle_source = g_idle_add_full(G_PRIORITY_DEFAULT, &MainThread::run_batch, nullptr, nullptr);
  }
  return true;
}

int MainThread::run_batch(void*) {
  auto& q = queue();
  std::vector<std::function<void()>> batch;
  {
    core::MutexLock lock(q.mutex);
    batch.swap(q.tasks);
    q.scheduled = false;
    q.idle_source = 0;
  }
  for (auto& fn : batch) fn();
  return G_SOURCE_REMOVE;
}

void MainThread::close() {
  auto& q = queue();
  std::vector<std::function<void()>> dropped;
  {
    core::MutexLock lock(q.mutex);
    q.closed = true;
    dropped.swap(q.tasks);
    // A turn still scheduled would run the tasks of a queue opened again later.
    if (q.scheduled) g_source_remove(q.idle_source);
    q.scheduled = false;
    q.idle_source = 0;
  }
  // Destroyed outside the lock: a dropped task's promise wakes its waiter with nothing.
}

MainThread::Queue& MainThread::queue() {
  static Queue* const q = new Queue();
  return *q;
}

}  // namespace ostrel::desktop
