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
#define OSTREL_ENTITY_MEMBERS reply
#include "ostrel/core/entities/sftp_entry.def"

  friend bool operator==(const SftpFileEntry&, const SftpFileEntry&) = default;
};
#define OSTREL_ENTITY_DESCRIPTION reply, SftpFileEntry, "SftpFileEntry", record::Forms::Write
#include "ostrel/core/entities/sftp_entry.def"

struct SftpDirectoryListing {
#define OSTREL_ENTITY_MEMBERS listing
#include "ostrel/core/entities/sftp_session.def"
};
#define OSTREL_ENTITY_DESCRIPTION listing, SftpDirectoryListing, "SftpDirectoryListing", record::Forms::Write
#include "ostrel/core/entities/sftp_session.def"

struct SftpOpenResult {
#define OSTREL_ENTITY_MEMBERS result
#include "ostrel/core/entities/sftp_session.def"
};
#define OSTREL_ENTITY_DESCRIPTION result, SftpOpenResult, "SftpOpenResult", record::Forms::Write
#include "ostrel/core/entities/sftp_session.def"

// The state of one upload or download. The same compact text is the command reply and the
// message handed to the transfer progress callback (sftp_transfer_message).
struct SftpTransferState {
#define OSTREL_ENTITY_MEMBERS reply
#include "ostrel/core/entities/sftp_transfer.def"

  friend bool operator==(const SftpTransferState&, const SftpTransferState&) = default;
};
#define OSTREL_ENTITY_DESCRIPTION reply, SftpTransferState, "SftpTransferState", record::Forms::Write
#include "ostrel/core/entities/sftp_transfer.def"
// The compact JSON text of the state: the progress message and the reply alike.
std::string sftp_transfer_message(const SftpTransferState& v);

// ---------------------------------------------------------------- command arguments

struct SftpSessionInput {
#define OSTREL_ENTITY_MEMBERS ref
#include "ostrel/core/entities/sftp_session.def"
};
#define OSTREL_ENTITY_DESCRIPTION ref, SftpSessionInput, "SftpSessionInput", record::Forms::Read
#include "ostrel/core/entities/sftp_session.def"

struct SftpPathInput {
#define OSTREL_ENTITY_MEMBERS input
#include "ostrel/core/entities/sftp_session.def"
};
#define OSTREL_ENTITY_DESCRIPTION input, SftpPathInput, "SftpPathInput", record::Forms::Read
#include "ostrel/core/entities/sftp_session.def"

struct SftpRenameInput {
#define OSTREL_ENTITY_MEMBERS rename
#include "ostrel/core/entities/sftp_session.def"
};
#define OSTREL_ENTITY_DESCRIPTION rename, SftpRenameInput, "SftpRenameInput", record::Forms::Read
#include "ostrel/core/entities/sftp_session.def"

struct SftpDeleteInput {
#define OSTREL_ENTITY_MEMBERS remove
#include "ostrel/core/entities/sftp_session.def"
};
#define OSTREL_ENTITY_DESCRIPTION remove, SftpDeleteInput, "SftpDeleteInput", record::Forms::Read
#include "ostrel/core/entities/sftp_session.def"

// `local_path` is always the file on this computer, `remote_path` the file on the server;
// the command gives the direction.
struct SftpTransferInput {
#define OSTREL_ENTITY_MEMBERS input
#include "ostrel/core/entities/sftp_transfer.def"
};
#define OSTREL_ENTITY_DESCRIPTION input, SftpTransferInput, "SftpTransferInput", record::Forms::Read
#include "ostrel/core/entities/sftp_transfer.def"

struct SftpCancelTransferInput {
#define OSTREL_ENTITY_MEMBERS ref
#include "ostrel/core/entities/sftp_transfer.def"
};
#define OSTREL_ENTITY_DESCRIPTION ref, SftpCancelTransferInput, "SftpCancelTransferInput", record::Forms::Read
#include "ostrel/core/entities/sftp_transfer.def"

}  // namespace ostrel::core::models
