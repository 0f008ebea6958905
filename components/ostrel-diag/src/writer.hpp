// The non-blocking log writer: a bounded, lossy line queue drained by one thread into the
// daily log file.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/mutex.hpp"

namespace ostrel::diag::detail {

// Appends to the file of the current UTC day in one folder, switching files when the date
// changes. The file is opened for appending, so other processes may append to it too.
class DailyLogFile {
 public:
  explicit DailyLogFile(std::filesystem::path dir);
  ~DailyLogFile();
  DailyLogFile(const DailyLogFile&) = delete;
  DailyLogFile& operator=(const DailyLogFile&) = delete;

  // Opens the file of the day of `now`; the error text on failure.
  std::optional<std::string> open(std::chrono::system_clock::time_point now);
  // Appends `data` (whole lines) to the file of the day of `now`. Errors are dropped.
  void append(std::string_view data, std::chrono::system_clock::time_point now);

 private:
  std::filesystem::path dir_;
  std::string name_;
  int fd_ = -1;
};

// The thread sleeps until a line arrives while it is idle, then waits kLinger for the lines
// that follow (pushes do not wake it meanwhile, unless half the queue is taken) and writes
// them all at once, so that a command's few lines cost the thread that logs no wake-up each.
class LogWriter {
 public:
  // Receives the queued lines, concatenated, on the writer thread.
  using Sink = std::function<void(std::string_view batch)>;
  static constexpr std::chrono::milliseconds kLinger{10};

  LogWriter(std::size_t capacity, Sink sink);
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Queues one line; false (and the line dropped) when the queue is full or closed.
  bool push(std::string line);
  // Writes out every queued line and stops the thread; later pushes are dropped.
  void close();
  std::uint64_t dropped() const;

 private:
  void run();
  // The queue length at which a push wakes the thread from its linger.
  std::size_t half_full() const { return std::max<std::size_t>(capacity_ / 2, 1); }

  const std::size_t capacity_;
  Sink sink_;
  mutable core::Mutex mutex_;
  core::CondVar wake_;
  std::vector<std::string> queue_ OSTREL_GUARDED_BY(mutex_);
  bool closed_ OSTREL_GUARDED_BY(mutex_) = false;
  bool idle_ OSTREL_GUARDED_BY(mutex_) = false;  // the thread waits for a first line
  std::uint64_t dropped_ OSTREL_GUARDED_BY(mutex_) = 0;
  std::once_flag joined_;
  std::thread thread_;
};

// Log files, bundle files and their folders are the user's alone, as the database is.
inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateFolderMode = 0700;

// Creates `folder` and its missing parents with kPrivateFolderMode; folders that exist are
// left as they are. False with `ec` set when one cannot be made or is not a folder.
bool make_private_folders(const std::filesystem::path& folder, std::error_code& ec);

// prune_old_logs with an explicit current time.
core::Status prune_old_logs_at(const std::filesystem::path& log_dir, std::uint64_t retention_days,
                               std::chrono::system_clock::time_point now);

}  // namespace ostrel::diag::detail
