// SshService: the SSH engine's handle. Copies share the engine state (the output callback
// slots, the task log folder and, as the engine grows, its sessions, SFTP channels,
// transfers and running tasks) and the pool; the secret store is copied.
//
// Functions ending in _on run on the connection they are given (as a rule the caller's
// open transaction) and never begin, commit or roll back.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/domain/command.hpp"
#include "ostrel/core/sqlite.hpp"
#include "ostrel/secrets/secret_store.hpp"
#include "ostrel/storage/local_db.hpp"

namespace ostrel::ssh {

using core::Result;
using core::Status;
using core::domain::CommandContext;
using core::domain::DomainEntityKey;
using core::domain::DomainMutation;

// A thread-safe callable that receives one text value (a task-run event, SFTP transfer
// progress or terminal output).
using OutputCallback = std::function<void(const std::string&)>;

// The folder name of task run logs in the system temporary folder when none is set.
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
  std::string connection_id;
  std::optional<std::string> key_path;
  std::optional<std::string> credential_ref;

  friend bool operator==(const SshBundleFields&, const SshBundleFields&) = default;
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

class SshService {
 public:
  // Empty engine state, no callbacks, task logs in the temporary folder.
  SshService(storage::LocalDb db, secrets::SecretStore secret_store);

  // The service with its task log folder replaced (shared by later copies).
  SshService with_task_log_dir(std::filesystem::path dir) &&;
  std::filesystem::path task_log_dir() const;

  const storage::LocalDb& db() const noexcept { return db_; }
  const secrets::SecretStore& secret_store() const noexcept { return secret_store_; }

  // Install the callable in a slot shared by every copy, replacing (and releasing) the
  // previous one.
  void set_task_run_callback(OutputCallback callback) const;
  void set_sftp_transfer_callback(OutputCallback callback) const;
  void set_terminal_output_callback(OutputCallback callback) const;
  // The installed callables, or null.
  std::shared_ptr<const OutputCallback> task_run_callback() const;
  std::shared_ptr<const OutputCallback> sftp_transfer_callback() const;
  std::shared_ptr<const OutputCallback> terminal_output_callback() const;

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

  // Closes every live session of the connection, telling its terminal why.
  void close_sessions_for_connection(std::string_view workspace_id, std::string_view connection_id) const;

  // (connection id, key path, credential reference) of each live SSH connection of the
  // workspace, in the database's order. A config_json that does not parse fails the call
  // with a Serialization error.
  static Result<std::vector<SshBundleFields>> bundle_connection_fields_on(core::sqlite::Connection& conn,
                                                                          std::string_view workspace_id);

 private:
  struct Shared;
  storage::LocalDb db_;
  secrets::SecretStore secret_store_;
  std::shared_ptr<Shared> shared_;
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
