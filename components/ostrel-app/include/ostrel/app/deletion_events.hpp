// Tells the page which records the program deleted, so that what the page keeps of them (the
// drafts of their tabs, on disk too) goes as soon as they are gone, whichever way they were
// deleted: through this program's bus (the page, the bridge, an import), by the sync's
// remote applies, or by another process writing the same file.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "ostrel/bus/command_bus.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/mutex.hpp"

namespace ostrel::storage {
class LocalDb;
}

namespace ostrel::app {

// The event's name; its payload is {"records": [{"entityType", "workspaceId", "entityId"}]}, the
// entity types "workspace", "connection", "workspaceVariable", "workspaceEnvironment",
// "workspaceEnvironmentVariable", "apiCollection", "apiFolder", "apiRequest", "sshTask",
// "sshTaskStep".
inline constexpr std::string_view kRecordsDeletedEvent = "records://deleted";

// The event of every change of a listed record, whoever made it; its payload is {"records":
// [{"entityType", "workspaceId", "entityId", "change"}]}, the change "created", "updated",
// "deleted" or "restored", the entity types those above and "flow", "savedSql".
inline constexpr std::string_view kRecordsChangedEvent = "records://changed";

std::string_view entity_type_name(core::domain::DomainEntityType type) noexcept;

// The payload for the deletions among the mutations; none when there are none.
std::optional<core::json::Value> records_deleted_payload(std::span<const core::domain::DomainMutation> mutations);

// A bus hook that hands the payload of each committed command's deletions, and of each
// committed remote apply's (the sync's bus), to the sink set last (none: dropped). It hears
// of them only after the commit, so a command rolled back or a failed commit drops nothing;
// inside the transaction it does nothing. The sink only queues the event for the page.
//
// It also watches the database file for records deleted by another process (the MCP server
// writes the same file), once watch_file started it: every interval, when the file changed
// (PRAGMA data_version on a connection of its own), the rows the file's deletion journal
// gained since the last reading (its triggers write one for each record soft-deleted, or
// removed outright while live, by whoever did it) are sent, but for a record live again by
// then, and unless a commit of this process announced them (a record deleted stays unsent
// for a settling moment, so that a commit's own announcement is seen first). No table is
// read whole: a pass costs the same with one record or a hundred thousand.
class DeletionEvents final : public bus::TransactionalCommandHook {
 public:
  using Sink = std::function<void(const core::json::Value& payload)>;
  DeletionEvents() = default;
  DeletionEvents(const DeletionEvents&) = delete;
  DeletionEvents& operator=(const DeletionEvents&) = delete;
  // Stops the watch and waits for it.
  ~DeletionEvents() override;

  void set_sink(Sink sink);
  core::Status on_mutations(core::sqlite::Connection& conn, const core::domain::CommandContext& context,
                            std::span<const core::domain::DomainMutation> mutations) override;
  void after_commit(std::span<const core::domain::DomainMutation> mutations) override;

  // Starts the watch of the database file at `path` (once; a second call does nothing). The
  // Database error of a file that cannot be opened or read.
  core::Status watch_file(const std::string& path, std::chrono::milliseconds interval = std::chrono::milliseconds(500));

 private:
  using Key = std::pair<core::domain::DomainEntityType, std::string>;
  struct Watched;
  void send(std::span<const core::domain::DomainMutation> mutations);
  void watch(Watched& watched, std::chrono::milliseconds interval);

  core::Mutex mutex_;
  std::shared_ptr<const Sink> sink_ OSTREL_GUARDED_BY(mutex_);
  // What the commits announced, and when, for the watch to leave out.
  std::map<Key, std::chrono::steady_clock::time_point> announced_ OSTREL_GUARDED_BY(mutex_);
  bool stopping_ OSTREL_GUARDED_BY(mutex_) = false;
  core::CondVar wake_;
  std::thread watcher_;
};

}  // namespace ostrel::app
