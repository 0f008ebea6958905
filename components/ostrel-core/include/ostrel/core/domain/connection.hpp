// Connection snapshots, the kind-tagged connection settings, external connection changes,
// their validators and the connection mutation builder.
//
// No secret, credential reference, key path or SQLite file path ever travels in these
// records: they stay with the local rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/domain/command.hpp"
#include "ostrel/core/json.hpp"

namespace ostrel::core::domain {

// Kind-specific connection settings. JSON: one object with the tag under "kind" beside the
// variant's own keys, e.g. {"authMethod":"password","kind":"ssh","username":"deploy"}.
struct ConnectionSnapshotConfig {
  struct Ssh {
    std::string username;
    std::string auth_method;
    friend bool operator==(const Ssh&, const Ssh&) = default;
  };
  struct Database {
    std::string driver;
    std::optional<std::string> database_name;
    std::optional<std::string> username;
    std::optional<std::string> ssl_mode;
    bool read_only = false;
    friend bool operator==(const Database&, const Database&) = default;
  };

  std::variant<Ssh, Database> settings;

  bool is_ssh() const noexcept { return std::holds_alternative<Ssh>(settings); }
  bool is_database() const noexcept { return std::holds_alternative<Database>(settings); }
  const Ssh* ssh() const noexcept { return std::get_if<Ssh>(&settings); }
  const Database* database() const noexcept { return std::get_if<Database>(&settings); }

  json::Value serialize() const;
  static json::ReadResult<ConnectionSnapshotConfig> deserialize(json::Value v);
  friend bool operator==(const ConnectionSnapshotConfig&, const ConnectionSnapshotConfig&) = default;
};

json::Value to_json(const ConnectionSnapshotConfig& c);
json::ReadStatus from_json(const json::Value& v, ConnectionSnapshotConfig& out);

struct ConnectionSnapshot {
  std::string id;
  std::string workspace_id;
  std::string connection_type;  // "ssh" or "database"
  std::string name;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  ConnectionSnapshotConfig config;
  std::string created_at;
  std::string updated_at;
  std::int64_t revision = 0;

  json::Value serialize() const;
  friend bool operator==(const ConnectionSnapshot&, const ConnectionSnapshot&) = default;
};

json::Value to_json(const ConnectionSnapshot& s);

struct ExternalConnectionUpsert {
  std::string id;
  std::string workspace_id;
  std::string connection_type;
  std::string name;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  ConnectionSnapshotConfig config;
  std::string created_at;
  std::string updated_at;

  static json::ReadResult<ExternalConnectionUpsert> deserialize(json::Value v);
  friend bool operator==(const ExternalConnectionUpsert&, const ExternalConnectionUpsert&) = default;
};

json::ReadStatus from_json(const json::Value& v, ExternalConnectionUpsert& out);

using ExternalConnectionApply = ExternalApply<ExternalConnectionUpsert>;

// Entity type Connection, no parent, non-blank workspace and entity ids.
Status validate_connection_domain_key(const DomainEntityKey& key);
// The key rules, then a non-blank deleted_at (not parsed as a time).
Status validate_external_connection_delete(const ExternalDelete& change);
// Non-blank id, workspace id, connection type and timestamps; nothing else is looked at.
Status validate_external_connection_upsert(const ExternalConnectionUpsert& upsert);

// The mutation of a connection save, delete or external apply; copies the ids as given.
DomainMutation connection_mutation(const CommandContext& context, DomainOperation operation,
                                   std::string_view workspace_id, std::string_view connection_id,
                                   std::int64_t revision);

}  // namespace ostrel::core::domain
