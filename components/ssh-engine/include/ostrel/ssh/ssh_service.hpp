// SshService: the SSH engine's handle. Copies share the engine state (the output callback
// slots, the live sessions and, as the engine grows, its SFTP transfers and running tasks)
// and the pool; the secret store is copied (copies of an in-memory store share its map).
// The task log folder is a value of each copy.
//
// Functions ending in _on run on the connection they are given (as a rule the caller's
// open transaction) and never begin, commit or roll back.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <map>
#include <variant>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/domain.hpp"
#include "ostrel/core/domain/command.hpp"
#include "ostrel/core/domain/connection.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/models/ssh.hpp"
#include "ostrel/core/models/ssh_task.hpp"
#include "ostrel/core/mutex.hpp"
#include "ostrel/core/sqlite.hpp"
#include "ostrel/core/terminal_output.hpp"
#include "ostrel/secrets/secret_store.hpp"
#include "ostrel/ssh/command_tracker.hpp"
#include "ostrel/ssh/native_transport.hpp"
#include "ostrel/ssh/sftp.hpp"
#include "ostrel/storage/local_db.hpp"

namespace ostrel::ssh {

using core::Result;
using core::Status;
using core::domain::CommandContext;
using core::domain::DomainCommandResult;
using core::domain::DomainEntityKey;
using core::domain::DomainMutation;
using core::domain::DomainSnapshot;

// A thread-safe callable that receives one text value (a task-run event, SFTP transfer
// progress or terminal output).
using OutputCallback = std::function<void(const std::string&)>;
using core::TerminalOutput;
using core::TerminalOutputCallback;

// The folder name of task run logs in the system temporary folder when none is set (a
// unique suffix follows it).
inline constexpr std::string_view kDefaultTaskLogDirName = "ostrel-task-logs";

// Work left for after the commit of a change to an SSH connection.
struct SshConnectionCleanup {
  std::string workspace_id;
  std::string connection_id;
  // A reference that may have lost its last user; none when there is nothing to check.
  std::optional<std::string> credential_ref;
  // The connection itself was deleted: close its sessions and delete its terminal history.
  bool connection_deleted = false;

  friend bool operator==(const SshConnectionCleanup&, const SshConnectionCleanup&) = default;
};

// The device-local fields of one live SSH connection.
struct SshBundleFields {
#define OSTREL_ENTITY_MEMBERS local
#include "ostrel/core/entities/ssh_connection.def"

  friend bool operator==(const SshBundleFields&, const SshBundleFields&) = default;
};

// One live upload or download step of a workspace, for a bundle's local paths.
struct SshBundleTransferField {
  std::string step_id;
  std::string local_path;  // the config's "localPath" when a string, else empty
  bool enabled = false;

  friend bool operator==(const SshBundleTransferField&, const SshBundleTransferField&) = default;
};

struct WorkspaceConnectionsDeleted {
  // One Delete mutation per connection deleted by the call, by id.
  std::vector<DomainMutation> mutations;
  // One per connection deleted by the call, in the same order.
  std::vector<SshConnectionCleanup> cleanups;
  // The mutations' keys, then the keys of every soft-deleted SSH connection of the
  // workspace by id (the connections just deleted appear twice).
  std::vector<DomainEntityKey> keys;
};

struct WorkspaceTasksDeleted {
  // Per live task (by sort_order, id): its live steps by position, then the task; then the
  // live steps left without a live task.
  std::vector<DomainMutation> mutations;
  // The mutations' keys, then the keys of every soft-deleted step and task of the workspace.
  std::vector<DomainEntityKey> keys;
};

// A session supervisor's stop signal (a watched boolean) and its sending side, defined with
// the supervisor. Copies of the sender's pointer share one sender: the receiver sees it gone
// when the last copy is released.
class SupervisorStop;
class SupervisorStopSender;

// The live record of one interactive terminal session.
// A session's command-line model, under a lock of its own: a large paste runs through it
// without holding the session map. Never taken while sessions_mutex is held.
struct SessionCommandLine {
  core::Mutex mutex;
  SshCommandLineTracker tracker OSTREL_GUARDED_BY(mutex);
};

struct SshSessionState {
  core::models::SshSessionSummary summary;
  std::vector<core::models::SshSessionEvent> events;  // oldest first
  std::string pending_output;  // terminal text not yet in the terminal history
  std::optional<NativeSshHandle> native;
  // Stops the session's supervisor; none once closed or after a failed reconnect.
  std::shared_ptr<SupervisorStopSender> supervisor_stop;
  std::shared_ptr<SessionCommandLine> command_line = std::make_shared<SessionCommandLine>();
  std::uint64_t sftp_generation = 0;
  // The open SFTP channel; present only while its generation equals sftp_generation.
  std::optional<SftpChannelState> sftp;
  // A flush of the pending output is writing (a background task or an explicit flush).
  bool history_flush_in_flight = false;
  // Explicit flushes waiting for that flush to end.
  int history_flush_waiters = 0;
  // The summary changed (a resize) and its row is not yet written: the next flush writes it.
  bool summary_unsaved = false;
  // Once set: no reconnect starts and only "disconnected" may be written as status.
  bool closed = false;
};

// The undo of a keychain change made before a connection save's transaction.
struct SshConnectionSecretRollback {
  // A credential this save created (or whose earlier secret was missing): delete it.
  struct DeleteCredential {
    std::string workspace_id;
    std::string credential_ref;
  };
  // A credential this save rotated: write the earlier secret back.
  struct RestoreSecret {
    std::string workspace_id;
    std::string credential_ref;
    std::string previous_secret;
  };
  std::variant<DeleteCredential, RestoreSecret> action;
};

// The outcome of preparing a connection save: the input for the transaction (secret
// removed, credential reference decided) and the undo of the keychain change, if any.
class PreparedSshConnectionSave {
 public:
  PreparedSshConnectionSave(core::models::SshConnectionInput input, std::optional<SshConnectionSecretRollback> rollback)
      : transaction_input_(std::move(input)), rollback_(std::move(rollback)) {}
  // The input, once; a second take stops the program ("prepared SSH connection input can
  // only be consumed once").
  core::models::SshConnectionInput take_transaction_input();
  const std::optional<SshConnectionSecretRollback>& rollback() const noexcept { return rollback_; }
  std::optional<SshConnectionSecretRollback> take_rollback() { return std::exchange(rollback_, std::nullopt); }

 private:
  std::optional<core::models::SshConnectionInput> transaction_input_;
  std::optional<SshConnectionSecretRollback> rollback_;
};

// What an external connection change wrote: no mutation or one, and the post-commit work.
struct SshExternalConnectionApplied {
  std::vector<DomainMutation> mutations;
  std::optional<SshConnectionCleanup> cleanup;
};

// The engine part of a connection delete, inside the caller's transaction.
struct SshConnectionDeleted {
  // The workspace's live connections after the delete.
  std::vector<core::models::SshConnection> connections;
  SshConnectionCleanup cleanup;
  DomainMutation mutation;
};

struct SshConnectionSaved {
  core::models::SshConnection connection;
  // One Upsert when a synced field (name, host, port, user name, kind) changed or the
  // connection is new; empty otherwise.
  std::vector<DomainMutation> mutations;
};

class SshService {
 public:
  // Empty engine state, no callbacks, task logs in "ostrel-task-logs-{new id}" of the
  // temporary folder (created 0700 by the first run).
  SshService(ostrel::storage::LocalDb db, secrets::SecretStore secret_store);

  // The service with its task log folder replaced. Only this value (and copies made from
  // it later) see the new folder.
  SshService with_task_log_dir(std::filesystem::path dir) &&;
  std::filesystem::path task_log_dir() const;

  const ostrel::storage::LocalDb& db() const noexcept { return db_; }
  const secrets::SecretStore& secret_store() const noexcept { return secret_store_; }

  // Install the callable in a slot shared by every copy, replacing (and releasing) the
  // previous one.
  void set_task_run_callback(OutputCallback callback) const;
  void set_sftp_transfer_callback(OutputCallback callback) const;
  void set_terminal_output_callback(TerminalOutputCallback callback) const;
  // The installed callables, or null.
  std::shared_ptr<const OutputCallback> task_run_callback() const;
  std::shared_ptr<const OutputCallback> sftp_transfer_callback() const;
  std::shared_ptr<const TerminalOutputCallback> terminal_output_callback() const;
  // Emission: the slot's callable is copied under its lock and called after it is
  // released, once, with the compact JSON text of the record; with no callable the event
  // is dropped.
  void emit_sftp_transfer(const core::json::Value& record) const;
  void emit_task_run(const core::json::Value& record) const;

  // ------------------------------------------------------------ live sessions
  // Registers a session under its id, replacing a record already there.
  void register_session(std::string session_id, SshSessionState state) const;
  // Removes and returns the record.
  std::optional<SshSessionState> remove_session(std::string_view session_id) const;
  // The summary of a live session.
  std::optional<core::models::SshSessionSummary> session_summary(std::string_view session_id) const;
  // A copy of the whole live record.
  std::optional<SshSessionState> session_snapshot(std::string_view session_id) const;

  // ------------------------------------------------------------ opening, supervising and closing sessions
  // Session status texts.
  static constexpr std::string_view kConnected = "connected";
  static constexpr std::string_view kDegraded = "degraded";
  static constexpr std::string_view kReconnecting = "reconnecting";
  static constexpr std::string_view kFailed = "failed";
  static constexpr std::string_view kDisconnected = "disconnected";

  // Brings up the transport (the input's secret as password) with the PTY size clamped to
  // 20..300 x 8..100 (default 120 x 32), registers the session as "connected" with the
  // connect banner as its first event, runs `before_supervisor` (if any) and starts its
  // supervisor. Writes nothing to the database itself and emits nothing; transport errors are
  // returned unchanged.
  using BeforeSupervisor = std::function<void(const core::models::SshSessionSummary&)>;
  Result<core::models::SshSessionSummary> connect_native(const core::models::SshConnection& connection,
                                                         const core::models::SshConnectInput& input,
                                                         const BeforeSupervisor& before_supervisor = {}) const;
  // Connects a saved connection: id checks, the live connection, its readiness for a
  // session, connect_native (logged as ssh_connect_*) with the history row and banner written
  // before the supervisor starts. A failure of the history row is returned while the session
  // stays live.
  Result<core::models::SshSessionSummary> connect(const core::models::SshConnectInput& input) const;
  // Opens and at once closes a session on a transient record of the form (80 x 24). Only
  // an invalid form is an error; a failed connect is {ok false, display text}.
  Result<core::models::SshTestResult> test_connection(const core::models::SshConnectionInput& input) const;

  // Starts the detached supervisor of a registered session: it frames channel output to
  // the terminal callback (every 16 ms or at 16384 bytes), starts history flushes (every
  // 500 ms), stops reading while terminal output is held (hold_terminal_output), and when the
  // channel ends reconnects up to three times after 1, 2 and 4 s.
  void spawn_native_supervisor(std::string session_id, core::models::SshConnection connection, NativeSshHandle handle,
                               std::shared_ptr<SupervisorStop> stop) const;
  // Records a status change (a "close" event for "failed" and "disconnected"), appends the
  // message to pending output and emits it. A closed session takes only "disconnected".
  void set_session_health(std::string_view session_id, std::string_view status, std::uint8_t reconnect_attempt,
                          std::string_view message) const;
  // Live, not closed and "connected", "degraded" or "reconnecting".
  bool session_should_reconnect(std::string_view session_id) const;
  // Installs a reconnected transport unless the session is gone or closed: the SFTP
  // channel is discarded (its generation raised) and the command tracker reset.
  bool install_reconnected_handle(std::string_view session_id, NativeSshHandle handle) const;
  // Drops the transport, the stop sender and the SFTP channel after a failed reconnect.
  void clear_native_session_resources(std::string_view session_id) const;
  // Stops a reconnecting (or any live) session and answers at once: "disconnected", the
  // session removed; "SSH reconnect cancelled.\r\n" in its transcript and the row updated
  // (and a live connection ended) on a thread of its own.
  Result<core::models::SshSessionSummary> cancel_reconnect(std::string_view workspace_id,
                                                           std::string_view session_id) const;

  // Closes a live session ("SSH session closed.\r\n", disconnect "session closed") and
  // returns its final summary; a session no longer live is answered from its stored row.
  // Never waits on the server for long: a transfer still under way is cancelled and given up
  // to 5 s to remove its remote temporary file on a thread of its own, which disconnects
  // after it; the disconnect waits a moment for the connection's thread and then ends the
  // connection under it.
  Result<core::models::SshSessionSummary> close_session(std::string_view workspace_id,
                                                        std::string_view session_id) const;
  // The stored summary as "disconnected", attempt 0 (NotFound "ssh session" when it is not
  // among the workspace's 20 newest rows).
  Result<core::models::SshSessionSummary> persisted_disconnected_summary(std::string_view workspace_id,
                                                                         std::string_view session_id) const;

  // ------------------------------------------------------------ terminal history
  // Moves the session's pending output into its terminal history row (masked, tail of 256
  // KiB kept). A flush that is writing already is waited for first (10 s at most), so the
  // text buffered before the call is stored when it returns, in order. Nothing pending or
  // no live session: success without a statement. On failure the text is put back ahead of
  // newer text (within the in-memory bound) and the error is returned unchanged.
  Status flush_session_history(std::string_view session_id) const;
  // Starts one background flush for the session unless one runs or nothing is pending (text,
  // or a summary not yet written). The task writes the text, then the summary, again while
  // more arrived during its writes, and ends at the first failure (dropped; the next tick
  // retries) or when the session is gone.
  void spawn_flush_session_history(std::string_view session_id) const;
  // The last flush of a session that is closing: flush_session_history, whose wait for a
  // running background flush makes the final text land after everything before it.
  Status flush_closing_session_history(std::string_view session_id) const;
  // Writes the summary's status, reconnect attempt, size and updatedAt to the row; success
  // without a statement when the session is not live.
  Status persist_session_summary(std::string_view session_id) const;

  // ------------------------------------------------------------ session listing and logs
  // The workspace's 20 newest stored sessions merged with its live ones (a live summary
  // replaces its stored entry in place, others are appended), newest updatedAt first
  // (stable, by text). Nothing is cut.
  Result<std::vector<core::models::SshSessionSummary>> list_sessions(std::string_view workspace_id) const;
  // Flushes the session, then the stored transcript as one "output" event (empty list when
  // there is none). The live journal is not part of it.
  Result<std::vector<core::models::SshSessionEvent>> session_history(std::string_view workspace_id,
                                                                     std::string_view session_id) const;
  // The log of the live session's journal, or of the stored transcript of a closed one
  // (NotFound "ssh session" when neither exists).
  Result<core::models::SshLogExport> export_log(std::string_view workspace_id, std::string_view session_id) const;

  // ------------------------------------------------------------ terminal output and size
  // PTY size reported for a session that is not live.
  static constexpr std::uint16_t kDefaultCols = 120;
  static constexpr std::uint16_t kDefaultRows = 32;
  // Pending output at which a history flush is due.
  static constexpr std::size_t kHistoryFlushThreshold = 16384;

  // Keeps the text for the terminal history (bounded) and feeds the command-line tracker;
  // confirmed lines are recorded on a background thread. True when pending output reached
  // kHistoryFlushThreshold and no flush runs (the caller then starts one). Empty text or no
  // live session: false, nothing happens.
  bool buffer_session_output(std::string_view session_id, std::string_view text) const;
  // Hands the data (the channel's bytes for output, the notice line for a status change) to
  // the terminal output callback; nothing without a callback.
  void emit_terminal_payload(std::string_view session_id, std::string_view data, std::optional<std::string_view> status,
                             std::uint8_t reconnect_attempt) const;
  // While held, no session reads its channel further (what the server sends waits in the
  // channel's window) and so no more output is handed on; releasing lets them read on at
  // once. For a consumer that has fallen behind. Not held at the start.
  void hold_terminal_output(bool held) const;
  // hold_terminal_output as a callable that keeps no engine state alive (it does nothing once
  // the service's copies are gone): for a consumer that the engine's callbacks keep alive.
  std::function<void(bool held)> terminal_output_hold() const;
  bool terminal_output_held() const;
  // (cols, rows) of the live session, else (kDefaultCols, kDefaultRows).
  std::pair<std::uint16_t, std::uint16_t> session_dimensions(std::string_view session_id) const;
  // Sends the window change (a failed send is ignored, but for a server that does not answer
  // it: Timeout "failed to resize the ssh terminal: ..."), stores the new size in the summary,
  // journals and returns the "resize" event. The summary's row is written by a background
  // flush, never by the call: a resize does not wait on the database's write lock. Errors: the
  // id and size checks ("ssh pty size must be between 20x8 and 300x100"), NotFound "ssh
  // session", Validation "ssh session is not connected".
  Result<core::models::SshSessionEvent> resize(std::string_view workspace_id, std::string_view session_id,
                                               std::uint16_t cols, std::uint16_t rows) const;

  // ------------------------------------------------------------ terminal input
  // Writes the text, unchanged, to the connected session's channel (without a transport
  // nothing is written), then feeds it to the command-line tracker, journals an "input"
  // event whose data is "<input N bytes>" (typed text may be a password at a no-echo
  // prompt: it is never kept) and records the lines the tracker confirmed. Errors, all
  // before anything is written: NotFound "ssh session", Validation "ssh session is not
  // connected", Config "failed to write to ssh channel: ..." (nothing journalled). Written
  // text is accepted even when the connection is lost meanwhile (the keys may have ended
  // it); it is journalled while the session is still live. Returns the reply event "Input
  // accepted by SSH PTY stream.\r\n" (kind "output", not journalled).
  Result<core::models::SshSessionEvent> send_input(std::string_view workspace_id, std::string_view session_id,
                                                   std::string_view text) const;

  // ------------------------------------------------------------ command history
  // Records each confirmed command line in order (masked, deduplicated against the
  // connection's newest row, trimmed to 200 rows). A failed command is logged as
  // "ssh_command_history_record_failed" and skipped; nothing reaches the caller.
  void record_executed_commands(std::string_view workspace_id, std::string_view connection_id,
                                std::string_view session_id, const std::vector<std::string>& commands,
                                std::string_view executed_at) const;
  // The same on a detached thread with a copy of the handle.
  void spawn_record_executed_commands(std::string workspace_id, std::string connection_id, std::string session_id,
                                      std::vector<std::string> commands, std::string executed_at) const;
  Result<std::vector<core::models::SshCommandHistoryEntry>> list_command_history(
      const core::models::SshCommandHistoryQuery& query) const;
  // Those among `ids` that the query matches, in its order.
  Result<std::vector<core::models::SshCommandHistoryEntry>> command_history_of(
      const core::models::SshCommandHistoryQuery& query, const std::vector<std::string>& ids) const;

  // ------------------------------------------------------------ connections
  // The live SSH connection (Validation for blank ids; NotFound "ssh connection").
  Result<core::models::SshConnection> get_connection(std::string_view workspace_id,
                                                     std::string_view connection_id) const;
  // The workspace's live SSH connections, newest updated_at first; one unreadable row fails
  // the list.
  Result<std::vector<core::models::SshConnection>> list_connections(std::string_view workspace_id) const;
  static Result<std::vector<core::models::SshConnection>> list_connections_on(core::sqlite::Connection& conn,
                                                                              std::string_view workspace_id);
  // The workspace's live SSH connections among these ids, in the list's order; an id of none
  // (another workspace's, a database connection's, a deleted one's) is left out.
  Result<std::vector<core::models::SshConnection>> connections_of(std::string_view workspace_id,
                                                                  const std::vector<std::string>& connection_ids) const;
  // Inserts (no or blank id) or updates the connection inside the caller's transaction.
  // The input must carry no secret (Validation "plaintext SSH secret must be prepared
  // outside the database transaction"): the keychain change comes first
  // (prepare_connection_save). With `base` (the stored connection the caller read, as an
  // input), a change of an existing connection is refused with RowConflict "ssh connection
  // changed elsewhere since it was read: {fields}" when the stored one differs from it now.
  static Result<SshConnectionSaved> save_connection_on(
      core::sqlite::Connection& conn, const CommandContext& context, const core::models::SshConnectionInput& input,
      const std::optional<core::models::SshConnectionInput>& base = std::nullopt);
  // The fields of the stored connection that differ from `base` (JSON keys, in the input's
  // order; the secret is not compared); empty when none.
  static std::vector<std::string_view> connection_changed_since(const core::models::SshConnection& stored,
                                                                const core::models::SshConnectionInput& base);

  // ------------------------------------------------------------ credential staging
  // Checks the input, then creates or rotates the keychain credential the save carries a
  // secret for (kind "ssh-password" or "ssh-key-passphrase"), outside any transaction.
  Result<PreparedSshConnectionSave> prepare_connection_save(core::models::SshConnectionInput input) const;
  // (reference to store, undo) of writing `secret` to a new or an existing credential.
  Result<std::pair<std::string, SshConnectionSecretRollback>> prepare_secret_change(
      std::string_view workspace_id, std::string_view kind, std::optional<std::string_view> existing_ref,
      std::string_view secret) const;
  // Undoes the keychain change after a failed transaction; returns the save's error, or
  // Config "ssh connection save failed ({save error}); secret rollback failed ({error})".
  core::AppError rollback_connection_save(std::optional<SshConnectionSecretRollback> rollback,
                                          core::AppError save_error) const;

  // ------------------------------------------------------------ host keys
  // Validation "workspace id cannot be empty", "host cannot be empty" (after trimming),
  // "port cannot be 0", in this order. The entry is the host's row, else the oldest
  // imported hashed name of it (fingerprint and time of that row).
  Result<std::optional<core::models::SshHostFingerprintInfo>> get_host_fingerprint(std::string_view workspace_id,
                                                                                   std::string_view host,
                                                                                   std::uint16_t port) const;
  Result<std::vector<core::models::SshHostFingerprintInfo>> list_all_host_fingerprints(
      std::string_view workspace_id) const;
  // The keys of the servers named "host:port", as the list gives them and in its order.
  Result<std::vector<core::models::SshHostFingerprintInfo>> host_fingerprints_of(
      std::string_view workspace_id, const std::vector<std::string>& servers) const;
  // True when a trust entry was deleted: the host's row and the hashed names of it.
  Result<bool> reset_host_fingerprint(std::string_view workspace_id, std::string_view host, std::uint16_t port) const;
  // Validation "known_hosts content cannot be empty" for blank text.
  Result<core::models::SshKnownHostsImportResult> import_known_hosts(std::string_view workspace_id,
                                                                     std::string_view content) const;
  Result<core::models::SshKnownHostsExportResult> export_known_hosts(std::string_view workspace_id) const;

  // ------------------------------------------------------------ transport
  // Connects (15 s limit, host key checked against the workspace's trust store),
  // authenticates and opens a PTY shell channel ("xterm-256color", cols x rows).
  Result<NativeSshHandle> open_native_transport(const core::models::SshConnection& connection,
                                                std::optional<std::string_view> password, std::uint16_t cols,
                                                std::uint16_t rows) const;
  // Connects to the connection's host and port (15 s limit, host key checked against the
  // workspace's trust store), not yet authenticated; SshClient::connect's errors.
  Result<std::shared_ptr<SshClient>> connect_native(const core::models::SshConnection& connection) const;
  // connect_native, its failures as Config "ssh connection to {host}:{port} timed out after
  // 15s" or "ssh connection to {host}:{port} failed: {the client's text, scrubbed}".
  Result<std::shared_ptr<SshClient>> connect_native_or_config(const core::models::SshConnection& connection) const;
  // Authenticates a connected client as the record says: "none", "password" (the caller's
  // password when given, else the stored credential) or "private-key".
  Status authenticate_native(SshClient& client, const core::models::SshConnection& connection,
                             std::optional<std::string_view> password) const;

  // ------------------------------------------------------------ workspace cascade
  // Soft-deletes every live SSH connection of the workspace (by id) with the given time.
  static Result<WorkspaceConnectionsDeleted> delete_workspace_connections_on(core::sqlite::Connection& conn,
                                                                             const CommandContext& context,
                                                                             std::string_view workspace_id,
                                                                             std::string_view deleted_at);

  // Soft-deletes every live SSH task and step of the workspace, removing the tasks' local
  // bindings and run rows, with one time (now when none is given). Run log files stay.
  static Result<WorkspaceTasksDeleted> delete_workspace_ssh_task_entities_on(
      core::sqlite::Connection& conn, const CommandContext& context, std::string_view workspace_id,
      std::optional<std::string_view> deleted_at);

  // After a commit, item by item: deletes the keychain secret unless a live connection or a
  // journal row of the workspace still names it; for deleted connections closes their live
  // sessions and deletes their terminal history. Best effort; never fails.
  void cleanup_connection_changes(std::vector<SshConnectionCleanup> cleanups) const;

  // Closes every connected, degraded or reconnecting session of the connection, telling its
  // terminal why, and disconnects them ("connection deleted"). The rows are not updated.
  Status close_sessions_for_connection(std::string_view workspace_id, std::string_view connection_id) const;

  // Soft-deletes one live connection inside the caller's transaction; NotFound "ssh
  // connection" when it is not live. The cleanup item goes to cleanup_connection_changes
  // after the commit.
  static Result<SshConnectionDeleted> delete_connection_on(core::sqlite::Connection& conn,
                                                           const CommandContext& context, std::string_view workspace_id,
                                                           std::string_view connection_id);

  // ------------------------------------------------------------ sync snapshots and external changes
  // The connection as a sync snapshot (a tombstone once soft-deleted); never carries the
  // key path or the credential reference.
  static Result<DomainSnapshot> read_connection_domain_snapshot_on(core::sqlite::Connection& conn,
                                                                   const DomainEntityKey& key);
  Result<DomainSnapshot> read_connection_domain_snapshot(const DomainEntityKey& key) const;
  // Writes a change from outside (External context only). The device-local key path and
  // credential survive while the method stays the same; a dropped credential comes back as
  // a cleanup item.
  static Result<SshExternalConnectionApplied> apply_external_connection_on(
      core::sqlite::Connection& conn, const CommandContext& context, core::domain::ExternalConnectionApply change);
  static Result<SshExternalConnectionApplied> apply_external_connection_upsert_on(
      core::sqlite::Connection& conn, const CommandContext& context, core::domain::ExternalConnectionUpsert upsert);
  static Result<SshExternalConnectionApplied> apply_external_connection_delete_on(core::sqlite::Connection& conn,
                                                                                  const CommandContext& context,
                                                                                  core::domain::ExternalDelete change);
  // The snapshots of the workspace's live SSH connections by id; the first failing read
  // fails the call.
  static Result<std::vector<DomainSnapshot>> export_connection_snapshots_on(core::sqlite::Connection& conn,
                                                                            std::string_view workspace_id);

  // (connection id, key path, credential reference) of each live SSH connection of the
  // workspace, in the database's order. A config_json that does not parse fails the call
  // with a Serialization error.
  static Result<std::vector<SshBundleFields>> bundle_connection_fields_on(core::sqlite::Connection& conn,
                                                                          std::string_view workspace_id);

  // ------------------------------------------------------------ SSH task snapshots
  // The sync / bundle snapshot of one task or step, read by (workspace id, entity id), or
  // its tombstone once soft-deleted (the requested key with the row's deleted_at and
  // revision; a step's key gets the row's task as parent). A live step's config is the
  // canonical one: a device-local transfer path becomes the step's local-path placeholder.
  // Errors, in order: the domain key checks; Validation "SSH Task snapshot requires an SSH
  // Task domain entity type"; NotFound "SSH task" or "SSH task step"; Database for a failed
  // read; Config "stored SSH task step config is invalid: ..." for a live step whose stored
  // config is not JSON; the step-config checks.
  static Result<DomainSnapshot> read_task_domain_snapshot_on(core::sqlite::Connection& conn,
                                                             const DomainEntityKey& key);
  // read_task_domain_snapshot_on on a pooled connection, outside any transaction.
  Result<DomainSnapshot> read_task_domain_snapshot(const DomainEntityKey& key) const;

  // ------------------------------------------------------------ SFTP channel
  // Opens the session's SFTP channel unless it has one: {workspaceId, sessionId,
  // connectionId, homePath}. Errors: the id checks, NotFound "ssh session", Validation "ssh
  // session is not connected", Config "SSH transport is unavailable for SFTP", "open SFTP
  // channel failed: ...", "request SFTP subsystem failed: ...", "initialize SFTP failed:
  // ...", "SFTP initialization was superseded by a newer SSH channel".
  Result<core::models::SftpOpenResult> sftp_open(std::string_view workspace_id, std::string_view session_id) const;
  // Lends the channel: the id checks, "ssh session", "ssh session is not connected",
  // Validation "SFTP channel has not been initialized".
  Result<SftpContext> sftp_context(std::string_view workspace_id, std::string_view session_id) const;
  // Config "SFTP request belongs to a stale SSH channel" unless the session still holds a
  // channel of that generation.
  Status ensure_sftp_generation(std::string_view session_id, std::uint64_t generation) const;

  // ------------------------------------------------------------ SFTP browsing
  // Each checks its paths first, then borrows the channel, makes its requests and ends with
  // the generation check. Client failures are Config "{operation} failed: {error}".
  Result<core::models::SftpDirectoryListing> sftp_list_directory(std::string_view workspace_id,
                                                                 std::string_view session_id,
                                                                 std::string_view path) const;
  Result<core::models::SftpFileEntry> sftp_stat(std::string_view workspace_id, std::string_view session_id,
                                                std::string_view path) const;
  Status sftp_create_directory(std::string_view workspace_id, std::string_view session_id, std::string_view path) const;
  Status sftp_delete(std::string_view workspace_id, std::string_view session_id, std::string_view path,
                     bool is_directory) const;
  Status sftp_rename(std::string_view workspace_id, std::string_view session_id, std::string_view old_path,
                     std::string_view new_path) const;

  // ------------------------------------------------------------ SFTP transfers
  // Admits a transfer (one pending or running per connection id) and copies on a thread of
  // its own; returns the "pending" state. Events go to the SFTP transfer callback.
  Result<core::models::SftpTransferState> start_transfer(const core::models::SftpTransferInput& input,
                                                         std::string_view direction,
                                                         SftpTransferOptions options = {}) const;
  Result<core::models::SftpTransferState> sftp_upload(const core::models::SftpTransferInput& input,
                                                      SftpTransferOptions options = {}) const;
  Result<core::models::SftpTransferState> sftp_download(const core::models::SftpTransferInput& input,
                                                        SftpTransferOptions options = {}) const;
  // Raises the transfer's cancel signal when it is pending or running; its state as stored.
  Result<core::models::SftpTransferState> sftp_cancel_transfer(std::string_view workspace_id,
                                                               std::string_view transfer_id) const;
  // The session's kept transfers, newest startedAt first.
  Result<std::vector<core::models::SftpTransferState>> sftp_list_transfers(std::string_view workspace_id,
                                                                           std::string_view session_id) const;
  // Raises the cancel signal of each pending or running transfer of the session.
  void cancel_sftp_transfers_for_session(std::string_view session_id) const;
  // The program's end: raises the cancel signal of every transfer, then waits until none is
  // pending or running, at most `limit`: a cancelled download removes its ".part" file, an
  // upload its remote temporary file. Not from a transfer's own thread.
  void cancel_all_sftp_transfers() const;
  void wait_all_sftp_transfers(std::chrono::milliseconds limit) const;
  // Waits until no transfer of the session is pending or running, at most `limit`: a
  // cancelled upload removes its remote temporary file over the channel, so a closing
  // session waits for that before the connection goes. Not from a transfer's own thread.
  void wait_sftp_transfers_for_session(std::string_view session_id, std::chrono::milliseconds limit) const;
  // Whether a transfer of the session is pending or running.
  bool sftp_transfers_active_for_session(std::string_view session_id) const;
  // Raises the session's sftp_generation (saturating) and drops its channel; for close and
  // reconnect paths. Nothing happens for a session that is not live.
  void discard_sftp_channel(std::string_view session_id) const;
  // ------------------------------------------------------------ SSH tasks
  // Live tasks of the workspace by sort_order, name (NOCASE), id.
  Result<std::vector<core::models::SshTask>> list_tasks(std::string_view workspace_id) const;
  static Result<std::vector<core::models::SshTask>> list_tasks_on(core::sqlite::Connection& conn,
                                                                  std::string_view workspace_id);
  // (step id, local path, enabled) of each live upload or download step of the workspace, in
  // the database's order, on the caller's connection. A config_json that is not JSON fails
  // the call with a Serialization error.
  static Result<std::vector<SshBundleTransferField>> bundle_transfer_fields_on(core::sqlite::Connection& conn,
                                                                               std::string_view workspace_id);
  // The live task with its live steps (by position, id; configs normalized), its binding
  // and the inputs its enabled steps ask for (NotFound "SSH task").
  Result<core::models::SshTaskDetail> get_task(std::string_view workspace_id, std::string_view task_id) const;
  static Result<core::models::SshTaskDetail> get_task_on(core::sqlite::Connection& conn, std::string_view workspace_id,
                                                         std::string_view task_id);
  // Validates, writes the task, its steps (left-out steps soft-deleted) and its binding,
  // and reloads it. Mutations: the task when its name or description changed, each
  // inserted/changed/revived step, then each step left out. With `base` (the stored task the
  // caller read, as an input), a save of an existing task is refused with RowConflict "SSH
  // task changed elsewhere since it was read: {fields}" when the stored task differs from it
  // now (its name, description, default connection or steps), and nothing is written.
  static Result<DomainCommandResult<core::models::SshTaskDetail>> save_task_on(
      core::sqlite::Connection& conn, const CommandContext& context, core::models::SshTaskSaveInput input,
      const std::optional<core::models::SshTaskSaveInput>& base = std::nullopt);
  // The parts of the stored task that differ from `base` (the task as a caller read it, given
  // as an input): "name", "description", "default connection", "steps"; empty when none.
  static std::vector<std::string_view> task_changed_since(const core::models::SshTaskDetail& stored,
                                                          const core::models::SshTaskSaveInput& base);
  // Soft-deletes the task and its steps, deletes its binding and runs; returns the runs'
  // log paths (to remove after the commit). Validation "cannot delete an SSH task while it
  // is running" while a run of it is live.
  Result<DomainCommandResult<std::vector<std::filesystem::path>>> delete_task_on(core::sqlite::Connection& conn,
                                                                                 const CommandContext& context,
                                                                                 std::string_view workspace_id,
                                                                                 std::string_view task_id) const;
  static Result<DomainCommandResult<core::models::SshTaskDetail>> duplicate_task_on(core::sqlite::Connection& conn,
                                                                                    const CommandContext& context,
                                                                                    std::string_view workspace_id,
                                                                                    std::string_view task_id);
  static Result<DomainCommandResult<std::vector<core::models::SshTask>>> reorder_tasks_on(
      core::sqlite::Connection& conn, const CommandContext& context, std::string_view workspace_id,
      const std::vector<std::string>& task_ids);

  // ------------------------------------------------------------ external apply of SSH tasks
  // Applies a page's SSH task and step lists (the other lists are dropped) on the caller's
  // open transaction: task upserts, step upserts, step deletes, then task deletes, each in
  // page order. Requires an External context (Config "external apply requires an External
  // command context", before anything is read). The first failure ends the page with its
  // error; what was written before stays in the transaction.
  static Result<DomainCommandResult<core::domain::ExternalApplyReport>> apply_external_task_page_on(
      core::sqlite::Connection& conn, const CommandContext& context, core::domain::ExternalApplyPage page);

  // ------------------------------------------------------------ SSH task runs
  Result<core::models::SshTaskRun> get_task_run(std::string_view workspace_id, std::string_view run_id) const;
  // Every run of the live task, newest started_at first, then id descending.
  Result<std::vector<core::models::SshTaskRun>> list_task_runs(std::string_view workspace_id,
                                                               std::string_view task_id) const;
  // Those of them among `run_ids`, in the list's order; an id of none is left out.
  Result<std::vector<core::models::SshTaskRun>> task_runs_of(std::string_view workspace_id, std::string_view task_id,
                                                             const std::vector<std::string>& run_ids) const;
  // Creates the log folder (0700) and returns "{folder}/{run id}.log" (Config "failed to
  // create task log directory: ...").
  Result<std::filesystem::path> task_log_path(std::string_view run_id) const;
  // The first 2 MiB of the run's log, decoded lossily, with "\n[log truncated for
  // display]\n" after a longer file; "" when the file is gone.
  Result<std::string> read_task_run_log(std::string_view workspace_id, std::string_view run_id) const;
  Result<std::vector<std::filesystem::path>> task_log_paths(std::string_view workspace_id,
                                                            std::optional<std::string_view> task_id) const;
  // Deletes finished runs (of the task, or of the whole workspace) and their log files.
  Result<core::models::SshTaskCleanupResult> clear_task_runs(std::string_view workspace_id,
                                                             std::optional<std::string_view> task_id) const;
  void remove_task_log_paths(const std::vector<std::filesystem::path>& paths) const;
  // Marks "running" rows (of the task, or of every task when none is given) whose run no
  // process carries on (its log file is gone or not locked) as failed. Returns how many it
  // marked. The _on form runs on the caller's transaction.
  Result<std::size_t> fail_orphaned_task_runs() const;
  Result<std::size_t> fail_orphaned_task_runs_on(core::sqlite::Connection& conn,
                                                 std::optional<std::string_view> workspace_id,
                                                 std::optional<std::string_view> task_id) const;
  static constexpr std::string_view kOrphanedRunMessage = "SSH task run ended without finishing: the process stopped";

  // Starts a run: resolves inputs and steps, picks the connection, checks local paths,
  // records the connection use, creates the log, registers the run, writes its row and
  // its opening event, and starts the background run. Guards are the caller's.
  Result<core::models::SshTaskRun> run_task(const core::models::SshTaskRunInput& input, bool started_by_person) const;
  // Sets the run's cancel notification (NotFound "running SSH task" when this process
  // runs no such run of the workspace) and returns its row as it stands.
  Result<core::models::SshTaskRun> cancel_task_run(std::string_view workspace_id, std::string_view run_id) const;
  // Writes the final status; returns the row read back.
  Result<core::models::SshTaskRun> finish_task_run(std::string_view workspace_id, std::string_view run_id,
                                                   std::string_view status,
                                                   const std::optional<std::string>& error) const;
  // Keeps the newest 100 finished runs of the task not older than 30 days; returns the
  // number of log files removed.
  Result<std::size_t> cleanup_task_retention(std::string_view workspace_id, std::string_view task_id) const;
  // Serialises the event and hands it to the task-run callback (nothing without one).
  void emit_task_run_event(const core::models::SshTaskRunEvent& event) const;
  // Whether this process runs the run (tests and the delete check).
  bool task_run_registered(std::string_view run_id) const;
  // Removes the run from the running-task map (its cancel notification is dropped).
  void unregister_task_run(std::string_view run_id) const;

 private:
  // The write of flush_session_history, by the flush that holds history_flush_in_flight
  // (or, after the wait limit, by one that could not get it).
  Status write_pending_history(std::string_view session_id) const;
  // Clears history_flush_in_flight and wakes the flushes waiting for it.
  void end_history_flush(std::string_view session_id) const;
  // Writes the live session's summary when a change is not yet written (summary_unsaved); on
  // failure it stays marked for the next flush.
  Status write_unsaved_summary(std::string_view session_id) const;
  // Writes the transcript and row of a session taken out of the map: once the flush it left
  // running has ended (or the wait limit), what that flush could not write, then the
  // session's own pending output. Logs a failed write.
  void write_removed_session(const SshSessionState& state) const;

  // Transfer bookkeeping and the two copy procedures (run on the transfer's thread).
  struct TransferTask;
  void run_transfer(TransferTask task) const;
  TransferOutcome run_upload(const TransferTask& task) const;
  TransferOutcome run_download(const TransferTask& task) const;
  // Removes over `client` the remote temporary files failed uploads left on the connection's
  // server; those it cannot remove stay listed for the next working channel.
  void remove_remote_leftovers(std::string_view connection_id, sftp::Client& client) const;
  void set_transfer_status_running(std::string_view transfer_id) const;
  void set_transfer_total(std::string_view transfer_id, std::uint64_t total) const;
  void report_transfer_progress(std::string_view transfer_id, std::uint64_t transferred, std::uint64_t total,
                                std::chrono::steady_clock::time_point copy_started, ProgressThrottle& throttle) const;
  void finish_transfer(std::string_view transfer_id, const TransferOutcome& outcome) const;
  void prune_finished_transfers() const;

  struct Shared;
  static void hold_terminal_output_on(Shared& shared, bool held);
  ostrel::storage::LocalDb db_;
  secrets::SecretStore secret_store_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<const std::filesystem::path> task_log_dir_;
};

namespace task::domain {

// Soft-deletes the live steps of one task (by position, id) or, without a task id, of the
// whole workspace (by task id, position, id); one Delete mutation (parent: the task) per
// step deleted.
Result<std::vector<DomainMutation>> delete_live_steps_on(core::sqlite::Connection& conn, const CommandContext& context,
                                                         std::string_view workspace_id,
                                                         std::optional<std::string_view> task_id,
                                                         std::string_view deleted_at);
Result<std::vector<DomainMutation>> delete_task_steps_on(core::sqlite::Connection& conn, const CommandContext& context,
                                                         std::string_view workspace_id, std::string_view task_id,
                                                         std::string_view deleted_at);

}  // namespace task::domain

namespace workspace_cascade {

// Keys of the workspace's soft-deleted steps (parent: their task) by id, then of its
// soft-deleted tasks by id.
Result<std::vector<DomainEntityKey>> already_tombstoned_ssh_task_keys(core::sqlite::Connection& conn,
                                                                      std::string_view workspace_id);

}  // namespace workspace_cascade

}  // namespace ostrel::ssh
