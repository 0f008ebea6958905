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
#include <tuple>
#include <variant>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/domain/command.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/record.hpp"

namespace ostrel::core::domain {

// Kind-specific connection settings. JSON: one object with the tag under "kind" beside the
// variant's own keys, e.g. {"authMethod":"password","kind":"ssh","username":"deploy"}.
struct ConnectionSnapshotConfig {
  struct Ssh {
#define OSTREL_ENTITY_MEMBERS settings
#include "ostrel/core/entities/ssh_connection.def"
    friend bool operator==(const Ssh&, const Ssh&) = default;
  };
  struct Database {
#define OSTREL_ENTITY_MEMBERS settings
#include "ostrel/core/entities/database_connection.def"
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

// The variants' own keys; the readers name them as struct variants. The bundle's connection
// settings have the same fields.
#define OSTREL_ENTITY_DESCRIPTION \
  settings, ConnectionSnapshotConfig::Ssh, "variant ConnectionSnapshotConfig::Ssh", record::Forms::Json
#include "ostrel/core/entities/ssh_connection.def"
#define OSTREL_ENTITY_DESCRIPTION \
  settings, ConnectionSnapshotConfig::Database, "variant ConnectionSnapshotConfig::Database", record::Forms::Json
#include "ostrel/core/entities/database_connection.def"

json::Value to_json(const ConnectionSnapshotConfig& c);
json::ReadStatus from_json(const json::Value& v, ConnectionSnapshotConfig& out);

// A port as an unsigned number, or null.
json::Value port_or_null(const std::optional<std::uint16_t>& port);

// The connection type is "ssh" or "database".
struct ConnectionSnapshot {
#define OSTREL_ENTITY_MEMBERS snapshot
#include "ostrel/core/entities/connection.def"

  json::Value serialize() const;
  friend bool operator==(const ConnectionSnapshot&, const ConnectionSnapshot&) = default;
};
#define OSTREL_ENTITY_DESCRIPTION snapshot, ConnectionSnapshot, "ConnectionSnapshot", record::Forms::Write
#include "ostrel/core/entities/connection.def"

json::Value to_json(const ConnectionSnapshot& s);

struct ExternalConnectionUpsert {
#define OSTREL_ENTITY_MEMBERS upsert
#include "ostrel/core/entities/connection.def"

  static json::ReadResult<ExternalConnectionUpsert> deserialize(json::Value v);
  friend bool operator==(const ExternalConnectionUpsert&, const ExternalConnectionUpsert&) = default;
};
#define OSTREL_ENTITY_DESCRIPTION upsert, ExternalConnectionUpsert, "ExternalConnectionUpsert", record::Forms::Read
#include "ostrel/core/entities/connection.def"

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
