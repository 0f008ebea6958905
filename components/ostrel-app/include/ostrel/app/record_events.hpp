// Tells the page which records changed in the data file, whoever changed them: this program's
// bus (the page, the bridge, an import), the sync's remote applies, or another process writing
// the same file (the MCP server, the sqlite3 shell). Two events:
//  - records://changed, every change of a listed record, so that the lists and editors the
//    page holds follow the file;
//  - records://deleted, the records gone, so that what the page keeps of them goes.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "ostrel/bus/command_bus.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/mutex.hpp"

namespace ostrel::app {

// Its payload is {"records": [{"entityType", "workspaceId", "entityId"}]}, the entity types
// those of entity_type_name, "flow" and "savedSql".
inline constexpr std::string_view kRecordsDeletedEvent = "records://deleted";

// Its payload is {"records": [{"entityType", "workspaceId", "entityId", "change"}]}, the
// change "created", "updated", "deleted" or "restored", the entity types those of
// records://deleted and those of the histories and runs the page lists: "apiHistory",
// "queryHistory", "sshCommandHistory", "sshTerminalHistory" (a session), "sshHostKey" (its
// id "host:port"), "sshTaskRun" and "flowRun".
inline constexpr std::string_view kRecordsChangedEvent = "records://changed";

std::string_view entity_type_name(core::domain::DomainEntityType type) noexcept;

// The records://deleted payload for the deletions among the mutations; none when there are none.
std::optional<core::json::Value> records_deleted_payload(std::span<const core::domain::DomainMutation> mutations);

// A bus hook, and the watch of the file's change journal.
//
// As a hook it hands the records://deleted payload of each committed command's deletions, and
// of each committed remote apply's (the sync's bus), to the sink set last (none: dropped). It
// hears of them only after the commit, so a command rolled back or a failed commit drops
// nothing; inside the transaction it does nothing. The sink only queues the event for the page.
//
// Once watch_file started it, every interval, when the file changed (PRAGMA data_version on a
// connection of its own), it reads the rows the file's change journal gained since the last
// reading (its triggers write one for each change of a listed record, by whoever made it):
//  - their changes go out at once as records://changed, those of one record in the batch
//    folded into one;
//  - the deletions among them, but those of histories and runs, go out as records://deleted
//    after a settling moment (for a commit of this process to announce them first, which
//    leaves them out), and only those whose record is still gone when they go: a record
//    restored or written back meanwhile is not announced.
// No table is read whole: a pass costs the same with one record or a hundred thousand.
class RecordEvents final : public bus::TransactionalCommandHook {
 public:
  using Sink = std::function<void(std::string_view event, const core::json::Value& payload)>;
  RecordEvents() = default;
  RecordEvents(const RecordEvents&) = delete;
  RecordEvents& operator=(const RecordEvents&) = delete;
  // Stops the watch and waits for it.
  ~RecordEvents() override;

  void set_sink(Sink sink);
  core::Status on_mutations(core::sqlite::Connection& conn, const core::domain::CommandContext& context,
                            std::span<const core::domain::DomainMutation> mutations) override;
  void after_commit(std::span<const core::domain::DomainMutation> mutations) override;

  // Starts the watch of the database file at `path` (once; a second call does nothing). The
  // Database error of a file that cannot be opened or read.
  core::Status watch_file(const std::string& path, std::chrono::milliseconds interval = std::chrono::milliseconds(500));

 private:
  using Key = std::pair<std::string, std::string>;  // entity type, id
  struct Watched;
  void send(std::string_view event, const core::json::Value& payload);
  void watch(Watched& watched, std::chrono::milliseconds interval);

  core::Mutex mutex_;
  std::shared_ptr<const Sink> sink_ OSTREL_GUARDED_BY(mutex_);
  // The deletions the commits announced, and when, for the watch to leave out.
  std::map<Key, std::chrono::steady_clock::time_point> announced_ OSTREL_GUARDED_BY(mutex_);
  bool stopping_ OSTREL_GUARDED_BY(mutex_) = false;
  core::CondVar wake_;
  std::thread watcher_;
};

}  // namespace ostrel::app
