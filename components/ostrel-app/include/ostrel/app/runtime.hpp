// Start-up of the desktop program's long-lived services, before any window exists: the
// data folders, the migrated local database, the account service, the sync service with its
// transport and outbox hook, the keychain secret store and the command bus.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/account/service.hpp"
#include "ostrel/app/build_metadata.hpp"
#include "ostrel/app/record_events.hpp"
#include "ostrel/bus/command_bus.hpp"
#include "ostrel/core/app_error.hpp"
#include "ostrel/diag/diag.hpp"
#include "ostrel/sync/service.hpp"

namespace ostrel::secrets {
class Keychain;
}

namespace ostrel::app {

struct UnifiedDesktopRuntime {
  bus::CommandBus command_bus;
  // None in a build without an account service address: signing in is then refused.
  std::optional<account::AccountService> account;
  // Over a transport that refuses every call in a build without a sync service address
  // (sync_transport_configured is then false).
  sync::SyncService sync;
  bool sync_transport_configured = false;
  // For the background sync loop; closed once the bus (which holds the outbox hook) is gone.
  sync::DirtyWorkspaceReceiver sync_dirty_receiver;
  // The records changed and deleted, for the page once it runs (RecordEvents::set_sink).
  std::shared_ptr<RecordEvents> record_events;
};

struct RuntimeOptions {
  // The keychain behind the secret store "ostrel"; null: the desktop's Secret Service.
  std::shared_ptr<secrets::Keychain> keychain;
  // A script that builds a new database's final schema in one step (storage::schema_script
  // of a database migrated by the core and sync migrators). Used only on a file with no
  // schema yet and when it records exactly the program's migrations; otherwise, or when
  // empty, the migrations run.
  std::string_view new_database_schema;
};

// In this order: create the data folders (their failure is IO_ERROR), open the database
// file and apply the migrations (their errors unchanged; a new file may be built from
// new_database_schema instead), create the account service (a
// configuration error carrying the account error's code), the session supply, the sync
// transport (a configuration error with the sync error's code) and the sync runtime, then
// the secret store and the bus with the outbox hook and the SSH task guard, which seeds the
// default workspace and recovers pending bundle credentials (its error unchanged). Nothing
// built survives a failure; folders and applied migrations stay.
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
