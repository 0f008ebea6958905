// SFTP records: remote entries and listings, the state of a transfer (also the text of a
// transfer progress message), and the arguments of the SFTP commands.
//
// Writers (`to_json`) keep the declared field order; readers (`from_json`) take a JSON object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/core/json.hpp"
#include "ostrel/core/models/record_io.hpp"

namespace ostrel::core::models {

struct SftpFileEntry {
  std::string name;
  std::string path;
  std::string kind;  // "directory", "file", "symlink" or "other"
  std::uint64_t size = 0;
  std::optional<std::string> modified_at;
  std::optional<std::string> permissions;  // "rwxr-xr-x"
  std::optional<std::string> link_target;

  friend bool operator==(const SftpFileEntry&, const SftpFileEntry&) = default;
};
json::Value to_json(const SftpFileEntry& v);

struct SftpDirectoryListing {
  std::string workspace_id;
  std::string session_id;
  std::string connection_id;
  std::string path;
  std::vector<SftpFileEntry> entries;
};
json::Value to_json(const SftpDirectoryListing& v);

struct SftpOpenResult {
  std::string workspace_id;
  std::string session_id;
  std::string connection_id;
  std::string home_path;
};
json::Value to_json(const SftpOpenResult& v);

// The state of one upload or download. The same compact text is the command reply and the
// message handed to the transfer progress callback (sftp_transfer_message).
struct SftpTransferState {
  std::string transfer_id;
  std::string workspace_id;
  std::string session_id;
  std::string connection_id;
  std::string direction;  // "upload" or "download"
  std::string local_path;
  std::string remote_path;
  std::uint64_t transferred_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t bytes_per_second = 0;
  std::string status;  // "pending", "running", "success", "failed" or "cancelled"
  std::optional<std::string> error;
  std::string started_at;
  std::optional<std::string> finished_at;

  friend bool operator==(const SftpTransferState&, const SftpTransferState&) = default;
};
json::Value to_json(const SftpTransferState& v);
// The compact JSON text of the state: the progress message and the reply alike.
std::string sftp_transfer_message(const SftpTransferState& v);

// ---------------------------------------------------------------- command arguments

struct SftpSessionInput {
  std::string workspace_id;
  std::string session_id;
};
json::ReadStatus from_json(const json::Value& v, SftpSessionInput& out);

struct SftpPathInput {
  std::string workspace_id;
  std::string session_id;
  std::string path;
};
json::ReadStatus from_json(const json::Value& v, SftpPathInput& out);

struct SftpRenameInput {
  std::string workspace_id;
  std::string session_id;
  std::string old_path;
  std::string new_path;
};
json::ReadStatus from_json(const json::Value& v, SftpRenameInput& out);

struct SftpDeleteInput {
  std::string workspace_id;
  std::string session_id;
  std::string path;
  bool is_directory = false;
};
json::ReadStatus from_json(const json::Value& v, SftpDeleteInput& out);

// `local_path` is always the file on this computer, `remote_path` the file on the server;
// the command gives the direction.
struct SftpTransferInput {
  std::string workspace_id;
  std::string session_id;
  std::string local_path;
  std::string remote_path;
  bool overwrite = false;
};
json::ReadStatus from_json(const json::Value& v, SftpTransferInput& out);

struct SftpCancelTransferInput {
  std::string workspace_id;
  std::string transfer_id;
};
json::ReadStatus from_json(const json::Value& v, SftpCancelTransferInput& out);

}  // namespace ostrel::core::models
