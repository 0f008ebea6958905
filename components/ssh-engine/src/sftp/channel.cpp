// The session's SFTP channel: opening it, lending it and telling stale channels apart.
#include <limits>

#include "engine_names.hpp"
#include "ostrel/ssh/connection_rules.hpp"
#include "ostrel/ssh/session_helpers.hpp"
#include "ostrel/ssh/ssh_service.hpp"
#include "service_shared.hpp"

namespace ostrel::ssh {

namespace {

void raise_generation(SshSessionState& session) {
  if (session.sftp_generation != std::numeric_limits<std::uint64_t>::max()) ++session.sftp_generation;
}

AppError stale_channel() { return AppError::config("SFTP request belongs to a stale SSH channel"); }

}  // namespace

Result<core::models::SftpOpenResult> SshService::sftp_open(std::string_view workspace_id,
                                                           std::string_view session_id) const {
  OSTREL_TRY(session_helpers::validate_session_key(workspace_id, session_id));
  const auto answer = [&](std::string connection_id, std::string home) {
    return core::models::SftpOpenResult{std::string(workspace_id), std::string(session_id), std::move(connection_id),
                                        std::move(home)};
  };
  NativeSshHandle native;
  std::uint64_t generation = 0;
  {
    core::MutexLock lock(shared_->sessions_mutex);
    OSTREL_TRY_ASSIGN(auto* session,
                      session_helpers::session_for_workspace_mut(shared_->sessions, workspace_id, session_id));
    OSTREL_TRY(session_helpers::ensure_session_active(*session));
    if (session->sftp) return answer(session->summary.connection_id, session->sftp->home_path);
    if (!session->native || !session->native->client) {
      return fail(AppError::config("SSH transport is unavailable for SFTP"));
    }
    native = *session->native;
    raise_generation(*session);
    generation = session->sftp_generation;
  }

  auto channel = native.client->open_session_channel();
  if (!channel) return fail(AppError::config("open SFTP channel failed: " + channel.error().text()));
  if (auto requested = (*channel)->request_subsystem("sftp"); !requested) {
    return fail(AppError::config("request SFTP subsystem failed: " + requested.error().text()));
  }
  auto client = sftp::Client::start(*channel);
  if (!client) return fail(support::sftp_error("initialize SFTP", client.error()));
  (*client)->set_request_timeout(sftp::ClientConfig::kRequestTimeout);

  std::string home = "/";
  if (auto real = (*client)->realpath("."); real) {
    if (auto normalized = support::normalize_remote_path(*real); normalized) home = std::move(*normalized);
  }

  std::shared_ptr<sftp::Client> opened = *client;
  std::string connection_id;
  {
    std::shared_ptr<sftp::Client> dropped;  // released outside the lock
    core::MutexLock lock(shared_->sessions_mutex);
    OSTREL_TRY_ASSIGN(auto* session,
                      session_helpers::session_for_workspace_mut(shared_->sessions, workspace_id, session_id));
    OSTREL_TRY(session_helpers::ensure_session_active(*session));
    if (session->sftp_generation != generation) {
      dropped = std::move(*client);
      if (session->sftp) return answer(session->summary.connection_id, session->sftp->home_path);
      return fail(AppError::config("SFTP initialization was superseded by a newer SSH channel"));
    }
    session->sftp = SftpChannelState{home, std::move(*client), generation};
    connection_id = session->summary.connection_id;
  }
  // A working channel to the server: what failed uploads left there goes now.
  remove_remote_leftovers(connection_id, *opened);
  return answer(std::move(connection_id), std::move(home));
}

Result<SftpContext> SshService::sftp_context(std::string_view workspace_id, std::string_view session_id) const {
  OSTREL_TRY(session_helpers::validate_session_key(workspace_id, session_id));
  core::MutexLock lock(shared_->sessions_mutex);
  OSTREL_TRY_ASSIGN(auto* session,
                    session_helpers::session_for_workspace_mut(shared_->sessions, workspace_id, session_id));
  OSTREL_TRY(session_helpers::ensure_session_active(*session));
  if (!session->sftp) return fail(AppError::validation("SFTP channel has not been initialized"));
  return SftpContext{session->summary.connection_id, session->sftp->sftp_session, session->sftp->generation};
}

Status SshService::ensure_sftp_generation(std::string_view session_id, std::uint64_t generation) const {
  core::MutexLock lock(shared_->sessions_mutex);
  auto it = shared_->sessions.find(session_id);
  if (it == shared_->sessions.end() || !it->second.sftp || it->second.sftp->generation != generation) {
    return fail(stale_channel());
  }
  return {};
}

void SshService::discard_sftp_channel(std::string_view session_id) const {
  std::optional<SftpChannelState> dropped;
  core::MutexLock lock(shared_->sessions_mutex);
  auto it = shared_->sessions.find(session_id);
  if (it == shared_->sessions.end()) return;
  raise_generation(it->second);
  dropped = std::exchange(it->second.sftp, std::nullopt);
}

}  // namespace ostrel::ssh
