// Start of the desktop program to its first shown window, next to its anchor: a minimal
// WebKitGTK window of a few lines (this program started again with --minimal-window) that
// loads a small local page and shows itself once the page has loaded. A first start runs on a
// fresh data folder (ostrel creates its database); a warm start runs again on the folder of
// an earlier start. Both sides alternate within each iteration; the clock stops when an X
// window titled "Ostrel" becomes viewable. The counters give the medians of both sides and
// their ratio, the fastest and slowest start of each side, and the ratio of the two starts
// of each iteration (least, median, most). Needs DISPLAY (an Xvfb will do) and a session bus.
#include <X11/Xlib.h>
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ostrel_build_paths.hpp"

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

// Starts argv with OSTREL_DATA_DIR set to the folder; the seconds until its window shows,
// or a negative value when it did not.
double time_to_window(std::vector<std::string> args, const fs::path& data) {
  // Windows come and go while the tree is walked; their errors are expected.
  XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return -1;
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
  // The web engine's own processes end a moment after the program; the next start should not
  // share the machine with them.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return seconds;
}

// A folder of its own under TMPDIR, removed with the object.
struct TempFolder {
  fs::path path;
  explicit TempFolder(const std::string& name) {
    std::string pattern = (fs::temp_directory_path() / (name + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
};

// The anchor's page: a heading, a paragraph and a style sheet.
bool write_small_page(const fs::path& dir) {
  std::ofstream html(dir / "index.html");
  html << "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
          "<title>Ostrel</title>\n<link rel=\"stylesheet\" href=\"page.css\">\n</head>\n"
          "<body>\n<h1>Ostrel</h1>\n<p>A small local page.</p>\n</body>\n</html>\n";
  std::ofstream css(dir / "page.css");
  css << "body { font-family: sans-serif; margin: 2rem; }\nh1 { font-size: 1.5rem; }\n";
  return html.good() && css.good();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Times both sides in turn, the order swapped every iteration. A warm run starts each side
// once on its folder before the clock runs, and then again on the same folder.
void run_starts(benchmark::State& state, bool warm) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("no X display (set DISPLAY)");
    return;
  }
  TempFolder page("ostrel-start-page");
  if (page.path.empty() || !write_small_page(page.path)) {
    state.SkipWithError("cannot write the anchor's page");
    return;
  }
  std::vector<double> ours, anchor;
  bool ours_first = true;
  for (auto _ : state) {
    TempFolder ours_data("ostrel-start-data"), anchor_data("ostrel-start-anchor");
    const std::vector<std::string> ours_argv{OSTREL_PROGRAM};
    const std::vector<std::string> anchor_argv{g_self, "--minimal-window", page.path.string(),
                                               anchor_data.path.string()};
    if (warm && (time_to_window(ours_argv, ours_data.path) < 0 || time_to_window(anchor_argv, anchor_data.path) < 0)) {
      state.SkipWithError("the window did not show");
      return;
    }
    double ours_s = 0, anchor_s = 0;
    if (ours_first) {
      ours_s = time_to_window(ours_argv, ours_data.path);
      anchor_s = time_to_window(anchor_argv, anchor_data.path);
    } else {
      anchor_s = time_to_window(anchor_argv, anchor_data.path);
      ours_s = time_to_window(ours_argv, ours_data.path);
    }
    ours_first = !ours_first;
    if (ours_s <= 0 || anchor_s <= 0) {
      state.SkipWithError("the window did not show");
      return;
    }
    ours.push_back(ours_s);
    anchor.push_back(anchor_s);
    state.SetIterationTime(ours_s);
  }
  if (ours.empty()) return;
  const double m_ours = median(ours), m_anchor = median(anchor);
  state.counters["ostrel_ms"] = m_ours * 1000;
  state.counters["anchor_ms"] = m_anchor * 1000;
  state.counters["ratio"] = m_anchor > 0 ? m_ours / m_anchor : 0;
  // The spread of both sides, and of the ratio within each iteration (the two starts of one
  // iteration share the machine's load of that moment).
  std::vector<double> ratios;
  for (std::size_t i = 0; i < ours.size(); ++i) ratios.push_back(ours[i] / anchor[i]);
  const auto [ours_min, ours_max] = std::minmax_element(ours.begin(), ours.end());
  const auto [anchor_min, anchor_max] = std::minmax_element(anchor.begin(), anchor.end());
  const auto [ratio_min, ratio_max] = std::minmax_element(ratios.begin(), ratios.end());
  state.counters["ostrel_min_ms"] = *ours_min * 1000;
  state.counters["ostrel_max_ms"] = *ours_max * 1000;
  state.counters["anchor_min_ms"] = *anchor_min * 1000;
  state.counters["anchor_max_ms"] = *anchor_max * 1000;
  state.counters["pair_ratio_min"] = *ratio_min;
  state.counters["pair_ratio_median"] = median(ratios);
  state.counters["pair_ratio_max"] = *ratio_max;
}

void BM_FirstStart(benchmark::State& state) { run_starts(state, false); }
void BM_WarmStart(benchmark::State& state) { run_starts(state, true); }

BENCHMARK(BM_FirstStart)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WarmStart)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// The anchor: a window with a web view whose data lives in data_dir, as ostrel's does under
// its data folder, loading the page of page_dir and showing itself once it has loaded.
int minimal_window(const char* page_dir, const char* data_dir) {
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Ostrel");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  const fs::path data = data_dir;
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", (data / "data").c_str(), "base-cache-directory", (data / "cache").c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  GtkWidget* view = webkit_web_view_new_with_context(context);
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
  if (argc == 4 && std::strcmp(argv[1], "--minimal-window") == 0) return minimal_window(argv[2], argv[3]);
  g_self = fs::canonical("/proc/self/exe").string();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
