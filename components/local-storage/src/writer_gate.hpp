// The writer gate: one writer at a time per database file inside this process, granted in
// arrival order, so that SQLite's busy handler only ever arbitrates between processes.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <thread>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/mutex.hpp"

namespace ostrel::storage::detail {

// Between processes, SQLite's busy handler polls with growing sleeps, and a process whose
// writers follow each other closely can keep the write lock for seconds. So the gate's
// holder takes part in a small protocol on a lock file beside the database (flock, freed
// by the kernel when a process ends): it holds a shared lock while it waits for SQLite's
// write lock, and before it asks for the write lock it lets a writer of another process
// that is already waiting go first (briefly: up to kYieldLimit).
class WriterGate {
 public:
  static constexpr std::chrono::milliseconds kYieldLimit{200};

  WriterGate() = default;
  // A gate that takes part in the protocol on `lock_file` (owner-only, created when
  // missing); without it when the file cannot be opened (then writes fail anyway).
  explicit WriterGate(const std::string& lock_file);
  ~WriterGate();
  WriterGate(const WriterGate&) = delete;
  WriterGate& operator=(const WriterGate&) = delete;

  // Waits in arrival order until the gate is free, then holds it. Database error when the
  // deadline passes first, or when the calling thread already holds the gate (a nested
  // write would wait for itself forever; debug builds stop on an assertion).
  core::Status enter(std::chrono::steady_clock::time_point deadline);
  // Hands the gate to the first waiter, or frees it.
  void leave() noexcept;
  // Threads waiting in enter() now.
  std::size_t waiting() const;

  // Called by the holder around a statement that takes SQLite's write lock: first lets a
  // waiting writer of another process go, then marks this process as waiting.
  void before_write_lock() noexcept;
  void after_write_lock() noexcept;

 private:
  struct Waiter {
    core::CondVar cv;
    bool granted = false;  // under mu_
  };

  mutable core::Mutex mu_;
  bool held_ OSTREL_GUARDED_BY(mu_) = false;
  std::thread::id holder_ OSTREL_GUARDED_BY(mu_);
  std::deque<Waiter*> waiters_ OSTREL_GUARDED_BY(mu_);
  int lock_fd_ = -1;  // used by the holder only
};

// The lock file of the protocol above, beside the database file.
std::string writer_lock_file(const std::string& database_path);

// The gate of the database file at `path`, shared by every pool of the process that has
// the same file open (the same device and inode, whatever the path). The file must exist.
std::shared_ptr<WriterGate> writer_gate_for_file(const std::string& path);

}  // namespace ostrel::storage::detail
