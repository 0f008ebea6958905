// The desktop program's fixed application configuration: identity, the one window, where
// the page comes from, the deep-link scheme, the updater and the page's security settings.
// Built once, before the window shell starts; never changed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::app {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct WindowConfig {
  std::string label;  // "main": the permission table and single-instance handling find it by this
  std::string url;  // the first page of the embedded asset set
  std::string title;
  int width = 0;  // inner size, logical pixels
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool visible = false;  // created hidden; the page shows it
  bool title_bar_overlay = false;  // the page reaches the top edge and draws the drag strip
  bool hidden_title = false;
  bool resizable = true;
  bool decorations = true;
  bool shadow = true;
  bool file_drop = true;
  bool zoom_hotkeys = false;
};

struct UpdaterConfig {
  bool active = true;
  // Base64 of the two-line public key text that verifies update packages; a build setting.
  // Empty when the build has none, and then no package can be verified.
  std::string public_key;
};

struct SecurityConfig {
  // The policy the page is served under: its own scripts and styles only, no inline script,
  // no eval, and native calls only through the shell's bridge.
  std::string content_security_policy;
  bool freeze_prototype = false;
  bool asset_protocol = false;  // no page access to the user's files
};

struct ApplicationConfig {
  std::string product_name;
  std::string version;
  std::string identifier;  // reverse-domain application id
  PackageInfo package;
  std::vector<WindowConfig> windows;  // exactly one, "main"
  std::string frontend_dist;  // the built page, relative to the desktop project
  std::vector<std::string> icons;
  std::vector<std::string> external_binaries;
  std::vector<std::string> deep_link_schemes;
  UpdaterConfig updater;
  SecurityConfig security;
};

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kDeepLinkScheme = "ostrel";

// The configuration of this build.
const ApplicationConfig& application_config();

}  // namespace ostrel::app
