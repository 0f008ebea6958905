#include "ostrel/core/working_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "ostrel/core/id.hpp"
#include "ostrel/core/own_files.hpp"

namespace ostrel::core::working_file {

namespace fs = std::filesystem;

namespace {

// The journal: in its folder, each process holds "<id>.lock" locked (flock) for its life and
// writes one file "<id>.<n>" per working file: the kind, the path, the target, and once the
// file is made its identity (device, inode and birth time), each field ended by a NUL.
constexpr std::string_view kJournalFolder = "working-files";
constexpr std::string_view kWorking = "working";
constexpr std::string_view kAside = "aside";

// What tells one file from another made later under a name: an inode number freed by a
// removal is soon given again, the birth time (where the file system keeps one) is not.
struct Identity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t born_seconds = 0;
  std::uint32_t born_nanoseconds = 0;
  friend bool operator==(const Identity&, const Identity&) = default;
};

// The identity of what stands at the path (not followed) or, with an empty path, of the
// descriptor's file; nullopt when it is not a regular file.
std::optional<Identity> identity_of(int fd, const char* path) {
  struct statx st {};
  const int flags = *path == '\0' ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW;
  if (::statx(fd, path, flags, STATX_TYPE | STATX_INO | STATX_BTIME, &st) != 0 || !S_ISREG(st.stx_mode))
    return std::nullopt;
  Identity id{::makedev(st.stx_dev_major, st.stx_dev_minor), st.stx_ino, 0, 0};
  if (st.stx_mask & STATX_BTIME) {
    id.born_seconds = st.stx_btime.tv_sec;
    id.born_nanoseconds = st.stx_btime.tv_nsec;
  }
  return id;
}

struct Entry {
  std::string kind;
  std::string path;
  std::string target;
  std::optional<Identity> id;
};

int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::optional<std::string> read_small(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && out.size() < 65536)
    out.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  if (n < 0) return std::nullopt;
  return out;
}

std::string encode(const Entry& e) {
  std::string out;
  for (const std::string* field : {&e.kind, &e.path, &e.target}) {
    out += *field;
    out += '\0';
  }
  if (e.id) {
    out += fmt::format("{}{}{}{}{}{}{}{}", e.id->device, '\0', e.id->inode, '\0', e.id->born_seconds, '\0',
                       e.id->born_nanoseconds, '\0');
  }
  return out;
}

std::optional<Entry> decode(std::string_view text) {
  std::vector<std::string> fields;
  while (!text.empty()) {
    const auto end = text.find('\0');
    if (end == std::string_view::npos) return std::nullopt;
    fields.emplace_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  if (fields.size() != 3 && fields.size() != 7) return std::nullopt;
  Entry e{fields[0], fields[1], fields[2], std::nullopt};
  if (fields.size() == 7) {
    Identity id;
    const auto number = [](const std::string& text, auto& value) {
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      return error == std::errc() && end == text.data() + text.size();
    };
    if (!number(fields[3], id.device) || !number(fields[4], id.inode) || !number(fields[5], id.born_seconds) ||
        !number(fields[6], id.born_nanoseconds))
      return std::nullopt;
    e.id = id;
  }
  return e;
}

class Journal {
 public:
  bool open(const fs::path& data_dir) {
    std::lock_guard lock(mutex_);
    const fs::path folder = data_dir / std::string(kJournalFolder);
    // Opened again on the same folder: this process's entries stay its own.
    if (lock_fd_ >= 0 && folder_ == folder) {
      sweep_locked();
      return true;
    }
    close_locked();
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // Locked under a name of its own before it takes the name a clean-up looks at.
    const std::string id = id::new_uuid_v4();
    const fs::path making = folder / ("making-" + id);
    const int fd = ::open(making.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::rename(making.c_str(), (folder / (id + ".lock")).c_str()) != 0) {
      ::unlink(making.c_str());
      ::close(fd);
      return false;
    }
    folder_ = folder;
    id_ = id;
    lock_fd_ = fd;
    sweep_locked();
    return true;
  }

  void close() {
    std::lock_guard lock(mutex_);
    close_locked();
  }

  // Records the entry (again, under the same number when `number` is given); its number, or 0
  // when there is no journal or it could not be written.
  std::uint64_t record(const Entry& entry, std::uint64_t number = 0) {
    std::lock_guard lock(mutex_);
    if (lock_fd_ < 0) return 0;
    if (number == 0) number = ++next_;
    const fs::path file = entry_path(number);
    const fs::path temp = file.string() + ".new";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return 0;
    const int error = write_all(fd, encode(entry));
    if (::close(fd) != 0 || error != 0 || ::rename(temp.c_str(), file.c_str()) != 0) {
      ::unlink(temp.c_str());
      return 0;
    }
    return number;
  }

  void forget(std::uint64_t number) {
    if (number == 0) return;
    std::lock_guard lock(mutex_);
    if (lock_fd_ < 0) return;
    ::unlink(entry_path(number).c_str());
  }

 private:
  fs::path entry_path(std::uint64_t number) const { return folder_ / fmt::format("{}.{}", id_, number); }

  void close_locked() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = -1;
    folder_.clear();
    id_.clear();
  }

  // The entries of every process whose lock is free (it ended), then its lock.
  void sweep_locked() {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder_.c_str())) {
      while (const dirent* e = ::readdir(dir)) names.emplace_back(e->d_name);
      ::closedir(dir);
    }
    for (const std::string& name : names) {
      const bool lock_file = name.ends_with(".lock");
      if (!lock_file && !name.starts_with("making-")) continue;
      const std::string owner = lock_file ? name.substr(0, name.size() - 5) : std::string();
      if (owner == id_) continue;
      const fs::path lock_path = folder_ / name;
      const int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
      if (fd < 0) continue;
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {  // still running
        ::close(fd);
        continue;
      }
      if (lock_file) {
        for (const std::string& entry : names) {
          if (!entry.starts_with(owner + ".") || entry == name) continue;
          const fs::path entry_file = folder_ / entry;
          if (!entry.ends_with(".new")) {
            if (auto text = read_small(entry_file)) {
              if (auto decoded = decode(*text)) clean_up(*decoded);
            }
          }
          ::unlink(entry_file.c_str());
        }
      }
      ::unlink(lock_path.c_str());
      ::close(fd);
    }
  }

  // What an ended process left: only the file it made, still under the recorded name.
  static void clean_up(const Entry& entry) {
    if (!entry.id) return;  // ended before the file was made, or just after: nothing known
    if (identity_of(AT_FDCWD, entry.path.c_str()) != entry.id) return;
    if (entry.kind == kAside && !entry.target.empty()) {
      // The target's content, moved aside: back under its name unless something took it.
      if (::renameat2(AT_FDCWD, entry.path.c_str(), AT_FDCWD, entry.target.c_str(), RENAME_NOREPLACE) == 0) return;
      if (errno != EEXIST) return;
    } else if (entry.kind != kWorking) {
      return;
    }
    ::unlink(entry.path.c_str());
  }

  std::mutex mutex_;
  fs::path folder_;
  std::string id_;
  int lock_fd_ = -1;
  std::uint64_t next_ = 0;
};

Journal& journal() {
  static Journal* instance = new Journal();  // used until the process ends
  return *instance;
}

std::string absolute_text(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  return (ec ? path : absolute).string();
}

}  // namespace

std::optional<std::string> not_a_regular_file(std::string_view where, std::uint32_t mode) {
  std::string_view kind;
  switch (mode & S_IFMT) {
    case 0:
    case S_IFREG:
    case S_IFLNK:
      return std::nullopt;
    case S_IFCHR:
      kind = "character device";
      break;
    case S_IFBLK:
      kind = "block device";
      break;
    case S_IFIFO:
      kind = "FIFO";
      break;
    case S_IFSOCK:
      kind = "socket";
      break;
    case S_IFDIR:
      kind = "directory";
      break;
    default:
      kind = "special file";
      break;
  }
  return fmt::format("{}{}target is a {}, not a regular file: only a regular file or a link is replaced", where,
                     where.empty() ? "" : " ", kind);
}

std::optional<Failure> refusal(const fs::path& target, std::string_view where) {
  if (own_files::is_own_file(target)) return Failure{EPERM, std::string(own_files::kNotReplaceable)};
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return std::nullopt;  // nothing there (or a link to nothing)
  if (auto sentence = not_a_regular_file(where, st.st_mode)) return Failure{EINVAL, std::move(*sentence)};
  return std::nullopt;
}

bool open_journal(const fs::path& data_dir) { return journal().open(data_dir); }

void close_journal() { journal().close(); }

std::expected<WorkingFile, int> WorkingFile::create(fs::path path, mode_t mode) {
  Entry entry{std::string(kWorking), absolute_text(path), {}, std::nullopt};
  const std::uint64_t number = journal().record(entry);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) {
    const int error = errno;
    journal().forget(number);
    return std::unexpected(error);
  }
  if (number != 0) {
    entry.id = identity_of(fd, "");
    if (entry.id) (void)journal().record(entry, number);
  }
  return WorkingFile(std::move(path), fd, number);
}

std::expected<WorkingFile, int> WorkingFile::move_aside(const fs::path& target, fs::path aside) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) return std::unexpected(errno);
  // Only a regular file is put back by a later start; a link moved aside is listed without
  // an identity, and a clean-up leaves it alone.
  Entry entry{std::string(kAside), absolute_text(aside), absolute_text(target), identity_of(AT_FDCWD, target.c_str())};
  const std::uint64_t number = journal().record(entry);
  if (::rename(target.c_str(), aside.c_str()) != 0) {
    const int error = errno;
    journal().forget(number);
    return std::unexpected(error);
  }
  return WorkingFile(std::move(aside), -1, number);
}

WorkingFile::WorkingFile(WorkingFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      entry_(std::exchange(other.entry_, 0)),
      owned_(std::exchange(other.owned_, false)) {}

WorkingFile& WorkingFile::operator=(WorkingFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    entry_ = std::exchange(other.entry_, 0);
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

WorkingFile::~WorkingFile() { discard(); }

int WorkingFile::close_file() noexcept {
  if (fd_ < 0) return 0;
  const int result = ::close(fd_) != 0 ? errno : 0;
  fd_ = -1;
  return result;
}

int WorkingFile::rename_to(const fs::path& to, unsigned flags) noexcept {
  if (!owned_) return ENOENT;
  if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, to.c_str(), flags) != 0) {
    int error = errno;
    if (!((flags & RENAME_NOREPLACE) && (error == EINVAL || error == ENOSYS))) return error;
    // File systems without the flag: a hard link fails on an existing name too.
    if (::link(path_.c_str(), to.c_str()) != 0) return errno;
    (void)::unlink(path_.c_str());
  }
  owned_ = false;
  forget();
  return 0;
}

void WorkingFile::discard() noexcept {
  (void)close_file();
  if (owned_ && !path_.empty()) (void)::unlink(path_.c_str());
  owned_ = false;
  forget();
}

void WorkingFile::forget() noexcept { journal().forget(std::exchange(entry_, 0)); }

std::expected<void, Failure> replace_whole(const fs::path& target, std::string_view text, ReplaceOptions options) {
  auto system_failure = [](int error) { return std::unexpected(Failure{error, std::strerror(error)}); };
  if (auto refused = refusal(target)) return std::unexpected(std::move(*refused));
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::random_device random;
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto file = WorkingFile::create(
        folder / fmt::format(".{}.{:08x}{:08x}.tmp", target.filename().string(), random(), random()),
        static_cast<mode_t>(options.mode));
    if (!file) {
      if (file.error() == EEXIST) continue;
      return system_failure(file.error());
    }
    int error = write_all(file->fd(), text);
    if (error == 0 && ::fsync(file->fd()) != 0) error = errno;
    if (const int closed = file->close_file(); error == 0) error = closed;
    // Asked again just before the rename: the target may have become something else.
    if (error == 0) {
      if (auto refused = refusal(target)) return std::unexpected(std::move(*refused));
      error = file->rename_to(target);
    }
    if (error != 0) return system_failure(error);
    if (options.sync_folder) {
      const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir < 0) return system_failure(errno);
      error = ::fsync(dir) != 0 ? errno : 0;
      ::close(dir);
      if (error != 0) return system_failure(error);
    }
    return {};
  }
  return system_failure(EEXIST);
}

}  // namespace ostrel::core::working_file
