#include "ostrel/core/domain/connection.hpp"

#include <utility>

#include "domain/values.hpp"
#include "ostrel/core/json_tagged.hpp"
#include "ostrel/core/text.hpp"

namespace ostrel::core::domain {
namespace {

using json::Value;

constexpr std::string_view kConfigVariants[] = {"ssh", "database"};
constexpr json::tagged::InternallyTagged kConfigEnum{"ConnectionSnapshotConfig", "kind", kConfigVariants};

// The record readers name a record "struct <name>"; these give the struct-variant texts
// ("struct variant ConnectionSnapshotConfig::Ssh with 2 elements").
constexpr std::string_view kSshVariantName = "variant ConnectionSnapshotConfig::Ssh";
constexpr std::string_view kDatabaseVariantName = "variant ConnectionSnapshotConfig::Database";

json::ReadStatus read_ssh(const Value& body, ConnectionSnapshotConfig::Ssh& out) {
  json::RecordReader reader(body, kSshVariantName, {"username", "authMethod"});
  reader.required("username", out.username);
  reader.required("authMethod", out.auth_method);
  return reader.finish();
}

json::ReadStatus read_database(const Value& body, ConnectionSnapshotConfig::Database& out) {
  json::RecordReader reader(body, kDatabaseVariantName, {"driver", "databaseName", "username", "sslMode", "readOnly"});
  reader.required("driver", out.driver);
  reader.optional("databaseName", out.database_name);
  reader.optional("username", out.username);
  reader.optional("sslMode", out.ssl_mode);
  reader.required("readOnly", out.read_only);
  return reader.finish();
}

constexpr std::string_view kKeyFault =
    "connection domain key must use entity type Connection without a parent and include ids";

bool valid_connection_key(const DomainEntityKey& key) {
  return key.entity_type == DomainEntityType::Connection && !key.parent_entity_id &&
         !text::is_blank(key.workspace_id) && !text::is_blank(key.entity_id);
}

}  // namespace

// ------------------------------------------------------------------ settings

Value to_json(const ConnectionSnapshotConfig& c) {
  Value out = Value::object();
  if (const auto* ssh = c.ssh()) {
    out.insert("kind", Value("ssh"));
    out.insert("username", Value(ssh->username));
    out.insert("authMethod", Value(ssh->auth_method));
  } else if (const auto* db = c.database()) {
    out.insert("kind", Value("database"));
    out.insert("driver", Value(db->driver));
    out.insert("databaseName", text_or_null(db->database_name));
    out.insert("username", text_or_null(db->username));
    out.insert("sslMode", text_or_null(db->ssl_mode));
    out.insert("readOnly", Value(db->read_only));
  }
  return out;
}

json::ReadStatus from_json(const Value& v, ConnectionSnapshotConfig& out) {
  auto tagged = json::tagged::read_internally_tagged(v, kConfigEnum);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  if (tagged->variant == 0) {
    ConnectionSnapshotConfig::Ssh ssh;
    if (auto status = read_ssh(tagged->body, ssh); !status) return status;
    out.settings = std::move(ssh);
  } else {
    ConnectionSnapshotConfig::Database db;
    if (auto status = read_database(tagged->body, db); !status) return status;
    out.settings = std::move(db);
  }
  return {};
}

Value ConnectionSnapshotConfig::serialize() const { return to_json(*this); }
json::ReadResult<ConnectionSnapshotConfig> ConnectionSnapshotConfig::deserialize(Value v) {
  return json::read_as<ConnectionSnapshotConfig>(v);
}

// ------------------------------------------------------------------ snapshot and upsert

Value to_json(const ConnectionSnapshot& s) {
  Value out = Value::object();
  out.insert("id", Value(s.id));
  out.insert("workspaceId", Value(s.workspace_id));
  out.insert("connectionType", Value(s.connection_type));
  out.insert("name", Value(s.name));
  out.insert("host", text_or_null(s.host));
  out.insert("port", s.port ? Value(static_cast<unsigned>(*s.port)) : Value(nullptr));
  out.insert("config", to_json(s.config));
  out.insert("createdAt", Value(s.created_at));
  out.insert("updatedAt", Value(s.updated_at));
  out.insert("revision", Value(s.revision));
  return out;
}

Value ConnectionSnapshot::serialize() const { return to_json(*this); }

json::ReadStatus from_json(const Value& v, ExternalConnectionUpsert& out) {
  ExternalConnectionUpsert r{};
  json::RecordReader reader(
      v, "ExternalConnectionUpsert",
      {"id", "workspaceId", "connectionType", "name", "host", "port", "config", "createdAt", "updatedAt"});
  reader.required("id", r.id);
  reader.required("workspaceId", r.workspace_id);
  reader.required("connectionType", r.connection_type);
  reader.required("name", r.name);
  reader.optional("host", r.host);
  reader.optional("port", r.port);
  reader.required("config", r.config);
  reader.required("createdAt", r.created_at);
  reader.required("updatedAt", r.updated_at);
  if (auto status = reader.finish(); !status) return status;
  out = std::move(r);
  return {};
}

json::ReadResult<ExternalConnectionUpsert> ExternalConnectionUpsert::deserialize(Value v) {
  return json::read_as<ExternalConnectionUpsert>(v);
}

// ------------------------------------------------------------------ validation and mutations

Status validate_connection_domain_key(const DomainEntityKey& key) {
  if (!valid_connection_key(key)) return fail(AppError::validation(std::string(kKeyFault)));
  return {};
}

Status validate_external_connection_delete(const ExternalDelete& change) {
  if (!valid_connection_key(change.key)) return fail(AppError::validation(std::string(kKeyFault)));
  if (text::is_blank(change.deleted_at))
    return fail(AppError::validation("external connection delete requires deleted_at"));
  return {};
}

Status validate_external_connection_upsert(const ExternalConnectionUpsert& upsert) {
  if (text::is_blank(upsert.id) || text::is_blank(upsert.workspace_id) || text::is_blank(upsert.connection_type) ||
      text::is_blank(upsert.created_at) || text::is_blank(upsert.updated_at))
    return fail(AppError::validation("external connection upsert requires ids, type, and timestamps"));
  return {};
}

DomainMutation connection_mutation(const CommandContext& context, DomainOperation operation,
                                   std::string_view workspace_id, std::string_view connection_id,
                                   std::int64_t revision) {
  return make_mutation(context, DomainEntityType::Connection, operation, workspace_id, connection_id, std::nullopt,
                       revision);
}

}  // namespace ostrel::core::domain
