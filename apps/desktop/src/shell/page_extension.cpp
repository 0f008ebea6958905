/*
 * Reduces a folder to one library file and makes that file hold the given bytes. Stray entries are
 * removed first, and an exact match then ends the work without a write. Otherwise the bytes go to
 * a temporary file that is renamed over the target, so a failed write leaves the old target in
 * place.
 */
#include "shell/page_extension.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace ostrel::desktop {

namespace fs = std::filesystem;

namespace {

// True when the regular file at `path` (not a link) holds exactly `image`.
bool holds(const fs::path& path, std::span<const unsigned char> image) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  std::vector<unsigned char> bytes;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) == image.size()) {
    bytes.resize(image.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + at, bytes.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    bytes.resize(at);
  }
  ::close(fd);
  // A read that failed or ended early has left fewer bytes than the image, so such a file compares
  // unequal and is written anew.
  return std::ranges::equal(bytes, image);
}

bool write_all(int fd, std::span<const unsigned char> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool write_page_extension(const fs::path& folder, std::span<const unsigned char> image) {
  if (image.empty() || folder.empty()) return false;
  const fs::path target = folder / kPageExtensionFile;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == kPageExtensionFile) continue;
    fs::remove_all(it->path(), ec);
    if (ec) return false;
  }
  if (ec) return false;
  if (holds(target, image)) return true;
  // Made in the same folder so that the rename stays within one file system. One left behind by a
  // run that ended midway is removed by the loop above on the next call.
  std::string working = (folder / ".ostrel-page-extension-XXXXXX").string();
  const int fd = ::mkostemp(working.data(), O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 && write_all(fd, image);
  // Closed even after a failed write, and its result counts too, because a delayed write error can
  // first show here.
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::rename(working.c_str(), target.c_str()) != 0) {
    ::unlink(working.c_str());
    return false;
  }
  return true;
}

}  // namespace ostrel::desktop
