// The machine-local paths of a bundle: each is the key of a path in the stored settings of
// one kind of record, kept on this computer. A bundle carries them in its localPaths list
// (the entry's field is the key), never inside its records.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "ostrel/core/models/database.hpp"
#include "ostrel/core/models/ssh.hpp"
#include "ostrel/core/record.hpp"
#include "workspace_bundle/schema.hpp"

namespace ostrel::bus::workspace_bundle {

// The record a local path belongs to.
enum class LocalPathOwner : std::uint8_t {
  KeyFileConnection,  // an ssh connection with "private-key" authentication: its key file
  SqliteConnection,  // a database connection with driver "sqlite": its database file
  TransferStep,  // an "upload" or "download" task step: its local file
};

struct LocalPathField {
  std::string_view key;
  LocalPathOwner owner;
};

inline constexpr LocalPathField kKeyFilePath{core::record::key_of(&core::models::SshConnectionConfig::key_path),
                                             LocalPathOwner::KeyFileConnection};
inline constexpr LocalPathField kSqliteFilePath{
    core::record::key_of(&core::models::DatabaseConnectionConfig::sqlite_path), LocalPathOwner::SqliteConnection};
// The transfer steps' configs are written by hand (ostrel/core/models/ssh_task.hpp).
inline constexpr LocalPathField kTransferFilePath{"localPath", LocalPathOwner::TransferStep};
static_assert(!kKeyFilePath.key.empty() && !kSqliteFilePath.key.empty());

inline constexpr std::array kLocalPathFields{kKeyFilePath, kSqliteFilePath, kTransferFilePath};

// The local path field with this key, or null.
constexpr const LocalPathField* local_path_field(std::string_view key) {
  for (const auto& f : kLocalPathFields)
    if (f.key == key) return &f;
  return nullptr;
}

inline bool is_transfer_step(std::string_view step_type) { return step_type == "upload" || step_type == "download"; }

// Whether the connection is one that holds the path: its key file or its SQLite file.
inline bool holds_path(const schema::ConnectionRecord& c, LocalPathOwner owner) {
  switch (owner) {
    case LocalPathOwner::KeyFileConnection:
      return c.config.ssh() != nullptr && c.config.ssh()->auth_method == "private-key";
    case LocalPathOwner::SqliteConnection:
      return c.config.database() != nullptr && c.config.database()->driver == "sqlite";
    case LocalPathOwner::TransferStep:
      return false;
  }
  return false;
}

}  // namespace ostrel::bus::workspace_bundle
