// CommandBus: the one façade through which the desktop handlers, the MCP server and cloud
// sync act on the engines. Every change to workspace data runs through it as a domain
// command: one SQLite transaction in which a body writes its rows and reports its
// mutations, the activity row is recorded, the bundle credential journal is reconciled and
// the transaction hooks see the mutations; after the commit, keychain secrets that lost
// their owner are collected.
//
// A bus is a cheap handle: copies share one private implementation that owns the pool, the
// engine services, the API execution registry and both extension lists. All operations are
// synchronous and thread-safe; the callers run them on worker threads.
//
// This header names records, errors and the bus's own small interfaces only. The engine
// services are declared, not defined, here: a caller of an accessor such as ssh() includes
// that engine's header itself. Operations are declared below in one section per domain and
// implemented in the bus's source file of that domain.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ostrel/bus/credential_lock.hpp"
#include "ostrel/core/app_error.hpp"
#include "ostrel/core/cancel.hpp"
#include "ostrel/core/domain.hpp"
#include "ostrel/core/domain/command.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/models/api.hpp"
#include "ostrel/core/models/credentials.hpp"
#include "ostrel/core/models/database.hpp"
#include "ostrel/core/models/database_table_list.hpp"
#include "ostrel/core/models/flow.hpp"
#include "ostrel/core/models/script.hpp"
#include "ostrel/core/models/sftp.hpp"
#include "ostrel/core/models/ssh.hpp"
#include "ostrel/core/models/ssh_task.hpp"
#include "ostrel/core/models/workspace.hpp"

namespace ostrel::core::sqlite {
class Connection;
}
namespace ostrel::storage {
class LocalDb;
class ActivityLogService;
}  // namespace ostrel::storage
namespace ostrel::secrets {
class SecretStore;
}
namespace ostrel::workspace {
class WorkspaceService;
}
namespace ostrel::db {
class DatabaseService;
}
namespace ostrel::ssh {
class SshService;
}
namespace ostrel::http {
class ApiClientService;
}
namespace ostrel::flow {
class FlowService;
}
namespace ostrel::bus::workspace_bundle {
struct WorkspaceBundleOptions;
namespace schema {
struct WorkspaceBundle;
struct BackupSecret;
}  // namespace schema
}  // namespace ostrel::bus::workspace_bundle
// Workspace bundle import: the plan, the restorations and the preview.
namespace ostrel::bus::workspace_bundle {
struct ImportPlan;
struct SecretRestoration;
struct WorkspaceBundlePreview;
}  // namespace ostrel::bus::workspace_bundle

namespace ostrel::bus {

using core::AppError;
using core::Result;
using core::Status;
using core::domain::CommandContext;
using core::domain::CommandOrigin;
using core::domain::DomainCommandResult;
using core::domain::DomainMutation;

class ApiExecutionManager;

// Who starts an SSH task run. Input values become part of a command step's shell text: a
// person's run inserts them as typed (they could edit the command anyway); a run started by
// a flow or the MCP server inserts each value as one shell-quoted word and accepts only
// absolute local paths.
enum class SshTaskRunStarter : std::uint8_t { Person, Automation };

// A run that started (or was asked to stop), with what failed afterwards without undoing
// it (the activity record): the caller must not start the same run again.
struct SshTaskRunReply {
  core::models::SshTaskRun run;
  std::vector<std::string> warnings;
};

// The origin of the start-up seeding of the default workspace: neither a user's command
// (no created entity is attributed, the sync outbox skips it) nor an external apply.
inline constexpr CommandOrigin kSystemOrigin = CommandOrigin::System;

// A context with a fresh command id and the system origin.
CommandContext system_context(std::string_view actor);

// The activity row of one domain command.
struct CommandActivity {
  std::optional<std::string> workspace_id{};
  std::optional<std::string> target_id{};
  core::json::Value details = core::json::Value::object();
  std::string action{};
};

// Receives the mutations of every domain command that produced some, on the command's open
// transaction; its writes commit or roll back with the command, and its error fails it.
// Called from many threads, never concurrently for one command.
class TransactionalCommandHook {
 public:
  virtual ~TransactionalCommandHook() = default;
  virtual Status on_mutations(core::sqlite::Connection& conn, const CommandContext& context,
                              std::span<const DomainMutation> mutations) = 0;
};

// Consulted before an SSH task run starts; an error refuses the run.
class SshTaskExecutionGuard {
 public:
  virtual ~SshTaskExecutionGuard() = default;
  virtual Status validate(std::string_view workspace_id, std::string_view task_id) = 0;
};

using HookHandle = std::shared_ptr<TransactionalCommandHook>;
using GuardHandle = std::shared_ptr<SshTaskExecutionGuard>;

// The callback type of the SSH engine's output streams (the same type as the engine's own).
using OutputCallback = std::function<void(const std::string&)>;

// The two frozen lists a bus is built with.
class CommandBusExtensions {
 public:
  // Both lists empty.
  CommandBusExtensions();
  // The hooks frozen into the shared list; no guard.
  explicit CommandBusExtensions(std::vector<HookHandle> hooks);
  // The same hooks with the guard list replaced.
  CommandBusExtensions with_ssh_task_execution_guards(std::vector<GuardHandle> guards) const;

  const std::vector<HookHandle>& hooks() const noexcept { return *hooks_; }
  const std::vector<GuardHandle>& ssh_task_execution_guards() const noexcept { return *guards_; }

 private:
  std::shared_ptr<const std::vector<HookHandle>> hooks_;
  std::shared_ptr<const std::vector<GuardHandle>> guards_;
};

namespace transaction {

template <class R>
struct command_value;
template <class T>
struct command_value<DomainCommandResult<T>> {
  using type = T;
};

// The value type T of a body returning Result<DomainCommandResult<T>>.
template <class Body>
using body_value_t = typename command_value<
    typename std::invoke_result_t<Body&, core::sqlite::Connection&, const CommandContext&>::value_type>::type;

// A non-owning reference to a callable, valid while the callable lives.
template <class Signature>
class CallbackRef;
template <class R, class... Args>
class CallbackRef<R(Args...)> {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, CallbackRef>) CallbackRef(F& f)
  noexcept  // NOLINT(google-explicit-constructor)
      : object_(static_cast<void*>(std::addressof(f))), call_([](void* object, Args... args) -> R {
          return std::invoke(*static_cast<F*>(object), std::forward<Args>(args)...);
        }) {}
  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

// Runs the body on the open transaction; on success keeps the value where the caller holds
// it and returns the mutations.
using BodyRef = CallbackRef<Result<std::vector<DomainMutation>>(core::sqlite::Connection&, const CommandContext&)>;
// The activity of the value the body kept.
using ActivityRef = CallbackRef<std::optional<CommandActivity>()>;

}  // namespace transaction

namespace workspace_variable_commands {

// The older API environment shape: each variable becomes {key, value, enabled}.
core::models::ApiEnvironment legacy_api_environment(core::models::WorkspaceEnvironment environment);

}  // namespace workspace_variable_commands

// A request ready to send and the secret values that its variable resolution used, which
// the send keeps out of what it records.
struct ResolvedApiRequest {
  core::models::ApiRequestInput input;
  std::vector<std::string> secret_values;
};

// A variable as flow actions see it: its value text and whether it is secret.
struct FlowVariable {
  std::string value;
  bool secret = false;

  friend bool operator==(const FlowVariable&, const FlowVariable&) = default;
};
// By key, trimmed and lower-cased.
using FlowVariables = std::map<std::string, FlowVariable, std::less<>>;
// Input or variable name to value text, ordered by name.
using FlowTextMap = std::map<std::string, std::string, std::less<>>;

// An exported collection: the file's text, the name offered for it and its media type.
struct ApiCollectionExportDocument {
  std::string content;
  std::string file_name;
  std::string media_type;

  friend bool operator==(const ApiCollectionExportDocument&, const ApiCollectionExportDocument&) = default;
};

// An exported workspace bundle: the file's text (bundle JSON or password envelope) and the
// name offered for it.
struct WorkspaceBundleExport {
  std::string content;
  std::string file_name;

  friend bool operator==(const WorkspaceBundleExport&, const WorkspaceBundleExport&) = default;
};

// A connection whose keychain credential a bundle cannot carry in plain form.
struct BundleCredentialUse {
  std::string connection_id;
  std::string credential_ref;

  friend bool operator==(const BundleCredentialUse&, const BundleCredentialUse&) = default;
};

// Keychain secrets read ahead of an export's write lock (defined with the export).
class BundleCredentialSecrets;

class CommandBus {
 public:
  // ================================================================ construction and services

  // The full bus: builds the services, seeds "Default Workspace" when no live workspace
  // exists and recovers pending bundle credentials under the credential lock.
  static Result<CommandBus> from_db_with_secret_store_and_extensions(storage::LocalDb pool,
                                                                     secrets::SecretStore secret_store,
                                                                     CommandBusExtensions extensions);
  // The bus without seeding and without credential recovery.
  static Result<CommandBus> from_db_without_workspace_seed(storage::LocalDb pool, secrets::SecretStore secret_store,
                                                           CommandBusExtensions extensions);
  // Over the keychain store of the service "ostrel", without seeding.
  static Result<CommandBus> from_existing_db_without_seeding_with_extensions(storage::LocalDb pool,
                                                                             CommandBusExtensions extensions);
  static Result<CommandBus> from_existing_db_without_seeding(storage::LocalDb pool);
  // The full bus over an in-memory secret store of the service "ostrel-test".
  static Result<CommandBus> from_db_with_extensions(storage::LocalDb pool, CommandBusExtensions extensions);

  CommandBus clone() const { return *this; }

  // The services every copy shares. The engine types are only declared here: include the
  // engine's header to use one.
  const storage::LocalDb& pool() const noexcept;
  const workspace::WorkspaceService& workspaces() const noexcept;
  const storage::ActivityLogService& activity_log() const noexcept;
  const secrets::SecretStore& secret_store() const noexcept;
  const db::DatabaseService& database() const noexcept;
  const ssh::SshService& ssh() const noexcept;
  const http::ApiClientService& api_client() const noexcept;
  // Include "ostrel/bus/api_execution.hpp" to use it.
  const ApiExecutionManager& api_executions() const noexcept;
  const CommandBusExtensions& extensions() const noexcept;

  // Output callbacks of the SSH engine, installed for every copy of the bus.
  void set_task_run_callback(OutputCallback callback) const;
  void set_sftp_transfer_callback(OutputCallback callback) const;
  void set_terminal_output_callback(OutputCallback callback) const;
  // The terminal output's consumer acknowledges what it has drawn (SshService).
  void expect_terminal_acknowledgements() const;
  Status acknowledge_terminal_output(std::string_view workspace_id, std::string_view session_id,
                                     std::uint64_t units) const;

  // ================================================================ domain commands
  //
  // A body is called as body(connection, context) on the open transaction and returns
  // Result<DomainCommandResult<T>>; the wrappers return the value T. The transaction is
  // BEGIN IMMEDIATE; the body's or the finalisation's error rolls it back and is returned
  // (or the rollback's own error when that fails too); after the commit the bundle
  // credentials are collected, a failure of which is only logged.

  // Activity given before the transaction begins; recorded only with mutations.
  template <class Body>
  Result<transaction::body_value_t<Body>> execute_domain_command(const CommandContext& context,
                                                                 std::optional<CommandActivity> activity,
                                                                 Body&& body) const {
    using T = transaction::body_value_t<Body>;
    return run_domain_command<T>(
        context, body, [&](const T&) { return std::move(activity); }, false);
  }
  // Activity computed from the value; recorded only with mutations.
  template <class Body, class ActivityFn>
  Result<transaction::body_value_t<Body>> execute_domain_command_with_activity(const CommandContext& context,
                                                                               Body&& body,
                                                                               ActivityFn&& activity) const {
    return execute_domain_command_with_activity_policy(context, std::forward<Body>(body),
                                                       std::forward<ActivityFn>(activity), false);
  }
  // Activity computed from the value; recorded also without mutations.
  template <class Body, class ActivityFn>
  Result<transaction::body_value_t<Body>> execute_domain_command_with_activity_even_without_mutation(
      const CommandContext& context, Body&& body, ActivityFn&& activity) const {
    return execute_domain_command_with_activity_policy(context, std::forward<Body>(body),
                                                       std::forward<ActivityFn>(activity), true);
  }
  // The policy maps the value to an activity (CommandActivity or optional of it).
  template <class Body, class Policy>
  Result<transaction::body_value_t<Body>> execute_domain_command_with_activity_policy(
      const CommandContext& context, Body&& body, Policy&& policy, bool record_without_mutations) const {
    using T = transaction::body_value_t<Body>;
    return run_domain_command<T>(
        context, body, [&](const T& value) -> std::optional<CommandActivity> { return std::invoke(policy, value); },
        record_without_mutations);
  }

  // The last step inside a domain command's transaction: the activity row, the journal
  // reconcile and the hooks, as the mutations and record_without_mutations call for.
  Status finalize_domain_command(core::sqlite::Connection& conn, const CommandContext& context,
                                 std::span<const DomainMutation> mutations, std::optional<CommandActivity> activity,
                                 bool record_without_mutations) const;

  // ================================================================ domain snapshot reads

  // The current local state of any syncable entity: the owning engine's snapshot, or its
  // tombstone when the row is soft-deleted, returned unchanged, success or error. Each read
  // runs on a pooled connection outside any transaction. A connection key is first checked
  // against the connections table (found also when soft-deleted): the key rules
  // (Validation), NotFound "connection", Validation "connection domain key workspace
  // ownership mismatch" when the row belongs to another workspace, and Config "unsupported
  // stored connection type: <type>" unless the stored type is exactly "ssh" or "database".
  Result<core::domain::DomainSnapshot> read_domain_snapshot(const core::domain::DomainEntityKey& key) const;

  // ================================================================ workspaces

  Result<core::models::Workspace> create_workspace_with_options(std::string_view name,
                                                                std::optional<std::string_view> environment_type,
                                                                std::optional<std::string_view> mcp_policy) const;
  Result<core::models::Workspace> rename_workspace(std::string_view workspace_id, std::string_view name) const;
  Result<core::models::Workspace> update_workspace_environment(std::string_view workspace_id,
                                                               std::string_view environment_type) const;
  Result<core::models::Workspace> update_workspace_mcp_policy(std::string_view workspace_id,
                                                              std::string_view mcp_policy) const;
  Result<core::models::WorkspaceState> set_active_workspace(std::string_view workspace_id) const;
  Result<core::models::WorkspaceState> set_default_workspace(std::string_view workspace_id) const;
  Status ensure_default_workspace() const;
  // Soft-deletes the workspace and everything it holds in one transaction; after the commit
  // the SSH and database engines release what belonged to the deleted connections.
  Result<core::models::WorkspaceState> delete_workspace(std::string_view workspace_id) const;
  // The workspace's user-interface layout, and its update (validated, stored, read back).
  Result<core::models::WorkspaceLayout> workspace_layout(std::string_view workspace_id) const;
  Result<core::models::WorkspaceLayout> workspace_layout_update(std::string_view workspace_id,
                                                                const core::models::WorkspaceLayout& layout) const;

  // ================================================================ workspace variables

  // The live variables of a live workspace in display order; reads only.
  Result<std::vector<core::models::WorkspaceVariable>> workspace_variables_list(std::string_view workspace_id) const;
  // The text with each {{name}} replaced from the workspace's variables and, when one is
  // named, an environment's; reads only.
  Result<std::string> workspace_variables_resolve(std::string_view workspace_id,
                                                  std::optional<std::string_view> environment_id,
                                                  std::string_view input) const;
  Result<core::models::WorkspaceVariable> workspace_variable_create(std::string_view workspace_id,
                                                                    core::models::WorkspaceVariableInput input) const;
  Result<core::models::WorkspaceVariable> workspace_variable_update(std::string_view workspace_id,
                                                                    std::string_view variable_id,
                                                                    core::models::WorkspaceVariableInput input) const;
  Result<std::vector<core::models::WorkspaceVariable>> workspace_variable_delete(std::string_view workspace_id,
                                                                                 std::string_view variable_id) const;
  Result<std::vector<core::models::WorkspaceVariable>> workspace_variables_replace(
      std::string_view workspace_id, std::vector<core::models::WorkspaceVariableInput> inputs) const;

  // ================================================================ environments

  // The live environments of a live workspace in display order; reads only.
  Result<std::vector<core::models::WorkspaceEnvironment>> workspace_environments_list(
      std::string_view workspace_id) const;
  Result<core::models::WorkspaceEnvironmentVariable> workspace_environment_variable_create(
      std::string_view workspace_id, std::string_view environment_id, core::models::WorkspaceVariableInput input) const;
  Result<core::models::WorkspaceEnvironmentVariable> workspace_environment_variable_update(
      std::string_view workspace_id, std::string_view environment_id, std::string_view variable_id,
      core::models::WorkspaceVariableInput input) const;
  Result<std::vector<core::models::WorkspaceEnvironmentVariable>> workspace_environment_variable_delete(
      std::string_view workspace_id, std::string_view environment_id, std::string_view variable_id) const;
  Result<std::vector<core::models::WorkspaceEnvironmentVariable>> workspace_environment_variables_replace(
      std::string_view workspace_id, std::string_view environment_id,
      std::vector<core::models::WorkspaceVariableInput> inputs) const;

  Result<core::models::WorkspaceEnvironment> workspace_environment_create(std::string_view workspace_id,
                                                                          std::string_view name) const;
  Result<core::models::WorkspaceEnvironment> workspace_environment_update(
      std::string_view workspace_id, std::string_view environment_id, std::string_view name,
      std::vector<core::models::WorkspaceVariableInput> variables) const;
  Result<core::models::WorkspaceEnvironment> workspace_environment_update_metadata(std::string_view workspace_id,
                                                                                   std::string_view environment_id,
                                                                                   std::string_view name,
                                                                                   std::int64_t sort_order) const;
  Result<core::models::WorkspaceEnvironment> workspace_environment_import(std::string_view workspace_id,
                                                                          std::string_view content) const;
  Result<std::vector<core::models::WorkspaceEnvironment>> workspace_environment_delete(
      std::string_view workspace_id, std::string_view environment_id) const;
  Result<std::vector<core::models::WorkspaceEnvironment>> workspace_environments_reorder(
      std::string_view workspace_id, std::vector<std::string> environment_ids) const;
  Result<std::vector<core::models::WorkspaceEnvironment>> workspace_environment_set_active(
      std::string_view workspace_id, std::optional<std::string_view> environment_id) const;

  // ================================================================ database connections
  //
  // Passwords live in the keychain under the kind "database-password"; rows and results
  // carry only the credential reference.

  // Creates or changes a connection. Under the credential lock: the edited connection's
  // current reference is adopted into the journal, a non-empty secret is staged under a new
  // reference (unless the driver, as sent, is exactly "sqlite"), the save runs as a domain
  // command whose activity "database.connection.save" is recorded even without a mutation,
  // and what the save staged but does not use is collected with the reference it replaced.
  Result<core::models::DatabaseConnection> save_database_connection_with_secret(
      core::models::DatabaseConnectionInput input, std::optional<std::string> secret) const;
  // The save without a secret: the input's reference is kept.
  Result<core::models::DatabaseConnection> save_database_connection(core::models::DatabaseConnectionInput input) const;
  // Soft-deletes the connection and detaches its saved SQL (activity
  // "database.connection.delete"); returns the workspace's live connections afterwards,
  // latest change first. Under the credential lock: the deleted connection's reference is
  // journaled in the same transaction, so its keychain secret is removed after the commit
  // once nothing uses it, and a removal that fails stays journaled for a later collection.
  Result<std::vector<core::models::DatabaseConnection>> delete_database_connection(
      std::string_view workspace_id, std::string_view connection_id) const;
  // The workspace's live connections, latest change first.
  Result<std::vector<core::models::DatabaseConnection>> list_database_connections(std::string_view workspace_id) const;

  // ================================================================ SSH tasks
  //
  // Domain commands over the task rows (activities "ssh.task.save", "ssh.task.delete",
  // "ssh.task.duplicate", "ssh.task.reorder", recorded only when the command changed a
  // row). Runs and their logs stay on this device and produce no mutation.

  Result<core::models::SshTaskDetail> save_ssh_task(core::models::SshTaskSaveInput input) const;
  // After the commit, the task's run logs are removed (files inside the task log folder
  // only). Validation "cannot delete an SSH task while it is running".
  Status delete_ssh_task(std::string_view workspace_id, std::string_view task_id) const;
  // The copy is named "{name} Copy", has new ids and the source's default connection.
  Result<core::models::SshTaskDetail> duplicate_ssh_task(std::string_view workspace_id, std::string_view task_id) const;
  Result<std::vector<core::models::SshTask>> reorder_ssh_tasks(core::models::SshTasksReorderInput input) const;
  Result<std::vector<core::models::SshTask>> list_ssh_tasks(std::string_view workspace_id) const;
  Result<core::models::SshTaskDetail> get_ssh_task(std::string_view workspace_id, std::string_view task_id) const;

  // Asks every SSH task execution guard (the first refusal is returned unchanged), then
  // starts the run in the background and records "ssh.task.run". A failed activity record
  // is logged and returned as a warning next to the started run.
  Result<SshTaskRunReply> run_ssh_task(const core::models::SshTaskRunInput& input, SshTaskRunStarter starter) const;
  // Sets the run's cancel notification and records "ssh.task.cancel" (a failed record is a
  // warning). NotFound "running SSH task" when this process does not run it.
  Result<SshTaskRunReply> cancel_ssh_task_run(std::string_view workspace_id, std::string_view run_id) const;
  Result<std::vector<core::models::SshTaskRun>> list_ssh_task_runs(std::string_view workspace_id,
                                                                   std::string_view task_id) const;
  Result<std::string> read_ssh_task_run_log(std::string_view workspace_id, std::string_view run_id) const;
  // Deletes finished runs and their logs and records "ssh.task.history.clear" (a failed
  // record is logged; the result stands).
  Result<core::models::SshTaskCleanupResult> clear_ssh_task_runs(core::models::SshTaskCleanupInput input) const;

  // ================================================================ SSH connections
  //
  // Secrets live in the keychain under the kinds "ssh-password" and "ssh-key-passphrase";
  // rows and results carry only the credential reference.

  // Creates or changes a connection under the credential lock (activity
  // "ssh.connection.save", recorded even without a mutation). A secret sent with the kind
  // exactly "password" or "private-key" is staged under a new reference first; otherwise
  // the engine writes it to the keychain and undoes that when the transaction fails
  // (Config "ssh connection save failed (...); secret rollback failed (...)" when the undo
  // fails too).
  Result<core::models::SshConnection> save_ssh_connection(core::models::SshConnectionInput input) const;
  // Soft-deletes the connection (activity "ssh.connection.delete"); after the commit its
  // secret is released once unused, its sessions are closed and its terminal history is
  // deleted. Returns the workspace's live SSH connections, latest change first.
  Result<std::vector<core::models::SshConnection>> delete_ssh_connection(std::string_view workspace_id,
                                                                         std::string_view connection_id) const;
  // Records "ssh.sftp.transfer.start" for a transfer that was registered.
  Status record_sftp_transfer_started(std::string_view workspace_id, std::string_view transfer_id,
                                      std::string_view connection_id, std::string_view direction) const;

  // ================================================================ database scripts and operations
  //
  // Pass-throughs to the database engine: arguments, results and failures are the engine's
  // unless said otherwise. Activities are recorded on their own, outside any transaction,
  // and only after the engine operation succeeded.

  // Runs a script (db::scripts::execute_script) and then records "database.script.execute"
  // (workspace id and connection id as given; details failedCount, statementCount, stopped,
  // successCount) for every run that returned a result, stopped ones included. A failed
  // record only adds the warning "database.batch.activityFailed" and logs
  // "activity_record_failed". Cancelling `cancel` stops the running statement.
  Result<core::models::DatabaseScriptResult> execute_database_script(core::models::DatabaseScriptInput input,
                                                                     const core::CancelToken& cancel = {}) const;
  // Flags the run registered under exactly these texts (true), or finds none (false).
  Result<bool> stop_database_script(std::string_view workspace_id, std::string_view run_id) const;

  Result<core::models::DatabaseTestResult> test_database_connection(std::string_view workspace_id,
                                                                    std::string_view connection_id) const;
  // An unsaved connection; a non-empty secret is the password to try.
  Result<core::models::DatabaseTestResult> test_database_connection_input(core::models::DatabaseConnectionInput input,
                                                                          std::optional<std::string> secret) const;
  Result<std::vector<std::string>> database_catalogs(std::string_view workspace_id,
                                                     std::string_view connection_id) const;
  // One statement (db::queries::execute_query). A statement not classified "read" records
  // "database.query.execute" (workspace id, connection id; details affectedRows,
  // classification, columns, confirmed, rows); a failed record fails the call.
  Result<core::models::DatabaseQueryResult> execute_database_query(core::models::DatabaseQueryInput input,
                                                                   const core::CancelToken& cancel = {}) const;
  // One statement that may only read (db::queries::execute_read_only_query), run in a
  // read-only session whatever the saved connection says. Records no activity.
  Result<core::models::DatabaseQueryResult> execute_database_query_read_only(
      core::models::DatabaseQueryInput input, const core::CancelToken& cancel = {}) const;

  Result<std::vector<core::models::SavedSql>> list_saved_sql(std::string_view workspace_id) const;
  // Saves, then records "database.saved_sql.save" (the row's workspace and id; details
  // {name}); a failed record fails the call and the row stays saved.
  Result<core::models::SavedSql> save_saved_sql(core::models::SavedSqlInput input) const;
  // Deletes, then records "database.saved_sql.delete" (workspace id and saved SQL id as
  // given; details {}); a failed record fails the call and the row stays deleted.
  Result<std::vector<core::models::SavedSql>> delete_saved_sql(std::string_view workspace_id,
                                                               std::string_view saved_sql_id) const;

  Result<std::vector<core::models::DbQueryHistoryEntry>> list_database_query_history(
      std::string_view workspace_id, std::optional<std::int64_t> limit) const;
  Status record_database_query_history(core::models::DbQueryHistoryRecordInput input) const;
  Status clear_database_query_history(std::string_view workspace_id) const;

  // ================================================================ database tables
  //
  // Pass-throughs to the database engine for one table or view of a saved connection:
  // arguments, results and failures are the engine's. Cancelling `cancel` stops the engine
  // operation.

  // Every table and view of the connection with its columns (db::schema_listing::schema);
  // the catalog switches the database on PostgreSQL and picks the schema on MySQL.
  Result<core::models::DatabaseSchema> database_schema(std::string_view workspace_id, std::string_view connection_id,
                                                       std::optional<std::string> catalog,
                                                       const core::CancelToken& cancel = {}) const;
  // At most `limit` tables and views with their column counts and the number that matched
  // (db::schema_listing::list_tables).
  Result<core::models::DatabaseTableList> database_list_tables(std::string_view workspace_id,
                                                               std::string_view connection_id,
                                                               std::optional<std::string> catalog,
                                                               std::optional<std::string> schema, std::uint32_t limit,
                                                               const core::CancelToken& cancel = {}) const;
  // The columns, kind, indexes, foreign keys, DDL and capabilities (every detail).
  Result<core::models::DatabaseTableStructure> database_table_structure(core::models::DatabaseTableStructureInput input,
                                                                        const core::CancelToken& cancel = {}) const;
  // One page of rows, under the input's own time limit.
  Result<core::models::DatabaseBrowseResult> browse_database_table(core::models::DatabaseBrowseInput input,
                                                                   const core::CancelToken& cancel = {}) const;
  // One row inserted, updated or deleted; then records "database.row.mutate" (workspace id
  // and connection id as given; details affectedRows, confirmed true, and operation and
  // tableName as given). A failed record fails the call and the row change stays.
  Result<core::models::DatabaseRowMutationResult> mutate_database_row(core::models::DatabaseRowMutationInput input,
                                                                      const core::CancelToken& cancel = {}) const;
  // Writes the table to the input's destination, a path a person chose: it must be
  // absolute and not a folder (the engine's ExportPathCheck::Chosen). No time limit.
  Result<core::models::DatabaseExportTableResult> database_export_table(core::models::DatabaseExportTableInput input,
                                                                        const core::CancelToken& cancel = {}) const;
  // The same for a destination that did not come from a person's choice: the core
  // local-path checks too, and a new file only (ExportPathCheck::Checked).
  Result<core::models::DatabaseExportTableResult> database_export_table_checked(
      core::models::DatabaseExportTableInput input, const core::CancelToken& cancel = {}) const;

  // ================================================================ bundle credential journal

  // The non-NULL credential references of the live SSH and database connections of a live
  // workspace; empty for a missing or deleted workspace.
  Result<std::unordered_set<std::string>> live_bundle_references_on(core::sqlite::Connection& conn,
                                                                    std::string_view workspace_id) const;
  // Inside a domain command: attaches journaled references that are live again and turns
  // attached ones that are no longer live into garbage, for every workspace of the journal.
  Status reconcile_bundle_credentials_on(core::sqlite::Connection& conn) const;
  // In one BEGIN IMMEDIATE transaction: deletes the keychain secret and the journal row of
  // every reference that is no longer live (staged ones only with include_staged).
  Status collect_bundle_credentials(bool include_staged) const;
  Status cleanup_bundle_garbage() const { return collect_bundle_credentials(false); }
  // Under the credential lock, collects including staged rows; failures only log a warning.
  void recover_bundle_credentials() const;

  // ================================================================ credentials
  //
  // Keychain credentials of a workspace, managed without a connection. Secrets never reach a
  // row, a log event, an error text or an activity record.

  // Stores the secret under a new reference; records "credential.create" with details
  // {kind, label, secretStored: true}. No lock, no transaction.
  Result<core::models::CredentialMetadata> create_credential(core::models::CredentialCreateInput input) const;
  // Under the credential lock and a BEGIN IMMEDIATE transaction that is rolled back:
  // overwrites the secret behind the reference; records "credential.rotate" with details
  // {kind, secretStored: true}.
  Result<core::models::CredentialMetadata> rotate_credential(core::models::CredentialRotateInput input) const;
  // As rotate, removing the keychain entry; records "credential.delete" with details
  // {deleted: true}. Connections that carry the reference keep it.
  Status delete_credential(core::models::CredentialDeleteInput input) const;
  // Checks the reference's form and owner and describes it; reads no keychain item.
  Result<core::models::CredentialMetadata> inspect_credential(core::models::CredentialInspectInput input) const;
  // The secret of a live connection of this type ("ssh" or "database") that still carries
  // exactly this reference, read under the credential lock; the connection's revision is
  // read before the keychain read and again in a BEGIN IMMEDIATE transaction after it, and
  // must not have changed. Every unavailable case is Validation
  // "CONNECTION_CREDENTIAL_UNAVAILABLE". The working copies of the secret are wiped.
  Result<std::string> reveal_connection_secret(std::string_view workspace_id, std::string_view connection_id,
                                               std::string_view connection_type, std::string_view credential_ref) const;

  // ================================================================ credential staging

  // The credential lock of the bus's database file (none for an in-memory database).
  Result<std::optional<CredentialLock>> credential_stage_guard() const;
  // Adopts the edited connection's current reference into the journal as attached.
  Status track_connection_credential_edit(std::string_view workspace_id, std::optional<std::string_view> connection_id,
                                          std::string_view connection_type) const;
  // Journals a freshly minted reference as staged, then writes the secret under it.
  Result<std::string> stage_connection_credential(std::string_view workspace_id, std::string_view kind,
                                                  std::string_view secret,
                                                  std::optional<std::string_view> existing_ref) const;
  // Discards what the save staged but did not use and collects; the result passes unchanged.
  template <class T>
  Result<T> finish_bundle_credential_edits(Result<T> result, const std::vector<std::string>& staged_refs) const {
    discard_staged_and_collect(staged_refs);
    return result;
  }

  // ================================================================ API collections, folders and requests
  //
  // Domain commands over the collection store; the context's actor and the activity action
  // are the texts named below. A command that changes nothing records no activity. Failures
  // are the store's: NotFound "workspace", "api collection", "api collection folder" or "api
  // request" for rows that are not live, Validation for names, ids, inputs and placements.

  // "api.collection.create", details {"name"}.
  Result<core::models::ApiCollection> api_collection_create(std::string_view workspace_id, std::string_view name) const;
  // "api.collection.rename", details {"name"}.
  Result<core::models::ApiCollection> api_collection_rename(std::string_view workspace_id,
                                                            std::string_view collection_id,
                                                            std::string_view name) const;
  // "api.collection.delete", details {"cascade": true, "softDelete": true}; returns the
  // remaining live collections by name.
  Result<std::vector<core::models::ApiCollection>> api_collection_delete(std::string_view workspace_id,
                                                                         std::string_view collection_id) const;

  // ---------------------------------------------------------------- collection import
  //
  // The content is a native collection document, a Postman v2.1 collection or an OpenAPI 3
  // description, as JSON or YAML text of at most 10485760 bytes.

  // "api.collection.import", details {"contentBytes", "folderCount", "requestCount"}; stores
  // the decoded tree as a new collection ("<name> (Copy N)" on a name clash) in one command.
  Result<core::models::ApiCollectionImportResult> api_collection_import(std::string_view workspace_id,
                                                                        std::string_view content) const;
  // What api_collection_import would store, writing nothing.
  Result<core::models::CollectionImportPreview> api_collection_import_preview(std::string_view workspace_id,
                                                                              std::string_view content) const;

  // ---------------------------------------------------------------- collection export
  //
  // Reads only: no row is written and no activity recorded. Every secret value is removed
  // (values under sensitive names, URL passwords, credentials of auth objects); whole
  // {{variable}} placeholders in headers, query and auth stay.
  //
  // json / yaml: OpenAPI 3.1.0 with responses from the request history and the given
  // environments (listed by the caller) in "x-ostrel-environments";
  // "<stem>.openapi.json" / "<stem>.openapi.yaml", "application/json" / "application/yaml".
  // ostrel: the native collection document, "<stem>.ostrel.json"; postman: a Postman
  // Collection v2.1 document, "<stem>.postman_collection.json"; both "application/json",
  // two-space indented. The stem is the collection name made safe for a file name.
  // Validation "workspace id cannot be empty", "api collection id cannot be empty"; NotFound
  // "api collection"; Serialization for stored JSON texts that do not read.
  Result<ApiCollectionExportDocument> api_collection_export(
      std::string_view workspace_id, std::string_view collection_id, core::models::ApiCollectionExportFormat format,
      std::vector<core::models::WorkspaceEnvironment> environments) const;

  // "api.collection.folder.create", details {"collectionId", "parentFolderId"} (null at the
  // top level).
  Result<core::models::ApiCollectionFolder> api_collection_folder_create(
      std::string_view workspace_id, std::string_view collection_id, std::optional<std::string_view> parent_folder_id,
      std::string_view name) const;
  // "api.collection.folder.rename", details {"name"}.
  Result<core::models::ApiCollectionFolder> api_collection_folder_rename(std::string_view workspace_id,
                                                                         std::string_view folder_id,
                                                                         std::string_view name) const;
  // "api.collection.folder.move", details {"parentFolderId"}; a blank target is the top level.
  Result<core::models::ApiCollectionFolder> api_collection_folder_move(
      std::string_view workspace_id, std::string_view folder_id,
      std::optional<std::string_view> target_parent_folder_id) const;
  // "api.collection.folder.reorder" on the collection, details {"folderCount"}; returns the
  // collection's live folders.
  Result<std::vector<core::models::ApiCollectionFolder>> api_collection_folders_reorder(
      std::string_view workspace_id, std::string_view collection_id, std::optional<std::string_view> parent_folder_id,
      std::vector<std::string> folder_ids) const;
  // "api.collection.folder.delete", details {"recursive": true, "softDelete": true}; returns
  // the live folders left in the folder's collection.
  Result<std::vector<core::models::ApiCollectionFolder>> api_collection_folder_delete(std::string_view workspace_id,
                                                                                      std::string_view folder_id) const;

  // "api.save_request", details {"method", "name"}.
  Result<core::models::ApiSavedRequest> save_api_request(core::models::ApiRequestInput input) const;
  // "api.update_request", details {"method", "name"}. The mode says whether markers left in
  // the input keep the stored secrets (KeepStoredSecrets) or are stored as they stand.
  Result<core::models::ApiSavedRequest> update_api_request(
      std::string_view workspace_id, std::string_view request_id, core::models::ApiRequestInput input,
      core::models::ApiRequestUpdateMode mode = core::models::ApiRequestUpdateMode::StoreAsGiven) const;
  // "api.duplicate_request" on the copy, details {"name", "sourceId"}.
  Result<core::models::ApiSavedRequest> duplicate_api_request(std::string_view workspace_id,
                                                              std::string_view request_id) const;
  // "api.request.move", details {"collectionId", "parentFolderId"}.
  Result<core::models::ApiSavedRequest> api_request_move(std::string_view workspace_id, std::string_view request_id,
                                                         std::optional<std::string_view> collection_id,
                                                         std::optional<std::string_view> parent_folder_id) const;
  // "api.request.reorder" on the collection, details {"requestCount"}; returns the
  // workspace's live requests.
  Result<std::vector<core::models::ApiSavedRequest>> api_requests_reorder(
      std::string_view workspace_id, std::string_view collection_id, std::optional<std::string_view> parent_folder_id,
      std::vector<std::string> request_ids) const;
  // "api.delete_request", details {"softDelete": true}; returns the workspace's live requests.
  Result<std::vector<core::models::ApiSavedRequest>> delete_api_request(std::string_view workspace_id,
                                                                        std::string_view request_id) const;

  // ================================================================ API client
  //
  // Plain sends and reads: no domain rows, no transaction of their own.

  // A given id is trimmed (Validation "environment id cannot be empty" when blank) and must
  // name a live environment of the live workspace; without one, the workspace's active
  // environment, if any.
  Result<std::optional<std::string>> resolve_api_environment_id(std::string_view workspace_id,
                                                                std::optional<std::string_view> environment_id) const;
  // Expands the {{variable}} placeholders of the URL, auth JSON, body and every header and
  // query row with the workspace's, the environment's (when given and not blank) and the
  // input's temporary variables, then applies the auth.
  Result<ResolvedApiRequest> resolve_api_request_input_for_environment(std::optional<std::string_view> environment_id,
                                                                       core::models::ApiRequestInput input) const;
  // Sets timeoutMs to the effective timeout: the request's own when it has one, else the
  // stored "api_request_timeout_ms" preference (0 without one).
  Result<core::models::ApiRequestInput> resolve_desktop_api_timeout(core::models::ApiRequestInput input) const;
  // resolve_api_environment_id, resolve_api_request_input_for_environment and
  // resolve_desktop_api_timeout in one, with their errors in that order (a failed read
  // before any expansion error); what they read is read in one read transaction.
  Result<ResolvedApiRequest> resolve_api_send(core::models::ApiRequestInput input,
                                              std::optional<std::string_view> environment_id) const;
  // Cancels the registered send of the execution id; false when none runs under it.
  bool cancel_api_request(std::string_view execution_id) const;

  // Resolves the environment, the variables and the auth, applies the timeout and sends,
  // then writes the history row and records "api.send_request" (the caller's method and the
  // status) in one transaction. A failed send records nothing.
  Result<core::models::ApiResponse> send_api_request(core::models::ApiRequestInput input) const {
    return send_api_request_in_environment(std::move(input), std::nullopt);
  }
  Result<core::models::ApiResponse> send_api_request_in_environment(
      core::models::ApiRequestInput input, std::optional<std::string_view> environment_id) const;
  // Sends a resolved request (variables, auth and timeout applied) under the token, then
  // writes its history row and records "api.send_request" ({method: `caller_method`,
  // status}) in the input's workspace, in one transaction. A failed or cancelled send records
  // nothing.
  Result<core::models::ApiResponse> send_resolved_api_request(core::models::ApiRequestInput input,
                                                              const core::CancelToken& cancel,
                                                              const std::vector<std::string>& secret_values,
                                                              std::string_view caller_method) const;

  // Sends with the request's scripts under the execution id (registered for the whole run,
  // so that cancel_api_request can stop it; "API execution id is already active" while
  // another run holds it). The pre-request script may change the method, URL, headers, body
  // and temporary variables; its environment changes are committed before the send (as
  // "workspace.environment_variables.replace"). A failed or timed-out pre-request script
  // sends nothing. The post-response script sees the resolved request and the response; its
  // environment changes are committed only when it succeeds. A completed run records
  // "api.send_request" with {method (the caller's), status, preScriptStatus,
  // postScriptStatus}; without a post-response script in the transaction that writes the
  // history row, with one after the row, which is written before the script runs (and a run
  // that stops after the response writes the row alone). A cancellation gives httpError
  // "API request cancelled: cancelled by user" and httpErrorCode "API_CANCELLED" (with the
  // response when it had arrived); what was committed before stays.
  Result<core::models::RequestExecutionResult> send_api_request_with_scripts_controlled(
      core::models::ApiRequestInput input, std::string_view execution_id) const {
    return send_api_request_with_scripts_controlled_in_environment(std::move(input), execution_id, std::nullopt);
  }
  Result<core::models::RequestExecutionResult> send_api_request_with_scripts_controlled_in_environment(
      core::models::ApiRequestInput input, std::string_view execution_id,
      std::optional<std::string_view> environment_id) const;
  // The workspace's environment with the id (NotFound "workspace environment" when none
  // matches byte for byte); none without an id.
  Result<std::optional<core::models::WorkspaceEnvironment>> script_environment(
      std::string_view workspace_id, std::optional<std::string_view> environment_id) const;
  // Replaces the environment's variables by the script's list in one domain command. A key
  // the script saw keeps its id, secret flag and description, and keeps the value stored now
  // when the script left the value as it was given; a new key is secret when its name is
  // sensitive. Validation "no active workspace environment is selected" without one.
  Result<std::vector<core::models::WorkspaceEnvironmentVariable>> commit_script_environment(
      std::string_view workspace_id, const std::optional<core::models::WorkspaceEnvironment>& environment,
      const std::vector<core::models::ScriptVariable>& script_environment) const;

  // Live collections of the workspace by name (NOCASE).
  Result<std::vector<core::models::ApiCollection>> api_collection_list(std::string_view workspace_id) const;
  Result<std::vector<core::models::ApiCollectionFolder>> api_collection_folders_list(
      std::string_view workspace_id, std::optional<std::string_view> collection_id) const;
  Result<std::vector<core::models::ApiSavedRequest>> list_saved_api_requests(std::string_view workspace_id) const;
  Result<std::vector<core::models::ApiHistoryItem>> list_api_history(std::string_view workspace_id,
                                                                     std::optional<std::int64_t> limit) const;
  Result<core::models::ApiHistoryDetail> api_history_detail(std::string_view workspace_id,
                                                            std::string_view history_id) const;

  // The workspace environments in the older API environment shape.
  Result<std::vector<core::models::ApiEnvironment>> api_environments_list(std::string_view workspace_id) const;
  Result<core::models::ApiEnvironment> api_environment_create(std::string_view workspace_id,
                                                              std::string_view name) const;
  // Replaces the environment's variables by the list: a key already present keeps its id,
  // secret flag and description; a new key is not secret; missing keys are removed.
  Result<core::models::ApiEnvironment> api_environment_update(std::string_view workspace_id,
                                                              std::string_view environment_id, std::string_view name,
                                                              std::vector<core::models::KeyValue> variables) const;
  Result<std::vector<core::models::ApiEnvironment>> api_environment_delete(std::string_view workspace_id,
                                                                           std::string_view environment_id) const;
  Result<std::vector<core::models::ApiEnvironment>> api_environment_activate(
      std::string_view workspace_id, std::optional<std::string_view> environment_id) const;

  // ================================================================ SSH terminal sessions
  //
  // Live sessions of the SSH engine; no domain rows. Terminal text and status changes leave
  // through the terminal output callback.

  // Opens a terminal session on a saved connection and returns its summary; records
  // "ssh.session.connect" (target: the session; details: connectionId).
  Result<core::models::SshSessionSummary> connect_ssh_session(core::models::SshConnectInput input) const;
  // Connects with the form and closes again at once; a failed connect is {ok false, text}.
  // Records "ssh.connection.test" (target: the connection id, else the host; details: ok).
  Result<core::models::SshTestResult> test_ssh_connection(core::models::SshConnectionInput input) const;
  // Closes a live session (or answers a closed one from its stored row); records
  // "ssh.session.close" (target: the session; details: connectionId).
  Result<core::models::SshSessionSummary> close_ssh_session(std::string_view workspace_id,
                                                            std::string_view session_id) const;
  // Stops a reconnecting session for good.
  Result<core::models::SshSessionSummary> cancel_ssh_reconnect(std::string_view workspace_id,
                                                               std::string_view session_id) const;

  // One command run once on a saved connection over a fresh SSH connection (no terminal, no
  // command history). Checks the ids, validates the command (any one-line shell command /
  // an allowlisted read-only diagnostic), loads the live connection and its readiness,
  // runs it (ssh::one_shot::run) and records "ssh.command" (target: the connection id;
  // details: commandKind, commandRedacted, exitStatus, truncated; never the command) or
  // "ssh.diagnostic" (target: the connection id; details: command, exitStatus,
  // truncated). A refused command connects to nothing and records nothing; a failed
  // record is the operation's error. Cancelling `cancel` ends the connection (Timeout, no
  // activity).
  Result<core::models::SshDiagnosticResult> run_ssh_command(const core::models::SshDiagnosticInput& input,
                                                            const core::CancelToken& cancel = {}) const;
  Result<core::models::SshDiagnosticResult> run_ssh_diagnostic(const core::models::SshDiagnosticInput& input,
                                                               const core::CancelToken& cancel = {}) const;

  // ================================================================ SSH terminals, SFTP and host keys
  //
  // Pass-throughs to the SSH engine: arguments, results and errors are the engine's. The
  // operations that change something on the server or in the trust store record an
  // activity after the engine succeeded; a failed record is the operation's error, except
  // for a started transfer (see upload_ssh_sftp_file).

  Result<std::vector<core::models::SshConnection>> list_ssh_connections(std::string_view workspace_id) const;
  // The workspace's 20 newest stored sessions merged with its live ones.
  Result<std::vector<core::models::SshSessionSummary>> list_ssh_sessions(std::string_view workspace_id) const;
  // Changes the PTY size of a connected session (20x8 to 300x100) and returns the "resize" event.
  Result<core::models::SshSessionEvent> resize_ssh_session(const core::models::SshResizeInput& input) const;
  // Writes the text unchanged to the session's terminal; returns the engine's reply event.
  Result<core::models::SshSessionEvent> send_ssh_input(const core::models::SshSessionInput& input) const;
  // The stored transcript of the session as one "output" event (after a flush).
  Result<std::vector<core::models::SshSessionEvent>> ssh_session_history(std::string_view workspace_id,
                                                                         std::string_view session_id) const;
  // The session's log; records "ssh.session.log_export" (target: the session; details:
  // filename, lineCount, redacted).
  Result<core::models::SshLogExport> export_ssh_log(const core::models::SshLogExportInput& input) const;
  Result<std::vector<core::models::SshCommandHistoryEntry>> list_ssh_command_history(
      const core::models::SshCommandHistoryQuery& query) const;

  // Opens the session's SFTP channel (once) and returns its home path.
  Result<core::models::SftpOpenResult> open_ssh_sftp(std::string_view workspace_id, std::string_view session_id) const;
  Result<core::models::SftpDirectoryListing> list_ssh_sftp_directory(std::string_view workspace_id,
                                                                     std::string_view session_id,
                                                                     std::string_view path) const;
  Result<core::models::SftpFileEntry> stat_ssh_sftp_path(std::string_view workspace_id, std::string_view session_id,
                                                         std::string_view path) const;
  // Each records its activity with the session as target: "ssh.sftp.mkdir" {path},
  // "ssh.sftp.rename" {newPath, oldPath}, "ssh.sftp.delete" {isDirectory, path}.
  Status create_ssh_sftp_directory(std::string_view workspace_id, std::string_view session_id,
                                   std::string_view path) const;
  Status rename_ssh_sftp_path(std::string_view workspace_id, std::string_view session_id, std::string_view old_path,
                              std::string_view new_path) const;
  Status delete_ssh_sftp_path(std::string_view workspace_id, std::string_view session_id, std::string_view path,
                              bool is_directory) const;

  // Who chose the local path of a transfer. A person's path is taken as typed; a path
  // chosen by automation (flows, the MCP server) must pass the core local-path checks first.
  enum class SftpTransferStarter : std::uint8_t { Person, Automation };
  // Starts an upload or a download ("upload" or "download"; anything else is Validation
  // "sftp transfer direction must be upload or download") and returns its "pending" state;
  // then records "ssh.sftp.transfer.start" through record_sftp_transfer_started. The
  // transfer runs whatever the record does: a failed record is logged as a warning and the
  // state is still returned.
  Result<core::models::SftpTransferState> upload_ssh_sftp_file(const core::models::SftpTransferInput& input,
                                                               std::string_view direction,
                                                               SftpTransferStarter starter) const;
  // Raises the transfer's cancel signal when it is pending or running; its state as kept.
  Result<core::models::SftpTransferState> cancel_ssh_sftp_transfer(std::string_view workspace_id,
                                                                   std::string_view transfer_id) const;
  // The session's kept transfers, newest first.
  Result<std::vector<core::models::SftpTransferState>> list_ssh_sftp_transfers(std::string_view workspace_id,
                                                                               std::string_view session_id) const;

  Result<std::optional<core::models::SshHostFingerprintInfo>> get_ssh_host_fingerprint(std::string_view workspace_id,
                                                                                       std::string_view host,
                                                                                       std::uint16_t port) const;
  Result<std::vector<core::models::SshHostFingerprintInfo>> list_all_ssh_fingerprints(
      std::string_view workspace_id) const;
  // True when a trust entry was deleted; records "ssh.host_key.reset" (target "host:port";
  // details: host, port, removed).
  Result<bool> reset_ssh_host_fingerprint(std::string_view workspace_id, std::string_view host,
                                          std::uint16_t port) const;
  // Records "ssh.known_hosts.import" (target: the workspace; details: errors (count),
  // imported, skipped).
  Result<core::models::SshKnownHostsImportResult> import_ssh_known_hosts(std::string_view workspace_id,
                                                                         std::string_view content) const;
  Result<core::models::SshKnownHostsExportResult> export_ssh_known_hosts(std::string_view workspace_id) const;

  // ================================================================ workspace bundles
  //
  // Include "workspace_bundle/local.hpp" (WorkspaceBundleOptions) and
  // "workspace_bundle/schema.hpp" / "workspace_bundle/backup_payload.hpp" to call these.

  // The workspace as a bundle file, writing nothing (no row, activity or keychain item).
  // includeSecrets needs a password (Validation "WORKSPACE_BUNDLE_PASSWORD_REQUIRED" before
  // any read). The keychain secrets are read first; then one transaction (BEGIN IMMEDIATE
  // with includeSecrets, else a deferred read) takes the snapshot (version 2), the local
  // fields (paths only with keepLocalPaths), the API templates and the secrets, and is
  // rolled back. Without a password the content is the pretty bundle; with one the compact
  // payload {bundle, secrets} sealed in the envelope. Content over 48 MiB is
  // "WORKSPACE_BUNDLE_INVALID". The options' password is wiped on every outcome.
  Result<WorkspaceBundleExport> workspace_bundle_export_with_options(
      std::string_view workspace_id, workspace_bundle::WorkspaceBundleOptions options) const;

  // Every live entity of the workspace as a sanitized bundle of version 1, read on the
  // caller's connection (inside its transaction) in fixed orders. A tombstone met is
  // "WORKSPACE_BUNDLE_INVALID"; a deleted workspace is NotFound "workspace"; the readers'
  // and conversions' errors pass through. Writes nothing.
  Result<workspace_bundle::schema::WorkspaceBundle> workspace_bundle_snapshot_on(core::sqlite::Connection& conn,
                                                                                 std::string_view workspace_id) const;
  // Credential requirements (and, with keep_local_paths, key, SQLite and transfer paths) of
  // the bundle's connections and steps, written into the bundle; steps take their stored
  // enabled flag. Returns the connections whose credential must travel as a secret, SSH
  // ones first. "WORKSPACE_BUNDLE_INVALID" for a connection row without bundle record or
  // paths that do not validate.
  Result<std::vector<BundleCredentialUse>> collect_local_fields_on(core::sqlite::Connection& conn,
                                                                   workspace_bundle::schema::WorkspaceBundle& bundle,
                                                                   bool keep_local_paths) const;
  // The variable templates of the stored requests into the bundle's apiTemplates, then
  // applied to its records. Serialization for stored auth, headers or query that is not JSON.
  Status collect_bundle_templates_on(core::sqlite::Connection& conn,
                                     workspace_bundle::schema::WorkspaceBundle& bundle) const;
  // The secrets a backup carries, in order: keychain credentials (one entry per reference
  // and kind, all its connections as targets), secret workspace then environment variable
  // values, then per request the auth, headers, query and URL secrets the bundle shows as
  // redacted. A credential found in `prefetched` is not read again. A keychain read that
  // fails is "WORKSPACE_BUNDLE_CREDENTIAL_UNAVAILABLE"; a credential or request without its
  // bundle record "WORKSPACE_BUNDLE_INVALID".
  Result<std::vector<workspace_bundle::schema::BackupSecret>> collect_bundle_secrets_on(
      core::sqlite::Connection& conn, std::string_view workspace_id,
      const workspace_bundle::schema::WorkspaceBundle& bundle, const std::vector<BundleCredentialUse>& credentials,
      const BundleCredentialSecrets* prefetched = nullptr) const;

  // ================================================================ workspace bundle import
  //
  // Include "workspace_bundle/local.hpp", "workspace_bundle/preview.hpp",
  // "workspace_bundle/remap.hpp" and "workspace_bundle/restore.hpp" to call these.

  // Imports bundle text (plain or envelope) as a new workspace named after `name` (made
  // unique). Decode, plan, a rehearsal in a transaction that is rolled back, then under the
  // credential lock: connection secrets staged in the keychain (journalled 'staged' first)
  // and one domain command ("workspace.bundle.import", no activity) that materialises the
  // plan and restores the secrets. A failure after staging turns the import's staged rows
  // to garbage and collects them before the error is returned; when that clean-up fails the
  // error is Validation "WORKSPACE_BUNDLE_CLEANUP_PENDING" (the original code is logged). The
  // options are wiped on every outcome. Returns the new workspace as stored.
  Result<core::models::Workspace> workspace_bundle_import_with_options(
      std::string_view content, std::string_view name, workspace_bundle::WorkspaceBundleOptions options) const;

  // What importing the bundle would create and what needs reconfiguring: the safety preview
  // with the issues a backup fills filtered out, the local path checks when asked, the
  // count "credentials", and the name the import would choose. The import is rehearsed in a
  // transaction that is always rolled back; no keychain access, no lock, nothing kept.
  Result<workspace_bundle::WorkspaceBundlePreview> workspace_bundle_preview_with_options(
      std::string content, workspace_bundle::WorkspaceBundleOptions options) const;

  // Writes the plan on the caller's open transaction and returns the engines' mutations,
  // all of origin Local: the workspace (its name made unique), its variables and
  // environments, connections, API records, SSH tasks, then the API templates, local paths,
  // saved SQL and flows. Never commits; the first error ends it.
  Result<std::vector<DomainMutation>> import_bundle_on(core::sqlite::Connection& conn,
                                                       workspace_bundle::ImportPlan plan) const;
  // The API templates, then the local paths of the plan, written into the new records.
  Status restore_local_fields_on(core::sqlite::Connection& conn, const workspace_bundle::ImportPlan& plan) const;
  // The body of the import's domain command: import_bundle_on, the restorations in order,
  // the workspace's journal rows marked 'attached', and the workspace read back.
  Result<DomainCommandResult<core::models::Workspace>> import_backup(
      core::sqlite::Connection& conn, workspace_bundle::ImportPlan plan,
      const std::vector<workspace_bundle::SecretRestoration>& restorations, std::string_view workspace_id) const;

  // ================================================================ flows
  //
  // Flows are local to the device: these write directly on the pool, record no activity
  // and report no mutations. Runs started by the MCP server ("mcp" initiator) are not
  // checked here: the MCP tools apply the workspace's policy before they start one.

  // A new service over the bus's pool, with a new, empty persistence context.
  flow::FlowService flow_service() const;

  Result<std::vector<core::models::flow::FlowDefinition>> list_flows(std::string_view workspace_id) const;
  Result<std::vector<core::models::flow::FlowSummary>> list_flow_summaries(std::string_view workspace_id) const;
  Result<core::models::flow::FlowDefinition> get_flow(std::string_view workspace_id, std::string_view flow_id) const;
  // Validates the definition and checks every action against the workspace's resources.
  Result<core::models::flow::FlowDefinition> save_flow(core::models::flow::FlowDefinition definition) const;
  // Succeeds also when no such flow exists.
  Status delete_flow(std::string_view workspace_id, std::string_view flow_id) const;
  Status delete_flow_at_revision(std::string_view workspace_id, std::string_view flow_id,
                                 std::int64_t expected_revision) const;

  Result<core::models::flow::FlowRun> get_flow_run(std::string_view workspace_id, std::string_view run_id) const;
  Result<core::models::flow::FlowRun> cancel_flow_run(std::string_view workspace_id, std::string_view run_id) const;
  Result<std::vector<core::models::flow::FlowRunSummary>> list_flow_runs(std::string_view workspace_id,
                                                                         std::string_view flow_id) const;
  Result<core::models::flow::FlowRunPage> list_flow_runs_page(std::string_view workspace_id, std::string_view flow_id,
                                                              std::optional<std::string_view> cursor,
                                                              std::uint32_t limit) const;

  // Starts a run of the flow at the revision the user confirmed; returns it as stored.
  Result<core::models::flow::FlowRun> run_flow_at_revision(core::models::flow::FlowRunInput input,
                                                           std::int64_t expected_revision) const;

  // ---------------------------------------------------------------- the executor's reads

  // The JSON of the resource an action names.
  Result<core::json::Value> flow_resource(const core::models::flow::FlowRunInput& input,
                                          const core::models::flow::FlowAction& action) const;
  // The run's workspace and environment variables.
  Result<FlowVariables> flow_variables(const core::models::flow::FlowRunInput& input) const;
  // The workspace defaults of an SSH action (empty unless it asks for them).
  Result<FlowTextMap> flow_ssh_defaults(const core::models::flow::FlowRunInput& input,
                                        const core::models::flow::FlowAction& action) const;
  // The names of the SSH inputs that are secret, in name order.
  Result<std::vector<std::string>> flow_ssh_secret_names(const core::models::flow::FlowRunInput& input,
                                                         const core::models::flow::FlowAction& unresolved_action,
                                                         const FlowTextMap& inputs) const;
  // The bounded, scrubbed details of a failed action.
  Result<core::json::Value> flow_diagnostics(const core::models::flow::FlowRunInput& input,
                                             core::json::Value diagnostics) const;

 private:
  struct Impl;

  explicit CommandBus(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

  static Result<CommandBus> build(storage::LocalDb pool, secrets::SecretStore secret_store,
                                  CommandBusExtensions extensions);

  // The type-erased domain command: begin, body, activity, finalize, commit (rolling back
  // on failure), then the post-commit collection.
  Status run_domain_transaction(const CommandContext& context, transaction::BodyRef body,
                                transaction::ActivityRef activity, bool record_without_mutations) const;
  void discard_staged_and_collect(const std::vector<std::string>& staged_refs) const;

  template <class T, class Body, class ActivityOf>
  Result<T> run_domain_command(const CommandContext& context, Body& body, ActivityOf&& activity_of,
                               bool record_without_mutations) const {
    std::optional<T> value;
    auto run_body = [&](core::sqlite::Connection& conn,
                        const CommandContext& ctx) -> Result<std::vector<DomainMutation>> {
      Result<DomainCommandResult<T>> result = std::invoke(body, conn, ctx);
      if (!result) return core::fail(std::move(result).error());
      value.emplace(std::move(result->value));
      return std::move(result->mutations);
    };
    auto activity = [&]() -> std::optional<CommandActivity> { return activity_of(std::as_const(*value)); };
    if (auto done = run_domain_transaction(context, run_body, activity, record_without_mutations); !done) {
      return core::fail(std::move(done).error());
    }
    return std::move(*value);
  }

  std::shared_ptr<const Impl> impl_;
};

}  // namespace ostrel::bus
