// SSH terminal input and size, session listings and logs, SFTP browsing and transfers, and
// host keys: engine operations outside domain commands, with the activities of changes.
#include <fmt/format.h>

#include "bus_impl.hpp"
#include "bus_names.hpp"
#include "log.hpp"
#include "ostrel/bus/ssh_commands.hpp"
#include "ostrel/core/line_text.hpp"
#include "ostrel/ssh/ssh_service.hpp"

namespace ostrel::bus {

using core::models::SftpTransferState;
using core::models::SshSessionEvent;

namespace {

constexpr std::string_view kLogExportAction = "ssh.session.log_export";
constexpr std::string_view kMkdirAction = "ssh.sftp.mkdir";
constexpr std::string_view kRenameAction = "ssh.sftp.rename";
constexpr std::string_view kSftpDeleteAction = "ssh.sftp.delete";
constexpr std::string_view kHostKeyResetAction = "ssh.host_key.reset";
constexpr std::string_view kKnownHostsImportAction = "ssh.known_hosts.import";
constexpr std::string_view kOperationsTarget = "ostrel_command_bus::ssh_operation_commands";

}  // namespace

// Like the other plain listings here, goes straight to the SSH service and leaves no activity;
// errors reach the caller unchanged.
Result<std::vector<core::models::SshConnection>> SshCommands::list_ssh_connections(
    std::string_view workspace_id) const {
  return impl_->ssh->list_connections(workspace_id);
}

Result<std::vector<core::models::SshConnection>> SshCommands::ssh_connections_of(
    std::string_view workspace_id, const std::vector<std::string>& connection_ids) const {
  return impl_->ssh->connections_of(workspace_id, connection_ids);
}

Result<std::vector<core::models::SshSessionSummary>> SshCommands::list_ssh_sessions(
    std::string_view workspace_id) const {
  return impl_->ssh->list_sessions(workspace_id);
}

// Changes only the terminal of a session, so no activity is written for it.
Result<SshSessionEvent> SshCommands::resize_ssh_session(const core::models::SshResizeInput& input) const {
  return impl_->ssh->resize(input.workspace_id, input.session_id, input.cols, input.rows);
}

// Input can arrive with each key press and can hold a typed password, so it goes to the service
// alone and nothing about it is recorded here.
Result<SshSessionEvent> SshCommands::send_ssh_input(const core::models::SshSessionInput& input) const {
  return impl_->ssh->send_input(input.workspace_id, input.session_id, input.data);
}

Result<std::vector<SshSessionEvent>> SshCommands::ssh_session_history(std::string_view workspace_id,
                                                                      std::string_view session_id) const {
  return impl_->ssh->session_history(workspace_id, session_id);
}

// The export is made first, because the details come from its result. They hold the file name, the
// line count and whether text was redacted, but none of the log's lines.
Result<core::models::SshLogExport> SshCommands::export_ssh_log(const core::models::SshLogExportInput& input) const {
  OSTREL_TRY_ASSIGN(auto exported, impl_->ssh->export_log(input.workspace_id, input.session_id));
  auto details = Value::object();
  details.insert("filename", Value(exported.filename));
  details.insert("lineCount", Value(exported.line_count));
  details.insert("redacted", Value(exported.redacted));
  OSTREL_TRY(impl_->activity_log.record(input.workspace_id, kLogExportAction, input.session_id, details));
  return exported;
}

Result<std::vector<core::models::SshCommandHistoryEntry>> SshCommands::list_ssh_command_history(
    const core::models::SshCommandHistoryQuery& query) const {
  return impl_->ssh->list_command_history(query);
}

Result<std::vector<core::models::SshCommandHistoryEntry>> SshCommands::ssh_command_history_of(
    const core::models::SshCommandHistoryQuery& query, const std::vector<std::string>& ids) const {
  return impl_->ssh->command_history_of(query, ids);
}

// The SFTP browsing calls from here on name a session and not a saved connection, so they need a
// session id that the service knows.
Result<core::models::SftpOpenResult> SshCommands::open_ssh_sftp(std::string_view workspace_id,
                                                                std::string_view session_id) const {
  return impl_->ssh->sftp_open(workspace_id, session_id);
}

Result<core::models::SftpDirectoryListing> SshCommands::list_ssh_sftp_directory(std::string_view workspace_id,
                                                                                std::string_view session_id,
                                                                                std::string_view path) const {
  return impl_->ssh->sftp_list_directory(workspace_id, session_id, path);
}

Result<core::models::SftpFileEntry> SshCommands::stat_ssh_sftp_path(std::string_view workspace_id,
                                                                    std::string_view session_id,
                                                                    std::string_view path) const {
  return impl_->ssh->sftp_stat(workspace_id, session_id, path);
}

// Sets the pattern for the SFTP changes below: the service acts first, and a failure returns
// before the record, so the activity log does not show a change that did not happen.
Status SshCommands::create_ssh_sftp_directory(std::string_view workspace_id, std::string_view session_id,
                                              std::string_view path) const {
  OSTREL_TRY(impl_->ssh->sftp_create_directory(workspace_id, session_id, path));
  auto details = Value::object();
  details.insert("path", Value(path));
  return impl_->activity_log.record(workspace_id, kMkdirAction, session_id, details);
}

// Both paths are recorded, since the old one alone would not tell where the entry went. They are
// adjacent parameters of one type, so a swapped call would compile and rename the wrong way round.
Status SshCommands::rename_ssh_sftp_path(std::string_view workspace_id, std::string_view session_id,
                                         std::string_view old_path, std::string_view new_path) const {
  OSTREL_TRY(impl_->ssh->sftp_rename(workspace_id, session_id, old_path, new_path));
  auto details = Value::object();
  details.insert("newPath", Value(new_path));
  details.insert("oldPath", Value(old_path));
  return impl_->activity_log.record(workspace_id, kRenameAction, session_id, details);
}

// Whether the path is a directory is the caller's word: it is not checked here, only passed to the
// service and recorded as given.
Status SshCommands::delete_ssh_sftp_path(std::string_view workspace_id, std::string_view session_id,
                                         std::string_view path, bool is_directory) const {
  OSTREL_TRY(impl_->ssh->sftp_delete(workspace_id, session_id, path, is_directory));
  auto details = Value::object();
  details.insert("isDirectory", Value(is_directory));
  details.insert("path", Value(path));
  return impl_->activity_log.record(workspace_id, kSftpDeleteAction, session_id, details);
}

// Starts a transfer in either direction, whatever the name suggests, and returns once it has
// started, not when the copy is done.
Result<SftpTransferState> SshCommands::upload_ssh_sftp_file(const core::models::SftpTransferInput& input,
                                                            std::string_view direction,
                                                            SftpTransferStarter starter) const {
  // The match is exact, so "Upload" or an empty direction is refused before the service is called.
  if (direction != "upload" && direction != "download") {
    return core::fail(AppError::validation("sftp transfer direction must be upload or download"));
  }
  ssh::SftpTransferOptions options;
  // Only a start by automation turns the check of the local path on, so a new kind of starter
  // would run without it unless it is added here.
  options.check_local_path = starter == SftpTransferStarter::Automation;
  // The record below takes its ids from this state, because the transfer's id is known only once
  // the service has started it.
  OSTREL_TRY_ASSIGN(auto state, impl_->ssh->start_transfer(input, direction, options));
  // The copy already runs: reporting the record's failure as the call's would tell the
  // caller that nothing started.
  (void)detail::log_unrecorded_activity(
      kOperationsTarget, "ssh.sftp.transfer.start",
      record_sftp_transfer_started(state.workspace_id, state.transfer_id, state.connection_id, state.direction));
  return state;
}

// No activity is written for a cancellation; the log keeps only the record of the start.
Result<SftpTransferState> SshCommands::cancel_ssh_sftp_transfer(std::string_view workspace_id,
                                                                std::string_view transfer_id) const {
  return impl_->ssh->sftp_cancel_transfer(workspace_id, transfer_id);
}

Result<std::vector<SftpTransferState>> SshCommands::list_ssh_sftp_transfers(std::string_view workspace_id,
                                                                            std::string_view session_id) const {
  return impl_->ssh->sftp_list_transfers(workspace_id, session_id);
}

// Success and presence are separate: the call can succeed and still hold no fingerprint, so a
// caller has to test the result first and the optional second.
Result<std::optional<core::models::SshHostFingerprintInfo>> SshCommands::get_ssh_host_fingerprint(
    std::string_view workspace_id, std::string_view host, std::uint16_t port) const {
  OSTREL_TRY(core::text::single_line(host, "host"));
  return impl_->ssh->get_host_fingerprint(workspace_id, host, port);
}

Result<std::vector<core::models::SshHostFingerprintInfo>> SshCommands::list_all_ssh_fingerprints(
    std::string_view workspace_id) const {
  return impl_->ssh->list_all_host_fingerprints(workspace_id);
}

Result<std::vector<core::models::SshHostFingerprintInfo>> SshCommands::ssh_fingerprints_of(
    std::string_view workspace_id, const std::vector<std::string>& servers) const {
  return impl_->ssh->host_fingerprints_of(workspace_id, servers);
}

// A result of false is still a success, meaning that nothing was removed. It is recorded all the
// same, with "removed" telling the two cases apart.
Result<bool> SshCommands::reset_ssh_host_fingerprint(std::string_view workspace_id, std::string_view host,
                                                     std::uint16_t port) const {
  // Checked before the removal because the host also becomes part of the activity's target, which
  // has to stay on one line.
  OSTREL_TRY(core::text::single_line(host, "host"));
  OSTREL_TRY_ASSIGN(bool removed, impl_->ssh->reset_host_fingerprint(workspace_id, host, port));
  auto details = Value::object();
  details.insert("host", Value(host));
  details.insert("port", Value(static_cast<std::uint64_t>(port)));
  details.insert("removed", Value(removed));
  // The target joins both parts, so host "db1" with port 22 is recorded as "db1:22"; the details
  // keep them apart for whoever needs to read them back.
  OSTREL_TRY(impl_->activity_log.record(workspace_id, kHostKeyResetAction, fmt::format("{}:{}", host, port), details));
  return removed;
}

// Entries that could not be imported do not fail the call: they are returned in the result next to
// the counts, so a caller has to look at the result and not only at success.
Result<core::models::SshKnownHostsImportResult> SshCommands::import_ssh_known_hosts(std::string_view workspace_id,
                                                                                    std::string_view content) const {
  OSTREL_TRY_ASSIGN(auto imported, impl_->ssh->import_known_hosts(workspace_id, content));
  auto details = Value::object();
  // Only the number of errors is recorded; their content goes back to the caller alone.
  details.insert("errors", Value(static_cast<std::uint64_t>(imported.errors.size())));
  details.insert("imported", Value(static_cast<std::uint64_t>(imported.imported)));
  details.insert("skipped", Value(static_cast<std::uint64_t>(imported.skipped)));
  // One import can cover many hosts, so the workspace itself serves as the activity's target.
  OSTREL_TRY(impl_->activity_log.record(workspace_id, kKnownHostsImportAction, workspace_id, details));
  return imported;
}

// Unlike the export of a session's log, this one is not recorded as an activity.
Result<core::models::SshKnownHostsExportResult> SshCommands::export_ssh_known_hosts(
    std::string_view workspace_id) const {
  return impl_->ssh->export_known_hosts(workspace_id);
}

}  // namespace ostrel::bus
