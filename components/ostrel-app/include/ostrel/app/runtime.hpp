// Start-up of the desktop program's long-lived services, before any window exists: the
// data folders, the migrated local database, the keychain secret store and the command bus.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ostrel/app/build_metadata.hpp"
#include "ostrel/bus/command_bus.hpp"
#include "ostrel/core/app_error.hpp"
#include "ostrel/diag/diag.hpp"

namespace ostrel::secrets {
class Keychain;
}

namespace ostrel::app {

struct UnifiedDesktopRuntime {
  bus::CommandBus command_bus;
  // The account, sync and telemetry services join here as they are built.
};

struct RuntimeOptions {
  // The keychain behind the secret store "ostrel"; null: the desktop's Secret Service.
  std::shared_ptr<secrets::Keychain> keychain;
};

// In this order: create the data folders (their failure is IO_ERROR), open the database
// file and apply the migrations (their errors unchanged), create the secret store and build
// the bus, which seeds the default workspace and recovers pending bundle credentials (its
// error unchanged). Nothing built survives a failure; folders and applied migrations stay.
core::Result<UnifiedDesktopRuntime> initialize_unified_runtime(const RuntimeOptions& options = {});

// The setup step's own bus, for a start-up that handed it none: the data folders (IO_ERROR),
// the database with the core migrations only, the keychain secret store and the bus over the
// given extensions. No sync, account or telemetry service is built.
core::Result<bus::CommandBus> initialize_setup_bus(bus::CommandBusExtensions extensions,
                                                   const RuntimeOptions& options = {});

// The text `main` prints to standard error before it exits with status 1.
std::string startup_failure_text(const core::AppError& error);

// Turns on the daily log files in the data folder's "logs" with the build's identity. Best
// effort: no guard when the folders or the log file cannot be made; nothing is printed.
std::optional<diag::LoggingGuard> initialize_logging(const OstrelAppConfig& config);

}  // namespace ostrel::app
