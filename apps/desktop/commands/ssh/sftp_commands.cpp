/*
 * Forwards SFTP commands to the SSH bus: opening a session, working on remote paths, and starting,
 * cancelling and listing transfers. Remote path commands carry a workspace id, a session id and
 * the path, and pass them on without normalizing them. Uploads and downloads share one helper that
 * differs only in the direction it is given. Opening is the one traced command here; the rest go
 * straight from the bus result to `reply`.
 */
#include "ostrel/bus/ssh_commands.hpp"
#include "ostrel/core/models/sftp.hpp"
#include "ssh/handlers.hpp"
#include "support.hpp"

namespace ostrel::desktop::ssh_commands {

using core::models::SftpCancelTransferInput;
using core::models::SftpDeleteInput;
using core::models::SftpPathInput;
using core::models::SftpRenameInput;
using core::models::SftpSessionInput;
using core::models::SftpTransferInput;
using Starter = bus::SshCommands::SftpTransferStarter;

namespace {

// A person picked the local file in a dialog, so its path is taken as given.
command::Typed<core::models::SftpTransferState> start_transfer(const CommandCall& call, const SftpTransferInput& input,
                                                               std::string_view direction) {
  // Both directions use this one bus call despite its name; `direction` tells them apart, so a
  // download arrives here as "download" with the same kind of input as an upload. The reply is a
  // transfer state record.
  return reply(bus::SshCommands(command_bus(call)).upload_ssh_sftp_file(input, direction, Starter::Person));
}

}  // namespace

ssh_sftp_open_reply ssh_sftp_open(const CommandCall& call, SftpSessionInput input) {
  return reply(traced(call.command, [&] {
    return bus::SshCommands(command_bus(call)).open_ssh_sftp(input.workspace_id, input.session_id);
  }));
}

ssh_sftp_list_directory_reply ssh_sftp_list_directory(const CommandCall& call, SftpPathInput input) {
  return reply(
      bus::SshCommands(command_bus(call)).list_ssh_sftp_directory(input.workspace_id, input.session_id, input.path));
}

ssh_sftp_stat_reply ssh_sftp_stat(const CommandCall& call, SftpPathInput input) {
  return reply(
      bus::SshCommands(command_bus(call)).stat_ssh_sftp_path(input.workspace_id, input.session_id, input.path));
}

ssh_sftp_create_directory_reply ssh_sftp_create_directory(const CommandCall& call, SftpPathInput input) {
  return reply(
      bus::SshCommands(command_bus(call)).create_ssh_sftp_directory(input.workspace_id, input.session_id, input.path));
}

ssh_sftp_rename_reply ssh_sftp_rename(const CommandCall& call, SftpRenameInput input) {
  return reply(bus::SshCommands(command_bus(call))
                   .rename_ssh_sftp_path(input.workspace_id, input.session_id, input.old_path, input.new_path));
}

// `is_directory` comes from the caller and is forwarded as it is; the handler does not stat the
// path first to confirm it.
ssh_sftp_delete_reply ssh_sftp_delete(const CommandCall& call, SftpDeleteInput input) {
  return reply(bus::SshCommands(command_bus(call))
                   .delete_ssh_sftp_path(input.workspace_id, input.session_id, input.path, input.is_directory));
}

// The word must stay in step with what the bus accepts, since it is a plain string that the
// compiler cannot check.
ssh_sftp_upload_reply ssh_sftp_upload(const CommandCall& call, SftpTransferInput input) {
  return start_transfer(call, input, "upload");
}

ssh_sftp_download_reply ssh_sftp_download(const CommandCall& call, SftpTransferInput input) {
  return start_transfer(call, input, "download");
}

// A transfer is named by workspace and transfer id, without the session id that the listing below
// needs.
ssh_sftp_cancel_transfer_reply ssh_sftp_cancel_transfer(const CommandCall& call, SftpCancelTransferInput input) {
  return reply(bus::SshCommands(command_bus(call)).cancel_ssh_sftp_transfer(input.workspace_id, input.transfer_id));
}

ssh_sftp_transfers_list_reply ssh_sftp_transfers_list(const CommandCall& call, SftpSessionInput input) {
  return reply(bus::SshCommands(command_bus(call)).list_ssh_sftp_transfers(input.workspace_id, input.session_id));
}

}  // namespace ostrel::desktop::ssh_commands
