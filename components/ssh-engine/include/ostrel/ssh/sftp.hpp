// The SFTP side of a terminal session: the channel state a session holds, the remote path
// rules every SFTP operation applies first, and the records of file transfers.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/cancel.hpp"
#include "ostrel/core/models/sftp.hpp"
#include "ostrel/ssh/sftp_client.hpp"

namespace ostrel::ssh {

// The open SFTP channel of a session.
struct SftpChannelState {
  // Absolute and normalized; "/" when the server did not tell a usable one.
  std::string home_path;
  // Shared by every operation and transfer in progress: dropping the state never
  // interrupts them; the channel closes when the last holder lets go.
  std::shared_ptr<sftp::Client> sftp_session;
  // The session's sftp_generation when the open that made this state began.
  std::uint64_t generation = 0;
};

// What SshService::sftp_context lends an operation.
struct SftpContext {
  std::string connection_id;
  std::shared_ptr<sftp::Client> sftp_session;
  std::uint64_t generation = 0;
};

// How a transfer procedure ends when it does not succeed.
struct TransferRunError {
  struct Cancelled {};
  struct Failed {
    std::string message;
  };
  std::variant<Cancelled, Failed> kind;

  static TransferRunError cancelled() { return {Cancelled{}}; }
  static TransferRunError failed(std::string message) { return {Failed{std::move(message)}}; }
  bool is_cancelled() const noexcept { return std::holds_alternative<Cancelled>(kind); }
};
using TransferOutcome = std::expected<void, TransferRunError>;

// Options of a transfer start beyond its input.
struct SftpTransferOptions {
  // Run the core local-path checks on localPath (an absolute path to an existing readable
  // file for an upload, a writable destination for a download) before anything starts.
  // For callers whose path did not come from a person at the keyboard.
  bool check_local_path = false;
};

// Rate limit of progress events: one per 100 ms unless 512 KiB were copied since the last.
struct ProgressThrottle {
  std::uint64_t last_bytes = 0;
  std::chrono::steady_clock::time_point last_emit;
  // Due at once.
  static ProgressThrottle make();
  // Whether a report of `transferred` bytes at `now` is emitted; updates the throttle when it is.
  bool should_emit(std::uint64_t transferred, std::chrono::steady_clock::time_point now);
};

// One registered transfer: its state and the sending side of its cancel signal.
struct SftpTransferRuntime {
  core::models::SftpTransferState state;
  core::CancelToken cancel;
};

namespace support {

// Validation "remote path must be an absolute POSIX path" for an empty text, a NUL byte or
// a first byte other than "/". Otherwise "/" and the segments left after dropping empty
// and "." segments and letting ".." remove the segment before it (never above the root).
core::Result<std::string> normalize_remote_path(std::string_view path);
// As above; Validation "the remote root cannot be modified" when the result is "/".
core::Result<std::string> normalize_mutation_path(std::string_view path);
// The last non-empty segment; "/" when there is none.
std::string remote_file_name(std::string_view path);
// Config "{operation} failed: {error}" with the client error's own text.
core::AppError sftp_error(std::string_view operation, const core::AppError& error);
// The failure message of a transfer for a client error: its text unchanged.
std::string transfer_sftp_error(const core::AppError& error);

// Nine characters rwxrwxrwx of the low permission bits ("-" for a clear bit).
std::string permission_text(std::uint32_t mode);
// "directory", "file", "symlink" or "other" from the file-type bits; "other" without them.
std::string_view file_kind(std::optional<std::uint32_t> permissions);
// A transfer with "overwrite" replaces a target only when it is a regular file or a symbolic
// link (the link itself, never what it points at). Any other kind is refused, never replaced
// nor written into: a FIFO would hold the transfer until some program reads it, and a device
// (/dev/null, a disk) is not a file to replace. The refusal, "{where} target is a {kind}, not
// a regular file: only a regular file or a link is replaced", for file-type bits `mode`
// (st_mode, or SFTP permissions) of any other kind; nullopt for a replaceable one or without
// type bits.
std::optional<std::string> unreplaceable_target(std::string_view where, std::uint32_t mode);
// Sorts a listing: directories, files, symlinks, others; within a kind by the names after
// full Unicode lower-casing (bytes of UTF-8, shorter prefix first), then by the names as sent.
void sort_entries(std::vector<core::models::SftpFileEntry>& entries);

// Transfer names. The remote temporary name carries the transfer id, so two uploads to one
// path (from two connections) never write one file.
std::string upload_temp_path(std::string_view remote_path, std::string_view transfer_id);
std::string remote_backup_path(std::string_view remote_path, std::string_view transfer_id);
std::string download_part_path(std::string_view local_path);
std::string local_backup_path(std::string_view local_path, std::string_view transfer_id);

// The ids of the oldest finished transfers (by startedAt text, then id) beyond `keep`.
std::vector<std::string> finished_transfer_ids_to_prune(std::vector<std::pair<std::string, std::string>> pairs,
                                                        std::size_t keep);

// Cancelled when the signal was raised.
TransferOutcome ensure_not_cancelled(const core::CancelToken& cancel);

}  // namespace support

}  // namespace ostrel::ssh
