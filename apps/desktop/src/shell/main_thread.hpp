// Work for the GTK main thread, handed over from any thread. Tasks run in the order they were
// posted, from one idle source per batch. Once closed (the event loop has ended), posting
// fails and tasks still queued are dropped without running.
#pragma once
#include <functional>
#include <future>
#include <optional>
#include <type_traits>
#include <vector>

#include "ostrel/core/mutex.hpp"

namespace ostrel::desktop {

class MainThread {
 public:
  // Must be created on the main thread, before the event loop runs.
  MainThread();
  ~MainThread();
  MainThread(const MainThread&) = delete;
  MainThread& operator=(const MainThread&) = delete;

  static MainThread& instance();

  bool is_current() const;

  // Queues fn; false when closed.
  bool post(std::function<void()> fn);

  // Runs fn on the main thread and waits for its result: directly when called there, else
  // posted. Nothing when closed before fn ran.
  template <class F, class R = std::invoke_result_t<F&>>
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> call(F fn) {
    using Out = std::conditional_t<std::is_void_v<R>, bool, R>;
    if (is_current()) {
      if constexpr (std::is_void_v<R>) {
        fn();
        return true;
      } else {
        return fn();
      }
    }
    auto promise = std::make_shared<std::promise<Out>>();
    auto future = promise->get_future();
    if (!post([promise, fn = std::move(fn)]() mutable {
          if constexpr (std::is_void_v<R>) {
            fn();
            promise->set_value(true);
          } else {
            promise->set_value(fn());
          }
        })) {
      return std::nullopt;
    }
    return wait(std::move(future));
  }

  // Like call, for work that answers later (a dialog): fn gets a function to call with the
  // result, on the main thread, exactly once.
  template <class R>
  std::optional<R> call_async(std::function<void(std::function<void(R)>)> fn) {
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    auto start = [promise, fn = std::move(fn)]() { fn([promise](R value) { promise->set_value(std::move(value)); }); };
    if (is_current()) return std::nullopt;  // the main thread cannot wait for itself
    if (!post(std::move(start))) return std::nullopt;
    return wait(std::move(future));
  }

  // Stops accepting work and drops the queue. Called on the main thread after the loop ends.
  void close();

 private:
  template <class T>
  static std::optional<T> wait(std::future<T> future) {
    try {
      return future.get();
    } catch (const std::future_error&) {
      return std::nullopt;  // dropped by close()
    }
  }
  static int run_batch(void* self);

  core::Mutex mutex_;
  std::vector<std::function<void()>> queue_ OSTREL_GUARDED_BY(mutex_);
  bool scheduled_ OSTREL_GUARDED_BY(mutex_) = false;
  unsigned idle_source_ OSTREL_GUARDED_BY(mutex_) = 0;  // the loop's turn that runs the queue
  bool closed_ OSTREL_GUARDED_BY(mutex_) = false;
};

}  // namespace ostrel::desktop
