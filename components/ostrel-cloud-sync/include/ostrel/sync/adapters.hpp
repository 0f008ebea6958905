// Reading one local entity as a domain snapshot through the engine that owns it.
#pragma once

#include <memory>
#include <optional>

#include "ostrel/core/domain.hpp"
#include "ostrel/sync/error.hpp"

namespace ostrel::core::sqlite {
class Connection;
}
namespace ostrel::http {
class ApiClientService;
}

namespace ostrel::sync {

// The engines sync reads snapshots through. The workspace, SSH and database engines read
// on the caller's connection without a service instance; the API client engine needs its
// service.
class SyncEntityAdapters {
 public:
  explicit SyncEntityAdapters(std::shared_ptr<const http::ApiClientService> api) : api_(std::move(api)) {}

  // The entity's snapshot (a tombstone once soft-deleted) by its kind's engine; a
  // connection goes to the SSH or database engine by connections.connection_type (found by
  // workspace and id, soft-deleted rows included). None when the engine reports NOT_FOUND
  // or the connection row is missing. InvalidData for another connection type,
  // StorageFailed for a failed read of it, CoreApplyFailed for any other engine error.
  // Runs on the caller's connection or transaction.
  SyncResult<std::optional<core::domain::DomainSnapshot>> read_snapshot_on(
      core::sqlite::Connection& conn, const core::domain::DomainEntityKey& key) const;

 private:
  std::shared_ptr<const http::ApiClientService> api_;
};

}  // namespace ostrel::sync
