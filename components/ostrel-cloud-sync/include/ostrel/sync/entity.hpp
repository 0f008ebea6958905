// The ten syncable entity kinds and the static registry that says, per kind, its wire name,
// local table, protocol parent rule, payload schema version, reader revision, topology rank
// and which engine reads it. Sync code looks a kind's row up instead of switching on it.
// Also the two injectable services of the sync runtime: the clock and the id generator.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/domain/command.hpp"
#include "ostrel/core/time.hpp"
#include "ostrel/sync/error.hpp"

namespace ostrel::core::sqlite {
class Connection;
}

namespace ostrel::sync {

// The kinds that sync carries are the domain's own.
using SyncEntityType = core::domain::DomainEntityType;

inline constexpr std::size_t sync_entity_type_count = 10;

enum class SyncParentRule : std::uint8_t {
  None,  // no protocol parent
  Workspace,  // the owning workspace's id
  ParentColumn,  // another entity, read with parent_sql
};

// The engine that reads a kind's local snapshot. Connection: chosen per row by
// connections.connection_type.
enum class SyncAdapterKind : std::uint8_t { Workspace, Connection, ApiClient, SshTask };

// What may depend on an entity when a dead intent is resolved with the remote state.
enum class SyncDependentsKind : std::uint8_t { WorkspaceRoot, NoDependents, EnvironmentVariables, ApiTree, TaskSteps };

struct SyncEntityDescriptor {
  SyncEntityType entity_type;
  core::domain::DomainEntityType domain_entity_type;
  SyncParentRule parent_rule;
  std::span<const SyncEntityType> allowed_parents;  // ParentColumn only
  std::string_view wire_name;
  std::string_view local_table;
  // SQL expression on a row of local_table giving the raw parent id; "NULL" without one.
  std::string_view parent_sql;
  // Column holding the owning workspace id; empty for the workspace row (its "id").
  std::string_view workspace_column;
  std::int64_t payload_schema_version;
  std::int64_t reader_revision;
  std::int64_t topology_rank;  // parents below children
  bool live_listed;
  SyncAdapterKind adapter;
  SyncDependentsKind dependents;

  // workspace_column, or "id" for the workspace row.
  std::string_view workspace_column_or_id() const noexcept {
    return workspace_column.empty() ? std::string_view("id") : workspace_column;
  }
};

// The registry rows in SyncEntityType order.
std::span<const SyncEntityDescriptor, sync_entity_type_count> sync_entity_registry() noexcept;
const SyncEntityDescriptor& descriptor(SyncEntityType type) noexcept;

// Exact, case-sensitive match of the ten wire names; anything else is InvalidData.
SyncResult<SyncEntityType> parse_sync_entity_type(std::string_view text);
std::optional<SyncEntityType> known_sync_entity_type(std::string_view text) noexcept;
std::string_view as_str(SyncEntityType type) noexcept;
std::int64_t topology_rank(SyncEntityType type) noexcept;
std::int64_t reader_revision(SyncEntityType type) noexcept;
std::int64_t payload_schema_version(SyncEntityType type) noexcept;
// The payload schema version of an API collection or request, SSH task or step payload holding
// a mark or a reference that the release before the one secret rule would not take back (its
// take-back knows 14 key words only). That release reads version 1 alone and defers a newer payload, so
// it keeps its own values rather than writing the marker over them; the payload itself is the
// same as in version 1.
inline constexpr std::int64_t kPayloadSchemaVersionBeyondEarlierKeyWords = 2;
// The newest payload schema version this build reads for the kind (it reads every version
// from payload_schema_version up to it).
std::int64_t newest_payload_schema_version(SyncEntityType type) noexcept;

inline core::domain::DomainEntityType to_domain(SyncEntityType t) noexcept {
  return static_cast<core::domain::DomainEntityType>(t);
}
inline SyncEntityType from_domain(core::domain::DomainEntityType t) noexcept { return static_cast<SyncEntityType>(t); }

namespace entity_registry {

const SyncEntityDescriptor& sync_entity_descriptor_for_domain(core::domain::DomainEntityType type) noexcept;
// The row's rank, or 100 for a text that is no wire name (unknown kinds sort last).
std::int64_t topology_rank_for_wire(std::string_view wire) noexcept;
// The row's reader revision, or 0 for a text that is no wire name.
std::int64_t reader_revision_for_wire(std::string_view wire) noexcept;

// The keys of the workspace's live rows (deleted_at NULL) of every listed kind, each with its
// raw parent, ordered by (topology rank, wire name, entity id) with bytewise text order.
// Empty when the workspace row itself is missing or soft-deleted. Runs on the caller's
// connection or transaction; any SQL failure is StorageFailed.
SyncResult<std::vector<core::domain::DomainEntityKey>> live_syncable_entity_keys_on(core::sqlite::Connection& conn,
                                                                                    std::string_view workspace_id);

// The revision of the entity's local row, and whether the row is soft-deleted, found by id
// and (but for the workspace) the local workspace. No row, or any SQL failure, is
// StorageFailed.
SyncResult<std::int64_t> local_revision_on(core::sqlite::Connection& conn, SyncEntityType type,
                                           std::string_view entity_id, std::string_view local_workspace_id);
SyncResult<bool> local_deleted_on(core::sqlite::Connection& conn, SyncEntityType type, std::string_view entity_id,
                                  std::string_view local_workspace_id);

}  // namespace entity_registry

// The current instant in UTC. Implementations are shared between threads.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual core::time::Instant now() const = 0;
};

class SystemClock final : public Clock {
 public:
  core::time::Instant now() const override { return core::time::now(); }
};

// New identifier texts. Implementations are shared between threads.
class IdGenerator {
 public:
  virtual ~IdGenerator() = default;
  virtual std::string next_id() const = 0;
};

// Random version 4 UUIDs, lower-case and hyphenated.
class UuidGenerator final : public IdGenerator {
 public:
  std::string next_id() const override;
};

struct SyncDependencies {
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<const IdGenerator> ids;

  // A SystemClock and a UuidGenerator.
  static SyncDependencies defaults();
};

}  // namespace ostrel::sync
