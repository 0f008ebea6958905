// Triage of remote entities before any typed reading: supported, deferred (a kind or a
// subtype value this build does not know, or a newer payload schema) or invalid.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/core/json.hpp"
#include "ostrel/sync/entity.hpp"
#include "ostrel/sync/error.hpp"
#include "ostrel/sync/wire.hpp"

namespace ostrel::sync {

struct RemoteEntityDisposition {
  enum class Kind : std::uint8_t {
    Supported,
    UnknownEntityType,  // deferred: the wire name is not in the registry
    Unsupported,  // deferred: newer payload schema or unknown subtype value
  };
  Kind kind = Kind::Supported;
  std::optional<SyncEntityType> entity_type;  // Supported only

  static RemoteEntityDisposition supported(SyncEntityType t) { return {Kind::Supported, t}; }
  static RemoteEntityDisposition unknown_entity_type() { return {Kind::UnknownEntityType, std::nullopt}; }
  static RemoteEntityDisposition unsupported() { return {Kind::Unsupported, std::nullopt}; }
  bool deferred() const noexcept { return kind != Kind::Supported; }
  // "supported" or "deferred_compatibility", as the staging table stores it.
  std::string_view compatibility_state() const noexcept { return deferred() ? "deferred_compatibility" : "supported"; }

  friend bool operator==(const RemoteEntityDisposition&, const RemoteEntityDisposition&) = default;
};

// The first deferral or refusal found decides; InvalidData for a malformed change (version
// below 1, a delete with a payload, an upsert without an object payload or with an older
// schema, a subtype member of the wrong JSON type, connection kinds that disagree).
SyncResult<RemoteEntityDisposition> remote_entity_disposition(std::string_view entity_type, SyncOperation operation,
                                                              std::int64_t payload_schema_version,
                                                              const std::optional<json::Value>& payload);
SyncResult<RemoteEntityDisposition> remote_change_disposition(const RemoteChange& change);
SyncResult<RemoteEntityDisposition> snapshot_item_disposition(const SnapshotItem& item);

// A member read as text: missing or null gives none, a string its text, any other JSON type
// InvalidData.
SyncResult<std::optional<std::string>> string_field(const json::Value& object, std::string_view member);

}  // namespace ostrel::sync
