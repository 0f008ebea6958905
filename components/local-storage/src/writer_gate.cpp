/*
 * Serialises the writers of one database file within the process and takes turns with other
 * processes through flock on a side file. writer_gate_for_file hands out one gate per device and
 * inode. A writer calls enter, brackets the statement that takes SQLite's write lock with
 * before_write_lock and after_write_lock, and ends with leave. The queue state sits under mu_,
 * while the lock file descriptor is used without that mutex by whoever holds the gate.
 */
#include "writer_gate.hpp"
#include "storage_names.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <map>
#include <utility>

namespace ostrel::storage::detail {

WriterGate::WriterGate(const std::string& lock_file)
    : lock_fd_(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR)) {}

WriterGate::~WriterGate() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void WriterGate::before_write_lock() noexcept {
  if (lock_fd_ < 0) return;
  // An exclusive lock is free only when no other process is waiting for the write lock.
  const auto until = std::chrono::steady_clock::now() + kYieldLimit;
  // The exclusive probe fails while another open file description holds its shared lock, so it is
  // retried about every 200 microseconds.
  while (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  (void)::flock(lock_fd_, LOCK_SH);
}

void WriterGate::after_write_lock() noexcept {
  if (lock_fd_ >= 0) (void)::flock(lock_fd_, LOCK_UN);
}

std::string writer_lock_file(const std::string& database_path) { return database_path + "-wlock"; }

Status WriterGate::enter(std::chrono::steady_clock::time_point deadline) {
  const auto me = std::this_thread::get_id();
  core::MutexLock lk(mu_);
  if (held_ && holder_ == me) {
    assert(!"a thread that holds the database writer gate asked for it again");
    return fail(AppError::database("a write to the database was started inside another write of the same thread"));
  }
  if (!held_ && waiters_.empty()) {
    held_ = true;
    holder_ = me;
    return {};
  }
  Waiter w;
  waiters_.push_back(&w);
  while (!w.granted && w.cv.wait_until(mu_, deadline)) {}
  // A grant that arrives together with the deadline still counts: granted is read again under mu_,
  // and only an ungranted waiter is still in the queue to be erased.
  if (!w.granted) {
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &w));
    return fail(AppError::database("timed out while waiting for the turn to write to the database"));
  }
  holder_ = me;
  return {};
}

void WriterGate::leave() noexcept {
  core::MutexLock lk(mu_);
  holder_ = {};
  if (waiters_.empty()) {
    held_ = false;
    return;
  }
  // The gate passes straight to the first waiter: nobody can overtake it.
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->granted = true;
  // Notified under mu_ because next lives on the waiter's stack: enter cannot return and destroy
  // it before this lock is released. held_ stays true throughout, so a newcomer has to queue.
  next->cv.notify_one();
}

std::size_t WriterGate::waiting() const {
  core::MutexLock lk(mu_);
  return waiters_.size();
}

std::shared_ptr<WriterGate> writer_gate_for_file(const std::string& path) {
  static std::mutex registry_mu;
  static std::map<std::pair<dev_t, ino_t>, std::weak_ptr<WriterGate>> registry;
  static std::map<std::string, std::weak_ptr<WriterGate>> by_path;  // when stat fails

  struct stat st {};
  std::lock_guard lk(registry_mu);
  auto share = [&path](auto& map, const auto& key) {
    // The maps hold weak pointers, so they keep no gate alive; dropping expired entries here stops
    // them from growing.
    std::erase_if(map, [](const auto& entry) { return entry.second.expired(); });
    if (auto it = map.find(key); it != map.end()) {
      if (auto gate = it->second.lock()) return gate;
    }
    auto gate = std::make_shared<WriterGate>(writer_lock_file(path));
    map[key] = gate;
    return gate;
  };
  if (::stat(path.c_str(), &st) == 0) return share(registry, std::pair{st.st_dev, st.st_ino});
  return share(by_path, path);
}

}  // namespace ostrel::storage::detail
