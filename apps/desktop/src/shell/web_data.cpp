#include "shell/web_data.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <sqlite3.h>

#include "ostrel/core/sqlite.hpp"

namespace ostrel::desktop {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kFolderMode = S_IRWXU;
constexpr mode_t kOthersBits = S_IRWXG | S_IRWXO;

// A link there is replaced by the folder: what it points at is never written through.
bool make_folder(const fs::path& path) {
  if (::mkdir(path.c_str(), kFolderMode) == 0) return true;
  struct stat st {};
  if (errno != EEXIST || ::lstat(path.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) return ::unlink(path.c_str()) == 0 && ::mkdir(path.c_str(), kFolderMode) == 0;
  return S_ISDIR(st.st_mode);
}

// Takes the group's and others' bits off one entry; a folder also gets all of its owner's.
// A link is removed (WebKit makes the file or folder again, in here). False when a link
// cannot be removed.
bool narrow(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return true;
  if (S_ISLNK(st.st_mode)) return ::unlink(path.c_str()) == 0 || errno == ENOENT;
  const mode_t mode = st.st_mode & 07777;
  if (S_ISDIR(st.st_mode)) {
    if (mode != kFolderMode) ::chmod(path.c_str(), kFolderMode);
  } else if (S_ISREG(st.st_mode) && (mode & kOthersBits) != 0) {
    ::chmod(path.c_str(), mode & ~kOthersBits);
  }
  return true;
}

}  // namespace

bool make_web_data_private(const fs::path& root, std::initializer_list<std::string_view> subfolders) {
  if (root.empty()) return false;
  std::error_code ec;
  if (const fs::path parent = root.parent_path(); !parent.empty()) fs::create_directories(parent, ec);
  if (!make_folder(root)) return false;
  for (std::string_view sub : subfolders) {
    if (!make_folder(root / sub)) return false;
  }
  narrow(root);
  bool private_ = true;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (!narrow(it->path())) private_ = false;
  }
  return private_ && !ec;
}

namespace {

// Whether the file is a regular one (not through a link) that starts with SQLite's header.
// The open does not wait on what is not a file.
bool is_sqlite_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  char header[16] = {};
  const bool sqlite = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                      ::read(fd, header, sizeof header) == static_cast<ssize_t>(sizeof header) &&
                      std::memcmp(header, "SQLite format 3", sizeof header) == 0;
  ::close(fd);
  return sqlite;
}

}  // namespace

void scrub_web_storage(const fs::path& root) {
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec) && is_sqlite_file(it->path())) files.push_back(it->path());
  }
  for (const fs::path& file : files) {
    auto db = core::sqlite::Connection::open(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW);
    if (!db) continue;
    (void)db->exec_script(
        "PRAGMA busy_timeout = 250; PRAGMA secure_delete = ON; PRAGMA wal_checkpoint(TRUNCATE); VACUUM; "
        "PRAGMA wal_checkpoint(TRUNCATE);");
  }
}

PrivateFileMask::PrivateFileMask() {
  if (::unshare(CLONE_FS) != 0) return;
  previous_ = ::umask(S_IRWXG | S_IRWXO);
  active_ = true;
}

PrivateFileMask::~PrivateFileMask() {
  if (active_) ::umask(previous_);
}

PrivateFileMask::Lifted::Lifted(PrivateFileMask& mask) : mask_(mask) {
  if (mask_.active_) ::umask(mask_.previous_);
}

PrivateFileMask::Lifted::~Lifted() {
  if (!mask_.active_) return;
  if (::unshare(CLONE_FS) != 0) {
    mask_.active_ = false;
    return;
  }
  ::umask(S_IRWXG | S_IRWXO);
}

}  // namespace ostrel::desktop
