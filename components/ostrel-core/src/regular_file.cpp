#include "ostrel/core/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ostrel/core/own_files.hpp"

namespace ostrel::core::regular_file {

namespace {

std::unexpected<Failure> system_failure(int error) { return std::unexpected(Failure{error, std::strerror(error)}); }

}  // namespace

std::expected<int, Failure> open_for_reading(const std::filesystem::path& path) {
  // Asked before the open: closing a descriptor of the program's own database would drop
  // the locks of its connections.
  if (own_files::is_own_file(path)) return std::unexpected(Failure{EPERM, std::string(own_files::kNotReadable)});
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return system_failure(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return system_failure(error);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(Failure{EINVAL, "it is not a regular file"});
  }
  // A regular file never blocks; the flag goes so that reads behave as usual.
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::expected<std::string, Failure> read_up_to(const std::filesystem::path& path, std::size_t limit) {
  auto fd = open_for_reading(path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{*fd};
  std::string out;
  struct stat st {};
  if (::fstat(*fd, &st) == 0 && st.st_size > 0) {
    out.reserve(std::min(static_cast<std::size_t>(st.st_size), limit) + 1);
  }
  char buffer[65536];
  while (out.size() <= limit) {
    const std::size_t want = std::min(sizeof buffer, limit + 1 - out.size());
    const ssize_t n = ::read(*fd, buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_failure(errno);
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace ostrel::core::regular_file
