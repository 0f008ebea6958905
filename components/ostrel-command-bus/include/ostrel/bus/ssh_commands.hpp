// SshCommands: SSH connections, tasks and their runs, terminal sessions, SFTP and host keys. A view
// of a bus, as cheap to make as a copy of it: bus::SshCommands(bus).operation(...).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/bus/command_bus.hpp"
#include "ostrel/core/cancel.hpp"
#include "ostrel/core/models/sftp.hpp"
#include "ostrel/core/models/ssh.hpp"
#include "ostrel/core/models/ssh_task.hpp"

namespace ostrel::bus {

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

class SshCommands : public CommandBus {
 public:
  explicit SshCommands(const CommandBus& bus) : CommandBus(bus) {}

  // ================================================================ SSH tasks
  //
  // Domain commands over the task rows (activities "ssh.task.save", "ssh.task.delete",
  // "ssh.task.duplicate", "ssh.task.reorder", recorded only when the command changed a
  // row). Runs and their logs stay on this device and produce no mutation.

  // With `base` (the stored task as the caller read it), a save over a task changed since is
  // refused inside the save's transaction (RowConflict; SshService::save_task_on).
  Result<core::models::SshTaskDetail> save_ssh_task(
      core::models::SshTaskSaveInput input, std::optional<core::models::SshTaskSaveInput> base = std::nullopt) const;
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
  // Those of the task's runs whose ids are among `run_ids`, in the list's order.
  Result<std::vector<core::models::SshTaskRun>> ssh_task_runs_of(std::string_view workspace_id,
                                                                 std::string_view task_id,
                                                                 const std::vector<std::string>& run_ids) const;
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
  // With `base` (the stored connection as the caller read it), a save over a connection
  // changed since is refused inside the save's transaction (RowConflict), the secret undone.
  Result<core::models::SshConnection> save_ssh_connection(
      core::models::SshConnectionInput input,
      std::optional<core::models::SshConnectionInput> base = std::nullopt) const;
  // Soft-deletes the connection (activity "ssh.connection.delete"); after the commit its
  // secret is released once unused, its sessions are closed and its terminal history is
  // deleted. Returns the workspace's live SSH connections, latest change first.
  Result<std::vector<core::models::SshConnection>> delete_ssh_connection(std::string_view workspace_id,
                                                                         std::string_view connection_id) const;
  // Records "ssh.sftp.transfer.start" for a transfer that was registered.
  Status record_sftp_transfer_started(std::string_view workspace_id, std::string_view transfer_id,
                                      std::string_view connection_id, std::string_view direction) const;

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
  // record is the operation's error. A command the time limit stopped is recorded with
  // exitStatus null and truncated true, and fails with the engine's Timeout. Cancelling
  // `cancel` ends the connection (Timeout, no activity).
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
  Result<std::vector<core::models::SshConnection>> ssh_connections_of(
      std::string_view workspace_id, const std::vector<std::string>& connection_ids) const;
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
  // Those among `ids` that the query matches (the commands a change names), in its order.
  Result<std::vector<core::models::SshCommandHistoryEntry>> ssh_command_history_of(
      const core::models::SshCommandHistoryQuery& query, const std::vector<std::string>& ids) const;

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
  // The keys of the servers named "host:port" (the id a host key's change names), in the list's order.
  Result<std::vector<core::models::SshHostFingerprintInfo>> ssh_fingerprints_of(
      std::string_view workspace_id, const std::vector<std::string>& servers) const;
  // True when a trust entry was deleted; records "ssh.host_key.reset" (target "host:port";
  // details: host, port, removed).
  Result<bool> reset_ssh_host_fingerprint(std::string_view workspace_id, std::string_view host,
                                          std::uint16_t port) const;
  // Records "ssh.known_hosts.import" (target: the workspace; details: errors (count),
  // imported, skipped).
  Result<core::models::SshKnownHostsImportResult> import_ssh_known_hosts(std::string_view workspace_id,
                                                                         std::string_view content) const;
  Result<core::models::SshKnownHostsExportResult> export_ssh_known_hosts(std::string_view workspace_id) const;
};

}  // namespace ostrel::bus
