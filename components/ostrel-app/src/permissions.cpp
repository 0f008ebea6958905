/*
 * Decides whether a command called from a page may run, and whether the opener may open a URL. A
 * call's page URL is first classed as local or remote, then its command, window and web view are
 * matched against a table built once from the list below. The outcome is a dispatch to the
 * program, a shell operation with the entries that admitted it, or a refusal text. The opener's
 * URL check is a separate question, answered from the same table's group scopes.
 */
#include "ostrel/app/permissions.hpp"

#include <array>

#include <fmt/format.h>

#include "ostrel/app/app_config.hpp"
#include "ostrel/core/glob.hpp"
#include "ostrel/core/url.hpp"

namespace ostrel::app {

namespace {

// The operations the page may call, by group: the default sets of the shell's core groups
// and plugins, plus five window operations the page needs because the window starts hidden
// and draws its own title strip.
constexpr std::array kAllowedOperations = {
    // application information
    "app:name",
    "app:version",
    "app:shell_version",
    "app:identifier",
    "app:bundle_type",
    "app:register_listener",
    "app:remove_listener",
    "app:supports_multiple_windows",
    // events
    "event:emit",
    "event:emit_to",
    "event:listen",
    "event:unlisten",
    // images
    "image:new",
    "image:from_bytes",
    "image:from_path",
    "image:rgba",
    "image:size",
    // menus
    "menu:new",
    "menu:create_default",
    "menu:append",
    "menu:prepend",
    "menu:insert",
    "menu:remove",
    "menu:remove_at",
    "menu:items",
    "menu:get",
    "menu:popup",
    "menu:set_as_app_menu",
    "menu:set_as_window_menu",
    "menu:set_as_windows_menu",
    "menu:set_as_help_menu",
    "menu:text",
    "menu:set_text",
    "menu:is_enabled",
    "menu:set_enabled",
    "menu:set_accelerator",
    "menu:is_checked",
    "menu:set_checked",
    "menu:set_icon",
    // paths
    "path:resolve_directory",
    "path:resolve",
    "path:normalize",
    "path:join",
    "path:dirname",
    "path:extname",
    "path:basename",
    "path:is_absolute",
    // resources
    "resources:close",
    // tray icons
    "tray:new",
    "tray:get_by_id",
    "tray:remove_by_id",
    "tray:set_icon",
    "tray:set_icon_as_template",
    "tray:set_icon_with_as_template",
    "tray:set_menu",
    "tray:set_show_menu_on_left_click",
    "tray:set_temp_dir_path",
    "tray:set_title",
    "tray:set_tooltip",
    "tray:set_visible",
    // web views
    "webview:get_all_webviews",
    "webview:webview_position",
    "webview:webview_size",
    "webview:internal_toggle_devtools",
    // windows: the default set
    "window:get_all_windows",
    "window:scale_factor",
    "window:inner_position",
    "window:outer_position",
    "window:inner_size",
    "window:outer_size",
    "window:is_fullscreen",
    "window:is_minimized",
    "window:is_maximized",
    "window:is_focused",
    "window:is_decorated",
    "window:is_resizable",
    "window:is_maximizable",
    "window:is_minimizable",
    "window:is_closable",
    "window:is_visible",
    "window:is_enabled",
    "window:title",
    "window:current_monitor",
    "window:primary_monitor",
    "window:monitor_from_point",
    "window:available_monitors",
    "window:cursor_position",
    "window:theme",
    "window:is_always_on_top",
    "window:activity_name",
    "window:scene_identifier",
    "window:internal_toggle_maximize",
    // windows: beyond the default set
    "window:close",
    "window:minimize",
    "window:toggle_maximize",
    "window:start_dragging",
    "window:show",
    // deep links
    "deep_link:get_current",
    // file dialogs (question and confirmation dialogs are message dialogs)
    "dialog:message",
    "dialog:open",
    "dialog:save",
    // opener (open_url is also under the group's URL scope)
    "opener:open_url",
    "opener:reveal_item",
    // self-updater
    "updater:check",
    "updater:download",
    "updater:install",
    "updater:download_and_install",
    // window state
    "window_state:filename",
    "window_state:restore_state",
    "window_state:save_window_state",
};

// Gives each listed operation the same single entry: local origin, main window label, no web view
// patterns. As the web view list is empty, the window label alone decides a match, and a remote
// page finds no entry here.
CommandPermissionTable make_table() {
  CommandPermissionTable table;
  const PermissionEntry main_window{
      .origin = {OriginKind::Local, {}},
      .window_patterns = {std::string(kMainWindowLabel)},
      .webview_patterns = {},
      .scope_id = std::nullopt,
  };
  for (const char* key : kAllowedOperations) table.allowed[key].push_back(main_window);
  PermissionScope opener;
  // These become allow values of the form {"url": pattern}, the shape scope_url_matches reads; no
  // deny value is added.
  for (const char* pattern : {"mailto:*", "tel:*", "http://*", "https://*"}) {
    core::json::Value v = core::json::Value::object();
    v.insert("url", pattern);
    opener.allow.push_back(std::move(v));
  }
  table.group_scopes.emplace("opener", std::move(opener));
  return table;
}

// An empty pattern list matches nothing, so leaving a list empty in an entry grants nothing
// through it.
bool any_glob(const std::vector<std::string>& patterns, std::string_view text) {
  for (const auto& p : patterns) {
    if (glob_match(p, text)) return true;
  }
  return false;
}

// A scope value without a "url" string matches no URL: it neither denies nor allows.
bool scope_url_matches(const core::json::Value& value, std::string_view url) {
  const core::json::Value* pattern = value.find("url");
  return pattern != nullptr && pattern->is_string() && glob_match(pattern->as_string(), url);
}

}  // namespace

// Built on the first call and kept until the program ends, so entry pointers that lookup takes
// from it stay valid. The static initialisation is thread-safe, and callers get a const reference.
const CommandPermissionTable& command_permission_table() {
  static const CommandPermissionTable table = make_table();
  return table;
}

// Local means the shell's own asset address, the development server when one is set, or a
// registered custom scheme. Whatever matches none of these is remote, including a URL that doesn't
// parse.
OriginKind classify_origin(std::string_view page_url, const ShellOrigins& origins) {
  auto url = core::url::Url::parse(page_url);
  if (!url) return OriginKind::Remote;
  const std::string& scheme = url->scheme();
  if (scheme == origins.asset_scheme && url->hostname() == origins.asset_host) return OriginKind::Local;
  if (origins.dev_url) {
    auto dev = core::url::Url::parse(*origins.dev_url);
    // Scheme, host and port must all agree, so a page on port 3000 is not taken for a development
    // server on port 4000. The path plays no part.
    if (dev && dev->scheme() == scheme && dev->hostname() == url->hostname() && dev->port() == url->port()) {
      return OriginKind::Local;
    }
  }
  // For a custom scheme the scheme alone is enough; the host isn't compared.
  for (const auto& custom : origins.custom_schemes) {
    if (custom == scheme) return OriginKind::Local;
  }
  return OriginKind::Remote;
}

// Returns pointers into the table, not copies: the table must outlive the result and its entry
// vectors must not change meanwhile. An empty result means the command isn't granted to this page.
std::vector<const PermissionEntry*> lookup(const CommandPermissionTable& table, std::string_view key,
                                           std::string_view page_url, OriginKind origin, std::string_view window_label,
                                           std::string_view webview_label) {
  std::vector<const PermissionEntry*> out;
  auto it = table.allowed.find(key);
  if (it == table.allowed.end()) return out;
  for (const PermissionEntry& entry : it->second) {
    // The kinds must be equal before anything else counts. The URL pattern is read for remote
    // pages only, which is why a local entry can leave it empty.
    const bool origin_ok =
        entry.origin.kind == origin && (origin == OriginKind::Local || glob_match(entry.origin.url_pattern, page_url));
    if (!origin_ok) continue;
    // Either label is enough: an entry naming the window admits the web views inside it whatever
    // their own labels.
    if (any_glob(entry.webview_patterns, webview_label) || any_glob(entry.window_patterns, window_label)) {
      out.push_back(&entry);
    }
  }
  return out;
}

// A colon in the name separates the two kinds of command: "window:close" is a shell operation, a
// name without one belongs to the program. A refusal sets the text and leaves kind at its initial
// value.
Admission admit(const CommandPermissionTable& table, const ShellOrigins& origins, const PageCall& call) {
  const OriginKind origin = classify_origin(call.page_url, origins);
  Admission out;
  const auto colon = call.command.find(':');
  if (colon == std::string_view::npos) {
    // A program command: our own page reaches the dispatcher without a lookup.
    if (origin == OriginKind::Local && !table.gates_app_commands) {
      out.kind = AdmissionKind::Dispatch;
      return out;
    }
    // Reached by a remote page, or by a local one when the table gates program commands; then an
    // entry under the bare command name is needed.
    if (!lookup(table, call.command, call.page_url, origin, call.window_label, call.webview_label).empty()) {
      out.kind = AdmissionKind::Dispatch;
      return out;
    }
    out.refusal = not_allowed_text(call.command);
    return out;
  }
  // Permission is tested before the group's registration, so an unlisted command gets the "not
  // allowed" text even if its group doesn't exist either.
  out.entries = lookup(table, call.command, call.page_url, origin, call.window_label, call.webview_label);
  if (out.entries.empty()) {
    out.refusal = not_allowed_text(call.command);
    return out;
  }
  // Split at the first colon: "window:close" gives "window" and "close", while "a:b:c" would give
  // "a" and "b:c".
  out.group = std::string(call.command.substr(0, colon));
  out.operation = std::string(call.command.substr(colon + 1));
  if (!origins.registered_groups.contains(out.group)) {
    out.refusal = plugin_not_found_text(out.group);
    // Entries were already filled in by the lookup; they are cleared so that a refusal carries
    // none.
    out.entries.clear();
    return out;
  }
  out.kind = AdmissionKind::ShellOperation;
  return out;
}

std::string not_allowed_text(std::string_view name) { return fmt::format("Command {} not allowed by ACL", name); }
std::string not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }
std::string plugin_not_found_text(std::string_view group) { return fmt::format("plugin {} not found", group); }

bool glob_match(std::string_view pattern, std::string_view text) { return core::text::glob_match(pattern, text); }

// Deny values are tried first, so one match there outweighs any allow. With the table built above,
// "tel:123" matches "tel:*" and passes, while "file:x" matches no pattern and is refused, as is
// every URL when the table has no opener scope.
bool opener_url_allowed(const CommandPermissionTable& table, std::string_view url) {
  auto it = table.group_scopes.find("opener");
  if (it == table.group_scopes.end()) return false;
  for (const auto& deny : it->second.deny) {
    if (scope_url_matches(deny, url)) return false;
  }
  for (const auto& allow : it->second.allow) {
    if (scope_url_matches(allow, url)) return true;
  }
  return false;
}

}  // namespace ostrel::app
