// Tells the page which records the program deleted, so that what the page keeps of them (the
// drafts of their tabs, on disk too) goes as soon as they are gone, whichever way they were
// deleted through this program's bus: the page, the bridge, an import.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "ostrel/bus/command_bus.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/mutex.hpp"

namespace ostrel::app {

// The event's name; its payload is {"records": [{"entityType", "workspaceId", "entityId"}]}, the
// entity types "workspace", "connection", "workspaceVariable", "workspaceEnvironment",
// "workspaceEnvironmentVariable", "apiCollection", "apiFolder", "apiRequest", "sshTask",
// "sshTaskStep".
inline constexpr std::string_view kRecordsDeletedEvent = "records://deleted";

std::string_view entity_type_name(core::domain::DomainEntityType type) noexcept;

// The payload for the deletions among the mutations; none when there are none.
std::optional<core::json::Value> records_deleted_payload(std::span<const core::domain::DomainMutation> mutations);

// A bus hook that hands the payload of each command's deletions to the sink set last (none:
// dropped). It is called inside the command's transaction, just before its commit; the sink
// only queues the event for the page.
class DeletionEvents final : public bus::TransactionalCommandHook {
 public:
  using Sink = std::function<void(const core::json::Value& payload)>;
  void set_sink(Sink sink);
  core::Status on_mutations(core::sqlite::Connection& conn, const core::domain::CommandContext& context,
                            std::span<const core::domain::DomainMutation> mutations) override;

 private:
  core::Mutex mutex_;
  std::shared_ptr<const Sink> sink_ OSTREL_GUARDED_BY(mutex_);
};

}  // namespace ostrel::app
