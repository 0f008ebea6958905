// SQLite files of the user, opened without ever creating them.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "drivers/sqlite_files.hpp"
#include "drivers/text_forms.hpp"
#include "drivers/type_names.hpp"
#include "ostrel/core/mutex.hpp"
#include "ostrel/core/own_files.hpp"
#include "ostrel/db/driver.hpp"

namespace ostrel::db {
namespace {

// A user's file is opened through the folder it was found in: SQLite gets the name
// "/proc/self/fd/<folder>/<name>", the folder held open by the connection, and every file it
// opens there (the database, its journal, WAL and shared memory) is found inside that folder,
// judged by what was found (an own file refused by device and inode, never opened), then
// opened through that very finding. Closing a descriptor of one of Ostrel's own files would
// drop every lock the process holds on it, and a name looked up twice may lead elsewhere the
// second time.
constexpr std::string_view kFdFolder = "/proc/self/fd/";
constexpr const char* kJudgedVfs = "ostrel-judged";

core::Mutex judged_mutex;
std::set<int> judged_folders OSTREL_GUARDED_BY(judged_mutex);
sqlite3_vfs* base_vfs = nullptr;
sqlite3_syscall_ptr plain_open = nullptr;
sqlite3_vfs judged_vfs;

// The folder's descriptor and the last part of a name under a folder held for a connection.
std::optional<std::pair<int, const char*>> judged_name(const char* name) {
  const std::string_view text(name);
  if (!text.starts_with(kFdFolder)) return std::nullopt;
  const char* digits = name + kFdFolder.size();
  const char* last = name + text.size();
  int folder = -1;
  const auto [end, error] = std::from_chars(digits, last, folder);
  if (error != std::errc() || end == digits || *end != '/' || end[1] == '\0' || std::strchr(end + 1, '/') != nullptr)
    return std::nullopt;
  core::MutexLock lock(judged_mutex);
  if (!judged_folders.contains(folder)) return std::nullopt;
  return std::pair<int, const char*>(folder, end + 1);
}

// SQLite's open(2) for every file: a name under a held folder is looked up there once, without
// opening it (O_PATH), judged, and opened through what was found; any other name as before.
int judged_open(const char* name, int flags, int mode) {
  const auto judged = judged_name(name);
  if (!judged) return reinterpret_cast<int (*)(const char*, int, int)>(plain_open)(name, flags, mode);
  const auto [folder, last] = *judged;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const int held = ::openat(folder, last, O_PATH | O_CLOEXEC | (flags & O_NOFOLLOW));
    if (held < 0) {
      if (errno != ENOENT || (flags & O_CREAT) == 0) return -1;
      // Nothing there: a file made now is nobody's yet.
      const int made = ::openat(folder, last, flags | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
      if (made >= 0 || errno != EEXIST) return made;
      continue;
    }
    struct stat st {};
    int error = 0;
    if (::fstat(held, &st) != 0) {
      error = errno;
    } else if (S_ISLNK(st.st_mode)) {
      error = ELOOP;
    } else if (!S_ISREG(st.st_mode) || core::own_files::is_own_inode(st.st_dev, st.st_ino)) {
      error = EACCES;
    }
    int fd = -1;
    if (error == 0) {
      const std::string found = std::string(kFdFolder) + std::to_string(held);
      fd = ::open(found.c_str(), (flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW)) | O_CLOEXEC);
      if (fd < 0) error = errno;
    }
    ::close(held);  // a descriptor that reads nothing: its close keeps every lock
    errno = error;
    return fd;
  }
  errno = EEXIST;
  return -1;
}

// The name of a file under a held folder is its full name already (the default would resolve
// "/proc/self/fd/<n>" back to the folder's name).
int judged_full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  if (!judged_name(name)) return base_vfs->xFullPathname(vfs, name, size, out);
  if (std::strlen(name) >= static_cast<std::size_t>(size)) return SQLITE_CANTOPEN;
  std::strcpy(out, name);
  return SQLITE_OK;
}

bool install_judged_vfs() {
  static const bool installed = [] {
    base_vfs = sqlite3_vfs_find(nullptr);
    if (base_vfs == nullptr || base_vfs->iVersion < 3 || base_vfs->xGetSystemCall == nullptr) return false;
    plain_open = base_vfs->xGetSystemCall(base_vfs, "open");
    if (plain_open == nullptr) return false;
    judged_vfs = *base_vfs;
    judged_vfs.zName = kJudgedVfs;
    judged_vfs.pNext = nullptr;
    judged_vfs.xFullPathname = judged_full_pathname;
    if (sqlite3_vfs_register(&judged_vfs, 0) != SQLITE_OK) return false;
    return base_vfs->xSetSystemCall(base_vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(&judged_open)) == SQLITE_OK;
  }();
  return installed;
}

// The folder a user's file was found in, held for its connection.
class HeldFolder {
 public:
  HeldFolder() = default;
  explicit HeldFolder(int fd) : fd_(fd) {
    core::MutexLock lock(judged_mutex);
    judged_folders.insert(fd_);
  }
  HeldFolder(HeldFolder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  HeldFolder& operator=(HeldFolder&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~HeldFolder() {
    if (fd_ < 0) return;
    {
      core::MutexLock lock(judged_mutex);
      judged_folders.erase(fd_);
    }
    ::close(fd_);
  }
  int fd() const noexcept { return fd_; }
  // Left open and held for good: what still names files by it stays right.
  void keep_open() noexcept { fd_ = -1; }

 private:
  int fd_ = -1;
};

DriverError configuration_error(std::string text) {
  return DriverError{DriverError::Kind::Configuration, std::move(text), {}, 0};
}

constexpr std::string_view kOwnConnection = "Ostrel's own data file cannot be opened as a database connection";

// The file a user's path leads to (links followed), judged without opening it: a regular file,
// not one of Ostrel's own, nor are its companions there; its folder held, and the name SQLite
// is to open it by.
std::expected<std::pair<HeldFolder, std::string>, DriverError> judge_user_file(const std::string& path) {
  const auto cannot_open = [] {
    return std::unexpected(
        DriverError{DriverError::Kind::Database, sqlite3_errstr(SQLITE_CANTOPEN), {}, SQLITE_CANTOPEN});
  };
  int held = -1;
  do {
    held = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  } while (held < 0 && errno == EINTR);
  if (held < 0) return cannot_open();
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{held};
  struct stat found {};
  if (::fstat(held, &found) != 0) return cannot_open();
  if (core::own_files::is_own_inode(found.st_dev, found.st_ino))
    return std::unexpected(configuration_error(std::string(kOwnConnection)));
  if (!S_ISREG(found.st_mode))
    return std::unexpected(configuration_error(fmt::format("cannot open {}: it is not a regular file", path)));
  char buffer[PATH_MAX];
  const std::string link = std::string(kFdFolder) + std::to_string(held);
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (n <= 0 || buffer[0] != '/') return cannot_open();
  const std::filesystem::path real(std::string(buffer, static_cast<std::size_t>(n)));
  const std::string name = real.filename().string();
  int folder = -1;
  do {
    folder = ::open(real.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } while (folder < 0 && errno == EINTR);
  if (folder < 0) return cannot_open();
  HeldFolder kept(folder);
  // The folder is the file's: the file found by its name there is the one judged.
  struct stat there {};
  if (name.empty() || ::fstatat(folder, name.c_str(), &there, 0) != 0 || there.st_dev != found.st_dev ||
      there.st_ino != found.st_ino)
    return cannot_open();
  for (std::string_view companion : core::own_files::kCompanions) {
    if (companion.empty()) continue;
    struct stat st {};
    if (::fstatat(folder, (name + std::string(companion)).c_str(), &st, 0) == 0 &&
        core::own_files::is_own_inode(st.st_dev, st.st_ino))
      return std::unexpected(configuration_error(std::string(kOwnConnection)));
  }
  std::string opened = std::string(kFdFolder) + std::to_string(folder) + "/" + name;
  return std::pair<HeldFolder, std::string>(std::move(kept), std::move(opened));
}

// How long a statement waits for another connection's lock on the file (another program
// writing it) before it fails "database is locked": as long as on Ostrel's own database.
constexpr std::chrono::milliseconds kBusyWait{5000};
constexpr std::chrono::milliseconds kBusyStep{10};

DriverError sqlite_error(sqlite3* db, int rc) {
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  const int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  if ((code & 0xff) == SQLITE_INTERRUPT) return DriverError{DriverError::Kind::Cancelled, {}, {}, code};
  return DriverError{DriverError::Kind::Database, message != nullptr ? message : sqlite3_errstr(rc), {}, code};
}

class SqliteConnection final : public DriverConnection {
 public:
  explicit SqliteConnection(sqlite3* db, HeldFolder folder = {}) : db_(db), folder_(std::move(folder)) {
    if (db_ != nullptr) sqlite3_busy_handler(db_, &SqliteConnection::busy, this);
  }
  // Closed before its folder is let go: SQLite names the files by the folder's descriptor.
  ~SqliteConnection() override {
    // A statement still open keeps the connection until it ends: so does its folder then.
    if (sqlite3_close(db_) != SQLITE_OK) {
      sqlite3_close_v2(db_);
      folder_.keep_open();
    }
  }

  DriverKind driver() const noexcept override { return DriverKind::Sqlite; }
  SqlSyntax syntax() const noexcept override { return SqlSyntax(DatabaseDialect::Sqlite); }
  DriverResult<void> refresh_syntax(const core::CancelToken&) override { return {}; }
  bool usable() const noexcept override { return true; }
  bool alive() noexcept override { return true; }

  DriverResult<void> execute(std::string_view sql, RowSink& sink, const core::CancelToken& cancel) override {
    // sqlite3_interrupt on cancel; the progress handler stops at the deadline.
    auto registration = cancel.on_cancel([this] { sqlite3_interrupt(db_); });
    sqlite3_progress_handler(
        db_, 1000, [](void* token) { return static_cast<const core::CancelToken*>(token)->stop_requested() ? 1 : 0; },
        const_cast<core::CancelToken*>(&cancel));
    const BusyCancel waiting(*this, cancel);
    auto done = run(sql, sink);
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    return done;
  }

  DriverResult<void> execute_one(std::string_view sql, RowSink& sink, const core::CancelToken& cancel) override {
    auto single = check_single_statement(sql);
    if (!single) return single;
    return execute(sql, sink, cancel);
  }

  DriverResult<void> execute_params(std::string_view sql, std::span<const SqlParam> params, RowSink& sink,
                                    const core::CancelToken& cancel) override {
    auto single = check_single_statement(sql);
    if (!single) return single;
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
    if (stmt == nullptr) {
      return std::unexpected(DriverError{DriverError::Kind::Database, "the SQL text holds no statement", {}, 0});
    }
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owned(stmt, sqlite3_finalize);
    auto bound = bind(stmt, params);
    if (!bound) return bound;
    auto registration = cancel.on_cancel([this] { sqlite3_interrupt(db_); });
    sqlite3_progress_handler(
        db_, 1000, [](void* token) { return static_cast<const core::CancelToken*>(token)->stop_requested() ? 1 : 0; },
        const_cast<core::CancelToken*>(&cancel));
    const BusyCancel waiting(*this, cancel);
    auto done = cancel.stop_requested()
                    ? DriverResult<void>(std::unexpected(DriverError{DriverError::Kind::Cancelled, {}, {}, 0}))
                    : step(stmt, sink);
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    return done;
  }

  DriverResult<void> exec_plain(const char* sql) {
    char* error = nullptr;
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &error);
    sqlite3_free(error);
    if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
    return {};
  }

 private:
  // Prepares every statement of the text without running any: more than one (or anything
  // after the first that does not prepare) refuses the text.
  DriverResult<void> check_single_statement(std::string_view sql) {
    const char* tail = sql.data();
    const char* end = sql.data() + sql.size();
    bool seen = false;
    while (tail < end) {
      sqlite3_stmt* stmt = nullptr;
      const char* next = nullptr;
      const int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &stmt, &next);
      sqlite3_finalize(stmt);
      if (rc != SQLITE_OK && !seen) return std::unexpected(sqlite_error(db_, rc));
      if (rc != SQLITE_OK || (stmt != nullptr && seen)) {
        return std::unexpected(DriverError{
            DriverError::Kind::Database, "the SQL text holds more than one statement; nothing was executed", {}, 0});
      }
      seen = seen || stmt != nullptr;
      if (next == nullptr || next <= tail) break;
      tail = next;
    }
    return {};
  }

  DriverResult<void> run(std::string_view sql, RowSink& sink) {
    const char* tail = sql.data();
    const char* end = sql.data() + sql.size();
    while (tail < end) {
      sqlite3_stmt* stmt = nullptr;
      const char* next = nullptr;
      const int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &stmt, &next);
      if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
      tail = next;
      if (stmt == nullptr) continue;  // white space or a comment
      std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owned(stmt, sqlite3_finalize);
      auto stepped = step(stmt, sink);
      if (!stepped) return stepped;
    }
    return {};
  }

  DriverResult<void> bind(sqlite3_stmt* stmt, std::span<const SqlParam> params) {
    const int expected = sqlite3_bind_parameter_count(stmt);
    if (static_cast<std::size_t>(expected) != params.size()) {
      return std::unexpected(DriverError{DriverError::Kind::Database,
                                         "the statement takes " + std::to_string(expected) + " parameters, " +
                                             std::to_string(params.size()) + " were given",
                                         {},
                                         0});
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
      const int at = static_cast<int>(i) + 1;
      const SqlParam& p = params[i];
      int rc = SQLITE_OK;
      switch (p.type) {
        case SqlParam::Type::Null:
          rc = sqlite3_bind_null(stmt, at);
          break;
        case SqlParam::Type::Text:
          rc = sqlite3_bind_text64(stmt, at, p.value.data(), p.value.size(), SQLITE_STATIC, SQLITE_UTF8);
          break;
        case SqlParam::Type::Blob:
          rc = sqlite3_bind_blob64(stmt, at, p.value.data(), p.value.size(), SQLITE_STATIC);
          break;
        case SqlParam::Type::Bool:
          rc = sqlite3_bind_int(stmt, at, p.value == "true" ? 1 : 0);
          break;
        case SqlParam::Type::Integer: {
          std::int64_t value = 0;
          const auto* end = p.value.data() + p.value.size();
          const auto parsed = std::from_chars(p.value.data(), end, value);
          if (parsed.ec != std::errc() || parsed.ptr != end) return std::unexpected(bad_param(i, p.value));
          rc = sqlite3_bind_int64(stmt, at, value);
          break;
        }
        case SqlParam::Type::Real: {
          auto value = parse_f64(p.value);
          if (!value) return std::unexpected(bad_param(i, p.value));
          rc = sqlite3_bind_double(stmt, at, *value);
          break;
        }
      }
      if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
    }
    return {};
  }

  static DriverError bad_param(std::size_t index, const std::string& text) {
    return DriverError{DriverError::Kind::Configuration,
                       "parameter " + std::to_string(index + 1) + " is not a number: " + text,
                       {},
                       0};
  }

  // Runs one prepared statement to its end, streaming its rows into the sink.
  DriverResult<void> step(sqlite3_stmt* stmt, RowSink& sink) {
    int rc = SQLITE_OK;
    const int width = sqlite3_column_count(stmt);
    std::vector<ColumnInfo> columns(static_cast<std::size_t>(width));
    for (int i = 0; i < width; ++i) {
      auto& c = columns[static_cast<std::size_t>(i)];
      const char* name = sqlite3_column_name(stmt, i);
      c.name = name != nullptr ? name : "";
      const char* decl = sqlite3_column_decltype(stmt, i);
      c.decl_type = decl != nullptr ? decl : "";
    }
    bool begun = false;
    bool wanted = true;
    FetchedRow row;
    row.driver = DriverKind::Sqlite;
    row.columns = &columns;
    for (;;) {
      rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return std::unexpected(sqlite_error(db_, rc));
      row.values.assign(static_cast<std::size_t>(width), std::nullopt);
      row.storage.assign(static_cast<std::size_t>(width), kSqliteNull);
      for (int i = 0; i < width; ++i) {
        const auto at = static_cast<std::size_t>(i);
        const int type = sqlite3_column_type(stmt, i);
        row.storage[at] = static_cast<std::uint8_t>(type);
        switch (type) {
          case SQLITE_INTEGER:
            row.values[at] = std::to_string(sqlite3_column_int64(stmt, i));
            break;
          case SQLITE_FLOAT:
            row.values[at] = format_f64(sqlite3_column_double(stmt, i));
            break;
          case SQLITE_TEXT:
          case SQLITE_BLOB: {
            const void* bytes = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(stmt, i))
                                                    : sqlite3_column_blob(stmt, i);
            const int size = sqlite3_column_bytes(stmt, i);
            row.values[at].emplace(static_cast<const char*>(bytes),
                                   bytes != nullptr ? static_cast<std::size_t>(size) : 0);
            break;
          }
          default:
            break;
        }
      }
      if (!begun) {
        for (int i = 0; i < width; ++i) {
          auto& c = columns[static_cast<std::size_t>(i)];
          c.data_type = sqlite_type_name(c.decl_type, row.storage[static_cast<std::size_t>(i)]);
        }
        sink.begin_result(columns);
        begun = true;
      }
      if (wanted) wanted = sink.row(row);
    }
    if (width > 0) {
      if (!begun) {
        for (auto& c : columns) c.data_type = sqlite_type_name(c.decl_type, std::nullopt);
        sink.begin_result(columns);
      }
      sink.end_result(0);
    } else {
      sink.end_result(static_cast<std::uint64_t>(sqlite3_changes64(db_)));
    }
    return {};
  }

  // The busy handler: waits in short steps for up to kBusyWait, and gives up at once when the
  // statement's call is cancelled or past its deadline.
  static int busy(void* self, int count) {
    const core::CancelToken* cancel = static_cast<SqliteConnection*>(self)->busy_cancel_.load();
    if (cancel != nullptr && cancel->stop_requested()) return 0;
    if (static_cast<std::int64_t>(count) * kBusyStep.count() >= kBusyWait.count()) return 0;
    std::this_thread::sleep_for(kBusyStep);
    return 1;
  }
  // The cancel token the busy handler looks at while a statement of the call runs.
  class BusyCancel {
   public:
    BusyCancel(SqliteConnection& conn, const core::CancelToken& cancel) : conn_(conn) {
      conn_.busy_cancel_.store(&cancel);
    }
    BusyCancel(const BusyCancel&) = delete;
    BusyCancel& operator=(const BusyCancel&) = delete;
    ~BusyCancel() { conn_.busy_cancel_.store(nullptr); }

   private:
    SqliteConnection& conn_;
  };

  sqlite3* db_;
  HeldFolder folder_;  // where the user's file was found (none for an in-memory database)
  std::atomic<const core::CancelToken*> busy_cancel_{nullptr};
};

std::atomic<bool> confined{false};

// Denies attaching a file (a plain VACUUM attaches its temporary database under the empty
// name, which stays allowed) and the load_extension function. SQLite passes the file name
// only when it is a plain literal: a name it does not pass (an expression, a function, a
// bound parameter) may be any file and is denied too.
int confined_authorizer(void*, int action, const char* first, const char* second, const char*, const char*) {
  if (action == SQLITE_ATTACH && (first == nullptr || *first != '\0')) return SQLITE_DENY;
  if (action == SQLITE_FUNCTION && second != nullptr && sqlite3_stricmp(second, "load_extension") == 0)
    return SQLITE_DENY;
  return SQLITE_OK;
}

}  // namespace

std::optional<std::string> sqlite_not_a_regular_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
  return fmt::format("cannot open {}: it is not a regular file", path);
}

bool sqlite_names_uri(std::string_view path) noexcept { return path.starts_with("file:"); }

void confine_sqlite_connections() noexcept { confined.store(true); }

DriverResult<std::unique_ptr<DriverConnection>> connect_sqlite(const SqliteConnectOptions& options,
                                                               const core::CancelToken& cancel) {
  if (cancel.stop_requested()) return std::unexpected(DriverError{DriverError::Kind::Cancelled, {}, {}, 0});
  // A device or a FIFO would answer SQLite's reads with nothing or never, and Ostrel's own
  // files are not for a user's connection: both refused by what the path leads to, which is
  // then the file opened (judge_user_file), before any statement.
  const bool named_file = !options.path.empty() && options.path != ":memory:";
  if (sqlite_names_uri(options.path))
    return std::unexpected(DriverError{DriverError::Kind::Configuration, std::string(kSqliteUriRefused), {}, 0});
  HeldFolder folder;
  std::string name = options.path;
  if (named_file) {
    if (!install_judged_vfs())
      return std::unexpected(configuration_error("SQLite files cannot be opened here: the file layer is missing"));
    auto judged = judge_user_file(options.path);
    if (!judged) return std::unexpected(std::move(judged.error()));
    folder = std::move(judged->first);
    name = std::move(judged->second);
  }
  sqlite3* db = nullptr;
  const int flags = (options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_FULLMUTEX;
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags, named_file ? kJudgedVfs : nullptr);
  auto conn = std::make_unique<SqliteConnection>(db, std::move(folder));
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db, rc));
  (void)sqlite3_extended_result_codes(db, 1);
  if (confined.load()) (void)sqlite3_set_authorizer(db, confined_authorizer, nullptr);
  auto fk =
      conn->exec_plain(options.read_only ? "PRAGMA foreign_keys = ON; PRAGMA query_only = ON; PRAGMA schema_version"
                                         : "PRAGMA foreign_keys = ON; PRAGMA schema_version");
  if (!fk) return std::unexpected(std::move(fk.error()));
  return std::unique_ptr<DriverConnection>(std::move(conn));
}

}  // namespace ostrel::db
