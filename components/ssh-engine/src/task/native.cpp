// The SSH connection of one task run and the dispatch of its steps.
#include <fmt/format.h>

#include "ostrel/ssh/connection_rules.hpp"
#include "ostrel/ssh/sftp.hpp"
#include "ostrel/ssh/ssh_service.hpp"
#include "ostrel/ssh/ssh_task_runner.hpp"

namespace ostrel::ssh::task {

// Opens and authenticates the SSH connection of a run, sends each step to its handler by the
// step's type, and closes the connection at the end. The driver owns the client from a successful
// connect until disconnect, and steps use it unchecked, so none may run after that. The SFTP
// channel is opened on first request and then shared by later ones.
std::expected<NativeTaskDriver, std::string> NativeTaskDriver::connect(const SshService& service,
                                                                       const core::models::SshConnection& connection) {
  auto client = service.connect_native(connection);
  if (!client) {
    // Only a timeout gets a fixed message; the text of other failures goes through
    // sanitize_ssh_error first.
    if (client.error().kind() == core::ErrorKind::Timeout) {
      return std::unexpected(std::string("SSH connection timed out after 15 seconds"));
    }
    return std::unexpected(
        fmt::format("SSH connection failed: {}", storage::sanitize_ssh_error(client.error().text())));
  }
  // On failure the client is dropped, which ends the connection.
  if (auto auth = service.authenticate_native(**client, connection, std::nullopt); !auth) {
    return std::unexpected(auth.error().message());
  }
  return NativeTaskDriver(std::move(*client));
}

StepResult NativeTaskDriver::execute_step(const SshTaskStep& step, const core::CancelToken& cancel,
                                          const DriverEventSink& on_event) {
  if (step.step_type == "command") return run_command_step(*client_, step, cancel, on_event);
  if (step.step_type == "upload") return run_upload_step(step, cancel, on_event);
  if (step.step_type == "download") return run_download_step(step, cancel, on_event);
  // An unknown type is an ordinary step failure, returned before anything is sent to the server.
  return std::unexpected(TaskStepError::failed(fmt::format("unsupported SSH task step type: {}", step.step_type)));
}

// The caller shares ownership of the returned client, so its copy stays valid even if the driver
// drops its own.
std::expected<std::shared_ptr<sftp::Client>, TaskStepError> NativeTaskDriver::sftp() {
  if (sftp_) return sftp_;
  auto channel = client_->open_session_channel();
  if (!channel) {
    return std::unexpected(TaskStepError::failed(fmt::format("open SFTP channel failed: {}", channel.error().text())));
  }
  // The subsystem has to be accepted before the client starts, since SFTP packets mean nothing to
  // a channel with no SFTP server behind it.
  if (auto requested = (*channel)->request_subsystem("sftp"); !requested) {
    return std::unexpected(
        TaskStepError::failed(fmt::format("request SFTP subsystem failed: {}", requested.error().text())));
  }
  auto client = sftp::Client::start(*channel, sftp::ClientConfig::kRequestTimeout);
  if (!client) {
    return std::unexpected(TaskStepError::failed(fmt::format("initialize SFTP failed: {}", client.error().text())));
  }
  (*client)->set_request_timeout(sftp::ClientConfig::kRequestTimeout);
  // Stored only once every stage has succeeded. After a failure sftp_ stays empty, and the next
  // call starts over with a new channel.
  sftp_ = std::move(*client);
  return sftp_;
}

namespace native {

std::expected<std::string, TaskStepError> normalize_task_remote_path(std::string_view path) {
  auto normalized = support::normalize_remote_path(path);
  if (!normalized) return std::unexpected(TaskStepError::failed(normalized.error().text()));
  // Checked after normalizing, so any other spelling that comes out as "/" is refused too.
  if (*normalized == "/")
    return std::unexpected(TaskStepError::failed("remote file path cannot be the root directory"));
  return std::move(*normalized);
}

}  // namespace native

// The SFTP client goes first because it runs over a channel of this connection. A second call
// finds client_ empty and does nothing.
void NativeTaskDriver::disconnect() {
  sftp_.reset();
  if (!client_) return;
  client_->disconnect("SSH task complete");
  client_.reset();
}

}  // namespace ostrel::ssh::task
