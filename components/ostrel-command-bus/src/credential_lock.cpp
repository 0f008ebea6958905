// The cross-process credential lock on "<database file>.credentials.lock".
#include "ostrel/bus/credential_lock.hpp"
#include "bus_names.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace ostrel::bus {

namespace {

// Holds an exclusive flock on a file beside the database for as long as a CredentialLock object
// lives. credential_lock_path derives the file's path, acquire opens and locks it, and closing the
// descriptor, in the destructor or in move assignment, gives the lock up. A moved-from object
// keeps -1 as its descriptor, so one lock is closed once.
AppError io_error(int error_number) {
  return AppError::io(std::error_code(error_number, std::generic_category()).message());
}

}  // namespace

CredentialLock::CredentialLock(CredentialLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

CredentialLock& CredentialLock::operator=(CredentialLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

CredentialLock::~CredentialLock() {
  if (fd_ >= 0) ::close(fd_);
}

core::Result<CredentialLock> CredentialLock::acquire(std::filesystem::path lock_file) {
  int fd = -1;
  do {
    fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return core::fail(io_error(errno));
  int locked = -1;
  do {
    locked = ::flock(fd, LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    // close may overwrite errno, so the flock error is saved before the descriptor goes.
    const int error_number = errno;
    ::close(fd);
    return core::fail(io_error(error_number));
  }
  return CredentialLock(fd, std::move(lock_file));
}

core::Result<std::filesystem::path> credential_lock_path(const std::filesystem::path& database_file) {
  std::error_code ec;
  // canonical resolves symlinks and needs an existing file: two spellings of one database path
  // share one lock file, and a missing database is an error.
  std::filesystem::path canonical = std::filesystem::canonical(database_file, ec);
  if (ec) return core::fail(AppError::io(ec.message()));
  canonical += kCredentialLockSuffix;
  return canonical;
}

}  // namespace ostrel::bus
