#include "ostrel/ssh/ssh_service.hpp"

#include <mutex>

#include "ostrel/core/domain/connection.hpp"
#include "ostrel/core/models/ssh.hpp"
#include "ostrel/storage/connection_rows.hpp"
#include "ostrel/storage/terminal_history.hpp"

namespace ostrel::ssh {

using core::AppError;
using core::fail;

struct SshService::Shared {
  mutable std::mutex mutex;
  std::filesystem::path task_log_dir;
  std::shared_ptr<const OutputCallback> task_run_callback;
  std::shared_ptr<const OutputCallback> sftp_transfer_callback;
  std::shared_ptr<const OutputCallback> terminal_output_callback;
};

namespace {

std::filesystem::path default_task_log_dir() {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / kDefaultTaskLogDirName;
}

void install(std::mutex& mutex, std::shared_ptr<const OutputCallback>& slot, OutputCallback callback) {
  auto next = callback ? std::make_shared<const OutputCallback>(std::move(callback)) : nullptr;
  std::shared_ptr<const OutputCallback> previous;
  {
    std::lock_guard lock(mutex);
    previous = std::exchange(slot, std::move(next));
  }
  // `previous` is released here, outside the lock.
}

}  // namespace

SshService::SshService(storage::LocalDb db, secrets::SecretStore secret_store)
    : db_(std::move(db)), secret_store_(std::move(secret_store)), shared_(std::make_shared<Shared>()) {
  shared_->task_log_dir = default_task_log_dir();
}

SshService SshService::with_task_log_dir(std::filesystem::path dir) && {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->task_log_dir = std::move(dir);
  }
  return std::move(*this);
}

std::filesystem::path SshService::task_log_dir() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->task_log_dir;
}

void SshService::set_task_run_callback(OutputCallback callback) const {
  install(shared_->mutex, shared_->task_run_callback, std::move(callback));
}
void SshService::set_sftp_transfer_callback(OutputCallback callback) const {
  install(shared_->mutex, shared_->sftp_transfer_callback, std::move(callback));
}
void SshService::set_terminal_output_callback(OutputCallback callback) const {
  install(shared_->mutex, shared_->terminal_output_callback, std::move(callback));
}

std::shared_ptr<const OutputCallback> SshService::task_run_callback() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->task_run_callback;
}
std::shared_ptr<const OutputCallback> SshService::sftp_transfer_callback() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->sftp_transfer_callback;
}
std::shared_ptr<const OutputCallback> SshService::terminal_output_callback() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->terminal_output_callback;
}

// ---------------------------------------------------------------- connections

Result<WorkspaceConnectionsDeleted> SshService::delete_workspace_connections_on(core::sqlite::Connection& conn,
                                                                                const CommandContext& context,
                                                                                std::string_view workspace_id,
                                                                                std::string_view deleted_at) {
  OSTREL_TRY_ASSIGN(auto deleted, storage::connection_rows::delete_workspace_connections_on(conn, context, workspace_id,
                                                                                            "ssh", deleted_at));
  WorkspaceConnectionsDeleted out;
  out.mutations = std::move(deleted.mutations);
  out.keys = std::move(deleted.keys);
  out.cleanups.reserve(deleted.connections.size());
  for (auto& c : deleted.connections) {
    out.cleanups.push_back(
        SshConnectionCleanup{std::string(workspace_id), std::move(c.id), std::move(c.credential_ref), true});
  }
  return out;
}

void SshService::close_sessions_for_connection(std::string_view, std::string_view) const {
  // No interactive session is ever opened by this build of the engine, so there is none to
  // close; the session map arrives with the terminal.
}

void SshService::cleanup_connection_changes(std::vector<SshConnectionCleanup> cleanups) const {
  storage::TerminalHistoryService history(db_);
  const auto delete_secret = [this](std::string_view workspace_id, std::string_view credential_ref) {
    (void)secret_store_.delete_credential(std::string(workspace_id), std::string(credential_ref));
  };
  for (const auto& item : cleanups) {
    storage::connection_rows::release_credential_if_unused(db_, item.workspace_id, item.credential_ref, delete_secret);
    if (item.connection_deleted) {
      close_sessions_for_connection(item.workspace_id, item.connection_id);
      (void)history.delete_connection_history(item.workspace_id, item.connection_id);
    }
  }
}

Result<std::vector<SshBundleFields>> SshService::bundle_connection_fields_on(core::sqlite::Connection& conn,
                                                                             std::string_view workspace_id) {
  OSTREL_TRY_ASSIGN(auto rows, storage::connection_rows::live_connection_configs_on(conn, workspace_id, "ssh"));
  std::vector<SshBundleFields> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    auto config = core::models::ssh_connection_config_from_text(row.config_json);
    if (!config) return fail(AppError::serialization(std::move(config.error().message)));
    out.push_back(
        SshBundleFields{std::move(row.connection_id), std::move(config->key_path), std::move(row.credential_ref)});
  }
  return out;
}

}  // namespace ostrel::ssh
