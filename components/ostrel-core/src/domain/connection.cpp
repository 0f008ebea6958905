/*
 * Converts connection settings, snapshots and upserts to or from JSON, checks external changes and
 * builds connection mutations. The settings are either SSH or database, told apart in JSON by a
 * "kind" key that the writer adds and the reader picks the variant by. The validators report the
 * first rule broken as a validation error and change nothing.
 */
#include "ostrel/core/domain/connection.hpp"

#include <utility>

#include "domain/values.hpp"
#include "ostrel/core/json_tagged.hpp"
#include "ostrel/core/text.hpp"

namespace ostrel::core::domain {
namespace {

using json::Value;

// The order counts: from_json takes index 0 as ssh and the other as database, so swapping the
// names would read each into the wrong type.
constexpr std::string_view kConfigVariants[] = {"ssh", "database"};
constexpr json::tagged::InternallyTagged kConfigEnum{"ConnectionSnapshotConfig", "kind", kConfigVariants};

constexpr std::string_view kKeyFault =
    "connection domain key must use entity type Connection without a parent and include ids";

// Shared by the key and delete checks. Ids of blanks alone count as missing.
bool valid_connection_key(const DomainEntityKey& key) {
  return key.entity_type == DomainEntityType::Connection && !key.parent_entity_id &&
         !text::is_blank(key.workspace_id) && !text::is_blank(key.entity_id);
}

}  // namespace

// ------------------------------------------------------------------ settings

// In key order, the tag among the variant's keys.
Value to_json(const ConnectionSnapshotConfig& c) {
  // Stays an empty object, without a kind, if c holds neither variant.
  Value out = Value::object();
  if (const auto* ssh = c.ssh()) {
    out = record::write_json(*ssh).sorted();
    out.insert("kind", Value("ssh"));
  } else if (const auto* db = c.database()) {
    out = record::write_json(*db).sorted();
    out.insert("kind", Value("database"));
  }
  return out;
}

json::ReadStatus from_json(const Value& v, ConnectionSnapshotConfig& out) {
  auto tagged = json::tagged::read_internally_tagged(v, kConfigEnum);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  if (tagged->variant == 0) {
    ConnectionSnapshotConfig::Ssh ssh;
    // Read into a local first, so a failed read leaves out unchanged.
    if (auto status = record::read_json(tagged->body, ssh); !status) return status;
    out.settings = std::move(ssh);
  } else {
    ConnectionSnapshotConfig::Database db;
    if (auto status = record::read_json(tagged->body, db); !status) return status;
    out.settings = std::move(db);
  }
  return {};
}

Value ConnectionSnapshotConfig::serialize() const { return to_json(*this); }
json::ReadResult<ConnectionSnapshotConfig> ConnectionSnapshotConfig::deserialize(Value v) {
  return json::read_as<ConnectionSnapshotConfig>(v);
}

// ------------------------------------------------------------------ snapshot and upsert

Value port_or_null(const std::optional<std::uint16_t>& port) {
  // Port 22 becomes the number 22; no port becomes null rather than a missing value.
  return port ? Value(static_cast<unsigned>(*port)) : Value(nullptr);
}

// An in-memory value: every object in key order.
Value to_json(const ConnectionSnapshot& s) { return record::write_json(s).sorted(); }

Value ConnectionSnapshot::serialize() const { return to_json(*this); }

json::ReadStatus from_json(const Value& v, ExternalConnectionUpsert& out) { return record::read_json(v, out); }

json::ReadResult<ExternalConnectionUpsert> ExternalConnectionUpsert::deserialize(Value v) {
  return json::read_as<ExternalConnectionUpsert>(v);
}

// ------------------------------------------------------------------ validation and mutations

Status validate_connection_domain_key(const DomainEntityKey& key) {
  if (!valid_connection_key(key)) return fail(AppError::validation(std::string(kKeyFault)));
  return {};
}

Status validate_external_connection_delete(const ExternalDelete& change) {
  // The key is checked before the timestamp, so a delete wrong in both is reported as a key fault.
  if (!valid_connection_key(change.key)) return fail(AppError::validation(std::string(kKeyFault)));
  if (text::is_blank(change.deleted_at))
    return fail(AppError::validation("external connection delete requires deleted_at"));
  return {};
}

Status validate_external_connection_upsert(const ExternalConnectionUpsert& upsert) {
  // Presence is what counts here: the timestamps are not parsed and the type is not compared with
  // known ones.
  if (text::is_blank(upsert.id) || text::is_blank(upsert.workspace_id) || text::is_blank(upsert.connection_type) ||
      text::is_blank(upsert.created_at) || text::is_blank(upsert.updated_at))
    return fail(AppError::validation("external connection upsert requires ids, type, and timestamps"));
  return {};
}

DomainMutation connection_mutation(const CommandContext& context, DomainOperation operation,
                                   std::string_view workspace_id, std::string_view connection_id,
                                   std::int64_t revision) {
  // Passes no parent, in line with valid_connection_key(), which refuses a connection key that has
  // one.
  return make_mutation(context, DomainEntityType::Connection, operation, workspace_id, connection_id, std::nullopt,
                       revision);
}

}  // namespace ostrel::core::domain
