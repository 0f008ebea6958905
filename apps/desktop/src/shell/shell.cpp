#include "shell/shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "assets.hpp"
#include "ostrel/app/app_config.hpp"
#include "ostrel/app/permissions.hpp"
#include "ostrel/core/working_file.hpp"
#include "ostrel/diag/crash_records.hpp"
#include "shell/call_message.hpp"
#include "shell/file_dialog.hpp"
#include "shell/helper_process.hpp"
#include "shell/links.hpp"
#include "shell/main_thread.hpp"
#include "shell/page_extension.hpp"
#include "shell/page_link.hpp"
#include "shell/render_mode.hpp"
#include "shell/reply_script.hpp"
#include "shell/web_data.hpp"
#include "shell/window_state.hpp"

// The web process's part of the page link, as built (page-extension/CMakeLists.txt).
extern "C" const unsigned char ostrel_page_extension_image[];
extern "C" const unsigned char ostrel_page_extension_image_end[];

namespace ostrel::desktop {

namespace json = core::json;

namespace {

json::Value text_error(std::string text) { return json::Value(std::move(text)); }

// The bytes of `text`, which they keep until they are let go of.
GBytes* owned_bytes(std::string text) {
  auto* owned = new std::string(std::move(text));
  return g_bytes_new_with_free_func(
      owned->data(), owned->size(), +[](gpointer p) { delete static_cast<std::string*>(p); }, owned);
}

// Which pages count as our own, and the groups of shell operations handled here.
const app::ShellOrigins& shell_origins() {
  static const app::ShellOrigins origins{
      .asset_scheme = std::string(kPageScheme),
      .asset_host = std::string(kPageHost),
      .dev_url = std::nullopt,
      .custom_schemes = {std::string(kPageScheme)},
      .registered_groups = {"app", "event", "image", "menu", "path", "resources", "webview", "window", "deep_link",
                            "dialog", "opener", "updater", "window_state"},
  };
  return origins;
}

}  // namespace

struct Shell::Impl final : app::AppHandle {
  ShellOptions options;
  ShellHooks hooks;
  GtkApplication* app = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::shared_ptr<PageLink> link = std::make_shared<PageLink>();
  WindowState state;
  bool first_paint_asked = false;
  // While the first-paint file waits for the page on screen (report_first_paint).
  GdkFrameClock* first_paint_clock = nullptr;
  gulong first_paint_handler = 0;
  // The main thread's file-creation mask once the view exists: WebKit's processes, started
  // from it, create files for the user alone. Lifted where the thread starts anything else.
  std::optional<PrivateFileMask> private_files;
  std::optional<HeldEndSignals> held_end_signals;
  // Dialogs and the desktop's opener run in helper processes, which start with the usual mask
  // and signals.
  HelperProcesses helpers{[this](const std::function<void()>& spawn) {
    std::optional<PrivateFileMask::Lifted> usual;
    if (private_files) usual.emplace(*private_files);
    std::optional<HeldEndSignals::Lifted> signals;
    if (held_end_signals) signals.emplace(*held_end_signals);
    spawn();
  }};
  FileDialogs dialogs{helpers};
  // The folder WebKit loads the page's extension from; empty when it could not be written.
  std::filesystem::path extension_folder;
  // The session bus accepted a connection but did not answer: the process runs without it.
  bool bus_silent = false;
  // Shown over the page when its web process ends again soon after it was loaded again.
  GtkWidget* page_notice = nullptr;
  GtkWidget* page_reload = nullptr;
  std::optional<std::chrono::steady_clock::time_point> page_reloaded_at;
  // The end of the session (SIGTERM, SIGHUP, SIGINT, the session bus gone) closes the window as a
  // close does: the sources watching for it, and the close under way.
  std::vector<guint> end_sources;
  bool ending = false;
  // Set once the window is to close without asking the page (its own close, the end of the
  // session): the next delete-event lets it go.
  bool close_for_good = false;

  core::Mutex links_mutex;
  std::vector<std::string> current_links OSTREL_GUARDED_BY(links_mutex);

  // The last button press in the page, for a drag the page asks for.
  struct Press {
    guint button = 0;
    gint x_root = 0, y_root = 0;
    guint32 time = 0;
  } last_press;

  Impl(ShellOptions o, ShellHooks h) : options(std::move(o)), hooks(std::move(h)) {}

  // The GtkApplication of the options' id, made once.
  void ensure_app();

  // --- AppHandle -------------------------------------------------------------------------
  bool emit_event(std::string_view name, const json::Value& payload) override {
    return link->emit(std::string(name), payload);
  }

  std::shared_ptr<app::Channel> channel_from_arg(const json::Value& arg) override {
    if (!arg.is_object()) return nullptr;
    const auto* id = arg.find("__channel");
    const auto* stream = arg.find("stream");
    if (id == nullptr || !id->is_number()) return nullptr;
    if (arg.size() != (stream != nullptr ? 2u : 1u) || (stream != nullptr && !stream->is_string())) return nullptr;
    auto n = id->as_i64();
    if (!n || *n < 0) return nullptr;
    return std::make_shared<PageChannel>(link, link->generation(), *n,
                                         stream != nullptr ? stream->as_string() : std::string());
  }

  // Waits for the dialog on the main loop; a caller on the main thread itself cannot wait and
  // gets nothing.
  std::optional<std::vector<std::string>> ask(DialogRequest request) {
    using Paths = std::optional<std::vector<std::string>>;
    auto r = MainThread::instance().call_async<Paths>(
        [this, request](std::function<void(Paths)> done) { run_file_dialog(request, std::move(done)); });
    return r ? *r : std::nullopt;
  }

  std::optional<std::vector<std::string>> pick_open_files(const app::FileDialogOptions& o, bool multiple) override {
    return ask(DialogRequest{.options = o, .multiple = multiple});
  }

  std::optional<std::string> pick_save_path(const app::FileDialogOptions& o) override {
    auto r = ask(DialogRequest{.options = o, .save = true});
    if (!r || r->empty()) return std::nullopt;
    return (*r)[0];
  }

  core::Status open_url(std::string_view url) override {
    std::string error = wait_for_launch(std::string(url));
    if (!error.empty()) return core::fail(core::AppError::io("cannot open " + std::string(url) + ": " + error));
    return {};
  }

  core::Status open_path(std::string_view path) override {
    GFile* file = g_file_new_for_path(std::string(path).c_str());
    char* raw = g_file_get_uri(file);
    std::string uri = raw;
    g_free(raw);
    g_object_unref(file);
    std::string error = wait_for_launch(std::move(uri));
    if (!error.empty()) return core::fail(core::AppError::io("cannot open " + std::string(path) + ": " + error));
    return {};
  }

  // From a worker: the launch's error text, empty on success.
  std::string wait_for_launch(std::string uri) {
    auto r = MainThread::instance().call_async<std::string>(
        [this, uri = std::move(uri)](std::function<void(std::string)> done) { launch_uri(uri, std::move(done)); });
    return r ? *r : std::string("the window has closed");
  }

  void show_main_window() override {
    (void)MainThread::instance().call([this] { present(); });
  }

  // --- Main-thread helpers -----------------------------------------------------------------
  // Hands the URI to the desktop's default application, from a helper process: finding that
  // application reads the file a file URI names. `done` gets the error text, empty on success.
  // Opens the URI in the desktop's application for it; with `folder`, only a folder.
  void launch_uri(const std::string& uri, std::function<void(std::string)> done, bool folder = false) {
    json::Value request = json::Value::object();
    request.insert("do", "launch");
    request.insert("uri", uri);
    if (folder) request.insert("folder", true);
    helpers.start(request, [done = std::move(done)](std::optional<json::Value> answer) {
      const json::Value* error = answer ? answer->find("error") : nullptr;
      if (error == nullptr || !error->is_string()) return done("the helper process gave no answer");
      done(error->as_string());
    });
  }

  void present() {
    if (window == nullptr) return;
    gtk_widget_show(GTK_WIDGET(window));
    gtk_window_present_with_time(window, GDK_CURRENT_TIME);
  }

  // The page shows the window once it has rendered; two animation frames of the shown window
  // later it has painted its content. That frame reaches the window some paints later (WebKit
  // hands it over after the page's answer), so the file waits for a paint after which the view's
  // area on the X server is no longer a plain fill: read back from the server, which thereby
  // has everything drawn before.
  void report_first_paint() {
    if (first_paint_asked || options.first_paint_file.empty() || view == nullptr) return;
    first_paint_asked = true;
    static constexpr std::string_view kTwoFrames =
        "return await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));";
    webkit_web_view_call_async_javascript_function(
        view, kTwoFrames.data(), static_cast<gssize>(kTwoFrames.size()), nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer self_ptr) {
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value != nullptr) g_object_unref(value);
          if (error != nullptr) {
            g_warning("the page's first paint is not known: %s", error->message);
            g_clear_error(&error);
            return;
          }
          static_cast<Impl*>(self_ptr)->wait_for_the_page_on_screen();
        },
        this);
  }

  void wait_for_the_page_on_screen() {
    if (view == nullptr || window == nullptr) return;
    GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(window));
    if (clock == nullptr) return;
    first_paint_clock = clock;
    first_paint_handler = g_signal_connect(
        clock, "after-paint",
        G_CALLBACK(+[](GdkFrameClock*, gpointer self) { static_cast<Impl*>(self)->check_the_page_on_screen(); }), this);
    gtk_widget_queue_draw(GTK_WIDGET(view));
  }

  // After a paint of the window: writes the first-paint file once the view shows the page.
  void check_the_page_on_screen() {
    if (view == nullptr || window == nullptr || !view_shows_more_than_one_colour()) return;
    g_signal_handler_disconnect(first_paint_clock, first_paint_handler);
    first_paint_clock = nullptr;
    // Through the chosen-path writer: never opened in place, so an own file is refused and a
    // FIFO never holds the main thread.
    if (auto written = core::working_file::replace_whole(options.first_paint_file, "", {.mode = 0600}); !written) {
      g_warning("cannot write %s: %s", options.first_paint_file.c_str(), written.error().text.c_str());
    }
  }

  bool view_shows_more_than_one_colour() {
    GtkWidget* widget = GTK_WIDGET(view);
    int x = 0;
    int y = 0;
    if (!gtk_widget_translate_coordinates(widget, GTK_WIDGET(window), 0, 0, &x, &y)) return false;
    const int width = gtk_widget_get_allocated_width(widget);
    const int height = gtk_widget_get_allocated_height(widget);
    GdkWindow* toplevel = gtk_widget_get_window(GTK_WIDGET(window));
    if (toplevel == nullptr || width <= 0 || height <= 0) return false;
    GdkPixbuf* shown = gdk_pixbuf_get_from_window(toplevel, x, y, width, height);
    if (shown == nullptr) return false;
    const guchar* pixels = gdk_pixbuf_read_pixels(shown);
    const int stride = gdk_pixbuf_get_rowstride(shown);
    const int channels = gdk_pixbuf_get_n_channels(shown);
    const int rows = gdk_pixbuf_get_height(shown);
    const int columns = gdk_pixbuf_get_width(shown);
    bool varied = false;
    for (int row = 0; row < rows && !varied; ++row) {
      for (int column = 0; column < columns && !varied; ++column) {
        varied = !std::equal(pixels, pixels + 3, pixels + row * stride + column * channels);
      }
    }
    g_object_unref(shown);
    return varied;
  }

  // Shows a file dialog (file_dialog.hpp) and calls done with the chosen paths, or nothing
  // when cancelled. Under automation with the test setting, answers from it instead.
  void run_file_dialog(const DialogRequest& request,
                       std::function<void(std::optional<std::vector<std::string>>)> done) {
    const bool save = request.save;
    if (options.automation && options.automation_dialog_paths) {
      auto paths = *options.automation_dialog_paths;
      if (paths.empty()) return done(std::nullopt);
      if (save || !request.multiple) paths.resize(1);
      return done(std::move(paths));
    }
    dialogs.show(window, request, std::move(done));
  }

  void deliver_deep_links(std::vector<std::string> links) {
    {
      core::MutexLock lock(links_mutex);
      current_links = links;
    }
    json::Value payload = json::Value::array();
    for (auto& l : links) payload.push_back(std::move(l));
    (void)link->emit("deep-link://new-url", payload);
  }

  // --- The window ------------------------------------------------------------------------
  // The web view, its page loading: WebKit's processes start here and come up while the rest
  // of the start goes on. The window takes the view once the application has registered.
  void create_view() {
    if (view != nullptr) return;
    // The page's storage keeps typed drafts: WebKit's processes, started from here, create
    // its files for the user alone, in folders of the user alone.
    // A folder that cannot be made private is not written to at all: the page's storage then
    // lasts as long as the window.
    const bool private_folder =
        !options.web_data_dir.empty() && make_web_data_private(options.web_data_dir, {"data", "cache", "extension"});
    // Without it the page pulls its streams through its scheme, as it does elsewhere.
    if (private_folder && write_page_extension(options.web_data_dir / "extension",
                                               std::span(ostrel_page_extension_image,
                                                         static_cast<std::size_t>(ostrel_page_extension_image_end -
                                                                                  ostrel_page_extension_image)))) {
      extension_folder = options.web_data_dir / "extension";
    }
    // What the page's storage freed in the last run is written over before WebKit opens it.
    if (private_folder) scrub_web_storage(options.web_data_dir / "data");
    if (!options.web_data_dir.empty() && !private_folder) {
      g_warning("the web data folder %s cannot be made private; the page keeps nothing after the window closes",
                options.web_data_dir.c_str());
    }
    // For good: WebKit starts its processes again from this thread when one ends (a network
    // process restarted for the page's storage).
    private_files.emplace();
    held_end_signals.emplace();
    WebKitWebsiteDataManager* data =
        private_folder
            ? webkit_website_data_manager_new("base-data-directory", (options.web_data_dir / "data").c_str(),
                                              "base-cache-directory", (options.web_data_dir / "cache").c_str(), nullptr)
            : webkit_website_data_manager_new_ephemeral();
    context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    if (!extension_folder.empty()) {
      g_signal_connect(
          context, "initialize-web-extensions", G_CALLBACK(+[](WebKitWebContext* context, gpointer self) {
            webkit_web_context_set_web_extensions_directory(context,
                                                            static_cast<Impl*>(self)->extension_folder.c_str());
            webkit_web_context_set_web_extensions_initialization_user_data(
                context, g_variant_new("(ss)", std::string(kPageScheme).c_str(), std::string(kLoadMessage).c_str()));
          }),
          this);
    }
    webkit_web_context_register_uri_scheme(context, std::string(kPageScheme).c_str(), &Impl::serve_asset, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kPageScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kPageScheme).c_str());
    if (options.automation) {
      webkit_web_context_set_automation_allowed(context, TRUE);
      g_signal_connect(context, "automation-started", G_CALLBACK(&Impl::on_automation_started), this);
    }

    content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::ostrel", G_CALLBACK(&Impl::on_script_message), this);
    webkit_user_content_manager_register_script_message_handler(content, "ostrel");

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // Without a GPU, GL compositing runs in software and costs more than the page's own drawing.
    if (choose_render_mode(this_machines_render_facts()) == RenderMode::no_compositing) {
      webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                        "settings", settings, "is-controlled-by-automation",
                                        options.automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    link->set_view(view);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) {
                       return static_cast<GtkWidget*>(nullptr);
                     }),
                     nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                       if (event == WEBKIT_LOAD_COMMITTED) static_cast<Impl*>(self)->link->next_generation();
                     }),
                     this);
    g_signal_connect(view, "button-press-event", G_CALLBACK(&Impl::on_button_press), this);
    g_signal_connect(view, "run-file-chooser", G_CALLBACK(&Impl::on_run_file_chooser), this);
    g_signal_connect(view, "user-message-received", G_CALLBACK(&Impl::on_user_message), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_terminated), this);
    // The page or the WebDriver closing the view closes the window.
    g_signal_connect(view, "close",
                     G_CALLBACK(+[](WebKitWebView*, gpointer self) { static_cast<Impl*>(self)->close_now(); }), this);
    gtk_widget_set_size_request(GTK_WIDGET(view), kMinWidth, kMinHeight);
    // The window starts hidden; the page shows it once it has mounted.
    webkit_web_view_load_uri(view, std::string(kPageUrl).c_str());
  }

  void create_window() {
    create_view();
    window = GTK_WINDOW(gtk_application_window_new(app));
    gtk_window_set_title(window, "Ostrel");
    gtk_window_set_icon_name(window, "dev.ostrel.Ostrel");
    // An empty title bar of our own: the page draws the title strip and the window buttons;
    // the window keeps its resize edges and shadow.
    gtk_window_set_titlebar(window, gtk_fixed_new());
    state = load_window_state(options.window_state_file);
    gtk_window_set_default_size(window, state.width, state.height);
    if (state.x && state.y) gtk_window_move(window, *state.x, *state.y);
    if (state.maximized) gtk_window_maximize(window);
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(column), make_page_notice(), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(column), GTK_WIDGET(view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), column);
    gtk_widget_show(column);
    gtk_widget_show(GTK_WIDGET(view));
    g_signal_connect(window, "configure-event", G_CALLBACK(&Impl::on_configure), this);
    g_signal_connect(window, "window-state-event", G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer self) {
                       static_cast<Impl*>(self)->state.maximized =
                           (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
                       return FALSE;
                     }),
                     this);
    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) {
                       return static_cast<Impl*>(self)->on_delete() ? TRUE : FALSE;
                     }),
                     this);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       auto* impl = static_cast<Impl*>(self);
                       impl->dialogs.cancel_all();
                       impl->link->set_view(nullptr);
                       impl->window = nullptr;
                       impl->view = nullptr;
                       impl->page_notice = impl->page_reload = nullptr;
                     }),
                     this);
    // Made on the display now, still hidden, while the page loads: showing it later only maps it.
    gtk_widget_realize(GTK_WIDGET(window));
  }

  // --- The end of the session ---------------------------------------------------------------
  // Logout, shutdown and `kill` send SIGTERM (a terminal gone, SIGHUP; Ctrl-C in it, SIGINT;
  // the session bus gone ends the session too): the window closes as the page's own close
  // button does. The page
  // is told (kWindowClosingEvent) and writes its drafts and layout, then closes the window;
  // a page that does not answer within kPageFlushBound, or does not listen, has the window
  // closed for it. The end that a closed window brings follows, with its own bound.
  static constexpr const char* kWindowClosingEvent = "window:closing";
  static constexpr guint kPageFlushBoundMs = 3000;
  // The window manager's close (WM_DELETE_WINDOW: Alt+F4, the window list's Close) is asked
  // of the page as its title bar's Close asks: the page names the unsaved work, writes its
  // drafts and closes the window itself (window close), or keeps it open. A page that does not
  // listen, or whose process does not answer, has the window closed at once.
  static constexpr const char* kWindowCloseRequestedEvent = "window:close-requested";

  // The window closes without asking the page again.
  void close_now() {
    close_for_good = true;
    // A dialog still shown closes first: it holds the window's input.
    dialogs.cancel_all();
    if (window != nullptr) gtk_window_close(window);
  }

  // A delete-event: true keeps the window (the page was asked), false lets it close.
  bool on_delete() {
    if (!close_for_good && view != nullptr && webkit_web_view_get_is_web_process_responsive(view) != FALSE &&
        link->emit(kWindowCloseRequestedEvent, json::Value::object())) {
      return true;
    }
    save_state();
    return false;
  }

  void watch_for_the_end() {
    for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
      end_sources.push_back(g_unix_signal_add(
          signal,
          +[](gpointer self) -> gboolean {
            static_cast<Impl*>(self)->end_as_closed();
            return G_SOURCE_CONTINUE;
          },
          this));
    }
  }

  // Once the application is on the session bus: the bus going away ends the session as a
  // signal does (GLib would raise SIGTERM itself; this says so directly).
  void watch_the_bus() {
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app));
    if (bus == nullptr) return;
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_signal_connect(bus, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer self) {
                       static_cast<Impl*>(self)->end_as_closed();
                     }),
                     this);
  }

  void stop_watching_for_the_end() {
    for (guint source : end_sources) g_source_remove(source);
    end_sources.clear();
  }

  void end_as_closed() {
    if (window == nullptr) {
      if (app != nullptr) g_application_quit(G_APPLICATION(app));
      return;
    }
    // A second signal while the page writes: the window closes now.
    if (ending || !link->emit(kWindowClosingEvent, json::Value::object())) {
      close_now();
      return;
    }
    ending = true;
    g_timeout_add(
        kPageFlushBoundMs,
        +[](gpointer self) -> gboolean {
          static_cast<Impl*>(self)->close_now();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  // --- The page's process ------------------------------------------------------------------
  // The page's web process ending on its own (a crash, a kill, the memory limit) leaves the
  // last frame on screen and a page that takes no keys. The page is loaded again (its drafts
  // come back from its storage); ending again within this time after that, it is not loaded
  // a third time on its own: the notice says what happened and what to do.
  static constexpr auto kEndsAgainWithin = std::chrono::seconds(60);
  static constexpr const char* kPageNoticeText =
      "The page stopped working again just after it was reloaded, so it was not reloaded a third time. "
      "Your unsaved drafts are kept. Press Reload to load the page once more; if it keeps stopping, "
      "close Ostrel and start it again.";

  GtkWidget* make_page_notice() {
    page_notice = gtk_info_bar_new();
    page_reload = gtk_info_bar_add_button(GTK_INFO_BAR(page_notice), "_Reload", GTK_RESPONSE_ACCEPT);
    gtk_info_bar_set_message_type(GTK_INFO_BAR(page_notice), GTK_MESSAGE_ERROR);
    GtkWidget* text = gtk_label_new(kPageNoticeText);
    gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
    gtk_label_set_xalign(GTK_LABEL(text), 0);
    gtk_label_set_selectable(GTK_LABEL(text), TRUE);
    // Its text can be selected with the pointer, but Tab passes it by: taking the focus, a
    // selectable label selects all of itself, in colours the notice's own make unreadable.
    gtk_widget_set_can_focus(text, FALSE);
    gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(page_notice))), text);
    gtk_widget_show(text);
    gtk_widget_set_no_show_all(page_notice, TRUE);
    g_signal_connect(page_notice, "response",
                     G_CALLBACK(+[](GtkInfoBar*, gint, gpointer self) { static_cast<Impl*>(self)->reload_page(); }),
                     this);
    return page_notice;
  }

  void reload_page() {
    if (view == nullptr) return;
    page_reloaded_at = std::chrono::steady_clock::now();
    if (page_notice != nullptr) gtk_widget_hide(page_notice);
    gtk_widget_set_sensitive(GTK_WIDGET(view), TRUE);
    webkit_web_view_load_uri(view, std::string(kPageUrl).c_str());
    gtk_widget_grab_focus(GTK_WIDGET(view));
  }

  // A record of the web process's end in the log folder, for the diagnostics bundle.
  void keep_crash_record(const char* reason) {
    if (options.crash_records_dir.empty()) return;
    const auto at = std::chrono::system_clock::now();
    const char* uri = webkit_web_view_get_uri(view);
    const std::string engine = "WebKitGTK " + std::to_string(webkit_get_major_version()) + "." +
                               std::to_string(webkit_get_minor_version()) + "." +
                               std::to_string(webkit_get_micro_version());
    const diag::WebProcessCrash crash{at, reason, diag::page_path_of(uri != nullptr ? uri : ""), engine,
                                      diag::core_report_note(at - std::chrono::minutes(1))};
    auto written = diag::write_crash_record(options.crash_records_dir, crash);
    if (!written) g_warning("the web process's crash record was not kept: %s", written.error().message().c_str());
  }

  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    // Asked for by the program itself (the view going away): nothing to say.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || self->view == nullptr) return;
    const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit" : "ended";
    self->keep_crash_record(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? why : "crashed");
    const auto now = std::chrono::steady_clock::now();
    if (self->page_reloaded_at && now - *self->page_reloaded_at < kEndsAgainWithin && self->page_notice != nullptr) {
      g_warning("the page's web process %s again soon after a reload; the window shows a notice", why);
      gtk_widget_set_sensitive(GTK_WIDGET(self->view), FALSE);
      gtk_widget_show(self->page_notice);
      self->present();
      gtk_widget_grab_focus(self->page_reload);
      return;
    }
    g_warning("the page's web process %s; loading the page again", why);
    self->reload_page();
  }

  void save_state() {
    if (window == nullptr) return;
    (void)save_window_state(options.window_state_file, state);
  }

  // A file input of the page: the program's own dialog, out of the process, not WebKit's in it.
  static gboolean on_run_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer self_ptr) {
    DialogRequest r;
    r.multiple = webkit_file_chooser_request_get_select_multiple(request) != FALSE;
    if (const gchar* const* types = webkit_file_chooser_request_get_mime_types(request); types != nullptr) {
      for (const gchar* const* t = types; *t != nullptr; ++t) r.mime_types.emplace_back(*t);
    }
    g_object_ref(request);
    static_cast<Impl*>(self_ptr)->run_file_dialog(r, [request](std::optional<std::vector<std::string>> paths) {
      if (paths && !paths->empty()) {
        std::vector<const gchar*> files;
        for (const auto& p : *paths) files.push_back(p.c_str());
        files.push_back(nullptr);
        webkit_file_chooser_request_select_files(request, files.data());
      } else {
        webkit_file_chooser_request_cancel(request);
      }
      g_object_unref(request);
    });
    return TRUE;
  }

  static gboolean on_button_press(GtkWidget*, GdkEventButton* e, gpointer self) {
    auto& p = static_cast<Impl*>(self)->last_press;
    p.button = e->button;
    p.x_root = static_cast<gint>(e->x_root);
    p.y_root = static_cast<gint>(e->y_root);
    p.time = e->time;
    return FALSE;
  }

  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    if (!self->state.maximized) {
      int w, h, x, y;
      gtk_window_get_size(GTK_WINDOW(widget), &w, &h);
      gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
      if (w != self->state.width || h != self->state.height) {
        auto payload = json::Value::object();
        payload["width"] = w;
        payload["height"] = h;
        (void)self->link->emit("window:resized", payload);
      }
      self->state.width = w;
      self->state.height = h;
      self->state.x = x;
      self->state.y = y;
    }
    return FALSE;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Ostrel");
    webkit_application_info_set_version(info, 0, 11, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer p) { return static_cast<Impl*>(p)->view; }),
                     self);
  }

  // Our own pages load; under automation the driver may navigate anywhere. Links that would
  // leave the page or open windows are not followed: the page opens them with the opener.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri != nullptr && (has_scheme(uri, kPageScheme) || self->options.automation)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // What a path of the page's scheme serves, given to `served` (at once, or once a stream has
  // something): its bytes and content type, or none. Loads of the scheme and of the page's
  // extension both come here, with the path as the page wrote it (escaped).
  using Served = std::function<void(std::optional<std::string> bytes, std::string_view type)>;
  static void serve_path(Impl* self, const char* escaped, const Served& served) {
    char* unescaped = g_uri_unescape_string(escaped, nullptr);
    if (unescaped == nullptr) {
      served(std::nullopt, "");
      return;
    }
    const std::string owned(unescaped);
    g_free(unescaped);
    const std::string_view path = owned;
    if (path.starts_with(kStreamPath)) {
      serve_stream(self, std::string(path.substr(kStreamPath.size())), served);
    } else if (path.starts_with(kParcelPath)) {
      served(self->link->take_parcel(path.substr(kParcelPath.size())), "text/plain; charset=utf-8");
    } else if (path.starts_with(kParcelPiecePath)) {
      served(parcel_piece(self, path.substr(kParcelPiecePath.size())), "application/octet-stream");
    } else if (path.starts_with(kParcelDropPath)) {
      (void)self->link->take_parcel(path.substr(kParcelDropPath.size()));
      served(std::string(), "text/plain; charset=utf-8");
    } else if (const EmbeddedAsset* asset = resolve_asset(path); asset != nullptr) {
      served(decompress_asset(*asset), content_type_for(asset->key));
    } else {
      served(std::nullopt, "");
    }
  }

  static void serve_asset(WebKitURISchemeRequest* request, gpointer self_ptr) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    g_object_ref(request);
    serve_path(static_cast<Impl*>(self_ptr), path != nullptr ? path : "",
               [request](std::optional<std::string> bytes, std::string_view type) {
                 if (bytes) {
                   GBytes* gbytes = owned_bytes(std::move(*bytes));
                   const auto length = static_cast<gint64>(g_bytes_get_size(gbytes));
                   finish(request, g_memory_input_stream_new_from_bytes(gbytes), length, std::string(type));
                   g_bytes_unref(gbytes);
                 } else {
                   fail_request(request);
                 }
                 g_object_unref(request);
               });
  }

  static void fail_request(WebKitURISchemeRequest* request) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }

  // "<token>/<offset>": that piece of the parcel, or none.
  static std::optional<std::string> parcel_piece(Impl* self, std::string_view rest) {
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view digits = rest.substr(slash + 1);
    std::size_t offset = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), offset);
    if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    return self->link->take_parcel_piece(rest.substr(0, slash), offset);
  }

  // Opens the page's stream of that name (served empty), or pulls from it (served its messages
  // once there are any); none when it is not open, or closes meanwhile.
  static void serve_stream(Impl* self, std::string name, const Served& served) {
    static constexpr std::string_view kType = "application/octet-stream";
    if (!std::string_view(name).ends_with(kStreamPullSuffix)) {
      served(self->link->open_stream(name) ? std::optional<std::string>(std::string()) : std::nullopt, kType);
      return;
    }
    name.resize(name.size() - kStreamPullSuffix.size());
    const bool open =
        self->link->pull_stream(name, [served](std::optional<std::string> bytes) { served(std::move(bytes), kType); });
    if (!open) served(std::nullopt, kType);
  }

  // A load of the page's extension: answered as a load of the page's scheme is, in one message
  // ("bytes", or "missing" when nothing is served there).
  static gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer self_ptr) {
    if (std::string_view(webkit_user_message_get_name(message)) != kLoadMessage) return FALSE;
    GVariant* params = webkit_user_message_get_parameters(message);
    g_object_ref(message);
    auto answer = [message](std::optional<std::string> bytes, std::string_view) {
      GVariant* value = nullptr;
      if (bytes) {
        GBytes* gbytes = owned_bytes(std::move(*bytes));
        value = g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, gbytes, TRUE);
        g_bytes_unref(gbytes);
      }
      webkit_user_message_send_reply(message, webkit_user_message_new(value ? "bytes" : "missing", value));
      g_object_unref(message);
    };
    if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE_STRING)) {
      answer(std::nullopt, "");
    } else {
      serve_path(static_cast<Impl*>(self_ptr), g_variant_get_string(params, nullptr), answer);
    }
    return TRUE;
  }

  // Answers the request with the stream (taken), of `length` bytes or -1 while unknown.
  static void finish(WebKitURISchemeRequest* request, GInputStream* stream, gint64 length, const std::string& type) {
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy",
                                app::application_config().security.content_security_policy.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // --- The bridge --------------------------------------------------------------------------
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    self->handle_message(text);
    g_free(text);
  }

  void handle_message(std::string_view text) {
    auto call = read_call_message(text);
    if (!call.id) return;  // no way to answer
    auto responder = std::make_shared<PageResponder>(link, link->generation(), *call.id);
    if (!call.error.empty()) return responder->reject(text_error(std::move(call.error)));
    const std::string cmd = std::move(call.cmd);
    if (reply_carries_secret(cmd)) responder->wipe_answer();
    json::Value args = std::move(call.args);

    const char* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
    const std::string page_url = uri != nullptr ? uri : "";
    const auto label = app::kMainWindowLabel;
    auto admission =
        app::admit(app::command_permission_table(), shell_origins(),
                   app::PageCall{.command = cmd, .page_url = page_url, .window_label = label, .webview_label = label});
    switch (admission.kind) {
      case app::AdmissionKind::Refused:
        return responder->reject(text_error(std::move(admission.refusal)));
      case app::AdmissionKind::Dispatch:
        if (!hooks.dispatch(app::Invocation{cmd, std::move(args), responder})) {
          responder->reject(text_error(app::not_found_text(cmd)));
        }
        return;
      case app::AdmissionKind::ShellOperation:
        return run_operation(admission.group, admission.operation, args, responder);
    }
  }

  // Shell operations, on the main thread.
  void run_operation(const std::string& group, const std::string& op, const json::Value& args,
                     const std::shared_ptr<PageResponder>& responder) {
    const auto not_found = [&] { responder->reject(text_error(app::not_found_text(op))); };
    if (group == "window") {
      if (window == nullptr) return responder->reject(text_error("window not found"));
      if (op == "show") {
        present();
        report_first_paint();
      } else if (op == "minimize") {
        gtk_window_iconify(window);
      } else if (op == "toggle_maximize") {
        if (gtk_window_is_maximized(window)) {
          gtk_window_unmaximize(window);
        } else {
          gtk_window_maximize(window);
        }
      } else if (op == "close") {
        close_now();
      } else if (op == "start_dragging") {
        if (last_press.button != 0) {
          gtk_window_begin_move_drag(window, static_cast<gint>(last_press.button), last_press.x_root, last_press.y_root,
                                     last_press.time);
        }
      } else if (op == "is_maximized") {
        return responder->resolve(json::Value(gtk_window_is_maximized(window) != FALSE));
      } else if (op == "is_visible") {
        return responder->resolve(json::Value(gtk_widget_is_visible(GTK_WIDGET(window)) != FALSE));
      } else if (op == "is_focused") {
        return responder->resolve(json::Value(gtk_window_is_active(window) != FALSE));
      } else {
        return not_found();
      }
      return responder->resolve(json::Value());
    }
    if (group == "event") {
      const auto event = string_arg(args, "event");
      if (event.empty()) return responder->reject(text_error("invalid args `event` for command `" + op + "`"));
      if (op == "listen") {
        return responder->resolve(
            json::Value(static_cast<unsigned long long>(link->listen(link->generation(), event))));
      }
      if (op == "unlisten") {
        // Without an id, every listener of the event goes.
        const auto* id = args.find("eventId");
        std::optional<std::uint64_t> n;
        if (id != nullptr && !id->is_null()) {
          n = id->is_number() ? id->as_u64() : std::nullopt;
          if (!n) return responder->reject(text_error("invalid args `eventId` for command `unlisten`"));
        }
        link->unlisten(link->generation(), event, n);
        return responder->resolve(json::Value());
      }
      return not_found();
    }
    if (group == "deep_link") {
      if (op != "get_current") return not_found();
      core::MutexLock lock(links_mutex);
      if (current_links.empty()) return responder->resolve(json::Value());
      json::Value list = json::Value::array();
      for (const auto& l : current_links) list.push_back(l);
      return responder->resolve(std::move(list));
    }
    if (group == "dialog") {
      if (op != "open" && op != "save") return not_found();
      const bool save = op == "save";
      auto request = dialog_request(args, save);
      const bool multiple = request.multiple;
      run_file_dialog(request, [responder, save, multiple](std::optional<std::vector<std::string>> paths) {
        if (!paths || paths->empty()) return responder->resolve(json::Value());
        if (save || !multiple) return responder->resolve(json::Value((*paths)[0]));
        json::Value list = json::Value::array();
        for (auto& p : *paths) list.push_back(std::move(p));
        responder->resolve(std::move(list));
      });
      return;
    }
    if (group == "opener") {
      if (op == "open_url") {
        const auto url = string_arg(args, "url");
        if (!app::opener_url_allowed(app::command_permission_table(), url)) {
          return responder->reject(text_error("Not allowed to open url " + url));
        }
        launch_uri(url, [responder, url](const std::string& error) {
          if (!error.empty()) return responder->reject(text_error("Failed to open url " + url + ": " + error));
          responder->resolve(json::Value());
        });
        return;
      }
      if (op == "reveal_item") {
        const auto path = string_arg(args, "path");
        if (path.empty() || !std::filesystem::path(path).is_absolute()) {
          return responder->reject(text_error("invalid args `path` for command `reveal_item`: an absolute path"));
        }
        reveal(path);
        return responder->resolve(json::Value());
      }
      return not_found();
    }
    not_found();
  }

  // Shows the item in the file manager: selected where one answers the freedesktop file
  // manager interface, else its folder opened.
  void reveal(const std::string& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    bool shown = false;
    if (bus != nullptr) {
      const char* uris[] = {uri, nullptr};
      GVariant* r =
          g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""),
                                      nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &error);
      if (r != nullptr) {
        shown = true;
        g_variant_unref(r);
      }
      g_clear_error(&error);
      g_object_unref(bus);
    }
    if (!shown) {
      // The nearest folder above the item: the parent of a missing last part may be a file,
      // which the default application would open. Found by its metadata alone.
      std::filesystem::path folder = std::filesystem::path(path).parent_path();
      struct stat st {};
      while (folder.has_relative_path() && !(::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
        folder = folder.parent_path();
      GFile* parent = g_file_new_for_path(folder.c_str());
      char* parent_uri = g_file_get_uri(parent);
      launch_uri(
          parent_uri,
          [path](const std::string& error) {
            if (!error.empty()) g_warning("cannot reveal %s: %s", path.c_str(), error.c_str());
          },
          true);
      g_free(parent_uri);
      g_object_unref(parent);
    }
    g_free(uri);
    g_object_unref(file);
  }

  // --- The application -----------------------------------------------------------------
  static int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    int argc = 0;
    char** argv = g_application_command_line_get_arguments(command_line, &argc);
    std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    g_strfreev(argv);
    bool remote = g_application_command_line_get_is_remote(command_line);
    if (self->window == nullptr && !remote) {
      if (self->hooks.ready) {
        // The command threads and what they start (exports, downloads) keep the usual mask and
        // signals.
        std::optional<PrivateFileMask::Lifted> usual;
        if (self->private_files) usual.emplace(*self->private_files);
        std::optional<HeldEndSignals::Lifted> signals;
        if (self->held_end_signals) signals.emplace(*self->held_end_signals);
        self->hooks.ready(*self);
      }
      self->create_window();
      self->watch_the_bus();
    }
    auto links = deep_links_in(args);
    if (!links.empty()) self->deliver_deep_links(std::move(links));
    // A second launch brings the running window forward.
    if (remote) self->present();
    return 0;
  }
};

Shell::Shell(ShellOptions options, ShellHooks hooks)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(hooks))) {}

Shell::~Shell() {
  if (impl_->app != nullptr) g_object_unref(impl_->app);
}

app::AppHandle& Shell::handle() { return *impl_; }

void Shell::Impl::ensure_app() {
  if (app != nullptr) return;
  app = gtk_application_new(options.application_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(app, "command-line", G_CALLBACK(&Impl::on_command_line), this);
  g_signal_connect(app, "shutdown",
                   G_CALLBACK(+[](GApplication*, gpointer self) { static_cast<Impl*>(self)->save_state(); }), this);
}

namespace {
// How long a second launch waits for the running instance: to answer at all, then to take
// the command line.
constexpr int kAnswerWaitMs = 3000;
constexpr int kHandOverWaitMs = 5000;
constexpr const char* kNoAnswerText =
    "The running Ostrel does not answer. Wait until it does, or end it, then launch Ostrel again.\n";
// How long the session bus may take to accept this launch (connect, authenticate, Hello).
constexpr int kBusWaitMs = 5000;
// Where the process and its children find the bus once it did not answer: connecting there
// fails at once, so nothing else (the application's registration, the accessibility bridge,
// WebKit's processes) waits on it.
constexpr const char* kNoBusAddress = "unix:path=/dev/null";

// The session bus, or null when there is none or it did not accept this launch within
// kBusWaitMs (`silent` then true).
GDBusConnection* session_bus_within_limit(bool& silent) {
  silent = false;
  GCancellable* cancellable = g_cancellable_new();
  core::Mutex mu;
  core::CondVar done_cv;
  bool done = false;
  std::thread timer([&] {
    core::MutexLock lock(mu);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusWaitMs);
    while (!done) {
      if (!done_cv.wait_until(mu, deadline)) break;
    }
    if (!done) g_cancellable_cancel(cancellable);
  });
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &error);
  {
    core::MutexLock lock(mu);
    done = true;
  }
  done_cv.notify_all();
  timer.join();
  if (bus == nullptr && g_cancellable_is_cancelled(cancellable)) {
    silent = true;
    g_setenv("DBUS_SESSION_BUS_ADDRESS", kNoBusAddress, TRUE);
  }
  g_clear_error(&error);
  g_object_unref(cancellable);
  return bus;
}
}  // namespace

bool Shell::without_session_bus() const { return impl_->bus_silent; }

std::optional<int> Shell::hand_over(int argc, char** argv) {
  // Asked of the bus directly: registering as a would-be first instance would start GTK,
  // which needs the display that a hand-over does without.
  bool silent = false;
  GDBusConnection* bus = session_bus_within_limit(silent);
  if (silent) impl_->bus_silent = true;
  if (bus == nullptr) return std::nullopt;
  const char* id = impl_->options.application_id.c_str();
  gboolean running = FALSE;
  GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", id),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (owned != nullptr) {
    g_variant_get(owned, "(b)", &running);
    g_variant_unref(owned);
  }
  if (!running) {
    g_object_unref(bus);
    return std::nullopt;
  }
  // A stopped or hung instance keeps its name; the hand-over would wait the bus's 25 s and
  // end with GLib's own words. Its process is asked first, and the hand-over itself is given
  // a few seconds.
  GError* error = nullptr;
  GVariant* pong = g_dbus_connection_call_sync(bus, id, "/", "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                               G_DBUS_CALL_FLAGS_NO_AUTO_START, kAnswerWaitMs, nullptr, &error);
  g_object_unref(bus);
  if (pong == nullptr) {
    const bool silent = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
    g_clear_error(&error);
    if (!silent) return std::nullopt;  // it has just ended: this launch starts in its place
    std::fputs(kNoAnswerText, stderr);
    return 1;
  }
  g_variant_unref(pong);
  core::Mutex mu;
  core::CondVar handed_cv;
  bool handed = false;
  std::thread watchdog([&] {
    core::MutexLock lock(mu);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHandOverWaitMs);
    while (!handed) {
      if (!handed_cv.wait_until(mu, deadline)) break;
    }
    if (handed) return;
    std::fputs(kNoAnswerText, stderr);
    std::fflush(stderr);
    std::_Exit(1);
  });
  // A launcher never becomes the first instance: it only hands its command line over.
  GtkApplication* launcher = gtk_application_new(
      id, static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_IS_LAUNCHER));
  const int status = g_application_run(G_APPLICATION(launcher), argc, argv);
  g_object_unref(launcher);
  {
    core::MutexLock lock(mu);
    handed = true;
  }
  handed_cv.notify_all();
  watchdog.join();
  return status;
}

void Shell::start_page() {
  if (impl_->view == nullptr && gtk_init_check(nullptr, nullptr)) impl_->create_view();
}

int Shell::run(int argc, char** argv) {
  impl_->ensure_app();
  // GTK would end the process with a warning of its own and status 1.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    std::fprintf(stderr, "error while running Ostrel: cannot open display: %s\n", display != nullptr ? display : "");
    return 101;
  }
  impl_->watch_for_the_end();
  int status = g_application_run(G_APPLICATION(impl_->app), argc, argv);
  // From here a signal ends the process as it usually does.
  impl_->stop_watching_for_the_end();
  // The window has gone: what the page's storage freed is written over now, where WebKit's
  // network process lets go of the file in time, else at the next start.
  if (!impl_->options.web_data_dir.empty()) scrub_web_storage(impl_->options.web_data_dir / "data");
  MainThread::instance().close();
  return status;
}

}  // namespace ostrel::desktop
