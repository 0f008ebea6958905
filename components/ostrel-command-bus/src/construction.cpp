// Construction of the bus, its service accessors and the SSH output callbacks.
#include <filesystem>

#include "bus_impl.hpp"
#include "log.hpp"
#include "ostrel/bus/workspace_commands.hpp"
#include "ostrel/db/database_service.hpp"
#include "ostrel/http/api_client.hpp"
#include "ostrel/ssh/ssh_service.hpp"
#include "task_log.hpp"

namespace ostrel::bus {

// The pool is copied into three members, so the parameter stays usable while each is built,
// whereas the store, the engines and the extensions are moved in. Members are initialised in the
// order the class declares them, not the order of this list. The API execution manager is not
// listed and starts default-constructed.
CommandBus::Impl::Impl(storage::LocalDb pool_in, secrets::SecretStore secret_store_in,
                       std::unique_ptr<const db::DatabaseService> database_in,
                       std::unique_ptr<const ssh::SshService> ssh_in,
                       std::unique_ptr<const http::ApiClientService> api_client_in, CommandBusExtensions extensions_in)
    : pool(pool_in),
      workspaces(pool_in),
      activity_log(pool_in),
      secret_store(std::move(secret_store_in)),
      database(std::move(database_in)),
      ssh(std::move(ssh_in)),
      api_client(std::move(api_client_in)),
      extensions(std::move(extensions_in)) {}

// Defined in this source because the owning pointers need the complete engine types to delete
// them, and the engine headers are included here.
CommandBus::Impl::~Impl() = default;

// A failed redaction or an unresolved log directory ends construction with that error and no bus,
// while a failure to close orphaned task runs is only logged.
Result<CommandBus> CommandBus::build(storage::LocalDb pool, secrets::SecretStore secret_store,
                                     CommandBusExtensions extensions) {
  auto api_client = std::make_unique<const http::ApiClientService>(pool);
  // History rows of older writers are redacted before any read can expose them.
  OSTREL_TRY(api_client->redact_legacy_history());
  // Pool and store are passed as copies because the SSH service and the shared state below still
  // need them.
  auto database =
      std::make_unique<const db::DatabaseService>(db::DatabaseService(pool).with_secret_store(secret_store));
  // Kept as a plain local first: the finished engine is held as const, so the log directory has to
  // be set before it goes to the heap.
  ssh::SshService ssh(pool, secret_store);
  OSTREL_TRY_ASSIGN(std::filesystem::path log_dir, core_commands::task_log_dir());
  auto ssh_service = std::make_unique<const ssh::SshService>(std::move(ssh).with_task_log_dir(std::move(log_dir)));
  // Task runs that a stopped process left "running" would block their task's delete.
  if (auto orphans = ssh_service->fail_orphaned_task_runs(); !orphans) {
    detail::log_warning("ostrel_command_bus::ssh_task_commands",
                        "SSH task runs left by a stopped process could not be closed: " + orphans.error().message());
  }
  // This is the last use of every local, so they can be moved. Copies of the bus share this one
  // const state.
  return CommandBus(std::make_shared<const Impl>(std::move(pool), std::move(secret_store), std::move(database),
                                                 std::move(ssh_service), std::move(api_client), std::move(extensions)));
}

// Neither the default workspace nor the credential recovery runs on this path.
Result<CommandBus> CommandBus::from_db_without_workspace_seed(storage::LocalDb pool, secrets::SecretStore secret_store,
                                                              CommandBusExtensions extensions) {
  return build(std::move(pool), std::move(secret_store), std::move(extensions));
}

Result<CommandBus> CommandBus::from_db_with_secret_store_and_extensions(storage::LocalDb pool,
                                                                        secrets::SecretStore secret_store,
                                                                        CommandBusExtensions extensions) {
  // The steps need a built bus, since the workspace command and the recovery both work through it.
  OSTREL_TRY_ASSIGN(CommandBus bus, build(std::move(pool), std::move(secret_store), std::move(extensions)));
  OSTREL_TRY(WorkspaceCommands(bus).ensure_default_workspace());
  // Recovery returns nothing and logs its own failure, so a keychain that does not answer cannot
  // stop start-up. It also collects staged references that no live connection uses.
  bus.recover_bundle_credentials();
  return bus;
}

Result<CommandBus> CommandBus::from_existing_db_without_seeding_with_extensions(storage::LocalDb pool,
                                                                                CommandBusExtensions extensions) {
  return from_db_without_workspace_seed(std::move(pool), secrets::SecretStore(std::string(secrets::kServiceName)),
                                        std::move(extensions));
}

Result<CommandBus> CommandBus::from_existing_db_without_seeding(storage::LocalDb pool) {
  return from_existing_db_without_seeding_with_extensions(std::move(pool), CommandBusExtensions());
}

// Although it takes no store, this goes through the seeding path, so it also ensures the default
// workspace and runs recovery, against an in-memory store.
Result<CommandBus> CommandBus::from_db_with_extensions(storage::LocalDb pool, CommandBusExtensions extensions) {
  return from_db_with_secret_store_and_extensions(
      std::move(pool), secrets::SecretStore::in_memory(std::string(secrets::kTestServiceName)), std::move(extensions));
}

// ---------------------------------------------------------------- services

const storage::LocalDb& CommandBus::pool() const noexcept { return impl_->pool; }
// These accessors return references into the shared state, which must not be used after the last
// copy of the bus is gone.
const workspace::WorkspaceService& CommandBus::workspaces() const noexcept { return impl_->workspaces; }
const storage::ActivityLogService& CommandBus::activity_log() const noexcept { return impl_->activity_log; }
const secrets::SecretStore& CommandBus::secret_store() const noexcept { return impl_->secret_store; }
// The engine pointers are dereferenced unchecked, which relies on build having filled all three.
const db::DatabaseService& CommandBus::database() const noexcept { return *impl_->database; }
const ssh::SshService& CommandBus::ssh() const noexcept { return *impl_->ssh; }
const http::ApiClientService& CommandBus::api_client() const noexcept { return *impl_->api_client; }
const ApiExecutionManager& CommandBus::api_executions() const noexcept { return impl_->api_executions; }
const CommandBusExtensions& CommandBus::extensions() const noexcept { return impl_->extensions; }

// Const although it changes a callback: the engine belongs to the shared state, so the new
// callback applies to every copy of this bus.
void CommandBus::set_task_run_callback(OutputCallback callback) const {
  impl_->ssh->set_task_run_callback(std::move(callback));
}
void CommandBus::set_sftp_transfer_callback(OutputCallback callback) const {
  impl_->ssh->set_sftp_transfer_callback(std::move(callback));
}
void CommandBus::set_terminal_output_callback(TerminalOutputCallback callback) const {
  impl_->ssh->set_terminal_output_callback(std::move(callback));
}
void CommandBus::hold_terminal_output(bool held) const { impl_->ssh->hold_terminal_output(held); }
std::function<void(bool held)> CommandBus::terminal_output_hold() const { return impl_->ssh->terminal_output_hold(); }

}  // namespace ostrel::bus
