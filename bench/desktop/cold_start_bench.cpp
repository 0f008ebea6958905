// Cold start of the desktop program to its first shown page, next to the limit: the same
// page in a minimal WebKitGTK window of a few lines (this program started again with
// --minimal-window), which shows its window once the page has loaded. Each iteration starts
// a fresh process on a fresh data folder (so ostrel runs every migration) and stops the
// clock when an X window titled "Ostrel" becomes viewable. Needs DISPLAY (an Xvfb will do)
// and a session bus.
#include <X11/Xlib.h>
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
std::string g_self;

bool viewable_window_named(Display* d, Window w, const char* title, int depth) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name != nullptr) {
    bool match = std::strcmp(name, title) == 0;
    XFree(name);
    XWindowAttributes attrs;
    if (match && XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable) return true;
  }
  if (depth == 0) return false;
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &count)) return false;
  bool found = false;
  for (unsigned i = 0; i < count && !found; ++i) found = viewable_window_named(d, children[i], title, depth - 1);
  if (children != nullptr) XFree(children);
  return found;
}

// Starts argv with OSTREL_DATA_DIR set to a fresh folder; the seconds until its window shows.
double time_to_window(std::vector<std::string> args, benchmark::State& state) {
  // Windows come and go while the tree is walked; their errors are expected.
  XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    state.SkipWithError("no X display (set DISPLAY)");
    return 0;
  }
  fs::path data = fs::temp_directory_path() / ("ostrel-cold-start-" + std::to_string(::getpid()));
  fs::remove_all(data);
  setenv("OSTREL_DATA_DIR", data.c_str(), 1);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid;
  double seconds = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0) {
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
      if (viewable_window_named(display, DefaultRootWindow(display), "Ostrel", 3)) {
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        break;
      }
      if (waitpid(pid, nullptr, WNOHANG) == pid) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  XCloseDisplay(display);
  fs::remove_all(data);
  if (seconds < 0) state.SkipWithError("the window did not show");
  return seconds;
}

void BM_ColdStartOstrel(benchmark::State& state) {
  for (auto _ : state) {
    double s = time_to_window({OSTREL_PROGRAM}, state);
    if (s <= 0) break;
    state.SetIterationTime(s);
  }
}

void BM_ColdStartMinimalWebKitWindow(benchmark::State& state) {
  for (auto _ : state) {
    double s = time_to_window({g_self, "--minimal-window", OSTREL_PAGE_DIR}, state);
    if (s <= 0) break;
    state.SetIterationTime(s);
  }
}

BENCHMARK(BM_ColdStartOstrel)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColdStartMinimalWebKitWindow)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// The limit: a window with a web view that loads the page's files and shows itself once
// the page has loaded. The page's native calls go to a handler that answers nothing.
int minimal_window(const char* page_dir) {
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Ostrel");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "ostrel");
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer w) {
                     if (e == WEBKIT_LOAD_FINISHED) gtk_widget_show_all(GTK_WIDGET(w));
                   }),
                   window);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  std::string uri = "file://" + (fs::path(page_dir) / "index.html").string();
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri.c_str());
  gtk_main();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--minimal-window") == 0) return minimal_window(argv[2]);
  g_self = fs::canonical("/proc/self/exe").string();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
