/* Loaded by WebKit into the page's web process. It gives the page one more way to load a path
 * of its own scheme: window.__ostrelLoad(path, done) asks the program in one message and hands
 * `done` the answer's bytes as a Uint8Array (null when the program serves nothing there, or did
 * not answer). A load of the page's scheme brings the same bytes in pieces of 8 KiB, each a
 * message and a turn of both processes' main loops of its own.
 *
 * Only the main frame of a document of the page's own scheme gets the function. Built without
 * the sanitizers: the web process has no runtime for them.
 *
 * The page's process ends with the window's process, not with the session: the end of the
 * session (SIGTERM, SIGHUP, and the SIGTERM GLib raises when the session bus goes away) closes
 * the window, which first asks the page to write what it keeps. */
#include <signal.h>
#include <string.h>
#include <webkit2/webkit-web-extension.h>

#define LOAD_FUNCTION "__ostrelLoad"

/* From the initialization data: the page's scheme with its colon, and the load's message name. */
static char *page_scheme_prefix;
static char *load_message;

static void call_back(JSCValue *done, WebKitUserMessage *reply) {
  JSCContext *context = jsc_value_get_context(done);
  GVariant *params = reply != NULL ? webkit_user_message_get_parameters(reply) : NULL;
  JSCValue *argument;
  if (params != NULL && g_variant_is_of_type(params, G_VARIANT_TYPE_BYTESTRING)) {
    /* Copied into memory of the script engine's own: the web process allows no buffer over
     * memory from elsewhere. */
    const gsize size = g_variant_get_size(params);
    argument = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, size);
    if (size > 0) memcpy(jsc_value_typed_array_get_data(argument, NULL), g_variant_get_data(params), size);
  } else {
    argument = jsc_value_new_null(context);
  }
  JSCValue *result = jsc_value_function_call(done, JSC_TYPE_VALUE, argument, G_TYPE_NONE);
  if (result != NULL) g_object_unref(result);
  g_object_unref(argument);
  /* What `done` threw is the page's; it must not stay pending for the next call. */
  jsc_context_clear_exception(context);
}

static void on_reply(GObject *source, GAsyncResult *result, gpointer data) {
  JSCValue *done = data;
  GError *error = NULL;
  WebKitUserMessage *reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  call_back(done, reply);
  if (reply != NULL) g_object_unref(reply);
  g_clear_error(&error);
  g_object_unref(done);
}

static void load(const char *path, JSCValue *done, gpointer page) {
  if (path == NULL || done == NULL || !jsc_value_is_function(done)) return;
  WebKitUserMessage *message = webkit_user_message_new(load_message, g_variant_new_string(path));
  webkit_web_page_send_message_to_view(WEBKIT_WEB_PAGE(page), message, NULL, on_reply, g_object_ref(done));
}

static void on_window_object_cleared(WebKitScriptWorld *world, WebKitWebPage *page, WebKitFrame *frame,
                                     gpointer data) {
  (void)data;
  if (!webkit_frame_is_main_frame(frame)) return;
  const char *uri = webkit_frame_get_uri(frame);
  if (uri == NULL || page_scheme_prefix == NULL || strncmp(uri, page_scheme_prefix, strlen(page_scheme_prefix)) != 0)
    return;
  JSCContext *context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue *function = jsc_value_new_function(context, LOAD_FUNCTION, G_CALLBACK(load), page, NULL, G_TYPE_NONE, 2,
                                              G_TYPE_STRING, JSC_TYPE_VALUE);
  jsc_context_set_value(context, LOAD_FUNCTION, function);
  g_object_unref(function);
  g_object_unref(context);
}

G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension *extension,
                                                                    const GVariant *user_data) {
  (void)extension;
  /* It still ends when the window's process does: their connection closes. */
  signal(SIGTERM, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  GVariant *data = (GVariant *)user_data;
  if (data == NULL || !g_variant_is_of_type(data, G_VARIANT_TYPE("(ss)"))) return;
  const char *scheme = NULL;
  const char *message = NULL;
  g_variant_get(data, "(&s&s)", &scheme, &message);
  page_scheme_prefix = g_strconcat(scheme, ":", NULL);
  load_message = g_strdup(message);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   NULL);
}
