// Workspace names held across bindings: a name is unique among every workspace of this
// computer, while each workspace's record is pulled with its own binding, so names swapped
// or rotated between synced workspaces can only be applied together.
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/bus/command_bus.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/sync/apply.hpp"
#include "ostrel/sync/canonical.hpp"
#include "ostrel/sync/pull.hpp"
#include "store_sql.hpp"

namespace ostrel::sync::pull {

using core::domain::ExternalApplyPage;
using namespace store_sql;

namespace {

// The retained workspace upserts of cloud workspace `cloud` (a parameter or a column) of
// account ?1 that the engines refused (diagnostic code ?3) and that no later state replaced.
std::string held_workspace_where(std::string_view cloud) {
  return fmt::format(
      " FROM cloud_sync_remote_entity r WHERE r.account_id = ?1 AND r.cloud_workspace_id = {0}"
      " AND r.entity_type = 'workspace' AND r.operation = 'upsert' AND r.compatibility_state = 'supported'"
      " AND EXISTS (SELECT 1 FROM cloud_sync_diagnostics d WHERE d.account_id = ?1 AND d.cloud_workspace_id = {0}"
      " AND d.error_code = ?3 AND d.entity_type = r.entity_type AND d.entity_id = r.entity_id)"
      " AND NOT EXISTS (SELECT 1 FROM cloud_sync_entity_state s WHERE s.account_id = ?1"
      " AND s.cloud_workspace_id = {0} AND s.entity_type = r.entity_type AND s.entity_id = r.entity_id"
      " AND s.server_version >= r.server_version)",
      cloud);
}

struct Held {
  const SyncBinding* binding;
  RemoteEntityRecord record;
  ExternalApplyPage page;
  std::string id;
  std::string name;
};

// Keeps only the held names that another held change could free: a name a live workspace
// outside the set holds stays taken whatever the set does.
SyncResult<void> drop_names_taken_outside(Connection& conn, std::vector<Held>& held) {
  for (bool dropped = true; dropped && !held.empty();) {
    dropped = false;
    for (auto it = held.begin(); it != held.end(); ++it) {
      OSTREL_TRY_ASSIGN(auto rows, stored(conn.query("SELECT id, name FROM workspaces WHERE deleted_at IS NULL"
                                                     " AND id <> ?1",
                                                     {it->id})));
      bool taken = false;
      for (const auto& row : rows) {
        OSTREL_TRY_ASSIGN(auto id, stored(row.text("id")));
        OSTREL_TRY_ASSIGN(auto name, stored(row.text("name")));
        if (!core::text::ascii_iequals(name, it->name)) continue;
        taken = std::none_of(held.begin(), held.end(), [&](const Held& h) { return h.id == id; });
        break;
      }
      if (taken) {
        held.erase(it);
        dropped = true;
        break;
      }
    }
  }
  return {};
}

}  // namespace

SyncResult<void> apply_held_workspace_names(SyncPassContext& pass, const SyncAccountContext& account) {
  // Read first: most pulls hold no workspace record, and then take no write lock here.
  OSTREL_TRY_ASSIGN(auto any, stored(pass.repository.db().query_one(
                                  "SELECT EXISTS (SELECT 1 FROM cloud_sync_workspace_bindings b WHERE b.account_id = ?1"
                                  " AND b.sync_enabled = 1 AND EXISTS (SELECT 1" +
                                      held_workspace_where("b.cloud_workspace_id") + ")) AS held",
                                  {account.account_id, std::string_view(), kRemoteApplyFailed})));
  OSTREL_TRY_ASSIGN(bool held_any, stored(any->boolean("held")));
  if (!held_any) return {};
  OSTREL_TRY_ASSIGN(auto bindings, pass.repository.enabled_bindings(account.account_id));
  const std::string now = core::time::format_rfc3339_utc(pass.clock.now());
  OSTREL_TRY_ASSIGN(auto tx, stored(pass.repository.db().begin()));
  Connection& conn = tx.connection();
  std::vector<Held> held;
  for (const auto& binding : bindings) {
    OSTREL_TRY_ASSIGN(auto rows, stored(core::sqlite::from_rows<RemoteEntityRecord>(conn.query(
                                     "SELECT " + columns_of<RemoteEntityRecord>() + held_workspace_where("?2"),
                                     {binding.account_id, binding.cloud_workspace_id, kRemoteApplyFailed}))));
    if (!rows.empty()) OSTREL_TRY(SyncRepository::assert_binding_generation_on(conn, binding));
    for (auto& record : rows) {
      OSTREL_TRY_ASSIGN(auto change, record.as_change(binding.last_pulled_cursor));
      OSTREL_TRY_ASSIGN(bool apply, SyncRepository::prepare_remote_replay_on(
                                        conn, binding, change, SyncEntityType::Workspace, record.operation_id, now));
      if (!apply) continue;
      OSTREL_TRY_ASSIGN(auto page,
                        parse_remote_change_as(binding.local_workspace_id, SyncEntityType::Workspace, change));
      const auto* upsert = page.workspaces.empty() ? nullptr : page.workspaces.front().upsert();
      if (upsert == nullptr) continue;
      std::string id = upsert->id;
      std::string name(core::text::trim(upsert->name));
      held.push_back(Held{&binding, std::move(record), std::move(page), std::move(id), std::move(name)});
    }
  }
  OSTREL_TRY(drop_names_taken_outside(conn, held));
  if (held.empty()) return stored(tx.commit());

  std::vector<ExternalApplyPage> pages;
  pages.reserve(held.size());
  for (auto& h : held) pages.push_back(std::move(h.page));
  OSTREL_TRY_ASSIGN(const bus::CommandBus* core, pass.command_bus());
  OSTREL_TRY_ASSIGN(auto applied, apply_pages_holding_on(*core, conn, std::move(pages), kActorRemoteReapply));
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (std::find(applied.held.begin(), applied.held.end(), i) != applied.held.end()) continue;
    if (!applied.cleanup.materialized(core::domain::DomainEntityType::Workspace, held[i].id)) continue;
    OSTREL_TRY(SyncRepository::record_replayed_state_on(conn, *held[i].binding, held[i].record, now));
  }
  OSTREL_TRY(stored(tx.commit()));
  finish_external_cleanup(*core, std::move(applied.cleanup));
  return {};
}

}  // namespace ostrel::sync::pull
