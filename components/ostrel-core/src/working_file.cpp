#include "ostrel/core/working_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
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

bool all_chars(std::string_view text, bool (*test)(char)) { return !text.empty() && std::ranges::all_of(text, test); }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_id(char c) { return c != '/' && c != '.'; }

// What a working file's name says of the target it stands beside: the target's name when the
// name carries it, empty when it does not (the export's), nullopt when no writer makes such a
// name: ".<name>.<16 hex>.tmp", ".<name>.<pid>.<nanos>.<attempt>.tmp", ".ostrel-export-<id>.tmp",
// ".<name>-package-<id>", "<name>.part", "<name>.ostrel-<id>.part", "<name>.ostrel-task-part-<id>";
// moved aside: ".ostrel-export-<id>.tmp", "<name>.ostrel-backup-<id>",
// "<name>.ostrel-task-backup-<id>".
std::optional<std::string> origin_of(std::string_view name, bool aside) {
  const auto before = [&](std::string_view marker) -> std::optional<std::string> {
    const auto at = name.rfind(marker);
    if (at == std::string_view::npos || at == 0 || !all_chars(name.substr(at + marker.size()), is_id))
      return std::nullopt;
    return std::string(name.substr(0, at));
  };
  if (name.starts_with(".ostrel-export-") && name.ends_with(".tmp") &&
      all_chars(name.substr(15, name.size() - 19), [](char c) { return is_hex(c) || c == '-'; }))
    return std::string();
  if (aside) {
    if (auto target = before(".ostrel-task-backup-")) return target;
    return before(".ostrel-backup-");
  }
  if (auto target = before(".ostrel-task-part-")) return target;
  if (name.ends_with(".part") && name.size() > 5) {
    const std::string_view stem = name.substr(0, name.size() - 5);
    const auto at = stem.rfind(".ostrel-");
    if (at != std::string_view::npos && at > 0 && all_chars(stem.substr(at + 8), is_id))
      return std::string(stem.substr(0, at));
    return std::string(stem);
  }
  if (name.starts_with('.') && name.ends_with(".tmp")) {
    std::string_view inner = name.substr(1, name.size() - 5);
    const auto last = inner.rfind('.');
    if (last != std::string_view::npos && last > 0 && inner.size() - last - 1 == 16 &&
        all_chars(inner.substr(last + 1), is_hex))
      return std::string(inner.substr(0, last));
    for (int field = 0; field < 3; ++field) {
      const auto dot = inner.rfind('.');
      if (dot == std::string_view::npos || dot == 0 || !all_chars(inner.substr(dot + 1), is_digit)) return std::nullopt;
      inner = inner.substr(0, dot);
    }
    return std::string(inner);
  }
  if (name.starts_with('.')) {
    const auto at = name.rfind("-package-");
    if (at != std::string_view::npos && at > 1 &&
        all_chars(name.substr(at + 9), [](char c) { return is_hex(c) || c == '-'; }))
      return std::string(name.substr(1, at - 1));
  }
  return std::nullopt;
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

  // What an ended process left: only a file under a working-file name, still the file it
  // made, never an own file; a target put back only beside it, under the name it came from.
  static void clean_up(const Entry& entry) {
    if (!entry.id) return;  // ended before the file was made: nothing known
    const fs::path path(entry.path);
    const std::string name = path.filename().string();
    const bool aside = entry.kind == kAside;
    if (!aside && entry.kind != kWorking) return;
    const auto from = origin_of(name, aside);
    if (!from || !path.is_absolute()) return;
    std::string target_name;
    if (aside) {
      const fs::path target(entry.target);
      if (target.parent_path() != path.parent_path() || !target.has_filename()) return;
      target_name = target.filename().string();
      if (!from->empty() && *from != target_name) return;
    }
    const int dir = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    struct stat folder {};
    const bool data_folder = ::fstat(dir, &folder) == 0 && own_files::is_data_folder(folder.st_dev, folder.st_ino);
    struct stat st {};
    if (data_folder && (own_files::is_database_name(name) || own_files::is_database_name(target_name))) {
      ::close(dir);
      return;
    }
    if (identity_of(dir, name.c_str()) != entry.id || ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        own_files::is_own_inode(st.st_dev, st.st_ino)) {
      ::close(dir);
      return;
    }
    if (aside) {
      // The target's content, moved aside: back under its name unless something took it.
      if (::renameat2(dir, name.c_str(), dir, target_name.c_str(), RENAME_NOREPLACE) == 0 || errno != EEXIST) {
        ::close(dir);
        return;
      }
    }
    (void)::unlinkat(dir, name.c_str(), 0);
    ::close(dir);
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

struct Folder {
  int fd = -1;
  fs::path shown;  // as the writer named it
  std::string real;  // as opened, for the journal
  Folder() = default;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

std::expected<std::shared_ptr<const Folder>, int> open_folder(const fs::path& shown) {
  auto folder = std::make_shared<Folder>();
  do {
    folder->fd = ::open(shown.empty() ? "." : shown.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } while (folder->fd < 0 && errno == EINTR);
  if (folder->fd < 0) return std::unexpected(errno);
  folder->shown = shown;
  char buffer[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(folder->fd);
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  folder->real = n > 0 && buffer[0] == '/' ? std::string(buffer, static_cast<std::size_t>(n))
                                           : absolute_text(shown.empty() ? fs::path(".") : shown);
  return std::shared_ptr<const Folder>(std::move(folder));
}

std::string in_folder(const Folder& folder, std::string_view name) {
  std::string out = folder.real;
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

int rename_in(int dir, const char* from, const char* to, unsigned flags) {
  if (::renameat2(dir, from, dir, to, flags) == 0) return 0;
  const int error = errno;
  if (!((flags & RENAME_NOREPLACE) && (error == EINVAL || error == ENOSYS))) return error;
  // File systems without the flag: a hard link fails on an existing name too.
  if (::linkat(dir, from, dir, to, 0) != 0) return errno;
  (void)::unlinkat(dir, from, 0);
  return 0;
}

std::unexpected<Failure> system_failure(int error) { return std::unexpected(Failure{error, std::strerror(error)}); }

}  // namespace

WorkingFile::WorkingFile(std::shared_ptr<const Folder> folder, std::string name, bool aside, int fd,
                         std::uint64_t entry)
    : folder_(std::move(folder)),
      name_(std::move(name)),
      path_(folder_->shown / name_),
      aside_(aside),
      fd_(fd),
      entry_(entry) {}

std::expected<WorkingFile, int> WorkingFile::create(const fs::path& path, mode_t mode) {
  auto target = Target::open(path);
  if (!target) return std::unexpected(target.error().error);
  return target->create(target->name(), mode);
}

WorkingFile::WorkingFile(WorkingFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      name_(std::move(other.name_)),
      path_(std::move(other.path_)),
      aside_(other.aside_),
      fd_(std::exchange(other.fd_, -1)),
      entry_(std::exchange(other.entry_, 0)),
      owned_(std::exchange(other.owned_, false)) {}

WorkingFile& WorkingFile::operator=(WorkingFile&& other) noexcept {
  if (this != &other) {
    if (aside_) {
      keep();
    } else {
      discard();
    }
    folder_ = std::move(other.folder_);
    name_ = std::move(other.name_);
    path_ = std::move(other.path_);
    aside_ = other.aside_;
    fd_ = std::exchange(other.fd_, -1);
    entry_ = std::exchange(other.entry_, 0);
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

WorkingFile::~WorkingFile() {
  // A target moved aside is the person's file: only discard() removes it.
  if (aside_) {
    keep();
  } else {
    discard();
  }
}

int WorkingFile::close_file() noexcept {
  if (fd_ < 0) return 0;
  const int result = ::close(fd_) != 0 ? errno : 0;
  fd_ = -1;
  return result;
}

int WorkingFile::rename_to(std::string_view name, unsigned flags) noexcept {
  if (!owned_ || !folder_) return ENOENT;
  const std::string to(name);
  if (const int error = rename_in(folder_->fd, name_.c_str(), to.c_str(), flags); error != 0) return error;
  owned_ = false;
  forget();
  return 0;
}

void WorkingFile::discard() noexcept {
  (void)close_file();
  if (owned_ && folder_) (void)::unlinkat(folder_->fd, name_.c_str(), 0);
  owned_ = false;
  forget();
}

void WorkingFile::keep() noexcept {
  (void)close_file();
  owned_ = false;
  forget();
}

void WorkingFile::forget() noexcept { journal().forget(std::exchange(entry_, 0)); }

std::expected<Target, Failure> Target::open(const fs::path& target, std::string_view where) {
  const fs::path name = target.filename();
  if (name.empty() || name == "." || name == "..") return system_failure(EISDIR);
  auto folder = open_folder(target.parent_path());
  if (!folder) return system_failure(folder.error());
  Target out;
  out.folder_ = std::move(*folder);
  out.path_ = target;
  out.name_ = name.string();
  out.where_ = std::string(where);
  return out;
}

int Target::folder_fd() const noexcept { return folder_->fd; }

std::optional<struct ::stat> Target::entry() const {
  struct stat st {};
  if (::fstatat(folder_->fd, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

std::optional<Failure> Target::refusal() const {
  const auto own = [] { return Failure{EPERM, std::string(own_files::kNotReplaceable)}; };
  struct stat st {};
  if (own_files::is_database_name(name_) && ::fstat(folder_->fd, &st) == 0 &&
      own_files::is_data_folder(st.st_dev, st.st_ino))
    return own();
  if (::fstatat(folder_->fd, name_.c_str(), &st, 0) != 0) {
    // A link to nothing: what it would make, judged as the path-based check does.
    if (errno == ENOENT && ::fstatat(folder_->fd, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        own_files::is_own_file(path_))
      return own();
    return std::nullopt;
  }
  if (own_files::is_own_inode(st.st_dev, st.st_ino)) return own();
  if (auto sentence = not_a_regular_file(where_, st.st_mode)) return Failure{EINVAL, std::move(*sentence)};
  return std::nullopt;
}

std::expected<WorkingFile, int> Target::create(std::string_view name, mode_t mode) const {
  const std::string file(name);
  if (file.empty() || file.find('/') != std::string::npos) return std::unexpected(EINVAL);
  Entry entry{std::string(kWorking), in_folder(*folder_, file), {}, std::nullopt};
  // Made without a name first: the journal holds its identity before the name exists, so
  // an end at any point leaves nothing unknown behind.
  int fd = ::openat(folder_->fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (fd >= 0) {
    entry.id = identity_of(fd, "");
    const std::uint64_t number = journal().record(entry);
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, proc.c_str(), folder_->fd, file.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      const int error = errno;
      journal().forget(number);
      ::close(fd);
      return std::unexpected(error);
    }
    return WorkingFile(folder_, file, false, fd, number);
  }
  // File systems without unnamed files: listed first, named, then its identity.
  const std::uint64_t number = journal().record(entry);
  fd = ::openat(folder_->fd, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) {
    const int error = errno;
    journal().forget(number);
    return std::unexpected(error);
  }
  if (number != 0) {
    entry.id = identity_of(fd, "");
    if (entry.id) (void)journal().record(entry, number);
  }
  return WorkingFile(folder_, file, false, fd, number);
}

std::expected<WorkingFile, int> Target::move_aside(std::string_view aside) const {
  const std::string file(aside);
  if (file.empty() || file.find('/') != std::string::npos) return std::unexpected(EINVAL);
  struct stat st {};
  if (::fstatat(folder_->fd, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
  // Only a regular file is put back by a later start; a link moved aside is listed without
  // an identity, and a clean-up leaves it alone.
  Entry entry{std::string(kAside), in_folder(*folder_, file), in_folder(*folder_, name_),
              identity_of(folder_->fd, name_.c_str())};
  const std::uint64_t number = journal().record(entry);
  if (const int error = rename_in(folder_->fd, name_.c_str(), file.c_str(), RENAME_NOREPLACE); error != 0) {
    journal().forget(number);
    return std::unexpected(error);
  }
  return WorkingFile(folder_, file, true, -1, number);
}

std::expected<void, Failure> Target::replace(WorkingFile& file, std::string_view aside) const {
  if (auto refused = refusal()) return std::unexpected(std::move(*refused));
  if (!entry()) {
    const int error = file.rename_to(name_, RENAME_NOREPLACE);
    if (error == 0) return {};
    if (error != EEXIST) return system_failure(error);
    // Something took the name meanwhile: judged and moved aside as below.
    if (auto refused = refusal()) return std::unexpected(std::move(*refused));
  }
  auto moved = move_aside(aside);
  if (!moved) return system_failure(moved.error());
  const auto put_back = [&](Failure failure) -> std::unexpected<Failure> {
    if (moved->rename_to(name_, RENAME_NOREPLACE) != 0) {
      moved->keep();
      failure.text += "; the previous file could not be put back and is kept as " + moved->path().string();
    }
    return std::unexpected(std::move(failure));
  };
  // What was moved aside is what would be replaced: what is refused goes back.
  struct stat st {};
  if (::fstatat(folder_->fd, moved->name().c_str(), &st, 0) == 0) {
    if (own_files::is_own_inode(st.st_dev, st.st_ino))
      return put_back(Failure{EPERM, std::string(own_files::kNotReplaceable)});
    if (auto sentence = not_a_regular_file(where_, st.st_mode)) return put_back(Failure{EINVAL, std::move(*sentence)});
  }
  if (const int error = file.rename_to(name_, RENAME_NOREPLACE); error != 0)
    return put_back(Failure{error, std::strerror(error)});
  moved->discard();
  return {};
}

int Target::place_new(WorkingFile& file) const { return file.rename_to(name_, RENAME_NOREPLACE); }

int Target::sync_folder() const {
  const int dir = ::openat(folder_->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return errno;
  const int error = ::fsync(dir) != 0 ? errno : 0;
  ::close(dir);
  return error;
}

std::expected<void, Failure> replace_whole(const fs::path& path, std::string_view text, ReplaceOptions options) {
  auto target = Target::open(path);
  if (!target) {
    // Judged as before for the sentence: a path into a folder that is not there.
    if (auto refused = refusal(path)) return std::unexpected(std::move(*refused));
    return std::unexpected(std::move(target.error()));
  }
  if (auto refused = target->refusal()) return std::unexpected(std::move(*refused));
  std::random_device random;
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto file = target->create(fmt::format(".{}.{:08x}{:08x}.tmp", target->name(), random(), random()), options.mode);
    if (!file) {
      if (file.error() == EEXIST) continue;
      return system_failure(file.error());
    }
    int error = write_all(file->fd(), text);
    if (error == 0 && ::fsync(file->fd()) != 0) error = errno;
    if (const int closed = file->close_file(); error == 0) error = closed;
    // Asked again just before the rename: the target may have become something else.
    if (error == 0) {
      if (auto refused = target->refusal()) return std::unexpected(std::move(*refused));
      error = file->rename_to(target->name());
    }
    if (error != 0) return system_failure(error);
    if (options.sync_folder) {
      if (const int synced = target->sync_folder(); synced != 0) return system_failure(synced);
    }
    return {};
  }
  return system_failure(EEXIST);
}

}  // namespace ostrel::core::working_file
