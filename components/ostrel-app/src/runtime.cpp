#include "ostrel/app/runtime.hpp"

#include <array>
#include <utility>

#include "ostrel/account/session_supply.hpp"
#include "ostrel/app/build_metadata.hpp"
#include "ostrel/app/telemetry_setup.hpp"
#include "ostrel/paths/paths.hpp"
#include "ostrel/secrets/keychain.hpp"
#include "ostrel/secrets/secret_store.hpp"
#include "ostrel/storage/local_db.hpp"
#include "ostrel/storage/migrations.hpp"
#include "ostrel/sync/migrations.hpp"
#include "ostrel/sync/outbox_hook.hpp"
#include "ostrel/sync/service.hpp"
#include "ostrel/sync/transport.hpp"
#include "ostrel_build_paths.hpp"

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

// A file with no schema yet built from the script in one transaction; false when the file
// has a schema, the script records other migrations or building failed (nothing is left of
// it then): the migrations run instead.
bool built_from_schema(const storage::LocalDb& db, std::string_view script) {
  if (script.empty()) return false;
  const std::array<const storage::Migrator*, 2> migrators{&storage::core_migrator(), &sync::cloud_sync_migrator()};
  auto built = storage::apply_schema_script(db, script, migrators);
  return built && *built;
}

}  // namespace

core::Result<UnifiedDesktopRuntime> initialize_unified_runtime(const RuntimeOptions& options) {
  OSTREL_TRY_ASSIGN(storage::LocalDb db, open_database());

  // A telemetry configuration that does not hold stops the start.
  OSTREL_TRY(telemetry_config(app_config()));

  if (!built_from_schema(db, options.new_database_schema)) {
    OSTREL_TRY(db.migrate());
    OSTREL_TRY(sync::migrate_cloud_sync(db));
  }

  // The account and sync services share the account API address, a build setting; a build
  // without one has neither sign-in nor sync.
  const BuildMetadata metadata = build_metadata();
  std::optional<account::AccountService> accounts;
  std::shared_ptr<sync::SyncTransport> transport;
  if (!metadata.account_api_url.empty()) {
    // Empty, the system's trust store; test builds trust their test service's CA alone.
    account::AccountClientOptions client_options;
    client_options.ca_file = OSTREL_ACCOUNT_CA_FILE;
    auto created = account::AccountService::create(metadata.account_api_url, metadata.account_web_url,
                                                   std::move(client_options), secret_store_of(options));
    if (!created) return core::fail(core::AppError::config(std::string(created.error().code())));
    accounts.emplace(std::move(*created));
    auto provider = std::make_shared<account::AccountTokenProvider>(*accounts);
    sync::HttpSyncTransportOptions transport_options;
    transport_options.ca_file = OSTREL_ACCOUNT_CA_FILE;
    auto http =
        sync::HttpSyncTransport::create(metadata.account_api_url, std::move(provider), std::move(transport_options));
    if (!http) return core::fail(core::AppError::config(std::string(sync::sync_error_code(http.error()))));
    transport = std::move(*http);
  }
  const bool transport_configured = transport != nullptr;
  if (!transport) transport = std::make_shared<sync::UnconfiguredSyncTransport>();

  // The records changed and deleted by the bus, by the sync's remote applies and by other
  // processes writing the file, for the page. Without the watch (the file cannot be opened a
  // second time) only this process's deletions reach the page.
  auto record_events = std::make_shared<RecordEvents>();
  (void)record_events->watch_file(db.connect_options().filename);
  sync::SyncRuntimeOptions sync_options;
  sync_options.secret_store = secret_store_of(options);
  sync_options.commit_hooks = {record_events};
  sync::SyncRuntime sync_runtime =
      sync::SyncRuntime::build_with_options(db, std::move(transport), std::move(sync_options));

  // Every local change of a bound workspace queues its push in the command's transaction and
  // wakes the background loop; a task whose remote state is not fully applied is refused.
  bus::CommandBusExtensions extensions = bus::CommandBusExtensions({std::move(sync_runtime.outbox_hook), record_events})
                                             .with_ssh_task_execution_guards({sync::make_ssh_task_execution_guard(db)});

  secrets::SecretStore secret_store = secret_store_of(options);

  OSTREL_TRY_ASSIGN(bus::CommandBus command_bus, bus::CommandBus::from_db_with_secret_store_and_extensions(
                                                     std::move(db), std::move(secret_store), std::move(extensions)));
  return UnifiedDesktopRuntime{.command_bus = std::move(command_bus),
                               .account = std::move(accounts),
                               .sync = std::move(sync_runtime.service),
                               .sync_transport_configured = transport_configured,
                               .sync_dirty_receiver = std::move(sync_runtime.dirty_workspaces),
                               .record_events = std::move(record_events)};
}

core::Result<bus::CommandBus> initialize_setup_bus(bus::CommandBusExtensions extensions,
                                                   const RuntimeOptions& options) {
  OSTREL_TRY_ASSIGN(storage::LocalDb db, open_database());
  OSTREL_TRY(db.migrate());
  OSTREL_TRY(sync::migrate_cloud_sync(db));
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
