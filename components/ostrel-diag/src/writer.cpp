/*
 * Carries log lines from the threads that push them to a daily file, and also makes the log folder
 * and removes old files. LogWriter::push queues a line under a lock; one thread swaps the whole
 * queue out, joins the lines and gives them to the sink. init_logging makes that sink
 * DailyLogFile::append, which changes files when the day's name changes. close() stops new lines
 * and waits until the accepted ones have been handed over.
 */
#include "writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "ostrel/diag/diag.hpp"

namespace ostrel::diag::detail {

DailyLogFile::DailyLogFile(std::filesystem::path dir) : dir_(std::move(dir)) {}

DailyLogFile::~DailyLogFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Returns nullopt on success and the system's error text on failure. The new file is opened before
// the old one is closed, so after a failed change of day `fd_` and `name_` still stand for the old
// file.
std::optional<std::string> DailyLogFile::open(std::chrono::system_clock::time_point now) {
  std::string name = log_file_name(now);
  if (fd_ >= 0 && name == name_) return std::nullopt;
  std::filesystem::path path = dir_ / name;
  // The user's alone, as the database is; a file an earlier version left readable to others
  // is narrowed. A link is not followed.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode);
  if (fd < 0) return std::string(std::strerror(errno));
  struct stat st {};
  // The mode given to open applies only to a file it creates, so an existing one is checked here:
  // 0644 becomes 0600. A failed fchmod is ignored and logging goes on.
  if (::fstat(fd, &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    (void)::fchmod(fd, st.st_mode & S_IRWXU);
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  name_ = std::move(name);
  return std::nullopt;
}

void DailyLogFile::append(std::string_view data, std::chrono::system_clock::time_point now) {
  // If the new day's file cannot be opened but an older one is still open, the batch goes to the
  // older one. It is dropped only when there is no file at all.
  if (open(now).has_value() && fd_ < 0) return;
  // One write per batch keeps whole lines together beside other appending processes.
  while (!data.empty()) {
    // A write may take only part of the data, so the loop goes on with the rest. An interrupted
    // call is repeated; any other error gives up what is left of the batch.
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The thread starts in the body, when all members are built, because run() uses them at once.
LogWriter::LogWriter(std::size_t capacity, Sink sink) : capacity_(capacity), sink_(std::move(sink)) {
  thread_ = std::thread([this] { run(); });
}

LogWriter::~LogWriter() { close(); }

bool LogWriter::push(std::string line) {
  bool wake = false;
  {
    core::MutexLock lock(mutex_);
    if (closed_ || queue_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    queue_.push_back(std::move(line));
    // The thread is woken when it is idle or when the queue just reaches the half-full mark. The
    // test for equality makes that one signal and not one for each further line.
    wake = idle_ || queue_.size() == half_full();
  }
  if (wake) wake_.notify_one();
  return true;
}

// May be called more than once, as by the guard and then the destructor: call_once joins a single
// time. It must not be called from the sink, since the thread would then join itself.
void LogWriter::close() {
  {
    core::MutexLock lock(mutex_);
    closed_ = true;
  }
  wake_.notify_one();
  std::call_once(joined_, [this] { thread_.join(); });
}

std::uint64_t LogWriter::dropped() const {
  core::MutexLock lock(mutex_);
  return dropped_;
}

void LogWriter::run() {
  std::vector<std::string> batch;
  std::string buffer;
  for (;;) {
    bool last = false;
    {
      core::MutexLock lock(mutex_);
      if (!closed_ && queue_.empty()) {
        idle_ = true;
        while (!closed_ && queue_.empty()) wake_.wait(mutex_);
        idle_ = false;
      }
      // Waits a little for more lines so that they share one write; a half-full queue or close()
      // ends the wait early.
      const auto until = std::chrono::steady_clock::now() + kLinger;
      while (!closed_ && queue_.size() < half_full() && wake_.wait_until(mutex_, until)) {}
      // `batch` is empty here, so the swap leaves an empty queue and the slow sink call runs
      // without the lock.
      batch.swap(queue_);
      last = closed_;
    }
    if (!batch.empty()) {
      buffer.clear();
      for (const std::string& line : batch) buffer += line;
      batch.clear();
      sink_(buffer);
    }
    if (last) {
      core::MutexLock lock(mutex_);
      if (queue_.empty()) return;
    }
  }
}

bool make_private_folders(const std::filesystem::path& folder, std::error_code& ec) {
  ec.clear();
  if (folder.empty()) return true;
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    ec = std::make_error_code(std::errc::not_a_directory);
    return false;
  }
  // Parents are made first. The recursion stops at a folder that exists, at the root, which is its
  // own parent, or at the empty parent of a relative name such as "logs".
  if (const auto parent = folder.parent_path(); parent != folder && !make_private_folders(parent, ec)) return false;
  // EEXIST counts as success because another process may have made the folder since the stat call.
  if (::mkdir(folder.c_str(), kPrivateFolderMode) == 0 || errno == EEXIST) return true;
  ec = std::error_code(errno, std::generic_category());
  return false;
}

core::Status prune_old_logs_at(const std::filesystem::path& log_dir, std::uint64_t retention_days,
                               std::chrono::system_clock::time_point now) {
  namespace fs = std::filesystem;
  // Zero days means that nothing is pruned; a folder that does not exist yet is no error either.
  if (retention_days == 0) return {};
  struct stat dir_stat {};
  if (::stat(log_dir.c_str(), &dir_stat) != 0) return {};
  std::error_code ec;

  // Times in nanoseconds since the epoch; a cut-off before the representable range is the
  // epoch itself.
  using Wide = __int128;
  const Wide now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // 128 bits hold the product for any 64-bit number of days. Seven days are 604,800 seconds, and a
  // file changed exactly at the cut-off is kept.
  Wide cutoff = now_ns - static_cast<Wide>(retention_days) * 86'400 * 1'000'000'000;
  if (cutoff < static_cast<Wide>(INT64_MIN)) cutoff = 0;

  fs::directory_iterator it(log_dir, ec);
  if (ec) return core::fail(core::AppError::io("cannot list log directory: " + ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    std::error_code status_ec;
    if (!fs::is_regular_file(it->status(status_ec))) continue;
    const std::string name = path.filename().native();
    if (name.size() < 7 || !name.starts_with("ostrel.") || !name.ends_with(".log")) continue;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      return core::fail(core::AppError::io("cannot read log file metadata: " + std::string(std::strerror(errno))));
    }
    Wide mtime = static_cast<Wide>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    if (mtime < cutoff) {
      std::error_code remove_ec;
      fs::remove(path, remove_ec);
      if (remove_ec) return core::fail(core::AppError::io("cannot delete old log file: " + remove_ec.message()));
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop just stops and the
  // error has to be picked up here.
  if (ec) return core::fail(core::AppError::io("cannot list log directory: " + ec.message()));
  return {};
}

}  // namespace ostrel::diag::detail
