/*
 * Builds the desktop program's settings (identity, main window, icons, updater key, page security
 * policy) once per process and shares them as one constant object. The version and the updater key
 * come from build macros, so changing them takes a rebuild.
 */
#include "ostrel/app/app_config.hpp"

#ifndef OSTREL_APP_VERSION_MAJOR
#error "the version parts must be defined by the build"
#endif
#ifndef OSTREL_UPDATER_PUBLIC_KEY
#define OSTREL_UPDATER_PUBLIC_KEY ""
#endif

namespace ostrel::app {

namespace {

ApplicationConfig make_config() {
  ApplicationConfig c;
  c.product_name = "Ostrel";
  c.version = OSTREL_APP_VERSION;
  c.identifier = "dev.ostrel.Ostrel";
  c.package = PackageInfo{
      .name = "Ostrel",
      .version = {OSTREL_APP_VERSION_MAJOR, OSTREL_APP_VERSION_MINOR, OSTREL_APP_VERSION_PATCH},
      .authors = "Ostrel",
      .description = "A cross-platform operations and development workspace.",
      .package_name = "ostrel",
  };
  WindowConfig main;
  main.label = std::string(kMainWindowLabel);
  main.url = "index.html";
  main.title = "Ostrel";
  main.width = 1280;
  main.height = 820;
  main.min_width = 1040;
  main.min_height = 680;
  main.visible = false;
  main.title_bar_overlay = true;
  main.hidden_title = true;
  c.windows.push_back(std::move(main));
  c.frontend_dist = "../dist";
  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
  c.external_binaries = {"binaries/ostrel-mcp"};
  c.deep_link_schemes = {std::string(kDeepLinkScheme)};
  // The active flag is set whatever the key holds; build_metadata() decides whether updates are
  // offered from the key and the release URL.
  c.updater = UpdaterConfig{.active = true, .public_key = OSTREL_UPDATER_PUBLIC_KEY};
  // Without 'unsafe-inline' the page's inline scripts and style elements are blocked, and
  // connect-src 'self' stops it fetching from other hosts.
  c.security = SecurityConfig{
      .content_security_policy = "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                                 "font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; "
                                 "frame-src 'self'; form-action 'none'",
      .freeze_prototype = false,
      .asset_protocol = false,
  };
  return c;
}

}  // namespace

// The local static is built on the first call; concurrent first callers wait for it, and the
// reference stays valid afterwards.
const ApplicationConfig& application_config() {
  static const ApplicationConfig config = make_config();
  return config;
}

}  // namespace ostrel::app
