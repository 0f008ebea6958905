/*
 * Collects the updater's settings from the build's release address, the app configuration and the
 * running program's folder; when that folder is unknown, `install_dir` keeps its default.
 */
#include "ostrel/app/app_config.hpp"
#include "ostrel/app/mcp_client_config.hpp"
#include "ostrel/app/update.hpp"

namespace ostrel::app::update {

UpdaterSettings build_updater_settings(const OstrelAppConfig& config) {
  UpdaterSettings out;
  out.release_url = OSTREL_RELEASE_URL;
  out.channel = std::string(diag::to_string(config.channel));
  out.current_version = config.version;
  out.public_key = application_config().updater.public_key;
  if (auto dir = mcp::current_exe_dir()) out.install_dir = *dir;
  return out;
}

}  // namespace ostrel::app::update
