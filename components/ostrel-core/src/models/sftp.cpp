#include "ostrel/core/models/sftp.hpp"

namespace ostrel::core::models {

std::string sftp_transfer_message(const SftpTransferState& v) { return json::to_string(to_json(v)); }

}  // namespace ostrel::core::models
