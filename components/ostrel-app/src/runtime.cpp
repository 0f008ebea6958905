#include "ostrel/app/runtime.hpp"

#include <utility>

#include "ostrel/paths/paths.hpp"
#include "ostrel/secrets/keychain.hpp"
#include "ostrel/secrets/secret_store.hpp"
#include "ostrel/storage/local_db.hpp"

namespace ostrel::app {

namespace {

// The data folders, then the database file opened; only the database path is kept.
core::Result<storage::LocalDb> open_database() {
  auto paths = paths::initialize_ostrel_storage();
  if (!paths) return core::fail(core::AppError::io(std::move(paths.error().message)));
  return storage::LocalDb::connect_path(paths->database_path);
}

secrets::SecretStore secret_store_of(const RuntimeOptions& options) {
  return options.keychain ? secrets::SecretStore(std::string(secrets::kServiceName), options.keychain)
                          : secrets::SecretStore(std::string(secrets::kServiceName));
}

}  // namespace

core::Result<UnifiedDesktopRuntime> initialize_unified_runtime(const RuntimeOptions& options) {
  OSTREL_TRY_ASSIGN(storage::LocalDb db, open_database());

  // The telemetry configuration is built here, before the migrations, once the telemetry
  // service exists.

  OSTREL_TRY(db.migrate());

  // Next, in this order, as their services arrive: the sync migrations (reconcile the
  // line-ending checksums of applied ones, then migrate; a migrator failure is a database
  // error), the account service (its error is a configuration error carrying the account
  // error's code), the shared sync-access state, the account token provider, the sync
  // transport (configuration error with the sync error's code), the sync runtime with its
  // outbox hook and dirty-workspace queue, and the sync SSH-task guard. The hook and the
  // guard then go into these extensions.
  bus::CommandBusExtensions extensions;

  secrets::SecretStore secret_store = secret_store_of(options);

  // The telemetry service goes here, over the pool and a copy of the secret store.

  OSTREL_TRY_ASSIGN(bus::CommandBus command_bus, bus::CommandBus::from_db_with_secret_store_and_extensions(
                                                     std::move(db), std::move(secret_store), std::move(extensions)));
  return UnifiedDesktopRuntime{.command_bus = std::move(command_bus)};
}

core::Result<bus::CommandBus> initialize_setup_bus(bus::CommandBusExtensions extensions,
                                                   const RuntimeOptions& options) {
  OSTREL_TRY_ASSIGN(storage::LocalDb db, open_database());
  OSTREL_TRY(db.migrate());
  return bus::CommandBus::from_db_with_secret_store_and_extensions(std::move(db), secret_store_of(options),
                                                                   std::move(extensions));
}

std::string startup_failure_text(const core::AppError& error) {
  return "Ostrel failed to start.\n\n" + error.message() + "\n";
}

std::optional<diag::LoggingGuard> initialize_logging(const OstrelAppConfig& config) {
  auto paths = paths::initialize_ostrel_storage();
  if (!paths) return std::nullopt;
  diag::LoggingConfig logging = diag::LoggingConfig::unified_dev(std::move(paths->logs_dir));
  logging.app_name = config.name;
  logging.version = config.version;
  logging.channel = config.channel;
  logging.distribution = config.distribution;
  if (config.commit) logging.commit = *config.commit;
  auto guard = diag::init_logging(std::move(logging));
  if (!guard) return std::nullopt;
  return std::move(*guard);
}

}  // namespace ostrel::app
