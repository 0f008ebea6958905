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
constexpr auto record_description(std::type_identity<SftpFileEntry>) {
  using R = SftpFileEntry;
  using record::field;
  return record::describe<R>("SftpFileEntry", record::Forms::Write, field("name", &R::name), field("path", &R::path),
                             field("kind", &R::kind).page("SftpEntryKind | (string & {})"), field("size", &R::size),
                             field("modifiedAt", &R::modified_at), field("permissions", &R::permissions),
                             field("linkTarget", &R::link_target));
}

struct SftpDirectoryListing {
  std::string workspace_id;
  std::string session_id;
  std::string connection_id;
  std::string path;
  std::vector<SftpFileEntry> entries;
};
constexpr auto record_description(std::type_identity<SftpDirectoryListing>) {
  using R = SftpDirectoryListing;
  using record::field;
  return record::describe<R>("SftpDirectoryListing", record::Forms::Write, field("workspaceId", &R::workspace_id),
                             field("sessionId", &R::session_id), field("connectionId", &R::connection_id),
                             field("path", &R::path), field("entries", &R::entries));
}

struct SftpOpenResult {
  std::string workspace_id;
  std::string session_id;
  std::string connection_id;
  std::string home_path;
};
constexpr auto record_description(std::type_identity<SftpOpenResult>) {
  using R = SftpOpenResult;
  using record::field;
  return record::describe<R>("SftpOpenResult", record::Forms::Write, field("workspaceId", &R::workspace_id),
                             field("sessionId", &R::session_id), field("connectionId", &R::connection_id),
                             field("homePath", &R::home_path));
}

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
constexpr auto record_description(std::type_identity<SftpTransferState>) {
  using R = SftpTransferState;
  using record::field;
  return record::describe<R>(
      "SftpTransferState", record::Forms::Write, field("transferId", &R::transfer_id),
      field("workspaceId", &R::workspace_id), field("sessionId", &R::session_id),
      field("connectionId", &R::connection_id), field("direction", &R::direction).page("SftpTransferDirection"),
      field("localPath", &R::local_path), field("remotePath", &R::remote_path),
      field("transferredBytes", &R::transferred_bytes), field("totalBytes", &R::total_bytes),
      field("bytesPerSecond", &R::bytes_per_second), field("status", &R::status).page("SftpTransferStatus"),
      field("error", &R::error), field("startedAt", &R::started_at), field("finishedAt", &R::finished_at));
}
// The compact JSON text of the state: the progress message and the reply alike.
std::string sftp_transfer_message(const SftpTransferState& v);

// ---------------------------------------------------------------- command arguments

struct SftpSessionInput {
  std::string workspace_id;
  std::string session_id;
};
constexpr auto record_description(std::type_identity<SftpSessionInput>) {
  using R = SftpSessionInput;
  return record::describe<R>("SftpSessionInput", record::Forms::Read, record::field("workspaceId", &R::workspace_id),
                             record::field("sessionId", &R::session_id));
}

struct SftpPathInput {
  std::string workspace_id;
  std::string session_id;
  std::string path;
};
constexpr auto record_description(std::type_identity<SftpPathInput>) {
  using R = SftpPathInput;
  using record::field;
  return record::describe<R>("SftpPathInput", record::Forms::Read, field("workspaceId", &R::workspace_id),
                             field("sessionId", &R::session_id), field("path", &R::path));
}

struct SftpRenameInput {
  std::string workspace_id;
  std::string session_id;
  std::string old_path;
  std::string new_path;
};
constexpr auto record_description(std::type_identity<SftpRenameInput>) {
  using R = SftpRenameInput;
  using record::field;
  return record::describe<R>("SftpRenameInput", record::Forms::Read, field("workspaceId", &R::workspace_id),
                             field("sessionId", &R::session_id), field("oldPath", &R::old_path),
                             field("newPath", &R::new_path));
}

struct SftpDeleteInput {
  std::string workspace_id;
  std::string session_id;
  std::string path;
  bool is_directory = false;
};
constexpr auto record_description(std::type_identity<SftpDeleteInput>) {
  using R = SftpDeleteInput;
  using record::field;
  return record::describe<R>("SftpDeleteInput", record::Forms::Read, field("workspaceId", &R::workspace_id),
                             field("sessionId", &R::session_id), field("path", &R::path),
                             field("isDirectory", &R::is_directory));
}

// `local_path` is always the file on this computer, `remote_path` the file on the server;
// the command gives the direction.
struct SftpTransferInput {
  std::string workspace_id;
  std::string session_id;
  std::string local_path;
  std::string remote_path;
  bool overwrite = false;
};
constexpr auto record_description(std::type_identity<SftpTransferInput>) {
  using R = SftpTransferInput;
  using record::field;
  return record::describe<R>(
      "SftpTransferInput", record::Forms::Read, field("workspaceId", &R::workspace_id),
      field("sessionId", &R::session_id),
      field("localPath", &R::local_path)
          .page_comment("The file on this computer: the source of an upload, the target of a download."),
      field("remotePath", &R::remote_path), field("overwrite", &R::overwrite).defaulted().optional_on_page());
}

struct SftpCancelTransferInput {
  std::string workspace_id;
  std::string transfer_id;
};
constexpr auto record_description(std::type_identity<SftpCancelTransferInput>) {
  using R = SftpCancelTransferInput;
  return record::describe<R>("SftpCancelTransferInput", record::Forms::Read,
                             record::field("workspaceId", &R::workspace_id),
                             record::field("transferId", &R::transfer_id));
}

}  // namespace ostrel::core::models
