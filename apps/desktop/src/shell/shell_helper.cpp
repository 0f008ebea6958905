// The helper process's own side (helper_process.hpp). Requests:
//   {"do":"dialog", "action":"open"|"save"|"folder", "title", "multiple", "filters":[{"name",
//    "extensions"}], "defaultPath", "parent":"x11:<hex id>"|"wayland:<handle>"}
//     answered {"paths":[...]} or {"paths":null} when cancelled;
//   {"do":"launch", "uri", "folder"} answered {"error":""} or the reason the desktop gave ("not
//    a folder" when "folder" is true and the URI names no folder);
//   a path that is not UTF-8 is answered as {"bytes":"<base64>"} (helper_name_value).
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "shell/call_message.hpp"
#include "shell/helper_process.hpp"

// Last: it brings the X11 header's macros (None, Bool, Status), which other headers do not survive.
#include "shell/window_system.hpp"

namespace ostrel::desktop {

namespace json = core::json;

namespace {

constexpr std::size_t kMaxRequestBytes = 1 << 20;

std::optional<json::Value> read_request() {
  std::string text;
  char buffer[4096];
  while (text.find('\n') == std::string::npos && text.size() <= kMaxRequestBytes) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  const auto end = text.find('\n');
  if (end == std::string::npos) return std::nullopt;
  auto parsed = json::parse(std::string_view(text).substr(0, end));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

void answer(const json::Value& value) {
  std::string line = json::to_string(value) + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

int launch(const json::Value& request) {
  struct Launch {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::string error;
  } state;
  const std::string uri = string_arg(request, "uri");
  // A folder asked for is opened only when it is one: never a file in its place.
  if (bool_arg(request, "folder")) {
    GFile* file = g_file_new_for_uri(uri.c_str());
    const GFileType type = g_file_query_file_type(file, G_FILE_QUERY_INFO_NONE, nullptr);
    g_object_unref(file);
    if (type != G_FILE_TYPE_DIRECTORY) {
      json::Value out = json::Value::object();
      out.insert("error", "not a folder");
      answer(out);
      return 0;
    }
  }
  // Waits for the application to be started (or asked over the session bus) before ending.
  g_app_info_launch_default_for_uri_async(
      uri.c_str(), nullptr, nullptr,
      +[](GObject*, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<Launch*>(data);
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
          s->error = error != nullptr ? error->message : "no application";
          g_clear_error(&error);
        }
        g_main_loop_quit(s->loop);
      },
      &state);
  g_main_loop_run(state.loop);
  g_main_loop_unref(state.loop);
  json::Value out = json::Value::object();
  out.insert("error", state.error);
  answer(out);
  return 0;
}

// Marks the dialog as transient for the program's window, named as the desktop portal names
// a parent window.
void set_parent(GtkWidget* dialog, const std::string& parent) {
  GdkWindow* own = gtk_widget_get_window(dialog);
  GdkDisplay* display = gtk_widget_get_display(dialog);
  if (own == nullptr || display == nullptr) return;
#ifdef GDK_WINDOWING_X11
  if (parent.starts_with("x11:") && GDK_IS_X11_DISPLAY(display)) {
    char* end = nullptr;
    const unsigned long id = std::strtoul(parent.c_str() + 4, &end, 16);
    if (id == 0 || end == nullptr || *end != '\0') return;
    GdkWindow* foreign = gdk_x11_window_foreign_new_for_display(display, id);
    if (foreign == nullptr) return;
    gdk_window_set_transient_for(own, foreign);
    // Kept with the dialog, which outlives it by little.
    g_object_set_data_full(G_OBJECT(dialog), "ostrel-parent", foreign, g_object_unref);
    return;
  }
#endif
#ifdef GDK_WINDOWING_WAYLAND
  if (parent.starts_with("wayland:") && GDK_IS_WAYLAND_DISPLAY(display)) {
    std::string handle = parent.substr(8);
    (void)gdk_wayland_window_set_transient_for_exported(own, handle.data());
  }
#endif
}

void add_filters(GtkFileChooser* chooser, const json::Value& request) {
  const auto* filters = request.find("filters");
  if (filters == nullptr || !filters->is_array()) return;
  for (const auto& f : filters->as_array()) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, string_arg(f, "name").c_str());
    if (const auto* ext = f.find("extensions"); ext != nullptr && ext->is_array()) {
      for (const auto& e : ext->as_array()) {
        if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.as_string()).c_str());
      }
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
  // What a web page's file input accepts: one filter of its types, chosen.
  if (const auto* types = request.find("mimeTypes");
      types != nullptr && types->is_array() && !types->as_array().empty()) {
    GtkFileFilter* filter = gtk_file_filter_new();
    for (const auto& t : types->as_array()) {
      if (t.is_string()) gtk_file_filter_add_mime_type(filter, t.as_string().c_str());
    }
    gtk_file_chooser_set_filter(chooser, filter);
  }
}

// A pick goes into the desktop's recent files, which GTK writes a moment later: waited for
// (after the answer), for a little while.
void keep_recent_files() {
  bool changed = false;
  GtkRecentManager* recent = gtk_recent_manager_get_default();
  const gulong handler = g_signal_connect(
      recent, "changed", G_CALLBACK(+[](GtkRecentManager*, gpointer flag) { *static_cast<bool*>(flag) = true; }),
      &changed);
  const gint64 until = g_get_monotonic_time() + 2 * G_USEC_PER_SEC;
  while (!changed && g_get_monotonic_time() < until) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(10 * 1000);
  }
  g_signal_handler_disconnect(recent, handler);
}

int dialog(const json::Value& request) {
  json::Value out = json::Value::object();
  if (!gtk_init_check(nullptr, nullptr)) {
    out.insert("paths", json::Value());
    answer(out);
    return 1;
  }
  const std::string action_name = string_arg(request, "action");
  const bool save = action_name == "save";
  const GtkFileChooserAction action = save                      ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : action_name == "folder" ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                                : GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* accept = save ? "_Save" : action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "_Select" : "_Open";
  const std::string title = string_arg(request, "title");
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.empty() ? nullptr : title.c_str(), nullptr, action, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_icon_name(GTK_WINDOW(dialog), "dev.ostrel.Ostrel");
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, !save && bool_arg(request, "multiple"));
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, request);
  if (const std::string start = string_arg(request, "defaultPath"); !start.empty()) {
    std::filesystem::path p(start);
    std::error_code ec;
    if (save) {
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    } else if (std::filesystem::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(chooser, p.c_str());
    } else {
      gtk_file_chooser_set_filename(chooser, p.c_str());
    }
  }
  gtk_widget_realize(dialog);
  set_parent(dialog, string_arg(request, "parent"));
  // The program closing its end (it ended, or no longer waits) closes the dialog unanswered.
  bool abandoned = false;
  struct Watch {
    GtkWidget* dialog;
    bool* abandoned;
  } watch{dialog, &abandoned};
  const guint watching = g_unix_fd_add(
      STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
      +[](gint, GIOCondition, gpointer data) -> gboolean {
        auto* w = static_cast<Watch*>(data);
        *w->abandoned = true;
        gtk_dialog_response(GTK_DIALOG(w->dialog), GTK_RESPONSE_CANCEL);
        return G_SOURCE_REMOVE;
      },
      &watch);
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  if (!abandoned) g_source_remove(watching);
  if (abandoned) return 0;
  json::Value paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    paths = json::Value::array();
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    for (GSList* i = files; i != nullptr; i = i->next) paths.push_back(helper_name_value(static_cast<char*>(i->data)));
    g_slist_free_full(files, g_free);
  }
  const bool picked = paths.is_array();
  gtk_widget_destroy(dialog);
  out.insert("paths", std::move(paths));
  answer(out);
  if (picked) keep_recent_files();
  return 0;
}

}  // namespace

int run_shell_helper() {
  // An answer to a program that has gone is dropped, not a reason to end by a signal.
  ::signal(SIGPIPE, SIG_IGN);
  auto request = read_request();
  if (!request) return 2;
  const std::string what = string_arg(*request, "do");
  if (what == "dialog") return dialog(*request);
  if (what == "launch") return launch(*request);
  return 2;
}

}  // namespace ostrel::desktop
