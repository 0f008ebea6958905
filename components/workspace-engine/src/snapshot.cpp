// Domain snapshots of workspaces, workspace variables, environments and environment
// variables. Soft-deleted rows read as tombstones; a secret or secret-looking value never
// leaves: its snapshot carries the redaction mark and is marked secret.
#include "ostrel/core/redaction.hpp"
#include "ostrel/workspace/variables.hpp"
#include "ostrel/workspace/workspace.hpp"
#include "workspace_names.hpp"

namespace ostrel::workspace {

namespace {

using core::sqlite::StatementCache;

// None of the three statements filters on deleted_at, because a deleted row has to be found to
// become a tombstone. The workspace id is part of the condition, so an id that belongs to another
// workspace gives not found.
constexpr std::string_view kVariableSql =
    "SELECT id, workspace_id, key, value, is_secret, is_enabled, description, sort_order, created_at, updated_at, "
    "deleted_at, revision FROM workspace_variables WHERE id = ?1 AND workspace_id = ?2";
constexpr std::string_view kEnvironmentSql =
    "SELECT id, workspace_id, name, sort_order, created_at, updated_at, deleted_at, revision "
    "FROM workspace_environments WHERE id = ?1 AND workspace_id = ?2";
constexpr std::string_view kEnvironmentVariableSql =
    "SELECT id, workspace_id, environment_id, key, value, is_secret, is_enabled, description, sort_order, "
    "created_at, updated_at, deleted_at, revision FROM workspace_environment_variables WHERE id = ?1 AND "
    "workspace_id = ?2";

DomainSnapshot tombstone(DomainEntityKey key, std::string deleted_at, std::int64_t revision) {
  return DomainSnapshot(TombstoneSnapshot{std::move(key), std::move(deleted_at), revision});
}

// The one row the statement selects by (entity id, workspace id), or NotFound `what`.
Result<core::sqlite::Row> find_row(StatementCache& ex, std::string_view sql, const DomainEntityKey& key,
                                   std::string_view what) {
  // The order of the parameters is shared with all three statements: ?1 is the entity id and ?2
  // the workspace id. A new statement has to keep it.
  OSTREL_TRY_ASSIGN(auto row, ex.query_one(sql, {Param(key.entity_id), Param(key.workspace_id)}));
  if (!row) return core::fail(AppError::not_found(std::string(what)));
  return std::move(*row);
}

Result<DomainSnapshot> workspace_snapshot(StatementCache& ex, const DomainEntityKey& key) {
  // A workspace is its own entity, so both ids of the key must be the same; otherwise it would be
  // unclear which of them to read.
  if (key.entity_id != key.workspace_id) {
    return core::fail(AppError::validation("workspace snapshot key must use the workspace id as entity id"));
  }
  // The last argument lets deleted workspaces through, which the tombstone branch below depends
  // on. The read goes to the connection under the cache.
  OSTREL_TRY_ASSIGN(Workspace w, get_workspace_on(ex.connection(), key.entity_id, true));
  // Deletion is a normal answer that carries the row's revision, while a row that does not exist
  // is an error.
  if (w.deleted_at) return tombstone(key, std::move(*w.deleted_at), w.revision);
  return DomainSnapshot(core::domain::WorkspaceSnapshot{
      .id = std::move(w.id),
      .name = std::move(w.name),
      .environment_type = std::move(w.environment_type),
      .mcp_policy = std::move(w.mcp_policy),
      .created_at = std::move(w.created_at),
      .updated_at = std::move(w.updated_at),
      .revision = w.revision,
  });
}

// The snapshot of a live variable row of either kind, without the environment.
template <class Snapshot, class Variable>
Snapshot variable_snapshot_of(Variable& v) {
  // Decided first, while key and value are still in `v`; the lines below move both out. The
  // function empties most of `v`, so callers test deleted_at before they call it.
  const bool sensitive = core::redaction::is_sensitive_workspace_variable(v.key, v.value, v.is_secret);
  Snapshot s;
  s.id = std::move(v.id);
  s.workspace_id = std::move(v.workspace_id);
  s.key = std::move(v.key);
  // The decision goes in together with the value, so this is the place where a sensitive value is
  // replaced by the mark.
  s.value = SnapshotVariableValue::from_row(sensitive, std::move(v.value));
  // Takes the decision and not the stored flag: a row with is_secret off whose value looks like a
  // secret is reported as secret.
  s.is_secret = sensitive;
  s.is_enabled = v.is_enabled;
  s.description = std::move(v.description);
  s.sort_order = v.sort_order;
  s.created_at = std::move(v.created_at);
  s.updated_at = std::move(v.updated_at);
  s.revision = v.revision;
  return s;
}

Result<DomainSnapshot> variable_snapshot(StatementCache& ex, const DomainEntityKey& key) {
  OSTREL_TRY_ASSIGN(auto row, find_row(ex, kVariableSql, key, "workspace variable"));
  OSTREL_TRY_ASSIGN(auto v, core::models::WorkspaceVariable::from_row(row));
  // The tombstone is built from the key and the row's deletion data, so neither the value nor the
  // variable's name goes into it.
  if (v.deleted_at) return tombstone(key, std::move(*v.deleted_at), v.revision);
  return DomainSnapshot(variable_snapshot_of<core::domain::WorkspaceVariableSnapshot>(v));
}

// Carries the environment's own fields only. Its variables are entities of their own and are read
// one by one with their own keys.
Result<DomainSnapshot> environment_snapshot(StatementCache& ex, const DomainEntityKey& key) {
  OSTREL_TRY_ASSIGN(auto row, find_row(ex, kEnvironmentSql, key, "workspace environment"));
  OSTREL_TRY_ASSIGN(auto e, variables::WorkspaceEnvironmentRow::from_row(row));
  if (e.deleted_at) return tombstone(key, std::move(*e.deleted_at), e.revision);
  return DomainSnapshot(core::domain::WorkspaceEnvironmentSnapshot{
      .id = std::move(e.id),
      .workspace_id = std::move(e.workspace_id),
      .name = std::move(e.name),
      .sort_order = e.sort_order,
      .created_at = std::move(e.created_at),
      .updated_at = std::move(e.updated_at),
      .revision = e.revision,
  });
}

// The row is found by variable id and workspace id; the parent in the key takes no part in the
// lookup. Both results take the environment from the row.
Result<DomainSnapshot> environment_variable_snapshot(StatementCache& ex, const DomainEntityKey& key) {
  OSTREL_TRY_ASSIGN(auto row, find_row(ex, kEnvironmentVariableSql, key, "workspace environment variable"));
  OSTREL_TRY_ASSIGN(auto v, core::models::WorkspaceEnvironmentVariable::from_row(row));
  if (v.deleted_at) {
    // The tombstone names the environment the row belongs to, whatever parent was asked.
    return tombstone(DomainEntityKey(key).with_parent_entity_id(v.environment_id), std::move(*v.deleted_at),
                     v.revision);
  }
  // The shared helper leaves environment_id alone, so it is still in `v` and can be moved on the
  // next line.
  auto snapshot = variable_snapshot_of<core::domain::WorkspaceEnvironmentVariableSnapshot>(v);
  snapshot.environment_id = std::move(v.environment_id);
  return DomainSnapshot(std::move(snapshot));
}

}  // namespace

// Wraps a plain executor in a statement cache that lasts for this one call and passes it to the
// overload below, which does the work. A caller with many keys can keep one cache and call that
// overload directly.
Result<DomainSnapshot> WorkspaceService::read_snapshot_on(Executor& ex, const DomainEntityKey& key) {
  StatementCache direct(ex);
  return read_snapshot_on(direct, key);
}

Result<DomainSnapshot> WorkspaceService::read_snapshot_on(StatementCache& ex, const DomainEntityKey& key) {
  // There is no default case, so a compiler that checks enum switches can point out a new entity
  // type that is not handled here. Types owned by other services are refused with an error that
  // names the right service.
  switch (key.entity_type) {
    case DomainEntityType::Workspace:
      return workspace_snapshot(ex, key);
    case DomainEntityType::WorkspaceVariable:
      return variable_snapshot(ex, key);
    case DomainEntityType::WorkspaceEnvironment:
      return environment_snapshot(ex, key);
    case DomainEntityType::WorkspaceEnvironmentVariable:
      return environment_variable_snapshot(ex, key);
    case DomainEntityType::Connection:
      return core::fail(AppError::validation("connection snapshots must be read through a connection domain service"));
    case DomainEntityType::ApiCollection:
    case DomainEntityType::ApiFolder:
    case DomainEntityType::ApiRequest:
      return core::fail(AppError::validation("API snapshots must be read through the API domain service"));
    case DomainEntityType::SshTask:
    case DomainEntityType::SshTaskStep:
      return core::fail(AppError::validation("SSH Task snapshots must be read through the SSH domain service"));
  }
  // Reached only when entity_type holds a number that is none of the listed cases, which a cast
  // from an integer can produce.
  return core::fail(AppError::validation("unknown domain entity type"));
}

Result<DomainSnapshot> WorkspaceService::read_snapshot(const DomainEntityKey& key) const {
  // The connection is held in a local until the snapshot has been read. If none can be acquired,
  // that error is returned.
  OSTREL_TRY_ASSIGN(auto conn, db_.acquire());
  return read_snapshot_on(*conn, key);
}

}  // namespace ostrel::workspace
