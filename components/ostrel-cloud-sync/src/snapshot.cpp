#include "ostrel/sync/snapshot.hpp"

#include <unordered_set>
#include <utility>
#include <vector>

#include "ostrel/bus/command_bus.hpp"
#include "ostrel/sync/apply.hpp"
#include "ostrel/sync/canonical.hpp"
#include "ostrel/sync/compatibility.hpp"
#include "ostrel/sync/pull.hpp"
#include "store_sql.hpp"

namespace ostrel::sync::snapshot {

using core::domain::ExternalApplyPage;
using namespace store_sql;

namespace {

bool valid_page(const SnapshotPage& page, std::string_view cloud_workspace_id, std::optional<std::int64_t> pinned) {
  return page.protocol_version == kProtocolVersion && page.cloud_workspace_id == cloud_workspace_id &&
         page.at_cursor >= 0 && page.current_cursor >= page.at_cursor && (!pinned || page.at_cursor == *pinned);
}

void invalid_response(SyncPassContext& pass, const SyncAccountContext& account, std::string_view cloud_workspace_id) {
  (void)pass.repository.record_local_diagnostic(account.account_id, std::string(cloud_workspace_id), "permanent",
                                                "snapshot_invalid_response", SyncPhase::Snapshot, pass.clock.now());
}

struct Staged {
  std::int64_t at_cursor = 0;
  std::string workspace_name;
};

SyncResult<Staged> stage(SyncPassContext& pass, const SyncAccountContext& account, const CloudWorkspace& workspace,
                         std::string_view stage_id) {
  const std::string& cloud = workspace.cloud_workspace_id;
  std::optional<std::int64_t> pinned;
  std::optional<std::string> token;
  std::optional<std::string> name;
  // The service chooses the page size until a page passes the reply cap; from then on this
  // download asks for half as many items each time one does, down to one.
  std::optional<std::uint64_t> limit;
  for (int requests = 0; requests < kMaxSnapshotRequests; ++requests) {
    std::optional<std::string_view> token_view;
    if (token) token_view = *token;
    auto page = pass.transport.snapshot(cloud, pinned, token_view, limit);
    while (!page && reply_too_large(page.error()) && limit.value_or(2) > 1) {
      limit = limit ? *limit / 2 : pull::kChangesPerPage / 2;
      page = pass.transport.snapshot(cloud, pinned, token_view, limit);
    }
    if (!page && reply_too_large(page.error()))
      return sync_fail(pass.request_failed(account, cloud, reply_too_large_for_one(page.error())));
    if (!page) return sync_fail(pass.request_failed(account, cloud, page.error()));
    OSTREL_TRY(pass.account_is_current(account));
    if (!valid_page(*page, cloud, pinned)) {
      invalid_response(pass, account, cloud);
      return sync_fail(SyncError::InvalidData);
    }
    pinned = page->at_cursor;
    for (const auto& item : page->items) {
      OSTREL_TRY_ASSIGN(auto disposition, snapshot_item_disposition(item));
      if (disposition.deferred()) {
        OSTREL_TRY(pass.repository.record_remote_skip(account.account_id, cloud, "remote_entity_compatibility_deferred",
                                                      item.entity_type, item.entity_id, SyncPhase::Snapshot,
                                                      pass.clock.now()));
        continue;
      }
      OSTREL_TRY_ASSIGN(auto item_name, snapshot_workspace_name(workspace.root_entity_id, item));
      if (!item_name) continue;
      if (name) return sync_fail(SyncError::InvalidData);
      name = std::move(item_name);
    }
    OSTREL_TRY(pass.repository.stage_snapshot_page(stage_id, account.account_id, cloud, page->at_cursor, page->items,
                                                   core::time::format_rfc3339_utc(pass.clock.now())));
    if (!page->next_page_token) {
      if (!name) return sync_fail(SyncError::InvalidData);
      return Staged{*pinned, std::move(*name)};
    }
    token = std::move(page->next_page_token);
  }
  invalid_response(pass, account, cloud);
  return sync_fail(SyncError::InvalidData);
}

}  // namespace

std::optional<DownloadDecision> parse_download_decision(std::string_view text) noexcept {
  if (text == "cancel") return DownloadDecision::Cancel;
  if (text == "downloadToNewWorkspace") return DownloadDecision::DownloadToNewWorkspace;
  return std::nullopt;
}

SyncResult<std::string> download_workspace(SyncPassContext& pass, const SyncAccountContext& account,
                                           std::string_view cloud_workspace_id, DownloadDecision decision) {
  if (decision != DownloadDecision::DownloadToNewWorkspace) return sync_fail(SyncError::SafeReplaceUnavailable);
  auto listed = pass.transport.list_workspaces();
  if (!listed) return sync_fail(pass.request_failed(account, "", listed.error()));
  const CloudWorkspace* chosen = nullptr;
  for (const auto& w : *listed) {
    if (w.cloud_workspace_id == cloud_workspace_id) {
      chosen = &w;
      break;
    }
  }
  if (chosen == nullptr) return sync_fail(SyncError::NotFound);
  OSTREL_TRY(pass.account_is_current(account));
  OSTREL_TRY_ASSIGN(auto bound, pass.repository.binding_by_cloud(account.account_id, cloud_workspace_id));
  if (bound) return sync_fail(SyncError::InvalidData);
  const std::string stage_id = pass.ids.next_id();
  auto result = download_and_apply_staged(pass, account, *chosen, stage_id);
  (void)pass.repository.delete_snapshot_stage(stage_id);
  return result;
}

SyncResult<std::string> download_and_apply_staged(SyncPassContext& pass, const SyncAccountContext& account,
                                                  const CloudWorkspace& workspace, std::string_view stage_id) {
  OSTREL_TRY_ASSIGN(auto staged, stage(pass, account, workspace, stage_id));
  const std::string& root = workspace.root_entity_id;
  const std::string& cloud = workspace.cloud_workspace_id;

  const std::string now = core::time::format_rfc3339_utc(pass.clock.now());
  OSTREL_TRY_ASSIGN(auto tx, stored(pass.repository.db().begin()));
  Connection& conn = tx.connection();
  OSTREL_TRY_ASSIGN(auto taken, SyncRepository::local_workspace_exists_on(conn, root));
  if (taken) return sync_fail(SyncError::LocalWorkspaceNotEmpty);
  OSTREL_TRY_ASSIGN(auto clash, SyncRepository::live_workspace_name_exists_on(conn, staged.workspace_name));
  if (clash) return sync_fail(SyncError::WorkspaceNameConflict);
  OSTREL_TRY_ASSIGN(auto items, SyncRepository::staged_snapshot_items_on(conn, stage_id));
  if (items.empty()) return sync_fail(SyncError::InvalidData);

  std::unordered_set<std::string> deferred;
  std::vector<RemoteEntityDisposition> dispositions;
  dispositions.reserve(items.size());
  for (const auto& item : items) {
    OSTREL_TRY_ASSIGN(auto d, snapshot_item_disposition(item));
    if (d.deferred()) deferred.insert(item.entity_id);
    dispositions.push_back(d);
  }
  const bool has_deferred = !deferred.empty();

  // Items below a held-back parent are held back too, in topology order.
  std::vector<ExternalApplyPage> pages;
  std::vector<const SnapshotItem*> applied;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    if (dispositions[i].deferred()) continue;
    if (item.parent_entity_id && deferred.contains(*item.parent_entity_id)) {
      deferred.insert(item.entity_id);
      continue;
    }
    OSTREL_TRY_ASSIGN(auto page, parse_snapshot_item(root, item));
    pages.push_back(std::move(page));
    applied.push_back(&item);
  }

  ExternalApplyCleanup cleanup;
  const bus::CommandBus* core = nullptr;
  ExternalApplyPage merged = merge_external_pages(std::move(pages));
  if (!merged.empty()) {
    OSTREL_TRY_ASSIGN(core, pass.command_bus());
    OSTREL_TRY_ASSIGN(cleanup, apply_external_page_on(*core, conn, std::move(merged), kActorSnapshot));
  }

  OSTREL_TRY(SyncRepository::insert_download_binding_on(conn, account, root, cloud, staged.at_cursor, now));
  for (std::size_t i = 0; i < items.size(); ++i) {
    OSTREL_TRY(SyncRepository::record_snapshot_remote_on(conn, account.account_id, cloud, items[i],
                                                         dispositions[i].compatibility_state(), now));
  }
  for (const SnapshotItem* item : applied) {
    auto type = item->known_entity_type();
    if (!type || !cleanup.materialized(to_domain(*type), item->entity_id)) continue;
    OSTREL_TRY(SyncRepository::record_snapshot_state_on(conn, account.account_id, cloud, *item, now));
  }
  if (has_deferred) {
    SyncBinding inserted;
    inserted.account_id = account.account_id;
    inserted.local_workspace_id = root;
    inserted.cloud_workspace_id = cloud;
    inserted.generation = static_cast<std::int64_t>(account.generation);
    OSTREL_TRY(SyncRepository::mark_binding_compatibility_waiting_on(conn, inserted, now));
  }
  OSTREL_TRY(stored(tx.commit()));
  if (core != nullptr) finish_external_cleanup(*core, std::move(cleanup));

  OSTREL_TRY_ASSIGN(auto binding, pass.repository.binding(account.account_id, root));
  if (!binding) return sync_fail(SyncError::NotFound);
  if (!has_deferred) OSTREL_TRY(pass.repository.set_binding_state(*binding, "active", std::nullopt, pass.clock.now()));
  return root;
}

}  // namespace ostrel::sync::snapshot
