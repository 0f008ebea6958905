// Canonical forms: the protocol parent of an entity, the canonical payload and intent built
// from a local snapshot, and remote changes and snapshot items turned into one-entry apply
// pages. None of these does I/O except protocol_parent, which may read one column on the
// caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/core/domain.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/sync/entity.hpp"
#include "ostrel/sync/error.hpp"
#include "ostrel/sync/wire.hpp"

namespace ostrel::core::sqlite {
class Connection;
}

namespace ostrel::sync {

// ---------------------------------------------------------------- parents

// By the kind's parent rule: None gives no parent, Workspace the workspace id, ParentColumn
// the raw parent unchanged (not trimmed), which must be present and not blank (InvalidData).
SyncResult<std::optional<std::string>> canonical_parent(SyncEntityType type, std::string_view workspace_id,
                                                        std::optional<std::string_view> raw_parent);

// canonical_parent of a local entity. A ParentColumn key without a parent reads the kind's
// parent expression from its row (by id and workspace, soft-deleted rows included); a
// failed read, no row or a NULL value is StorageFailed.
SyncResult<std::optional<std::string>> protocol_parent(core::sqlite::Connection& conn,
                                                       const core::domain::DomainEntityKey& key);

// Checks a remote entity's parent against its kind's rule (None: no parent; Workspace:
// exactly the workspace id; ParentColumn: present, not blank), and that a workspace entity
// is its own workspace. Every failure is InvalidData.
SyncResult<void> validate_parent(std::string_view workspace_id, SyncEntityType type, std::string_view entity_id,
                                 const std::optional<std::string>& parent);

// ---------------------------------------------------------------- local snapshot to payload

// The unit the outbox enqueues for one entity.
struct CanonicalSnapshotIntent {
  core::domain::DomainEntityKey key;  // with the raw parent
  std::optional<std::string> protocol_parent;
  std::optional<std::string> canonical_payload_json;  // absent for a tombstone
  std::optional<std::string> deleted_at;  // present for a tombstone
  bool deleted = false;
  SyncEntityType entity_type = SyncEntityType::Workspace;
  std::int64_t revision = 0;

  friend bool operator==(const CanonicalSnapshotIntent&, const CanonicalSnapshotIntent&) = default;
};

// The key a snapshot stands for, with its raw parent (environment, parent folder or
// collection, task; a tombstone's own key).
core::domain::DomainEntityKey snapshot_key(const core::domain::DomainSnapshot& snapshot);

// The payload of a live snapshot; none for a tombstone. InvalidData when a secret variable
// carries a plain value, a plain non-sensitive one carries the redaction mark, or a
// multipart request body is not a multipart definition. A variable that is secret or judged
// sensitive (key name, secret-reference marker) is written with isSecret true and value null.
// A snapshot given up (an rvalue) gives its large texts (a request's body and scripts, a
// description) to the payload instead of copying them.
SyncResult<std::optional<json::Value>> canonical_payload(const core::domain::DomainSnapshot& snapshot);
SyncResult<std::optional<json::Value>> canonical_payload(core::domain::DomainSnapshot&& snapshot);

SyncResult<CanonicalSnapshotIntent> canonical_snapshot_intent(const core::domain::DomainSnapshot& snapshot);
SyncResult<CanonicalSnapshotIntent> canonical_snapshot_intent(core::domain::DomainSnapshot&& snapshot);

// The payload schema version an upsert payload is sent with: `stored` (the kind's), or
// kPayloadSchemaVersionBeyondEarlierKeyWords for an API request or collection, SSH task or
// step payload holding a mark or a reference the release before the one secret rule would not
// take back (a mark outside its 14 key words, a reference under one of them in a row or pair, a
// mark in a script, the settings, a description or a step's configuration). That release
// defers such a payload, keeping its own values.
std::int64_t sent_payload_schema_version(SyncEntityType type, std::int64_t stored, const json::Value& payload);

// ---------------------------------------------------------------- remote change to apply page

// entityType parsed (unknown is InvalidData), then parse_remote_change_as.
SyncResult<core::domain::ExternalApplyPage> parse_remote_change(std::string_view workspace_id,
                                                                const RemoteChange& change);

// Checks the envelope (non-blank id, versions at least 1) and parent, then builds a delete
// (no payload, an RFC 3339 deletedAt with "T" and an offset, kept as sent) or an upsert
// (schema version of this build, no deletedAt, a payload that reads as the kind's record
// and agrees with the envelope). Ids come from the envelope; a secret variable's value is
// preserveLocal, a plain one's is set. Every refusal is InvalidData.
SyncResult<core::domain::ExternalApplyPage> parse_remote_change_as(std::string_view workspace_id, SyncEntityType type,
                                                                   const RemoteChange& change);

// The item as an upsert change (cursor 0, operation id "snapshot").
SyncResult<core::domain::ExternalApplyPage> parse_snapshot_item(std::string_view workspace_id,
                                                                const SnapshotItem& item);

// The name of a "workspace" item; none for items of other kinds.
SyncResult<std::optional<std::string>> snapshot_workspace_name(std::string_view workspace_id, const SnapshotItem& item);

// An empty page with the delete in the list of its kind.
core::domain::ExternalApplyPage delete_page(SyncEntityType type, core::domain::ExternalDelete remove);

}  // namespace ostrel::sync
