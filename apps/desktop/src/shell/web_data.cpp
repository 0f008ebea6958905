#include "shell/web_data.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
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

// What a file holds, as the scrub compares it with what it left: its size and a 64-bit FNV-1a
// of its bytes. Read without following a link or waiting on what is not a file.
struct FileMark {
  std::uint64_t size = 0;
  std::uint64_t hash = 0;
  bool operator==(const FileMark&) const = default;
};

std::optional<FileMark> mark_of(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<FileMark> mark;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    FileMark m{0, 1469598103934665603ull};
    std::vector<unsigned char> buffer(1 << 16);
    ssize_t n = 0;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0 || (n < 0 && errno == EINTR)) {
      for (ssize_t i = 0; i < n; ++i) m.hash = (m.hash ^ buffer[static_cast<std::size_t>(i)]) * 1099511628211ull;
      if (n > 0) m.size += static_cast<std::uint64_t>(n);
    }
    if (n == 0) mark = m;
  }
  ::close(fd);
  return mark;
}

// A log or journal beside the file that holds something.
bool has_log(const fs::path& file) {
  for (const char* suffix : {"-wal", "-journal"}) {
    struct stat st {};
    if (::lstat((file.string() + suffix).c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_size > 0)) return true;
  }
  return false;
}

// The record of the last scrub: a line "size hash path" for each file it left with nothing
// freed in it and no log beside it.
fs::path record_path(const fs::path& root) { return root.string() + ".scrubbed"; }

std::map<std::string, FileMark> read_record(const fs::path& path) {
  std::map<std::string, FileMark> marks;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return marks;
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < (1 << 20)) {
    text.resize(static_cast<std::size_t>(st.st_size));
    const ssize_t got = ::read(fd, text.data(), text.size());
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  }
  ::close(fd);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    FileMark m;
    std::string file;
    if (fields >> m.size >> m.hash && fields.get() == ' ' && std::getline(fields, file) && !file.empty()) {
      marks[file] = m;
    }
  }
  return marks;
}

void write_record(const fs::path& path, const std::map<std::string, FileMark>& marks) {
  std::string text;
  for (const auto& [file, m] : marks) {
    text += std::to_string(m.size) + ' ' + std::to_string(m.hash) + ' ' + file + '\n';
  }
  // Replaced whole, never written through a link; without it every file is scrubbed next time.
  const std::string working = path.string() + ".new";
  ::unlink(working.c_str());
  const int fd = ::open(working.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    ::unlink(path.c_str());
    return;
  }
  bool written = true;
  for (std::size_t done = 0; written && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 || !written || ::rename(working.c_str(), path.c_str()) != 0) {
    ::unlink(working.c_str());
    ::unlink(path.c_str());
  }
}

}  // namespace

void scrub_web_storage(const fs::path& root) {
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec) && is_sqlite_file(it->path())) files.push_back(it->path());
  }
  const fs::path record = record_path(root);
  const std::map<std::string, FileMark> before = read_record(record);
  std::map<std::string, FileMark> after;
  for (const fs::path& file : files) {
    // Holding just what the last scrub left, the file has freed nothing since: no need to
    // rewrite it (and wait for the disk) again.
    const auto mark = mark_of(file);
    if (const auto known = before.find(file.string());
        mark && known != before.end() && known->second == *mark && !has_log(file)) {
      after[file.string()] = *mark;
      continue;
    }
    bool scrubbed = false;
    {
      auto db = core::sqlite::Connection::open(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW);
      if (!db) continue;
      scrubbed =
          db->exec_script("PRAGMA busy_timeout = 250; PRAGMA secure_delete = ON; PRAGMA wal_checkpoint(TRUNCATE); "
                          "VACUUM; PRAGMA wal_checkpoint(TRUNCATE);")
              .has_value();
    }
    // Marked only once closed with its log empty: a checkpoint held up by a reader leaves it for
    // the next time.
    if (const auto done = mark_of(file); scrubbed && done && !has_log(file)) after[file.string()] = *done;
  }
  if (after != before) write_record(record, after);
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

namespace {

sigset_t end_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

HeldEndSignals::HeldEndSignals() {
  const sigset_t set = end_signals();
  active_ = ::pthread_sigmask(SIG_BLOCK, &set, &previous_) == 0;
}

HeldEndSignals::~HeldEndSignals() {
  if (active_) ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

HeldEndSignals::Lifted::Lifted(HeldEndSignals& held) : held_(held) {
  const sigset_t set = end_signals();
  if (held_.active_) ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

HeldEndSignals::Lifted::~Lifted() {
  const sigset_t set = end_signals();
  if (held_.active_) ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace ostrel::desktop
