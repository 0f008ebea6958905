#include "shell/main_thread.hpp"

#include <glib.h>

#include <cassert>
#include <thread>

namespace ostrel::desktop {

namespace {
MainThread* g_instance = nullptr;
std::thread::id g_main_id;
}  // namespace

MainThread::MainThread() {
  assert(g_instance == nullptr);
  g_instance = this;
  g_main_id = std::this_thread::get_id();
}

MainThread::~MainThread() {
  close();
  g_instance = nullptr;
}

MainThread& MainThread::instance() {
  assert(g_instance != nullptr);
  return *g_instance;
}

bool MainThread::is_current() const { return std::this_thread::get_id() == g_main_id; }

bool MainThread::post(std::function<void()> fn) {
  core::MutexLock lock(mutex_);
  if (closed_) return false;
  queue_.push_back(std::move(fn));
  if (!scheduled_) {
    scheduled_ = true;
    idle_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &MainThread::run_batch, this, nullptr);
  }
  return true;
}

int MainThread::run_batch(void* self_ptr) {
  auto* self = static_cast<MainThread*>(self_ptr);
  std::vector<std::function<void()>> batch;
  {
    core::MutexLock lock(self->mutex_);
    batch.swap(self->queue_);
    self->scheduled_ = false;
    self->idle_source_ = 0;
  }
  for (auto& fn : batch) fn();
  return G_SOURCE_REMOVE;
}

void MainThread::close() {
  std::vector<std::function<void()>> dropped;
  {
    core::MutexLock lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
    // A turn still scheduled would run after this object is gone.
    if (scheduled_) g_source_remove(idle_source_);
    scheduled_ = false;
    idle_source_ = 0;
  }
  // Destroyed outside the lock: a dropped task's promise wakes its waiter with nothing.
}

}  // namespace ostrel::desktop
