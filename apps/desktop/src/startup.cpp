#include "startup.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/app/app_state.hpp"
#include "ostrel/app/build_metadata.hpp"
#include "ostrel/app/command_table.hpp"
#include "ostrel/app/runtime.hpp"
#include "ostrel/app/worker_pool.hpp"
#include "ostrel/core/app_error.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/working_file.hpp"
#include "ostrel/desktop/commands.hpp"
#include "ostrel/diag/diag.hpp"
#include "ostrel/paths/paths.hpp"
#include "ostrel/ssh/ssh_service.hpp"
#include "shell/helper_process.hpp"
#include "shell/main_thread.hpp"
#include "shell/shell.hpp"

namespace ostrel::desktop {

namespace detail {
// The final schema of the program's migrations, written at build time.
extern const std::string_view kNewDatabaseSchema;
}  // namespace detail

namespace json = core::json;

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;
constexpr std::string_view kApplicationId = "dev.ostrel.Ostrel";

bool has_arg(int argc, char** argv, std::string_view arg) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == arg) return true;
  }
  return false;
}

// The folder as the file system names it: symbolic links resolved, "." and ".." and
// repeated or trailing separators gone. A part that does not exist yet is kept as written.
std::filesystem::path real_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(folder, ec);
  if (ec) p = folder.lexically_normal();
  while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

// One instance per data root, however its path is spelled: the default root keeps the plain
// id, any other root (another profile or OSTREL_DATA_DIR) gets a suffix of its own from its
// real path, so test runs never meet a user's running program or each other.
std::string application_id_for(const paths::OstrelPaths& p) {
  const std::filesystem::path folder = real_folder(p.data_dir);
  auto roots = paths::default_roots();
  if (roots && folder == real_folder(roots->base_dir / paths::profile_folder(paths::StorageProfile::Stable))) {
    return std::string(kApplicationId);
  }
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : folder.native()) h = (h ^ c) * 1099511628211ull;
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, ".r%016llx", static_cast<unsigned long long>(h));
  return std::string(kApplicationId) + suffix;
}

// The paths a file dialog returns under automation: OSTREL_TEST_DIALOG_PATHS, a JSON array.
std::optional<std::vector<std::string>> automation_dialog_paths() {
  const char* text = std::getenv("OSTREL_TEST_DIALOG_PATHS");
  if (text == nullptr) return std::nullopt;
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_array()) {
    std::fprintf(stderr, "ostrel: OSTREL_TEST_DIALOG_PATHS is not a JSON array of paths; ignored\n");
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (const auto& v : parsed->as_array()) {
    if (v.is_string()) out.push_back(v.as_string());
  }
  return out;
}

// What a launch that cannot hold `path` as its lock says: the file, why, and what to do.
std::string lock_failure_text(const std::filesystem::path& path, int error) {
  const std::string file = path.string();
  std::string why;
  std::string todo;
  switch (error) {
    case EISDIR:
      why = file + " is a folder";
      todo = "Remove it or move it out of the data folder";
      break;
    case ELOOP:
      why = file + " is a symbolic link";
      todo = "Remove the link";
      break;
    case ENXIO:
    case ENODEV:
    case ETXTBSY:
      why = file + " is not a regular file";
      todo = "Remove it";
      break;
    case EACCES:
    case EPERM:
    case EROFS:
      // No file to open: it could not be made, for this user may not write in the folder.
      if (struct stat st{}; error != EROFS && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
        why = file + " cannot be made: the data folder " + path.parent_path().string() + " is read-only for this user";
        todo = "Give your user write access to the data folder, or choose another (OSTREL_DATA_DIR)";
        break;
      }
      why = file + " cannot be opened for writing (" + std::strerror(error) + ")";
      todo = error == EROFS ? "Put the data folder on a writable file system (OSTREL_DATA_DIR)"
                            : "If a launch as another user (such as with sudo) left it, remove it or give it back to "
                              "your user";
      break;
    case ENOLCK:
    case EOPNOTSUPP:
    case ENOSYS:
      why = "the file system of " + file + " does not lock files (" + std::strerror(error) + ")";
      todo = "Put the data folder on a file system that does (OSTREL_DATA_DIR)";
      break;
    default:
      why = file + " cannot be locked (" + std::strerror(error) + ")";
      todo = "Fix that";
      break;
  }
  return "Ostrel cannot lock its data folder: " + why + ". " + todo + ", then launch Ostrel again.\n";
}

// The data folder's own lock: an exclusive flock on `ostrel.lock` in it, held by the instance
// that uses the folder for as long as it runs (the kernel lets go when the process ends). The
// session bus only hands links over; this keeps a launch that cannot reach that bus (sudo,
// another session) from opening the same database as a second instance. A launch runs only
// while it holds the lock: every other outcome ends it.
class DataFolderLock {
 public:
  enum class State : std::uint8_t { Held, Taken, Failed };

  explicit DataFolderLock(const std::filesystem::path& data_dir) : path_(data_dir / "ostrel.lock") {}
  ~DataFolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;

  // Failed: `failure()` holds the text to print.
  State take() {
    if (fd_ >= 0) return State::Held;
    if (auto made = paths::initialize_ostrel_storage(); !made) {
      failure_ = app::startup_failure_text(core::AppError::io(std::move(made.error().message)));
      return State::Failed;
    }
    // Not blocking on a FIFO planted there; a link is refused, never followed.
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return fail(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return fail(ENXIO);
    }
    int rc = 0;
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      const int error = errno;
      ::close(fd);
      if (error == EWOULDBLOCK) return State::Taken;
      return fail(error);
    }
    fd_ = fd;
    return State::Held;
  }

  const std::string& failure() const { return failure_; }

 private:
  State fail(int error) {
    failure_ = lock_failure_text(path_, error);
    return State::Failed;
  }

  std::filesystem::path path_;
  std::string failure_;
  int fd_ = -1;
};

// What the log says of a start without the session bus.
json::Value bus_unavailable_fields() {
  json::Value fields = json::Value::object();
  fields.insert("reason",
                "the session bus accepted the connection but did not answer in time; this instance runs without it, "
                "so another launch cannot bring its window forward or hand it links");
  return fields;
}

// How long the end of the program waits for the commands still running.
constexpr std::chrono::milliseconds kCommandsExitBound{5000};
constexpr std::chrono::milliseconds kTransfersExitBound{3000};

std::size_t worker_count() { return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8); }

// The application context: built once, on its own thread with an 8 MiB stack.
struct AppContext {
  int placeholder = 0;
};

AppContext build_context() { return AppContext{}; }

std::optional<AppContext> build_context_on_thread() {
  struct Job {
    std::optional<AppContext> context;
    bool failed = false;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      +[](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        pthread_setname_np(pthread_self(), "ostrel-context");
        try {
          j->context = build_context();
        } catch (...) {
          j->failed = true;
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::exit(101);
  }
  pthread_join(thread, nullptr);
  if (job.failed) {
    std::fprintf(stderr, "the window shell's generated application context panicked during creation\n");
    std::exit(101);
  }
  return std::move(job.context);
}

}  // namespace

int program_main(int argc, char** argv) {
#if defined(__GLIBC__)
  // Freed memory at the top of a thread's heap goes back to the system once it passes 1 MiB.
  // The allocator's own threshold rises with each large block freed, to twice its size: after
  // a reply of megabytes (its body parsed and copied on a worker) the program kept tens of
  // MB it no longer used, for good. A fixed threshold also keeps blocks of 128 KiB and more
  // mapped on their own, given back as soon as they are freed.
  (void)mallopt(M_TRIM_THRESHOLD, 1 << 20);
#endif
  // The helper process for dialogs and the opener: none of the program's data is touched.
  if (argc == 2 && argv[1] == kHelperArgument) return run_shell_helper();
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  auto metadata = app::handle_build_metadata_cli(args);
  if (!metadata) {
    std::fprintf(stderr, "ostrel build metadata error: %s\n", metadata.error().c_str());
    return 2;
  }
  if (*metadata) return 0;

  const bool automation = has_arg(argc, argv, "--automation") && std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
  if (!automation) {
    // WebKit would open a remote inspector on this address; only the WebDriver may ask for it.
    unsetenv("WEBKIT_INSPECTOR_SERVER");
    unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  }

  app::OstrelAppConfig config = app::app_config();
  // Creates nothing; when it fails, the runtime's start below reports why.
  auto storage = paths::resolve_ostrel_paths();

  MainThread main_thread;
  ShellOptions options;
  options.automation = automation;
  if (automation) options.automation_dialog_paths = automation_dialog_paths();
  if (storage) {
    options.application_id = application_id_for(*storage);
    options.window_state_file = storage->config_dir / ".window-state.json";
    options.web_data_dir = storage->cache_dir / "webkit";
    options.crash_records_dir = storage->logs_dir;
  }
  if (const char* painted = std::getenv("OSTREL_FIRST_PAINT_FILE"); painted != nullptr) {
    options.first_paint_file = painted;
  }

  // What the setup step builds once the shell runs as the first instance; destroyed before
  // the shell, whose handle the state's forwarders keep.
  struct Commands {
    std::unique_ptr<app::AppState> state;
    std::unique_ptr<app::CommandPools> pools;
    std::unique_ptr<app::Dispatcher> dispatcher;
  } commands;
  std::optional<app::UnifiedDesktopRuntime> runtime;
  std::optional<bus::CommandBus> bus;

  Shell* shell_ptr = nullptr;
  ShellHooks hooks;
  hooks.ready = [&](app::AppHandle& handle) {
    auto logging = app::initialize_logging(config);
    if (shell_ptr->without_session_bus()) {
      diag::log_operation_event("session_bus_unavailable", "desktop", "single_instance", "degraded", std::nullopt,
                                std::nullopt, bus_unavailable_fields());
    }
    commands.state = app::make_app_state(std::move(*bus), config, std::move(logging), handle);
    // The page follows the records changed in the file, and drops what it keeps of a deleted
    // record when the deletion commits.
    runtime->record_events->set_sink([&handle](std::string_view event, const core::json::Value& payload) {
      (void)handle.emit_event(event, payload);
    });
    if (runtime->account) commands.state->account = std::make_shared<account::AccountService>(*runtime->account);
    commands.state->sync = std::make_shared<sync::SyncService>(runtime->sync.clone());
    bus.reset();
    commands.pools = std::make_unique<app::CommandPools>(app::CommandPoolSizes{.quick = worker_count()});
    commands.dispatcher =
        std::make_unique<app::Dispatcher>(*commands.state, handle, *commands.pools, desktop::command_table());
    // The background sync loop of the first instance, on its own thread, until the
    // dirty-workspace channel closes with the bus; not waited for at exit (a sync under way
    // ends with the process).
    std::thread([service = runtime->sync.clone(), receiver = runtime->sync_dirty_receiver]() {
      service.run_background(receiver);
    }).detach();
  };
  hooks.dispatch = [&](app::Invocation&& call) {
    return commands.dispatcher != nullptr && commands.dispatcher->dispatch(std::move(call));
  };
  Shell shell(std::move(options), std::move(hooks));
  shell_ptr = &shell;
  // Without its data folder there is no lock, and nothing runs.
  if (!storage) {
    std::fprintf(stderr, "Ostrel failed to start.\n\nio error: %s\n", storage.error().message.c_str());
    return 1;
  }
  // A second launch hands its links to the running instance before it opens the database,
  // which that instance may be writing to.
  if (auto handed = shell.hand_over(argc, argv)) return *handed;
  DataFolderLock folder_lock(storage->data_dir);
  // The holder may still be starting, before it is on the bus, or about to end: asked again
  // for a few seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  DataFolderLock::State lock_state;
  while ((lock_state = folder_lock.take()) == DataFolderLock::State::Taken) {
    if (std::chrono::steady_clock::now() >= deadline) {
      std::fprintf(stderr,
                   "Ostrel is already running on the data folder %s, and this launch cannot reach it to bring "
                   "its window forward.\n",
                   storage->data_dir.c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    if (auto handed = shell.hand_over(argc, argv)) return *handed;
  }
  if (lock_state != DataFolderLock::State::Held) {
    std::fputs(folder_lock.failure().c_str(), stderr);
    return 1;
  }
  // The working files an ended run left beside its targets (a partial export or download)
  // are cleaned up, and this run's are listed from now on.
  (void)core::working_file::open_journal(storage->data_dir);
  // This launch is the instance of the folder: the page starts loading, and WebKit's
  // processes come up while the database opens and the application registers. A start that
  // fails below ends them with it; no window has been made.
  shell.start_page();

  auto started = app::initialize_unified_runtime({.new_database_schema = detail::kNewDatabaseSchema});
  if (!started) {
    std::fputs(app::startup_failure_text(started.error()).c_str(), stderr);
    return 1;
  }
  runtime.emplace(std::move(*started));
  bus.emplace(std::move(runtime->command_bus));

  (void)build_context_on_thread();

  int status = shell.run(argc, argv);
  runtime->record_events->set_sink(nullptr);
  // Transfers still running end cancelled, each removing its working file (a download's
  // ".part"): told first, so that they end while the commands finish, then waited for a few
  // seconds at most.
  if (commands.state) commands.state->command_bus.ssh().cancel_all_sftp_transfers();
  // Jobs still queued finish first, for a few seconds at most: a job still waiting then (on
  // the keyring, another process's write lock, a peer) must not keep the window's data
  // folder locked with no window. A job that asks the closed main loop for work gets nothing
  // back.
  if (commands.pools) app::finish_or_exit(*commands.pools, kCommandsExitBound, status);
  if (commands.state) commands.state->command_bus.ssh().wait_all_sftp_transfers(kTransfersExitBound);
  commands.dispatcher.reset();
  commands.pools.reset();
  commands.state.reset();
  return status;
}

}  // namespace ostrel::desktop
