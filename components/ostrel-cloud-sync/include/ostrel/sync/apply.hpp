// The local apply of remote changes: merging one-change pages, writing a page into the local
// tables through the engines inside the caller's transaction (workspace cascades first,
// connections routed by their type), and the clean-up that runs after the caller's commit.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ostrel/core/domain.hpp"
#include "ostrel/core/sqlite.hpp"
#include "ostrel/db/database_service.hpp"
#include "ostrel/ssh/ssh_service.hpp"
#include "ostrel/sync/error.hpp"

namespace ostrel::bus {
class CommandBus;
}

namespace ostrel::sync {

// The actors of the callers of the external apply.
inline constexpr std::string_view kActorPull = "ostrel.sync.pull";
inline constexpr std::string_view kActorRemoteReapply = "ostrel.sync.remote_reapply";
inline constexpr std::string_view kActorSnapshot = "ostrel.sync.snapshot";
inline constexpr std::string_view kActorDeadLetterUseRemote = "ostrel.sync.dead_letter.use_remote";
inline constexpr std::string_view kActorConflictUseRemote = "ostrel.sync.conflict.use_remote";

// Folds pages into one: per list, the last item of each entity id (exact text) survives, at
// its own position; in the lists whose rows hold a unique key (variables, environments,
// environment variables) the deletes then go before the upserts, so that a key deleted and
// added again under a new id is free when the insert comes. Nothing is validated.
core::domain::ExternalApplyPage merge_external_pages(std::vector<core::domain::ExternalApplyPage> pages);

// What one external apply leaves for after its caller's commit, and which entities it
// materialised.
class ExternalApplyCleanup {
 public:
  std::vector<ssh::SshConnectionCleanup> ssh_cleanups;
  std::vector<db::DatabaseConnectionCleanup> database_cleanups;
  // The Delete mutations of what the apply deleted (cascades of deleted workspaces included),
  // announced after the caller's commit.
  std::vector<core::domain::DomainMutation> deleted;

  // Keeps the Delete mutations among these.
  void record_deleted(const std::vector<core::domain::DomainMutation>& mutations);

  void record_keys(const std::vector<core::domain::DomainEntityKey>& keys);
  void record_key(core::domain::DomainEntityType type, std::string_view entity_id);
  void record_connection(const core::domain::ExternalConnectionApply& change);
  bool materialized(core::domain::DomainEntityType type, std::string_view entity_id) const;
  // Takes over the keys and clean-up items of another apply.
  void absorb(ExternalApplyCleanup other);
  std::size_t materialized_count() const noexcept { return keys_.size(); }

 private:
  struct KeyHash {
    std::size_t operator()(const std::pair<core::domain::DomainEntityType, std::string>& k) const noexcept {
      return std::hash<std::string>{}(k.second) * 31 + static_cast<std::size_t>(k.first);
    }
  };
  std::unordered_set<std::pair<core::domain::DomainEntityType, std::string>, KeyHash> keys_;
};

// Writes the page on the caller's open transaction with an External context of `actor`:
// the cascade of every deleted workspace (API entities, SSH tasks, SSH connections,
// database connections), the workspace engine, each connection change by its type (a
// delete by its stored row's type), the API engine, then the SSH task adapter. Neither
// commits nor rolls back; no mutation reaches a transaction hook. An empty page does
// nothing. CoreApplyFailed for an engine's refusal, InvalidData for a connection type
// other than exactly "ssh" or "database" or a delete naming another workspace's row,
// StorageFailed for the lookup's SQL.
SyncResult<ExternalApplyCleanup> apply_external_page_on(const bus::CommandBus& core, core::sqlite::Connection& conn,
                                                        core::domain::ExternalApplyPage page, std::string_view actor);

// What an apply that holds back refused changes left: the clean-up of what applied, and the
// positions (in the caller's list) of the pages that did not.
struct HeldApply {
  ExternalApplyCleanup cleanup;
  std::vector<std::size_t> held;
};

// Applies one-change pages on the caller's open transaction as one merged page, inside a
// savepoint. When the engines refuse it (CoreApplyFailed or InvalidData), each page is
// applied again on a savepoint of its own, in order, with the refused ones tried again while
// another one applied (a later change may free what an earlier one needs). The refused pages
// of each kind are then tried as one merged group (names swapped or rotated among them pass
// only together), and, while the group is refused, without one or two of its pages, so that
// a change really refused holds back only itself. The pages that never applied are held and
// listed, and what they wrote is rolled back. Of several pages of one entity only the last is
// applied one at a time. Other failures (StorageFailed) end the apply as before.
SyncResult<HeldApply> apply_pages_holding_on(const bus::CommandBus& core, core::sqlite::Connection& conn,
                                             std::vector<core::domain::ExternalApplyPage> pages,
                                             std::string_view actor);

// After a commit: the SSH items (credential release, sessions closed, terminal history
// deleted), the database items (credential release), then the deletions announced to the
// bus's hooks (CommandBus::announce_committed). Never fails.
void finish_external_cleanup(const bus::CommandBus& core, ExternalApplyCleanup cleanup);

}  // namespace ostrel::sync
