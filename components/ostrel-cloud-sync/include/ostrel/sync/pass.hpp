// What one workspace sync pass hands to the push and the pull: the store, the transport,
// the clock and ids, the process's lease owner, the private command bus (built on first
// use), and the runtime's account check and remote-problem log.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "ostrel/sync/entity.hpp"
#include "ostrel/sync/error.hpp"
#include "ostrel/sync/store.hpp"
#include "ostrel/sync/transport.hpp"

namespace ostrel::bus {
class CommandBus;
}

namespace ostrel::sync {

struct SyncPassContext {
  const SyncRepository& repository;
  SyncTransport& transport;
  const Clock& clock;
  const IdGenerator& ids;
  // One id for every lease the process takes.
  std::string lease_owner;
  // The sync runtime's own command bus; CoreApplyFailed when it cannot be built.
  std::function<SyncResult<const bus::CommandBus*>()> core;
  // AccountChanged when the session generation is no longer the credential's.
  std::function<SyncResult<void>(const SyncAccountContext&)> account_is_current;
  // Logs a classified server problem in a transaction of its own; never fails.
  std::function<void(std::string_view account_id, std::string_view cloud_workspace_id, const RemoteSyncProblem&)>
      record_remote_problem;
  // Wakes the background loop for a retry that falls due soon; never blocks.
  std::function<void()> wake_retry_scheduler;

  // The command bus from `core`; CoreApplyFailed when there is none.
  SyncResult<const bus::CommandBus*> command_bus() const;

  // The error of a failed request; a classified server problem is logged first.
  SyncError request_failed(const SyncAccountContext& account, std::string_view cloud_workspace_id,
                           const TransportError& error) const;
};

// The account check of a runtime without one of its own: the transport's current
// generation against the credential's.
SyncResult<void> transport_account_is_current(SyncTransport& transport, const SyncAccountContext& account);

}  // namespace ostrel::sync
