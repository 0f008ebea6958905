// The credential lock: an exclusive advisory lock (flock) on the file next to the local
// database named like it with ".credentials.lock" appended. It serialises, across both
// programs and between threads of one, every operation that stages a secret in the
// keychain before the row that references it commits, and start-up credential recovery.
#pragma once

#include <filesystem>

#include "ostrel/core/app_error.hpp"

namespace ostrel::bus {

inline constexpr std::string_view kCredentialLockSuffix = ".credentials.lock";

// An open handle holding the lock; destroying it closes the handle and so releases the
// lock. The file itself stays.
class CredentialLock {
 public:
  CredentialLock(CredentialLock&& other) noexcept;
  CredentialLock& operator=(CredentialLock&& other) noexcept;
  CredentialLock(const CredentialLock&) = delete;
  CredentialLock& operator=(const CredentialLock&) = delete;
  ~CredentialLock();

  const std::filesystem::path& path() const noexcept { return path_; }

  // Opens (creating when missing) the lock file and waits, without a time limit, until the
  // exclusive lock is held. Open and lock failures are Io errors.
  static core::Result<CredentialLock> acquire(std::filesystem::path lock_file);

 private:
  CredentialLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// The lock file of a database file: its canonical path with the suffix appended.
core::Result<std::filesystem::path> credential_lock_path(const std::filesystem::path& database_file);

}  // namespace ostrel::bus
