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

#define OSTREL_ENTITY_RECORD "ostrel/core/entities/sftp_entry.def", reply, SftpFileEntry, record::Forms::Write
#include "ostrel/core/entity_record.inc"

#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/sftp_session.def", listing, SftpDirectoryListing, record::Forms::Write
#include "ostrel/core/entity_record.inc"

#define OSTREL_ENTITY_RECORD "ostrel/core/entities/sftp_session.def", result, SftpOpenResult, record::Forms::Write
#include "ostrel/core/entity_record.inc"

// The state of one upload or download. The same compact text is the command reply and the
// message handed to the transfer progress callback (sftp_transfer_message).
#define OSTREL_ENTITY_RECORD "ostrel/core/entities/sftp_transfer.def", reply, SftpTransferState, record::Forms::Write
#include "ostrel/core/entity_record.inc"
// The compact JSON text of the state: the progress message and the reply alike.
std::string sftp_transfer_message(const SftpTransferState& v);

// ---------------------------------------------------------------- command arguments

#define OSTREL_ENTITY_RECORD "ostrel/core/entities/sftp_session.def", ref, SftpSessionInput, record::Forms::Read
#include "ostrel/core/entity_record.inc"

#define OSTREL_ENTITY_RECORD "ostrel/core/entities/sftp_session.def", input, SftpPathInput, record::Forms::Read
#include "ostrel/core/entity_record.inc"

#define OSTREL_ENTITY_RECORD "ostrel/core/entities/sftp_session.def", rename, SftpRenameInput, record::Forms::Read
#include "ostrel/core/entity_record.inc"

#define OSTREL_ENTITY_RECORD "ostrel/core/entities/sftp_session.def", remove, SftpDeleteInput, record::Forms::Read
#include "ostrel/core/entity_record.inc"

// `local_path` is always the file on this computer, `remote_path` the file on the server;
// the command gives the direction.
#define OSTREL_ENTITY_RECORD "ostrel/core/entities/sftp_transfer.def", input, SftpTransferInput, record::Forms::Read
#include "ostrel/core/entity_record.inc"

#define OSTREL_ENTITY_RECORD "ostrel/core/entities/sftp_transfer.def", ref, SftpCancelTransferInput, record::Forms::Read
#include "ostrel/core/entity_record.inc"

}  // namespace ostrel::core::models
