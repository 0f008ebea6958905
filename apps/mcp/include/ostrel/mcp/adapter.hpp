// The synchronous handle through which every MCP tool reaches the engines: the storage
// mode, the command-bus adapter over it and the adapter's one error value.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/bus/command_bus.hpp"
#include "ostrel/core/app_error.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/models/api.hpp"
#include "ostrel/core/models/credentials.hpp"
#include "ostrel/core/models/database.hpp"
#include "ostrel/core/models/database_table_list.hpp"
#include "ostrel/core/models/flow.hpp"
#include "ostrel/core/models/ssh.hpp"
#include "ostrel/core/models/ssh_task.hpp"
#include "ostrel/core/models/system.hpp"
#include "ostrel/core/models/workspace.hpp"
#include "ostrel/mcp/read_model.hpp"

namespace ostrel::mcp {

enum class StorageMode { Persistent, Ephemeral };

// Ephemeral exactly when `value` is "ephemeral" (no trimming, no case folding).
StorageMode storage_mode_from(std::optional<std::string_view> value);
// From OSTREL_MCP_STORAGE_MODE.
StorageMode storage_mode_from_env();

// Builds the schema of a new ephemeral database in one step, from a script written at build
// time from the core and sync migrations; false, with nothing written, when that script does
// not record exactly these migrations (the caller then runs them).
bool build_ephemeral_schema(const storage::LocalDb& db);

struct CommandBusAdapterError {
  std::string code;
  std::string message;  // the operation's fixed sentence, never the engine's text
  core::json::Value details = core::json::Value::object();

  // The plain mapping: the error's code, the fixed message and the database details
  // ({databaseMessage, sqlState}) of a DATABASE_ERROR, {} otherwise.
  static CommandBusAdapterError from_app_error(std::string_view message, const core::AppError& error);
};

template <class T>
using AdapterResult = std::expected<T, CommandBusAdapterError>;

inline constexpr const char* kInitializationFailedCode = "COMMAND_BUS_INITIALIZATION_FAILED";
inline constexpr const char* kInitializationFailedMessage = "The command-bus adapter could not be initialized.";
inline constexpr const char* kReadFailedMessage = "The command-bus read operation failed.";
inline constexpr const char* kHealthFailedMessage = "The command-bus system health read failed.";
inline constexpr const char* kCollectionCreateFailedMessage = "The command-bus API collection create operation failed.";
inline constexpr const char* kCollectionUpdateFailedMessage = "The command-bus API collection update operation failed.";
inline constexpr const char* kCollectionDeleteFailedMessage = "The command-bus API collection delete operation failed.";

// The operations the tools call, in the interface's order. Safe to call from any thread.
class CommandBusAdapter {
 public:
  virtual ~CommandBusAdapter() = default;
  virtual AdapterResult<ReadCommandResult> execute_read(const ReadCommand& command) = 0;
  virtual AdapterResult<core::models::SystemHealth> system_health() = 0;
  virtual AdapterResult<core::models::ApiCollection> create_api_collection(std::string_view workspace_id,
                                                                           std::string_view name) = 0;
  virtual AdapterResult<core::models::ApiCollection> update_api_collection(std::string_view workspace_id,
                                                                           std::string_view collection_id,
                                                                           std::string_view name) = 0;
  // The workspace's collections that remain.
  virtual AdapterResult<std::vector<core::models::ApiCollection>> delete_api_collection(
      std::string_view workspace_id, std::string_view collection_id) = 0;

  // ------------------------------------------------ API requests, sends and environments
  // Each has a body that fails with COMMAND_BUS_OPERATION_UNAVAILABLE, so that a test double needs to
  // implement only what its test calls.

  // Sends a saved request without its scripts; the workspace, when given, must be the
  // request's own. Bounded by the call's deadline and cancellation.
  virtual AdapterResult<core::models::ApiResponse> execute_saved_api_request_in_workspace(
      std::optional<std::string_view> workspace_id, std::string_view request_id,
      std::optional<std::uint64_t> timeout_ms);
  // The same for the active workspace.
  virtual AdapterResult<core::models::ApiResponse> execute_saved_api_request(std::string_view request_id,
                                                                             std::optional<std::uint64_t> timeout_ms);
  // Sends a saved request with its scripts under a fresh execution id, which the call's
  // cancellation or deadline cancels (then QUERY_TIMEOUT after at most 2 seconds' grace). A
  // result without a response is HTTP_ERROR, or API_SCRIPT_EXECUTION_FAILED when the
  // pre-request script stopped the send.
  virtual AdapterResult<core::models::ApiResponse> execute_saved_api_request_with_scripts_in_workspace(
      std::optional<std::string_view> workspace_id, std::string_view request_id,
      std::optional<std::uint64_t> timeout_ms, std::optional<std::string_view> environment_id);
  // Ad-hoc sends, bounded like the saved send without scripts.
  virtual AdapterResult<core::models::ApiResponse> send_api_request(core::models::ApiRequestInput input);
  virtual AdapterResult<core::models::ApiResponse> send_api_request_in_environment(
      core::models::ApiRequestInput input, std::optional<std::string_view> environment_id);
  virtual AdapterResult<core::models::ApiSavedRequest> save_api_request(core::models::ApiRequestInput input);
  virtual AdapterResult<core::models::ApiSavedRequest> update_api_request(std::string_view workspace_id,
                                                                          std::string_view request_id,
                                                                          core::models::ApiRequestInput input);
  // How many live requests the workspace holds after it.
  virtual AdapterResult<std::uint64_t> delete_api_request(std::string_view workspace_id, std::string_view request_id);
  virtual AdapterResult<core::models::ApiEnvironment> create_api_environment(std::string_view workspace_id,
                                                                             std::string_view name);
  virtual AdapterResult<core::models::ApiEnvironment> update_api_environment(
      std::string_view workspace_id, std::string_view environment_id, std::string_view name,
      std::vector<core::models::KeyValue> variables);
  // The workspace's live environments that remain.
  virtual AdapterResult<std::vector<core::models::ApiEnvironment>> delete_api_environment(
      std::string_view workspace_id, std::string_view environment_id);
  virtual AdapterResult<std::vector<core::models::WorkspaceEnvironment>> list_workspace_environments(
      std::string_view workspace_id);
  virtual AdapterResult<core::models::WorkspaceEnvironmentVariable> create_api_environment_variable(
      std::string_view workspace_id, std::string_view environment_id, core::models::WorkspaceVariableInput input);
  virtual AdapterResult<core::models::WorkspaceEnvironmentVariable> update_api_environment_variable(
      std::string_view workspace_id, std::string_view environment_id, std::string_view variable_id,
      core::models::WorkspaceVariableInput input);
  // The environment's variables that remain.
  virtual AdapterResult<std::vector<core::models::WorkspaceEnvironmentVariable>> delete_api_environment_variable(
      std::string_view workspace_id, std::string_view environment_id, std::string_view variable_id);
  // ---- SSH: saved connections and one-shot commands. Failures carry the error's code and
  // the operation's fixed sentence (see adapter_ssh.cpp), details always empty. An adapter
  // without SSH (a test's) fails them all with INTERNAL_ERROR.
  virtual AdapterResult<core::models::SshConnection> save_ssh_connection(core::models::SshConnectionInput input);
  virtual AdapterResult<std::vector<core::models::SshConnection>> list_ssh_connections(std::string_view workspace_id);
  virtual AdapterResult<core::models::SshDiagnosticResult> run_ssh_command(
      const core::models::SshDiagnosticInput& input);
  virtual AdapterResult<core::models::SshDiagnosticResult> run_ssh_diagnostic(
      const core::models::SshDiagnosticInput& input);
  virtual AdapterResult<std::vector<core::models::SshCommandHistoryEntry>> list_ssh_command_history(
      core::models::SshCommandHistoryQuery query);
  // A connection test of a stored record ("SSH connection test failed.") and the trusted host
  // key of a host and port ("SSH host fingerprint read failed.").
  virtual AdapterResult<core::models::SshTestResult> test_ssh_connection(core::models::SshConnectionInput input);
  virtual AdapterResult<std::optional<core::models::SshHostFingerprintInfo>> get_ssh_host_key(
      std::string_view workspace_id, std::string_view host, std::uint16_t port);
  // Saved tasks and their runs; runs started here are automation runs.
  virtual AdapterResult<std::vector<core::models::SshTask>> list_ssh_tasks(std::string_view workspace_id);
  virtual AdapterResult<core::models::SshTaskDetail> get_ssh_task(std::string_view workspace_id,
                                                                  std::string_view task_id);
  virtual AdapterResult<core::models::SshTaskDetail> save_ssh_task(core::models::SshTaskSaveInput input);
  virtual AdapterResult<core::models::SshTaskDetail> duplicate_ssh_task(std::string_view workspace_id,
                                                                        std::string_view task_id);
  virtual AdapterResult<std::vector<core::models::SshTask>> reorder_ssh_tasks(core::models::SshTasksReorderInput input);
  virtual AdapterResult<void> delete_ssh_task(std::string_view workspace_id, std::string_view task_id);
  virtual AdapterResult<core::models::SshTaskRun> run_ssh_task(const core::models::SshTaskRunInput& input);
  virtual AdapterResult<core::models::SshTaskRun> cancel_ssh_task_run(std::string_view workspace_id,
                                                                      std::string_view run_id);
  virtual AdapterResult<std::vector<core::models::SshTaskRun>> list_ssh_task_runs(std::string_view workspace_id,
                                                                                  std::string_view task_id);
  virtual AdapterResult<std::string> read_ssh_task_run_log(std::string_view workspace_id, std::string_view run_id);
  virtual AdapterResult<core::models::SshTaskCleanupResult> clear_ssh_task_runs(
      core::models::SshTaskCleanupInput input);
  // ------------------------------------------------ database (src/adapter_db.cpp)
  // Each fails with the bus error's code, the operation's fixed message below and the
  // database details (from_database_app_error). The bounded ones run at most 120 s and stop
  // when the call is cancelled (QUERY_TIMEOUT). An adapter without the database answers
  // INTERNAL_ERROR.
  virtual AdapterResult<std::vector<core::models::DatabaseConnection>> list_db_connections(
      std::string_view workspace_id);
  virtual AdapterResult<core::models::DatabaseConnection> save_db_connection(
      core::models::DatabaseConnectionInput input);
  // The plain mapping.
  virtual AdapterResult<core::models::CredentialMetadata> create_credential(core::models::CredentialCreateInput input);
  // Bounded.
  virtual AdapterResult<core::models::DatabaseTableList> list_db_tables(std::string_view workspace_id,
                                                                        std::string_view connection_id,
                                                                        std::optional<std::string> catalog,
                                                                        std::optional<std::string> schema,
                                                                        std::uint32_t limit);
  virtual AdapterResult<core::models::DatabaseTableStructure> get_db_table_structure(
      core::models::DatabaseTableStructureInput input);
  // Only a new file at the input's destination, under the core local-path checks.
  virtual AdapterResult<core::models::DatabaseExportTableResult> export_db_table(
      core::models::DatabaseExportTableInput input);
  virtual AdapterResult<core::models::DatabaseQueryResult> execute_db_query(core::models::DatabaseQueryInput input);
  // One statement the engine classifies as a read, run in a read-only session (on
  // PostgreSQL a read-only transaction that is rolled back), whatever the saved connection
  // says.
  virtual AdapterResult<core::models::DatabaseQueryResult> execute_db_query_read_only(
      core::models::DatabaseQueryInput input);
  virtual AdapterResult<core::models::DatabaseTestResult> test_db_connection(std::string_view workspace_id,
                                                                             std::string_view connection_id);
  // Unbounded.
  virtual AdapterResult<std::vector<core::models::DbQueryHistoryEntry>> list_db_history(std::string_view workspace_id,
                                                                                        std::int64_t limit);
  // Soft deletes of a saved connection: "Database connection deletion failed." (the
  // database mapping) and "SSH connection deletion failed." (the SSH mapping).
  virtual AdapterResult<void> delete_db_connection(std::string_view workspace_id, std::string_view connection_id);
  virtual AdapterResult<void> delete_ssh_connection(std::string_view workspace_id, std::string_view connection_id);

  // ------------------------------------------------ workspace variables (src/adapter_flow.cpp)
  // The plain mapping with the operation's fixed message. Each change is one domain command.
  virtual AdapterResult<std::vector<core::models::WorkspaceVariable>> list_workspace_variables(
      std::string_view workspace_id);
  virtual AdapterResult<std::vector<core::models::WorkspaceVariable>> replace_workspace_variables(
      std::string_view workspace_id, std::vector<core::models::WorkspaceVariableInput> inputs);
  virtual AdapterResult<core::models::WorkspaceVariable> create_workspace_variable(
      std::string_view workspace_id, core::models::WorkspaceVariableInput input);
  virtual AdapterResult<core::models::WorkspaceVariable> update_workspace_variable(
      std::string_view workspace_id, std::string_view variable_id, core::models::WorkspaceVariableInput input);
  // The workspace's live variables that remain.
  virtual AdapterResult<std::vector<core::models::WorkspaceVariable>> delete_workspace_variable(
      std::string_view workspace_id, std::string_view variable_id);

  // ------------------------------------------------ flows (src/adapter_flow.cpp)
  // The flow mapping (from_flow_error). Unbounded: a run is started and returned at once.
  virtual AdapterResult<std::vector<core::models::flow::FlowSummary>> list_flows(std::string_view workspace_id);
  virtual AdapterResult<core::models::flow::FlowDefinition> get_flow(std::string_view workspace_id,
                                                                     std::string_view flow_id);
  virtual AdapterResult<core::models::flow::FlowDefinition> save_flow(core::models::flow::FlowDefinition definition);
  // Deletes nothing unless the stored definition is still at `expected_revision`.
  virtual AdapterResult<void> delete_flow(std::string_view workspace_id, std::string_view flow_id,
                                          std::int64_t expected_revision);
  // Starts nothing unless the stored definition is still at `expected_revision`
  // (FLOW_CONFIRMATION_STALE) and every saved connection of `confirmed_targets` (id ->
  // connection_target when the start was confirmed) still reaches that (ROW_CONFLICT); the
  // run's actions are held to them as well; nor unless what its steps read is still
  // `confirmed_reads` (flow_run_reads when the start was confirmed; ROW_CONFLICT). The caller
  // has applied the workspace's MCP policy.
  virtual AdapterResult<core::models::flow::FlowRun> run_flow(
      core::models::flow::FlowRunInput input, std::int64_t expected_revision,
      std::optional<core::json::Value> confirmed_targets = std::nullopt,
      std::optional<core::json::Value> confirmed_reads = std::nullopt);
  // What a run of the flow with `input` reads when its steps run (bus::FlowCommands::
  // flow_run_reads): each step's saved task, request or connection and the run's variables.
  virtual AdapterResult<core::json::Value> flow_run_reads(const core::models::flow::FlowRunInput& input,
                                                          const core::models::flow::FlowDefinition& definition);
  virtual AdapterResult<core::models::flow::FlowRun> cancel_flow_run(std::string_view workspace_id,
                                                                     std::string_view run_id);
  virtual AdapterResult<std::vector<core::models::flow::FlowRunSummary>> list_flow_runs(std::string_view workspace_id,
                                                                                        std::string_view flow_id);
  virtual AdapterResult<core::models::flow::FlowRunPage> list_flow_runs_page(std::string_view workspace_id,
                                                                             std::string_view flow_id,
                                                                             std::uint32_t limit,
                                                                             std::optional<std::string_view> cursor);
  virtual AdapterResult<core::models::flow::FlowRun> get_flow_run(std::string_view workspace_id,
                                                                  std::string_view run_id);
};

inline constexpr const char* kDbListFailedMessage = "The command-bus database list operation failed.";
inline constexpr const char* kDbSaveFailedMessage = "The command-bus database connection save failed.";
inline constexpr const char* kCredentialCreateFailedMessage = "The command-bus credential create operation failed.";
inline constexpr const char* kDbTablesFailedMessage = "The table listing operation failed.";
inline constexpr const char* kDbStructureFailedMessage = "The table structure operation failed.";
inline constexpr const char* kDbExportFailedMessage = "The table export operation failed.";
inline constexpr const char* kDbQueryFailedMessage = "The command-bus database query operation failed.";
inline constexpr const char* kDbTestFailedMessage = "The command-bus database connection test failed.";
inline constexpr const char* kDbHistoryFailedMessage = "Database history read failed.";
inline constexpr const char* kDbDeleteFailedMessage = "Database connection deletion failed.";
inline constexpr const char* kSshDeleteFailedMessage = "SSH connection deletion failed.";

// The database mapping: as from_app_error, but the details of an UNSUPPORTED_OPERATION or
// READ_ONLY_CONNECTION error, and of the validation "structure export requires SQL format",
// are only {reason} (the sanitised message; {} when it is blank).
CommandBusAdapterError from_database_app_error(std::string_view message, const core::AppError& error);

// The flow mapping: the validations FLOW_INVALID_REFERENCE, FLOW_REVISION_CONFLICT,
// FLOW_CONFIRMATION_STALE and FLOW_UNSAFE_REFERENCE keep that code with their fixed
// sentence and {} details; every other error is "The command-bus Flow operation failed."
// over its own code, with the database details.
CommandBusAdapterError from_flow_error(const core::AppError& error);

class LocalCommandBusAdapter final : public CommandBusAdapter {
 public:
  // Opens and migrates the storage of the mode and builds the bus over it, with the sync
  // outbox hook and the SSH task guard. Persistent: the existing database file of the data
  // directory, never created, and the keychain; ephemeral: an in-memory database and
  // secret store, seeded with the default workspace. Any failure is
  // COMMAND_BUS_INITIALIZATION_FAILED, without its cause.
  static AdapterResult<std::shared_ptr<LocalCommandBusAdapter>> from_storage_mode(StorageMode mode);
  // The bus's own error, for callers that want the cause. Confines the process's SQLite
  // connections first (db::confine_sqlite_connections).
  static core::Result<bus::CommandBus> unified_command_bus(StorageMode mode);

  explicit LocalCommandBusAdapter(bus::CommandBus bus) : bus_(std::move(bus)) {}

  // Stops the adapter: later operations fail at once without reaching the bus. Running
  // operations finish on their own. A second call does nothing.
  void shutdown() noexcept { stopped_.store(true); }
  bool stopped() const noexcept { return stopped_.load(); }

  // For the end of the process: cancels the SSH task runs and flow runs this adapter started
  // that may still run (their statements and remote commands stop as on a cancel), and waits
  // until each has ended or `deadline` passes. Works also after shutdown; errors are passed
  // over. True when none is left running.
  bool stop_started_runs(std::chrono::steady_clock::time_point deadline);

  AdapterResult<ReadCommandResult> execute_read(const ReadCommand& command) override;
  AdapterResult<core::models::SystemHealth> system_health() override;
  AdapterResult<core::models::ApiCollection> create_api_collection(std::string_view workspace_id,
                                                                   std::string_view name) override;
  AdapterResult<core::models::ApiCollection> update_api_collection(std::string_view workspace_id,
                                                                   std::string_view collection_id,
                                                                   std::string_view name) override;
  AdapterResult<std::vector<core::models::ApiCollection>> delete_api_collection(
      std::string_view workspace_id, std::string_view collection_id) override;

  // API requests, sends and environments.
  AdapterResult<core::models::ApiResponse> execute_saved_api_request_in_workspace(
      std::optional<std::string_view> workspace_id, std::string_view request_id,
      std::optional<std::uint64_t> timeout_ms) override;
  AdapterResult<core::models::ApiResponse> execute_saved_api_request(std::string_view request_id,
                                                                     std::optional<std::uint64_t> timeout_ms) override;
  AdapterResult<core::models::ApiResponse> execute_saved_api_request_with_scripts_in_workspace(
      std::optional<std::string_view> workspace_id, std::string_view request_id,
      std::optional<std::uint64_t> timeout_ms, std::optional<std::string_view> environment_id) override;
  AdapterResult<core::models::ApiResponse> send_api_request(core::models::ApiRequestInput input) override;
  AdapterResult<core::models::ApiResponse> send_api_request_in_environment(
      core::models::ApiRequestInput input, std::optional<std::string_view> environment_id) override;
  AdapterResult<core::models::ApiSavedRequest> save_api_request(core::models::ApiRequestInput input) override;
  AdapterResult<core::models::ApiSavedRequest> update_api_request(std::string_view workspace_id,
                                                                  std::string_view request_id,
                                                                  core::models::ApiRequestInput input) override;
  AdapterResult<std::uint64_t> delete_api_request(std::string_view workspace_id, std::string_view request_id) override;
  AdapterResult<core::models::ApiEnvironment> create_api_environment(std::string_view workspace_id,
                                                                     std::string_view name) override;
  AdapterResult<core::models::ApiEnvironment> update_api_environment(
      std::string_view workspace_id, std::string_view environment_id, std::string_view name,
      std::vector<core::models::KeyValue> variables) override;
  AdapterResult<std::vector<core::models::ApiEnvironment>> delete_api_environment(
      std::string_view workspace_id, std::string_view environment_id) override;
  AdapterResult<std::vector<core::models::WorkspaceEnvironment>> list_workspace_environments(
      std::string_view workspace_id) override;
  AdapterResult<core::models::WorkspaceEnvironmentVariable> create_api_environment_variable(
      std::string_view workspace_id, std::string_view environment_id,
      core::models::WorkspaceVariableInput input) override;
  AdapterResult<core::models::WorkspaceEnvironmentVariable> update_api_environment_variable(
      std::string_view workspace_id, std::string_view environment_id, std::string_view variable_id,
      core::models::WorkspaceVariableInput input) override;
  AdapterResult<std::vector<core::models::WorkspaceEnvironmentVariable>> delete_api_environment_variable(
      std::string_view workspace_id, std::string_view environment_id, std::string_view variable_id) override;
  // ---- SSH
  AdapterResult<core::models::SshConnection> save_ssh_connection(core::models::SshConnectionInput input) override;
  AdapterResult<std::vector<core::models::SshConnection>> list_ssh_connections(std::string_view workspace_id) override;
  AdapterResult<core::models::SshDiagnosticResult> run_ssh_command(
      const core::models::SshDiagnosticInput& input) override;
  AdapterResult<core::models::SshDiagnosticResult> run_ssh_diagnostic(
      const core::models::SshDiagnosticInput& input) override;
  AdapterResult<std::vector<core::models::SshCommandHistoryEntry>> list_ssh_command_history(
      core::models::SshCommandHistoryQuery query) override;
  AdapterResult<core::models::SshTestResult> test_ssh_connection(core::models::SshConnectionInput input) override;
  AdapterResult<std::optional<core::models::SshHostFingerprintInfo>> get_ssh_host_key(std::string_view workspace_id,
                                                                                      std::string_view host,
                                                                                      std::uint16_t port) override;
  AdapterResult<std::vector<core::models::SshTask>> list_ssh_tasks(std::string_view workspace_id) override;
  AdapterResult<core::models::SshTaskDetail> get_ssh_task(std::string_view workspace_id,
                                                          std::string_view task_id) override;
  AdapterResult<core::models::SshTaskDetail> save_ssh_task(core::models::SshTaskSaveInput input) override;
  AdapterResult<core::models::SshTaskDetail> duplicate_ssh_task(std::string_view workspace_id,
                                                                std::string_view task_id) override;
  AdapterResult<std::vector<core::models::SshTask>> reorder_ssh_tasks(
      core::models::SshTasksReorderInput input) override;
  AdapterResult<void> delete_ssh_task(std::string_view workspace_id, std::string_view task_id) override;
  AdapterResult<core::models::SshTaskRun> run_ssh_task(const core::models::SshTaskRunInput& input) override;
  AdapterResult<core::models::SshTaskRun> cancel_ssh_task_run(std::string_view workspace_id,
                                                              std::string_view run_id) override;
  AdapterResult<std::vector<core::models::SshTaskRun>> list_ssh_task_runs(std::string_view workspace_id,
                                                                          std::string_view task_id) override;
  AdapterResult<std::string> read_ssh_task_run_log(std::string_view workspace_id, std::string_view run_id) override;
  AdapterResult<core::models::SshTaskCleanupResult> clear_ssh_task_runs(
      core::models::SshTaskCleanupInput input) override;
  // ------------------------------------------------ database (src/adapter_db.cpp)
  AdapterResult<std::vector<core::models::DatabaseConnection>> list_db_connections(
      std::string_view workspace_id) override;
  AdapterResult<core::models::DatabaseConnection> save_db_connection(
      core::models::DatabaseConnectionInput input) override;
  AdapterResult<core::models::CredentialMetadata> create_credential(core::models::CredentialCreateInput input) override;
  AdapterResult<core::models::DatabaseTableList> list_db_tables(std::string_view workspace_id,
                                                                std::string_view connection_id,
                                                                std::optional<std::string> catalog,
                                                                std::optional<std::string> schema,
                                                                std::uint32_t limit) override;
  AdapterResult<core::models::DatabaseTableStructure> get_db_table_structure(
      core::models::DatabaseTableStructureInput input) override;
  AdapterResult<core::models::DatabaseExportTableResult> export_db_table(
      core::models::DatabaseExportTableInput input) override;
  AdapterResult<core::models::DatabaseQueryResult> execute_db_query(core::models::DatabaseQueryInput input) override;
  AdapterResult<core::models::DatabaseQueryResult> execute_db_query_read_only(
      core::models::DatabaseQueryInput input) override;
  AdapterResult<core::models::DatabaseTestResult> test_db_connection(std::string_view workspace_id,
                                                                     std::string_view connection_id) override;
  AdapterResult<std::vector<core::models::DbQueryHistoryEntry>> list_db_history(std::string_view workspace_id,
                                                                                std::int64_t limit) override;
  AdapterResult<void> delete_db_connection(std::string_view workspace_id, std::string_view connection_id) override;
  AdapterResult<void> delete_ssh_connection(std::string_view workspace_id, std::string_view connection_id) override;
  // ------------------------------------------------ workspace variables and flows
  AdapterResult<std::vector<core::models::WorkspaceVariable>> list_workspace_variables(
      std::string_view workspace_id) override;
  AdapterResult<std::vector<core::models::WorkspaceVariable>> replace_workspace_variables(
      std::string_view workspace_id, std::vector<core::models::WorkspaceVariableInput> inputs) override;
  AdapterResult<core::models::WorkspaceVariable> create_workspace_variable(
      std::string_view workspace_id, core::models::WorkspaceVariableInput input) override;
  AdapterResult<core::models::WorkspaceVariable> update_workspace_variable(
      std::string_view workspace_id, std::string_view variable_id, core::models::WorkspaceVariableInput input) override;
  AdapterResult<std::vector<core::models::WorkspaceVariable>> delete_workspace_variable(
      std::string_view workspace_id, std::string_view variable_id) override;
  AdapterResult<std::vector<core::models::flow::FlowSummary>> list_flows(std::string_view workspace_id) override;
  AdapterResult<core::models::flow::FlowDefinition> get_flow(std::string_view workspace_id,
                                                             std::string_view flow_id) override;
  AdapterResult<core::models::flow::FlowDefinition> save_flow(core::models::flow::FlowDefinition definition) override;
  AdapterResult<void> delete_flow(std::string_view workspace_id, std::string_view flow_id,
                                  std::int64_t expected_revision) override;
  AdapterResult<core::models::flow::FlowRun> run_flow(
      core::models::flow::FlowRunInput input, std::int64_t expected_revision,
      std::optional<core::json::Value> confirmed_targets = std::nullopt,
      std::optional<core::json::Value> confirmed_reads = std::nullopt) override;
  AdapterResult<core::json::Value> flow_run_reads(const core::models::flow::FlowRunInput& input,
                                                  const core::models::flow::FlowDefinition& definition) override;
  AdapterResult<core::models::flow::FlowRun> cancel_flow_run(std::string_view workspace_id,
                                                             std::string_view run_id) override;
  AdapterResult<std::vector<core::models::flow::FlowRunSummary>> list_flow_runs(std::string_view workspace_id,
                                                                                std::string_view flow_id) override;
  AdapterResult<core::models::flow::FlowRunPage> list_flow_runs_page(std::string_view workspace_id,
                                                                     std::string_view flow_id, std::uint32_t limit,
                                                                     std::optional<std::string_view> cursor) override;
  AdapterResult<core::models::flow::FlowRun> get_flow_run(std::string_view workspace_id,
                                                          std::string_view run_id) override;

  const bus::CommandBus& bus() const noexcept { return bus_; }

 private:
  struct StartedRun {
    bool flow = false;
    std::string workspace_id;
    std::string task_id;  // SSH task runs only
    std::string run_id;
    bool cancelled = false;
  };
  void remember_run(StartedRun run);

  bus::CommandBus bus_;
  std::atomic<bool> stopped_{false};
  std::mutex runs_mutex_;
  std::vector<StartedRun> started_runs_;  // guarded by runs_mutex_
};

// ---------------------------------------------------------------- database error details

// {databaseMessage, sqlState} of a DATABASE_ERROR (the message sanitised, the state a valid
// SQLSTATE or null); nothing for any other kind.
std::optional<core::json::Value> database_error_details(const core::AppError& error);
// The sanitised message of an UNSUPPORTED_OPERATION, VALIDATION_ERROR,
// READ_ONLY_CONNECTION or CONFIRMATION_REQUIRED error; nothing for other kinds or a blank
// result.
std::optional<std::string> safe_reason(const core::AppError& error);
// Five bytes, each an ASCII digit or upper-case letter.
std::optional<std::string> sql_state_token(std::string_view text);
// Trimmed; connection strings, URL tokens and sensitive key=value values redacted; at most
// 500 characters. Nothing when blank.
std::optional<std::string> sanitize_database_message(std::string_view message);
// Every whitespace-separated token holding "://" becomes "<redacted>".
std::string redact_urls(std::string_view text);

}  // namespace ostrel::mcp
