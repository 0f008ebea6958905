/*
 * Decides whether a record arriving from the cloud can be applied, has to be set aside as
 * unsupported, or is malformed. Remote changes and snapshot items both go through
 * remote_entity_disposition, which judges the kind, the operation and the payload version before
 * subtypes looks inside the payload. The checks there answer Pass, Defer for a well-formed value
 * this code does not know, or Invalid for a wrong shape, and the first answer other than Pass ends
 * the check. No state is kept between calls.
 */
#include "ostrel/sync/compatibility.hpp"

#include <algorithm>
#include <initializer_list>

#include "ostrel/core/domain/connection.hpp"
#include "ostrel/core/models/body_kind.hpp"
#include "ostrel/core/models/request_auth.hpp"
#include "ostrel/core/record.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/sync/payload.hpp"

namespace ostrel::sync {
namespace {

using json::Value;
using Disposition = RemoteEntityDisposition;

// The payload members looked at here, by the fields of the payloads that hold them.
using core::record::key_of;
using SshSettings = core::domain::ConnectionSnapshotConfig::Ssh;
using DatabaseSettings = core::domain::ConnectionSnapshotConfig::Database;
constexpr std::string_view kEnvironmentType = key_of(&WorkspacePayload::environment_type);
constexpr std::string_view kMcpPolicy = key_of(&WorkspacePayload::mcp_policy);
constexpr std::string_view kConnectionType = key_of(&ConnectionPayload::connection_type);
constexpr std::string_view kConfig = key_of(&ConnectionPayload::config);
constexpr std::string_view kAuthMethod = key_of(&SshSettings::auth_method);
constexpr std::string_view kDriver = key_of(&DatabaseSettings::driver);
constexpr std::string_view kSslMode = key_of(&DatabaseSettings::ssl_mode);
constexpr std::string_view kAuthJson = key_of(&ApiRequestPayload::auth_json);
constexpr std::string_view kBodyKind = key_of(&ApiRequestPayload::body_kind);
constexpr std::string_view kScriptSchemaVersion = key_of(&ApiRequestPayload::script_schema_version);
constexpr std::string_view kStepType = key_of(&SshTaskStepPayload::step_type);
constexpr std::string_view kConfigVersion = key_of(&SshTaskStepPayload::config_version);
// A lookup under an empty name would miss the real member, and a missing member passes, so an
// empty name would silently switch its check off. The build stops here instead.
static_assert(!kEnvironmentType.empty() && !kMcpPolicy.empty() && !kConnectionType.empty() && !kConfig.empty() &&
              !kAuthMethod.empty() && !kDriver.empty() && !kSslMode.empty() && !kAuthJson.empty() &&
              !kBodyKind.empty() && !kScriptSchemaVersion.empty() && !kStepType.empty() && !kConfigVersion.empty());

// One subtype check's outcome: no constraint broken, a deferral, or a refusal.
enum class Check : std::uint8_t { Pass, Defer, Invalid };

bool one_of(std::string_view text, std::initializer_list<std::string_view> accepted) {
  return std::find(accepted.begin(), accepted.end(), text) != accepted.end();
}

// A missing or null member passes; a string is compared with the accepted values; any
// other type is invalid.
Check string_member(const Value& object, std::string_view member, std::initializer_list<std::string_view> accepted) {
  // The result has two layers: the outer one fails on a wrong type, the inner one is empty for a
  // missing or null member.
  auto text = string_field(object, member);
  if (!text) return Check::Invalid;
  if (!*text) return Check::Pass;
  return one_of(**text, accepted) ? Check::Pass : Check::Defer;
}

// A version member when present and not null: an integer of at least 1; 1 passes, more defers.
Check version_member(const Value& object, std::string_view member) {
  const Value* v = object.find(member);
  if (v == nullptr || v->is_null()) return Check::Pass;
  auto n = v->as_i64();
  if (!v->is_number() || !n || *n < 1) return Check::Invalid;
  return *n == 1 ? Check::Pass : Check::Defer;
}

// The member is a string that itself holds JSON, so its text is parsed here and must give an
// object.
Check auth_json(const Value& payload) {
  const Value* v = payload.find(kAuthJson);
  if (v == nullptr || v->is_null()) return Check::Pass;
  if (!v->is_string()) return Check::Invalid;
  // The redaction marker is not JSON and would be refused by the parse below, so it has to be let
  // through first.
  if (v->as_string() == "<redacted>") return Check::Pass;
  auto parsed = json::parse(v->as_string());
  if (!parsed || !parsed->is_object()) return Check::Invalid;
  const Value* type = parsed->find("type");
  if (type == nullptr) return Check::Pass;
  // A null type is refused here, unlike a null member read through string_field; only an absent
  // one passes.
  if (!type->is_string()) return Check::Invalid;
  return core::models::known_auth_type(type->as_string()) ? Check::Pass : Check::Defer;
}

Check connection(const Value& payload) {
  if (Check c = string_member(payload, kConnectionType, {"database", "ssh"}); c != Check::Pass) return c;
  const Value* config = payload.find(kConfig);
  // Only an absent config passes. A null one is not an object and is refused on the next line.
  if (config == nullptr) return Check::Pass;
  if (!config->is_object()) return Check::Invalid;
  if (Check c = string_member(*config, "kind", {"database", "ssh"}); c != Check::Pass) return c;
  auto type = string_field(payload, kConnectionType);
  auto kind = string_field(*config, "kind");
  if (!type || !kind) return Check::Invalid;
  // The subtype may stand in two places, which must agree: a connection type of ssh beside a
  // config kind of database is invalid, while either one alone is enough.
  if (*type && *kind && **type != **kind) return Check::Invalid;
  std::optional<std::string> subtype = *kind ? *kind : *type;
  if (!subtype) return Check::Pass;
  if (*subtype == "ssh") {
    auto method = string_field(*config, kAuthMethod);
    if (!method) return Check::Invalid;
    if (*method && !one_of(**method, {"none", "password", "private-key"})) return Check::Defer;
    return Check::Pass;
  }
  // Only database is left here, since both strings were limited to database and ssh above. Both
  // members are checked for their type before either value is judged, so an unknown driver beside
  // a numeric SSL mode is invalid, not deferred.
  auto driver = string_field(*config, kDriver);
  if (!driver) return Check::Invalid;
  auto ssl = string_field(*config, kSslMode);
  if (!ssl) return Check::Invalid;
  if (*driver && !one_of(**driver, {"mysql", "sqlite", "postgres"})) return Check::Defer;
  if (*ssl && !one_of(**ssl, {"prefer", "disable", "require", "verify-ca", "verify-full"})) return Check::Defer;
  return Check::Pass;
}

Check subtypes(SyncEntityType type, const Value& payload) {
  switch (type) {
    case SyncEntityType::Workspace: {
      if (Check c = string_member(payload, kEnvironmentType, {"dev", "test", "prod"}); c != Check::Pass) return c;
      auto policy = string_field(payload, kMcpPolicy);
      if (!policy) return Check::Invalid;
      if (*policy && !one_of(**policy, {"auto", "guarded", "disabled", "read_only", "full_access"}))
        return Check::Defer;
      return Check::Pass;
    }
    case SyncEntityType::Connection:
      return connection(payload);
    case SyncEntityType::ApiRequest: {
      auto body_kind = string_field(payload, kBodyKind);
      if (!body_kind) return Check::Invalid;
      if (*body_kind && !core::models::known_body_kind(**body_kind)) return Check::Defer;
      if (Check c = version_member(payload, kScriptSchemaVersion); c != Check::Pass) return c;
      return auth_json(payload);
    }
    case SyncEntityType::SshTaskStep: {
      if (Check c = string_member(payload, kStepType, {"upload", "download", "command"}); c != Check::Pass) return c;
      return version_member(payload, kConfigVersion);
    }
    default:
      // The other kinds are judged by their version and by the payload being an object alone.
      return Check::Pass;
  }
}

}  // namespace

SyncResult<std::optional<std::string>> string_field(const Value& object, std::string_view member) {
  const Value* v = object.find(member);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return sync_fail(SyncError::InvalidData);
  return std::optional<std::string>(v->as_string());
}

SyncResult<Disposition> remote_entity_disposition(std::string_view entity_type, SyncOperation operation,
                                                  std::int64_t version, const std::optional<Value>& payload) {
  auto type = known_sync_entity_type(entity_type);
  // This comes before the other checks, so an unknown kind is reported as such even with version 0
  // or without a payload.
  if (!type) return Disposition::unknown_entity_type();
  if (version < 1) return sync_fail(SyncError::InvalidData);
  if (operation == SyncOperation::Delete) {
    // A JSON null held in the optional still counts as a payload. A deletion is not compared with
    // the newest version, as there is no content to understand.
    if (payload) return sync_fail(SyncError::InvalidData);
    return Disposition::supported(*type);
  }
  const std::int64_t own = payload_schema_version(*type);
  // Newer versions leave before the payload is looked at, because its shape may have changed. If
  // own were 2 and the newest 3, version 4 would be unsupported, 1 would be invalid, and 2 and 3
  // would go on to the subtype checks.
  if (version > newest_payload_schema_version(*type)) return Disposition::unsupported();
  if (!payload || version < own || !payload->is_object()) return sync_fail(SyncError::InvalidData);
  switch (subtypes(*type, *payload)) {
    case Check::Pass:
      return Disposition::supported(*type);
    case Check::Defer:
      return Disposition::unsupported();
    case Check::Invalid:
      break;
  }
  return sync_fail(SyncError::InvalidData);
}

SyncResult<Disposition> remote_change_disposition(const RemoteChange& change) {
  return remote_entity_disposition(change.entity_type, change.operation, change.payload_schema_version, change.payload);
}

SyncResult<Disposition> snapshot_item_disposition(const SnapshotItem& item) {
  // The payload is always wrapped, so the missing payload case cannot arise; a null one fails the
  // object check instead, unless its version is already too new.
  return remote_entity_disposition(item.entity_type, SyncOperation::Upsert, item.payload_schema_version,
                                   std::optional<Value>(item.payload));
}

}  // namespace ostrel::sync
