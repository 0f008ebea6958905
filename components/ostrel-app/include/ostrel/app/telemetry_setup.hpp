// The desktop build's telemetry configuration: its identity, this machine's platform and
// architecture, and the ping endpoint "<OSTREL_TELEMETRY_URL>/v1/active" when the build names a
// telemetry host (none: no ping is ever sent).
#pragma once

#include <optional>
#include <string>

#include "ostrel/app/build_metadata.hpp"
#include "ostrel/core/app_error.hpp"
#include "ostrel/telemetry/telemetry.hpp"

namespace ostrel::app {

// The build setting's host, or none when it is empty.
std::optional<std::string> telemetry_endpoint();

// TelemetryConfig::create over the identity, "linux", the build's architecture and the endpoint.
core::Result<telemetry::TelemetryConfig> telemetry_config(const OstrelAppConfig& config);

}  // namespace ostrel::app
