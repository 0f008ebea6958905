/*
 * Reads the snapshot of one entity from the engine that stores it, on the database connection the
 * caller passes in. The entity type's descriptor picks the engine; a connection entity needs one
 * more lookup, of its stored type. Engine answers pass through one helper, so a caller sees a
 * snapshot, an empty optional for an absent record, or a SyncError.
 */
#include "ostrel/sync/adapters.hpp"

#include "ostrel/core/sqlite.hpp"
#include "ostrel/db/database_service.hpp"
#include "ostrel/http/api_client.hpp"
#include "ostrel/ssh/ssh_service.hpp"
#include "ostrel/sync/entity.hpp"
#include "ostrel/workspace/workspace.hpp"

namespace ostrel::sync {

namespace {

SyncResult<std::optional<core::domain::DomainSnapshot>> engine_result(core::Result<core::domain::DomainSnapshot> r) {
  if (r) return std::optional<core::domain::DomainSnapshot>(std::move(*r));
  // Absence is a successful, empty result here; every other engine error kind collapses into
  // CoreApplyFailed.
  if (r.error().kind() == core::ErrorKind::NotFound) return std::optional<core::domain::DomainSnapshot>();
  return sync_fail(SyncError::CoreApplyFailed);
}

}  // namespace

SyncResult<std::optional<core::domain::DomainSnapshot>> SyncEntityAdapters::read_snapshot_on(
    core::sqlite::Connection& conn, const core::domain::DomainEntityKey& key) const {
  switch (entity_registry::sync_entity_descriptor_for_domain(key.entity_type).adapter) {
    case SyncAdapterKind::Workspace:
      return engine_result(workspace::WorkspaceService::read_snapshot_on(conn, key));
    case SyncAdapterKind::ApiClient:
      // Only this kind needs the api_ instance; the other engines are reached through static
      // calls.
      if (!api_) return sync_fail(SyncError::CoreApplyFailed);
      return engine_result(api_->read_domain_snapshot_on(conn, key));
    case SyncAdapterKind::SshTask:
      return engine_result(ssh::SshService::read_task_domain_snapshot_on(conn, key));
    case SyncAdapterKind::Connection: {
      // The key does not tell SSH and database connections apart, so the stored row decides.
      auto row = conn.query_one("SELECT connection_type FROM connections WHERE workspace_id = ?1 AND id = ?2",
                                {core::sqlite::Param(key.workspace_id), core::sqlite::Param(key.entity_id)});
      if (!row) return sync_fail(storage_failed(row.error()));
      // No row gives the same empty result as an engine's NotFound.
      if (!*row) return std::optional<core::domain::DomainSnapshot>();
      auto type = (*row)->text("connection_type");
      if (!type) return sync_fail(storage_failed(type.error()));
      if (*type == "ssh") return engine_result(ssh::SshService::read_connection_domain_snapshot_on(conn, key));
      if (*type == "database") return engine_result(db::DatabaseService::read_connection_domain_snapshot_on(conn, key));
      return sync_fail(SyncError::InvalidData);
    }
  }
  return sync_fail(SyncError::InvalidData);
}

}  // namespace ostrel::sync
