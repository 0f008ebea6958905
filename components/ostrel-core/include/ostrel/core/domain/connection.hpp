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

// The variants' own keys; the readers name them as struct variants.
// The variants' fields, shared with the bundle's connection settings.
template <class R>
constexpr auto ssh_settings_fields() {
  using record::field;
  return record::fields(field("username", &R::username), field("authMethod", &R::auth_method));
}
template <class R>
constexpr auto database_settings_fields() {
  using record::field;
  return record::fields(field("driver", &R::driver), field("databaseName", &R::database_name),
                        field("username", &R::username), field("sslMode", &R::ssl_mode),
                        field("readOnly", &R::read_only));
}
constexpr auto record_description(std::type_identity<ConnectionSnapshotConfig::Ssh>) {
  using R = ConnectionSnapshotConfig::Ssh;
  return record::describe<R>("variant ConnectionSnapshotConfig::Ssh", record::Forms::Json, ssh_settings_fields<R>());
}
constexpr auto record_description(std::type_identity<ConnectionSnapshotConfig::Database>) {
  using R = ConnectionSnapshotConfig::Database;
  return record::describe<R>("variant ConnectionSnapshotConfig::Database", record::Forms::Json,
                             database_settings_fields<R>());
}

json::Value to_json(const ConnectionSnapshotConfig& c);
json::ReadStatus from_json(const json::Value& v, ConnectionSnapshotConfig& out);

// A port as an unsigned number, or null.
json::Value port_or_null(const std::optional<std::uint16_t>& port);

// The fields of a connection that mean the same on every computer (the bundle's connection
// record has these after its id); `read_config` replaces the settings' reader where one is
// given.
template <class R, class Config = decltype(R::config)>
constexpr auto connection_portable_fields(json::ReadStatus (*read_config)(const json::Value&, Config&) = nullptr) {
  using record::field;
  return record::fields(field("connectionType", &R::connection_type), field("name", &R::name), field("host", &R::host),
                        field("port", &R::port).writer(port_or_null), field("config", &R::config).reader(read_config));
}

// The fields of a connection's snapshot, upsert and sync payload, in their order.
template <class R>
constexpr auto connection_fields(json::ReadStatus (*read_config)(const json::Value&,
                                                                 ConnectionSnapshotConfig&) = nullptr) {
  using record::field;
  return record::fields(record::fields(field("id", &R::id), field("workspaceId", &R::workspace_id)),
                        connection_portable_fields<R>(read_config),
                        record::fields(field("createdAt", &R::created_at), field("updatedAt", &R::updated_at)));
}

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
constexpr auto record_description(std::type_identity<ConnectionSnapshot>) {
  using R = ConnectionSnapshot;
  return record::describe<R>("ConnectionSnapshot", record::Forms::Write, connection_fields<R>(),
                             record::field("revision", &R::revision));
}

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
constexpr auto record_description(std::type_identity<ExternalConnectionUpsert>) {
  using R = ExternalConnectionUpsert;
  return record::describe<R>("ExternalConnectionUpsert", record::Forms::Read, connection_fields<R>());
}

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
