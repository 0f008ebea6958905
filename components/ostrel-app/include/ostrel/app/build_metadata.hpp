// The build's own description: the identity handed to logging and the state, and the full
// metadata a release pipeline reads with `ostrel --write-build-metadata <absolute path>`.
// Every value is compiled in; the three service addresses and the updater key are build
// settings.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ostrel/core/json.hpp"
#include "ostrel/diag/diag.hpp"

namespace ostrel::app {

struct OstrelAppConfig {
  std::string name;
  std::string version;
  std::optional<std::string> commit;  // 40 lower-case hexadecimal digits
  diag::Channel channel = diag::Channel::Stable;
  diag::Distribution distribution = diag::Distribution::Standard;
};

struct BuildMetadata {
  std::string name;
  std::string version;
  std::string distribution;
  std::string channel;
  std::optional<std::string> commit;
  std::string profile;
  std::string account_api_url;
  std::string account_web_url;
  bool updater_enabled = false;
  std::optional<std::string> updater_endpoint;
  std::string default_storage_profile;
};

OstrelAppConfig app_config();
BuildMetadata build_metadata();

// The eleven keys in their fixed order: name, version, distribution, channel, commit,
// profile, accountApiUrl, accountWebUrl, updaterEnabled, updaterEndpoint,
// defaultStorageProfile.
core::json::Value to_json(const BuildMetadata& metadata);

// The reply of `get_update_info`: name, version, distribution, channel, commit,
// updaterEnabled, endpoint.
core::json::Value update_info(const BuildMetadata& metadata);

// The program's first look at its arguments (without the program path). False: not the
// switch, start normally. True: the metadata was written (exit 0). An error text: print
// "ostrel build metadata error: <text>" and exit 2. Only the first argument counts, exactly
// "--write-build-metadata"; it takes exactly one absolute path.
std::expected<bool, std::string> handle_build_metadata_cli(std::span<const std::string> args);

}  // namespace ostrel::app
