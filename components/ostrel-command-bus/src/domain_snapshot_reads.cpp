// Domain snapshot reads: a key goes to the engine that owns its kind, on a pooled
// connection; connections are routed by their stored type.
#include <fmt/format.h>

#include "bus_impl.hpp"
#include "bus_names.hpp"
#include "ostrel/db/database_service.hpp"
#include "ostrel/http/api_client.hpp"
#include "ostrel/ssh/ssh_service.hpp"

namespace ostrel::bus {

namespace {

// The stored connection_type of the connection the key names, deleted or not, once the key
// passed the connection key rules and its workspace owns the row.
Result<std::string> connection_type_for_key(const storage::LocalDb& pool, const DomainEntityKey& key) {
  OSTREL_TRY(core::domain::validate_connection_domain_key(key));
  OSTREL_TRY_ASSIGN(auto conn, pool.acquire());
  OSTREL_TRY_ASSIGN(auto row, conn->query_one("SELECT workspace_id, connection_type FROM connections WHERE id = ?1",
                                              {Param(key.entity_id)}));
  if (!row) return core::fail(AppError::not_found("connection"));
  OSTREL_TRY_ASSIGN(std::string workspace_id, row->text("workspace_id"));
  if (workspace_id != key.workspace_id) {
    return core::fail(AppError::validation("connection domain key workspace ownership mismatch"));
  }
  return row->text("connection_type");
}

}  // namespace

Result<DomainSnapshot> CommandBus::read_domain_snapshot(const DomainEntityKey& key) const {
  switch (key.entity_type) {
    case DomainEntityType::Workspace:
    case DomainEntityType::WorkspaceVariable:
    case DomainEntityType::WorkspaceEnvironment:
    case DomainEntityType::WorkspaceEnvironmentVariable:
      return impl_->workspaces.read_snapshot(key);
    case DomainEntityType::ApiCollection:
    case DomainEntityType::ApiFolder:
    case DomainEntityType::ApiRequest: {
      OSTREL_TRY_ASSIGN(auto conn, impl_->pool.acquire());
      return impl_->api_client->read_domain_snapshot_on(*conn, key);
    }
    case DomainEntityType::SshTask:
    case DomainEntityType::SshTaskStep:
      return impl_->ssh->read_task_domain_snapshot(key);
    case DomainEntityType::Connection: {
      OSTREL_TRY_ASSIGN(std::string type, connection_type_for_key(impl_->pool, key));
      if (type == "ssh") return impl_->ssh->read_connection_domain_snapshot(key);
      if (type == "database") {
        OSTREL_TRY_ASSIGN(auto conn, impl_->pool.acquire());
        return db::DatabaseService::read_connection_domain_snapshot_on(*conn, key);
      }
      return core::fail(AppError::config(fmt::format("unsupported stored connection type: {}", type)));
    }
  }
  return core::fail(AppError::validation("unknown domain entity type"));
}

}  // namespace ostrel::bus
