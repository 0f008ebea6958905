// Which calls the page may make. Program commands (no group) from our own page go straight
// to the dispatcher; a shell operation "<group>:<operation>" is admitted only by an entry of
// the fixed permission table (110 operations, all for local pages in the window "main").
// The shell asks admit() for every page call before it does anything else.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/json.hpp"

namespace ostrel::app {

enum class OriginKind : std::uint8_t { Local, Remote };

struct CallOrigin {
  OriginKind kind = OriginKind::Local;
  std::string url_pattern;  // Remote only: a glob over the page URL
};

struct PermissionEntry {
  CallOrigin origin;
  std::vector<std::string> window_patterns;
  std::vector<std::string> webview_patterns;
  std::optional<std::uint64_t> scope_id;
};

struct PermissionScope {
  std::vector<core::json::Value> allow;
  std::vector<core::json::Value> deny;
};

struct CommandPermissionTable {
  std::map<std::string, std::vector<PermissionEntry>, std::less<>> allowed;
  std::map<std::string, std::vector<PermissionEntry>, std::less<>> denied;
  std::map<std::uint64_t, PermissionScope> entry_scopes;
  std::map<std::string, PermissionScope, std::less<>> group_scopes;
  bool gates_app_commands = false;
};

// The table of this program, built once.
const CommandPermissionTable& command_permission_table();

// Where our own page comes from, and which groups the shell has handlers for.
struct ShellOrigins {
  std::string asset_scheme;  // the shell's asset protocol ("ostrel-app")
  std::string asset_host;  // its host ("main")
  std::optional<std::string> dev_url;  // a development server the page is loaded from
  std::vector<std::string> custom_schemes;  // every URI scheme registered with the web view
  std::set<std::string, std::less<>> registered_groups;
};

// Local when the page URL has the asset protocol's scheme and host, the scheme, host and
// port of dev_url, or a registered custom scheme; otherwise remote (also when it does not
// parse).
OriginKind classify_origin(std::string_view page_url, const ShellOrigins& origins);

struct PageCall {
  std::string_view command;  // a program command, or "<group>:<operation>"
  std::string_view page_url;
  std::string_view window_label;
  std::string_view webview_label;
};

enum class AdmissionKind : std::uint8_t {
  Dispatch,  // a program command: hand it to the dispatcher
  ShellOperation,  // an admitted operation of `group`, with the entries that admitted it
  Refused,  // reject with `refusal`
};

struct Admission {
  AdmissionKind kind = AdmissionKind::Refused;
  std::string group;
  std::string operation;
  std::vector<const PermissionEntry*> entries;
  std::string refusal;
};

// The entries under `key` whose origin matches and whose web view or window patterns match
// the labels; empty when none.
std::vector<const PermissionEntry*> lookup(const CommandPermissionTable& table, std::string_view key,
                                           std::string_view page_url, OriginKind origin, std::string_view window_label,
                                           std::string_view webview_label);

// The admission of one call. Refusals: "Command <name> not allowed by ACL" (not in the table,
// another window, a remote page, or a program command from a remote page) and
// "plugin <group> not found" (admitted, but the shell has no such group).
Admission admit(const CommandPermissionTable& table, const ShellOrigins& origins, const PageCall& call);

// The shell's texts.
std::string not_allowed_text(std::string_view name);
std::string not_found_text(std::string_view name);
std::string plugin_not_found_text(std::string_view group);

// A glob over the whole text: '*' any run of characters, '?' one byte.
bool glob_match(std::string_view pattern, std::string_view text);

// The opener's URL scope: no deny value matches, and one allow value ("mailto:*", "tel:*",
// "http://*", "https://*") matches the whole URL.
bool opener_url_allowed(const CommandPermissionTable& table, std::string_view url);

}  // namespace ostrel::app
