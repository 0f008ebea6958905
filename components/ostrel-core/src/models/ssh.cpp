#include "ostrel/core/models/ssh.hpp"

#include "ostrel/core/record_row.hpp"
#include "ostrel/core/sqlite.hpp"

namespace ostrel::core::models {

// ---------------------------------------------------------------- connections and host keys

std::string to_config_text(const SshConnectionConfig& v) { return json::to_string(record::write_json(v)); }

json::ReadResult<SshConnectionConfig> ssh_connection_config_from_text(std::string_view text) {
  return from_json_text<SshConnectionConfig>(text);
}

// ---------------------------------------------------------------- terminal sessions

Result<SshCommandHistoryEntry> SshCommandHistoryEntry::from_row(const sqlite::Row& row) {
  return record::read_row<SshCommandHistoryEntry>(row);
}

}  // namespace ostrel::core::models
