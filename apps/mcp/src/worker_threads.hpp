// Threads that are kept once started and handed one job after another. A job given to an idle
// thread starts as soon as that thread wakes; a new thread on a busy machine can wait a whole
// scheduling period before it first runs, which a tool call would otherwise pay for every
// call thread and every call-control watcher it starts.
#pragma once

#include <functional>
#include <memory>

namespace ostrel::mcp::worker_threads {

// The end of one job, for a caller that waits for it as it would join a thread.
class Completion {
 public:
  // Blocks until the job has returned.
  void wait() const;

  struct State;
  explicit Completion(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// Runs `job` on an idle kept thread, or on a new one that is kept afterwards. The thread never
// ends with the process still running, so a job may outlive its caller (as a detached thread
// would); exceptions must not leave `job`.
Completion start(std::function<void()> job);

}  // namespace ostrel::mcp::worker_threads
