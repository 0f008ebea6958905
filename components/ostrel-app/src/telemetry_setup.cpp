/*
 * Assembles the telemetry configuration from the app's version, channel and distribution, the
 * fixed system name "linux", the architecture compiled for, and an endpoint that is left out when
 * the build names no host.
 */
#include "ostrel/app/telemetry_setup.hpp"

#include <string_view>

namespace ostrel::app {

namespace {

constexpr std::string_view kTelemetryHost = OSTREL_TELEMETRY_URL;

constexpr std::string_view build_arch() {
#if defined(__aarch64__)
  return "aarch64";
#else
  return "x86_64";
#endif
}

}  // namespace

// Tested before joining, because an empty host would otherwise leave the bare path "/v1/active" as
// the endpoint.
std::optional<std::string> telemetry_endpoint() {
  if (kTelemetryHost.empty()) return std::nullopt;
  return std::string(kTelemetryHost) + "/v1/active";
}

core::Result<telemetry::TelemetryConfig> telemetry_config(const OstrelAppConfig& config) {
  return telemetry::TelemetryConfig::create(config.version, "linux", build_arch(), diag::to_string(config.channel),
                                            diag::to_string(config.distribution), telemetry_endpoint());
}

}  // namespace ostrel::app
