// Construction of the bus, the SSH output callbacks and the workspace commands.
#include <fmt/format.h>

#include "log.hpp"
#include "ostrel/bus/command_bus.hpp"
#include "ostrel/workspace/commands.hpp"
#include "paths.hpp"

namespace ostrel::bus {

using core::json::Value;
using core::models::Workspace;
using core::models::WorkspaceState;

namespace core_commands {

// Only composes the path and creates nothing: a logs directory of /data/logs gives
// /data/logs/tasks. When the logs directory cannot be resolved, the cause is carried in the text
// of a config error.
Result<std::filesystem::path> task_log_dir() {
  auto logs = detail::resolve_logs_dir();
  if (!logs) return core::fail(AppError::config(fmt::format("failed to resolve SSH task log path: {}", logs.error())));
  return *logs / "tasks";
}

}  // namespace core_commands

// ---------------------------------------------------------------- construction

CommandBus::CommandBus(storage::LocalDb pool, secrets::SecretStore secret_store, db::DatabaseService database,
                       ssh::SshService ssh, http::ApiClientService api_client, CommandBusExtensions extensions)
    : pool_(pool),
      workspaces_(pool),
      activity_log_(pool),
      secret_store_(std::move(secret_store)),
      database_(std::move(database)),
      ssh_(std::move(ssh)),
      api_client_(std::move(api_client)),
      extensions_(std::move(extensions)) {}

// Builds the engines over one pool and one secret store, then hands them to the bus. The redaction
// and the log directory can each fail, and either error is returned before a bus exists.
Result<CommandBus> CommandBus::build(storage::LocalDb pool, secrets::SecretStore secret_store,
                                     CommandBusExtensions extensions) {
  http::ApiClientService api_client(pool);
  // History rows of older writers are redacted before any read can expose them.
  OSTREL_TRY(api_client.redact_legacy_history());
  // The store is given as a copy, because the SSH service and the bus itself take it again below.
  db::DatabaseService database = db::DatabaseService(pool).with_secret_store(secret_store);
  ssh::SshService ssh(pool, secret_store);
  OSTREL_TRY_ASSIGN(std::filesystem::path log_dir, core_commands::task_log_dir());
  // The call takes the service as an rvalue and gives back the configured one, so the result must
  // be assigned; dropping it would leave a moved-from service.
  ssh = std::move(ssh).with_task_log_dir(std::move(log_dir));
  // Pool and store may be moved only here, after the last engine has been given its copy.
  return CommandBus(std::move(pool), std::move(secret_store), std::move(database), std::move(ssh),
                    std::move(api_client), std::move(extensions));
}

// Opens the bus without writing a default workspace and without collecting leftover bundle
// credentials; a caller that needs either uses the seeding variant below.
Result<CommandBus> CommandBus::from_db_without_workspace_seed(storage::LocalDb pool, secrets::SecretStore secret_store,
                                                              CommandBusExtensions extensions) {
  return build(std::move(pool), std::move(secret_store), std::move(extensions));
}

// The full start-up: build, ensure the default workspace, then recover credentials. The first two
// can fail the call, the third cannot.
Result<CommandBus> CommandBus::from_db_with_secret_store_and_extensions(storage::LocalDb pool,
                                                                        secrets::SecretStore secret_store,
                                                                        CommandBusExtensions extensions) {
  OSTREL_TRY_ASSIGN(CommandBus bus, build(std::move(pool), std::move(secret_store), std::move(extensions)));
  // An error here discards the bus just built, so a caller of this path never receives one whose
  // default workspace could not be ensured.
  OSTREL_TRY(bus.ensure_default_workspace());
  // Passes over the credential journal once at start-up, including staged rows. References still
  // used by a live connection are kept and marked attached.
  bus.recover_bundle_credentials();
  return bus;
}

// Picks the secret store under the regular service name, unlike the variant that takes only a pool
// and extensions and seeds, which uses an in-memory store.
Result<CommandBus> CommandBus::from_existing_db_without_seeding_with_extensions(storage::LocalDb pool,
                                                                                CommandBusExtensions extensions) {
  return from_db_without_workspace_seed(std::move(pool), secrets::SecretStore(std::string(secrets::kServiceName)),
                                        std::move(extensions));
}

Result<CommandBus> CommandBus::from_existing_db_without_seeding(storage::LocalDb pool) {
  return from_existing_db_without_seeding_with_extensions(std::move(pool), CommandBusExtensions());
}

// Shares the seeding path, so even with the in-memory store the given database is written to: the
// default workspace is ensured and the credential journal is swept.
Result<CommandBus> CommandBus::from_db_with_extensions(storage::LocalDb pool, CommandBusExtensions extensions) {
  return from_db_with_secret_store_and_extensions(
      std::move(pool), secrets::SecretStore::in_memory(std::string(secrets::kTestServiceName)), std::move(extensions));
}

// The three setters forward to the SSH service the bus holds and are const, so they can be called
// through a const bus.
void CommandBus::set_task_run_callback(ssh::OutputCallback callback) const {
  ssh_.set_task_run_callback(std::move(callback));
}
void CommandBus::set_sftp_transfer_callback(ssh::OutputCallback callback) const {
  ssh_.set_sftp_transfer_callback(std::move(callback));
}
void CommandBus::set_terminal_output_callback(ssh::OutputCallback callback) const {
  ssh_.set_terminal_output_callback(std::move(callback));
}

// ---------------------------------------------------------------- workspace commands

namespace {

// Describes a command on an existing workspace, which is both the scope of the activity and its
// target, so the one id fills two fields. The views are copied into owned strings, so the activity
// does not depend on the caller's buffers.
CommandActivity workspace_activity(std::string_view action, std::string_view workspace_id, Value details) {
  CommandActivity activity;
  activity.action = std::string(action);
  activity.workspace_id = std::string(workspace_id);
  activity.target_id = std::string(workspace_id);
  activity.details = std::move(details);
  return activity;
}

// Builds an object with a single key: the key "name" with the value "Docs" gives {"name": "Docs"}.
Value one_member(std::string key, Value value) {
  Value details = Value::object();
  details.insert(std::move(key), std::move(value));
  return details;
}

}  // namespace

// The optional settings are passed on as they come, so an absent environment type or policy
// reaches the workspace layer as absent rather than as a default chosen here.
Result<Workspace> CommandBus::create_workspace_with_options(std::string_view name,
                                                            std::optional<std::string_view> environment_type,
                                                            std::optional<std::string_view> mcp_policy) const {
  const auto context = CommandContext::local("workspace.create");
  // Filled by hand instead of through workspace_activity, because the new workspace has no id yet
  // at this point.
  CommandActivity activity;
  activity.action = "workspace.create";
  activity.details = one_member("businessFields", Value(true));
  // The lambda captures the arguments by reference, and they are views themselves, so it must run
  // before this method returns. It does, since its result is what the method returns.
  return execute_domain_command(
      context, std::move(activity), [&](core::sqlite::Connection& conn, const CommandContext& ctx) {
        // The change uses the connection and context handed to the lambda, not a connection of its
        // own from the pool. The other commands here follow the same rule.
        return workspace::create_with_options_on(conn, ctx, name, environment_type, mcp_policy);
      });
}

// The action name is written in both the context and the activity, so changing it means changing
// both literals.
Result<Workspace> CommandBus::rename_workspace(std::string_view workspace_id, std::string_view name) const {
  const auto context = CommandContext::local("workspace.rename");
  // The activity is built before the rename runs, so its details carry the name exactly as the
  // caller gave it, whatever rename_on then does with it.
  return execute_domain_command(context,
                                workspace_activity("workspace.rename", workspace_id, one_member("name", Value(name))),
                                [&](core::sqlite::Connection& conn, const CommandContext& ctx) {
                                  return workspace::rename_on(conn, ctx, workspace_id, name);
                                });
}

Result<Workspace> CommandBus::update_workspace_environment(std::string_view workspace_id,
                                                           std::string_view environment_type) const {
  const auto context = CommandContext::local("workspace.environment.update");
  // The details record the requested environment type under its own key; the previous value is not
  // included.
  return execute_domain_command(context,
                                workspace_activity("workspace.environment.update", workspace_id,
                                                   one_member("environmentType", Value(environment_type))),
                                [&](core::sqlite::Connection& conn, const CommandContext& ctx) {
                                  return workspace::update_environment_type_on(conn, ctx, workspace_id,
                                                                               environment_type);
                                });
}

Result<Workspace> CommandBus::update_workspace_mcp_policy(std::string_view workspace_id,
                                                          std::string_view mcp_policy) const {
  const auto context = CommandContext::local("workspace.mcp_policy.update");
  // No check of the policy text happens here, so an unknown value is for update_mcp_policy_on to
  // judge, and its error comes back as the result.
  return execute_domain_command(
      context,
      workspace_activity("workspace.mcp_policy.update", workspace_id, one_member("mcpPolicy", Value(mcp_policy))),
      [&](core::sqlite::Connection& conn, const CommandContext& ctx) {
        return workspace::update_mcp_policy_on(conn, ctx, workspace_id, mcp_policy);
      });
}

Result<WorkspaceState> CommandBus::set_active_workspace(std::string_view workspace_id) const {
  // Local state only: the activity is handed over but, without mutations, never recorded.
  const auto context = CommandContext::local("workspace.activate");
  // The lambda leaves the context unnamed because set_active_on takes only the connection and the
  // id. The result is the workspace state, not the single workspace the edit commands return.
  return execute_domain_command(
      context, workspace_activity("workspace.activate", workspace_id, one_member("lastOpenedAtChanged", Value(true))),
      [&](core::sqlite::Connection& conn, const CommandContext&) {
        return workspace::set_active_on(conn, workspace_id);
      });
}

Result<WorkspaceState> CommandBus::set_default_workspace(std::string_view workspace_id) const {
  const auto context = CommandContext::local("workspace.default.set");
  // The details are an empty object: the workspace id in the activity already says which one
  // becomes the default.
  return execute_domain_command(context, workspace_activity("workspace.default.set", workspace_id, Value::object()),
                                [&](core::sqlite::Connection& conn, const CommandContext&) {
                                  return workspace::set_default_on(conn, workspace_id);
                                });
}

// Runs under a system context rather than a local one, as start-up calls it and not a user. It
// runs again each time a bus is opened through the seeding path, so it must cope with a database
// that already has its default workspace.
Status CommandBus::ensure_default_workspace() const {
  const auto context = system_context("workspace.ensure_default");
  CommandActivity activity;
  activity.action = "workspace.ensure_default";
  // The value of the command is dropped and only a failure is passed on, which is why the method
  // returns a plain status.
  OSTREL_TRY(execute_domain_command(context, std::move(activity),
                                    [](core::sqlite::Connection& conn, const CommandContext& ctx) {
                                      return workspace::ensure_default_workspace_on(conn, ctx);
                                    }));
  return {};
}

}  // namespace ostrel::bus
