#include "ostrel/sync/pull.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "free_memory.hpp"
#include "ostrel/bus/command_bus.hpp"
#include "ostrel/sync/apply.hpp"
#include "ostrel/sync/canonical.hpp"
#include "ostrel/sync/compatibility.hpp"
#include "ostrel/sync/payload.hpp"
#include "store_sql.hpp"

namespace ostrel::sync::pull {

using core::domain::ExternalApplyPage;
using namespace store_sql;

namespace {

struct Staged {
  RemoteChange* change;
  RemoteEntityDisposition disposition;
  bool staged;
  // A large payload, held by its retained envelope alone until it is applied.
  bool large;
};

// The payload of a large change as its retained envelope holds it, parsed.
SyncResult<json::Value> retained_payload_on(Connection& conn, const SyncBinding& binding, const RemoteChange& change) {
  RemoteEntityRecord head;
  head.account_id = binding.account_id;
  head.cloud_workspace_id = binding.cloud_workspace_id;
  head.entity_type = change.entity_type;
  head.entity_id = change.entity_id;
  OSTREL_TRY_ASSIGN(auto text, SyncRepository::remote_entity_payload_on(conn, head));
  if (!text) return sync_fail(SyncError::InvalidData);
  auto value = json::parse(*text);
  text.reset();
  detail::release_free_memory();
  if (!value) return sync_fail(SyncError::InvalidData);
  return std::move(*value);
}

// The retained envelopes still deferred for compatibility, by entity type text and id. The
// judgement depends only on the envelope and this build's static registry, so a pull judges
// every retained envelope once, then follows the envelopes that its pages replace.
using DeferredSet = std::set<std::pair<std::string, std::string>>;

bool any_deferred(const std::vector<RemoteEntityRecord>& records) {
  for (const auto& r : records)
    if (r.compatibility_state == "deferred_compatibility") return true;
  return false;
}

// The engines' apply of one-change pages, holding back those they refuse; the command bus
// is only asked for when there is work.
SyncResult<HeldApply> apply_holding_on(SyncPassContext& pass, Connection& conn, std::vector<ExternalApplyPage> pages,
                                       std::string_view actor, const bus::CommandBus** core) {
  if (pages.empty()) return HeldApply{};
  OSTREL_TRY_ASSIGN(*core, pass.command_bus());
  return apply_pages_holding_on(**core, conn, std::move(pages), actor);
}

// A remote change this computer could not apply is named once in the diagnostics; its
// envelope stays retained, so every later pull tries it again until it applies.
SyncResult<void> hold_on(Connection& conn, const SyncBinding& b, std::string_view entity_type,
                         std::string_view entity_id, std::string_view now, SyncPhase phase) {
  OSTREL_TRY_ASSIGN(auto row, stored(conn.query_one(
                                  "SELECT EXISTS (SELECT 1 FROM cloud_sync_diagnostics"
                                  " WHERE account_id = ?1 AND cloud_workspace_id = ?2"
                                  " AND error_code = ?3 AND entity_type = ?4 AND entity_id = ?5) AS n",
                                  {b.account_id, b.cloud_workspace_id, kRemoteApplyFailed, entity_type, entity_id})));
  OSTREL_TRY_ASSIGN(auto known, stored(row->boolean("n")));
  if (known) return {};
  return SyncRepository::record_remote_skip_on(conn, b.account_id, b.cloud_workspace_id, kRemoteApplyFailed,
                                               entity_type, entity_id, now, phase);
}

// Moves the cursor past a change too large to read, naming it (when the part of the reply
// that came names it) in a diagnostic the status lists until a later change of the entity
// comes.
SyncResult<void> hold_too_large(SyncPassContext& pass, const SyncBinding& binding, std::int64_t cursor,
                                const RemoteSyncProblem& problem) {
  const std::string now = core::time::format_rfc3339_utc(pass.clock.now());
  OSTREL_TRY_ASSIGN(auto tx, stored(pass.repository.db().begin()));
  Connection& conn = tx.connection();
  OSTREL_TRY(SyncRepository::assert_binding_generation_on(conn, binding));
  DiagnosticRequestContext context;
  context.phase = SyncPhase::Changes;
  context.request_id = problem.request_id;
  if (problem.http_status) context.http_status = *problem.http_status;
  context.entity_name = problem.entity_name;
  OSTREL_TRY(SyncRepository::record_diagnostic_context_on(conn, binding.account_id, binding.cloud_workspace_id,
                                                          "permanent", kRemoteTooLarge, std::string("remote"), context,
                                                          problem.entity_type, problem.entity_id, now));
  OSTREL_TRY(SyncRepository::advance_cursor_on(conn, binding, cursor, now));
  return stored(tx.commit());
}

void finish(const bus::CommandBus* core, ExternalApplyCleanup cleanup) {
  if (core != nullptr) finish_external_cleanup(*core, std::move(cleanup));
}

// One page in its open transaction; true when it was held back for compatibility.
SyncResult<bool> handle_page_on(SyncPassContext& pass, Connection& conn, const SyncBinding& binding, ChangesPage& page,
                                std::string_view now, ExternalApplyCleanup& cleanup, const bus::CommandBus** core,
                                std::optional<DeferredSet>& deferred, const RemoteChange*& reading) {
  if (!deferred) {
    // The first page of the pull judges every envelope retained before it again (this build
    // may read more than the one that retained them); the page's own are judged as staged.
    OSTREL_TRY_ASSIGN(auto retained, SyncRepository::reclassify_remote_entities_on(conn, binding, now));
    deferred.emplace();
    for (const auto& r : retained)
      if (r.compatibility_state == "deferred_compatibility") deferred->emplace(r.entity_type, r.entity_id);
  }
  std::vector<Staged> staging;
  staging.reserve(page.changes.size());
  for (auto& change : page.changes) {
    reading = &change;
    OSTREL_TRY_ASSIGN(auto disposition, remote_change_disposition(change));
    if (disposition.deferred()) {
      OSTREL_TRY(SyncRepository::record_remote_skip_on(conn, binding.account_id, binding.cloud_workspace_id,
                                                       "remote_entity_compatibility_deferred", change.entity_type,
                                                       change.entity_id, now, SyncPhase::Changes));
    }
    // A large payload is let go once its envelope is retained, and read from there again
    // only when it is applied: the parsed value and the text are not held beside SQLite's
    // copy, nor beside the next large change of the page.
    std::optional<std::string> text;
    if (change.payload) text = canonical_text(*change.payload);
    const bool large = text && text->size() >= SyncRepository::kUncheckedPayloadBytes;
    if (large) {
      change.payload.reset();
      detail::release_free_memory();
    }
    OSTREL_TRY_ASSIGN(auto staged, SyncRepository::record_remote_envelope_text_on(
                                       conn, binding.account_id, binding.cloud_workspace_id, change,
                                       text ? &*text : nullptr, disposition.compatibility_state(), now));
    text.reset();
    if (large) detail::release_free_memory();
    staging.push_back(Staged{&change, disposition, staged, large});
  }
  reading = nullptr;

  // Staging judged each envelope it replaced; the others keep their judgement.
  for (const auto& s : staging) {
    if (!s.staged) continue;
    std::pair<std::string, std::string> key{s.change->entity_type, s.change->entity_id};
    if (s.disposition.deferred()) {
      deferred->insert(std::move(key));
    } else {
      deferred->erase(key);
    }
  }
  if (!deferred->empty()) {
    OSTREL_TRY(SyncRepository::advance_cursor_on(conn, binding, page.next_cursor, now));
    OSTREL_TRY(SyncRepository::mark_binding_compatibility_waiting_on(conn, binding, now));
    return true;
  }

  // A step delete that goes with its task's delete is judged against the whole task.
  std::set<std::pair<std::string, std::string>> task_deletes;
  for (const auto& s : staging) {
    if (s.disposition.entity_type == SyncEntityType::SshTask && s.change->operation == SyncOperation::Delete)
      task_deletes.emplace(s.change->operation_id, s.change->entity_id);
  }

  std::vector<ExternalApplyPage> pages;
  std::vector<std::pair<const RemoteChange*, SyncEntityType>> accepted;
  for (auto& s : staging) {
    if (!s.staged || s.disposition.deferred()) continue;
    const SyncEntityType type = *s.disposition.entity_type;
    RemoteChange& change = *s.change;
    if (s.large) {
      reading = &change;
      OSTREL_TRY_ASSIGN(change.payload, retained_payload_on(conn, binding, change));
      reading = nullptr;
    }
    std::optional<std::pair<SyncEntityType, std::string>> root;
    if (type == SyncEntityType::SshTaskStep && change.operation == SyncOperation::Delete && change.parent_entity_id &&
        task_deletes.contains({change.operation_id, *change.parent_entity_id}))
      root.emplace(SyncEntityType::SshTask, *change.parent_entity_id);
    OSTREL_TRY_ASSIGN(auto apply, SyncRepository::prepare_remote_change_with_aggregate_root_on(conn, binding, change,
                                                                                               type, root, now));
    if (!apply) {
      if (s.large) change.payload.reset();
      continue;
    }
    reading = &change;
    OSTREL_TRY_ASSIGN(auto one, parse_remote_change_as(binding.local_workspace_id, type, change));
    reading = nullptr;
    // The page holds the change from here on; what follows reads only its envelope.
    change.payload.reset();
    if (s.large) detail::release_free_memory();
    pages.push_back(std::move(one));
    accepted.emplace_back(&change, type);
  }

  OSTREL_TRY_ASSIGN(auto applied, apply_holding_on(pass, conn, std::move(pages), kActorPull, core));
  cleanup = std::move(applied.cleanup);
  std::unordered_set<std::size_t> held(applied.held.begin(), applied.held.end());
  for (std::size_t i : applied.held)
    OSTREL_TRY(
        hold_on(conn, binding, accepted[i].first->entity_type, accepted[i].first->entity_id, now, SyncPhase::Changes));
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    const auto& [change, type] = accepted[i];
    if (held.contains(i) || !cleanup.materialized(to_domain(type), change->entity_id)) continue;
    OSTREL_TRY(SyncRepository::record_remote_state_on(conn, binding, *change, type, "synced", now));
  }
  OSTREL_TRY(SyncRepository::advance_cursor_on(conn, binding, page.next_cursor, now));
  return false;
}

struct EntityState {
  std::int64_t server_version = 0;
  std::string sync_status;
  std::int64_t applied_reader_revision = 0;
};

SyncResult<std::optional<EntityState>> entity_state_on(Connection& conn, const SyncBinding& b,
                                                       const RemoteEntityRecord& r) {
  OSTREL_TRY_ASSIGN(auto row, stored(conn.query_one("SELECT server_version, sync_status, applied_reader_revision"
                                                    " FROM cloud_sync_entity_state WHERE account_id = ?1"
                                                    " AND cloud_workspace_id = ?2 AND entity_type = ?3"
                                                    " AND entity_id = ?4",
                                                    {b.account_id, b.cloud_workspace_id, r.entity_type, r.entity_id})));
  if (!row) return std::optional<EntityState>();
  EntityState s;
  OSTREL_TRY_ASSIGN(s.server_version, stored(row->i64("server_version")));
  OSTREL_TRY_ASSIGN(s.sync_status, stored(row->text("sync_status")));
  OSTREL_TRY_ASSIGN(s.applied_reader_revision, stored(row->i64("applied_reader_revision")));
  return std::optional<EntityState>(std::move(s));
}

struct ReplayCollection {
  std::unordered_set<std::string> blocked;
  std::vector<ExternalApplyPage> pages;
  std::vector<const RemoteEntityRecord*> records;
};

SyncResult<void> replay_on(Connection& conn, const SyncBinding& binding, RemoteEntityRecord& record,
                           std::string_view now, ReplayCollection& out) {
  OSTREL_TRY_ASSIGN(auto state, entity_state_on(conn, binding, record));
  if (state && state->server_version == record.server_version && state->sync_status == "synced" &&
      state->applied_reader_revision >= entity_registry::reader_revision_for_wire(record.entity_type))
    return {};
  // The list holds heads: an envelope it replays is read whole, one at a time, and its head
  // takes the operation id and deletion time that the state written after it records.
  OSTREL_TRY_ASSIGN(auto full, SyncRepository::remote_entity_on(conn, record));
  record.deleted_at = full.deleted_at;
  record.operation_id = full.operation_id;
  auto read = full.as_change(binding.last_pulled_cursor);
  full.canonical_payload_json.reset();
  if (!read) return std::unexpected(read.error());
  RemoteChange change = std::move(*read);
  OSTREL_TRY_ASSIGN(auto disposition, remote_change_disposition(change));
  if (disposition.deferred()) return sync_fail(SyncError::CompatibilityWaiting);
  const SyncEntityType type = *disposition.entity_type;
  if (change.operation == SyncOperation::Upsert && change.parent_entity_id &&
      out.blocked.contains(*change.parent_entity_id)) {
    out.blocked.insert(record.entity_id);
    return {};
  }
  if (state && state->server_version > record.server_version) return {};
  OSTREL_TRY_ASSIGN(auto apply,
                    SyncRepository::prepare_remote_replay_on(conn, binding, change, type, record.operation_id, now));
  if (!apply) {
    out.blocked.insert(record.entity_id);
    return {};
  }
  if (change.operation == SyncOperation::Delete) out.blocked.insert(record.entity_id);
  OSTREL_TRY_ASSIGN(auto page, parse_remote_change_as(binding.local_workspace_id, type, change));
  out.pages.push_back(std::move(page));
  out.records.push_back(&record);
  return {};
}

}  // namespace

std::optional<std::string_view> validate_changes_page(const SyncBinding& binding, std::int64_t after_cursor,
                                                      std::optional<std::int64_t> expected_current_cursor,
                                                      const ChangesPage& page) {
  return changes_page_problem(page, after_cursor, binding.cloud_workspace_id, expected_current_cursor);
}

namespace {

// The replay of the retained envelopes. `judged`: this pull has judged every envelope, none
// deferred, so the list is only read, not judged again.
SyncResult<void> reapply_on(SyncPassContext& pass, const SyncBinding& binding, bool judged) {
  const std::string now = core::time::format_rfc3339_utc(pass.clock.now());
  OSTREL_TRY_ASSIGN(auto tx, stored(pass.repository.db().begin()));
  Connection& conn = tx.connection();
  OSTREL_TRY(SyncRepository::assert_binding_generation_on(conn, binding));
  std::vector<RemoteEntityRecord> retained;
  if (judged) {
    OSTREL_TRY_ASSIGN(retained, SyncRepository::remote_entity_heads_on(conn, binding));
  } else {
    OSTREL_TRY_ASSIGN(retained, SyncRepository::reclassify_remote_entities_on(conn, binding, now));
  }
  if (any_deferred(retained)) {
    OSTREL_TRY(SyncRepository::mark_binding_compatibility_waiting_on(conn, binding, now));
    OSTREL_TRY(stored(tx.commit()));
    return sync_fail(SyncError::CompatibilityWaiting);
  }
  ReplayCollection collection;
  for (auto& record : retained) OSTREL_TRY(replay_on(conn, binding, record, now, collection));
  const bus::CommandBus* core = nullptr;
  OSTREL_TRY_ASSIGN(auto applied,
                    apply_holding_on(pass, conn, std::move(collection.pages), kActorRemoteReapply, &core));
  ExternalApplyCleanup cleanup = std::move(applied.cleanup);
  std::unordered_set<std::size_t> held(applied.held.begin(), applied.held.end());
  for (std::size_t i : applied.held)
    OSTREL_TRY(hold_on(conn, binding, collection.records[i]->entity_type, collection.records[i]->entity_id, now,
                       SyncPhase::Changes));
  for (std::size_t i = 0; i < collection.records.size(); ++i) {
    const RemoteEntityRecord* record = collection.records[i];
    auto type = known_sync_entity_type(record->entity_type);
    if (held.contains(i) || !type || !cleanup.materialized(to_domain(*type), record->entity_id)) continue;
    OSTREL_TRY(SyncRepository::record_replayed_state_on(conn, binding, *record, now));
  }
  OSTREL_TRY(stored(tx.commit()));
  finish(core, std::move(cleanup));
  return {};
}

}  // namespace

SyncResult<void> reapply_retained_remote(SyncPassContext& pass, const SyncBinding& binding) {
  return reapply_on(pass, binding, false);
}

SyncResult<void> pull(SyncPassContext& pass, const SyncAccountContext& account, const SyncBinding& binding) {
  std::int64_t after = binding.last_pulled_cursor;
  std::optional<std::int64_t> expected;
  // A page past the reply cap is asked for again with half as many changes, down to one.
  // After kPagesBeforeGrowing pages in a row that fit, the size doubles again, up to the full
  // size; a raised size that does not fit doubles the run of pages the next raise waits for.
  // Every round moves the cursor on or ends the pull, and no pull reads more than
  // kMaxChangesPerPull changes.
  std::uint64_t limit = kChangesPerPage;
  int fitted = 0;
  int grow_after = kPagesBeforeGrowing;
  bool raised = false;
  std::optional<DeferredSet> deferred;
  for (;;) {
    if (after - binding.last_pulled_cursor >= kMaxChangesPerPull) return sync_fail(SyncError::InvalidData);
    auto page = pass.transport.changes(binding.cloud_workspace_id, after, limit);
    while (!page && reply_too_large(page.error()) && limit > 1) {
      if (raised) grow_after = std::min(grow_after * 2, kMaxPagesBeforeGrowing);
      raised = false;
      fitted = 0;
      limit /= 2;
      page = pass.transport.changes(binding.cloud_workspace_id, after, limit);
    }
    raised = false;
    if (!page && reply_too_large(page.error())) {
      // The change after the cursor passes the cap alone: it is held by name, and the pull
      // goes on past it (a page's first change is the one right after its cursor). A page
      // past the current cursor the service named holds no change: that reply is no page.
      if ((expected && after >= *expected) || after == std::numeric_limits<std::int64_t>::max())
        return sync_fail(
            pass.request_failed(account, binding.cloud_workspace_id, reply_too_large_for_one(page.error())));
      OSTREL_TRY(pass.account_is_current(account));
      OSTREL_TRY(hold_too_large(pass, binding, after + 1, *page.error().problem()));
      after += 1;
      continue;
    }
    if (!page) return sync_fail(pass.request_failed(account, binding.cloud_workspace_id, page.error()));
    OSTREL_TRY(pass.account_is_current(account));
    if (auto problem = validate_changes_page(binding, after, expected, *page)) {
      (void)pass.repository.record_local_diagnostic(account.account_id, binding.cloud_workspace_id, "permanent",
                                                    *problem, SyncPhase::Changes, pass.clock.now());
      return sync_fail(SyncError::InvalidData);
    }
    expected = page->current_cursor;
    const std::string now = core::time::format_rfc3339_utc(pass.clock.now());
    ExternalApplyCleanup cleanup;
    const bus::CommandBus* core = nullptr;
    const RemoteChange* reading = nullptr;
    auto held_back = [&]() -> SyncResult<bool> {
      OSTREL_TRY_ASSIGN(auto tx, stored(pass.repository.db().begin()));
      OSTREL_TRY_ASSIGN(auto held,
                        handle_page_on(pass, tx.connection(), binding, *page, now, cleanup, &core, deferred, reading));
      OSTREL_TRY(stored(tx.commit()));
      return held;
    }();
    if (!held_back) {
      // The page is rolled back; the change it could not read is named in a diagnostic of
      // its own, so the status can say which record holds the workspace.
      if (held_back.error() == SyncError::InvalidData && reading != nullptr)
        (void)pass.repository.record_remote_skip(account.account_id, binding.cloud_workspace_id,
                                                 "remote_entity_invalid", reading->entity_type, reading->entity_id,
                                                 SyncPhase::Changes, pass.clock.now());
      return sync_fail(held_back.error());
    }
    finish(core, std::move(cleanup));
    if (limit < kChangesPerPage && ++fitted >= grow_after) {
      limit = std::min(limit * 2, kChangesPerPage);
      fitted = 0;
      raised = true;
    }

    after = page->next_cursor;
    if (after == page->current_cursor) {
      if (*held_back) return sync_fail(SyncError::CompatibilityWaiting);
      OSTREL_TRY(reapply_on(pass, binding, true));
      return apply_held_workspace_names(pass, account);
    }
  }
}

}  // namespace ostrel::sync::pull
