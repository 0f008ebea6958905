#include "ostrel/core/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "ostrel/core/own_files.hpp"

namespace ostrel::core::regular_file {

namespace {

std::unexpected<Failure> system_failure(int error) { return std::unexpected(Failure{error, std::strerror(error)}); }

}  // namespace

std::expected<int, Failure> open_for_reading(const std::filesystem::path& path) {
  // The path is resolved once, to a descriptor that reads nothing and whose close keeps the
  // process's locks on the file (O_PATH); what it holds is judged, then opened through it.
  // A name checked and opened again could lead elsewhere the second time: closing a
  // descriptor of the program's own database would drop the locks of its connections.
  int held = -1;
  do {
    held = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  } while (held < 0 && errno == EINTR);
  if (held < 0) return system_failure(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{held};
  struct stat st {};
  if (::fstat(held, &st) != 0) return system_failure(errno);
  if (own_files::is_own_inode(st.st_dev, st.st_ino)) {
    return std::unexpected(Failure{EPERM, std::string(own_files::kNotReadable)});
  }
  // Never opened for reading: a FIFO would hold the thread until something writes to it.
  if (!S_ISREG(st.st_mode)) return std::unexpected(Failure{EINVAL, "it is not a regular file"});
  const std::string reopen = "/proc/self/fd/" + std::to_string(held);
  int fd = -1;
  do {
    fd = ::open(reopen.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return system_failure(errno);
  struct stat opened {};
  const int error = ::fstat(fd, &opened) != 0                                  ? errno
                    : opened.st_dev != st.st_dev || opened.st_ino != st.st_ino ? EIO
                                                                               : 0;
  if (error != 0) {
    ::close(fd);
    return system_failure(error);
  }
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
