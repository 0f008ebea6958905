// The writer gate: one writer at a time per database file inside this process, granted in
// arrival order, so that SQLite's busy handler only ever arbitrates between processes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ostrel/core/app_error.hpp"

namespace ostrel::storage::detail {

class WriterGate {
 public:
  // Waits in arrival order until the gate is free, then holds it. Database error when the
  // deadline passes first, or when the calling thread already holds the gate (a nested
  // write would wait for itself forever; debug builds stop on an assertion).
  core::Status enter(std::chrono::steady_clock::time_point deadline);
  // Hands the gate to the first waiter, or frees it.
  void leave() noexcept;
  // Threads waiting in enter() now.
  std::size_t waiting() const;

 private:
  struct Waiter {
    std::condition_variable cv;
    bool granted = false;
  };

  mutable std::mutex mu_;
  bool held_ = false;
  std::thread::id holder_;
  std::deque<Waiter*> waiters_;
};

// The gate of the database file at `path`, shared by every pool of the process that has
// the same file open (the same device and inode, whatever the path). The file must exist.
std::shared_ptr<WriterGate> writer_gate_for_file(const std::string& path);

}  // namespace ostrel::storage::detail
