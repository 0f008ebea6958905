// A stand-in for the desktop portal's file chooser, on the session bus it is started on (no
// portal is installed here). Each OpenFile or SaveFile call is written to <record> as one line:
// the method, the parent window, the title and the options in GVariant text form, tab-separated.
// The calls are answered in turn from the answers on the command line: a path is chosen,
// "cancel" is a cancelled dialog. Prints "ready" once it owns the portal's name.
//
// Usage: ostrel-test-portal <record> <answer>...
#include <gio/gio.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.portal.FileChooser">
    <method name="OpenFile">
      <arg type="s" name="parent_window" direction="in"/><arg type="s" name="title" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/><arg type="o" name="handle" direction="out"/>
    </method>
    <method name="SaveFile">
      <arg type="s" name="parent_window" direction="in"/><arg type="s" name="title" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/><arg type="o" name="handle" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

struct StandIn {
  std::string record;
  std::vector<std::string> answers;
  std::size_t next = 0;
};

struct Response {
  GDBusConnection* bus;
  std::string to;
  std::string path;
  GVariant* parameters;
};

void call(GDBusConnection* bus, const char* sender, const char*, const char*, const char* method, GVariant* parameters,
          GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<StandIn*>(data);
  const char* parent = nullptr;
  const char* title = nullptr;
  GVariant* options = nullptr;
  g_variant_get(parameters, "(&s&s@a{sv})", &parent, &title, &options);
  gchar* printed = g_variant_print(options, FALSE);
  if (FILE* f = std::fopen(self->record.c_str(), "a"); f != nullptr) {
    std::fprintf(f, "%s\t%s\t%s\t%s\n", method, parent, title, printed);
    std::fclose(f);
  }
  g_free(printed);
  const char* token = "t";
  g_variant_lookup(options, "handle_token", "&s", &token);
  std::string name = sender + 1;
  for (char& c : name) {
    if (c == '.') c = '_';
  }
  const std::string path = "/org/freedesktop/portal/desktop/request/" + name + "/" + token;
  g_variant_unref(options);
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));

  const std::string answer = self->next < self->answers.size() ? self->answers[self->next++] : "cancel";
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  guint32 response = 1;
  if (answer != "cancel") {
    response = 0;
    gchar* uri = g_filename_to_uri(answer.c_str(), nullptr, nullptr);
    const gchar* uris[] = {uri, nullptr};
    g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris, -1));
    g_free(uri);
  }
  // Answered a moment after the call, as a person closes the dialog.
  auto* r = new Response{bus, sender, path,
                         g_variant_ref_sink(g_variant_new("(u@a{sv})", response, g_variant_builder_end(&results)))};
  g_timeout_add(
      300,
      +[](gpointer p) -> gboolean {
        auto* r = static_cast<Response*>(p);
        g_dbus_connection_emit_signal(r->bus, r->to.c_str(), r->path.c_str(), "org.freedesktop.portal.Request",
                                      "Response", r->parameters, nullptr);
        g_variant_unref(r->parameters);
        delete r;
        return G_SOURCE_REMOVE;
      },
      r);
}

GVariant* property(GDBusConnection*, const char*, const char*, const char*, const char*, GError**, gpointer) {
  return g_variant_new_uint32(3);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ostrel-test-portal <record> <answer>...\n");
    return 2;
  }
  StandIn self{argv[1], std::vector<std::string>(argv + 2, argv + argc)};
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {call, property, nullptr, {}};
  g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop", node->interfaces[0], &vtable, &self,
                                    nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name_on_connection(
      bus, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection*, const char*, gpointer) {
        std::printf("ready\n");
        std::fflush(stdout);
      },
      +[](GDBusConnection*, const char*, gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); }, loop,
      nullptr);
  g_main_loop_run(loop);
  return 0;
}
