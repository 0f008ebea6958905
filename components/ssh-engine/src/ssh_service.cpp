#include "ostrel/ssh/ssh_service.hpp"

#include "service_shared.hpp"

#include <fmt/format.h>

#include <map>
#include "ostrel/core/mutex.hpp"

#include "ostrel/core/id.hpp"

#include "engine_names.hpp"
#include "ostrel/core/domain/connection.hpp"
#include "ostrel/core/models/ssh.hpp"
#include "ostrel/storage/connection_rows.hpp"
#include "ostrel/storage/terminal_history.hpp"

namespace ostrel::ssh {

namespace {

std::filesystem::path default_task_log_dir() {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  // Shared temporary folders are open to every user: the folder name is unpredictable and
  // task_log_path creates it private to this process.
  return tmp / fmt::format("{}-{}", kDefaultTaskLogDirName, core::id::new_id());
}

template <class Callback>
void install(BasicCallbackSlot<Callback>& slot, Callback callback) {
  auto next = callback ? std::make_shared<const Callback>(std::move(callback)) : nullptr;
  std::shared_ptr<const Callback> previous;
  {
    core::MutexLock lock(slot.mutex);
    previous = std::exchange(slot.callback, std::move(next));
  }
  // `previous` is released here, outside the lock.
}

template <class Callback>
std::shared_ptr<const Callback> current(BasicCallbackSlot<Callback>& slot) {
  core::MutexLock lock(slot.mutex);
  return slot.callback;
}

void emit(CallbackSlot& slot, const core::json::Value& record) {
  auto callback = current(slot);
  if (!callback) return;
  (*callback)(core::json::to_string(record));
}

}  // namespace

SshService::SshService(ostrel::storage::LocalDb db, secrets::SecretStore secret_store)
    : db_(std::move(db)),
      secret_store_(std::move(secret_store)),
      shared_(std::make_shared<Shared>()),
      task_log_dir_(std::make_shared<const std::filesystem::path>(default_task_log_dir())) {}

SshService SshService::with_task_log_dir(std::filesystem::path dir) && {
  task_log_dir_ = std::make_shared<const std::filesystem::path>(std::move(dir));
  return std::move(*this);
}

std::filesystem::path SshService::task_log_dir() const { return *task_log_dir_; }

void SshService::set_task_run_callback(OutputCallback callback) const {
  install(shared_->task_run, std::move(callback));
}
void SshService::set_sftp_transfer_callback(OutputCallback callback) const {
  install(shared_->sftp_transfer, std::move(callback));
}
void SshService::set_terminal_output_callback(TerminalOutputCallback callback) const {
  install(shared_->terminal_output, std::move(callback));
}

std::shared_ptr<const OutputCallback> SshService::task_run_callback() const { return current(shared_->task_run); }
std::shared_ptr<const OutputCallback> SshService::sftp_transfer_callback() const {
  return current(shared_->sftp_transfer);
}
std::shared_ptr<const TerminalOutputCallback> SshService::terminal_output_callback() const {
  return current(shared_->terminal_output);
}

void SshService::emit_sftp_transfer(const core::json::Value& record) const { emit(shared_->sftp_transfer, record); }
void SshService::emit_task_run(const core::json::Value& record) const { emit(shared_->task_run, record); }

// ---------------------------------------------------------------- sessions

void SshService::register_session(std::string session_id, SshSessionState state) const {
  std::optional<SshSessionState> previous;
  {
    core::MutexLock lock(shared_->sessions_mutex);
    auto [it, inserted] = shared_->sessions.try_emplace(std::move(session_id));
    if (!inserted) previous = std::move(it->second);
    it->second = std::move(state);
  }
  // A replaced record (and its transport) is released outside the lock.
}

std::optional<SshSessionState> SshService::remove_session(std::string_view session_id) const {
  core::MutexLock lock(shared_->sessions_mutex);
  auto it = shared_->sessions.find(session_id);
  if (it == shared_->sessions.end()) return std::nullopt;
  std::optional<SshSessionState> out(std::move(it->second));
  shared_->sessions.erase(it);
  return out;
}

std::optional<SshSessionState> SshService::session_snapshot(std::string_view session_id) const {
  core::MutexLock lock(shared_->sessions_mutex);
  auto it = shared_->sessions.find(session_id);
  if (it == shared_->sessions.end()) return std::nullopt;
  return it->second;
}

std::optional<core::models::SshSessionSummary> SshService::session_summary(std::string_view session_id) const {
  core::MutexLock lock(shared_->sessions_mutex);
  auto it = shared_->sessions.find(session_id);
  if (it == shared_->sessions.end()) return std::nullopt;
  return it->second.summary;
}

// ---------------------------------------------------------------- connections

Result<WorkspaceConnectionsDeleted> SshService::delete_workspace_connections_on(core::sqlite::Connection& conn,
                                                                                const CommandContext& context,
                                                                                std::string_view workspace_id,
                                                                                std::string_view deleted_at) {
  OSTREL_TRY_ASSIGN(auto deleted, ostrel::storage::connection_rows::delete_workspace_connections_on(
                                      conn, context, workspace_id, "ssh", deleted_at));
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

Result<std::vector<SshBundleFields>> SshService::bundle_connection_fields_on(core::sqlite::Connection& conn,
                                                                             std::string_view workspace_id) {
  OSTREL_TRY_ASSIGN(auto rows, ostrel::storage::connection_rows::live_connection_configs_on(conn, workspace_id, "ssh"));
  std::vector<SshBundleFields> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    auto config = core::models::ssh_connection_config_from_text(row.config_json);
    if (!config) return fail(AppError::serialization(std::move(config.error().message)));
    out.push_back(SshBundleFields{.connection_id = std::move(row.connection_id),
                                  .key_path = std::move(config->key_path),
                                  .credential_ref = std::move(row.credential_ref)});
  }
  return out;
}

}  // namespace ostrel::ssh
