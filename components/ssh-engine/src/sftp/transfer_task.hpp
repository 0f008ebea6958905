// What a transfer's thread owns.
#pragma once

#include <memory>
#include <string>

#include "ostrel/ssh/ssh_service.hpp"

namespace ostrel::ssh {

struct SshService::TransferTask {
  std::string transfer_id;
  std::string session_id;
  std::string connection_id;  // whose server holds an upload's temporary file
  std::string remote_path;  // normalized
  std::string local_path;  // as the caller gave it
  std::string direction;
  std::shared_ptr<sftp::Client> client;
  core::CancelToken cancel;  // raised by a cancel request or the session's end
  std::uint64_t generation = 0;
  bool overwrite = false;
};

}  // namespace ostrel::ssh
