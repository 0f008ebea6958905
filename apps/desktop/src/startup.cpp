#include "startup.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/core/json.hpp"
#include "ostrel/paths/paths.hpp"
#include "shell/main_thread.hpp"
#include "shell/shell.hpp"

namespace ostrel::desktop {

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

// One instance per data root: the default root keeps the plain id, any other root (another
// profile or OSTREL_DATA_DIR) gets a suffix of its own, so test runs never meet a user's
// running program or each other.
std::string application_id_for(const paths::OstrelPaths& p) {
  auto roots = paths::default_roots();
  if (roots && p.data_dir == roots->base_dir / paths::profile_folder(paths::StorageProfile::Stable)) {
    return std::string(kApplicationId);
  }
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : p.data_dir.native()) h = (h ^ c) * 1099511628211ull;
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
  const bool automation = has_arg(argc, argv, "--automation") && std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
  if (!automation) {
    // WebKit would open a remote inspector on this address; only the WebDriver may ask for it.
    unsetenv("WEBKIT_INSPECTOR_SERVER");
    unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  }

  auto storage = paths::initialize_ostrel_storage();
  if (!storage) {
    std::fprintf(stderr, "Ostrel failed to start.\n\nio error: %s\n", storage.error().message.c_str());
    return 1;
  }

  // The background sync loop starts here once the sync service exists.

  auto context = build_context_on_thread();
  (void)context;

  MainThread main_thread;
  ShellOptions options;
  options.application_id = application_id_for(*storage);
  options.automation = automation;
  if (automation) options.automation_dialog_paths = automation_dialog_paths();
  options.window_state_file = storage->config_dir / ".window-state.json";
  options.web_data_dir = storage->cache_dir / "webkit";

  ShellHooks hooks;
  hooks.admit = [](std::string_view, bool local, std::string_view) { return local; };
  hooks.dispatch = [](app::Invocation&&) { return false; };
  hooks.ready = [](app::AppHandle&) {};
  Shell shell(std::move(options), std::move(hooks));
  return shell.run(argc, argv);
}

}  // namespace ostrel::desktop
