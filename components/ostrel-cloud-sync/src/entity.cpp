/*
 * Keeps one constexpr descriptor for each sync entity kind and answers lookups from it, by enum
 * value or by wire name. A row's position is its enum value, so enum lookups are plain indexing,
 * while wire names are searched for. The query helpers put table and column names from the
 * descriptors into their SQL and bind ids as parameters. With them a caller lists the live
 * entities of a workspace by rank, or reads one row's revision or deletion mark. A storage error
 * ends a helper at once, with no partial result.
 */
#include "ostrel/sync/entity.hpp"

#include <algorithm>
#include <string>

#include "ostrel/core/id.hpp"
#include "ostrel/core/sqlite.hpp"

namespace ostrel::sync {
namespace {

using core::domain::DomainEntityKey;
using core::domain::DomainEntityType;
using enum SyncEntityType;

// Parent kinds a row may name. Folders and requests share kApiParents because either can sit
// directly in a collection or inside a folder. The descriptors hold spans over these arrays, so
// the arrays need static storage.
constexpr std::array<SyncEntityType, 1> kEnvironmentParent = {WorkspaceEnvironment};
constexpr std::array<SyncEntityType, 2> kApiParents = {ApiCollection, ApiFolder};
constexpr std::array<SyncEntityType, 1> kTaskParent = {SshTask};
constexpr std::span<const SyncEntityType> kNoParents{};

// The folder wins when both are set: parent_folder_id 'f1' with collection_id 'c1' gives 'f1', and
// a null folder gives 'c1'.
constexpr std::string_view kApiParentSql = "COALESCE(parent_folder_id, collection_id)";

// The last number before the flag grows with depth, as in collection 1, folder 2, request 3. Rows
// without a parent column use the SQL text NULL, so one SELECT shape serves every row and
// parent_id reads as null. The workspace row leaves its workspace column empty because its own id
// is the workspace id.
constexpr std::array<SyncEntityDescriptor, sync_entity_type_count> kRegistry = {{
    {Workspace, DomainEntityType::Workspace, SyncParentRule::None, kNoParents, "workspace", "workspaces", "NULL", "", 1,
     1, 0, true, SyncAdapterKind::Workspace, SyncDependentsKind::WorkspaceRoot},
    {Connection, DomainEntityType::Connection, SyncParentRule::None, kNoParents, "connection", "connections", "NULL",
     "workspace_id", 1, 1, 1, true, SyncAdapterKind::Connection, SyncDependentsKind::NoDependents},
    {WorkspaceVariable, DomainEntityType::WorkspaceVariable, SyncParentRule::Workspace, kNoParents, "workspaceVariable",
     "workspace_variables", "NULL", "workspace_id", 1, 1, 1, true, SyncAdapterKind::Workspace,
     SyncDependentsKind::NoDependents},
    {WorkspaceEnvironment, DomainEntityType::WorkspaceEnvironment, SyncParentRule::Workspace, kNoParents,
     "workspaceEnvironment", "workspace_environments", "NULL", "workspace_id", 1, 1, 1, true,
     SyncAdapterKind::Workspace, SyncDependentsKind::EnvironmentVariables},
    {WorkspaceEnvironmentVariable, DomainEntityType::WorkspaceEnvironmentVariable, SyncParentRule::ParentColumn,
     kEnvironmentParent, "workspaceEnvironmentVariable", "workspace_environment_variables", "environment_id",
     "workspace_id", 1, 1, 2, true, SyncAdapterKind::Workspace, SyncDependentsKind::NoDependents},
    {ApiCollection, DomainEntityType::ApiCollection, SyncParentRule::Workspace, kNoParents, "apiCollection",
     "api_collections", "NULL", "workspace_id", 1, 1, 1, true, SyncAdapterKind::ApiClient, SyncDependentsKind::ApiTree},
    {ApiFolder, DomainEntityType::ApiFolder, SyncParentRule::ParentColumn, kApiParents, "apiFolder",
     "api_collection_folders", kApiParentSql, "workspace_id", 1, 1, 2, true, SyncAdapterKind::ApiClient,
     SyncDependentsKind::ApiTree},
    {ApiRequest, DomainEntityType::ApiRequest, SyncParentRule::ParentColumn, kApiParents, "apiRequest", "api_requests",
     kApiParentSql, "workspace_id", 1, 1, 3, true, SyncAdapterKind::ApiClient, SyncDependentsKind::NoDependents},
    {SshTask, DomainEntityType::SshTask, SyncParentRule::None, kNoParents, "sshTask", "ssh_task", "NULL",
     "workspace_id", 1, 1, 1, true, SyncAdapterKind::SshTask, SyncDependentsKind::TaskSteps},
    {SshTaskStep, DomainEntityType::SshTaskStep, SyncParentRule::ParentColumn, kTaskParent, "sshTaskStep",
     "ssh_task_step", "task_id", "workspace_id", 1, 1, 2, true, SyncAdapterKind::SshTask,
     SyncDependentsKind::NoDependents},
}};

// Checks at compile time that row i holds value i of both enums. Swapping two rows, or reordering
// one enum alone, stops the build instead of making descriptor() return another kind's row.
static_assert([] {
  for (std::size_t i = 0; i < kRegistry.size(); ++i)
    if (static_cast<std::size_t>(kRegistry[i].entity_type) != i ||
        static_cast<std::size_t>(kRegistry[i].domain_entity_type) != i)
      return false;
  return true;
}());

// The match is exact and case-sensitive: "apiFolder" is found, "ApiFolder" is not. The pointer
// goes into the static table and stays valid; null means an unknown name, and each caller picks
// its own answer for that.
const SyncEntityDescriptor* find_wire(std::string_view wire) noexcept {
  for (const auto& row : kRegistry)
    if (row.wire_name == wire) return &row;
  return nullptr;
}

}  // namespace

std::span<const SyncEntityDescriptor, sync_entity_type_count> sync_entity_registry() noexcept { return kRegistry; }

// The value is not range-checked, so a kind that arrives as text has to go through one of the
// wire-name parsers first.
const SyncEntityDescriptor& descriptor(SyncEntityType type) noexcept {
  return kRegistry[static_cast<std::size_t>(type)];
}

// An unknown name becomes InvalidData here, while known_sync_entity_type gives an empty optional
// for the same text.
SyncResult<SyncEntityType> parse_sync_entity_type(std::string_view text) {
  if (const auto* row = find_wire(text)) return row->entity_type;
  return sync_fail(SyncError::InvalidData);
}

std::optional<SyncEntityType> known_sync_entity_type(std::string_view text) noexcept {
  if (const auto* row = find_wire(text)) return row->entity_type;
  return std::nullopt;
}

std::string_view as_str(SyncEntityType type) noexcept { return descriptor(type).wire_name; }
std::int64_t topology_rank(SyncEntityType type) noexcept { return descriptor(type).topology_rank; }
std::int64_t reader_revision(SyncEntityType type) noexcept { return descriptor(type).reader_revision; }
std::int64_t payload_schema_version(SyncEntityType type) noexcept { return descriptor(type).payload_schema_version; }
std::int64_t newest_payload_schema_version(SyncEntityType type) noexcept {
  // These four kinds answer with the shared constant; the other six, API folders among them, have
  // the same number for both questions.
  if (type == ApiCollection || type == ApiRequest || type == SshTask || type == SshTaskStep)
    return kPayloadSchemaVersionBeyondEarlierKeyWords;
  return payload_schema_version(type);
}

namespace entity_registry {

// Indexing by the domain enum works only because the static_assert ties both enums to the same
// positions.
const SyncEntityDescriptor& sync_entity_descriptor_for_domain(DomainEntityType type) noexcept {
  return kRegistry[static_cast<std::size_t>(type)];
}

// 100 lies above the ranks in the registry, so an entity of an unknown kind sorts after the known
// ones instead of failing.
std::int64_t topology_rank_for_wire(std::string_view wire) noexcept {
  const auto* row = find_wire(wire);
  return row != nullptr ? row->topology_rank : 100;
}

std::int64_t reader_revision_for_wire(std::string_view wire) noexcept {
  const auto* row = find_wire(wire);
  return row != nullptr ? row->reader_revision : 0;
}

// Runs one query per listed kind, collects the keys and then sorts them across kinds. The first
// failed query or column read discards the keys gathered so far, so the caller gets the full list
// or an error.
SyncResult<std::vector<DomainEntityKey>> live_syncable_entity_keys_on(core::sqlite::Connection& conn,
                                                                      std::string_view workspace_id) {
  std::vector<DomainEntityKey> keys;
  for (const auto& row : kRegistry) {
    if (!row.live_listed) continue;
    // Built from registry constants only.
    std::string sql = "SELECT id, ";
    // For SshTaskStep the text becomes SELECT id, task_id AS parent_id FROM ssh_task_step WHERE
    // workspace_id = ?1 AND deleted_at IS NULL ORDER BY id. The alias gives the parent one column
    // name whatever expression produced it.
    sql += row.parent_sql;
    sql += " AS parent_id FROM ";
    sql += row.local_table;
    sql += " WHERE ";
    sql += row.workspace_column_or_id();
    sql += " = ?1 AND deleted_at IS NULL ORDER BY id";
    auto rows = conn.query(sql, {core::sqlite::Param(workspace_id)});
    if (!rows) return sync_fail(storage_failed(rows.error()));
    // The workspace row is first in the registry, so an absent or deleted workspace ends the
    // listing before the other tables are read. Children under it that are not marked deleted are
    // then not reported as live.
    if (row.entity_type == SyncEntityType::Workspace && rows->empty()) return std::vector<DomainEntityKey>{};
    for (const auto& r : *rows) {
      auto id = r.text("id");
      if (!id) return sync_fail(storage_failed(id.error()));
      // The result fails when the column cannot be read, while the optional inside it is empty for
      // SQL NULL, as for a connection.
      auto parent = r.opt_text("parent_id");
      if (!parent) return sync_fail(storage_failed(parent.error()));
      DomainEntityKey key = DomainEntityKey::make(row.domain_entity_type, workspace_id, *id);
      key.parent_entity_id = std::move(*parent);
      keys.push_back(std::move(key));
    }
  }
  // Lower ranks come first, so collections precede folders and folders precede requests. Kinds of
  // equal rank go by wire name, apiCollection before connection, and then by id. Nested folders
  // share one rank, so a child folder precedes its parent when its id is smaller.
  std::stable_sort(keys.begin(), keys.end(), [](const DomainEntityKey& a, const DomainEntityKey& b) {
    const auto& da = sync_entity_descriptor_for_domain(a.entity_type);
    const auto& db = sync_entity_descriptor_for_domain(b.entity_type);
    if (da.topology_rank != db.topology_rank) return da.topology_rank < db.topology_rank;
    if (da.wire_name != db.wire_name) return da.wire_name < db.wire_name;
    return a.entity_id < b.entity_id;
  });
  return keys;
}

namespace {

// One column of the entity's local row, found by id and (but for the workspace) workspace.
SyncResult<core::sqlite::Row> local_row_on(core::sqlite::Connection& conn, SyncEntityType type, std::string_view column,
                                           std::string_view entity_id, std::string_view local_workspace_id) {
  const auto& row = descriptor(type);
  // Built from registry constants only.
  std::string sql = "SELECT ";
  sql += column;
  sql += " FROM ";
  sql += row.local_table;
  sql += " WHERE id = ?1";
  std::vector<core::sqlite::Param> params{core::sqlite::Param(entity_id)};
  // Only the workspace has no workspace column; there the id alone selects the row and
  // local_workspace_id plays no part. The second parameter is added together with ?2, so
  // placeholders and bound values stay equal in number.
  if (!row.workspace_column.empty()) {
    sql += " AND ";
    sql += row.workspace_column;
    sql += " = ?2";
    params.emplace_back(local_workspace_id);
  }
  auto found = conn.query_one(sql, params);
  if (!found) return sync_fail(storage_failed(found.error()));
  // An absent row gives the plain StorageFailed, so callers should ask only for entities known to
  // exist. Soft-deleted rows are still found, since the query has no deleted_at condition, and
  // local_deleted_on depends on that.
  if (!*found) return sync_fail(SyncError::StorageFailed);
  return std::move(**found);
}

}  // namespace

SyncResult<std::int64_t> local_revision_on(core::sqlite::Connection& conn, SyncEntityType type,
                                           std::string_view entity_id, std::string_view local_workspace_id) {
  OSTREL_TRY_ASSIGN(auto row, local_row_on(conn, type, "revision", entity_id, local_workspace_id));
  auto revision = row.i64("revision");
  if (!revision) return sync_fail(storage_failed(revision.error()));
  return *revision;
}

SyncResult<bool> local_deleted_on(core::sqlite::Connection& conn, SyncEntityType type, std::string_view entity_id,
                                  std::string_view local_workspace_id) {
  OSTREL_TRY_ASSIGN(auto row, local_row_on(conn, type, "deleted_at", entity_id, local_workspace_id));
  auto deleted_at = row.opt_text("deleted_at");
  if (!deleted_at) return sync_fail(storage_failed(deleted_at.error()));
  // Any non-null deleted_at counts as deleted; the text itself is not parsed.
  return deleted_at->has_value();
}

}  // namespace entity_registry

std::string UuidGenerator::next_id() const { return core::id::new_uuid_v4(); }

// Each call makes a new clock and generator, which copies of the returned value then share.
SyncDependencies SyncDependencies::defaults() {
  return {std::make_shared<SystemClock>(), std::make_shared<UuidGenerator>()};
}

}  // namespace ostrel::sync
