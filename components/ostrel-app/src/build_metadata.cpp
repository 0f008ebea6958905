/*
 * Describes the running build, from build macros and fixed values, and renders that description as
 * JSON for two uses: the full metadata and the shorter update information. app_config() supplies
 * the identity, build_metadata() adds the service URLs and the updater's state, and the
 * command-line switch writes the full form to a file.
 */
#include "ostrel/app/build_metadata.hpp"

#include <fmt/format.h>

#include "ostrel/app/app_config.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/core/working_file.hpp"

// Build settings (see this component's CMakeLists.txt).
#ifndef OSTREL_APP_VERSION
#error "OSTREL_APP_VERSION must be defined by the build"
#endif
#ifndef OSTREL_BUILD_COMMIT
#define OSTREL_BUILD_COMMIT ""
#endif

namespace ostrel::app {

namespace {

constexpr std::string_view kSwitch = "--write-build-metadata";

// Turns a missing commit into none, which optional_text() later writes as JSON null instead of as
// empty text.
std::optional<std::string> build_commit() {
  std::string_view commit = OSTREL_BUILD_COMMIT;
  if (commit.empty()) return std::nullopt;
  return std::string(commit);
}

core::json::Value optional_text(const std::optional<std::string>& s) {
  return s ? core::json::Value(*s) : core::json::Value(nullptr);
}

// The build's name, version, distribution, channel and commit: the first keys of both forms.
core::json::Value identity_of(const BuildMetadata& m) {
  // An ordered object keeps its keys as inserted, so these come first and callers append theirs
  // after them.
  core::json::Value out = core::json::Value::ordered_object();
  out.insert("name", m.name);
  out.insert("version", m.version);
  out.insert("distribution", m.distribution);
  out.insert("channel", m.channel);
  out.insert("commit", optional_text(m.commit));
  return out;
}

}  // namespace

OstrelAppConfig app_config() {
  return OstrelAppConfig{
      .name = "Ostrel",
      .version = OSTREL_APP_VERSION,
      .commit = build_commit(),
      .channel = diag::Channel::Stable,
      .distribution = diag::Distribution::Standard,
  };
}

BuildMetadata build_metadata() {
  const OstrelAppConfig config = app_config();
  // A build without a release feed, or without the key that verifies its packages, has no
  // updater to speak of.
  const bool updates =
      !std::string_view(OSTREL_RELEASE_URL).empty() && !application_config().updater.public_key.empty();
  return BuildMetadata{
      .name = config.name,
      .version = config.version,
      .distribution = std::string(diag::to_string(config.distribution)),
      .channel = std::string(diag::to_string(config.channel)),
      .commit = config.commit,
      .profile = "stable",
      .account_api_url = OSTREL_ACCOUNT_API_URL,
      .account_web_url = OSTREL_ACCOUNT_WEB_URL,
      .updater_enabled = updates,
      .updater_endpoint =
          updates ? std::optional<std::string>(std::string(OSTREL_RELEASE_URL) + "/stable/latest.json") : std::nullopt,
      .default_storage_profile = "stable",
  };
}

core::json::Value to_json(const BuildMetadata& m) {
  core::json::Value out = identity_of(m);
  out.insert("profile", m.profile);
  out.insert("accountApiUrl", m.account_api_url);
  out.insert("accountWebUrl", m.account_web_url);
  out.insert("updaterEnabled", m.updater_enabled);
  out.insert("updaterEndpoint", optional_text(m.updater_endpoint));
  out.insert("defaultStorageProfile", m.default_storage_profile);
  return out;
}

// The endpoint's key here is "endpoint", while to_json() names the same value "updaterEndpoint";
// readers of the two forms must not mix them up.
core::json::Value update_info(const BuildMetadata& m) {
  core::json::Value out = identity_of(m);
  out.insert("updaterEnabled", m.updater_enabled);
  out.insert("endpoint", optional_text(m.updater_endpoint));
  return out;
}

// False means the arguments are not for this switch and nothing was done; true means the file was
// written; an error carries the text to show. The switch counts only as the first element, so
// `args` must not start with the program's name. For example, {"--write-build-metadata",
// "/tmp/m.json"} writes the file, while "m.json" as the path is refused as relative.
std::expected<bool, std::string> handle_build_metadata_cli(std::span<const std::string> args) {
  if (args.empty() || args[0] != kSwitch) return false;
  if (args.size() < 2) return std::unexpected("--write-build-metadata requires an absolute output path");
  if (args.size() > 2) return std::unexpected("--write-build-metadata accepts exactly one output path");
  const std::string& path = args[1];
  // The empty check must come first, because front() on an empty string is undefined.
  if (path.empty() || path.front() != '/') {
    return std::unexpected("--write-build-metadata output path must be absolute");
  }
  std::string text = core::json::to_pretty_string(to_json(build_metadata()));
  text.push_back('\n');
  // The write uses the path's bytes as given; only the error message converts them, since a Linux
  // path need not be valid UTF-8.
  if (auto written = core::working_file::replace_whole(path, text); !written) {
    return std::unexpected(
        fmt::format("could not write build metadata to {}: {}", core::text::to_utf8_lossy(path), written.error().text));
  }
  return true;
}

}  // namespace ostrel::app
