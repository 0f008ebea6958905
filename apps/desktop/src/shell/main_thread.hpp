// Work for the GTK main thread, handed over from any thread. Tasks run in the order they were
// posted, from one idle source per batch. Once closed (the event loop has ended, or the
// MainThread made for it is gone), posting fails and tasks still queued are dropped without
// running. The queue itself lives as long as the process: a thread that posts while the
// program is ending gets false back, whenever it comes.
#pragma once
#include <functional>
#include <future>
#include <optional>
#include <type_traits>

namespace ostrel::desktop {

class MainThread {
 public:
  // Must be created on the main thread, before the event loop runs; one at a time. Opens the
  // queue for work until it is closed or this object is gone.
  MainThread();
  ~MainThread();
  MainThread(const MainThread&) = delete;
  MainThread& operator=(const MainThread&) = delete;

  // The main thread's queue; closed while no MainThread is open.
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
  struct Queue;
  static Queue& queue();
  struct Shared {};
  // The view of the process-long queue that instance() hands out.
  explicit MainThread(Shared);
  template <class T>
  static std::optional<T> wait(std::future<T> future) {
    try {
      return future.get();
    } catch (const std::future_error&) {
      return std::nullopt;  // dropped by close()
    }
  }
  static int run_batch(void* unused);

  // Whether this object opened the queue (and closes it when it goes).
  bool owner_;
};

}  // namespace ostrel::desktop
