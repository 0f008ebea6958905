/*
 * Shows file dialogs through the desktop portal on the session bus, or through a helper process
 * when the portal is missing or refuses. show records a pending dialog, finds a handle for its
 * parent window and then chooses the route, after a single probe of the portal. Both routes end in
 * finish, which removes the entry and hands the result to the caller. Callbacks carry a dialog's
 * number and look it up again, since the dialog may have ended meanwhile. The window's content
 * stays insensitive from the first open dialog until the last one ends.
 */
#include "shell/file_dialog.hpp"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <utility>

#include "shell/call_message.hpp"

// Last: it brings the X11 header's macros (None, Bool, Status), which other headers do not survive.
#include "shell/window_system.hpp"

namespace ostrel::desktop {

namespace json = core::json;

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kChooser = "org.freedesktop.portal.FileChooser";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
// How long the portal may take to answer whether it is there (it may be started for this).
constexpr int kPortalProbeMs = 5000;

// What an async call's callback needs to find its dialog again: the dialogs and its number.
struct Ticket {
  FileDialogs* dialogs;
  // A number and not a pointer to the Pending: finish erases the entry, and a late callback then
  // finds null instead of freed memory.
  unsigned id;
};

// The portal's answer: local paths of the chosen file URIs; another URI is handed on as it is.
std::vector<std::string> paths_of(GVariant* uris) {
  std::vector<std::string> paths;
  GVariantIter iter;
  g_variant_iter_init(&iter, uris);
  const char* uri = nullptr;
  while (g_variant_iter_next(&iter, "&s", &uri)) {
    char* path = g_filename_from_uri(uri, nullptr, nullptr);
    paths.emplace_back(path != nullptr ? path : uri);
    g_free(path);
  }
  return paths;
}

// A byte string and not a text variant, because a file name need not be valid UTF-8 and a D-Bus
// string must be. The result is floating, and the builder it is added to takes it over.
GVariant* bytestring(const std::string& text) { return g_variant_new_bytestring(text.c_str()); }

GVariant* portal_filters(const DialogRequest& request) {
  GVariantBuilder filters;
  g_variant_builder_init(&filters, G_VARIANT_TYPE("a(sa(us))"));
  for (const auto& f : request.options.filters) {
    GVariantBuilder patterns;
    g_variant_builder_init(&patterns, G_VARIANT_TYPE("a(us)"));
    // The portal reads 0 as a glob pattern and 1 as a MIME type. Extensions therefore come without
    // their dot: "json" is sent as (0, "*.json").
    for (const auto& e : f.extensions) g_variant_builder_add(&patterns, "(us)", 0u, ("*." + e).c_str());
    g_variant_builder_add(&filters, "(s@a(us))", f.name.c_str(), g_variant_builder_end(&patterns));
  }
  if (!request.mime_types.empty()) {
    GVariantBuilder types;
    g_variant_builder_init(&types, G_VARIANT_TYPE("a(us)"));
    for (const auto& t : request.mime_types) g_variant_builder_add(&types, "(us)", 1u, t.c_str());
    // The MIME types together form one further filter, with an empty name, after the named ones.
    g_variant_builder_add(&filters, "(s@a(us))", "", g_variant_builder_end(&types));
  }
  return g_variant_builder_end(&filters);
}

}  // namespace

DialogRequest dialog_request(const json::Value& args, bool save) {
  DialogRequest r;
  r.save = save;
  // A save has one target file, so both flags are forced to false there whatever the arguments
  // say.
  r.multiple = !save && bool_arg(args, "multiple");
  r.directory = !save && bool_arg(args, "directory");
  auto& o = r.options;
  o.title = string_arg(args, "title");
  // An empty path leaves default_path absent, so the later tests of the optional skip it instead
  // of sending an empty folder.
  if (auto p = string_arg(args, "defaultPath"); !p.empty()) o.default_path = std::move(p);
  if (const auto* filters = args.find("filters"); filters != nullptr && filters->is_array()) {
    for (const auto& f : filters->as_array()) {
      // Malformed entries are skipped without an error: a filter that is no object, an extension
      // that is no string. A filter without extensions is still added, with an empty list.
      if (!f.is_object()) continue;
      app::FileFilter filter{string_arg(f, "name"), {}};
      if (const auto* ext = f.find("extensions"); ext != nullptr && ext->is_array()) {
        for (const auto& e : ext->as_array()) {
          if (e.is_string()) filter.extensions.push_back(e.as_string());
        }
      }
      o.filters.push_back(std::move(filter));
    }
  }
  return r;
}

struct FileDialogs::Pending {
  unsigned id = 0;
  DialogRequest request;
  Done done;
  GtkWindow* parent = nullptr;
  // The parent as the portal names windows: "x11:<id>" or "wayland:<handle>"; empty for none.
  std::string handle;
  // The Wayland handle was exported for it, and is let go of at its end.
  bool exported = false;
  // Set while it is not yet known whether the portal is there; portal_decided clears it and calls
  // choose again.
  bool waits_for_portal = false;
  // The helper process showing it (HelperProcesses' number), if one does.
  unsigned helper = 0;
  // The portal's request showing it, if it does, and the subscription to its answer.
  std::string portal_request;
  // Zero means that there is no subscription to drop.
  guint portal_signal = 0;
};

FileDialogs::FileDialogs(HelperProcesses& helpers) : helpers_(helpers) {}

FileDialogs::~FileDialogs() {
  // Runs before the bus reference is dropped, because closing a portal request still needs the
  // connection. Dialogs that are still open get their callback here, with no paths.
  cancel_all();
  if (bus_ != nullptr) g_object_unref(bus_);
}

// Null once the dialog has finished. The pointer must not be used after anything that may call
// finish for the same number.
FileDialogs::Pending* FileDialogs::find(unsigned id) {
  for (auto& p : pending_) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

void FileDialogs::show(GtkWindow* parent, DialogRequest request, Done done) {
  // The entry is stored before any other step, because the later steps find the dialog by its
  // number. The done callback may run before show returns, when the helper cannot start, so
  // nothing may touch p after the last line.
  Pending& p = pending_.emplace_back();
  p.id = next_id_++;
  p.request = std::move(request);
  p.done = std::move(done);
  p.parent = parent;
  // Paired with the one unblock_input in finish; a path that ended a dialog otherwise would leave
  // the window insensitive.
  block_input(parent);
  with_parent_handle(p);
}

void FileDialogs::with_parent_handle(Pending& p) {
  GdkWindow* window = p.parent != nullptr ? gtk_widget_get_window(GTK_WIDGET(p.parent)) : nullptr;
#ifdef GDK_WINDOWING_X11
  if (window != nullptr && GDK_IS_X11_WINDOW(window)) {
    char id[32];
    // The portal expects the window id in hexadecimal without a prefix: id 0x3a00007 becomes
    // "x11:3a00007".
    std::snprintf(id, sizeof id, "x11:%lx", static_cast<unsigned long>(gdk_x11_window_get_xid(window)));
    p.handle = id;
  }
#endif
#ifdef GDK_WINDOWING_WAYLAND
  if (window != nullptr && GDK_IS_WAYLAND_WINDOW(window)) {
    auto* ticket = new Ticket{this, p.id};
    const bool asked = gdk_wayland_window_export_handle(
        window,
        +[](GdkWindow*, const char* handle, gpointer data) {
          auto* t = static_cast<Ticket*>(data);
          // The handle comes later from the compositor, and the dialog may have been cancelled by
          // then.
          if (Pending* found = t->dialogs->find(t->id); found != nullptr) {
            found->handle = std::string("wayland:") + handle;
            found->exported = true;
            t->dialogs->choose(t->id);
          }
        },
        ticket, +[](gpointer data) { delete static_cast<Ticket*>(data); });
    // Once the export is under way, its callback goes on to choose. Otherwise control falls
    // through and the dialog is shown with an empty handle, that is, without a parent.
    if (asked) return;
  }
#endif
  choose(p.id);
}

void FileDialogs::choose(unsigned id) {
  Pending* p = find(id);
  if (p == nullptr) return;
  // The first dialog starts the probe, and others arriving meanwhile only wait. When
  // portal_decided calls this again the state is Answers or Absent, so a waiting dialog cannot
  // start a second probe.
  switch (portal_) {
    case Portal::Unknown:
      p->waits_for_portal = true;
      return ask_portal();
    case Portal::Asking:
      p->waits_for_portal = true;
      return;
    case Portal::Answers:
      return via_portal(*p);
    case Portal::Absent:
      return via_helper(*p);
  }
}

// Whether the session bus has the portal's file chooser: its version, read once.
void FileDialogs::ask_portal() {
  portal_ = Portal::Asking;
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // Without a session bus there can be no portal, so the decision falls at once and the waiting
  // dialogs go to the helper.
  if (bus_ == nullptr) return portal_decided(Portal::Absent);
  g_dbus_connection_call(
      bus_, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kChooser, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kPortalProbeMs,
      nullptr,
      +[](GObject* bus, GAsyncResult* result, gpointer self) {
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
        if (reply != nullptr) g_variant_unref(reply);
        // The reply is already released here; only whether the pointer was null still counts. The
        // version itself is not looked at.
        static_cast<FileDialogs*>(self)->portal_decided(reply != nullptr ? Portal::Answers : Portal::Absent);
      },
      this);
}

void FileDialogs::portal_decided(Portal answer) {
  portal_ = answer;
  // The numbers are collected first, because choose can end a dialog at once through the helper,
  // and finish would then erase from pending_ in the middle of the loop.
  std::vector<unsigned> waiting;
  for (auto& p : pending_) {
    if (p.waits_for_portal) waiting.push_back(p.id);
    p.waits_for_portal = false;
  }
  for (unsigned id : waiting) choose(id);
}

// Listens for the portal's answer to the dialog's request.
void FileDialogs::subscribe_response(Pending& p) {
  p.portal_signal = g_dbus_connection_signal_subscribe(
      bus_, kPortalName, kRequest, "Response", p.portal_request.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters, gpointer data) {
        auto* t = static_cast<Ticket*>(data);
        guint32 response = 2;
        GVariant* results = nullptr;
        g_variant_get(parameters, "(u@a{sv})", &response, &results);
        std::optional<std::vector<std::string>> paths;
        // Response 0 means that the user confirmed. Any other code leaves paths absent, as does a
        // confirmed answer without "uris".
        if (response == 0) {
          GVariant* uris = g_variant_lookup_value(results, "uris", G_VARIANT_TYPE_STRING_ARRAY);
          if (uris != nullptr) {
            paths = paths_of(uris);
            g_variant_unref(uris);
          }
        }
        g_variant_unref(results);
        t->dialogs->portal_answered(t->id, std::move(paths));
      },
      new Ticket{this, p.id}, +[](gpointer data) { delete static_cast<Ticket*>(data); });
}

void FileDialogs::via_portal(Pending& p) {
  const auto& o = p.request.options;
  // Counted for the whole process, so two requests from this connection never share an object
  // path.
  static unsigned tokens = 0;
  const std::string token = "ostrel" + std::to_string(++tokens);
  std::string sender = g_dbus_connection_get_unique_name(bus_);
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  // The portal derives the request's path from the caller's bus name and token, so it can be
  // computed ahead: ":1.42" and "ostrel3" give
  // "/org/freedesktop/portal/desktop/request/1_42/ostrel3".
  p.portal_request = std::string(kPortalPath) + "/request/" + sender + "/" + token;
  // Subscribed before the call, so that no answer comes before it is listened for.
  subscribe_response(p);
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  // Has to be the token used in the path above, or the answer would come from an object nobody
  // listens to.
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(TRUE));
  if (!o.filters.empty() || !p.request.mime_types.empty()) {
    g_variant_builder_add(&options, "{sv}", "filters", portal_filters(p.request));
  }
  if (p.request.save) {
    if (o.default_path) {
      // "/home/u/dev.json" is split into the name "dev.json" and the folder "/home/u". A bare
      // "dev.json" has no parent, so only the name is sent.
      const std::filesystem::path start(*o.default_path);
      g_variant_builder_add(&options, "{sv}", "current_name", g_variant_new_string(start.filename().c_str()));
      if (start.has_parent_path()) {
        g_variant_builder_add(&options, "{sv}", "current_folder", bytestring(start.parent_path().string()));
      }
    }
  } else {
    g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(p.request.multiple));
    g_variant_builder_add(&options, "{sv}", "directory", g_variant_new_boolean(p.request.directory));
    // When opening, the default path is sent whole as the folder, with no file name split off.
    if (o.default_path) g_variant_builder_add(&options, "{sv}", "current_folder", bytestring(*o.default_path));
  }
  // This call returns only the request's handle; the chosen files arrive later in the Response
  // signal. G_MAXINT switches the call's timeout off.
  g_dbus_connection_call(
      bus_, kPortalName, kPortalPath, kChooser, p.request.save ? "SaveFile" : "OpenFile",
      g_variant_new("(ssa{sv})", p.handle.c_str(), o.title.c_str(), &options), G_VARIANT_TYPE("(o)"),
      G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr,
      +[](GObject* bus, GAsyncResult* result, gpointer data) {
        // Owns the ticket from here, so it is freed on every return below.
        std::unique_ptr<Ticket> t(static_cast<Ticket*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
        FileDialogs& self = *t->dialogs;
        Pending* p = self.find(t->id);
        if (reply == nullptr) {
          g_warning("the desktop portal shows no file dialog (%s); the program's own shows it",
                    error != nullptr ? error->message : "no answer");
          g_clear_error(&error);
          // The dialog ended while the call was under way, and finish has already informed its
          // owner.
          if (p == nullptr) return;
          // Dropped before the helper takes over, so that a late Response cannot end the dialog
          // the helper is showing.
          g_dbus_connection_signal_unsubscribe(self.bus_, p->portal_signal);
          p->portal_signal = 0;
          p->portal_request.clear();
          // Remembered for the dialogs that follow: they go straight to the helper without trying
          // the portal again.
          self.portal_ = Portal::Absent;
          return self.via_helper(*p);
        }
        const char* handle = nullptr;
        g_variant_get(reply, "(&o)", &handle);
        // An older portal names its request otherwise: listened for there instead.
        if (p != nullptr && p->portal_request != handle) {
          g_dbus_connection_signal_unsubscribe(self.bus_, p->portal_signal);
          p->portal_request = handle;
          self.subscribe_response(*p);
        }
        // Only now, since handle points into the reply.
        g_variant_unref(reply);
      },
      new Ticket{this, p.id});
}

void FileDialogs::portal_answered(unsigned id, std::optional<std::vector<std::string>> paths) {
  Pending* p = find(id);
  if (p == nullptr) return;
  // The subscription's id is stored in the entry, so it has to be dropped before finish erases
  // that entry.
  if (p->portal_signal != 0) g_dbus_connection_signal_unsubscribe(bus_, p->portal_signal);
  p->portal_signal = 0;
  p->portal_request.clear();
  finish(id, std::move(paths));
}

void FileDialogs::via_helper(Pending& p) {
  const auto& o = p.request.options;
  json::Value request = json::Value::object();
  request.insert("do", "dialog");
  // save comes first and directory second; "open" is what remains when neither is set.
  request.insert("action", p.request.save ? "save" : p.request.directory ? "folder" : "open");
  request.insert("title", o.title);
  request.insert("multiple", p.request.multiple);
  json::Value filters = json::Value::array();
  for (const auto& f : o.filters) {
    json::Value filter = json::Value::object();
    filter.insert("name", f.name);
    json::Value extensions = json::Value::array();
    for (const auto& e : f.extensions) extensions.push_back(e);
    filter.insert("extensions", std::move(extensions));
    filters.push_back(std::move(filter));
  }
  request.insert("filters", std::move(filters));
  json::Value types = json::Value::array();
  for (const auto& t : p.request.mime_types) types.push_back(t);
  request.insert("mimeTypes", std::move(types));
  if (o.default_path) request.insert("defaultPath", *o.default_path);
  request.insert("parent", p.handle);
  // Copied out because p may be gone when the answer comes, even before start returns.
  const unsigned id = p.id;
  const unsigned helper = helpers_.start(request, [this, id](std::optional<json::Value> answer) {
    std::optional<std::vector<std::string>> paths;
    const json::Value* list = answer ? answer->find("paths") : nullptr;
    // Without an answer, or when "paths" is there but is no list, paths stays absent and the
    // dialog counts as cancelled. Only an answer that lacks "paths" altogether is logged.
    if (list != nullptr && list->is_array()) {
      paths.emplace();
      for (const auto& path : list->as_array()) {
        // Any name the system gives, UTF-8 or not (helper_name_of).
        if (auto name = helper_name_of(path)) paths->push_back(std::move(*name));
      }
    } else if (answer && list == nullptr) {
      g_warning("the file dialog's helper answered without paths: %s", json::to_string(*answer).c_str());
    }
    finish(id, std::move(paths));
  });
  // Unless it has answered already (it could not start).
  if (Pending* still = find(id); still != nullptr) still->helper = helper;
}

// The one end of a dialog, whichever route showed it. An unknown number is ignored, so a second
// answer for the same dialog does nothing and the callback runs at most once.
void FileDialogs::finish(unsigned id, std::optional<std::vector<std::string>> paths) {
  auto it = pending_.begin();
  while (it != pending_.end() && it->id != id) ++it;
  if (it == pending_.end()) return;
  // Taken out before the entry is erased and called as the last step, when the list and the input
  // block are settled again, so the callback may open another dialog.
  Done done = std::move(it->done);
#ifdef GDK_WINDOWING_WAYLAND
  if (it->exported && it->parent != nullptr) {
    if (GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(it->parent)); window != nullptr) {
      gdk_wayland_window_unexport_handle(window);
    }
  }
#endif
  pending_.erase(it);
  unblock_input();
  // An empty list becomes no list: the callback gets either at least one path or nothing.
  if (paths && paths->empty()) paths.reset();
  done(std::move(paths));
}

void FileDialogs::cancel_all() {
  // A copy of the numbers, because finish erases entries while this loop is running.
  std::vector<unsigned> ids;
  for (const auto& p : pending_) ids.push_back(p.id);
  for (unsigned id : ids) {
    Pending* p = find(id);
    if (p == nullptr) continue;
    if (p->helper != 0) {
      const unsigned helper = p->helper;
      // Cleared before the cancel, which may erase the entry; p is used again only if find still
      // knows the number.
      p->helper = 0;
      helpers_.cancel(helper);  // answers through finish
      if (find(id) == nullptr) continue;
    }
    // Nobody waits for the reply to Close. With the subscription dropped as well, a late answer
    // goes unheard, and the finish below reports the cancellation.
    if (!p->portal_request.empty() && bus_ != nullptr) {
      g_dbus_connection_call(bus_, kPortalName, p->portal_request.c_str(), kRequest, "Close", nullptr, nullptr,
                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
      g_dbus_connection_signal_unsubscribe(bus_, p->portal_signal);
    }
    finish(id, std::nullopt);
  }
}

// While a dialog shows, the window's content takes no input, as under a modal dialog of the
// program's own. Made insensitive rather than grabbed: GTK drops the window manager's close of
// a window outside the grab, so a dialog that never answers (its helper stopped) would keep the
// window open for good.
void FileDialogs::block_input(GtkWindow* parent) {
  // Counts open dialogs: the first takes the count from 0 to 1 and blocks, a second only makes it
  // 2. Closing one goes back to 1 and changes nothing; the last reaches 0 and restores the input.
  if (blocked_++ > 0) return;
  GtkWidget* content = parent != nullptr ? gtk_bin_get_child(GTK_BIN(parent)) : nullptr;
  if (content == nullptr) return;
  // Read before the content turns insensitive, because GTK then takes the focus away from the
  // widgets inside it.
  blocked_focus_ = gtk_window_get_focus(parent);
  if (blocked_focus_ != nullptr)
    g_object_add_weak_pointer(G_OBJECT(blocked_focus_), reinterpret_cast<gpointer*>(&blocked_focus_));
  blocked_content_ = content;
  // Should the widget be destroyed while a dialog is open, GObject sets the field to null, and
  // unblock_input then skips it.
  g_object_add_weak_pointer(G_OBJECT(blocked_content_), reinterpret_cast<gpointer*>(&blocked_content_));
  gtk_widget_set_sensitive(blocked_content_, FALSE);
}

void FileDialogs::unblock_input() {
  // The test for zero keeps an unmatched call from wrapping the count.
  if (blocked_ == 0 || --blocked_ > 0) return;
  if (blocked_content_ != nullptr) {
    gtk_widget_set_sensitive(blocked_content_, TRUE);
    // The weak pointer is removed before the field is reused, or the old widget's destruction
    // could later clear the field for a new one.
    g_object_remove_weak_pointer(G_OBJECT(blocked_content_), reinterpret_cast<gpointer*>(&blocked_content_));
    blocked_content_ = nullptr;
  }
  // Comes after the content is sensitive again, since an insensitive widget cannot take the focus.
  if (blocked_focus_ != nullptr) {
    gtk_widget_grab_focus(blocked_focus_);
    g_object_remove_weak_pointer(G_OBJECT(blocked_focus_), reinterpret_cast<gpointer*>(&blocked_focus_));
    blocked_focus_ = nullptr;
  }
}

}  // namespace ostrel::desktop
