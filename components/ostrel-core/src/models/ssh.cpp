#include "ostrel/core/models/ssh.hpp"

#include "ostrel/core/record_row.hpp"
#include "ostrel/core/sqlite.hpp"

namespace ostrel::core::models {

// ---------------------------------------------------------------- connections and host keys

json::Value connection_target(const SshConnection& c) {
  json::Value out = json::Value::object();
  out.insert("authKind", c.auth_kind);
  out.insert("host", c.host);
  out.insert("keyPath", c.key_path ? json::Value(*c.key_path) : json::Value(nullptr));
  out.insert("port", static_cast<std::uint64_t>(c.port));
  out.insert("username", c.username);
  return out;
}

std::string to_config_text(const SshConnectionConfig& v) { return json::to_string(record::write_json(v)); }

json::ReadResult<SshConnectionConfig> ssh_connection_config_from_text(std::string_view text) {
  return from_json_text<SshConnectionConfig>(text);
}

// ---------------------------------------------------------------- terminal sessions

Result<SshCommandHistoryEntry> SshCommandHistoryEntry::from_row(const sqlite::Row& row) {
  return record::read_row<SshCommandHistoryEntry>(row);
}

}  // namespace ostrel::core::models
